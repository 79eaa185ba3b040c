// Configuration loading from arbitrary text, then a few queries on whatever
// was accepted. Log elements are ignored by renaming them, so the run never
// opens files named by the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kest/kest_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string xml(reinterpret_cast<const char *>(data), size);
  for (size_t p = 0; (p = xml.find("logs", p)) != std::string::npos;) xml[p] = 'x';
  char *err = nullptr;
  int rc = kest_conf_load_string(xml.data(), xml.size(), &err);
  if (rc != 0 && !err) abort();  // every failure explains itself
  free(err);
  if (rc == 0) {
    const char *paths[] = {"/*/topology/@path|/*/include/topology/@path", "//*", "string(/*)", "/*/@*"};
    for (const char *p : paths) {
      char *v = nullptr;
      if (kest_conf_get_string(KEST_CONF_ROOT, p, &v)) free(v);
    }
    int cnt = 0;
    kest_conf_section_t *s = kest_conf_get_sections(KEST_CONF_ROOT, "//*", &cnt);
    for (int i = 0; i < cnt && i < 8; i++) {
      int x;
      kest_conf_get_int(s[i], "@port", &x);
    }
    kest_conf_release_sections(s, cnt);
  }
  return 0;
}
