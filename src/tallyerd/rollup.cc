#include "tallyerd/rollup.h"

#include <cstdlib>
#include <cstring>

#include "libmirvel_init.h"
#include "tallyerd/extensions.hh"
#include "util/module_streams.hh"

namespace mirvel::tallyer {
kest_hash_table g_ignored_extensions{};
int g_ignored_extension_count = 0;
}  // namespace mirvel::tallyer

extern "C" void tallyerd_rollup_init(void) {
  mirvel::module_init(mirvel::g_tallyer_log, "debug/tallyer", "error/tallyer", [] {
    // Extensions registered before start-up stay in the set.
    auto &set = mirvel::tallyer::g_ignored_extensions;
    if (set.impl == nullptr) kest_hash_init(&set);
  });
}

extern "C" void store_extension_to_ignore(const char *extension) {
  using namespace mirvel::tallyer;
  if (extension == nullptr) return;
  // The table keeps the key pointer; a copy of our own means callers may pass
  // temporary text. The copy lives as long as the process, like the set.
  size_t len = strlen(extension);
  char *key = static_cast<char *>(malloc(len + 1));
  if (key == nullptr) return;
  memcpy(key, extension, len + 1);
  static char one[] = "1";
  if (!kest_hash_store(&g_ignored_extensions, key, static_cast<int>(len), one)) free(key);
  g_ignored_extension_count = kest_hash_size(&g_ignored_extensions);
}
