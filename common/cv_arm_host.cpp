// cv_arm_host: the host adapter's once-per-process ARM registration.
#include "cv_arm_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Created once and destroyed at shut-down; the pointer is published after
// the registration so that a reader that sees it sees the handles too.
std::atomic<armInitArgs_t*> hostInitArgs {nullptr};
std::mutex hostInitMutex;

armInitArgs_t* createInitArgs(const char* instanceName)
{
    armInitArgs_t* a = armCreate();
    if (a == nullptr) return nullptr;
    char id[16];
    snprintf(id, sizeof id, "%.10d", armGetPID());
    a->instanceName = strdup(instanceName != nullptr ? instanceName : "");
    a->instanceID = strdup(id);
    _armInitialize(a);
    return a;
}

}  // namespace

armInitArgs_t* armHostInitArgs(const char* instanceName)
{
    armInitArgs_t* a = hostInitArgs.load(std::memory_order_acquire);
    if (a != nullptr) return a;
    std::lock_guard<std::mutex> guard(hostInitMutex);
    a = hostInitArgs.load(std::memory_order_relaxed);
    if (a == nullptr) {
        a = createInitArgs(instanceName);
        hostInitArgs.store(a, std::memory_order_release);
    }
    return a;
}

armInitArgs_t* armHostCurrentInitArgs() { return hostInitArgs.load(std::memory_order_acquire); }

void armHostTerminate()
{
    armInitArgs_t* a = hostInitArgs.exchange(nullptr);
    if (a == nullptr) return;
    _armUnInitialize(a);
    armDestroy(a);
}
