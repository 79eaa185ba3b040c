// Histogram lines and entry lists.
#include "util/histogram.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"
#include "kest/kest_uuid.h"

namespace {

constexpr size_t kUuidLen = 36;
constexpr char kAccountMarker[] = "`c_";

// Seconds with an optional fraction, to milliseconds. Only digits count: the
// field is a decimal, so signs and exponents are not read.
uint64_t parse_time_ms(const char *p, const char *end) {
  // Without leading digits the seconds stay 0. The fraction is cut, not rounded: "7.2509" gives
  // 7000 + 250 = 7250.
  uint64_t secs = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) secs = secs * 10 + uint64_t(*p - '0');
  uint64_t ms = secs * 1000;
  if (p < end && *p == '.') {
    char frac[24] = "0.";
    size_t n = 2;
    // Keeps at most 21 fraction digits after the "0." and steps over the rest, which are far below
    // a millisecond.
    for (p++; p < end && *p >= '0' && *p <= '9'; p++)
      if (n < sizeof frac - 1) frac[n++] = *p;
    double f = 0;
    std::from_chars(frac, frac + n, f);
    ms += uint64_t(f * 1000);  // f is in [0, 1)
  }
  return ms;
}

// This is the shape that add_histogram_to_list refuses, so a value left like this adds no entry.
void set_null_string(metric_value_t *value) {
  value->type = MIRVEL_METRIC_STRING;
  value->is_null = true;
  value->storage.v_string = nullptr;
}

// Appends e under lock; false (list unchanged) for a list with a head but no
// tail, which some caller has broken.
bool append_entry(histogram_data_t *list, histogram_entries_t *e, pthread_mutex_t *lock, const char *who) {
  // With a null lock nothing is locked here, and the caller must keep other threads off the list.
  if (lock) pthread_mutex_lock(lock);
  if (list->head && !list->tail) {
    kestL(kest_error, "%s: could not add histogram to list - head was not null, but tail somehow was\n", who);
    if (lock) pthread_mutex_unlock(lock);
    return false;
  }
  if (list->tail) {
    list->tail->next = e;
  } else {
    list->head = e;
  }
  list->tail = e;
  list->count++;
  if (lock) pthread_mutex_unlock(lock);
  return true;
}

}  // namespace

