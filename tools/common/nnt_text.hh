// The JSON form of NNT datums that `mirvel nnt dump --json` prints, for
// programs that serve it (the node's GET /metric). The cluster test checks
// that both give the same text for the same file.
#pragma once

#include <cstdint>
#include <string>

#include "nnt/nnt.h"

namespace mirvel::nnt_text {

const char *type_name(nnt_type_t t);
// The value as text; non-finite doubles and non-numeric kinds are "null" in
// JSON, "-" in plain text.
std::string value_text(const nnt_multitype &m, bool json);
std::string float_text(float x, bool json);

// One datum as a "\n  {...}" array element, with a leading comma unless
// first; `extra` (", \"key\": value" members) follows the time.
std::string datum_json(uint64_t slot, uint64_t time, const nnt_multitype &m, bool first,
                       const std::string &extra = std::string());

// The slots [first, last) of a file with `slots` slots whose start time lies
// in [from, to) (each bound only when given).
void slot_range(uint64_t epoch, uint64_t period, uint64_t slots, bool has_from, uint64_t from, bool has_to,
                uint64_t to, uint64_t *first, uint64_t *last);

// The JSON array of the file's datums in [from, to), as `mirvel nnt dump
// --json` prints it; corrupt datums are left out. False with *err empty when
// the file does not exist, with a message when it cannot be read.
bool dump_json(const char *path, bool has_from, uint64_t from, bool has_to, uint64_t to, std::string *out,
               std::string *err);

}  // namespace mirvel::nnt_text
