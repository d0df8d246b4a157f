// cv_stats: the counters operators read (status page, metrics).  Counting
// on the request path takes no lock: each counter is split into shards,
// one per group of threads, each on its own cache line, and the shards
// are summed when the counters are read.
//
// Records are process-wide and keyed by name (cluster and server; cluster,
// server, protocol, host and port for a transport), so counting carries on
// across configuration generations.  A generation's servers and transports
// point at their records from before it is published (statsAttachConfig,
// under configMutex); records are never freed.  statsMutex guards the
// registry; it is taken when a generation is attached and when counters
// are listed, never by a request.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct CVConfig;

constexpr int kStatsShards = 16;
// Result codes counted one by one (CV_RC_* values below this).
constexpr int kStatsCodes = 25;
// Upper bounds (microseconds) of the back-end exchange latency buckets;
// one more bucket takes the rest.
constexpr uint64_t kStatsLatencyBoundsUs[] = {500,    1000,   2500,   5000,    10000,   25000,   50000,
                                              100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
constexpr int kStatsLatencyBuckets = sizeof(kStatsLatencyBoundsUs) / sizeof(kStatsLatencyBoundsUs[0]);

struct alignas(64) CVServerCounts {
    std::atomic<uint64_t> requests;                   // exchanges started with the server
    std::atomic<uint64_t> successes;                  // exchanges that ended with an answer relayed
    std::atomic<uint64_t> failovers;                  // requests that went on to another server after this one
    std::atomic<uint64_t> markDowns;                  // times the server was marked down
    std::atomic<uint64_t> returns;                    // times a down server was marked up again
    std::atomic<uint64_t> failures[kStatsCodes + 1];  // by result code; the last: any other
    std::atomic<uint64_t> latency[kStatsLatencyBuckets + 1];
    std::atomic<uint64_t> latencySumUs;
};

struct CVServerStats {
    std::string cluster;
    std::string server;
    CVServerCounts shard[kStatsShards];
};

struct alignas(64) CVTransportCounts {
    std::atomic<uint64_t> opened;       // new connections
    std::atomic<uint64_t> reused;       // connections taken from the idle pool
    std::atomic<uint64_t> closedStale;  // pooled connections found too old or closed
};

struct CVTransportStats {
    std::string cluster;
    std::string server;
    std::string protocol;  // "http" or "https"
    std::string host;
    int port;
    CVTransportCounts shard[kStatsShards];
};

// Sums of a record's shards.
struct CVServerCountsSum {
    uint64_t requests, successes, failovers, markDowns, returns;
    uint64_t failures[kStatsCodes + 1];
    uint64_t latency[kStatsLatencyBuckets + 1];  // per bucket, not cumulative
    uint64_t latencySumUs;
};
struct CVTransportCountsSum {
    uint64_t opened, reused, closedStale;
};

// Process-wide values.
struct CVProcessStats {
    uint64_t configLoads;      // generations loaded (the first included)
    uint64_t configFailures;   // reloads that kept the old generation
    time_t lastReloadTime;     // 0: none yet
    int lastReloadOk;          // 1: the last load succeeded
    uint64_t requestsNoRoute;  // requests left to the web server without a route
};

// Counting is on unless CORVID_COUNTERS=0 was in the environment when the
// filter started (statsInit).
extern bool statsEnabled;
void statsInit();

// The shard of the calling thread.
int statsShard();

inline CVServerCounts* statsServerShard(CVServerStats* s) { return s ? &s->shard[statsShard()] : nullptr; }
inline void statsAdd(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

void statsServerRequest(CVServerStats* s);
// The end of one exchange with result code rc after `us` microseconds.
void statsServerOutcome(CVServerStats* s, int rc, uint64_t us);
void statsServerFailover(CVServerStats* s);
void statsServerMarkedDown(CVServerStats* s);
void statsServerReturned(CVServerStats* s);
void statsTransportOpened(CVTransportStats* s);
void statsTransportReused(CVTransportStats* s);
void statsTransportClosedStale(CVTransportStats* s);
void statsNoRoute();
// A configuration load: ok 1 when it became the current generation.
void statsConfigLoad(int ok, time_t when);

// Points the generation's servers and transports at their records (made
// when new).  The caller holds configMutex; the generation is not yet
// published.
void statsAttachConfig(CVConfig* config);

void statsServerSum(const CVServerStats* s, CVServerCountsSum* out);
void statsTransportSum(const CVTransportStats* s, CVTransportCountsSum* out);
void statsProcessRead(CVProcessStats* out);

// The ESI cache's figures.  statsEsiCacheRead is the hook the ESI
// processor sets when it starts (null: no ESI lines are shown); it fills
// *out and answers 1.
struct CVEsiCacheStats {
    uint64_t entries, bytes, hits, misses, evictions, invalidations;
};
extern int (*statsEsiCacheRead)(CVEsiCacheStats* out);

// The label value of a counted result code ("server_failed"); null for the
// numbers that are no code and for the last bucket, which count as "other".
const char* statsCodeName(int index);
