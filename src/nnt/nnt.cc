// The handle interface: creating, opening and validating NNT files, and
// forwarding every layout operation through the handle's opset.
#include "nnt/nnt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nnt/nnt_sys.hh"
#include "nnt/nnt_v1.h"
#include "nnt/nnt_v1_internal.hh"

using mirvel::nnt::g_sys;
using mirvel::nnt::retry_eintr;

namespace {

constexpr uint64_t k_max_epoch = 4999999999ull;

std::atomic<uint32_t> g_tmp_counter{0};

// Whether the last file nnt_put_range_file met was a page or longer.
std::atomic<bool> g_files_beyond_a_page{false};

nnt_hdr make_header(const char *version, uint64_t e, uint64_t t) {
  nnt_hdr h{};
  // Up to four bytes of version: a shorter text is padded with zeros rather
  // than read past its end.
  const char *v = version ? version : NNT_HDR_V1;
  std::memcpy(h.version, v, strnlen(v, sizeof h.version));
  h.period = static_cast<uint32_t>(t);
  h.epoch = e;
  return h;
}

bool write_header(int fd, const nnt_hdr &h) {
  const ssize_t n = retry_eintr([&] { return g_sys.write(fd, &h, sizeof h); });
  return n == static_cast<ssize_t>(sizeof h);
}

// A period must be non-zero and fit the header's 32 bits; the epoch must
// be a multiple of it.
bool valid_geometry(uint64_t e, uint64_t t) { return t != 0 && t <= UINT32_MAX && e % t == 0; }

void set_error(char **error, const char *msg) {
  if (error) *error = strdup(msg);
}

nnt_handle *refuse(nnt_handle *h, int fd, char **error, const char *msg) {
  set_error(error, msg);
  std::free(h);
  close(fd);
  errno = EIO;
  return nullptr;
}

const char *validate(const nnt_hdr &h) {
  if (std::memcmp(h.version, NNT_HDR_V1, 4) != 0) return "unknown version";
  if (h.period == 0) return "invalid period";
  if (h.epoch % h.period != 0) return "epoch misaligned";
  if (h.epoch > k_max_epoch) return "bad epoch";
  return nullptr;
}

nnt_handle_readfast *new_transient(void *addr, size_t len, void (*dealloc)(nnt_handle_readfast *)) {
  if (!addr || len < sizeof(nnt_hdr) || std::memcmp(addr, NNT_HDR_V1, 4) != 0) return nullptr;
  nnt_hdr h;
  std::memcpy(&h, addr, sizeof h);
  // Every read divides by the period: an image without one cannot be read.
  if (h.period == 0) return nullptr;
  auto *rf = static_cast<nnt_handle_readfast *>(std::calloc(1, sizeof(nnt_handle_readfast)));
  if (!rf) return nullptr;
  rf->addr = addr;
  rf->len = len;
  rf->hdr = h;
  rf->opset = &nnt_v1_opset;
  rf->dealloc = dealloc;
  rf->opset->init_readfast(rf, nullptr);
  return rf;
}

}  // namespace

