// Log lines of the journal module: composed with fmt's brace placeholders
// and handed to kest_error as one "%s" string.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "kest/kest_log.h"

namespace mirvel::journal {

// A NULL text would make fmt throw; logs show it instead.
inline const char *text(const char *s) { return s ? s : "(null)"; }

template <class... A>
void log_error(fmt::format_string<A...> f, A &&...args) {
  std::string line = fmt::format(f, std::forward<A>(args)...);
  kestL(kest_error, "%s", line.c_str());
}

// A reader the journal cannot work without: logged synchronously, then the
// process ends.
template <class... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A &&...args) {
  std::string line = "[FATAL] " + fmt::format(f, std::forward<A>(args)...);
  kest_log_go_synch();
  kest_log(kest_error, nullptr, __FILE__, __LINE__, "%s", line.c_str());
  abort();
}

}  // namespace mirvel::journal
