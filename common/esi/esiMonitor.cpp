// esiMonitor: the monitor setting (see the header).
#include "esiMonitor.h"

#include <atomic>

#include "esiUtil.h"

namespace {

std::atomic<int> enabled {0};

}  // namespace

int esiMonitorInit(int enable)
{
    esiTrace("ESI: esiMonitorInit");
    enabled.store(enable ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

int esiMonitorStartIfNotStarted(void* cbArg)
{
    (void)cbArg;
    return 0;
}

void esiMonitorClean() { esiDebug("ESI: esiMonitorClean"); }

int esiMonitorIsEnabled() { return enabled.load(std::memory_order_relaxed); }
