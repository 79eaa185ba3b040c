// Arbitrary bytes as a segment data file: read by a subscriber, verified,
// recovered by a writer, repaired. Nothing may crash, a message handed out
// must pass its own check, and after repair the file must verify clean.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "segq/segq.h"
#include "segq_fuzz.hh"

namespace {

std::vector<std::vector<uint8_t>> read_all(const std::string &dir) {
  std::vector<std::vector<uint8_t>> out;
  segq_ctx *r = segq_new(dir.c_str());
  if (segq_ctx_open_reader(r, "f") != 0) abort();
  for (int guard = 0; guard < 100000; guard++) {
    segq_id id;
    const void *d;
    size_t n;
    int rc = segq_ctx_read_message(r, &id, &d, &n);
    if (rc == 1) break;
    if (rc == 0) out.emplace_back(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n);
  }
  segq_ctx_close(r);
  return out;
}

int64_t damage(segq_ctx *c) {
  int64_t bad = 0;
  segq_verify_segment(
      c, 0, [](uint64_t, uint32_t, int torn, void *a) { *static_cast<int64_t *>(a) += torn ? 0 : 1; }, &bad,
      nullptr);
  return bad;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string dir = segq_fuzz::fresh_journal();
  segq_fuzz::put_file(dir + "/00000000", data, size);
  segq_ctx *c = segq_new(dir.c_str());
  if (segq_ctx_add_subscriber(c, "f", SEGQ_BEGIN) != 0) abort();
  auto before = read_all(dir);
  // The writer keeps every good record and cuts only a damaged tail.
  segq_ctx *w = segq_new(dir.c_str());
  if (segq_ctx_open_writer(w) == 0) {
    segq_ctx_write(w, "tail", 4);
    segq_ctx_sync(w);
  }
  segq_ctx_close(w);
  auto after = read_all(dir);
  if (after.size() != before.size() + 1) abort();
  for (size_t i = 0; i < before.size(); i++)
    if (after[i] != before[i]) abort();
  if (segq_repair_datafile(c, 0) < 0 || damage(c) != 0) abort();
  if (read_all(dir) != after) abort();
  segq_ctx_close(c);
  return 0;
}
