// tundra_fiber: the fiber scheduler of one event loop.  Requests run on
// stackful fibers of the loop that owns their connection; a fiber that
// would wait parks on a descriptor (or a timer) and the loop runs others.
// Everything here runs on the loop's own thread, except fiberRunBlocking's
// helper threads, which hand their fiber back through `remote`.
#pragma once
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tundra_conn.h"

namespace tundra {

struct Fiber;

// The per-descriptor wait record of a back-end socket: the epoll data of
// its one-shot registration.  Records live as long as the scheduler, so a
// late event never reaches freed memory.
struct FdSlot {
    Pollable poll {PollKind::FdWait};
    int fd = -1;
    Fiber* waiter = nullptr;
};

struct Sched {
    int epfd = -1;
    int wakefd = -1;
    int index = 0;
    size_t stackBytes = 0;
    std::deque<Fiber*> ready;
    std::vector<Fiber*> idle;      // finished workers with their stacks, reused first
    std::vector<Fiber*> finished;  // workers that ended, freed by the loop
    // Parked fibers with a time-out, a binary min-heap on their deadline;
    // a fiber woken otherwise leaves it at once (it knows its place).
    std::vector<Fiber*> timers;
    std::vector<std::unique_ptr<FdSlot>> slots;  // indexed by descriptor
    size_t inFlight = 0;                         // fibers running a task or parked in one
    size_t created = 0;

    // Fibers woken by helper threads; guarded by remoteMu.
    std::mutex remoteMu;
    std::vector<Fiber*> remote;
    std::atomic<bool> remotePending {false};

    // The loop thread's own context while a fiber runs.
    void* mainCtx = nullptr;  // boost::context::fiber*, owned
    const void* mainStackBottom = nullptr;
    size_t mainStackSize = 0;
    void* mainFakeStack = nullptr;
    void* tsanMain = nullptr;
};

typedef void (*FiberTask)(void* arg);

void schedInit(Sched& s, int epfd, int wakefd, int index);
// Ends the idle fibers and frees everything; no fiber may be in flight.
void schedDestroy(Sched& s);
// Starts task(arg) on a fiber (reused or new) at the next schedRun.
void schedSpawn(Sched& s, FiberTask task, void* arg);
// Runs the fibers that are ready now (those they make ready run next time).
void schedRun(Sched& s);
// Timers due by now wake their fibers; then the fibers of helper threads.
void schedPoll(Sched& s, int64_t nowMs);
// The epoll_wait time-out: 0 with fibers ready, else up to the next timer.
int schedTimeoutMs(Sched& s, int64_t nowMs, int maxMs);
// An epoll event for a back-end descriptor.
void schedFdEvent(FdSlot* slot, uint32_t events);

// On a fiber of this thread?  The Sched of the running fiber, else null.
Sched* fiberSched();
// Parks the running fiber until fiberWake or timeoutMs (negative: none):
// the events it was woken with, 0 on time-out.
uint32_t fiberPark(int64_t timeoutMs);
// Makes a parked fiber ready with events (nothing when not parked).
void fiberWake(Fiber* f, uint32_t events);
Fiber* fiberSelf();

// The host service on a fiber.
int fiberWaitFd(int fd, int events, long timeoutMs);
int fiberRunBlocking(int (*fn)(void*), void* arg);
void fiberYield();

}  // namespace tundra
