// lib_mutex: a heap-allocated, non-recursive POSIX mutex.
#pragma once
#include <pthread.h>

struct DVMutex {
    pthread_mutex_t mutex;
};

DVMutex* mutexCreate();
void mutexLock(DVMutex* mutex);
void mutexUnlock(DVMutex* mutex);
void mutexDestroy(DVMutex* mutex);

// RAII guard for the common lock/unlock pair; a null mutex is a no-op.
class DVMutexGuard {
public:
    explicit DVMutexGuard(DVMutex* m) : m_(m)
    {
        if (m_) mutexLock(m_);
    }
    ~DVMutexGuard()
    {
        if (m_) mutexUnlock(m_);
    }
    DVMutexGuard(const DVMutexGuard&) = delete;
    DVMutexGuard& operator=(const DVMutexGuard&) = delete;

private:
    DVMutex* m_;
};
