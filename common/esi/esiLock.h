// esiLock: a plain, non-recursive mutex for the ESI caches and the
// monitor registry.  The names given at creation and when obtaining serve
// diagnostics only and are not kept.  An ESI lock is a DVMutex, so the
// calling thread's count of held mutexes includes it: a wait for I/O with
// one held is caught like a wait with any other lock held.
#pragma once
#include "lib_mutex.h"

struct ESI_Lock {
    DVMutex mutex;
};

ESI_Lock* esiLockCreate(const char* name);
void esiLockObtain(ESI_Lock* lock, const char* who);
void esiLockRelease(ESI_Lock* lock);
void esiLockDestroy(ESI_Lock* lock);

// Holds a lock for a scope; a null lock is a no-op.
class ESI_LockGuard {
public:
    ESI_LockGuard(ESI_Lock* lock, const char* who) : lock_(lock)
    {
        if (lock_) esiLockObtain(lock_, who);
    }
    ~ESI_LockGuard()
    {
        if (lock_) esiLockRelease(lock_);
    }
    ESI_LockGuard(const ESI_LockGuard&) = delete;
    ESI_LockGuard& operator=(const ESI_LockGuard&) = delete;

private:
    ESI_Lock* lock_;
};
