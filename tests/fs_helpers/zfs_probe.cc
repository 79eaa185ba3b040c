// Runs the ZFS query with whatever libzfs LD_LIBRARY_PATH provides: first
// from several threads at once, then once more, printing each answer.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fs_helpers/fs_helpers.h"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "/";
  int threads = argc > 2 ? atoi(argv[2]) : 1;
  // One slot per query, sized before the threads start, so they write without a lock and the lines
  // print in slot order.
  std::vector<std::string> lines(size_t(threads) + 1);
  auto query = [&](size_t slot) {
    // Starting values that stay visible in the output when the query writes nothing.
    uint64_t total = 111, avail = 222;
    double ratio = 1.0;
    zfsinfo_dlopen(path, &total, &avail, &ratio);
    char buf[128];
    snprintf(buf, sizeof buf, "total=%llu avail=%llu ratio=%.2f\n", (unsigned long long)total,
             (unsigned long long)avail, ratio);
    lines[slot] = buf;
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) ts.emplace_back(query, size_t(i));
  for (auto &t : ts) t.join();
  query(size_t(threads));
  for (auto &l : lines) fputs(l.c_str(), stdout);
  // Both lookups give null when no fake is loaded, and the line is then left out. The counters are
  // read after the joins, so no query is still changing them.
  auto *h = static_cast<int *>(dlsym(RTLD_DEFAULT, "fake_zfs_live_handles"));
  auto *d = static_cast<int *>(dlsym(RTLD_DEFAULT, "fake_zfs_live_datasets"));
  if (h && d) printf("handles=%d datasets=%d\n", *h, *d);
  return 0;
}
