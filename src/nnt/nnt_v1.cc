// The v1 layout: datum encoding and the sixteen operations of nnt_v1_opset.
#include "nnt/nnt_v1.h"

#include <emmintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "kest/kest_log.h"
#include "nnt/nnt_sys.hh"
#include "nnt/nnt_v1_internal.hh"

static_assert(sizeof(nnt_hdr) == 16, "the header is 16 bytes on disk");
static_assert(sizeof(nnt_datum_v1) == 32, "a datum is 32 bytes on disk");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the in-memory layout is the little-endian file layout");

using mirvel::nnt::g_sys;
using mirvel::nnt::retry_eintr;

namespace {

constexpr uint64_t k_start = 16;
constexpr uint64_t k_dsize = sizeof(nnt_datum_v1);
// Largest slot whose byte offset still fits in off_t.
constexpr uint64_t k_max_slot = (static_cast<uint64_t>(INT64_MAX) - k_start) / k_dsize;

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

uint64_t slot_of(const nnt_hdr &h, uint64_t whence) {
  return NNT_V1_WHENCE_TO_OFFSET(h.epoch, h.period, whence);
}

// Byte offset of the slot holding whence; false when it lies beyond any file.
bool off_t_whence(const nnt_hdr &h, uint64_t whence, off_t *off) {
  const uint64_t slot = slot_of(h, whence);
  if (slot > k_max_slot) return false;
  *off = static_cast<off_t>(k_start + slot * k_dsize);
  return true;
}

int fstat_retry(int fd, struct stat *st) {
  return retry_eintr([&] { return g_sys.fstat(fd, st); });
}

// XOR of all 32 bytes: zero exactly when byte 0 is the XOR of bytes 1-31.
// Word-wide, because it runs once per datum on every read and write.
uint8_t xor_all(const nnt_datum_v1 &d) {
  uint64_t w[4];
  std::memcpy(w, &d, sizeof w);
  uint64_t x = w[0] ^ w[1] ^ w[2] ^ w[3];
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  return static_cast<uint8_t>(x);
}

bool checksum_ok(const nnt_datum_v1 &d) { return xor_all(d) == 0; }

// Builds the datum as four little-endian words in registers and stores each
// once: every byte is assigned (no zeroing first) and the checksum is folded
// from the words rather than read back from memory. Streaming stores keep a
// large range from pulling its whole buffer through the caches before the
// kernel copies it out; d must then be 16-byte aligned.
// Rates and their deviations sit side by side in both layouts, so each pair
// moves as one 8-byte word.
static_assert(offsetof(nnt_multitype, derivative_stddev) == offsetof(nnt_multitype, derivative) + 4);
static_assert(offsetof(nnt_multitype, counter_stddev) == offsetof(nnt_multitype, counter) + 4);
static_assert(offsetof(nnt_datum_v1, derivative) == 16 && offsetof(nnt_datum_v1, counter) == 24);

uint64_t word_at(const void *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Type code and the value bits it keeps, by type (ABSENT and STRING never
// get here); a type outside the enumeration is stored as NULL.
struct code_mask {
  uint64_t code, mask;
};
constexpr code_mask k_codes[8] = {
    {NNT_V1_NULL, 0},        {NNT_V1_NULL, 0},        {NNT_V1_i, 0xffffffffu}, {NNT_V1_I, 0xffffffffu},
    {NNT_V1_l, ~uint64_t{0}}, {NNT_V1_L, ~uint64_t{0}}, {NNT_V1_n, ~uint64_t{0}}, {NNT_V1_NULL, 0},
};

// Builds the datum as four little-endian words in registers and stores each
// once: every byte is assigned (no zeroing first) and the checksum is folded
// from the words rather than read back from memory. Streaming stores keep a
// large range from pulling its whole buffer through the caches before the
// kernel copies it out; d must then be 16-byte aligned.
template <bool Stream>
void encode(const nnt_multitype &m, nnt_datum_v1 &d) {
  const uint32_t t = static_cast<uint32_t>(m.type);
  const code_mask cm = k_codes[t < 8 ? t : 0];
  const uint64_t count = m.count < 65535u ? m.count : 65535u;
  const uint64_t std_bits = m.stddev_present ? std::bit_cast<uint32_t>(m.stddev) : 0;
  const uint64_t code = cm.code | (m.stddev_present ? 0 : NNT_STDDEV_NULL);
  uint64_t w0 = code << 8 | count << 16 | std_bits << 32;
  const uint64_t w1 = word_at(&m.value) & cm.mask;
  const uint64_t w2 = word_at(&m.derivative), w3 = word_at(&m.counter);
  uint64_t x = w0 ^ w1 ^ w2 ^ w3;
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  w0 |= x & 0xff;
  if constexpr (Stream) {
    __m128i *out = reinterpret_cast<__m128i *>(&d);
    _mm_stream_si128(out, _mm_set_epi64x(static_cast<long long>(w1), static_cast<long long>(w0)));
    _mm_stream_si128(out + 1, _mm_set_epi64x(static_cast<long long>(w3), static_cast<long long>(w2)));
  } else {
    const uint64_t w[4] = {w0, w1, w2, w3};
    std::memcpy(&d, w, sizeof w);
  }
}

// Encodes r entries into buf (aligned as malloc aligns); -1 on a STRING.
template <bool Stream>
int encode_range(const nnt_multitype *v, int r, nnt_datum_v1 *buf) {
  // One pass over the input, which can be far larger than the caches; the
  // loads run ahead of the encoding, which alone keeps too few in flight.
  constexpr int k_ahead = 32;
  for (int i = 0; i < r; i++) {
    if (i + k_ahead < r) __builtin_prefetch(&v[i + k_ahead]);
    const nnt_multitype &m = v[i];
    if (m.type == NNT_TYPE_STRING) return -1;
    if (m.type == NNT_TYPE_ABSENT)
      std::memset(&buf[i], 0, k_dsize);
    else
      encode<Stream>(m, buf[i]);
  }
  if constexpr (Stream) _mm_sfence();
  return 0;
}

bool all_zero(const nnt_datum_v1 &d) {
  uint64_t w[4];
  std::memcpy(w, &d, sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// The fields every non-absent datum carries, then its value by type code.
// Fields the datum does not carry are left as they were in m.
int decode_present(const nnt_datum_v1 &d, nnt_multitype &m) {
  m.count = d.count;
  const bool has_std = !(d.typeinfo & NNT_STDDEV_NULL);
  if (has_std) m.stddev = d.std;
  m.stddev_present = has_std ? 1 : 0;
  m.derivative = d.derivative.value;
  m.derivative_stddev = d.derivative.stddev;
  m.counter = d.counter.value;
  m.counter_stddev = d.counter.stddev;
  switch (d.typeinfo & NNT_V1_DATATYPE) {
    case NNT_V1_NULL:
      m.type = NNT_TYPE_NULL;
      return 0;
    case NNT_V1_i:
      m.type = NNT_TYPE_INT32;
      m.value.v_uint32 = d.value.v_uint32;
      return 0;
    case NNT_V1_I:
      m.type = NNT_TYPE_UINT32;
      m.value.v_uint32 = d.value.v_uint32;
      return 0;
    case NNT_V1_l:
      m.type = NNT_TYPE_INT64;
      m.value.v_uint64 = d.value.v_uint64;
      return 0;
    case NNT_V1_L:
      m.type = NNT_TYPE_UINT64;
      m.value.v_uint64 = d.value.v_uint64;
      return 0;
    case NNT_V1_n:
      m.type = NNT_TYPE_DOUBLE;
      m.value.v_uint64 = d.value.v_uint64;
      return 0;
    default:
      return -1;
  }
}

int v1_decode(const nnt_datum_v1 &d, nnt_multitype &m) {
  if (!checksum_ok(d)) return -1;
  if ((d.typeinfo & NNT_V1_DATATYPE) == NNT_V1_ABSENT) {
    m.type = NNT_TYPE_ABSENT;
    return all_zero(d) ? 0 : -1;
  }
  return decode_present(d, m);
}

v1_meta *new_meta() {
  auto *m = static_cast<v1_meta *>(std::calloc(1, sizeof(v1_meta)));
  if (m) m->start = k_start;
  return m;
}

// Encode buffers. Small ranges, the usual rollup write, are encoded on the
// stack. A large one is encoded into one buffer that the process keeps for
// the next large write (one spare, taken and given back by atomic exchange),
// so that repeated large writes do not fault fresh pages in and give them
// back each time; a buffer above k_keep_max is not kept.
constexpr size_t k_stack_bytes = 4096;
constexpr size_t k_keep_max = size_t{32} << 20;
constexpr size_t k_block_head = 64;  // capacity, then data 64-byte aligned

std::atomic<unsigned char *> g_spare{nullptr};

size_t block_capacity(const unsigned char *b) {
  size_t n;
  std::memcpy(&n, b, sizeof n);
  return n;
}

unsigned char *take_block(size_t bytes) {
  unsigned char *b = g_spare.exchange(nullptr, std::memory_order_acquire);
  if (b && block_capacity(b) >= bytes) return b;
  std::free(b);
  const size_t cap = (bytes + 63) & ~size_t{63};
  b = static_cast<unsigned char *>(std::aligned_alloc(64, k_block_head + cap));
  if (b) std::memcpy(b, &cap, sizeof cap);
  return b;
}

void give_block(unsigned char *b) {
  if (block_capacity(b) > k_keep_max) {
    std::free(b);
    return;
  }
  std::free(g_spare.exchange(b, std::memory_order_acq_rel));
}

struct encode_buffer {
  alignas(64) unsigned char local[k_stack_bytes];
  unsigned char *block = nullptr;
  nnt_datum_v1 *data = nullptr;
  explicit encode_buffer(size_t bytes) {
    if (bytes <= sizeof local) {
      data = reinterpret_cast<nnt_datum_v1 *>(local);
    } else if ((block = take_block(bytes))) {
      data = reinterpret_cast<nnt_datum_v1 *>(block + k_block_head);
    }
  }
  ~encode_buffer() {
    if (block) give_block(block);
  }
  encode_buffer(const encode_buffer &) = delete;
  encode_buffer &operator=(const encode_buffer &) = delete;
};

// The v1_meta of a readfast handle, with what every read would otherwise
// recompute: one division per read instead of two.
struct readfast_meta {
  v1_meta pub;  // first, so op_ctx is also a v1_meta
  uint64_t epoch_slot;
  uint64_t slots;  // whole datums within the image
};

// A read-only shared map of a whole file; unmapped on destruction.
struct file_map {
  void *addr = MAP_FAILED;
  size_t len = 0;
  file_map(int fd, size_t n) : len(n) { addr = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0); }
  ~file_map() {
    if (addr != MAP_FAILED) ::munmap(addr, len);
  }
  file_map(const file_map &) = delete;
  file_map &operator=(const file_map &) = delete;
  bool ok() const { return addr != MAP_FAILED; }
  const char *bytes() const { return static_cast<const char *>(addr); }
};

}  // namespace

namespace mirvel::nnt {

int v1_encode_range(const nnt_multitype *v, int r, nnt_datum_v1 *buf) {
  return encode_range<false>(v, r, buf);
}

void v1_cut_torn_tail(int fd) {
  const int saved = errno;
  struct stat st;
  if (fstat_retry(fd, &st) == 0 && st.st_size > static_cast<off_t>(k_start)) {
    const off_t whole = static_cast<off_t>(k_start + (static_cast<uint64_t>(st.st_size) - k_start) / k_dsize * k_dsize);
    if (whole != st.st_size) (void)retry_eintr([&] { return g_sys.ftruncate(fd, whole); });
  }
  errno = saved;
}

}  // namespace mirvel::nnt

extern "C" {

int nnt_v1_init(nnt_handle *h) {
  v1_meta *meta = new_meta();
  if (!meta) return -1;
  h->op_ctx = meta;
  struct stat st;
  if (fstat_retry(h->fd, &st) != 0) {
    meta->create_time = static_cast<uint64_t>(std::time(nullptr));
    return 0;
  }
  meta->create_time = static_cast<uint64_t>(st.st_atim.tv_sec);
  if (st.st_size < static_cast<off_t>(k_start) || (st.st_size - static_cast<off_t>(k_start)) % k_dsize != 0) {
    std::free(meta);
    h->op_ctx = nullptr;
    return -1;
  }
  return 0;
}

void nnt_v1_close(nnt_handle *h) {
  std::free(h->op_ctx);
  h->op_ctx = nullptr;
}

int nnt_v1_get(nnt_handle *h, uint64_t whence, nnt_multitype *v) {
  off_t off;
  if (whence < h->hdr.epoch || !off_t_whence(h->hdr, whence, &off)) {
    v->type = NNT_TYPE_ABSENT;
    return 1;
  }
  nnt_datum_v1 d;
  const ssize_t n = retry_eintr([&] { return g_sys.pread(h->fd, &d, sizeof d, off); });
  if (n < 0) return -1;
  if (n == 0) {
    v->type = NNT_TYPE_ABSENT;
    return 1;
  }
  if (n != static_cast<ssize_t>(sizeof d)) return -1;
  return v1_decode(d, *v) == 0 ? 1 : -1;
}

int nnt_v1_get_range(nnt_handle *h, uint64_t whence, int cnt, nnt_multitype *v) {
  if (cnt <= 0) return cnt;
  const uint64_t period = h->hdr.period;
  int k = 0;
  while (k < cnt && whence + static_cast<uint64_t>(k) * period < h->hdr.epoch) v[k++].type = NNT_TYPE_ABSENT;
  if (k == cnt) return cnt;
  for (int i = k; i < cnt; i++) v[i].type = NNT_TYPE_ABSENT;
  off_t off;
  if (!off_t_whence(h->hdr, whence + static_cast<uint64_t>(k) * period, &off)) return cnt;
  const size_t want = static_cast<size_t>(cnt - k) * k_dsize;
  heap_ptr<nnt_datum_v1> buf(static_cast<nnt_datum_v1 *>(std::malloc(want)));
  if (!buf) return -1;
  const ssize_t n = retry_eintr([&] { return g_sys.pread(h->fd, buf.get(), want, off); });
  if (n < 0 || n % static_cast<ssize_t>(k_dsize) != 0) return -1;
  const int got = static_cast<int>(n / static_cast<ssize_t>(k_dsize));
  // A corrupt datum reads as ABSENT here, so one bad slot does not hide a range.
  for (int i = 0; i < got; i++) (void)v1_decode(buf.get()[i], v[k + i]);
  return cnt;
}

int nnt_v1_put_range(nnt_handle *h, uint64_t whence, int icnt, const nnt_multitype *v) {
  if (icnt <= 0) return 0;
  const uint64_t period = h->hdr.period;
  int k = 0;
  while (k < icnt && whence + static_cast<uint64_t>(k) * period < h->hdr.epoch) k++;
  if (k == icnt) return 0;
  const int r = icnt - k;
  if (r == 1 && v[k].type == NNT_TYPE_ABSENT) return -1;
  off_t off;
  if (!off_t_whence(h->hdr, whence + static_cast<uint64_t>(k) * period, &off)) {
    errno = EFBIG;
    return -1;
  }
  const size_t bytes = static_cast<size_t>(r) * k_dsize;
  encode_buffer buf(bytes);
  if (!buf.data) {
    errno = ENOMEM;
    return -1;
  }
  // A STRING anywhere fails the call before anything is written, so the
  // whole range is encoded before the one write.
  constexpr size_t k_stream_from = size_t{1} << 20;
  const int enc = bytes >= k_stream_from ? encode_range<true>(v + k, r, buf.data)
                                         : encode_range<false>(v + k, r, buf.data);
  if (enc != 0) return -1;
  const ssize_t n = retry_eintr([&] { return g_sys.pwrite(h->fd, buf.data, bytes, off); });
  if (n < 0 || n % static_cast<ssize_t>(k_dsize) != 0) {
    // A write that ends inside a datum is a failure; the torn tail is cut
    // off so that the datums already there stay readable. A write that
    // stopped between datums reports what it did write.
    mirvel::nnt::v1_cut_torn_tail(h->fd);
    return -1;
  }
  return static_cast<int>(n / static_cast<ssize_t>(k_dsize));
}

int nnt_v1_put(nnt_handle *h, uint64_t whence, const nnt_multitype *v) {
  return nnt_v1_put_range(h, whence, 1, v);
}

int nnt_v1_rewind_epoch(nnt_handle *h, uint64_t whence, int fd) {
  if (whence == 0 || whence >= h->hdr.epoch) return -1;
  const uint64_t period = h->hdr.period;
  nnt_hdr nh = h->hdr;
  nh.epoch = whence / period * period;
  if (retry_eintr([&] { return g_sys.write(fd, &nh, sizeof nh); }) != static_cast<ssize_t>(sizeof nh)) return -1;
  const uint64_t lead = h->hdr.epoch / period - nh.epoch / period;
  if (lead > k_max_slot) return -1;
  const off_t off = static_cast<off_t>(lead * k_dsize + k_start);
  struct stat st;
  if (fstat_retry(h->fd, &st) != 0 || st.st_size < static_cast<off_t>(k_start)) return -1;
  const off_t data = st.st_size - static_cast<off_t>(k_start);
  if (off > INT64_MAX - data) return -1;
  if (retry_eintr([&] { return g_sys.ftruncate(fd, off + data); }) != 0) return -1;
  file_map map(h->fd, static_cast<size_t>(st.st_size));
  if (!map.ok()) return -1;
  const ssize_t n =
      retry_eintr([&] { return g_sys.pwrite(fd, map.bytes() + k_start, static_cast<size_t>(data), off); });
  return n == data ? 0 : -1;
}

int nnt_v1_merge(nnt_handle *dst, nnt_handle *src, const char **error) {
  kestAssert(dst->opset == src->opset);
  kestAssert(dst->hdr.period == src->hdr.period);
  kestAssert(dst->hdr.epoch <= src->hdr.epoch);
  const uint64_t period = dst->hdr.period;
  const uint64_t lead = src->hdr.epoch / period - dst->hdr.epoch / period;
  if (lead > k_max_slot) {
    *error = std::strerror(EFBIG);
    return -1;
  }
  const off_t off = static_cast<off_t>(lead * k_dsize + k_start);
  struct stat st;
  if (fstat_retry(src->fd, &st) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (st.st_size < static_cast<off_t>(k_start)) {
    *error = "short file";
    return -1;
  }
  file_map map(src->fd, static_cast<size_t>(st.st_size));
  if (!map.ok()) {
    *error = std::strerror(errno);
    return -1;
  }
  const off_t data = st.st_size - static_cast<off_t>(k_start);
  const ssize_t n =
      retry_eintr([&] { return g_sys.pwrite(dst->fd, map.bytes() + k_start, static_cast<size_t>(data), off); });
  if (n < 0) {
    *error = std::strerror(errno);
    mirvel::nnt::v1_cut_torn_tail(dst->fd);
    return -1;
  }
  if (n < data) {
    *error = "short write";
    mirvel::nnt::v1_cut_torn_tail(dst->fd);
    return -1;
  }
  return 0;
}

void nnt_v1_init_readfast(nnt_handle_readfast *rf, nnt_handle *h) {
  auto *meta = static_cast<readfast_meta *>(std::calloc(1, sizeof(readfast_meta)));
  if (meta) {
    meta->pub.start = k_start;
    if (h && h->op_ctx) meta->pub.create_time = static_cast<const v1_meta *>(h->op_ctx)->create_time;
    if (rf->hdr.period != 0 && rf->len >= k_start) {
      meta->epoch_slot = rf->hdr.epoch / rf->hdr.period;
      meta->slots = (rf->len - k_start) / k_dsize;
    }
  }
  rf->op_ctx = meta;
}

void nnt_v1_uninit_readfast(nnt_handle_readfast *rf) {
  std::free(rf->op_ctx);
  rf->op_ctx = nullptr;
}

// Reads only within rf->len, whatever the image claims: images may come from
// outside (network, damaged files).
int nnt_v1_get_readfast(const nnt_handle_readfast *rf, uint64_t whence, nnt_multitype *v) {
  uint64_t slot = UINT64_MAX, slots = 0;
  if (const auto *meta = static_cast<const readfast_meta *>(rf->op_ctx)) {
    slots = meta->slots;
    if (whence >= rf->hdr.epoch) slot = whence / rf->hdr.period - meta->epoch_slot;
  } else if (rf->hdr.period != 0 && rf->len >= k_start) {
    slots = (rf->len - k_start) / k_dsize;
    if (whence >= rf->hdr.epoch) slot = slot_of(rf->hdr, whence);
  }
  if (slot >= slots) {
    std::memset(v, 0, sizeof *v);
    return 1;
  }
  nnt_datum_v1 d;
  std::memcpy(&d, static_cast<const char *>(rf->addr) + k_start + slot * k_dsize, sizeof d);
  if (!checksum_ok(d)) {
    std::memset(v, 0, sizeof *v);
    return -1;
  }
  if ((d.typeinfo & NNT_V1_DATATYPE) == NNT_V1_ABSENT) {
    if (!all_zero(d)) {
      std::memset(v, 0, sizeof *v);
      return -1;
    }
    v->type = NNT_TYPE_ABSENT;
    return 1;
  }
  if (decode_present(d, *v) != 0) {
    std::memset(v, 0, sizeof *v);
    return -1;
  }
  return 1;
}

int nnt_v1_get_readfast_apocalypse(const nnt_handle_readfast *rf, uint64_t *w) {
  *w = rf->hdr.epoch + static_cast<uint64_t>(rf->len / k_dsize) * rf->hdr.period;
  return 0;
}

int nnt_v1_get_raw_range(const nnt_handle_readfast *rf, uint64_t whence, int cnt, nnt_range_raw_data *data) {
  auto *nh = static_cast<nnt_hdr *>(std::malloc(sizeof(nnt_hdr)));
  if (!nh) return -1;
  *nh = rf->hdr;
  nh->epoch = whence;
  data->new_hdr = nh;
  data->original_epoch = rf->hdr.epoch;
  rf->opset->getfast_apocalypse(rf, &data->original_apocalypse);
  uint64_t start = whence;
  if (rf->hdr.epoch > start) start = nh->epoch = rf->hdr.epoch;
  data->datapoints = 0;
  data->data_size = 0;
  data->data = nullptr;
  const uint64_t slot = slot_of(rf->hdr, start);
  if (data->original_apocalypse <= start || rf->len < k_start || slot >= (rf->len - k_start) / k_dsize) {
    nh->epoch = rf->hdr.epoch;
    return 0;
  }
  const uint64_t offset = k_start + slot * k_dsize;
  uint64_t n = (rf->len - offset) / k_dsize;
  if (cnt < 0) cnt = 0;
  if (n > static_cast<uint64_t>(cnt)) n = static_cast<uint64_t>(cnt);
  // data_size is an int: never promise more bytes than it can count.
  if (n > static_cast<uint64_t>(INT_MAX) / k_dsize) n = INT_MAX / k_dsize;
  data->datapoints = static_cast<uint32_t>(n);
  data->data_size = static_cast<int>(n * k_dsize);
  data->data = static_cast<const char *>(rf->addr) + offset;
  return 0;
}

int nnt_v1_get_apocalypse(nnt_handle *h, uint64_t *w) {
  struct stat st;
  if (fstat_retry(h->fd, &st) != 0) return -1;
  const uint64_t size =
      st.st_size < static_cast<off_t>(k_start) ? k_start : static_cast<uint64_t>(st.st_size);
  *w = h->hdr.epoch + ((size - k_start) / k_dsize) * h->hdr.period;
  return 0;
}

int nnt_v1_get_create_time(nnt_handle *h, uint64_t *w) {
  const auto *meta = static_cast<const v1_meta *>(h->op_ctx);
  *w = meta ? meta->create_time : 0;
  return 0;
}

int nnt_v1_delete_range(nnt_handle *h, nnt_handle *h2, uint64_t /*end: v1 copies to the apocalypse*/) {
  const uint64_t period = h->hdr.period;
  uint64_t apocalypse = 0;
  if (nnt_v1_get_apocalypse(h, &apocalypse) != 0) apocalypse = 0;
  const uint64_t first = h2->hdr.epoch / period, last = apocalypse / period;
  if (last <= first) return 0;
  const uint64_t slots = last - first;
  const uint64_t lead = first - h->hdr.epoch / period;
  if (first < h->hdr.epoch / period || slots > static_cast<uint64_t>(INT_MAX) || lead > k_max_slot) return -1;
  const size_t nbytes = static_cast<size_t>(slots * k_dsize);
  heap_ptr<char> buf(static_cast<char *>(std::calloc(slots, k_dsize)));
  if (!buf) return -1;
  off_t roff = static_cast<off_t>(lead * k_dsize + k_start);
  for (size_t done = 0; done < nbytes;) {
    const ssize_t n = g_sys.pread(h->fd, buf.get() + done, nbytes - done, roff + static_cast<off_t>(done));
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  for (size_t done = 0; done < nbytes;) {
    const ssize_t n =
        retry_eintr([&] { return g_sys.pwrite(h2->fd, buf.get() + done, nbytes - done, k_start + done); });
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(slots);
}

const nnt_opset nnt_v1_opset = {
    nnt_v1_init,
    nnt_v1_close,
    nnt_v1_get,
    nnt_v1_get_range,
    nnt_v1_get_raw_range,
    nnt_v1_put,
    nnt_v1_put_range,
    nnt_v1_rewind_epoch,
    nnt_v1_merge,
    nnt_v1_init_readfast,
    nnt_v1_uninit_readfast,
    nnt_v1_get_readfast,
    nnt_v1_get_readfast_apocalypse,
    nnt_v1_delete_range,
    nnt_v1_get_apocalypse,
    nnt_v1_get_create_time,
};

}  // extern "C"
