// cv_reqmetrics_correlator: request-metrics correlators and details, the
// process identity they carry, and the millisecond clock.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_reqmetrics_internal.h"

namespace {

// Supplies the identity and timing values of request metrics and builds the records that carry
// them. The process id and process start time are looked up on first use and then served from the
// atomics below, which threads share without a lock. Correlators and details are plain structs
// taken from the given pool, or from malloc when there is none, so the pool argument decides who
// releases them. A correlator is filled once at creation and later rendered to text, while a
// detail keeps accumulating byte counts and the result code as its request proceeds.
std::atomic<long> cachedPid {0};
std::atomic<bool> procTimeSet {false};
std::atomic<int64_t> cachedProcTime {0};

// Largest correlator text, terminator included.
constexpr int kCorrelatorTextSize = 200;

}  // namespace

std::atomic<int64_t> reqMetricsStartTime {0};
std::atomic<long> reqMetricsFirstPid {0};

int64_t getTimeMillis()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds are widened to 64 bits before the multiplication so that the product cannot overflow
    // a narrower time type. Microseconds are cut, not rounded: 12 s and 345678 us give 12345.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
}

long getMyProcessID()
{
    long pid = cachedPid.load(std::memory_order_relaxed);
    // Zero means not looked up yet. Threads racing here store the same id, so relaxed ordering is
    // enough.
    if (pid == 0) {
        pid = static_cast<long>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int64_t getMyProcessTime()
{
    if (procTimeSet.load(std::memory_order_acquire)) return cachedProcTime.load(std::memory_order_relaxed);
    // The process that created the settings counts from the metrics start
    // time; any other process from its first use.
    int64_t t = getMyProcessID() == reqMetricsFirstPid.load() ? reqMetricsStartTime.load() : getTimeMillis();
    // The time must be stored before the flag: the release store pairs with the acquire load
    // above, so a thread that sees the flag set also sees the time.
    cachedProcTime.store(t, std::memory_order_relaxed);
    procTimeSet.store(true, std::memory_order_release);
    return t;
}

ReqMetricsCorrelator* reqMetricsCorrelatorCreate(DVMemPool* mpool, int version, const char* ip, long pid,
                                                 unsigned long reqCtr, int64_t time)
{
    ReqMetricsCorrelator* c = mpool
        ? static_cast<ReqMetricsCorrelator*>(mpoolAlloc(mpool, sizeof(ReqMetricsCorrelator)))
        : static_cast<ReqMetricsCorrelator*>(malloc(sizeof(ReqMetricsCorrelator)));
    if (!c) return nullptr;
    c->version = version;
    // Only the pointer is kept, so the address string must outlive the correlator.
    c->ip_address = ip;
    c->pid = pid;
    c->startTime = time;
    c->reqctr = reqCtr;
    c->eventctr = 0;
    return c;
}

char* reqMetricsCorrelatorGetString(DVMemPool* mpool, const ReqMetricsCorrelator* correlator)
{
    if (!correlator) return nullptr;
    if (correlator->version == RM_CORRELATOR_LOG_DISABLED ||
        correlator->version == RM_CORRELATOR_LOG_DISABLED_NOT_IN_FILTER)
        return nullptr;
    // A copy is returned rather than the literal, so the caller can free it just like formatted
    // text when there is no pool.
    if (correlator->version == RM_CORRELATOR_NOT_IN_FILTER)
        return mpool ? mpoolStrdup(mpool, RM_FILTER_OUT) : strdup(RM_FILTER_OUT);

    char* text = mpool ? static_cast<char*>(mpoolAlloc(mpool, kCorrelatorTextSize))
                       : static_cast<char*>(malloc(kCorrelatorTextSize));
    if (!text) return nullptr;
    // Longer text is cut at 199 characters plus terminator. Version 1 with no address, time 5000,
    // pid 42 and counter 7 gives "ver=1,ip=(null),time=5000,pid=42,reqid=7,event=0".
    snprintf(text, kCorrelatorTextSize, "ver=%d,ip=%s,time=%lld,pid=%ld,reqid=%lu,event=%ld", correlator->version,
             correlator->ip_address ? correlator->ip_address : "(null)", static_cast<long long>(correlator->startTime),
             correlator->pid, correlator->reqctr, correlator->eventctr);
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_reqmetrics: reqMetricsCorrelatorGetString %s", text);
    return text;
}

int64_t reqMetricsCorrelatorGetTime(const ReqMetricsCorrelator* correlator)
{
    return correlator ? correlator->startTime : 0;
}

unsigned long reqMetricsCorrelatorGetReqCtr(const ReqMetricsCorrelator* correlator)
{
    return correlator ? correlator->reqctr : 0;
}

long reqMetricsCorrelatorGetEventCtr(const ReqMetricsCorrelator* correlator)
{
    return correlator ? correlator->eventctr : 0;
}

const char* reqMetricsCorrelatorGetIP(const ReqMetricsCorrelator* correlator)
{
    return correlator ? correlator->ip_address : nullptr;
}

ReqMetricsDetail* reqMetricsDetailCreate(DVMemPool* mpool)
{
    ReqMetricsDetail* d = mpool ? static_cast<ReqMetricsDetail*>(mpoolAlloc(mpool, sizeof(ReqMetricsDetail)))
                                : static_cast<ReqMetricsDetail*>(malloc(sizeof(ReqMetricsDetail)));
    if (!d) return nullptr;
    // malloc leaves memory uninitialised, and the byte counters are added to later, so they must
    // start at zero.
    d->startTime = 0;
    d->bytesIn = 0;
    d->bytesOut = 0;
    d->rc = 0;
    return d;
}

int reqMetricsDetailSetTime(ReqMetricsDetail* detail, int64_t time)
{
    if (!detail) return 0;
    detail->startTime = time;
    return 1;
}

int reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, long bytes)
{
    if (!detail) return 0;
    // Adds to a running total, so it may be called once per piece: 100 and then 50 leave 150.
    detail->bytesIn += bytes;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsDetailAddBytesIn: bytes=%ld, bytesIn=%ld", bytes, detail->bytesIn);
    return 1;
}

int reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, long bytes)
{
    if (!detail) return 0;
    detail->bytesOut += bytes;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsDetailAddBytesOut: bytes=%ld, bytesOut=%ld", bytes, detail->bytesOut);
    return 1;
}

int reqMetricsDetailSetRc(ReqMetricsDetail* detail, int rc)
{
    if (!detail) return 0;
    // Overwrites the earlier code, so the last call wins.
    detail->rc = rc;
    return 1;
}
