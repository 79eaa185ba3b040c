// What the handle layer shares with the v1 layout beyond the operation
// table: datum encoding for files created with their first datums, and the
// repair of a write that stopped inside a datum. Not installed.
#pragma once

#include "nnt/nnt_v1.h"

namespace mirvel::nnt {

// Encodes r entries into buf (r datums); -1 on a STRING entry. ABSENT
// entries become all-zero datums.
int v1_encode_range(const nnt_multitype *v, int r, nnt_datum_v1 *buf);

// After a failed or short write: if the file now ends inside a datum, cuts
// it back to its last whole one, so that it can still be opened and a later
// write extends it. errno is kept.
void v1_cut_torn_tail(int fd);

}  // namespace mirvel::nnt
