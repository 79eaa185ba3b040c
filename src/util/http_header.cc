#include "util/http_header.h"

#include <cctype>
#include <cstring>

namespace {

// The C library's isspace and tolower, answered inline for ASCII (the same
// in every locale) and by the library for other bytes: a header block is
// parsed per line of every proxied answer.
inline bool is_space(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return std::isspace(c) != 0;
}

inline char to_lower(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c < 0x80) return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return static_cast<char>(std::tolower(c));
}

// First "\r\n" in [p, end), or nullptr.
inline char *find_crlf(char *p, char *end) {
  while (p < end) {
    char *cr = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
    if (!cr || cr + 1 >= end) return nullptr;
    if (cr[1] == '\n') return cr;
    p = cr + 1;
  }
  return nullptr;
}

inline bool has_http_marker(const char *p, size_t n) {
  const char *end = p + n;
  while (static_cast<size_t>(end - p) >= 5) {
    const char *h = static_cast<const char *>(memchr(p, 'H', static_cast<size_t>(end - p) - 4));
    if (!h) return false;
    if (memcmp(h + 1, "TTP/", 4) == 0) return true;
    p = h + 1;
  }
  return false;
}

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
  if (!ctx || !line || n > HTTP_HEADER_PARSE_MAX_HEADER_SIZE || has_http_marker(line, n)) return n;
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
  for (char *p = key; p < colon; p++) *p = to_lower(*p);
  // Blanks before the value go, but not the CR LF that ends it: an empty
  // value is still reported.
  char *value = colon + 1;
  while (value < end && is_space(*value) && !(value[0] == '\r' && value + 1 < end && value[1] == '\n')) value++;
  char *crlf = find_crlf(value, end);
  if (!crlf) return n;
  *crlf = '\0';
  ctx->key = key;
  ctx->value = value;
  if (ctx->parse_cb) ctx->parse_cb(key, value, ctx->parse_closure);
  http_header_parse_ctx_reset(ctx);
  return n;
}
}
