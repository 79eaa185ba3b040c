// Topology files: finding the file of a signature and rewriting it from a
// compiled topology.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kest/kest_conf.h"
#include "topo/topo_internal.hh"

namespace {

constexpr size_t kPathMax = 4096;
static_assert(sizeof(topo_host_ringside_t) == sizeof(uint32_t));

bool write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// One formatted line written with one write; false if cut or short.
template <size_t N, class... A>
bool write_line(int fd, const char *f, A... args) {
  char buf[N];
  int n = snprintf(buf, sizeof buf, f, args...);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  return write_all(fd, buf, static_cast<size_t>(n));
}

int fsync_retry(int fd) {
  int r;
  do r = fsync(fd);
  while (r < 0 && errno == EINTR);
  return r;
}

std::string parent_dir(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Saves in this process, one at a time.
std::mutex g_save_mutex;
std::atomic<unsigned> g_tmp_counter{0};

// The topology directory, open and locked (flock) against saves of other
// processes; the lock goes with the descriptor.
struct dir_lock {
  int fd = -1;
  explicit dir_lock(const std::string &dir) {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int r;
    do r = flock(fd, LOCK_EX);
    while (r < 0 && errno == EINTR);
    if (r != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~dir_lock() {
    if (fd >= 0) close(fd);
  }
  dir_lock(const dir_lock &) = delete;
  dir_lock &operator=(const dir_lock &) = delete;
};

// With the directory locked no other save is under way, so every temporary
// file of this topology is left over from a save that died.
void remove_stale_temps(int dirfd, const std::string &base) {
  const int d = dup(dirfd);
  if (d < 0) return;
  DIR *dir = fdopendir(d);
  if (!dir) {
    close(d);
    return;
  }
  const std::string prefix = base + ".tmp";
  while (struct dirent *e = readdir(dir)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd, e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

extern "C" {

char *topo_find_topo_file(const char *hex_signature) {
  if (!hex_signature) return nullptr;
  char *conf_path = nullptr;
  kest_conf_get_string(KEST_CONF_ROOT, "/mirvel/topology/@path|/mirvel/include/topology/@path", &conf_path);
  std::string path;
  if (conf_path && conf_path[0] == '/') {
    path = conf_path;
  } else {
    const char *cf = kest_conf_config_filename();
    std::string base = cf ? cf : "";
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    path = base + "/" + (conf_path ? conf_path : "");
  }
  free(conf_path);
  path += "/";
  path += hex_signature;
  if (path.size() > kPathMax - 1) path.resize(kPathMax - 1);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  return strdup(path.c_str());
}

int topo_write_entry(topo_config *tc, host_config *hc, void *c) {
  if (!tc || !hc || !c) return 0;
  int fd = *static_cast<int *>(c);
  char addr[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &hc->net_address, addr, sizeof addr)) return 0;
  const char *side = nullptr;
  if (tc->use_side) {
    // Read as the 32-bit number it is stored as: a corrupted side is refused,
    // not loaded as an enumerator.
    uint32_t raw;
    memcpy(&raw, &hc->ringside, sizeof raw);
    switch (raw) {
      case TOPO_RINGSIDE_A:
        side = "        side=\"a\"/>\n";
        break;
      case TOPO_RINGSIDE_B:
        side = "        side=\"b\"/>\n";
        break;
      case TOPO_RINGSIDE_BOTH:
        side = "        side=\"both\"/>\n";
        break;
      default:
        return 0;
    }
  }
  constexpr size_t L = 65535;
  if (!write_line<L>(fd, "  <node id=\"%s\"\n", hc->id_str)) return 0;
  if (!write_line<L>(fd, "        address=\"%s\"\n", addr)) return 0;
  if (!write_line<L>(fd, "        apiport=\"%d\"\n", ntohs(hc->net_apiport))) return 0;
  if (!write_line<L>(fd, "        port=\"%d\"\n", ntohs(hc->net_port))) return 0;
  if (!side) return write_line<L>(fd, "        weight=\"%d\"/>\n", hc->weight) ? 1 : 0;
  if (!write_line<L>(fd, "        weight=\"%d\"\n", hc->weight)) return 0;
  return write_all(fd, side, strlen(side)) ? 1 : 0;
}

int topo_save(topo_config *tc) {
  if (!tc) return -1;
  char *path = topo_find_topo_file(tc->hex_signature);
  if (!path) return -1;
  std::string target(path);
  free(path);
  const std::string dir = parent_dir(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  std::lock_guard<std::mutex> one_at_a_time(g_save_mutex);
  dir_lock locked(dir);
  if (locked.fd < 0) return -1;
  remove_stale_temps(locked.fd, base);
  // A name of its own, so that a save can never write into another's file.
  const std::string tmp = target + ".tmp." + std::to_string(getpid()) + "." +
                          std::to_string(g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return -1;
  // TLS is not part of the signature, so nothing else would notice it gone.
  bool ok = tc->use_tls ? write_line<1000>(fd, "<nodes write_copies=\"%d\" use_tls=\"true\">\n", tc->w_count)
                        : write_line<1000>(fd, "<nodes write_copies=\"%d\">\n", tc->w_count);
  ok = ok && topo_apply(tc, &fd, topo_write_entry) == tc->host_count;
  ok = ok && write_all(fd, "</nodes>\n", 9);
  // Durable before the rename, so a crash leaves the old or the new file.
  ok = ok && fsync_retry(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // Makes the rename itself durable.
  fsync_retry(locked.fd);
  return 0;
}

topo_config *topo_copy_topology(const topo_config *from) {
  if (!from) return nullptr;
  auto *tc = static_cast<topo_config *>(malloc(sizeof(topo_config)));
  if (tc) memcpy(tc, from, sizeof *tc);
  return tc;
}

}  // extern "C"
