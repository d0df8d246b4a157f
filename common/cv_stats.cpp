// cv_stats: lock-free counting on the request path, summed when read.
#include "cv_stats.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "cv_config.h"
#include "cv_rc.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"

// Counts server exchanges, connections and configuration loads with relaxed atomic adds, and sums
// them for a reader. statsAttachConfig finds or makes a record under statsMutex and stores its
// address in the server or transport; from then on the counting functions go through that address
// without a lock. A thread adds to the shard statsShard gave it, and the sum functions add the
// shards together. statsEnabled is a plain bool, so statsInit has to run before other threads
// count.
bool statsEnabled = true;
int (*statsEsiCacheRead)(CVEsiCacheStats* out) = nullptr;

namespace {

std::mutex statsMutex;  // guards the two registries
// The records live until the process ends, as the generations that point at
// them do: they are never destroyed at exit, when a detached thread (an
// invalidation monitor) may still count into one.
using ServerRegistry = std::map<std::pair<std::string, std::string>, std::unique_ptr<CVServerStats>>;
using TransportRegistry =
    std::map<std::tuple<std::string, std::string, std::string, std::string, int>, std::unique_ptr<CVTransportStats>>;
ServerRegistry& serverRegistry = *new ServerRegistry;
TransportRegistry& transportRegistry = *new TransportRegistry;

std::atomic<uint64_t> configLoads {0};
std::atomic<uint64_t> configFailures {0};
std::atomic<int64_t> lastReloadTime {0};
std::atomic<int> lastReloadOk {0};

// The alignment also pads the struct to 64 bytes, so neighbours in the array never share a cache
// line and threads on different shards do not slow each other down.
struct alignas(64) NoRouteShard {
    std::atomic<uint64_t> n;
};
NoRouteShard noRoute[kStatsShards];

std::atomic<unsigned> nextShard {0};

// The bounds are inclusive: 500 us falls in bucket 0, 501 us in bucket 1. Anything above the last
// bound, such as 10000001 us, runs off the table and gives kStatsLatencyBuckets (14), the extra
// slot of the latency array.
int latencyBucket(uint64_t us)
{
    int b = 0;
    while (b < kStatsLatencyBuckets && us > kStatsLatencyBoundsUs[b]) ++b;
    return b;
}

uint64_t load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// Label values of the result codes; null for numbers that are no code.
const char* const kCodeNames[kStatsCodes] = {"ok",
                                             "not_handled",
                                             "server_failed",
                                             "internal_error",
                                             "not_found",
                                             "no_resources",
                                             "bad_request",
                                             "client_error",
                                             "server_busy",
                                             "post_too_large",
                                             "retry_elsewhere",
                                             "server_io_error",
                                             "untrusted_proxy",
                                             "server_failed_no_retry",
                                             "timed_out",
                                             "timed_out_mark_down",
                                             "no_route",
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             "pt_updated",
                                             "pt_not_updated"};

// Runs with statsMutex held by statsAttachConfig, once for the plain and once for the secure list.
// Transports with the same cluster, server, protocol, host and port share one record.
void attachTransports(CVServer* server, const std::string& cluster, bool secure)
{
    void* it = nullptr;
    for (CVTransport* t = secure ? serverGetFirstSSLTransport(server, &it) : serverGetFirstTransport(server, &it); t;
         t = secure ? serverGetNextSSLTransport(server, &it) : serverGetNextTransport(server, &it)) {
        std::string host = transportGetHostname(t) ? transportGetHostname(t) : "";
        std::string proto = transportIsSecure(t) ? "https" : "http";
        std::string name = serverGetName(server) ? serverGetName(server) : "";
        auto key = std::make_tuple(cluster, name, proto, host, transportGetPort(t));
        auto& slot = transportRegistry[key];
        if (!slot) {
            slot = std::make_unique<CVTransportStats>();
            slot->cluster = cluster;
            slot->server = name;
            slot->protocol = proto;
            slot->host = host;
            slot->port = transportGetPort(t);
        }
        // The registry keeps ownership. Map nodes do not move when entries are added, and the
        // record sits behind a unique_ptr, so this address stays good through later attaches.
        t->stats = slot.get();
    }
}

}  // namespace

void statsInit()
{
    // Only the exact text "0" turns counting off; an unset variable or a value such as "false"
    // leaves it on.
    const char* v = getenv("CORVID_COUNTERS");
    statsEnabled = !(v && strcmp(v, "0") == 0);
}

int statsShard()
{
    // A thread draws its number at its first call and keeps it. The 1st thread gets shard 0, the
    // 16th shard 15 and the 17th shard 0 again, so a shard can have several writers and its
    // counters must stay atomic.
    thread_local int shard = static_cast<int>(nextShard.fetch_add(1, std::memory_order_relaxed) % kStatsShards);
    return shard;
}

void statsServerRequest(CVServerStats* s)
{
    if (statsEnabled && s) statsAdd(statsServerShard(s)->requests);
}

