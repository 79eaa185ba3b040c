#include "util/http_header.h"

#include <cctype>
#include <cstring>

namespace {
inline bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }
}  // namespace

extern "C" {

void http_header_parse_ctx_init(http_header_parse_ctx_t *ctx, http_header_parse_f parse_cb, void *parse_closure) {
  ctx->parse_cb = parse_cb;
  ctx->parse_closure = parse_closure;
  http_header_parse_ctx_reset(ctx);
}

void http_header_parse_ctx_reset(http_header_parse_ctx_t *ctx) {
  ctx->state = HTTP_HEADER_PARSE_STATE_EMPTY;
  ctx->key = nullptr;
  ctx->value = nullptr;
  ctx->filled = 0;
}

size_t http_header_parse(void *buf, size_t size, size_t nmemb, void *c) {
  const size_t n = size * nmemb;
  auto *ctx = static_cast<http_header_parse_ctx_t *>(c);
  const char *line = static_cast<const char *>(buf);
  if (!ctx || !line || n > HTTP_HEADER_PARSE_MAX_HEADER_SIZE || memmem(line, n, "HTTP/", 5)) return n;
  size_t start = 0;
  while (start < n && is_space(line[start])) start++;
  if (start == n) return n;
  const size_t len = n - start;
  memcpy(ctx->buffer, line + start, len);
  char *key = ctx->buffer;
  char *end = key + len;
  char *colon = static_cast<char *>(memchr(key, ':', len));
  if (!colon) return n;
  *colon = '\0';
  for (char *p = key; p < colon; p++) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  // Blanks before the value go, but not the CR LF that ends it: an empty
  // value is still reported.
  char *value = colon + 1;
  while (value < end && is_space(*value) && !(value[0] == '\r' && value + 1 < end && value[1] == '\n')) value++;
  char *crlf = static_cast<char *>(memmem(value, static_cast<size_t>(end - value), "\r\n", 2));
  if (!crlf) return n;
  *crlf = '\0';
  ctx->key = key;
  ctx->value = value;
  if (ctx->parse_cb) ctx->parse_cb(key, value, ctx->parse_closure);
  http_header_parse_ctx_reset(ctx);
  return n;
}
}
