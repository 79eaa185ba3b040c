// The process-wide set of ignored metric-name extensions, shared by the
// initialiser, the registration call and the line parser.
#pragma once

#include "kest/kest_hash.h"

namespace mirvel::tallyer {

// Keys are the extension bytes (a process-lifetime copy), values the text "1".
extern kest_hash_table g_ignored_extensions;
// Entries in the set; 0 means the parser skips the lookup entirely.
extern int g_ignored_extension_count;

}  // namespace mirvel::tallyer