// Successes go to their own counter and other codes to failures[]: 14 lands in slot 14, while -1
// or 25 lands in the last slot, 25. Latency is recorded for both outcomes, so the histogram covers
// failed exchanges too.
void statsServerOutcome(CVServerStats* s, int rc, uint64_t us)
{
    if (!statsEnabled || !s) return;
    CVServerCounts* c = statsServerShard(s);
    if (rc == CV_RC_OK) {
        statsAdd(c->successes);
    } else {
        statsAdd(c->failures[rc >= 0 && rc < kStatsCodes ? rc : kStatsCodes]);
    }
    statsAdd(c->latency[latencyBucket(us)]);
    statsAdd(c->latencySumUs, us);
}

void statsServerFailover(CVServerStats* s)
{
    if (statsEnabled && s) statsAdd(statsServerShard(s)->failovers);
}
void statsServerMarkedDown(CVServerStats* s)
{
    if (statsEnabled && s) statsAdd(statsServerShard(s)->markDowns);
}
void statsServerReturned(CVServerStats* s)
{
    if (statsEnabled && s) statsAdd(statsServerShard(s)->returns);
}
void statsTransportOpened(CVTransportStats* s)
{
    if (statsEnabled && s) statsAdd(s->shard[statsShard()].opened);
}
void statsTransportReused(CVTransportStats* s)
{
    if (statsEnabled && s) statsAdd(s->shard[statsShard()].reused);
}
void statsTransportClosedStale(CVTransportStats* s)
{
    if (statsEnabled && s) statsAdd(s->shard[statsShard()].closedStale);
}
void statsNoRoute()
{
    if (statsEnabled) statsAdd(noRoute[statsShard()].n);
}

// Does not look at statsEnabled, so loads are counted even with the request counters off. The time
// is stored for a failure as well, which makes it the time of the last attempt.
void statsConfigLoad(int ok, time_t when)
{
    if (ok)
        statsAdd(configLoads);
    else
        statsAdd(configFailures);
    lastReloadOk.store(ok ? 1 : 0, std::memory_order_relaxed);
    lastReloadTime.store(static_cast<int64_t>(when), std::memory_order_relaxed);
}

void statsAttachConfig(CVConfig* config)
{
    if (!config) return;
    try {
        // Held over the whole walk, because attachTransports changes the transport registry under
        // the same lock.
        std::lock_guard<std::mutex> guard(statsMutex);
        void* git = nullptr;
        for (CVServerGroup* g = configGetFirstServerGroup(config, &git); g;
             g = configGetNextServerGroup(config, &git)) {
            std::string cluster = serverGroupGetName(g) ? serverGroupGetName(g) : "";
            void* sit = nullptr;
            for (CVServer* s = serverGroupGetFirstServer(g, &sit); s; s = serverGroupGetNextServer(g, &sit)) {
                std::string name = serverGetName(s) ? serverGetName(s) : "";
                // A name seen in an earlier generation finds its old record, so the counts carry
                // on after a reload. The operator adds an empty slot for a new name; if the
                // allocation below throws, that slot stays null and the next attach fills it.
                auto& slot = serverRegistry[{cluster, name}];
                if (!slot) {
                    // make_unique value-initialises the record, so its counters start at zero.
                    slot = std::make_unique<CVServerStats>();
                    slot->cluster = cluster;
                    slot->server = name;
                }
                s->stats = slot.get();
                attachTransports(s, cluster, false);
                attachTransports(s, cluster, true);
            }
        }
    } catch (...) {
        // Out of memory: the servers not reached stay uncounted.
    }
}

void statsServerSum(const CVServerStats* s, CVServerCountsSum* out)
{
    // Cleared before the null check, so a server without a record reads as all zeros. The memset
    // relies on the sum struct holding nothing but plain integers.
    std::memset(out, 0, sizeof *out);
    if (!s) return;
    for (const CVServerCounts& c : s->shard) {
        out->requests += load(c.requests);
        out->successes += load(c.successes);
        out->failovers += load(c.failovers);
        out->markDowns += load(c.markDowns);
        out->returns += load(c.returns);
        // The bound is inclusive here and for the latency, as both arrays have one slot more than
        // their constant says.
        for (int i = 0; i <= kStatsCodes; ++i) out->failures[i] += load(c.failures[i]);
        for (int i = 0; i <= kStatsLatencyBuckets; ++i) out->latency[i] += load(c.latency[i]);
        out->latencySumUs += load(c.latencySumUs);
    }
}

void statsTransportSum(const CVTransportStats* s, CVTransportCountsSum* out)
{
    std::memset(out, 0, sizeof *out);
    if (!s) return;
    for (const CVTransportCounts& c : s->shard) {
        out->opened += load(c.opened);
        out->reused += load(c.reused);
        out->closedStale += load(c.closedStale);
    }
}

// Assigns every field of *out, so the caller need not clear it first.
void statsProcessRead(CVProcessStats* out)
{
    out->configLoads = load(configLoads);
    out->configFailures = load(configFailures);
    out->lastReloadTime = static_cast<time_t>(lastReloadTime.load(std::memory_order_relaxed));
    out->lastReloadOk = lastReloadOk.load(std::memory_order_relaxed);
    out->requestsNoRoute = 0;
    for (const NoRouteShard& s : noRoute) out->requestsNoRoute += load(s.n);
}

// The range check also turns away kStatsCodes itself, the index of the catch-all slot, which has
// no name.
const char* statsCodeName(int index) { return index >= 0 && index < kStatsCodes ? kCodeNames[index] : nullptr; }
