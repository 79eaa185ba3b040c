// Messages, "-" as standard input or output, and outputs that appear whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command.hh"

namespace mirvel::tool {

// A newline or terminal escape in a file name could break up a one-line message, so "a", newline,
// "b" becomes a\x0ab. Bytes from 0x80 up pass through, which keeps UTF-8 names readable.
std::string without_controls(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  // With a signed char, bytes from 0x80 up would be negative and pass the test for control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

namespace {

// Continues after short writes and interrupted calls. On false, errno holds the cause, and part of
// the data may already be written.
bool write_fd_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Zero means no error so far. The first cause is kept, because a later flush may fail with a less
// telling errno or none.
int first_output_error = 0;

}  // namespace

bool flush_output() {
  errno = 0;
  // ferror also catches a write that failed earlier, when the buffer filled up in the middle of a
  // command. Its errno is not known here, so EIO is recorded.
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  if (!first_output_error) first_output_error = errno ? errno : EIO;
  return false;
}

int output_error() { return first_output_error; }

// Returns 1, the exit status for errors, so a command can end with "return fail(...)".
int fail(std::string_view where, std::string_view message) {
  fprintf(stderr, "mirvel: %s: %s\n", without_controls(where).c_str(), without_controls(message).c_str());
  return 1;
}

int fail(std::string_view message) {
  fprintf(stderr, "mirvel: %s\n", without_controls(message).c_str());
  return 1;
}

// Stricter than without_controls: bytes above 0x7e and the backslash are escaped too, so the text
// is plain ASCII and maps back to exactly one input. A backslash becomes \x5c.
std::string escaped(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '\\') {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// The cut is made before escaping, so no \xNN sequence is split. The limit counts input bytes;
// each can become four characters.
std::string excerpt(std::string_view s, size_t max) {
  return s.size() <= max ? escaped(s) : escaped(s.substr(0, max)) + "...";
}

std::string at_line(std::string_view file, uint64_t line) {
  return std::string(file) + ":" + std::to_string(line);
}

std::string at_byte(std::string_view file, uint64_t offset) {
  return std::string(file) + ": byte " + std::to_string(offset);
}

std::string shown_path(const char *path, bool output) {
  if (is_stdio(path)) return output ? "standard output" : "standard input";
  return path;
}

bool open_input(const char *path, input &in, std::string &err) {
  if (is_stdio(path)) {
    in.f = stdin;
    in.owned = false;
    return true;
  }
  in.f = fopen(path, "rb");
  if (!in.f) {
    err = strerror(errno);
    return false;
  }
  // Set before the device check, so that a refused file is also marked as owned.
  in.owned = true;
  // A device such as /dev/zero never ends and would be read into memory
  // for ever; pipes stay allowed (process substitution), and "-" takes anything.
  struct stat st;
  if (fstat(fileno(in.f), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    err = "not a regular file";
    return false;
  }
  return true;
}

// Appends to out without clearing it first. After a read error, out still holds the part that was
// read.
bool read_input(const char *path, std::string &out, std::string &err) {
  input in;
  if (!open_input(path, in, err)) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in.f)) > 0) out.append(buf, n);
  if (ferror(in.f)) {
    err = strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

mapped_input::~mapped_input() {
  if (map) munmap(map, map_len);
}

// in.bytes views either the mapping or in.owned, so it is valid only while in lives. Standard
// input, pipes and files that cannot be mapped are read into memory.
bool map_input(const char *path, mapped_input &in, std::string &err) {
  if (!is_stdio(path)) {
    // Without O_NONBLOCK, opening a FIFO that has no writer yet would block here. Regular files
    // are not affected.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      err = strerror(errno);
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // mmap refuses a length of zero, so an empty file succeeds below with no mapping.
      if (st.st_size > 0) {
        void *m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
          in.map = m;
          in.map_len = size_t(st.st_size);
          in.bytes = std::string_view(static_cast<const char *>(m), in.map_len);
        }
      }
      // The mapping stays valid after its descriptor is closed.
      close(fd);
      if (in.map || st.st_size == 0) return true;
    } else {
      close(fd);
    }
  }
  if (!read_input(path, in.owned, err)) return false;
  in.bytes = in.owned;
  return true;
}

// Covers failed writes and also standard output, where publish copies the data and leaves
// published false, so the temporary file is removed here.
output_file::~output_file() {
  if (!tmp.empty() && !published) unlink(tmp.c_str());
}

// Only chooses the names; the caller creates and fills tmp, then calls publish. The temporary file
// sits beside its target because rename and link do not work across file systems: for "out/a" with
// process 42 and serial 0 it is "out/.a.tmp.42.0".
bool output_file::begin(const char *path, bool force_replace, std::string &err) {
  static std::atomic<unsigned> serial{0};
  target = path;
  force = force_replace;
  const std::string unique = std::to_string(getpid()) + "." + std::to_string(serial++);
  if (is_stdio(path)) {
    const char *dir = getenv("TMPDIR");
    tmp = std::string(dir && *dir ? dir : "/tmp") + "/mirvel-out." + unique;
  } else {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing. With force, the link
    // itself is replaced and the file it points to stays untouched.
    if (lstat(path, &st) == 0) {
      if (!force) {
        err = "already exists (--force replaces it)";
        return false;
      }
      // --force replaces a file, never a directory, device or FIFO ('-' writes to standard output).
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        err = "not a regular file; only a file is replaced";
        return false;
      }
    }
    const std::string t = path;
    const size_t slash = t.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : t.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? t : t.substr(slash + 1);
    tmp = dir + "." + base + ".tmp." + unique;
  }
  return true;
}

