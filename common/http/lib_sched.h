// lib_sched: the scheduling hooks a host may install besides the wait
// point (rioWaitFd): running blocking work away from the request's thread
// and letting other requests run.  Without a host's functions the work
// runs in place and a yield does nothing, which is right for a request
// that has a thread of its own.
#pragma once

typedef int (*SchedBlockingFn)(void* arg);
typedef int (*SchedRunBlockingFunc)(SchedBlockingFn fn, void* arg);
typedef void (*SchedYieldFunc)();

// Installs the host's functions; nulls restore the defaults.
void schedSetHostFuncs(SchedRunBlockingFunc runBlocking, SchedYieldFunc yield);
// Runs fn(arg) where it may block (the host's helper thread, else here)
// and returns its result.
int schedRunBlocking(SchedBlockingFn fn, void* arg);
// Lets other requests of this thread run.  No lock may be held.
void schedYield();

// The host's event loops: how many there are and which one runs the
// caller (-1 off the loops, or when the host has none).  Per-loop state
// (the idle connection shards) is indexed by it.
typedef int (*SchedLoopIndexFunc)();
void schedSetLoopFuncs(SchedLoopIndexFunc loopIndex, int loopCount);
int schedLoopIndex();
int schedLoopCount();  // at least 1

// A long transfer yields each time this many more bytes have passed.
#define SCHED_YIELD_BYTES (64 * 1024)
