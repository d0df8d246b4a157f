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

// The per-descriptor wait record of a back-end socket on one loop.
// Records live as long as the scheduler, so a late event never reaches
// freed memory.
//
// Two ways of watching a descriptor: one-shot, armed anew for each wait
// (the slot is the epoll data), or, when every filter reports its closes
// (schedSetKeepRegistered), registered once edge-triggered for all
// events, with the events latched here between waits.  A kept
// registration carries a generation in its epoll data; the process-wide
// table of which loop and generation own each descriptor (tundra_fiber.cpp)
// tells a loop whether its registration is still the live one: a close, or
// a move of the descriptor to another loop, starts a new generation, and
// events of an old one are dropped.
struct FdSlot {
    Pollable poll {PollKind::FdWait};
    int fd = -1;
    Fiber* waiter = nullptr;
    uint32_t waitMask = 0;  // kept registration: the epoll events the waiter wants
    uint32_t gen = 0;       // kept registration: its generation, 0 none
    uint32_t latched = 0;   // kept registration: epoll events not yet taken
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
    // Helper threads of RunBlocking that have still to signal wakefd: the
    // loop's descriptors are not closed before they have.
    std::atomic<int> helpersSignalling {0};

    // The loop's clock in milliseconds, read after each epoll_wait (given
    // to schedPoll) and after each fiber's turn; good enough for time-outs.
    // Loop thread only.
    int64_t nowMs = 0;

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
// nowMs becomes the loop's clock.
void schedPoll(Sched& s, int64_t nowMs);
// The epoll_wait time-out: 0 with fibers ready, else up to the next timer.
int schedTimeoutMs(Sched& s, int64_t nowMs, int maxMs);
// An epoll event for a back-end descriptor (one-shot registration).
void schedFdEvent(FdSlot* slot, uint32_t events);
// Epoll data of kept registrations have the low bit set (a Pollable's
// address never does); schedFdTagEvent takes their events.
inline bool schedIsFdTag(uint64_t data) { return (data & 1u) != 0; }
void schedFdTagEvent(Sched& s, uint64_t data, uint32_t events);
// Keeps back-end descriptors registered from one wait to the next; set
// before the loops start, only when every filter reports its closes.
void schedSetKeepRegistered(bool on);
bool schedKeepRegistered();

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
// Latched readiness of a kept registration of this loop, taken (poll bits,
// 0 none), or -1 when the loop does not watch fd.
int fiberFdEvents(int fd);
// fd is about to be closed (any thread): its kept registration is dead.
void fiberFdClosing(int fd);
int fiberRunBlocking(int (*fn)(void*), void* arg);
void fiberYield();

}  // namespace tundra
