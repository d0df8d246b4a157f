// The host service of TSAPI version 3.  On a fiber the calls park it;
// on any other thread they do the plain thing: WaitFd polls, RunBlocking
// calls the function, Yield returns, LoopIndex answers -1.
#include "tundra_service.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tundra_fiber.h"

namespace tundra {

namespace {

long long monoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int pollWait(int fd, int events, long timeoutMs)
{
    struct pollfd p = {fd, static_cast<short>(events), 0};
    const long long end = timeoutMs > 0 ? monoMs() + timeoutMs : 0;
    for (;;) {
        int ms = -1;
        if (timeoutMs >= 0) {
            const long long left = timeoutMs == 0 ? 0 : end - monoMs();
            ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return p.revents != 0 ? p.revents : events;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int svcWaitFd(int fd, int events, long timeoutMs)
{
    return fiberSched() != nullptr ? fiberWaitFd(fd, events, timeoutMs) : pollWait(fd, events, timeoutMs);
}

int svcRunBlocking(int (*fn)(void*), void* arg) { return fiberRunBlocking(fn, arg); }

void svcYield() { fiberYield(); }

int svcLoopIndex()
{
    Sched* s = fiberSched();
    return s != nullptr ? s->index : -1;
}

int svcFdEvents(int fd) { return fiberFdEvents(fd); }

void svcFdClosing(int fd) { fiberFdClosing(fd); }

TSHostService service = {sizeof(TSHostService), svcWaitFd, svcRunBlocking, svcYield,
                         svcLoopIndex,          0,         svcFdEvents,    svcFdClosing};

}  // namespace

const TSHostService* serviceGet() { return &service; }

void serviceSetLoopCount(int loops) { service.loopCount = loops; }

bool serviceParseExec(const char* text, int* wanted)
{
    if (text == nullptr) return false;
    if (std::strcmp(text, "auto") == 0)
        *wanted = -1;
    else if (std::strcmp(text, "threads") == 0)
        *wanted = 0;
    else if (std::strcmp(text, "fibers") == 0)
        *wanted = 1;
    else
        return false;
    return true;
}

bool serviceChooseMode(int wanted, const std::vector<Filter>& filters, ExecMode* mode, std::string& err)
{
    *mode = ExecMode::Threads;
    schedSetKeepRegistered(false);
    if (wanted == 0) return true;
    for (const Filter& f : filters) {
        if (f.fiberSafe) continue;
        if (wanted == 1) {
            err = "--exec fibers: filter " + f.path + " does not declare itself fiber-safe";
            return false;
        }
        return true;
    }
    *mode = ExecMode::Fibers;
    // Back-end descriptors stay registered between waits only when no
    // filter can close one unseen (its number could come back as a new
    // descriptor the loop believes it watches).
    bool notify = true;
    for (const Filter& f : filters) notify = notify && f.closeNotify;
    schedSetKeepRegistered(notify);
    return true;
}

const char* serviceModeName(ExecMode m) { return m == ExecMode::Fibers ? "fibers" : "worker threads"; }

}  // namespace tundra
