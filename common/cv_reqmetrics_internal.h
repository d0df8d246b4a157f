// cv_reqmetrics_internal: process-wide request-metrics values shared by
// the settings and the correlator sources.  Not for other modules.
#pragma once
#include <atomic>
#include <cstdint>

// Text of the correlator of requests that fail the filters.
#define RM_FILTER_OUT "filterOut"

// Milliseconds since 1970 when the first settings object was created; 0
// before.
extern std::atomic<int64_t> reqMetricsStartTime;
// Process id of the process that created the settings.
extern std::atomic<long> reqMetricsFirstPid;
