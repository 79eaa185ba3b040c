// Arbitrary bytes as the index of a complete segment, with a reader seeking
// to a checkpoint through it. The index may only make the read fail with
// SEGQ_ERR_IDX_CORRUPT; otherwise the messages are exactly those of the data
// file after the checkpoint, whatever the index says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "segq/segq.h"
#include "segq_fuzz.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string dir = segq_fuzz::fresh_journal();
  const uint32_t k_messages = 12;
  {
    segq_ctx *w = segq_new(dir.c_str());
    if (segq_ctx_open_writer(w) != 0) abort();
    for (uint32_t i = 0; i < k_messages; i++) {
      std::string m(i * 3, char('a' + i));
      segq_ctx_write(w, m.data(), m.size());
    }
    segq_ctx_next_segment(w);
    segq_ctx_close(w);
  }
  // The first byte picks the checkpoint, the rest is the index.
  const uint32_t at = size ? data[0] % (k_messages + 2) : 0;
  segq_fuzz::put_file(dir + "/00000000.idx", size ? data + 1 : data, size ? size - 1 : 0);
  segq_ctx *c = segq_new(dir.c_str());
  segq_ctx_add_subscriber(c, "f", SEGQ_BEGIN);
  segq_ctx *r = segq_new(dir.c_str());
  if (segq_ctx_open_reader(r, "f") != 0) abort();
  segq_id cp{0, at};
  if (at <= k_messages && segq_ctx_read_checkpoint(r, &cp) != 0) abort();
  if (at > k_messages) cp.marker = 0;
  uint32_t next = cp.marker + 1;
  for (;;) {
    segq_id id;
    const void *d;
    size_t n;
    int rc = segq_ctx_read_message(r, &id, &d, &n);
    if (rc == 1) break;
    if (rc < 0) {
      if (segq_ctx_err(r) != SEGQ_ERR_IDX_CORRUPT || next != cp.marker + 1) abort();
      break;
    }
    if (id.log != 0 || id.marker != next || n != (next - 1) * 3) abort();
    next++;
  }
  if (next != cp.marker + 1 && next != k_messages + 1) abort();
  segq_ctx_close(r);
  segq_ctx_close(c);
  return 0;
}
