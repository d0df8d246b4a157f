// cv_reqmetrics: request metrics.  For every request that passes the
// configured filters a correlator naming this process and the request is
// created; its text goes to the back end in the header "rmcorrelator", the
// body bytes of both directions are counted, and when the request ends one
// trace line with the elapsed time is written.  Requests that fail the
// filters carry the text "filterOut".  The settings object also switches
// the ARM instrumentation on and off.
//
// Use by the pipeline:
//   corr = reqMetricsReqStart(rm, reqInfo);        // also sets reqInfo->rmDetail
//   reqInfo->rmCorrelator = corr;
//   if (corr) reqInfo->extReqInfo.pmirmCorrelator =
//                 reqMetricsCorrelatorGetString(reqInfo->pool, corr);
//   ... reqMetricsDetailAddBytesIn / AddBytesOut / SetRc on reqInfo->rmDetail
//   reqMetricsReqStop(rm, reqInfo);                 // when the request ends
#pragma once
#include <cstdint>
#include <sys/types.h>

#include "cv_request_info.h"
#include "lib_mpool.h"
#include "lib_mutex.h"

// Trace levels.
enum {
    RM_TRACE_NONE = 0,
    RM_TRACE_HOPS = 1,
    RM_TRACE_PERF_DEBUG = 2,
    RM_TRACE_DEBUG = 3
};

// Correlator versions: ordinary correlators carry RM_CORRELATOR_VERSION,
// the three process-wide special correlators the negative ones.
#define RM_CORRELATOR_VERSION 1
#define RM_CORRELATOR_NOT_IN_FILTER (-1)
#define RM_CORRELATOR_LOG_DISABLED (-2)
#define RM_CORRELATOR_LOG_DISABLED_NOT_IN_FILTER (-3)

struct ReqMetricsFilterValue {
    char* fvalue;  // owned copy
    int fenable;   // 1 when this value takes part
    ReqMetricsFilterValue* next;
};

struct ReqMetricsFilterConfig {
    int enable;                         // 1 when the list is in force
    char* type;                         // owned: "URI" or "SOURCE_IP"
    ReqMetricsFilterValue* filterList;  // newest first
    ReqMetricsFilterConfig* next;       // chain of lists kept but not installed
};

struct CVReqMetrics {
    int version;       // RM_CORRELATOR_VERSION
    char* ip_address;  // owned numeric address of this host, or null
    int traceLevel;    // RM_TRACE_*
    int rmEnabled;
    int armEnabled;
    int logEnabled;                      // the trace line is written (with traceLevel >= 1)
    ReqMetricsFilterConfig* uriFilters;  // owned, or null
    ReqMetricsFilterConfig* ipFilters;   // owned, or null
    // Lists handed over but not installed (unknown type, replaced by a
    // later list of the same type): owned here so that they are freed with
    // the settings while a parser that still points at one stays valid.
    ReqMetricsFilterConfig* otherFilters;
};

struct ReqMetricsCorrelator {
    int version;
    const char* ip_address;  // shared with the settings (not owned)
    long pid;
    int64_t startTime;  // process start time, ms since 1970
    unsigned long reqctr;
    long eventctr;
};

struct ReqMetricsDetail {
    int64_t startTime;  // ms since 1970 when the request started
    long bytesIn;       // request body bytes sent to the back end
    long bytesOut;      // response body bytes written to the client
    int rc;             // the request's result code
};

// Guards the request counter; created by corvidInit (null until then, the
// counter is atomic as well so that early callers stay safe).
extern DVMutex* reqMetricsMutex;

// ARM loader called by reqMetricsSetArmEnabled for "true" (1 loaded, 0
// not).  Installed by the ARM module; while it is null ARM stays off.
extern int (*reqMetricsArmLoader)();

// Settings object.
CVReqMetrics* reqMetricsCreate();
int reqMetricsDestroy(CVReqMetrics* reqMetrics);

// Setters used by the configuration parser: 0 for a null object or value,
// 1 otherwise.
int reqMetricsSetTraceLevel(CVReqMetrics* reqMetrics, const char* tLevel);
int reqMetricsSetRmEnabled(CVReqMetrics* reqMetrics, const char* enabled);
int reqMetricsSetLogEnabled(CVReqMetrics* reqMetrics, const char* enabled);
int reqMetricsSetArmEnabled(CVReqMetrics* reqMetrics, const char* enabled);

