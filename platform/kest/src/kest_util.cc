#include "kest/kest_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

extern "C" {

void *kest_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen) {
  if (nlen == 0) return const_cast<void *>(haystack);
  if (!haystack || !needle || nlen > hlen) return nullptr;
  return memmem(haystack, hlen, needle, nlen);
}

uint64_t kest_now_ms(void) {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int kest_gettimeofday(struct timeval *tv, void *) {
  if (!tv) {
    errno = EINVAL;
    return -1;
  }
  return gettimeofday(tv, nullptr);
}

int mkdir_for_file(const char *file, mode_t mode) {
  if (!file || !*file) {
    errno = EINVAL;
    return -1;
  }
  std::string path(file);
  size_t last = path.find_last_of('/');
  if (last == std::string::npos || last == 0) return 0;  // parent is "." or "/"
  // Walk the components; each mkdir either creates one or finds it there.
  for (size_t pos = 1; pos <= last; pos++) {
    if (path[pos] != '/' || path[pos - 1] == '/') continue;
    path[pos] = '\0';
    if (mkdir(path.c_str(), mode) != 0) {
      // An existing directory is fine, whatever mkdir said about it (EEXIST,
      // or EACCES/EROFS for a directory we could not have created).
      int err = errno;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        errno = err;
        return -1;
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    }
    path[pos] = '/';
  }
  return 0;
}

}  // extern "C"
