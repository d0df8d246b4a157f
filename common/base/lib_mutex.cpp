// lib_mutex: heap-allocated, non-recursive POSIX mutex.
#include "lib_mutex.h"

#include <cstdlib>

namespace {
// Static TLS (initial-exec) even when the filter module is loaded at run
// time: read and written on every lock, it must not live in the lazily
// allocated TLS blocks that the dynamic linker frees and hands to the next
// thread (the thread sanitizer cannot follow that reuse, and the access is
// cheaper as well).
__attribute__((tls_model("initial-exec"))) thread_local int heldCount = 0;

constexpr size_t kMutexLine = 64;
}  // namespace

int mutexHeldCount() { return heldCount; }

DVMutex* mutexCreate()
{
    // Each mutex on a cache line of its own: two mutexes from neighbouring
    // allocations (the shards of a pool, one per event loop) would
    // otherwise share a line, and every lock by one loop would take that
    // line from the loop that locks the other.
    static_assert(sizeof(DVMutex) <= kMutexLine, "a DVMutex fits one cache line");
    DVMutex* m = static_cast<DVMutex*>(aligned_alloc(kMutexLine, kMutexLine));
    if (m == nullptr) return nullptr;
    // A plain, non-recursive mutex that spins a little before it sleeps:
    // every critical section here is a few hundred instructions long, so
    // a thread that finds the lock taken (most often another event loop
    // picking a server of the same group) gets it sooner by spinning than
    // through a futex wait and wake.
    pthread_mutexattr_t attr;
    bool initialised = false;
    if (pthread_mutexattr_init(&attr) == 0) {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        initialised = pthread_mutex_init(&m->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!initialised && pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

// The lock primitives themselves: the analysis checks their callers.
void mutexLock(DVMutex* mutex) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex != nullptr && pthread_mutex_lock(&mutex->mutex) == 0) ++heldCount;
}

void mutexUnlock(DVMutex* mutex) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex != nullptr && pthread_mutex_unlock(&mutex->mutex) == 0) --heldCount;
}

void mutexDestroy(DVMutex* mutex)
{
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->mutex);
    free(mutex);
}
