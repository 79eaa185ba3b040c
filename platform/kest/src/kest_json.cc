/*
 * Wraps json-c objects in a C interface whose container calls turn a null pointer or a wrong type
 * into a null, zero or error result. Objects are reference counted: adding one to a container
 * hands over the caller's reference, while looking one up only lends it. Text, counted text and
 * file descriptors are parsed by one strict routine, which accepts a single value with nothing but
 * whitespace after it.
 */
#include "kest/kest_json.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The copy comes from strdup, so whoever receives the message must free it.
char *heap_message(const std::string &s) { return strdup(s.c_str()); }

bool only_space(const char *p, const char *end) {
  for (; p < end; p++)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

}  // namespace

extern "C" {

kest_json_object *kest_json_object_new_object(void) { return json_object_new_object(); }
kest_json_object *kest_json_object_new_array(void) { return json_object_new_array(); }
// Stores 64 bits despite the name, so large values are not cut.
kest_json_object *kest_json_object_new_int(int64_t v) { return json_object_new_int64(v); }
kest_json_object *kest_json_object_new_int64(int64_t v) { return json_object_new_int64(v); }
kest_json_object *kest_json_object_new_uint64(uint64_t v) { return json_object_new_uint64(v); }
kest_json_object *kest_json_object_new_double(double v) { return json_object_new_double(v); }
kest_json_object *kest_json_object_new_boolean(kest_boolean v) { return json_object_new_boolean(v ? 1 : 0); }

kest_json_object *kest_json_object_new_string(const char *s) {
  return s ? json_object_new_string(s) : nullptr;
}

// A null s with len 0 makes an empty string. The length is explicit, so NUL bytes inside s are
// kept.
kest_json_object *kest_json_object_new_string_len(const char *s, int len) {
  if (len < 0 || (!s && len > 0)) return nullptr;
  return json_object_new_string_len(s ? s : "", len);
}

int kest_json_object_object_add(kest_json_object *obj, const char *key, kest_json_object *val) {
  if (!json_object_is_type(obj, json_type_object) || !key) {
    // val is released on refusal, so the caller must not use it afterwards.
    json_object_put(val);
    return -1;
  }
  return json_object_object_add(obj, key, val) == 0 ? 0 : -1;
}

// The result is borrowed from obj. A missing key and a key holding JSON null both give nullptr;
// kest_json_object_object_has tells them apart.
kest_json_object *kest_json_object_object_get(kest_json_object *obj, const char *key) {
  if (!json_object_is_type(obj, json_type_object) || !key) return nullptr;
  json_object *v = nullptr;
  return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

kest_boolean kest_json_object_object_has(kest_json_object *obj, const char *key) {
  return json_object_is_type(obj, json_type_object) && key && json_object_object_get_ex(obj, key, nullptr);
}

void kest_json_object_object_del(kest_json_object *obj, const char *key) {
  if (json_object_is_type(obj, json_type_object) && key) json_object_object_del(obj, key);
}

// Takes over val whether or not it succeeds: both failure paths release it.
int kest_json_object_array_add(kest_json_object *arr, kest_json_object *val) {
  if (!json_object_is_type(arr, json_type_array)) {
    json_object_put(val);
    return -1;
  }
  if (json_object_array_add(arr, val) != 0) {
    json_object_put(val);
    return -1;
  }
  return 0;
}

size_t kest_json_object_array_length(kest_json_object *arr) {
  return json_object_is_type(arr, json_type_array) ? json_object_array_length(arr) : 0;
}

// A non-array has length 0, so this one test also rejects a wrong type or a null arr.
kest_json_object *kest_json_object_array_get_idx(kest_json_object *arr, size_t idx) {
  if (idx >= kest_json_object_array_length(arr)) return nullptr;
  return json_object_array_get_idx(arr, idx);
}

kest_json_type kest_json_object_get_type(kest_json_object *o) {
  switch (json_object_get_type(o)) {
    case json_type_boolean:
      return KEST_JSON_TYPE_BOOLEAN;
    case json_type_double:
      return KEST_JSON_TYPE_DOUBLE;
    case json_type_int:
      return KEST_JSON_TYPE_INT;
    case json_type_object:
      return KEST_JSON_TYPE_OBJECT;
    case json_type_array:
      return KEST_JSON_TYPE_ARRAY;
    case json_type_string:
      return KEST_JSON_TYPE_STRING;
    // A null pointer lands here too, since json-c represents JSON null that way.
    default:
      return KEST_JSON_TYPE_NULL;
  }
}

kest_boolean kest_json_object_is_type(kest_json_object *o, kest_json_type t) {
  return kest_json_object_get_type(o) == t;
}

int64_t kest_json_object_get_int64(kest_json_object *o) { return o ? json_object_get_int64(o) : 0; }
uint64_t kest_json_object_get_uint64(kest_json_object *o) { return o ? json_object_get_uint64(o) : 0; }
int kest_json_object_get_int(kest_json_object *o) {
  int64_t v = kest_json_object_get_int64(o);
  // Clamps instead of wrapping: 3000000000 gives 2147483647.
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}
double kest_json_object_get_double(kest_json_object *o) { return o ? json_object_get_double(o) : 0.0; }
kest_boolean kest_json_object_get_boolean(kest_json_object *o) { return o && json_object_get_boolean(o); }
// For a value that is not a string this is its JSON text. The memory belongs to o.
const char *kest_json_object_get_string(kest_json_object *o) {
  return o ? json_object_get_string(o) : nullptr;
}
int kest_json_object_get_string_len(kest_json_object *o) { return o ? json_object_get_string_len(o) : 0; }

kest_json_object *kest_json_object_get(kest_json_object *o) { return o ? json_object_get(o) : nullptr; }
int kest_json_object_put(kest_json_object *o) { return o ? json_object_put(o) : 0; }

// The text is owned by o and lasts until o is changed, serialised again or freed.
const char *kest_json_object_to_json_string(kest_json_object *o) {
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

// The text null parses to nullptr as well, so pass err to tell it from a failure: err stays null
// on success.
kest_json_object *kest_json_tokener_parse_len(const char *text, size_t len, char **err) {
  if (err) *err = nullptr;
  auto fail = [&](const std::string &msg) -> kest_json_object * {
    if (err) *err = heap_message(msg);
    return nullptr;
  };
  if (!text) return fail("no text");
  // json-c takes the length as an int, so a longer text could not be passed whole.
  if (len > size_t(INT_MAX) - 1) return fail("text too long");
  if (const void *nul = memchr(text, 0, len))
    return fail("NUL byte at offset " + std::to_string(static_cast<const char *>(nul) - text));
  json_tokener *tok = json_tokener_new();
  if (!tok) return fail("out of memory");
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  json_object *obj = json_tokener_parse_ex(tok, text, int(len));
  json_tokener_error e = json_tokener_get_error(tok);
  size_t end = json_tokener_get_parse_end(tok);
  if (e == json_tokener_continue) {
    // Feeding the terminator tells the tokener the text is complete, which
    // settles a bare number at the very end ("12").
    obj = json_tokener_parse_ex(tok, "", 1);
    e = json_tokener_get_error(tok);
    // The parse end now refers to the one-byte terminator call, so it is replaced by the full
    // length: for "12", end becomes 2 and no trailing text is looked for.
    end = len;
  }
  // The error and offset were copied out first, because tok is gone after this.
  json_tokener_free(tok);
  if (e != json_tokener_success) {
    json_object_put(obj);
    if (e == json_tokener_continue) return fail("unexpected end of JSON text");
    return fail(std::string(json_tokener_error_desc(e)) + " near offset " + std::to_string(end));
  }
  if (end < len && !only_space(text + end, text + len)) {
    json_object_put(obj);
    return fail("trailing characters at offset " + std::to_string(end));
  }
  return obj;
}

// Drops the error message, so bad text and the text null look the same to the caller.
kest_json_object *kest_json_tokener_parse(const char *text) {
  if (!text) return nullptr;
  return kest_json_tokener_parse_len(text, strlen(text), nullptr);
}

// Reads from the current position to end of file and leaves fd open. An interrupted read is
// retried; another read error discards what was gathered.
kest_json_object *kest_json_object_from_fd(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (n == 0) break;
    buf.append(chunk, size_t(n));
  }
  return kest_json_tokener_parse_len(buf.data(), buf.size(), nullptr);
}

}  // extern "C"
