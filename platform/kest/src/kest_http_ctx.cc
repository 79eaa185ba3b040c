// Session contexts: the request as the server parsed it and the response
// the handler builds.
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kest_http_internal.hh"

namespace kest_http {

piece::~piece() {
  // Unmaps from the page-aligned base with the full mapped size, since map_data may start partway
  // into a page.
  if (map_base) munmap(map_base, map_size);
}

namespace {

// With repeated names the first match wins. The result points into the stored pair, so it lives no
// longer than that pair.
const char *find(const pairs &p, const char *name, bool nocase) {
  if (!name) return nullptr;
  for (auto &kv : p)
    if (nocase ? strcasecmp(kv.first.c_str(), name) == 0 : kv.first == name) return kv.second.c_str();
  return nullptr;
}

bool at(const pairs &p, size_t i, const char **name, const char **value) {
  if (i >= p.size()) return false;
  if (name) *name = p[i].first.c_str();
  if (value) *value = p[i].second.c_str();
  return true;
}

// A CR or LF would end the header line early and turn the rest of the text into another header or
// body.
bool clean_header_text(const char *s) { return s && !strpbrk(s, "\r\n"); }

}  // namespace
}  // namespace kest_http

using namespace kest_http;

extern "C" {

const char *kest_http_request_method(kest_http_session_ctx *ctx) {
  // A context from kest_http_session_ctx_new has no server behind it and gives null here.
  return ctx && ctx->server_owned ? ctx->method.c_str() : nullptr;
}
const char *kest_http_request_uri_str(kest_http_session_ctx *ctx) {
  return ctx && ctx->server_owned ? ctx->path.c_str() : nullptr;
}
const char *kest_http_request_querystring(kest_http_session_ctx *ctx, const char *name) {
  // Query names match by exact case, while header names ignore it, as HTTP requires.
  return ctx ? find(ctx->query, name, false) : nullptr;
}
size_t kest_http_request_querystring_count(kest_http_session_ctx *ctx) { return ctx ? ctx->query.size() : 0; }
kest_boolean kest_http_request_querystring_at(kest_http_session_ctx *ctx, size_t i, const char **name,
                                              const char **value) {
  return ctx && at(ctx->query, i, name, value);
}
const char *kest_http_request_header(kest_http_session_ctx *ctx, const char *name) {
  return ctx ? find(ctx->headers, name, true) : nullptr;
}
size_t kest_http_request_header_count(kest_http_session_ctx *ctx) { return ctx ? ctx->headers.size() : 0; }
kest_boolean kest_http_request_header_at(kest_http_session_ctx *ctx, size_t i, const char **name,
                                         const char **value) {
  return ctx && at(ctx->headers, i, name, value);
}
const void *kest_http_request_body(kest_http_session_ctx *ctx, size_t *len) {
  // Take the length from len, as the body may contain zero bytes. An empty body still gives a
  // non-null pointer.
  if (len) *len = ctx ? ctx->body.size() : 0;
  return ctx ? ctx->body.c_str() : nullptr;
}
const char *kest_http_request_remote_addr(kest_http_session_ctx *ctx) {
  return ctx && ctx->server_owned ? ctx->remote.c_str() : nullptr;
}
void kest_http_request_set_body_sink(kest_http_session_ctx *ctx, kest_http_body_sink_f sink, void *closure) {
  // Once the request is marked handled, a new sink is ignored.
  if (!ctx || ctx->handled) return;
  ctx->sink = sink;
  ctx->sink_closure = closure;
}

kest_http_connection *kest_http_session_connection(kest_http_session_ctx *ctx) { return ctx ? ctx->conn : nullptr; }

kest_http_session_ctx *kest_http_session_ctx_new(void) { return new kest_http_session_ctx; }

void kest_http_session_ctx_free(kest_http_session_ctx *ctx) {
  // Contexts owned by the server are left alone, so calling this on one has no effect.
  if (ctx && !ctx->server_owned) delete ctx;
}

void kest_http_response_status_set(kest_http_session_ctx *ctx, int code) {
  if (ctx) ctx->status = code;
}
int kest_http_response_status(kest_http_session_ctx *ctx) { return ctx ? ctx->status : 0; }

kest_boolean kest_http_response_header_add(kest_http_session_ctx *ctx, const char *name, const char *value) {
  // The null test comes first, which makes reading *name valid. A colon is refused because it
  // would end the name early on the wire.
  if (!ctx || !clean_header_text(name) || !*name || strchr(name, ':') || !clean_header_text(value)) return false;
  ctx->resp_headers.emplace_back(name, value);
  return true;
}

kest_boolean kest_http_response_header_set(kest_http_session_ctx *ctx, const char *name, const char *value) {
  // All checks come before the erase, so a refused value leaves the existing headers as they were.
  if (!ctx || !clean_header_text(name) || !*name || strchr(name, ':') || !clean_header_text(value)) return false;
  auto &h = ctx->resp_headers;
  h.erase(std::remove_if(h.begin(), h.end(), [&](auto &kv) { return strcasecmp(kv.first.c_str(), name) == 0; }),
          h.end());
  h.emplace_back(name, value);
  return true;
}

kest_boolean kest_http_response_append(kest_http_session_ctx *ctx, const void *data, size_t len) {
  if (!ctx || (!data && len)) return false;
  if (len == 0) return true;
  auto &p = ctx->body_pieces;
  // Consecutive appends share one in-memory piece, and a mapped piece forces a new one so that the
  // order holds: "ab", "c", a mapping, then "d" makes three pieces.
  if (p.empty() || p.back()->mapped()) p.push_back(std::make_unique<piece>());
  p.back()->bytes.append(static_cast<const char *>(data), len);
  ctx->body_len += len;
  return true;
}

kest_boolean kest_http_response_append_str(kest_http_session_ctx *ctx, const char *s) {
  return s && kest_http_response_append(ctx, s, strlen(s));
}

// The descriptor is not closed here, and the caller may close it after success, because a mapping
// outlives its descriptor.
kest_boolean kest_http_response_append_mmap(kest_http_session_ctx *ctx, int fd, size_t len, int flags,
                                            off_t offset) {
  if (!ctx || fd < 0 || len == 0 || offset < 0) return false;
  if (!(flags & (MAP_SHARED | MAP_PRIVATE))) flags |= MAP_PRIVATE;
  // Bytes past the end of a file would fault when the body is read.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Testing offset against the size first keeps the subtraction from going negative before the
  // cast to size_t.
  if (S_ISREG(st.st_mode) && (offset > st.st_size || len > size_t(st.st_size - offset))) return false;
  // mmap wants a page-aligned offset; map from the page start and skip.
  static const off_t page = off_t(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, offset 5000 and len 100 give base 4096 and skip 904: 1004 bytes are
  // mapped and the data starts 904 bytes in.
  off_t base = offset - offset % page;
  size_t skip = size_t(offset - base);
  if (len > SIZE_MAX - skip) return false;
  void *m = mmap(nullptr, len + skip, PROT_READ, flags, fd, base);
  if (m == MAP_FAILED) return false;
  auto p = std::make_unique<piece>();
  p->map_base = m;
  // The padded size is kept for munmap, while map_len and body_len count just the bytes asked for.
  p->map_size = len + skip;
  p->map_data = static_cast<const char *>(m) + skip;
  p->map_len = len;
  ctx->body_pieces.push_back(std::move(p));
  ctx->body_len += len;
  return true;
}

size_t kest_http_response_body_length(kest_http_session_ctx *ctx) { return ctx ? ctx->body_len : 0; }

// Returns the full body length, not the number of bytes copied: a 10-byte body with buflen 4
// copies 4 and returns 10. A null buf therefore asks for the size alone. No terminator is added.
size_t kest_http_response_body_copy(kest_http_session_ctx *ctx, void *buf, size_t buflen) {
  if (!ctx) return 0;
  size_t done = 0;
  for (auto &p : ctx->body_pieces) {
    if (done >= buflen || !buf) break;
    size_t n = std::min(p->size(), buflen - done);
    memcpy(static_cast<char *>(buf) + done, p->data(), n);
    done += n;
  }
  return ctx->body_len;
}

// Hands the context to its resume hook and does not touch it afterwards; without hooks nothing
// happens.
void kest_http_response_end(kest_http_session_ctx *ctx) {
  if (!ctx || !ctx->hooks) return;
  ctx->hooks->resume(ctx);
}

}  // extern "C"
