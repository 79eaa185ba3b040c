// mirvel locator: show how a metric is identified (canonical name, key,
// hash, b64 path and JSON form), from its name or from its b64 path.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.hh"
#include "kest/kest_b64.h"
#include "kest/kest_json.h"
#include "kest/kest_uuid.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"
#include "util/metric_name.h"
#include "yarl/yarl.h"

namespace {

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// Names may hold any byte; the terminal gets printable text.
std::string printable(const char *p, size_t n) {
  std::string o;
  for (size_t i = 0; i < n; i++) {
    // Unsigned, because a plain char may be negative from 0x80 up: the range test would then go
    // wrong and %02x would print more than two digits.
    unsigned char c = static_cast<unsigned char>(p[i]);
    // The backslash is escaped too, so a name that really contains "\x41" can't be mistaken for an
    // escaped byte.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// The length is compared first, so text of any other length is refused before it reaches the
// parser. out is to be used only after a true result.
bool parse_uuid(const char *text, uuid_t out) {
  if (strlen(text) != UUID_STR_LEN || kest_uuid_parse(text, out) != 0) return false;
  return true;
}

// Turns the canonicaliser's negative codes into words; codes without a text of their own share the
// last one.
const char *refusal_text(ssize_t code) {
  switch (code) {
    case YARL_ERR_SYNTAX:
      return "malformed tag block";
    case YARL_ERR_QUOTING:
      return "malformed quoted tag part (b\"BASE64\")";
    case YARL_ERR_NUL:
      return "NUL byte in the name";
    case YARL_ERR_TOO_LONG:
      return "tag too long";
    default:
      return "cannot be canonicalised";
  }
}

// Checks the name the way the library will, so that a refusal is one line
// that says why.
int check_name(const char *what, const std::string &name) {
  std::vector<char> canon(MAX_NAME_AND_TAG_LEN);
  // The result is the canonical length or a negative code, so one call gives both the refusal
  // reason and the length tested next.
  ssize_t n =
      yarl_metric_canonicalize_ex(name.data(), name.size(), canon.data(), canon.size(), true, true, false);
  if (n < 0) return fail(what, std::string("metric name refused: ") + refusal_text(n));
  // The length must stay below the buffer size: a form of exactly MAX_NAME_AND_TAG_LEN bytes is
  // refused, and the message gives one less as the limit.
  if (n >= MAX_NAME_AND_TAG_LEN)
    return fail(what, "metric name refused: canonical form is " + std::to_string(n) +
                          " bytes, the limit is " + std::to_string(MAX_NAME_AND_TAG_LEN - 1));
  // Parses the canonical form just made, not the name as typed. Canonicalising accepts some names
  // that this second step refuses.
  mem_reader_t r, base;
  mem_reader_init_mem(&r, canon.data(), (size_t)n);
  yarl_metric_tagset_t tags;
  if (!metric_name_v1_parse(&r, &base, &tags))
    return fail(what,
                "metric name refused: more than one stream-tag block, a reserved tag category "
                "(__name, __type, __activity, __check_uuid) or a malformed block");
  // Only the verdict is needed, so the parsed tags are released at once; show takes them from the
  // locator.
  yarl_metric_tagset_cleanup(&tags);
  return 0;
}

// Prints what the locator holds without working out any form itself. It borrows ml; the caller
// releases it.
void show(const mirvel_metric_locator_t *ml) {
  const char *name = mirvel_metric_locator_get_name_with_tags(ml);
  // The name is handled by pointer and length throughout, and the untagged name is the same text
  // printed with the shorter length.
  uint32_t len = mirvel_metric_locator_get_name_len_with_tags(ml);
  printf("name: %s\n", printable(name, len).c_str());
  printf("untagged: %s\n", printable(name, mirvel_metric_locator_get_name_len_without_tags(ml)).c_str());
  const yarl_metric_tagset_t *tags = mirvel_metric_locator_get_stream_tags(ml);
  printf("tags: %d\n", tags->tag_count);
  for (int i = 0; i < tags->tag_count; i++)
    printf("  %s\n", printable(tags->tags[i].tag, tags->tags[i].total_size).c_str());
  std::vector<char> key(MAX_METRIC_NAME_WITH_UUID_LEN);
  mirvel_metric_locator_get_key(ml, key.data(), key.size());
  // The key, unlike the name, is measured with strlen, so it is read as NUL-terminated text.
  printf("key: %s\n", printable(key.data(), strlen(key.data())).c_str());
  // A SHA-256 hash is 32 bytes: 64 hexadecimal digits and the NUL.
  char hex[65];
  topo_hash_to_hex(mirvel_metric_locator_get_hash(ml), hex);
  printf("hash: %s\n", hex);
  // Sized from the name's length, as the path carries the whole name in base64.
  std::vector<char> path(38 + kest_b64_encode_len(len) + 1);
  mirvel_metric_locator_b64_path(ml, path.data(), path.size());
  printf("b64path: %s\n", path.data());
  kest_json_object *json = mirvel_metric_locator_to_json(ml);
  printf("json: %s\n", kest_json_object_to_json_string(json));
  kest_json_object_put(json);
}

// Both directions end in the same locator and the same output. The name is checked before the
// locator is made, so a refusal can give its reason instead of just a null pointer.
int run_locator(int argc, char **argv) {
  bool from_b64 = argc >= 2 && strcmp(argv[1], "--b64") == 0;
  // Index of the UUID, past --b64 when that is given. Exactly two arguments must follow from
  // there.
  int first = from_b64 ? 2 : 1;
  if (argc - first != 2)
    return usage_error("locator", from_b64 ? "expected UUID and B64PATH" : "expected UUID and NAME");
  const char *uuid_text = argv[first];
  uuid_t uuid;
  if (!parse_uuid(uuid_text, uuid))
    return fail("UUID", "not a UUID (expected 8-4-4-4-12 hexadecimal digits): '" +
                            printable(uuid_text, strlen(uuid_text)) + "'");
  mirvel_metric_locator_t *ml = nullptr;
  if (from_b64) {
    // A copy, because the '_' replacement is only for the decoding done here; the library gets the
    // argument as it was typed.
    std::string path = argv[first + 1];
    for (char &c : path)
      if (c == '_') c = '/';
    std::vector<unsigned char> name(kest_b64_max_decode_len(path.size()) + 1);
    // An empty path skips the decoder and takes the same refusal as text that does not decode.
    size_t n = path.empty() ? 0 : kest_b64_decode(path.data(), path.size(), name.data(), name.size());
    if (n == 0) return fail("B64PATH", "not the base64 text of a metric name ('_' standing for '/')");
    // Built with the explicit length n, so a NUL byte inside the decoded name is kept and
    // check_name can refuse it.
    if (int rc = check_name("B64PATH", std::string(reinterpret_cast<char *>(name.data()), n))) return rc;
    ml = mirvel_metric_locator_from_b64_path(uuid_text, argv[first + 1]);
  } else {
    std::string name = argv[first + 1];
    if (int rc = check_name("NAME", name)) return rc;
    mem_reader_t r;
    // The reader is set up over the local string, which has to stay alive until the locator has
    // been created.
    mem_reader_init_mem(&r, name.data(), name.size());
    ml = mirvel_metric_locator_create(uuid, &r, METRIC_TYPE_NUMERIC);
  }
  // Catches names that pass check_name but are still turned down when the locator is made.
  if (!ml) return fail(from_b64 ? "B64PATH" : "NAME", "metric name refused");
  show(ml);
  // Dropped only after show, which prints text that belongs to the locator.
  mirvel_metric_locator_deref(ml);
  return 0;
}

}  // namespace

// The two forms in the usage line match the two branches of run_locator, and both take the UUID
// first.
MIRVEL_COMMAND(locator, "locator", "UUID NAME | --b64 UUID B64PATH",
               "show a metric's canonical name, key, hash, b64 path and JSON form", run_locator,
               "Shows how the cluster identifies the metric NAME of the check UUID: the canonical\n"
               "name (stream tags before measurement tags, tags sorted, duplicates removed), its\n"
               "stream tags, the key text 'UUID-name', the key's SHA-256 (the placement key), the\n"
               "b64 path and the JSON form. Bytes outside printable ASCII are shown as \\xHH.\n"
               "\n"
               "  --b64       the other way: B64PATH is the part of a b64 path after the '/'\n"
               "              (base64 of the canonical name, '_' standing for '/')\n");
