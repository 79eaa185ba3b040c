// mirvel codec: packs timestamp,value CSV lines into a record codec stream
// and back.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.hh"
#include "util/cfssz.h"

namespace {

using mirvel::tool::fail;

// The record of a packed series: a 64-bit timestamp coded as delta of delta,
// a double coded as XOR. The signature marks streams of this layout.
struct point {
  int64_t ts;
  double value;
};
// Both pack and unpack compile it into their definition, so a stream written by one is recognised
// by the other.
constexpr uint16_t kPointSignature = 0x7476;  // "tv"

// The compiled definition and the encoder and decoder states are each released with a single free,
// so one deleter serves all three.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// Both directions get their layout from here, which keeps encoder and decoder in step: changing a
// field's type or encoding changes what existing streams decode to. The field list ends at the
// null pointer. The result can be null, and callers must check it.
std::unique_ptr<cfssz_definition, free_deleter> point_definition() {
  cfssz_field ts{}, value{};
  ts.field_offset = offsetof(point, ts);
  ts.field_type = CFSSZ_INT64;
  ts.field_enc = CFSSZ_DELTADELTA_VARBIT;
  value.field_offset = offsetof(point, value);
  value.field_type = CFSSZ_DOUBLE;
  value.field_enc = CFSSZ_XOR_VARBIT;
  const cfssz_field *fields[] = {&ts, &value, nullptr};
  return std::unique_ptr<cfssz_definition, free_deleter>(cfssz_compile_definition(kPointSignature, fields));
}

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses line ends, because getline keeps the newline and a CRLF file leaves a
  // carriage return before it.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Printable excerpt of a bad token for an error line.
std::string shown(std::string_view s) {
  // The cut comes before the escaping, so the limit of 40 counts input bytes and the escaped text
  // can be longer.
  std::string out = mirvel::tool::escaped(s.substr(0, 40));
  if (s.size() > 40) out += "...";
  return "'" + out + "'";
}

// Succeeds only when the number takes up the whole token: "12x" stops at the x and is refused, and
// a value out of range for T comes back as an error code. On false, the caller must not use out.
template <typename T>
bool parse_whole(std::string_view s, T &out) {
  // from_chars does not accept a leading plus, so one is dropped here: "+5" reads as 5, while a
  // lone "+" becomes empty and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Parses one line; returns an error text, or empty with *skip set for blank
// and comment lines.
std::string parse_line(std::string_view line, point &p, bool &skip) {
  std::string_view body = trim(line);
  // The test runs on the trimmed text, so an indented '#' also starts a comment and a line of
  // blanks counts as empty.
  skip = body.empty() || body.front() == '#';
  if (skip) return {};
  // The split is at the first comma, and a further one then shows up in the value: "1,2,3" gives
  // "1" and "2,3", which is refused as more than two fields.
  size_t comma = body.find(',');
  if (comma == std::string_view::npos) return "expected TIMESTAMP,VALUE, got " + shown(body);
  std::string_view ts = trim(body.substr(0, comma)), value = trim(body.substr(comma + 1));
  if (value.find(',') != std::string_view::npos) return "expected two fields, got " + shown(body);
  if (!parse_whole(ts, p.ts)) return "timestamp " + shown(ts) + " is not a 64-bit integer";
  if (!parse_whole(value, p.value)) return "value " + shown(value) + " is not a number";
  return {};
}

// The destructor frees the buffer on every way out of pack, including the early returns for a bad
// line.
struct line_buffer {  // getline's buffer, which it may move
  char *line = nullptr;
  size_t cap = 0;
  ~line_buffer() { std::free(line); }
};

// The stream is built in memory and written only after the last line has been parsed, so a bad
// line ends the run before any output is made.
int pack(const char *csv, const char *out, bool force) {
  auto def = point_definition();
  std::unique_ptr<cfssz_state, free_deleter> enc(cfssz_enc_state_alloc(def.get()));
  if (!def || !enc) return fail("out of memory");
  std::string err;
  // An existing output is refused before the input is read.
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  if (!force && !mirvel::tool::is_stdio(out) && lstat(out, &st) == 0)
    return fail(out, "already exists (--force replaces it)");
  mirvel::tool::input input;
  if (!mirvel::tool::open_input(csv, input, err)) return fail(csv, err);
  FILE *in = input.f;
  const std::string name = mirvel::tool::shown_path(csv);

  // Only a starting size; the loop below enlarges it when a record does not fit.
  std::vector<uint8_t> buf(4096);
  line_buffer lb;
  ssize_t len;
  uint64_t lineno = 0, records = 0;
  // getline returns -1 both at end of file and on a read error; the ferror test after the loop
  // tells them apart. The length it returns is passed on, so a NUL byte inside a line does not cut
  // it short.
  while ((len = getline(&lb.line, &lb.cap, in)) >= 0) {
    const char *line = lb.line;
    lineno++;
    point p{};
    bool skip;
    std::string bad = parse_line(std::string_view(line, size_t(len)), p, skip);
    std::string where = mirvel::tool::at_line(name, lineno);
    if (!bad.empty()) return fail(where, bad);
    if (skip) continue;
    size_t need;
    // Zero means the record was added; otherwise the result is the buffer size needed and the same
    // record is tried again. This relies on a refused add leaving the encoder as it was.
    while ((need = cfssz_enc_state_add(enc.get(), buf.data(), buf.size(), &p)) != 0) {
      if (need == SIZE_MAX) return fail(where, "too many records for one stream");
      // Growing at least twofold keeps the number of copies low over a long input: with 4096 bytes
      // and a need of 4100 the buffer becomes 8192. resize keeps the bytes already packed.
      buf.resize(std::max(need, buf.size() * 2));
    }
    records++;
  }
  if (std::ferror(in)) return fail(name, std::strerror(errno));
  // Runs even when the input held no records. The returned size, not buf.size(), is the length of
  // the stream, since the buffer usually has room to spare.
  size_t n = cfssz_enc_state_finalize(enc.get(), buf.data(), buf.size());
  if (n == 0) return fail(out, "cannot finalize the stream");
  if (!mirvel::tool::write_output(out, buf.data(), n, force, err))
    return fail(mirvel::tool::shown_path(out, true), err);
  // With the stream on standard output, the report goes to standard error.
  FILE *report = mirvel::tool::is_stdio(out) ? stderr : stdout;
  // Kept apart because the average below would divide by zero.
  if (records == 0) {
    std::fprintf(report, "packed 0 records into %zu bytes\n", n);
  } else {
    // 1000 records in 2500 bytes print as 2.500; the raw figure of 16 is two 8-byte fields.
    std::fprintf(report, "packed %llu records into %zu bytes: %.3f bytes per record (raw: 16)\n",
                 (unsigned long long)records, n, double(n) / double(records));
  }
  return 0;
}

// Decodes the whole stream; with emit, prints each record as a CSV line.
int walk(const char *path, std::span<const uint8_t> data, const cfssz_definition *def, bool emit) {
  // Each call makes its own decoder state, so a second walk starts again from the first record.
  std::unique_ptr<cfssz_state, free_deleter> dec(cfssz_dec_state_alloc(def, data.data(), data.size()));
  if (!dec) {
    // The header takes 6 bytes: two of signature, then four of record count.
    if (data.size() < 6)
      return fail(mirvel::tool::at_byte(path, 0),
                  "too short for a stream header (" + std::to_string(data.size()) + " bytes)");
    char sig[8];
    std::snprintf(sig, sizeof sig, "%02x%02x", data[0], data[1]);
    return fail(mirvel::tool::at_byte(path, 0),
                std::string("signature ") + sig + " is not that of a timestamp,value stream");
  }
  std::string text;
  for (uint32_t i = 0; i < dec->nelem; i++) {
    // Decoding moves bit_offset, so the start is saved first for the error message. A record that
    // starts at bit 83 is reported at byte 10.
    size_t at = dec->bit_offset;
    point p{};
    if (cfssz_dec_state_next(dec.get(), data.data(), data.size(), &p) < 0) {
      return fail(mirvel::tool::at_byte(path, at / 8), "record " + std::to_string(i) + " of " +
                                                           std::to_string(dec->nelem) + " (from bit " +
                                                           std::to_string(at) + ") is truncated or corrupt");
    }
    if (!emit) continue;
    char line[64];
    // The longest 64-bit integer has 20 characters with its sign, so 24 are enough and the comma
    // still fits.
    auto r = std::to_chars(line, line + 24, p.ts);
    *r.ptr++ = ',';
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // 24 characters at most. The end is held back by one to leave room for the newline.
    r = std::to_chars(r.ptr, line + sizeof line - 1, p.value);
    *r.ptr++ = '\n';
    text.append(line, r.ptr);
    // Output goes out in pieces of a little over 64 KiB, so memory does not grow with the number
    // of records.
    if (text.size() > (1 << 16)) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      text.clear();
    }
  }
  // Rounds up to whole bytes, since the last record may end inside one: 83 bits use 11 bytes.
  // Whole bytes left beyond that make the stream invalid.
  size_t used = (dec->bit_offset + 7) / 8;
  if (used < data.size())
    return fail(mirvel::tool::at_byte(path, used),
                std::to_string(data.size() - used) + " bytes after the last record");
  if (emit) std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// The input is mapped once and walked twice; the view in data points into that mapping, so in must
// outlive both walks.
int unpack(const char *file) {
  auto def = point_definition();
  if (!def) return fail("out of memory");
  mirvel::tool::mapped_input in;
  std::string err;
  if (!mirvel::tool::map_input(file, in, err)) return fail(mirvel::tool::shown_path(file), err);
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t *>(in.bytes.data()), in.bytes.size());
  const std::string name = mirvel::tool::shown_path(file);
  const char *path = name.c_str();
  // Check the whole stream first, so a corrupt one prints no records.
  if (int rc = walk(path, data, def.get(), false)) return rc;
  // The result is dropped because the same bytes have just passed the same checks.
  walk(path, data, def.get(), true);
  // The count is stored high byte first: 00 00 01 02 gives 258. Reading it here relies on the
  // first walk having accepted the header.
  uint32_t count = uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
  // The report follows the records, and only when they were written.
  if (!mirvel::tool::flush_output()) return 1;
  if (count == 0) {
    // Unlike pack, the report goes to standard error in every case, because standard output
    // carries the records.
    std::fprintf(stderr, "unpacked 0 records from %zu bytes\n", data.size());
  } else {
    std::fprintf(stderr, "unpacked %u records from %zu bytes: %.3f bytes per record (raw: 16)\n", count,
                 data.size(), double(data.size()) / count);
  }
  return 0;
}

int run_codec(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) {
    // The flag counts only directly after "pack". As a number it is 0 or 1, which shifts the
    // expected argument count from 4 to 5 and the positions of CSV and OUT by one.
    const bool force = argc >= 3 && std::strcmp(argv[2], "--force") == 0;
    if (argc != 4 + force) return mirvel::tool::usage_error("codec", "pack takes [--force] CSV and OUT");
    return pack(argv[2 + force], argv[3 + force], force);
  }
  if (argc >= 2 && std::strcmp(argv[1], "unpack") == 0) {
    if (argc != 3) return mirvel::tool::usage_error("codec", "unpack takes one stream file");
    return unpack(argv[2]);
  }
  return mirvel::tool::usage_error("codec", argc < 2 ? "expected pack or unpack" : "unknown action");
}

}  // namespace

// The null stands where a command without actions passes its help text; here each action brings
// its own.
MIRVEL_COMMAND(codec, "codec", "pack [--force] CSV OUT | unpack STREAM",
               "pack timestamp,value CSV lines into a compact stream, or print a stream back as CSV",
               run_codec, nullptr,
               {{"pack", "[--force] CSV OUT",
                 "Reads TIMESTAMP,VALUE lines (a 64-bit integer and a number; blank lines and lines\n"
                 "starting with '#' are skipped) and writes them as one record codec stream:\n"
                 "timestamps as the change of their change, values as the bits that differ from\n"
                 "the previous value. Reports the bytes per record. CSV '-' is standard input,\n"
                 "OUT '-' standard output (the report then goes to standard error).\n"
                 "\n"
                 "  --force     replace OUT if it exists (default: refuse); OUT appears whole or\n"
                 "              not at all\n"},
                {"unpack", "STREAM",
                 "Checks the whole stream, then prints its records as TIMESTAMP,VALUE lines on\n"
                 "standard output and the bytes per record on standard error. STREAM '-' is\n"
                 "standard input. A corrupt stream prints no records; the error names the byte\n"
                 "offset where the bad record starts.\n"}});
