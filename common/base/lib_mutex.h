// lib_mutex: a heap-allocated, non-recursive POSIX mutex.
#pragma once
#include <pthread.h>

#include "cv_thread_safety.h"

struct CV_CAPABILITY("mutex") DVMutex {
    pthread_mutex_t mutex;
};

DVMutex* mutexCreate();
void mutexLock(DVMutex* mutex) CV_ACQUIRE(mutex);
void mutexUnlock(DVMutex* mutex) CV_RELEASE(mutex);
void mutexDestroy(DVMutex* mutex);
// How many DVMutexes the calling thread holds now; a wait for I/O with one
// held is a fault (checked where the pipeline waits).
int mutexHeldCount();

// RAII guard for the common lock/unlock pair; a null mutex is a no-op.
class CV_SCOPED_CAPABILITY DVMutexGuard {
public:
    explicit DVMutexGuard(DVMutex* m) CV_ACQUIRE(m) : m_(m)
    {
        if (m_) mutexLock(m_);
    }
    ~DVMutexGuard() CV_RELEASE()
    {
        if (m_) mutexUnlock(m_);
    }
    DVMutexGuard(const DVMutexGuard&) = delete;
    DVMutexGuard& operator=(const DVMutexGuard&) = delete;

private:
    DVMutex* m_;
};
