// latched_fd: stand-ins for the host's latched descriptor events and for
// the wait hook, for tests of how an idle pooled connection is checked:
// fakeFdEvents answers latchedAnswer for every descriptor, countingLook
// counts the looks at a socket (waits of no time) and then really looks.
#pragma once
#include <atomic>

#include "lib_rio.h"

namespace corvidtest::latched {

inline int latchedAnswer = 0;
inline std::atomic<int> looks {0};
inline int fakeFdEvents(int) { return latchedAnswer; }
inline int countingLook(int fd, int events, long timeoutMs)
{
    if (timeoutMs == 0) ++looks;
    return rioPollFd(fd, events, timeoutMs);
}

}  // namespace corvidtest::latched
