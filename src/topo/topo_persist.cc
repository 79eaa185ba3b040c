// Topology files: finding the file of a signature and rewriting it from a
// compiled topology.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Makes the rename itself durable.
void sync_parent_dir(const char *path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  fsync_retry(d);
  close(d);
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
  std::string tmp = target + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return -1;
  bool ok = write_line<1000>(fd, "<nodes write_copies=\"%d\">\n", tc->w_count);
  ok = ok && topo_apply(tc, &fd, topo_write_entry) == tc->host_count;
  ok = ok && write_all(fd, "</nodes>\n", 9);
  // Durable before the rename, so a crash leaves the old or the new file.
  ok = ok && fsync_retry(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  sync_parent_dir(target.c_str());
  return 0;
}

topo_config *topo_copy_topology(const topo_config *from) {
  if (!from) return nullptr;
  auto *tc = static_cast<topo_config *>(malloc(sizeof(topo_config)));
  if (tc) memcpy(tc, from, sizeof *tc);
  return tc;
}

}  // extern "C"
