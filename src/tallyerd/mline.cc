// Journal "M" lines: located in place with memchr, only the locator and a
// string value are allocated.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"
#include "kest/kest_util.h"
#include "kest/kest_uuid.h"
#include "tallyerd/extensions.hh"
#include "tallyerd/rollup.h"
#include "util/mem_reader.h"
#include "util/module_streams.hh"

namespace {

constexpr size_t kUuidLen = 36;
constexpr char kAccountMarker[] = "`c_";
constexpr size_t kAccountMarkerLen = sizeof kAccountMarker - 1;

// Positions just past the first `want` TABs of [p, end), in order, found in
// one pass (16 bytes at a time where the line allows); returns how many.
int find_tabs(const char *p, const char *end, const char **after, int want) {
  int found = 0;
#ifdef __SSE2__
  const __m128i tab = _mm_set1_epi8('\t');
  for (; found < want && end - p >= 16; p += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, tab)));
    for (; mask != 0 && found < want; mask &= mask - 1) after[found++] = p + __builtin_ctz(mask) + 1;
  }
#endif
  for (; found < want && p < end; p++)
    if (*p == '\t') after[found++] = p + 1;
  return found;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain decimals of at most 15 digits ([-]digits[.digits], no exponent):
// the digits form an exact integer and the power of ten is exact, so one
// IEEE division rounds exactly as strtod rounds the text. False (nothing
// decided) for every other text; *stop is where the number ends.
bool short_decimal(const char *p, double *out, const char **stop) {
  constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  bool neg = *p == '-';
  p += neg;
  uint64_t m = 0;
  int digits = 0, frac = 0;
  for (; is_digit(*p); p++, digits++) m = m * 10 + uint64_t(*p - '0');
  if (*p == '.')
    for (p++; is_digit(*p); p++, digits++, frac++) m = m * 10 + uint64_t(*p - '0');
  // Also refused: what strtod reads on (exponents, hex) and long mantissas.
  if (digits == 0 || digits > 15 || *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X') return false;
  double d = double(m) / kPow10[frac];
  *out = neg ? -d : d;
  *stop = p;
  return true;
}

// strtoull of a field of up to 19 digits (below 2^64, so no overflow is
// possible); the rest (signs, spaces, longer numbers) is left to strtoull.
uint64_t parse_seconds(const char *p, const char **stop) {
  uint64_t v = 0;
  const char *q = p;
  for (; is_digit(*q) && q - p < 19; q++) v = v * 10 + uint64_t(*q - '0');
  if (q == p || is_digit(*q)) {
    char *e = nullptr;
    v = strtoull(p, &e, 10);
    q = e;
  }
  *stop = q;
  return v;
}

// strtod of the text at p (NUL-terminated, ending at or before end), with
// where it stopped and whether it overflowed.
// from_chars gives the same correctly rounded double several times faster;
// strtod keeps the cases it reads differently: leading space or '+', hex
// text, out-of-range values and text that is no number at all.
double parse_double(const char *p, const char *end, const char **stop, bool *overflow) {
  double fast;
  *overflow = false;
  if (short_decimal(p, &fast, stop)) return fast;
  if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
    double d;
    auto [at, ec] = std::from_chars(p, end, d);
    if (ec == std::errc() && *at != 'x' && *at != 'X') {
      *stop = at;
      return d;
    }
  }
  char *e = nullptr;
  errno = 0;
  double d = strtod(p, &e);
  *overflow = errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL);
  *stop = e;
  return d;
}

uint64_t parse_timestamp_ms(const char *field, const char *end) {
  const char *stop = nullptr;
  uint64_t ms = parse_seconds(field, &stop) * 1000;
  if (stop != nullptr && *stop == '.') {
    // An exponent can make the "fraction" huge; saturate instead of an
    // out-of-range float-to-int conversion.
    const char *unused;
    bool overflow;
    double frac_ms = parse_double(stop, end, &unused, &overflow) * 1000.0;
    ms += static_cast<uint64_t>(frac_ms < static_cast<double>(INT_MAX) ? static_cast<int>(frac_ms) : INT_MAX);
  }
  return ms;
}