bool output_file::publish(std::string &err) {
  if (is_stdio(target.c_str())) {
    const int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = strerror(errno);
      return false;
    }
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = strerror(errno);
        close(fd);
        return false;
      }
      fwrite(buf, 1, size_t(n), stdout);
    }
    close(fd);
    // Standard output's own errors are reported once, when the command ends.
    return true;
  }
  if (force) {
    // rename swaps the name in one step: a reader opens either the old file or the complete new
    // one.
    if (rename(tmp.c_str(), target.c_str()) != 0) {
      err = strerror(errno);
      return false;
    }
    published = true;
    return true;
  }
  // A link never replaces a file that appeared since begin().
  if (link(tmp.c_str(), target.c_str()) != 0) {
    err = errno == EEXIST ? "already exists (--force replaces it)" : strerror(errno);
    return false;
  }
  // The data now has two names; only the temporary one is dropped.
  unlink(tmp.c_str());
  published = true;
  return true;
}

// Serves readers that need a path instead of a stream. When the result is spool.tmp, the file
// lasts only as long as spool does. An empty result means failure, with the cause in err.
std::string input_file(const char *path, output_file &spool, std::string &err) {
  if (!is_stdio(path)) return path;
  // A redirected file, read from its start, is used in place: no copy of it
  // in the temporary directory, and its own times (an NNT file's create time).
  struct stat st;
  // Opening the /proc path again starts at offset 0, so a standard input that was already partly
  // consumed must take the copying route.
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0 &&
      access("/proc/self/fd/0", R_OK) == 0)
    return "/proc/self/fd/0";
  std::string data;
  if (!read_input(path, data, err) || !spool.begin(path, true, err)) return {};
  // O_EXCL refuses a file or link already present under this name in the shared temporary
  // directory, and mode 0600 keeps the copy private to the user.
  const int fd = open(spool.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = spool.tmp + ": " + strerror(errno);
    return {};
  }
  const bool ok = write_fd_all(fd, data.data(), data.size());
  // close may overwrite errno, so the write's error is saved first.
  const int saved = errno;
  if (close(fd) != 0 || !ok) {
    err = spool.tmp + ": " + strerror(ok ? errno : saved);
    return {};
  }
  return spool.tmp;
}

bool write_output(const char *path, const void *data, size_t len, bool force, std::string &err) {
  if (is_stdio(path)) {
    fwrite(data, 1, len, stdout);
    return true;
  }
  output_file out;
  if (!out.begin(path, force, err)) return false;
  const int fd = open(out.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = strerror(errno);
    return false;
  }
  // The data is synced before publish gives it its final name, so a crash does not leave that name
  // on a file whose contents never reached the disk.
  const bool ok = write_fd_all(fd, data, len) && fsync(fd) == 0;
  const int saved = errno;
  if (close(fd) != 0 || !ok) {
    err = strerror(ok ? errno : saved);
    return false;
  }
  return out.publish(err);
}

}  // namespace mirvel::tool