// Filter lists.  A list belongs to its creator until reqMetricsAddFilterConfig
// takes it over (always, for a non-null pair of arguments): from then on
// the settings object frees it.  Adding the same list again is harmless.
ReqMetricsFilterConfig* reqMetricsFilterConfigCreate();
int reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig* fconfig);
int reqMetricsSetFiltersType(ReqMetricsFilterConfig* fconfig, const char* type);
int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig* fconfig, const char* enableStr);
// Puts a copy of `value` at the front of the list; 0 for null arguments
// or when memory runs out.
int reqMetricsAddFilterValue(ReqMetricsFilterConfig* fconfig, const char* value, int enable);
// Installs the list as uriFilters ("URI") or ipFilters ("SOURCE_IP"),
// type compared ignoring case; 0 for null arguments.
int reqMetricsAddFilterConfig(CVReqMetrics* reqMetrics, ReqMetricsFilterConfig* fconfig);
// Logs the settings at trace level.
int reqMetricsPrintConfig(CVReqMetrics* rmConfig);

// Queries (0 or null for a null object).
int reqMetricsGetTraceLevel(const CVReqMetrics* reqMetrics);
int reqMetricsIsRmEnabled(const CVReqMetrics* reqMetrics);
int reqMetricsIsArmEnabled(const CVReqMetrics* reqMetrics);
const char* reqMetricsGetIP(const CVReqMetrics* reqMetrics);
int reqMetricsIsTraceEnabled(const CVReqMetrics* reqMetrics);
int reqMetricsIsLogEnabled(const CVReqMetrics* reqMetrics);

// Returns the request counter and increments it.
unsigned long reqMetricsGetRequestCounter();

// 1 when the request passes the filters in force.
int reqMetricsIsInFilters(const CVReqMetrics* reqMetrics, const CVRequestInfo* info);

// The request's correlator (possibly a special one) or null; for a measured
// request also creates reqInfo->rmDetail in the request's pool.
ReqMetricsCorrelator* reqMetricsReqStart(CVReqMetrics* rmConfig, CVRequestInfo* reqInfo);
// Writes the trace line when it is on; 1, or 0 for null arguments.
int reqMetricsReqStop(CVReqMetrics* rmConfig, CVRequestInfo* reqInfo);
// Writes the trace line of one request: nothing for a null or "filterOut"
// current correlator; a null parent means the current one.  1 when written.
int writeRmTraceLog(const CVRequestInfo* reqInfo, const char* parent, const char* current);

// Correlators: from the pool, or from the heap (free() it) when mpool is null.
ReqMetricsCorrelator* reqMetricsCorrelatorCreate(DVMemPool* mpool, int version, const char* ip, long pid,
                                                 unsigned long reqCtr, int64_t time);
// The correlator text (at most 199 characters) from the pool (heap, free()
// it, when mpool is null): "filterOut" for version -1; null for a null
// correlator, for versions -2 and -3 and when memory runs out.
char* reqMetricsCorrelatorGetString(DVMemPool* mpool, const ReqMetricsCorrelator* correlator);
int64_t reqMetricsCorrelatorGetTime(const ReqMetricsCorrelator* correlator);
unsigned long reqMetricsCorrelatorGetReqCtr(const ReqMetricsCorrelator* correlator);
long reqMetricsCorrelatorGetEventCtr(const ReqMetricsCorrelator* correlator);
const char* reqMetricsCorrelatorGetIP(const ReqMetricsCorrelator* correlator);

// Details: all zero, from the pool (heap, free() it, when mpool is null).
ReqMetricsDetail* reqMetricsDetailCreate(DVMemPool* mpool);
int reqMetricsDetailSetTime(ReqMetricsDetail* detail, int64_t time);
int reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, long bytes);
int reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, long bytes);
int reqMetricsDetailSetRc(ReqMetricsDetail* detail, int rc);

// Time of day in milliseconds since 1970.
int64_t getTimeMillis();
// This process's id and metrics start time, cached on first use.
long getMyProcessID();
int64_t getMyProcessTime();
// Numeric address of `hostname` as an owned heap string (free()), or null.
char* getIP(const char* hostname);
