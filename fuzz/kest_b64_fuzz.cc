// Base64 decoding and UUID parsing of arbitrary text: no fault, and whatever
// decodes re-encodes to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kest/kest_b64.h"
#include "kest/kest_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  std::vector<unsigned char> out(kest_b64_max_decode_len(size) + 1);
  size_t n = kest_b64_decode(text, size, out.data(), out.size());
  if (n > 0) {
    std::string again(kest_b64_encode_len(n), '\0');
    size_t m = kest_b64_encode(out.data(), n, again.data(), again.size());
    if (m != size || memcmp(again.data(), text, size) != 0) abort();
    // Exactly n bytes of room suffice and are not overrun (ASan watches the
    // heap block); one byte fewer is refused.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
    if (kest_b64_decode(text, size, exact.get(), n) != n || memcmp(exact.get(), out.data(), n) != 0) abort();
    if (kest_b64_decode(text, size, exact.get(), n - 1) != 0) abort();
  }

  std::string z(text, size);  // parse reads up to a NUL
  uuid_t u;
  if (kest_uuid_parse(z.c_str(), u) == 0) {
    char s[37];
    kest_uuid_unparse_lower(u, s);
    if (strncasecmp(s, z.c_str(), 36) != 0) abort();
  }
  return 0;
}
