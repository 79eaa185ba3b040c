// HTTP header lines: any bytes, as libcurl would hand over one line. The
// parser must accept every line, call back at most once with NUL-terminated
// strings inside its buffer, and leave the context reset.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/http_header.h"

namespace {

struct seen {
  int calls = 0;
  size_t key_len = 0, value_len = 0;
};

void record(const char *k, const char *v, void *c) {
  auto *s = static_cast<seen *>(c);
  s->calls++;
  s->key_len = strlen(k);
  s->value_len = strlen(v);
}

http_header_parse_ctx_t *context() {
  static auto *ctx = new http_header_parse_ctx_t;
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  seen s;
  http_header_parse_ctx_t *ctx = context();
  http_header_parse_ctx_init(ctx, record, &s);
  // A private copy, so reading past the line is caught by the sanitizers.
  std::unique_ptr<uint8_t[]> line(new uint8_t[size ? size : 1]);
  if (size) memcpy(line.get(), data, size);
  if (http_header_parse(line.get(), 1, size, ctx) != size) abort();
  if (s.calls > 1) abort();
  if (s.calls == 1 && (s.key_len + s.value_len + 1 > size || !memmem(data, size, "\r\n", 2))) abort();
  if (ctx->state != HTTP_HEADER_PARSE_STATE_EMPTY || ctx->key || ctx->value || ctx->filled) abort();
  return 0;
}
