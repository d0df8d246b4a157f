// esiThread: detached threads.
#include "esiThread.h"

#include <cstdlib>

#include "esiUtil.h"

// Starts detached threads and returns a heap record holding the handle; since a detached thread is
// not joined, esiThreadDestroy only frees that record and does not stop the thread.
ESI_Thread* esiThreadCreate(ESI_RunFcn run, void* args)
{
    if (!run) return nullptr;
    ESI_Thread* t = static_cast<ESI_Thread*>(esiMalloc(sizeof(ESI_Thread)));
    if (!t) return nullptr;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(t);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&t->handle, &attr, run, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error number instead of setting errno, so rc is what gets
        // logged.
        esiError("ESI: esiThreadCreate: unable to create thread: %d", rc);
        free(t);
        return nullptr;
    }
    return t;
}

void esiThreadDestroy(ESI_Thread* thread) { free(thread); }
