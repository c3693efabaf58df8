// Waiting for a descriptor to become readable, for tests that play the reader
// of a wake-up descriptor (the hub's) on a thread of their own.
#pragma once

#include <poll.h>

namespace rozi::testsupport {

// Blocks until fd is readable or timeoutMs passes (-1: no limit; 0: only
// looks); true when it is readable.
inline bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace rozi::testsupport
