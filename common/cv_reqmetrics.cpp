// cv_reqmetrics: the request-metrics settings, their filters, the start
// and stop of a measured request and its trace line.
#include "cv_reqmetrics.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cv_log.h"
#include "cv_reqmetrics_internal.h"

// Keeps the settings that decide whether a request is measured, and does the measuring. Setters
// turn text into the fields of one CVReqMetrics; filters are built value by value and then handed
// to it, and it frees them. When a request starts, the flags and filters lead to null, a shared
// special correlator, or a new correlator from the request's pool, and only the last comes with a
// detail record holding the start time. When the request stops, that record and the request's
// correlator text give one trace line. The request counter is shared by the whole process.
DVMutex* reqMetricsMutex = nullptr;
int (*reqMetricsArmLoader)() = nullptr;

namespace {

// Creating new settings does not reset it, so the numbering runs on across configurations.
std::atomic<unsigned long> requestCounter {0};

// The process-wide special correlators (address "n/a", counters 0).
ReqMetricsCorrelator notInFilterCorrelator = {RM_CORRELATOR_NOT_IN_FILTER, "n/a", 0, 0, 0, 0};
ReqMetricsCorrelator logDisabledCorrelator = {RM_CORRELATOR_LOG_DISABLED, "n/a", 0, 0, 0, 0};
ReqMetricsCorrelator logDisabledNotInFilterCorrelator = {RM_CORRELATOR_LOG_DISABLED_NOT_IN_FILTER, "n/a", 0, 0, 0, 0};

constexpr int kMaxHostname = 128;

bool isTrue(const char* s) { return strcasecmp(s, "true") == 0; }

const char* orNull(const char* s) { return s ? s : "(null)"; }

void filterValuesDestroy(ReqMetricsFilterValue* v)
{
    while (v) {
        ReqMetricsFilterValue* next = v->next;
        free(v->fvalue);
        free(v);
        v = next;
    }
}

// A value matches when it equals the text, or when the text begins with
// the part of the value before a '*'.  Case-sensitive; null never matches.
int isStrMatched(const char* filter, const char* myname)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char f[512];
        char n[CV_LOG_ESCAPE_MAX];
        logTrace(cvLog, "cv_reqmetrics: isStrMatched: filter=%s, myname=%s", logEscape(f, sizeof f, filter),
                 logEscape(n, sizeof n, myname));
    }
    if (!filter || !myname) return 0;
    for (size_t i = 0;; i++) {
        if (filter[i] == '*') return 1;
        if (filter[i] == '\0') return myname[i] == '\0';
        // A text that ends first differs here, since its terminator meets a filter character, so
        // neither string is read past its end: "/app" against "/ap" stops at index 3.
        if (filter[i] != myname[i]) return 0;
    }
}

// The values are alternatives, so one enabled match is enough. A list that is empty or holds only
// disabled values matches nothing, and an enabled filter with such a list turns every request
// away.
int filterListMatches(const ReqMetricsFilterConfig* fconfig, const char* text)
{
    for (const ReqMetricsFilterValue* v = fconfig->filterList; v; v = v->next)
        if (v->fenable && isStrMatched(v->fvalue, text)) return 1;
    return 0;
}

bool filterIsKept(const CVReqMetrics* rm, const ReqMetricsFilterConfig* fconfig)
{
    if (rm->uriFilters == fconfig || rm->ipFilters == fconfig) return true;
    for (const ReqMetricsFilterConfig* f = rm->otherFilters; f; f = f->next)
        if (f == fconfig) return true;
    return false;
}

// Overwrites next, so fconfig must not be in the list already; reqMetricsAddFilterConfig checks
// that first.
void keepOther(CVReqMetrics* rm, ReqMetricsFilterConfig* fconfig)
{
    fconfig->next = rm->otherFilters;
    rm->otherFilters = fconfig;
}