// The account id follows the first marker inside the check field.
int parse_account_id(const char *check, size_t check_len) {
  if (check_len <= kUuidLen) return 0;
  auto *marker = static_cast<const char *>(kest_memmem(check, check_len, kAccountMarker, kAccountMarkerLen));
  if (marker == nullptr) return 0;
  return static_cast<int>(strtol(marker + kAccountMarkerLen, nullptr, 10));
}

bool is_ignored(const mem_reader_t *name) {
  using namespace mirvel::tallyer;
  if (g_ignored_extension_count == 0) return false;
  mem_reader_t ext;
  mem_reader_find_pos_after_sep_from_end(name, ':', &ext);
  size_t len = mem_reader_get_buffer_size(&ext);
  if (len == 0 || len > INT_MAX) return false;
  return kest_hash_retrieve(&g_ignored_extensions, mem_reader_get_buffer(&ext), static_cast<int>(len),
                            nullptr) != 0;
}

bool is_null_text(const char *v) {
  return v[0] == '[' && (strcmp(v, "[[null]]") == 0 || strcmp(v, "[[null]]\n") == 0);
}

// What follows the number: nothing, or one final newline.
unsigned rest_fit(const char *stop, const char *text, const char *end) {
  if (stop == text) return TALLYERD_VALUE_PARTIAL;
  if (stop == end || (stop + 1 == end && *stop == '\n')) return 0;
  return TALLYERD_VALUE_PARTIAL;
}

// The first non-space byte of an integer's text: strtoul and strtoull
// accept a '-' and negate in their unsigned type.
bool negative_text(const char *p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  return *p == '-';
}

// Fills value->storage from the value text and says how well the text fit;
// false for an unknown letter.
bool convert_value(char letter, const char *text, const char *end, metric_value_t *value, unsigned *fit) {
  char *e = nullptr;
  errno = 0;
  switch (letter) {
    case 'I': {
      unsigned long v = strtoul(text, &e, 10);
      value->storage.v_uint32 = static_cast<uint32_t>(v);
      *fit = rest_fit(e, text, end) | (errno == ERANGE || negative_text(text) ? TALLYERD_VALUE_RANGE : 0) |
             (v > UINT32_MAX ? TALLYERD_VALUE_TRUNCATED : 0);
      return true;
    }
    case 'L':
      value->storage.v_uint64 = strtoull(text, &e, 10);
      *fit = rest_fit(e, text, end) | (errno == ERANGE || negative_text(text) ? TALLYERD_VALUE_RANGE : 0);
      return true;
    case 'i': {
      long v = strtol(text, &e, 10);
      value->storage.v_int32 = static_cast<int32_t>(v);
      *fit = rest_fit(e, text, end) | (errno == ERANGE ? TALLYERD_VALUE_RANGE : 0) |
             (v < INT32_MIN || v > INT32_MAX ? TALLYERD_VALUE_TRUNCATED : 0);
      return true;
    }
    case 'l':
      value->storage.v_int64 = strtoll(text, &e, 10);
      *fit = rest_fit(e, text, end) | (errno == ERANGE ? TALLYERD_VALUE_RANGE : 0);
      return true;
    case 'n': {
      const char *stop = nullptr;
      bool overflow = false;
      value->storage.v_double = parse_double(text, end, &stop, &overflow);
      *fit = rest_fit(stop, text, end) | (overflow ? TALLYERD_VALUE_RANGE : 0);
      return true;
    }
    case 's':
      value->storage.v_string = nullptr;  // the text stays in the line
      *fit = 0;
      return true;
    default:
      return false;
  }
}

// The kind is stored as its byte: a letter without an enumerator must never
// be formed as an enum value.
void store_type(metric_value_t *value, char letter) {
  static_assert(sizeof(mirvel_metric_type_t) == sizeof(int), "kinds are stored as int");
  int code = static_cast<unsigned char>(letter);
  memcpy(&value->type, &code, sizeof code);
}

}  // namespace

