// Internal to the identity module.
#pragma once

#include <cstddef>

// The tag validation handed to the tag library: refuses the reserved
// categories "__name:", "__type:", "__activity:" and "__check_uuid:".
bool reject_artificial_stream_tags(const char *cat, size_t cat_len, const char *val, size_t val_len);