void printFilters(const char* label, const ReqMetricsFilterConfig* f)
{
    logTrace(cvLog, "%s: type=%s, enable=%d", label, orNull(f->type), f->enable);
    for (const ReqMetricsFilterValue* v = f->filterList; v; v = v->next)
        logTrace(cvLog, "value=%s, enable=%d", orNull(v->fvalue), v->fenable);
}

}  // namespace

// Returns the first address of the host, IPv4 or IPv6, that converts to numeric text, as a copy
// the caller must free. The result is null for a null name, a failed lookup or when no address
// converts.
char* getIP(const char* hostname)
{
    if (!hostname) return nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    int ret = getaddrinfo(hostname, nullptr, &hints, &res);
    if (ret != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_reqmetrics: getIP: Failed to get address for [%s], ret %d", hostname, ret);
        return nullptr;
    }
    char* ip = nullptr;
    for (struct addrinfo* ai = res; ai && !ip; ai = ai->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_reqmetrics: getIP: Failed to get IP");
            continue;
        }
        ip = strdup(host);
    }
    freeaddrinfo(res);
    if (!ip && CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_reqmetrics: getIP: Failed to get IP for [%s]", hostname);
    return ip;
}

// Measuring starts off, and the log flag starts on but with the trace level at none, so no trace
// line appears until both measuring and the level are raised. If the host name or its address
// cannot be found, ip_address stays null and creation still succeeds.
CVReqMetrics* reqMetricsCreate()
{
    CVReqMetrics* rm = static_cast<CVReqMetrics*>(calloc(1, sizeof(CVReqMetrics)));
    if (!rm) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_reqmetrics: reqMetricsCreate: failed to create CVReqMetrics");
        return nullptr;
    }
    // The exchange succeeds only while the start time is still 0, so a time once set survives
    // later calls, even when two threads arrive together. The process ID below is stored anew on
    // each call.
    int64_t unset = 0;
    reqMetricsStartTime.compare_exchange_strong(unset, getTimeMillis());
    reqMetricsFirstPid.store(static_cast<long>(getpid()));

    rm->version = RM_CORRELATOR_VERSION;
    rm->traceLevel = RM_TRACE_NONE;
    rm->rmEnabled = 0;
    rm->armEnabled = 0;
    rm->logEnabled = 1;
    char hostname[kMaxHostname + 1];
    if (gethostname(hostname, sizeof hostname) == 0) {
        hostname[kMaxHostname] = '\0';
        rm->ip_address = getIP(hostname);
    }
    return rm;
}

int reqMetricsDestroy(CVReqMetrics* reqMetrics)
{
    if (!reqMetrics) return 0;
    free(reqMetrics->ip_address);
    reqMetricsFilterConfigDestroy(reqMetrics->uriFilters);
    reqMetricsFilterConfigDestroy(reqMetrics->ipFilters);
    // reqMetricsFilterConfigDestroy frees one filter and does not follow next, so the link is
    // saved before the call.
    for (ReqMetricsFilterConfig* f = reqMetrics->otherFilters; f;) {
        ReqMetricsFilterConfig* next = f->next;
        reqMetricsFilterConfigDestroy(f);
        f = next;
    }
    free(reqMetrics);
    return 1;
}

// Accepts a name in any case or its number, so "hops" and "1" both give RM_TRACE_HOPS. Unknown
// text leaves the level as it was and still returns 1; 0 is returned only for null arguments.
int reqMetricsSetTraceLevel(CVReqMetrics* reqMetrics, const char* tLevel)
{
    if (!reqMetrics || !tLevel) return 0;
    static const struct {
        const char* name;
        const char* number;
        int level;
    } levels[] = {{"NONE", "0", RM_TRACE_NONE},
                  {"HOPS", "1", RM_TRACE_HOPS},
                  {"PERF_DEBUG", "2", RM_TRACE_PERF_DEBUG},
                  {"DEBUG", "3", RM_TRACE_DEBUG}};
    for (const auto& l : levels) {
        if (strcasecmp(tLevel, l.name) == 0 || strcmp(tLevel, l.number) == 0) {
            reqMetrics->traceLevel = l.level;
            break;
        }
    }
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetTraceLevel: traceLevel=%d", reqMetrics->traceLevel);
    return 1;
}

