// lib_sched: the host's run-blocking and yield functions.
#include "lib_sched.h"

#include <atomic>
#include <cassert>

#include "lib_mutex.h"

namespace {

// Keeps the host's scheduling hooks in process-wide atomics. The setters store with release order
// and callers load with acquire order; a hook is loaded once into a local, so the pointer tested
// is the pointer called. With no hook installed, blocking work runs in place, a yield returns at
// once and the loop index is -1.
std::atomic<SchedRunBlockingFunc> runBlockingFunc {nullptr};
std::atomic<SchedYieldFunc> yieldFunc {nullptr};
std::atomic<SchedLoopIndexFunc> loopIndexFunc {nullptr};
std::atomic<int> loopCountValue {1};

}  // namespace

void schedSetHostFuncs(SchedRunBlockingFunc runBlocking, SchedYieldFunc yield)
{
    runBlockingFunc.store(runBlocking, std::memory_order_release);
    yieldFunc.store(yield, std::memory_order_release);
}

int schedRunBlocking(SchedBlockingFn fn, void* arg)
{
    if (fn == nullptr) return -1;
    SchedRunBlockingFunc run = runBlockingFunc.load(std::memory_order_acquire);
    return run != nullptr ? run(fn, arg) : fn(arg);
}

void schedYield()
{
#ifndef NDEBUG
    // Another request of this thread may run now and want the same lock.
    assert(mutexHeldCount() == 0);
#endif
    SchedYieldFunc fn = yieldFunc.load(std::memory_order_acquire);
    if (fn != nullptr) fn();
}

void schedSetLoopFuncs(SchedLoopIndexFunc loopIndex, int loopCount)
{
    loopIndexFunc.store(loopIndex, std::memory_order_release);
    // A count of 0 or less is stored as 1, which keeps schedLoopCount at 1 or more.
    loopCountValue.store(loopCount > 0 ? loopCount : 1, std::memory_order_release);
}

int schedLoopIndex()
{
    SchedLoopIndexFunc fn = loopIndexFunc.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : -1;
}

int schedLoopCount() { return loopCountValue.load(std::memory_order_acquire); }
