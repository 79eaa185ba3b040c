// The two libcurl callbacks that complete the node transport. Not installed.
#pragma once

#include <cstdio>

// A fixed response buffer. The stored bytes are always followed by a NUL, so
// at most size - 1 bytes are stored.
struct onstackread {
  char *buff;
  int size;
  int len;
};

// Write callback with an onstackread as closure: an answer that does not fit
// ends the transfer with a write error.
size_t onstackread_func(void *buff, size_t s, size_t n, FILE *vd);
// Read callback streaming a request body from the descriptor carried in the
// closure's pointer value.
size_t simple_readfile(void *buf, size_t size, size_t n, FILE *v);

namespace mirvel::topo {
// The closure simple_readfile expects for descriptor fd.
inline void *fd_closure(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }
// True for exactly 64 lower-case hexadecimal digits: the only signature text
// that may go into a URL.
bool is_hex_signature(const char *s);
}  // namespace mirvel::topo