extern "C" int tallyerd_mline_split(const char *line, size_t len, bool is_bundled_line, tallyerd_mline_t *f) {
  const char *end = line + len;
  // Fields: type, [unused,] timestamp, check, name, type letter, value.
  const char *tabs[6];
  const int count = find_tabs(line, end, tabs, is_bundled_line ? 5 : 6);
  int next = is_bundled_line ? 1 : 2;
  if (count < next) return -1;
  f->line = line;
  f->end = end;
  f->ts_ms = parse_timestamp_ms(tabs[next - 1], end);
  if (line[0] != 'M') return 0;

  if (count <= next) return -2;
  const char *check = tabs[next++];
  if (count <= next) return -3;
  const char *name = tabs[next++];
  if (count <= next) return -4;
  const char *type = tabs[next++];
  if (count <= next) return -5;
  f->check = check;
  f->check_len = static_cast<size_t>(name - 1 - check);
  f->name = name;
  f->name_len = static_cast<size_t>(type - 1 - name);
  f->type = type;
  f->value = tabs[next];
  f->value_len = static_cast<size_t>(end - f->value);
  return 1;
}

extern "C" int tallyerd_mline_identity(const tallyerd_mline_t *f, unsigned char *uuid, int *account_id) {
  if (f->check_len < kUuidLen) return -6;
  char uuid_text[kUuidLen + 1];
  memcpy(uuid_text, f->check + f->check_len - kUuidLen, kUuidLen);
  uuid_text[kUuidLen] = '\0';
  if (kest_uuid_parse(uuid_text, uuid) != 0) {
    kestL(mirvel::g_tallyer_log.dbg(), "kest_uuid_parse(%s) failed\n", uuid_text);
    return -7;
  }
  *account_id = parse_account_id(f->check, f->check_len);
  mem_reader_t name_buf;
  mem_reader_init_mem(&name_buf, f->name, f->name_len);
  if (is_ignored(&name_buf)) return IGNORE_METRIC_ERROR;
  return 0;
}

extern "C" int tallyerd_mline_value(const tallyerd_mline_t *f, metric_value_t *value, unsigned *fit) {
  unsigned ignored;
  if (fit == nullptr) fit = &ignored;
  *fit = 0;
  char letter = *f->type;
  value->whence_ms = f->ts_ms;
  store_type(value, letter);
  if (is_null_text(f->value)) {
    value->is_null = true;
    value->storage.v_uint64 = 0;
    return 0;
  }
  value->is_null = false;
  return convert_value(letter, f->value, f->end, value, fit) ? 0 : -9;
}

extern "C" int parse_Mline(const char *line, uint64_t *ts_ms, mirvel_metric_locator_t **metric_locator,
                           metric_value_t *value, bool is_bundled_line) {
  tallyerd_mline_t f;
  int rc = tallyerd_mline_split(line, strlen(line), is_bundled_line, &f);
  if (rc != -1) *ts_ms = value->whence_ms = f.ts_ms;
  if (rc <= 0) return rc;

  uuid_t uuid;
  int account_id = 0;
  if ((rc = tallyerd_mline_identity(&f, uuid, &account_id)) != 0) return rc;
  if ((rc = tallyerd_mline_value(&f, value, nullptr)) != 0) return rc;

  char letter = *f.type;
  if (letter == 's' && !value->is_null) value->storage.v_string = strdup(f.value);
  mem_reader_t name_buf;
  mem_reader_init_mem(&name_buf, f.name, f.name_len);
  auto kind = letter == 's' ? METRIC_TYPE_TEXT : METRIC_TYPE_NUMERIC;
  *metric_locator = mirvel_metric_locator_create_full(account_id, kind, uuid, &name_buf);
  if (*metric_locator == nullptr) {
    if (letter == 's' && !value->is_null) {
      free(value->storage.v_string);
      value->storage.v_string = nullptr;
    }
    return -8;
  }
  return 1;
}