// Only "true", in any case, turns this on; "yes" or "1" turns it off and still returns 1.
int reqMetricsSetRmEnabled(CVReqMetrics* reqMetrics, const char* enabled)
{
    if (!reqMetrics || !enabled) return 0;
    reqMetrics->rmEnabled = isTrue(enabled) ? 1 : 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetRmEnabled: rmEnabled=%d", reqMetrics->rmEnabled);
    return 1;
}

int reqMetricsSetLogEnabled(CVReqMetrics* reqMetrics, const char* enabled)
{
    if (!reqMetrics || !enabled) return 0;
    reqMetrics->logEnabled = isTrue(enabled) ? 1 : 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetLogEnabled: logEnabled=%d", reqMetrics->logEnabled);
    return 1;
}

// ARM comes on only if the text is "true", a loader has been set and the loader returns non-zero.
// The result is 1 even when loading fails: it tells that the setting was read, not that ARM is on.
int reqMetricsSetArmEnabled(CVReqMetrics* reqMetrics, const char* enabled)
{
    if (!reqMetrics || !enabled) return 0;
    reqMetrics->armEnabled = 0;
    if (isTrue(enabled) && reqMetricsArmLoader && reqMetricsArmLoader()) reqMetrics->armEnabled = 1;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetArmEnabled: armEnabled=%d", reqMetrics->armEnabled);
    return 1;
}

ReqMetricsFilterConfig* reqMetricsFilterConfigCreate()
{
    return static_cast<ReqMetricsFilterConfig*>(calloc(1, sizeof(ReqMetricsFilterConfig)));
}

int reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig* fconfig)
{
    if (!fconfig) return 0;
    free(fconfig->type);
    filterValuesDestroy(fconfig->filterList);
    free(fconfig);
    return 1;
}

int reqMetricsSetFiltersType(ReqMetricsFilterConfig* fconfig, const char* type)
{
    if (!fconfig || !type) return 0;
    // The copy is made before the old type is freed, so a failed allocation leaves the filter
    // unchanged.
    char* copy = strdup(type);
    if (!copy) return 0;
    free(fconfig->type);
    fconfig->type = copy;
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char t[256];
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetFiltersType: type=%s", logEscape(t, sizeof t, type));
    }
    return 1;
}

int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig* fconfig, const char* enableStr)
{
    if (!fconfig || !enableStr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null");
        return 0;
    }
    fconfig->enable = isTrue(enableStr) ? 1 : 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_reqmetrics: reqMetricsSetFiltersEnable: enable=%d", fconfig->enable);
    return 1;
}

int reqMetricsAddFilterValue(ReqMetricsFilterConfig* fconfig, const char* value, int enable)
{
    if (!fconfig || !value) return 0;
    // The caller's text (an attribute of the XML reader) is freed after
    // the call: the list keeps its own copy.
    ReqMetricsFilterValue* v = static_cast<ReqMetricsFilterValue*>(calloc(1, sizeof(ReqMetricsFilterValue)));
    if (!v) return 0;
    v->fvalue = strdup(value);
    if (!v->fvalue) {
        free(v);
        return 0;
    }
    v->fenable = enable;
    // New values go to the front, so the list runs in reverse order of adding. Since one match is
    // enough, the order does not affect the outcome.
    v->next = fconfig->filterList;
    fconfig->filterList = v;
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char t[512];
        logTrace(cvLog, "cv_reqmetrics: reqMetricsAddFilterValue: value=%s, enable=%d", logEscape(t, sizeof t, value),
                 enable);
    }
    return 1;
}

