// The one system call of the proxy body files that has retry and short-write
// rules, behind a pointer so that tests can inject interruptions, short
// writes and a full disk. Production code never changes it; a test that does
// restores it before other threads make requests.
#pragma once

#include <sys/types.h>

namespace mirvel::proxy {
extern ssize_t (*g_write)(int fd, const void *buf, size_t n);
}  // namespace mirvel::proxy
