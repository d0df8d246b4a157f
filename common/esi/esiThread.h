// esiThread: detached threads for the invalidation monitors.
#pragma once
#include <pthread.h>

typedef void* (*ESI_RunFcn)(void* args);

struct ESI_Thread {
    pthread_t handle;
};

// Starts a detached thread running run(args); null when it cannot start.
ESI_Thread* esiThreadCreate(ESI_RunFcn run, void* args);
// Frees the record; a detached thread needs nothing else.
void esiThreadDestroy(ESI_Thread* thread);