// Takes ownership of fconfig whenever both arguments are given, even for a type it does not
// install. The type must be set before the call, because it chooses the slot and is not looked at
// again.
int reqMetricsAddFilterConfig(CVReqMetrics* reqMetrics, ReqMetricsFilterConfig* fconfig)
{
    if (!reqMetrics || !fconfig) return 0;
    // Adding the same filter twice must change nothing: linking it again could make the list loop
    // or free the filter twice.
    if (filterIsKept(reqMetrics, fconfig)) return 1;
    ReqMetricsFilterConfig** slot = nullptr;
    if (fconfig->type && strcasecmp(fconfig->type, "URI") == 0)
        slot = &reqMetrics->uriFilters;
    else if (fconfig->type && strcasecmp(fconfig->type, "SOURCE_IP") == 0)
        slot = &reqMetrics->ipFilters;

    if (!slot) {
        // Not installed, but freed with the settings.
        keepOther(reqMetrics, fconfig);
    } else {
        // A second filter of the same type replaces the first, which is no longer used for
        // matching but is still freed with the settings.
        if (*slot) keepOther(reqMetrics, *slot);
        fconfig->next = nullptr;
        *slot = fconfig;
    }
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char t[256];
        logTrace(cvLog, "cv_reqmetrics: reqMetricsAddFilterConfig: type=%s, installed=%d",
                 logEscape(t, sizeof t, fconfig->type), slot ? 1 : 0);
    }
    return 1;
}

int reqMetricsPrintConfig(CVReqMetrics* rmConfig)
{
    if (!rmConfig) return 0;
    if (!CV_LOG_ON(CV_LOG_TRACE)) return 1;
    logTrace(cvLog, "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, ip=%s, pid=%1d",
             rmConfig->rmEnabled, rmConfig->armEnabled, rmConfig->logEnabled, rmConfig->traceLevel,
             orNull(rmConfig->ip_address), static_cast<int>(reqMetricsFirstPid.load()));
    if (rmConfig->uriFilters) printFilters("uriFilters", rmConfig->uriFilters);
    if (rmConfig->ipFilters) printFilters("ipFilters", rmConfig->ipFilters);
    return 1;
}

int reqMetricsGetTraceLevel(const CVReqMetrics* reqMetrics) { return reqMetrics ? reqMetrics->traceLevel : 0; }

int reqMetricsIsRmEnabled(const CVReqMetrics* reqMetrics) { return reqMetrics ? reqMetrics->rmEnabled : 0; }

int reqMetricsIsArmEnabled(const CVReqMetrics* reqMetrics) { return reqMetrics ? reqMetrics->armEnabled : 0; }

const char* reqMetricsGetIP(const CVReqMetrics* reqMetrics) { return reqMetrics ? reqMetrics->ip_address : nullptr; }

int reqMetricsIsTraceEnabled(const CVReqMetrics* reqMetrics)
{
    return reqMetrics && reqMetrics->traceLevel >= RM_TRACE_HOPS ? 1 : 0;
}

// The flag alone is not enough: with logEnabled 1 and the trace level at none, the log still
// counts as off.
int reqMetricsIsLogEnabled(const CVReqMetrics* reqMetrics)
{
    return reqMetrics && reqMetrics->logEnabled && reqMetrics->traceLevel >= RM_TRACE_HOPS ? 1 : 0;
}

unsigned long reqMetricsGetRequestCounter()
{
    DVMutexGuard guard(reqMetricsMutex);
    return requestCounter.fetch_add(1);
}

int reqMetricsIsInFilters(const CVReqMetrics* reqMetrics, const CVRequestInfo* info)
{
    if (!reqMetrics || !info) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "cv_reqmetrics: reqMetricsIsInFilters: reqmetrics config or requestInfo is NULL");
        return 0;
    }
    const ReqMetricsFilterConfig* ipf = reqMetrics->ipFilters;
    const ReqMetricsFilterConfig* urif = reqMetrics->uriFilters;
    if (ipf && ipf->enable && !filterListMatches(ipf, info->extReqInfo.remoteAddr)) return 0;
    if (urif && urif->enable && !filterListMatches(urif, info->uri)) return 0;
    return 1;
}