extern "C" {

int nnt_create(const char *version, const char *file, uint64_t e, uint64_t t, mode_t m) {
  if (!file || !valid_geometry(e, t)) {
    errno = EINVAL;  // never a stale EEXIST that callers might take as "already there"
    return -1;
  }
  const int fd = g_sys.open(file, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, m);
  if (fd < 0) return -1;
  if (!write_header(fd, make_header(version, e, t))) {
    const int saved = errno;
    close(fd);
    unlink(file);
    errno = saved;
    return -1;
  }
  close(fd);
  return 0;
}

int nnt_create_range(const char *version, const char *file, uint64_t e, uint64_t t, mode_t m, uint64_t whence,
                     int cnt, const nnt_multitype *v) {
  if (!file || !valid_geometry(e, t) || cnt < 0 || (cnt > 0 && !v) ||
      (version && std::strncmp(version, NNT_HDR_V1, 4) != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Entries before the epoch are skipped, as put_range skips them; the rest
  // must start at the epoch, so that header and datums are one write.
  int k = 0;
  while (k < cnt && whence + static_cast<uint64_t>(k) * t < e) k++;
  const int r = cnt - k;
  if (r > 0 && (whence + static_cast<uint64_t>(k) * t) / t != e / t) {
    errno = EINVAL;
    return -1;
  }
  if (r == 1 && v[k].type == NNT_TYPE_ABSENT) {
    errno = EINVAL;
    return -1;
  }
  const size_t bytes = sizeof(nnt_hdr) + static_cast<size_t>(r) * sizeof(nnt_datum_v1);
  // Small files, the usual case, are built on the stack.
  alignas(16) unsigned char local[16 + 64 * 32];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char *buf = local;
  if (bytes > sizeof local) {
    heap.reset(new (std::nothrow) unsigned char[bytes]);
    if (!heap) {
      errno = ENOMEM;
      return -1;
    }
    buf = heap.get();
  }
  const nnt_hdr hdr = make_header(version, e, t);
  std::memcpy(buf, &hdr, sizeof hdr);
  if (r > 0 && mirvel::nnt::v1_encode_range(v + k, r, reinterpret_cast<nnt_datum_v1 *>(buf + sizeof hdr)) != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = g_sys.open(file, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, m);
  if (fd < 0 && errno == EEXIST) {
    // A file shorter than a header is what a creation cut off between its
    // open and its write leaves behind: it holds nothing, so it is taken as
    // new. Anything longer is left to the caller to open.
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    if (st.st_size >= static_cast<off_t>(sizeof hdr)) {
      // A tail that ends inside a datum (a write cut off by a crash) is
      // unreadable and would keep the file from opening: cut it off, so the
      // caller can open the file and extend it.
      if ((st.st_size - static_cast<off_t>(sizeof hdr)) % static_cast<off_t>(sizeof(nnt_datum_v1)) != 0) {
        const int rw = g_sys.open(file, O_WRONLY | O_CLOEXEC, 0);
        if (rw >= 0) {
          mirvel::nnt::v1_cut_torn_tail(rw);
          close(rw);
        }
      }
      errno = EEXIST;
      return -1;
    }
    fd = g_sys.open(file, O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
  }
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = retry_eintr([&] { return g_sys.write(fd, buf + done, bytes - done); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < sizeof hdr) {
    const int saved = done < bytes && errno ? errno : EIO;
    close(fd);
    unlink(file);
    errno = saved;
    return -1;
  }
  if (done < bytes) {
    // The header is there: keep the whole datums, so a later run extends
    // the file, and report the shortfall.
    const int saved = errno;
    mirvel::nnt::v1_cut_torn_tail(fd);
    close(fd);
    errno = saved;
    return static_cast<int>((done - sizeof hdr) / sizeof(nnt_datum_v1));
  }
  close(fd);
  return r;
}

int nnt_create_tmp(const char *version, const char *filebase, uint64_t e, uint64_t t, mode_t /*m*/) {
  if (!filebase || !valid_geometry(e, t)) {
    errno = EINVAL;
    return -1;
  }
  char name[4096];
  const uint32_t n = g_tmp_counter.fetch_add(1, std::memory_order_relaxed);
  // A cut template could still end in X's taken from filebase and create an
  // unexpected name, so a template that does not fit is refused outright.
  const int len = std::snprintf(name, sizeof name, "%s_%x_XXXXXX", filebase, n);
  if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name);
  if (!write_header(fd, make_header(version, e, t))) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int nnt_put_range_file(const char *file, uint64_t t, uint64_t whence, int cnt, const nnt_multitype *v, nnt_hdr *hdr,
                       char **error) {
  if (error) *error = nullptr;
  if (!file || cnt < 0 || (cnt > 0 && !v)) {
    errno = EINVAL;
    set_error(error, "invalid argument");
    return -3;
  }
  const int fd = g_sys.open(file, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    const int saved = errno;
    char buf[256];
    set_error(error, strerror_r(saved, buf, sizeof buf));
    errno = saved;
    return -3;
  }
  auto refused = [&](const char *msg) {
    set_error(error, msg);
    close(fd);
    errno = EIO;
    return -3;
  };
  // A read of a regular file that returns less than asked has reached its
  // end, so a page read tells a small file's size as well as its header.
  // Larger files need an fstat anyway; while the files met are larger, only
  // the header is read.
  alignas(16) unsigned char page[4096];
  nnt_handle h{};
  const bool large = g_files_beyond_a_page.load(std::memory_order_relaxed);
  const size_t want = large ? sizeof h.hdr : sizeof page;
  const ssize_t n = retry_eintr([&] { return g_sys.pread(fd, page, want, 0); });
  if (n < static_cast<ssize_t>(sizeof h.hdr)) return refused("could not read header");
  std::memcpy(&h.hdr, page, sizeof h.hdr);
  if (const char *msg = validate(h.hdr)) return refused(msg);
  off_t size = n;
  if (static_cast<size_t>(n) == want) {
    struct stat st;
    // As opening does: a file whose size cannot be had is not refused.
    size = retry_eintr([&] { return g_sys.fstat(fd, &st); }) == 0 ? st.st_size : static_cast<off_t>(sizeof h.hdr);
    const bool beyond = size >= static_cast<off_t>(sizeof page);
    if (beyond != large) g_files_beyond_a_page.store(beyond, std::memory_order_relaxed);
  }
  if ((size - static_cast<off_t>(sizeof h.hdr)) % static_cast<off_t>(sizeof(nnt_datum_v1)) != 0)
    return refused("initialization failed");
  if (hdr) *hdr = h.hdr;
  if (h.hdr.period != t || whence < h.hdr.epoch) {
    close(fd);
    return -2;
  }
  h.fd = fd;
  h.opset = &nnt_v1_opset;
  const int r = nnt_v1_put_range(&h, whence, cnt, v);
  const int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

nnt_handle *nnt_open_fd_sync(int fd, bool sync_on_close, char **error) {
  if (error) *error = nullptr;
  auto *h = static_cast<nnt_handle *>(std::calloc(1, sizeof(nnt_handle)));
  if (!h) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  h->fd = fd;
  h->sync_on_close = sync_on_close;
  const ssize_t n = retry_eintr([&] { return g_sys.pread(fd, &h->hdr, sizeof h->hdr, 0); });
  if (n != static_cast<ssize_t>(sizeof h->hdr)) return refuse(h, fd, error, "could not read header");
  if (const char *msg = validate(h->hdr)) return refuse(h, fd, error, msg);
  h->opset = &nnt_v1_opset;
  if (h->opset->init(h) != 0) return refuse(h, fd, error, "initialization failed");
  h->dirty = 0;
  return h;
}

nnt_handle *nnt_open_sync(const char *file, bool sync_on_close, char **error) {
  if (error) *error = nullptr;
  const int fd = file ? g_sys.open(file, O_RDWR | O_CLOEXEC, 0) : (errno = EINVAL, -1);
  if (fd < 0) {
    const int saved = errno;
    if (error) {
      char buf[256];
      *error = strdup(strerror_r(saved, buf, sizeof buf));
    }
    errno = saved;
    return nullptr;
  }
  return nnt_open_fd_sync(fd, sync_on_close, error);
}

nnt_handle *nnt_open(const char *file, char **error) { return nnt_open_sync(file, true, error); }
nnt_handle *nnt_open_fd(int fd, char **error) { return nnt_open_fd_sync(fd, true, error); }

void nnt_get_metadata(nnt_handle *h, uint64_t *e, uint64_t *t) {
  if (!h) return;
  if (e) *e = h->hdr.epoch;
  if (t) *t = h->hdr.period;
}

int nnt_get(nnt_handle *h, uint64_t whence, nnt_multitype *v) {
  if (!h || !v) return -1;
  return h->opset->get(h, whence, v);
}

int nnt_get_range(nnt_handle *h, uint64_t whence, int cnt, nnt_multitype *v) {
  if (!h || (!v && cnt > 0)) return -1;
  return h->opset->get_range(h, whence, cnt, v);
}

int nnt_get_raw_range(const nnt_handle_readfast *rf, uint64_t whence, int cnt, nnt_range_raw_data *data) {
  if (!rf || !data) return -1;
  return rf->opset->get_raw_range(rf, whence, cnt, data);
}

int nnt_put(nnt_handle *h, uint64_t whence, const nnt_multitype *v) {
  if (!h || !v) return -1;
  h->dirty = 1;
  return h->opset->put(h, whence, v);
}

int nnt_put_range(nnt_handle *h, uint64_t whence, int cnt, const nnt_multitype *v) {
  if (!h || (!v && cnt > 0)) return -1;
  h->dirty = 1;
  return h->opset->put_range(h, whence, cnt, v);
}

int nnt_delete(nnt_handle *h, nnt_handle *h2, uint64_t end) {
  if (!h || !h2) return -1;
  h->dirty = 1;
  h2->dirty = 1;
  return h->opset->del(h, h2, end);
}

int nnt_rewind_epoch(nnt_handle *h, uint64_t whence, int fd) {
  if (!h) return -1;
  return h->opset->rewind_epoch(h, whence, fd);
}

int nnt_merge(nnt_handle *dst, nnt_handle *src, const char **err) {
  const char *ignored = nullptr;
  if (!err) err = &ignored;
  if (!dst || !src) {
    *err = "no handle";
    return -1;
  }
  return dst->opset->merge(dst, src, err);
}

int nnt_get_fast(const nnt_handle_readfast *rf, uint64_t whence, nnt_multitype *v) {
  if (!rf || !v) return -1;
  return rf->opset->getfast(rf, whence, v);
}

int nnt_get_fast_apocalypse(const nnt_handle_readfast *rf, uint64_t *whence) {
  if (!rf || !whence) return -1;
  return rf->opset->getfast_apocalypse(rf, whence);
}

int nnt_get_apocalypse(nnt_handle *h, uint64_t *whence) {
  if (!h || !whence) return -1;
  return h->opset->get_apocalypse(h, whence);
}

int nnt_get_create_time(nnt_handle *h, uint64_t *whence) {
  if (!h) return -1;
  if (!h->opset->get_create_time) {
    if (whence) *whence = 0;
    return 0;
  }
  if (!whence) return -1;
  return h->opset->get_create_time(h, whence);
}

void nnt_sync(nnt_handle *h) {
  if (!h) return;
  if (h->dirty) (void)g_sys.fsync(h->fd);
  h->dirty = 0;
}

void nnt_close(nnt_handle *h) {
  if (!h) return;
  if (h->sync_on_close) nnt_sync(h);
  if (h->opset && h->opset->close) h->opset->close(h);
  close(h->fd);
  std::free(h);
}

int nnt_image_from(nnt_handle *dest, nnt_handle *src) {
  if (!dest || !src) return -1;
  uint64_t apocalypse = 0;
  if (nnt_get_apocalypse(src, &apocalypse) != 0 || src->hdr.epoch >= apocalypse) return -1;
  const uint64_t n = (apocalypse - src->hdr.epoch) / src->hdr.period;
  if (n == 0 || n > static_cast<uint64_t>(INT_MAX)) return -1;
  std::unique_ptr<nnt_multitype[]> buf(new (std::nothrow) nnt_multitype[n]());
  if (!buf) return -1;
  const int got = nnt_get_range(src, src->hdr.epoch, static_cast<int>(n), buf.get());
  if (got <= 0) return -1;
  const int put = nnt_put_range(dest, dest->hdr.epoch, got, buf.get());
  return (put == 0 || put != got) ? -1 : 0;
}

nnt_handle_readfast *nnt_acquire_readfast(nnt_handle *h) {
  if (!h) return nullptr;
  struct stat st;
  if (retry_eintr([&] { return g_sys.fstat(h->fd, &st); }) != 0 || st.st_size <= 0) return nullptr;
  const size_t len = static_cast<size_t>(st.st_size);
  void *addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, h->fd, 0);
  if (addr == MAP_FAILED) return nullptr;
  auto *rf = static_cast<nnt_handle_readfast *>(std::calloc(1, sizeof(nnt_handle_readfast)));
  if (!rf) {
    munmap(addr, len);
    return nullptr;
  }
  rf->addr = addr;
  rf->len = len;
  rf->hdr = h->hdr;
  rf->opset = h->opset;
  rf->dealloc = nnt_handle_readfast_munmap;
  rf->opset->init_readfast(rf, h);
  return rf;
}

nnt_handle_readfast *nnt_acquire_transient(void *addr, size_t len) {
  return new_transient(addr, len, nnt_handle_readfast_free);
}

nnt_handle_readfast *nnt_acquire_transient_mmap(void *addr, size_t len) {
  return new_transient(addr, len, nnt_handle_readfast_munmap);
}

int nnt_get_fast_epoch(const nnt_handle_readfast *rf, uint64_t *whence) {
  if (!rf || !whence) return -1;
  *whence = rf->hdr.epoch;
  return 0;
}

void nnt_release_readfast(nnt_handle_readfast *rf) {
  if (!rf) return;
  if (rf->opset && rf->opset->uninit_readfast) rf->opset->uninit_readfast(rf);
  if (rf->dealloc) rf->dealloc(rf);
  std::free(rf);
}

void nnt_handle_readfast_free(nnt_handle_readfast *rf) {
  if (!rf || !rf->addr) return;
  std::free(rf->addr);
  rf->addr = nullptr;
}

void nnt_handle_readfast_munmap(nnt_handle_readfast *rf) {
  if (!rf || !rf->addr) return;
  munmap(rf->addr, rf->len);
  rf->addr = nullptr;
}

}  // extern "C"
