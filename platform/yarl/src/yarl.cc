// Metric-name canonicalisation and stream-tag sets.
#include "yarl/yarl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

struct tag {
  std::string cat;  // without the ':'
  std::string val;
  bool operator<(const tag &o) const { return cat != o.cat ? cat < o.cat : val < o.val; }
  bool operator==(const tag &o) const = default;
};

// Bytes that end a part or a block, or open a quoted part.
bool delimiter(unsigned char c, bool category) {
  switch (c) {
    case ',': case '|': case '[': case ']': case '{': case '}': case '"': return true;
    case ':': return category;
    default: return false;
  }
}

// Bytes the canonical form writes without quoting.
bool plain_byte(unsigned char c, bool category) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case ',': case '|': case '[': case ']': case '{': case '}': case '"': return false;
    case ':': return !category;
    default: return true;
  }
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
int read_part(std::string_view text, size_t &pos, bool category, std::string &out) {
  out.clear();
  if (pos + 1 < text.size() && text[pos] == 'b' && text[pos + 1] == '"') {
    size_t close = text.find('"', pos + 2);
    if (close == std::string_view::npos) return YARL_ERR_QUOTING;
    if (!b64_decode(text.substr(pos + 2, close - pos - 2), out)) return YARL_ERR_QUOTING;
    pos = close + 1;
    return 0;
  }
  size_t start = pos;
  while (pos < text.size() && text[pos] != '\0' && !delimiter((unsigned char)text[pos], category)) pos++;
  out.assign(text.substr(start, pos - start));
  return 0;
}

// Parses the inside of one block. An empty text is the empty list.
int parse_tags(std::string_view text, std::vector<tag> &tags) {
  size_t pos = 0;
  if (text.empty()) return 0;
  for (;;) {
    tag t;
    int rc = read_part(text, pos, true, t.cat);
    if (rc) return rc;
    if (t.cat.empty()) return YARL_ERR_SYNTAX;
    if (pos < text.size() && text[pos] == ':') {
      pos++;
      rc = read_part(text, pos, false, t.val);
      if (rc) return rc;
    }
    if (t.cat.size() + 1 > kMaxCategory || t.cat.size() + 1 + t.val.size() > kMaxTag) return YARL_ERR_TOO_LONG;
    tags.push_back(std::move(t));
    if (pos == text.size()) return 0;
    if (text[pos] != ',') return YARL_ERR_SYNTAX;
    pos++;
  }
}

void normalise(std::vector<tag> &tags, bool sort) {
  if (!sort) return;
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

void write_part(const std::string &part, bool category, std::string &out) {
  bool plain = std::all_of(part.begin(), part.end(), [&](char c) { return plain_byte((unsigned char)c, category); });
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

void write_tags(const std::vector<tag> &tags, std::string &out) {
  for (size_t i = 0; i < tags.size(); i++) {
    if (i) out += ',';
    write_part(tags[i].cat, true, out);
    out += ':';
    write_part(tags[i].val, false, out);
  }
}

struct block {
  bool stream;
  std::vector<tag> tags;
};

// Finds the end of a block's tag text: the first closing byte outside quotes.
size_t block_end(std::string_view name, size_t from, char close) {
  for (size_t i = from; i < name.size(); i++) {
    if (name[i] == 'b' && i + 1 < name.size() && name[i + 1] == '"') {
      size_t q = name.find('"', i + 2);
      if (q == std::string_view::npos) return std::string_view::npos;
      i = q;
      continue;
    }
    if (name[i] == close) return i;
  }
  return std::string_view::npos;
}

size_t find_block_start(std::string_view name) {
  size_t st = name.find("|ST[");
  size_t mt = name.find("|MT{");
  return std::min(st, mt);
}

ssize_t canonicalize(std::string_view name, bool sort, bool merge, std::string &out) {
  if (name.find('\0') != std::string_view::npos) return YARL_ERR_NUL;
  size_t pos = find_block_start(name);
  if (pos == std::string_view::npos) pos = name.size();
  out.assign(name.substr(0, pos));
  std::vector<block> blocks;
  while (pos < name.size()) {
    if (name.size() - pos < 4 || name[pos] != '|') return YARL_ERR_SYNTAX;
    std::string_view opener = name.substr(pos, 4);
    bool stream = opener == "|ST[";
    if (!stream && opener != "|MT{") return YARL_ERR_SYNTAX;
    size_t end = block_end(name, pos + 4, stream ? ']' : '}');
    if (end == std::string_view::npos) return YARL_ERR_SYNTAX;
    block b{stream, {}};
    int rc = parse_tags(name.substr(pos + 4, end - pos - 4), b.tags);
    if (rc) return rc;
    blocks.push_back(std::move(b));
    pos = end + 1;
  }
  for (bool stream : {true, false}) {
    std::vector<tag> merged;
    for (auto &b : blocks) {
      if (b.stream != stream) continue;
      if (merge) {
        merged.insert(merged.end(), b.tags.begin(), b.tags.end());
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

}  // namespace

extern "C" {

ssize_t yarl_metric_canonicalize_ex(const char *in, size_t in_len, char *out, size_t out_len, bool sort_tags,
                                    bool null_terminate, bool merge_blocks) {
  if (!in && in_len) return YARL_ERR_SYNTAX;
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
  // One allocation holds the tag array and the tag bytes behind it.
  free(set->tags);
  set->tags = nullptr;
  set->tag_count = 0;
  set->canonical_size = 0;
}

int yarl_metric_tagset_init_with_context(yarl_metric_tagset_t *set, const char *text, size_t len,
                                         yarl_metric_tagset_context_t *ctx) {
  if (!set) return YARL_ERR_SYNTAX;
  set->tags = nullptr;
  set->tag_count = 0;
  set->canonical_size = 0;
  if (!text && len) return YARL_ERR_SYNTAX;
  try {
    std::vector<tag> tags;
    int rc = parse_tags(std::string_view(text ? text : "", len), tags);
    if (rc) return rc;
    normalise(tags, true);
    size_t bytes = 0;
    for (auto &t : tags) {
      std::string cat = t.cat + ':';
      if (ctx && ctx->validate && !ctx->validate(cat.data(), cat.size(), t.val.data(), t.val.size()))
        return YARL_ERR_REFUSED;
      bytes += cat.size() + t.val.size();
    }
    if (tags.empty()) return 0;
    std::string canon;
    write_tags(tags, canon);
    if (canon.size() > INT32_MAX) return YARL_ERR_TOO_LONG;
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
      memcpy(p + t.cat.size() + 1, t.val.data(), t.val.size());
      p += arr[i].total_size;
    }
    set->tags = arr;
    set->tag_count = (int)tags.size();
    set->canonical_size = (int)canon.size();
    return 0;
  } catch (const std::bad_alloc &) {
    return YARL_ERR_NOMEM;
  }
}

int yarl_metric_tagset_init(yarl_metric_tagset_t *set, const char *text, size_t len) {
  return yarl_metric_tagset_init_with_context(set, text, len, nullptr);
}

}  // extern "C"