// Null means that an argument is missing, measuring is off or no correlator could be made. The
// filters are run even when the log is off, so that the result tells the two disabled cases apart.
// The special correlators are shared by all requests, so a caller must neither change nor free
// them.
ReqMetricsCorrelator* reqMetricsReqStart(CVReqMetrics* rmConfig, CVRequestInfo* reqInfo)
{
    if (!rmConfig || !reqInfo) return nullptr;
    int64_t procTime = getMyProcessTime();
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char h[256], u[1024], a[128], r[256];
        logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStart: hostname=%s, uri=%s, remoteAddr=%s, remoteHost=%s",
                 logEscape(h, sizeof h, reqInfo->hostname), logEscape(u, sizeof u, reqInfo->uri),
                 logEscape(a, sizeof a, reqInfo->extReqInfo.remoteAddr),
                 logEscape(r, sizeof r, reqInfo->extReqInfo.remoteHost));
    }
    if (!reqMetricsIsRmEnabled(rmConfig)) {
        if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStart: reqMetrics is not enabled");
        return nullptr;
    }
    if (!reqMetricsIsLogEnabled(rmConfig)) {
        if (reqMetricsIsInFilters(rmConfig, reqInfo)) {
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled");
            return &logDisabledCorrelator;
        }
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled and not pass filter");
        return &logDisabledNotInFilterCorrelator;
    }
    if (!reqMetricsIsInFilters(rmConfig, reqInfo)) {
        if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStart: not pass filter");
        return &notInFilterCorrelator;
    }

    // The start is read before the correlator is built, so the time spent building it counts
    // towards the request.
    int64_t now = getTimeMillis();
    // Without a pool the correlator would outlive the request.
    ReqMetricsCorrelator* corr = reqInfo->pool
        ? reqMetricsCorrelatorCreate(reqInfo->pool, rmConfig->version, rmConfig->ip_address, getMyProcessID(),
                                     reqMetricsGetRequestCounter(), procTime)
        : nullptr;
    if (!corr) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_reqmetrics: reqMetricsReqStart: null correlator created");
        return nullptr;
    }
    corr->eventctr++;
    // Only this path sets the detail record. writeRmTraceLog writes nothing for a request without
    // one, which keeps filtered requests out of the trace.
    reqInfo->rmDetail = reqMetricsDetailCreate(reqInfo->pool);
    reqMetricsDetailSetTime(reqInfo->rmDetail, now);
    return corr;
}

// Returns 1 only when a line was written; a correlator text equal to RM_FILTER_OUT suppresses it.
// Without a parent, the current correlator is shown in both places.
int writeRmTraceLog(const CVRequestInfo* reqInfo, const char* parent, const char* current)
{
    if (!reqInfo || !current || strcmp(current, RM_FILTER_OUT) == 0) return 0;
    const ReqMetricsDetail* detail = reqInfo->rmDetail;
    if (!detail) return 0;  // no start time to measure from
    if (!parent) parent = current;
    long elapsed = static_cast<long>(getTimeMillis() - detail->startTime);
    char uri[CV_LOG_ESCAPE_MAX];
    logAt(CV_LOG_UNCOND, cvLog, " parent:%s - current:%s type=%s detail=%s elapsed=%ld bytesIn=%ld bytesOut=%ld",
          parent, current, "HTTP", logEscape(uri, sizeof uri, reqInfo->uri), elapsed, detail->bytesIn,
          detail->bytesOut);
    return 1;
}

// Works from what the request carries, not from the result of reqMetricsReqStart: pmirmCorrelator
// must be filled in before this call, or no line is written. The result is 1 even then.
int reqMetricsReqStop(CVReqMetrics* rmConfig, CVRequestInfo* reqInfo)
{
    if (!rmConfig || !reqInfo) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_reqmetrics: reqMetricsReqStop");
    if (reqMetricsIsLogEnabled(rmConfig)) writeRmTraceLog(reqInfo, nullptr, reqInfo->extReqInfo.pmirmCorrelator);
    return 1;
}