extern "C" {

// Cuts the line at its tabs from left to right and returns 1, or a negative code telling which
// part failed. Outputs are filled along the way, so a negative return can leave rawtime, whence_ms
// and cid_str already changed.
int decode_histogram_string(const char *line, uint64_t *rawtime, mirvel_metric_locator_t **metric_locator,
                            metric_value_t *value, bool is_bundled_line, char *cid_str, size_t cid_str_len) {
  const char *p = std::strchr(line, '\t');
  if (!p) return -1;
  p++;
  // The time is the second field of a bundled line and the third field otherwise, so one more
  // field is skipped here.
  if (!is_bundled_line) {
    if (!(p = std::strchr(p, '\t'))) return -1;
    p++;
  }
  const char *time_end = std::strchr(p, '\t');
  if (!time_end) return -2;
  uint64_t ms = parse_time_ms(p, time_end);
  *rawtime = ms;
  value->whence_ms = ms;

  const char *check = time_end + 1;
  const char *check_end = std::strchr(check, '\t');
  if (!check_end) return -3;
  const char *name = check_end + 1;
  const char *name_end = std::strchr(name, '\t');
  if (!name_end) return -4;
  size_t check_len = size_t(check_end - check);
  // The UUID is the last 36 characters of the field and whatever precedes it is a prefix: in a
  // field of 45 characters it starts at index 9.
  if (check_len < kUuidLen) return -6;

  uuid_t uuid;
  if (kest_uuid_parse(check_end - kUuidLen, uuid) != 0) {
    char shown[kUuidLen + 1];
    std::memcpy(shown, check_end - kUuidLen, kUuidLen);
    shown[kUuidLen] = '\0';
    kestL(kest_error, "kest_uuid_parse(%s) failed\n", shown);
    return -7;
  }

  // Stays 0 unless the copy in cid_str holds the marker: a prefix "web`c_42_" gives 42, as strtol
  // stops at the underscore.
  int account_id = 0;
  if (cid_str) {
    // The terminator follows up to cid_str_len characters, so cid_str needs room for cid_str_len +
    // 1 bytes.
    size_t n = check_len < cid_str_len ? check_len : cid_str_len;
    std::memcpy(cid_str, check, n);
    cid_str[n] = '\0';
    if (check_len > kUuidLen)
      if (const char *m = std::strstr(cid_str, kAccountMarker))
        account_id = int(std::strtol(m + sizeof kAccountMarker - 1, nullptr, 10));
  }

  // The name is ended by a tab, not a zero byte, so the reader gets its explicit length.
  mem_reader_t name_buf;
  mem_reader_init_mem(&name_buf, name, size_t(name_end - name));
  *metric_locator = mirvel_metric_locator_create_full(account_id, METRIC_TYPE_HISTOGRAM, uuid, &name_buf);
  if (!*metric_locator) {
    kestL(kest_error, "metric_name_v1_parse(%.*s) failed\n", int(name_end - name), name);
    return -8;
  }

  const char *text = name_end + 1;
  // len leaves out the line end for the decoding check only; the stored copy is the whole text.
  // "AAA\r\n" has total 5 and len 3.
  size_t total = std::strlen(text), len = total;
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
  // Text made only of line ends still hands the decoder one character instead of none.
  if (len == 0 && total > 0) len = 1;
  set_null_string(value);
  // Decoding into scratch only tests the text; the result is dropped and the value carries the
  // encoded string.
  histogram_t *scratch = hist_alloc();
  bool readable = scratch && hist_deserialize_b64(scratch, text, len) != -1;
  hist_free(scratch);
  // Unreadable text is logged but does not fail the call: it still returns 1 with a null value, so
  // callers must check is_null.
  if (!readable) {
    kestL(kest_error, "Failed to deserialize histogram: |%s|\n", text);
  } else if (total > 0) {
    value->storage.v_string = strdup(text);
    value->is_null = value->storage.v_string == nullptr;
  }
  return 1;
}

// Moves the text of value into a new list entry. Returns 1 when added; on 0 the value is left as
// it was.
int add_histogram_to_list(histogram_data_t *list, uint64_t rawtime, mirvel_metric_locator_t *metric_locator,
                          metric_value_t *value, bool cumulative, pthread_mutex_t *lock) {
  kestAssert(list != NULL && metric_locator != NULL);
  // A value claiming text but holding none, or holding another kind, would
  // be read as a string pointer: refuse it like a null one.
  if (!value || value->is_null || value->type != MIRVEL_METRIC_STRING || !value->storage.v_string) return 0;
  auto *histogram = static_cast<histogram_entries_t *>(std::calloc(1, sizeof(histogram_entries_t)));
  kestAssert(histogram != NULL);
  // The entry holds its own reference, which free_histogram_entry_chain drops.
  histogram->metric_locator = mirvel_metric_locator_ref(metric_locator);
  histogram->histogram = strdup(value->storage.v_string);
  kestAssert(histogram->histogram != NULL);
  histogram->offset = rawtime;
  histogram->cumulative = cumulative;
  if (!append_entry(list, histogram, lock, "add_histogram_to_list")) {
    free_histogram_entry_chain(histogram);
    return 0;
  }
  // Emptied only after the append has succeeded, so a second call with the same value returns 0
  // instead of adding it twice.
  std::free(value->storage.v_string);
  value->storage.v_string = nullptr;
  value->is_null = true;
  return 1;
}

// Stores the histogram pointer itself, without a copy. On 1 the entry owns it and frees it with
// the chain; on 0 it remains the caller's.
int add_materialized_histogram_to_list(histogram_data_t *list, uint64_t rawtime,
                                       const mirvel_metric_locator_t *metric_locator, histogram_t *value,
                                       bool cumulative, pthread_mutex_t *lock) {
  if (!list || !metric_locator || !value) {
    kestL(kest_error, "%s: couldn't add histogram - list %s, metric_locator %s, value %s\n",
          "add_materialized_histogram_to_list", list ? "not null" : "null",
          metric_locator ? "not null" : "null", value ? "not null" : "null");
    return 0;
  }
  auto *histogram = static_cast<histogram_entries_t *>(std::calloc(1, sizeof(histogram_entries_t)));
  kestAssert(histogram);
  // The entry's reference changes only the count, never the identity.
  histogram->metric_locator =
      mirvel_metric_locator_ref(const_cast<mirvel_metric_locator_t *>(metric_locator));
  histogram->materialized_histogram = value;
  histogram->offset = rawtime;
  histogram->cumulative = cumulative;
  if (!append_entry(list, histogram, lock, "add_materialized_histogram_to_list")) {
    // Cleared first because the chain release would otherwise free the histogram.
    histogram->materialized_histogram = nullptr;  // still the caller's
    free_histogram_entry_chain(histogram);
    return 0;
  }
  return 1;
}

// Releases the entries and what they own, but not the list struct: its head, tail and count still
// need resetting if the list is used again.
void free_histogram_entry_chain(histogram_entries_t *head) {
  while (head) {
    histogram_entries_t *prev = head;
    // The next pointer is read before its entry is freed.
    head = head->next;
    kestAssert(prev->arf == NULL);
    if (prev->metric_locator) mirvel_metric_locator_deref(prev->metric_locator);
    // The add functions fill either the text or the materialized histogram; calloc left the other
    // one null.
    std::free(prev->histogram);
    hist_free(prev->materialized_histogram);
    std::free(prev);
  }
}

}  // extern "C"
