/*
 * Takes metric names apart on views: trailing blocks are peeled from the right, measurement tags
 * are dropped and the one stream-tag block goes to the tag library. The full parse calls the
 * single-block peel in two loops, feeding each shortened name back in, and gives the library a
 * shared context whose validation callback refuses reserved categories.
 */
#include "util/metric_name.h"

#include <cstring>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/metric_name.hh"
#include "util/module_streams.hh"

namespace {

// Compares exactly three bytes, so needle must have at least three; a shorter tail gives false
// without a read.
bool tail_contains(const char *p, size_t n, const char *needle) {
  for (size_t i = 0; i + 3 <= n; i++)
    if (memcmp(p + i, needle, 3) == 0) return true;
  return false;
}

// Needs a tail of at least 4 bytes, or n - 4 would wrap. For "cpu|ST[a:b]" the tail is "ST[a:b]",
// n = 7: type is "ST", value has 7 - 4 = 3 bytes, "a:b", and the name has 4 - 1 = 3, "cpu".
void take_block(const mem_reader_t &in, const mem_reader_t &tail, mem_reader_t *name_out, mem_reader_t *type,
                mem_reader_t *value) {
  const char *t = tail.input_buffer;
  size_t n = tail.input_buffer_size;
  mem_reader_init_mem(type, t, 2);
  mem_reader_init_mem(value, t + 3, n - 4);
  // Everything before the '|' that introduced the tail.
  mem_reader_init_mem(name_out, in.input_buffer, (size_t)(t - in.input_buffer) - 1);
}

}  // namespace

namespace {

// One context for the process: parsing only reads it, so every thread
// shares it instead of allocating one per name.
yarl_metric_tagset_context_t *validating_context() {
  // The initialiser runs once even when first calls race. A null result is kept too, and names
  // with a stream-tag block then fail to parse.
  static yarl_metric_tagset_context_t *ctx = [] {
    yarl_metric_tagset_context_t *c = yarl_metric_tagset_context_alloc();
    if (c) yarl_metric_tagset_context_set_validate_function(c, reject_artificial_stream_tags);
    return c;
  }();
  return ctx;
}

}  // namespace

// Returns true to accept. cat_len counts the colon, so equal length makes strncmp a whole-string
// match: "__name:" has 7 bytes, while "__names:" has 8 and passes.
bool reject_artificial_stream_tags(const char *cat, size_t cat_len, const char *, size_t) {
  if (cat == nullptr) return true;
  auto is = [&](const char *reserved) { return strncmp(cat, reserved, cat_len) == 0; };
  if (cat_len == 7) return !(is("__name:") || is("__type:"));
  if (cat_len == 11) return !is("__activity:");
  if (cat_len == 13) return !is("__check_uuid:");
  return true;
}

extern "C" {

metric_metadata_iter_t metric_name_parse_next_metadata(const mem_reader_t *metric_name_in,
                                                       mem_reader_t *metric_name_out,
                                                       mem_reader_t *metadata_type,
                                                       mem_reader_t *metadata_value) {
  // Copied first, because metric_name_out may be the same object as metric_name_in.
  const mem_reader_t in = *metric_name_in;
  *metric_name_out = in;
  mem_reader_t tail;
  if (mem_reader_find_pos_after_sep_from_end(&in, '|', &tail) == 0 || tail.input_buffer_size == 0)
    return METRIC_METADATA_ITER_DONE;
  const char *t = tail.input_buffer;
  size_t n = tail.input_buffer_size;
  if (tail_contains(t, n, "MT{")) {
    if (n < 4 || t[n - 1] != '}') return METRIC_METADATA_ITER_DONE;
    take_block(in, tail, metric_name_out, metadata_type, metadata_value);
    return METRIC_METADATA_ITER_OPTIONAL;
  }
  if (n >= 4 && tail_contains(t, n, "ST[") && t[n - 1] == ']') {
    take_block(in, tail, metric_name_out, metadata_type, metadata_value);
    return METRIC_METADATA_ITER_REQUIRED;
  }
  return METRIC_METADATA_ITER_DONE;
}

kest_boolean metric_name_v1_parse(const mem_reader_t *metric_name_in, mem_reader_t *metric_name_out,
                                  yarl_metric_tagset_t *stream_tags) {
  kestL(mirvel::g_metric_name_log.dbg(), "Parsing: %.*s\n", (int)metric_name_in->input_buffer_size,
        metric_name_in->input_buffer ? metric_name_in->input_buffer : "");
  *metric_name_out = *metric_name_in;
  // Emptied before the first return, so the early exits below leave no stale tags.
  yarl_metric_tagset_init(stream_tags, nullptr, 0);
  mem_reader_t type, value;
  metric_metadata_iter_t it;
  while ((it = metric_name_parse_next_metadata(metric_name_out, metric_name_out, &type, &value)) ==
         METRIC_METADATA_ITER_OPTIONAL) {
  }
  if (it == METRIC_METADATA_ITER_DONE) return true;
  // The "ST[" search matches anywhere in the tail, so the type can differ: "a|xST[b]" yields "xS"
  // and is refused.
  if (type.input_buffer_size != 2 || memcmp(type.input_buffer, "ST", 2) != 0) return false;
  kestL(mirvel::g_metric_name_log.dbg(), "Found stream tags to parse: %.*s\n", (int)value.input_buffer_size,
        value.input_buffer);
  yarl_metric_tagset_context_t *ctx = validating_context();
  if (!ctx) return false;
  int rc =
      yarl_metric_tagset_init_with_context(stream_tags, value.input_buffer, value.input_buffer_size, ctx);
  if (rc != 0) {
    yarl_metric_tagset_cleanup(stream_tags);
    return false;
  }
  mem_reader_t t2, v2;
  // Peels on to the left of the tags, dropping measurement blocks; a second stream-tag block makes
  // the name invalid.
  while ((it = metric_name_parse_next_metadata(metric_name_out, metric_name_out, &t2, &v2)) ==
         METRIC_METADATA_ITER_OPTIONAL) {
  }
  if (it == METRIC_METADATA_ITER_REQUIRED) {
    yarl_metric_tagset_cleanup(stream_tags);
    return false;
  }
  return true;
}

void mirvel_metric_name_lib_init(void) {
  mirvel::module_init(mirvel::g_metric_name_log, "debug/metric_name", "error/metric_name");
}

}  // extern "C"
