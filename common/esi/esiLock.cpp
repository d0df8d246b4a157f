// esiLock: the ESI mutex.
#include "esiLock.h"

#include <cstdlib>

#include "esiUtil.h"

ESI_Lock* esiLockCreate(const char* name)
{
    ESI_Lock* lock = static_cast<ESI_Lock*>(esiMalloc(sizeof(ESI_Lock)));
    if (!lock) return nullptr;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        ESI_Esc e;
        esiError("ESI: esiLockCreate: unable to create lock '%s'", e(name));
        free(lock);
        return nullptr;
    }
    return lock;
}

void esiLockObtain(ESI_Lock* lock, const char* who)
{
    (void)who;
    if (lock) pthread_mutex_lock(&lock->mutex);
}

void esiLockRelease(ESI_Lock* lock)
{
    if (lock) pthread_mutex_unlock(&lock->mutex);
}

void esiLockDestroy(ESI_Lock* lock)
{
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}
