// Metric-name canonicalisation and stream-tag sets.
#include "yarl/yarl.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

struct yarl_metric_tagset_context {
  yarl_metric_tag_validate_fn validate = nullptr;
};

namespace {

constexpr size_t kMaxCategory = 255;  // with its ':', fits the 8-bit size
constexpr size_t kMaxTag = 65535;     // fits the 16-bit size

// Parts are views into the input, or into `decoded` for quoted parts, so
// plain tags (the common case) are parsed without copying.
struct tag {
  std::string_view cat;  // without the ':'
  std::string_view val;
  bool operator<(const tag &o) const { return cat != o.cat ? cat < o.cat : val < o.val; }
  bool operator==(const tag &o) const = default;
};

// Tags of one block: inline for the usual few, on the heap beyond.
class tag_list {
 public:
  tag_list() {}
  tag_list(const tag_list &o) : big_(o.big_), n_(o.n_), heap_(o.heap_) {
    if (!heap_) std::copy(o.small_, o.small_ + n_, small_);
  }
  tag_list &operator=(const tag_list &) = delete;
  ~tag_list() {}
  void push_back(const tag &t) {
    if (!heap_ && n_ < std::size(small_)) {
      small_[n_++] = t;
      return;
    }
    if (!heap_) {
      big_.assign(small_, small_ + n_);
      heap_ = true;
    }
    big_.push_back(t);
    n_ = big_.size();
  }
  tag *begin() { return heap_ ? big_.data() : small_; }
  tag *end() { return begin() + n_; }
  const tag *begin() const { return heap_ ? big_.data() : small_; }
  const tag *end() const { return begin() + n_; }
  const tag &operator[](size_t i) const { return begin()[i]; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void truncate(size_t n) {
    n_ = n;
    if (heap_) big_.resize(n);
  }

 private:
  // Left uninitialised: only the first n_ slots are ever read.
  union {
    tag small_[12];
  };
  std::vector<tag> big_;
  size_t n_ = 0;
  bool heap_ = false;
};

// Owns decoded quoted parts, which stay in place as it grows; allocates
// nothing until a quoted part appears.
using decoded_store = std::forward_list<std::string>;

// Byte classes, by table: bit 0 ends a category, bit 1 ends a value (bytes
// that end a part or a block, or open a quoted part; NUL too), bit 2 is
// written plainly in a category, bit 3 plainly in a value.
constexpr uint8_t kEndsCategory = 1, kEndsValue = 2, kPlainCategory = 4, kPlainValue = 8;

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    bool delim = c == ',' || c == '|' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == 0;
    uint8_t v = 0;
    if (delim) v |= kEndsCategory | kEndsValue;
    if (c == ':') v |= kEndsCategory;
    bool printable = c > 0x20 && c < 0x7f && !delim;
    if (printable) v |= kPlainValue;
    if (printable && c != ':') v |= kPlainCategory;
    t[(size_t)c] = v;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = make_classes();

inline bool ends_part(unsigned char c, bool category) {
  return kClasses[c] & (category ? kEndsCategory : kEndsValue);
}

// Bytes the canonical form writes without quoting.
inline bool plain_byte(unsigned char c, bool category) {
  return kClasses[c] & (category ? kPlainCategory : kPlainValue);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: length a multiple of 4, padding only at the end, unused
// bits zero, so every byte string has exactly one quoted spelling.
bool b64_decode(std::string_view in, std::string &out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      if (c == '=') {
        if (i + 4 != in.size() || k < 2) return false;
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad) return false;
      v[k] = b64_value(c);
      if (v[k] < 0) return false;
    }
    uint32_t w = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
    if ((pad == 1 && (w & 0xff)) || (pad == 2 && (w & 0xffff))) return false;
    out.push_back((char)(w >> 16));
    if (pad < 2) out.push_back((char)(w >> 8));
    if (pad < 1) out.push_back((char)w);
  }
  return true;
}

void b64_encode(std::string_view in, std::string &out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t w = (uint32_t)(unsigned char)in[i] << 16 | (uint32_t)(unsigned char)in[i + 1] << 8 |
                 (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(w >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t w = (uint32_t)(unsigned char)in[i] << 16;
    if (rest == 2) w |= (uint32_t)(unsigned char)in[i + 1] << 8;
    out.push_back(kAlphabet[(w >> 18) & 63]);
    out.push_back(kAlphabet[(w >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(w >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// Reads one part (category or value) starting at text[pos]; stops before the
// first byte that cannot belong to it. Returns 0 or a refusal code.
int read_part(std::string_view text, size_t &pos, bool category, std::string_view &out,
              decoded_store &store) {
  if (pos + 1 < text.size() && text[pos] == 'b' && text[pos + 1] == '"') {
    size_t close = text.find('"', pos + 2);
    if (close == std::string_view::npos) return YARL_ERR_QUOTING;
    std::string &d = store.emplace_front();
    if (!b64_decode(text.substr(pos + 2, close - pos - 2), d)) return YARL_ERR_QUOTING;
    out = d;
    pos = close + 1;
    return 0;
  }
  size_t start = pos;
  while (pos < text.size() && !ends_part((unsigned char)text[pos], category)) pos++;
  out = text.substr(start, pos - start);
  return 0;
}

// Parses the inside of one block. An empty text is the empty list.
int parse_tags(std::string_view text, tag_list &tags, decoded_store &store) {
  size_t pos = 0;
  if (text.empty()) return 0;
  for (;;) {
    tag t;
    int rc = read_part(text, pos, true, t.cat, store);
    if (rc) return rc;
    if (t.cat.empty()) return YARL_ERR_SYNTAX;
    if (pos < text.size() && text[pos] == ':') {
      pos++;
      rc = read_part(text, pos, false, t.val, store);
      if (rc) return rc;
    }
    if (t.cat.size() + 1 > kMaxCategory || t.cat.size() + 1 + t.val.size() > kMaxTag)
      return YARL_ERR_TOO_LONG;
    tags.push_back(t);
    if (pos == text.size()) return 0;
    if (text[pos] != ',') return YARL_ERR_SYNTAX;
    pos++;
  }
}

void normalise(tag_list &tags, bool sort) {
  if (!sort) return;
  std::sort(tags.begin(), tags.end());
  tags.truncate((size_t)(std::unique(tags.begin(), tags.end()) - tags.begin()));
}

bool is_plain(std::string_view part, bool category) {
  return std::all_of(part.begin(), part.end(),
                     [&](char c) { return plain_byte((unsigned char)c, category); });
}

// Length of the canonical text of the tags, joined by ','.
size_t canonical_length(const tag_list &tags) {
  size_t n = tags.empty() ? 0 : tags.size() - 1;
  for (const tag &t : tags) {
    n += 1;  // ':'
    n += is_plain(t.cat, true) ? t.cat.size() : 3 + (t.cat.size() + 2) / 3 * 4;
    n += is_plain(t.val, false) ? t.val.size() : 3 + (t.val.size() + 2) / 3 * 4;
  }
  return n;
}

void write_part(std::string_view part, bool category, std::string &out) {
  bool plain = is_plain(part, category);
  // A plain value starting b" cannot occur ('"' is never plain), so plain
  // text is never mistaken for a quoted part.
  if (plain) {
    out += part;
    return;
  }
  out += "b\"";
  b64_encode(part, out);
  out += '"';
}

void write_tags(const tag_list &tags, std::string &out) {
  for (size_t i = 0; i < tags.size(); i++) {
    if (i) out += ',';
    write_part(tags[i].cat, true, out);
    out += ':';
    write_part(tags[i].val, false, out);
  }
}

struct block {
  bool stream;
  tag_list tags;
};

// Finds the end of a block's tag text: the first closing byte outside
// quotes. '"' occurs only in quoted parts, so quotes are skipped whole.
size_t block_end(std::string_view name, size_t from, char close) {
  size_t i = from;
  for (;;) {
    size_t c = name.find(close, i);
    if (c == std::string_view::npos) return c;
    size_t q = name.find('"', i);
    if (q == std::string_view::npos || q > c) return c;
    size_t q_end = name.find('"', q + 1);
    if (q_end == std::string_view::npos) return q_end;
    i = q_end + 1;
  }
}

size_t find_block_start(std::string_view name) {
  // One pass over the '|' bytes.
  for (size_t i = name.find('|'); i != std::string_view::npos; i = name.find('|', i + 1)) {
    if (i + 3 >= name.size()) break;
    if ((name[i + 1] == 'S' && name[i + 2] == 'T' && name[i + 3] == '[') ||
        (name[i + 1] == 'M' && name[i + 2] == 'T' && name[i + 3] == '{'))
      return i;
  }
  return std::string_view::npos;
}

ssize_t canonicalize(std::string_view name, bool sort, bool merge, std::string &out) {
  if (name.find('\0') != std::string_view::npos) return YARL_ERR_NUL;
  size_t pos = find_block_start(name);
  if (pos == std::string_view::npos) pos = name.size();
  out.reserve(name.size() + 16);
  out.assign(name.substr(0, pos));
  std::vector<block> blocks;
  blocks.reserve(2);
  decoded_store store;
  while (pos < name.size()) {
    if (name.size() - pos < 4 || name[pos] != '|') return YARL_ERR_SYNTAX;
    std::string_view opener = name.substr(pos, 4);
    bool stream = opener == "|ST[";
    if (!stream && opener != "|MT{") return YARL_ERR_SYNTAX;
    size_t end = block_end(name, pos + 4, stream ? ']' : '}');
    if (end == std::string_view::npos) return YARL_ERR_SYNTAX;
    block b{stream, {}};
    int rc = parse_tags(name.substr(pos + 4, end - pos - 4), b.tags, store);
    if (rc) return rc;
    blocks.push_back(std::move(b));
    pos = end + 1;
  }
  for (bool stream : {true, false}) {
    tag_list merged;
    for (auto &b : blocks) {
      if (b.stream != stream) continue;
      if (merge) {
        for (const tag &t : b.tags) merged.push_back(t);
        continue;
      }
      normalise(b.tags, sort);
      if (b.tags.empty()) continue;
      out += stream ? "|ST[" : "|MT{";
      write_tags(b.tags, out);
      out += stream ? ']' : '}';
    }
    normalise(merged, sort);
    if (!merged.empty()) {
      out += stream ? "|ST[" : "|MT{";
      write_tags(merged, out);
      out += stream ? ']' : '}';
    }
  }
  return (ssize_t)out.size();
}

// Whether a name with blocks is already in canonical form, checked in one
// pass without building anything. Names that carry quoted parts take the
// full path.
bool already_canonical(std::string_view name, size_t pos, bool sort, bool merge) {
  if (memchr(name.data() + pos, '"', name.size() - pos)) return false;
  bool seen_mt = false;
  int blocks[2] = {0, 0};
  while (pos < name.size()) {
    if (name.size() - pos < 4) return false;
    std::string_view opener = name.substr(pos, 4);
    bool stream = opener == "|ST[";
    if (!stream && opener != "|MT{") return false;
    if (stream && seen_mt) return false;  // stream tags come first
    seen_mt = !stream;
    if (++blocks[stream] > 1 && merge) return false;
    size_t end = name.find(stream ? ']' : '}', pos + 4);
    if (end == std::string_view::npos || end == pos + 4) return false;  // unclosed or empty
    std::string_view text = name.substr(pos + 4, end - pos - 4);
    std::string_view prev_cat, prev_val;
    bool first = true;
    for (size_t t = 0; t <= text.size();) {
      size_t comma = text.find(',', t);
      if (comma == std::string_view::npos) comma = text.size();
      std::string_view one = text.substr(t, comma - t);
      size_t colon = one.find(':');
      if (colon == 0 || colon == std::string_view::npos) return false;
      std::string_view cat = one.substr(0, colon), val = one.substr(colon + 1);
      if (!is_plain(cat, true) || !is_plain(val, false)) return false;
      if (cat.size() + 1 > kMaxCategory || one.size() > kMaxTag) return false;
      if (sort && !first && !(tag{prev_cat, prev_val} < tag{cat, val})) return false;
      prev_cat = cat;
      prev_val = val;
      first = false;
      t = comma + 1;
    }
    pos = end + 1;
  }
  return true;
}

// A name without blocks is its own canonical form, and so is one whose
// blocks are; one scan for NUL and one for the first block serve both.
bool canonical_as_is(std::string_view name, bool sort, bool merge) {
  if (memchr(name.data(), '\0', name.size()) != nullptr) return false;
  size_t pos = find_block_start(name);
  return pos == std::string_view::npos || already_canonical(name, pos, sort, merge);
}

}  // namespace

extern "C" {

ssize_t yarl_metric_canonicalize_ex(const char *in, size_t in_len, char *out, size_t out_len, bool sort_tags,
                                    bool null_terminate, bool merge_blocks) {
  if (!in && in_len) return YARL_ERR_SYNTAX;
  std::string_view name(in ? in : "", in_len);
  if (canonical_as_is(name, sort_tags, merge_blocks)) {
    if (out && out_len) {
      memcpy(out, name.data(), std::min(in_len, out_len));
      if (null_terminate && in_len < out_len) out[in_len] = '\0';
    }
    return (ssize_t)in_len;
  }
  try {
    std::string canon;
    ssize_t n = canonicalize(std::string_view(in ? in : "", in_len), sort_tags, merge_blocks, canon);
    if (n < 0) return n;
    if (out && out_len) {
      size_t copy = std::min(canon.size(), out_len);
      memcpy(out, canon.data(), copy);
      if (null_terminate && canon.size() < out_len) out[canon.size()] = '\0';
    }
    return n;
  } catch (const std::bad_alloc &) {
    return YARL_ERR_NOMEM;
  }
}

#ifdef YARL_FUZZ_HOOKS
// The full path alone, so the fuzz target can check the shortcuts against it.
ssize_t yarl_fuzz_canonicalize_full(const char *in, size_t in_len, char *out, size_t out_len, bool sort_tags,
                                    bool merge_blocks) {
  std::string canon;
  ssize_t n = canonicalize(std::string_view(in ? in : "", in_len), sort_tags, merge_blocks, canon);
  if (n >= 0) memcpy(out, canon.data(), std::min(canon.size(), out_len));
  return n;
}
#endif

ssize_t yarl_metric_canonicalize(const char *in, size_t in_len, char *out, size_t out_len) {
  return yarl_metric_canonicalize_ex(in, in_len, out, out_len, true, true, false);
}

yarl_metric_tagset_context_t *yarl_metric_tagset_context_alloc(void) {
  return new (std::nothrow) yarl_metric_tagset_context;
}

void yarl_metric_tagset_context_set_validate_function(yarl_metric_tagset_context_t *ctx,
                                                      yarl_metric_tag_validate_fn fn) {
  if (ctx) ctx->validate = fn;
}

void yarl_metric_tagset_context_free(yarl_metric_tagset_context_t *ctx) { delete ctx; }

void yarl_metric_tagset_cleanup(yarl_metric_tagset_t *set) {
  if (!set) return;
  free(set->tags);
  set->tags = nullptr;
  set->tag_count = 0;
  set->canonical_size = 0;
}

}  // extern "C"

namespace {

// Tag text already in canonical form (plain, sorted, every tag with its
// ':') goes straight into the set's block: one pass, one allocation.
// Returns 1 when the text is not of that form (nothing done).
int tagset_from_canonical(yarl_metric_tagset_t *set, std::string_view text,
                          yarl_metric_tagset_context_t *ctx) {
  if (memchr(text.data(), '"', text.size())) return 1;
  size_t count = 1;
  for (char c : text) count += c == ',';
  size_t head = count * sizeof(yarl_metric_tag_t);
  auto *mem = static_cast<char *>(malloc(head + text.size()));
  if (!mem) return YARL_ERR_NOMEM;
  auto *arr = reinterpret_cast<yarl_metric_tag_t *>(mem);
  char *p = mem + head;
  std::string_view prev_cat, prev_val;
  size_t i = 0;
  for (size_t t = 0; t <= text.size(); i++) {
    size_t comma = text.find(',', t);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view one = text.substr(t, comma - t);
    size_t colon = one.find(':');
    bool ok = colon != 0 && colon != std::string_view::npos;
    std::string_view cat, val;
    if (ok) {
      cat = one.substr(0, colon);
      val = one.substr(colon + 1);
    }
    ok = ok && is_plain(cat, true) && is_plain(val, false) && cat.size() + 1 <= kMaxCategory &&
         one.size() <= kMaxTag && (i == 0 || tag{prev_cat, prev_val} < tag{cat, val});
    if (!ok) {
      free(mem);
      return 1;
    }
    memcpy(p, one.data(), one.size());
    arr[i].tag = p;
    arr[i].category_size = (uint8_t)(colon + 1);
    arr[i].total_size = (uint16_t)one.size();
    prev_cat = cat;
    prev_val = val;
    p += one.size();
    t = comma + 1;
  }
  for (size_t k = 0; k < count; k++) {
    const yarl_metric_tag_t &tg = arr[k];
    if (ctx && ctx->validate &&
        !ctx->validate(tg.tag, tg.category_size, tg.tag + tg.category_size,
                       tg.total_size - tg.category_size)) {
      free(mem);
      return YARL_ERR_REFUSED;
    }
  }
  set->tags = arr;
  set->tag_count = (int)count;
  set->canonical_size = (int)text.size();
  return 0;
}

}  // namespace

extern "C" {

int yarl_metric_tagset_init_with_context(yarl_metric_tagset_t *set, const char *text, size_t len,
                                         yarl_metric_tagset_context_t *ctx) {
  if (!set) return YARL_ERR_SYNTAX;
  set->tags = nullptr;
  set->tag_count = 0;
  set->canonical_size = 0;
  if (!text && len) return YARL_ERR_SYNTAX;
  if (len == 0) return 0;
  if (len <= INT32_MAX) {
    int rc = tagset_from_canonical(set, std::string_view(text, len), ctx);
    if (rc <= 0) return rc;
  }
  try {
    tag_list tags;
    decoded_store store;
    int rc = parse_tags(std::string_view(text ? text : "", len), tags, store);
    if (rc) return rc;
    if (tags.empty()) return 0;
    normalise(tags, true);
    size_t canon = canonical_length(tags);
    if (canon > INT32_MAX) return YARL_ERR_TOO_LONG;
    size_t bytes = 0;
    for (auto &t : tags) bytes += t.cat.size() + 1 + t.val.size();
    // One allocation holds the tag array and the tag bytes behind it.
    size_t head = tags.size() * sizeof(yarl_metric_tag_t);
    auto *mem = static_cast<char *>(malloc(head + bytes));
    if (!mem) return YARL_ERR_NOMEM;
    auto *arr = reinterpret_cast<yarl_metric_tag_t *>(mem);
    char *p = mem + head;
    for (size_t i = 0; i < tags.size(); i++) {
      const tag &t = tags[i];
      arr[i].category_size = (uint8_t)(t.cat.size() + 1);
      arr[i].total_size = (uint16_t)(t.cat.size() + 1 + t.val.size());
      arr[i].tag = p;
      memcpy(p, t.cat.data(), t.cat.size());
      p[t.cat.size()] = ':';
      if (!t.val.empty()) memcpy(p + t.cat.size() + 1, t.val.data(), t.val.size());
      if (ctx && ctx->validate &&
          !ctx->validate(p, arr[i].category_size, p + arr[i].category_size, t.val.size())) {
        free(mem);
        return YARL_ERR_REFUSED;
      }
      p += arr[i].total_size;
    }
    set->tags = arr;
    set->tag_count = (int)tags.size();
    set->canonical_size = (int)canon;
    return 0;
  } catch (const std::bad_alloc &) {
    return YARL_ERR_NOMEM;
  }
}

int yarl_metric_tagset_init(yarl_metric_tagset_t *set, const char *text, size_t len) {
  return yarl_metric_tagset_init_with_context(set, text, len, nullptr);
}

}  // extern "C"
