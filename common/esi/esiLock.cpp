// esiLock: the ESI mutex.
#include "esiLock.h"

#include <cstdlib>

#include "esiUtil.h"

ESI_Lock* esiLockCreate(const char* name)
{
    ESI_Lock* lock = static_cast<ESI_Lock*>(esiMalloc(sizeof(ESI_Lock)));
    if (!lock) return nullptr;
    if (pthread_mutex_init(&lock->mutex.mutex, nullptr) != 0) {
        ESI_Esc e;
        esiError("ESI: esiLockCreate: unable to create lock '%s'", e(name));
        free(lock);
        return nullptr;
    }
    return lock;
}

// Locking and unlocking go through the DVMutex primitives, which keep the
// thread's count of held mutexes.
void esiLockObtain(ESI_Lock* lock, const char* who) CV_NO_THREAD_SAFETY_ANALYSIS
{
    (void)who;
    if (lock) mutexLock(&lock->mutex);
}

void esiLockRelease(ESI_Lock* lock) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (lock) mutexUnlock(&lock->mutex);
}

void esiLockDestroy(ESI_Lock* lock)
{
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex.mutex);
    free(lock);
}
