// ESI cache: the cost of a hit (obtain and release), a miss, and a store
// that evicts the entry expiring soonest, for caches of 1,000 and 100,000
// entries, on one thread and on 8 threads contending on the cache's lock.
// The peer measured in the same run is a bare lock/unlock of the cache's
// kind of lock; the summary prints every figure as a ratio to it.
//
// Hits and misses look up a hot set of 1,000 keys spread over the whole
// cache, so that the figures show what the number of entries costs and
// not the memory latency of touching 100,000 entries at random (which the
// *Spread variants show for comparison).  Stored entries get new keys of
// one length (each store evicts exactly one entry) and random expiration
// times across the cache's range, so a store that walked the expiration
// order would show its length.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "esiCache.h"
#include "esiUtil.h"
#include "ratio_reporter.h"

namespace {

struct BenchObj {
    std::string key;
    ESI_Time expiration;
    int refcnt = 1;
    ESI_CacheEle* ele = nullptr;
};

BenchObj* B(void* o) { return static_cast<BenchObj*>(o); }

ESI_Cache* makeCache(long maxSize)
{
    return esiCacheCreate(
        "bench", [](void* o) -> const char* { return B(o)->key.c_str(); }, [](void*) { return 100; },
        [](void*) -> ESI_List* { return nullptr; }, [](void* o) { return B(o)->expiration; },
        [](void* o) { ++B(o)->refcnt; },
        [](void* o) {
            if (--B(o)->refcnt < 1) delete B(o);
        },
        [](void* o) { return B(o)->ele; }, [](void* o, ESI_CacheEle* e) { B(o)->ele = e; }, maxSize);
}

constexpr ESI_Time kNow = 1000000;
ESI_Time benchClock() { return kNow; }

struct Sized {
    ESI_Cache* cache = nullptr;
    std::vector<std::string> keys;
    std::vector<std::string> absent;
    std::vector<std::string> hot;  // 1,000 keys spread over keys
    std::vector<std::string> hotAbsent;
};

constexpr size_t kHot = 1000;

std::string fixedKey(const char* prefix, unsigned long n)
{
    char buf[64];
    snprintf(buf, sizeof buf, "GET_http_/%s/%012lu", prefix, n);
    return buf;
}
std::map<int, Sized> caches;
ESI_Lock* peerLock = nullptr;
std::atomic<unsigned long> storeSeq {0};

// One entry: 100 bytes plus its key.
long entryBytes(const std::string& key) { return 100 + static_cast<long>(key.size()); }

void fill(int n)
{
    Sized& s = caches[n];
    long total = 0;
    for (int i = 0; i < n; ++i) {
        s.keys.push_back(fixedKey("page", static_cast<unsigned long>(i)));
        s.absent.push_back(fixedKey("none", static_cast<unsigned long>(i)));
        total += entryBytes(s.keys.back());
    }
    for (size_t i = 0; i < kHot; ++i) {
        s.hot.push_back(s.keys[i * s.keys.size() / kHot]);
        s.hotAbsent.push_back(s.absent[i * s.absent.size() / kHot]);
    }
    // The limit fits the entries, so every later store evicts.
    s.cache = makeCache(total);
    for (int i = 0; i < n; ++i) {
        auto* o = new BenchObj {s.keys[static_cast<size_t>(i)], kNow + 1 + (i * 7919L) % n};
        esiCacheStoreObj(s.cache, o);
        esiCacheReleaseObj(s.cache, o);
    }
}

unsigned next(unsigned* x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

void BM_LockPeer(benchmark::State& state)
{
    for (auto _ : state) {
        esiLockObtain(peerLock, "bench");
        benchmark::ClobberMemory();
        esiLockRelease(peerLock);
    }
}

void hits(benchmark::State& state, const std::vector<std::string>& keys, ESI_Cache* cache)
{
    unsigned x = 2463534242u + static_cast<unsigned>(state.thread_index()) * 977u;
    for (auto _ : state) {
        void* o = esiCacheObtainObj(cache, keys[next(&x) % keys.size()].c_str());
        if (o) esiCacheReleaseObj(cache, o);
        benchmark::DoNotOptimize(o);
    }
}

Sized& sized(const benchmark::State& state) { return caches[static_cast<int>(state.range(0))]; }

void BM_Hit(benchmark::State& state) { hits(state, sized(state).hot, sized(state).cache); }
void BM_HitSpread(benchmark::State& state) { hits(state, sized(state).keys, sized(state).cache); }
void BM_Miss(benchmark::State& state) { hits(state, sized(state).hotAbsent, sized(state).cache); }
void BM_MissSpread(benchmark::State& state) { hits(state, sized(state).absent, sized(state).cache); }

void BM_StoreEvict(benchmark::State& state)
{
    Sized& s = caches[static_cast<int>(state.range(0))];
    const long n = static_cast<long>(s.keys.size());
    unsigned x = 123456789u + static_cast<unsigned>(state.thread_index()) * 7u;
    for (auto _ : state) {
        const unsigned long seq = storeSeq.fetch_add(1, std::memory_order_relaxed);
        // A new key of the same length as the one it pushes out keeps the cache full.
        auto* o = new BenchObj {fixedKey("stor", seq), kNow + 1 + static_cast<long>(next(&x) % n)};
        esiCacheStoreObj(s.cache, o);
        esiCacheReleaseObj(s.cache, o);
    }
}

BENCHMARK(BM_LockPeer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Hit)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Miss)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitSpread)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MissSpread)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StoreEvict)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    esiSetClock(benchClock);
    peerLock = esiLockCreate("peer");
    fill(1000);
    fill(100000);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_LockPeer",
                           "Ratio of one cache operation to a bare lock/unlock (same thread count):", false,
                           "  %-44s %8.1fx\n");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (auto& [n, s] : caches) esiCacheDestroy(s.cache);
    esiLockDestroy(peerLock);
    return 0;
}
