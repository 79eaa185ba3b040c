// Arbitrary bytes as an NNT file (through open, get, get_range and a mapped
// readfast image) and as a transient image (getfast, raw ranges). Nothing
// may crash or read outside the bytes given.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nnt/nnt.h"

namespace {

// Times worth asking about: around the header's epoch and end, and the
// extremes.
std::vector<uint64_t> probe_times(const uint8_t *data, size_t size) {
  uint64_t epoch = 0, period = 1, tail = 0;
  if (size >= 16) {
    uint32_t p;
    std::memcpy(&p, data + 4, 4);
    std::memcpy(&epoch, data + 8, 8);
    if (p) period = p;
  }
  if (size >= 8) std::memcpy(&tail, data + size - 8, 8);
  const uint64_t slots = size > 16 ? (size - 16) / 32 : 0;
  std::vector<uint64_t> t = {0,    1,          epoch - 1,          epoch, epoch + period - 1,
                             tail, UINT64_MAX, UINT64_MAX - period};
  for (uint64_t i = 0; i <= slots + 1 && i < 40; i++) t.push_back(epoch + i * period);
  t.push_back(epoch + slots * period);
  return t;
}

void through_readfast(nnt_handle_readfast *rf, const std::vector<uint64_t> &times) {
  nnt_multitype m;
  uint64_t w;
  nnt_get_fast_epoch(rf, &w);
  nnt_get_fast_apocalypse(rf, &w);
  for (uint64_t t : times) {
    nnt_get_fast(rf, t, &m);
    for (int cnt : {-1, 0, 1, 7, 1 << 30}) {
      nnt_range_raw_data d{};
      if (nnt_get_raw_range(rf, t, cnt, &d) == 0) {
        // Touch every byte the export promises.
        const auto *p = static_cast<const volatile uint8_t *>(d.data);
        uint8_t x = 0;
        for (int i = 0; i < d.data_size; i++) x ^= p[i];
        (void)x;
        free(d.new_hdr);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto times = probe_times(data, size);

  // As a transient image, in an exact-size heap block so any overread shows.
  void *copy = std::malloc(size ? size : 1);
  if (size) std::memcpy(copy, data, size);
  if (nnt_handle_readfast *rf = nnt_acquire_transient(copy, size)) {
    through_readfast(rf, times);
    nnt_release_readfast(rf);
  } else {
    std::free(copy);
  }

  // As a file.
  const int fd = memfd_create("nnt_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char *err = nullptr;
  nnt_handle *h = nnt_open_fd_sync(fd, false, &err);
  free(err);
  if (!h) return 0;  // the descriptor is closed on refusal
  nnt_multitype m, range[48];
  uint64_t w;
  nnt_get_apocalypse(h, &w);
  nnt_get_create_time(h, &w);
  for (uint64_t t : times) {
    nnt_get(h, t, &m);
    nnt_get_range(h, t, 48, range);
  }
  if (nnt_handle_readfast *rf = nnt_acquire_readfast(h)) {
    through_readfast(rf, times);
    nnt_release_readfast(rf);
  }
  nnt_close(h);
  return 0;
}
