// cv_transport_pool: a transport's idle connections, sharded by event loop,
// and the count of its open connections.
#include "cv_transport_pool.h"

#include <atomic>
#include <deque>
#include <new>

#include "lib_mutex.h"
#include "lib_stream.h"

// One loop's idle connections.  Aligned to its own cache lines so that
// loops working on neighbouring shards do not share a line.
struct alignas(64) CVPoolShard {
    DVMutex* mu = nullptr;
    std::deque<DVStream*> queue CV_GUARDED_BY(mu);  // oldest first, put back last at the end
    std::atomic<size_t> count {0};                  // queue.size(), read without the lock
};

namespace {

bool onALoop(const CVTransportPool* pool, int loop) { return loop >= 0 && loop < pool->shardCount; }

CVPoolShard& shardOf(CVTransportPool* pool, int loop) { return pool->shards[onALoop(pool, loop) ? loop : 0]; }

enum class End {
    Oldest,
    Newest
};

// `usedBefore` (when not 0) takes the oldest only if it was put back
// earlier than that.
DVStream* takeFrom(CVPoolShard& shard, End end, time_t usedBefore = 0)
{
    // Most looks find the shard empty when stealing: skip those without
    // touching the lock.
    if (shard.count.load(std::memory_order_acquire) == 0) return nullptr;
    DVMutexGuard guard(shard.mu);
    if (shard.queue.empty()) return nullptr;
    DVStream* stream = nullptr;
    if (end == End::Newest) {
        stream = shard.queue.back();
        shard.queue.pop_back();
    } else {
        stream = shard.queue.front();
        if (usedBefore != 0 && !(stream->last_used < usedBefore)) return nullptr;
        shard.queue.pop_front();
    }
    shard.count.store(shard.queue.size(), std::memory_order_release);
    return stream;
}

}  // namespace

CVTransportPool* transportPoolCreate(int shards)
{
    if (shards < 1) shards = 1;
    auto* pool = new (std::nothrow) CVTransportPool {shards, nullptr};
    if (pool == nullptr) return nullptr;
    pool->shards = new (std::nothrow) CVPoolShard[static_cast<size_t>(shards)];
    if (pool->shards == nullptr) {
        delete pool;
        return nullptr;
    }
    for (int i = 0; i < shards; ++i) {
        pool->shards[i].mu = mutexCreate();
        if (pool->shards[i].mu == nullptr) {
            transportPoolDestroy(pool);
            return nullptr;
        }
    }
    return pool;
}

// Nobody else uses a pool that is being destroyed.
void transportPoolDestroy(CVTransportPool* pool) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (pool == nullptr) return;
    for (int i = 0; i < pool->shardCount; ++i) {
        CVPoolShard& shard = pool->shards[i];
        for (DVStream* stream : shard.queue) destroyStream(stream);
        shard.queue.clear();
        if (shard.mu != nullptr) mutexDestroy(shard.mu);
    }
    delete[] pool->shards;
    delete pool;
}

int transportPoolPut(CVTransportPool* pool, DVStream* stream, int loop)
{
    if (pool == nullptr || stream == nullptr) return 0;
    CVPoolShard& shard = shardOf(pool, loop);
    DVMutexGuard guard(shard.mu);
    try {
        shard.queue.push_back(stream);
    } catch (...) {
        return 0;
    }
    shard.count.store(shard.queue.size(), std::memory_order_release);
    return 1;
}

DVStream* transportPoolTakeOwn(CVTransportPool* pool, int loop)
{
    if (pool == nullptr) return nullptr;
    return takeFrom(shardOf(pool, loop), onALoop(pool, loop) ? End::Newest : End::Oldest);
}

DVStream* transportPoolSteal(CVTransportPool* pool, int loop)
{
    if (pool == nullptr) return nullptr;
    const int own = onALoop(pool, loop) ? loop : 0;
    for (int i = 1; i < pool->shardCount; ++i) {
        if (DVStream* stream = takeFrom(pool->shards[(own + i) % pool->shardCount], End::Oldest)) return stream;
    }
    return nullptr;
}

DVStream* transportPoolTake(CVTransportPool* pool, int loop, int* stolen)
{
    if (stolen) *stolen = 0;
    if (DVStream* stream = transportPoolTakeOwn(pool, loop)) return stream;
    DVStream* stream = transportPoolSteal(pool, loop);
    if (stream && stolen) *stolen = 1;
    return stream;
}

DVStream* transportPoolTakeExpired(CVTransportPool* pool, int loop, time_t usedBefore)
{
    if (pool == nullptr || usedBefore == 0) return nullptr;
    return takeFrom(shardOf(pool, loop), End::Oldest, usedBefore);
}

size_t transportPoolSize(const CVTransportPool* pool)
{
    size_t n = 0;
    for (int i = 0; pool != nullptr && i < pool->shardCount; ++i)
        n += pool->shards[i].count.load(std::memory_order_acquire);
    return n;
}

size_t transportPoolShardSize(const CVTransportPool* pool, int shard)
{
    if (pool == nullptr || shard < 0 || shard >= pool->shardCount) return 0;
    return pool->shards[shard].count.load(std::memory_order_acquire);
}

void transportPoolForEach(CVTransportPool* pool, void (*fn)(DVStream* stream, void* arg), void* arg)
{
    if (pool == nullptr || fn == nullptr) return;
    for (int i = 0; i < pool->shardCount; ++i) {
        CVPoolShard& shard = pool->shards[i];
        DVMutexGuard guard(shard.mu);
        for (DVStream* stream : shard.queue) fn(stream, arg);
    }
}

int transportPoolReserveOpen(CVTransportPool* pool, int limit, bool force)
{
    if (pool == nullptr) return 0;
    if (limit <= 0) limit = kTransportOpenPerLoop * pool->shardCount;
    // Counted first and taken back when over: two loops opening at once
    // cannot both pass the last free place.
    const int before = pool->openCount.fetch_add(1, std::memory_order_acq_rel);
    if (before < limit) return 1;
    if (!force) pool->openCount.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

void transportPoolReleaseOpen(CVTransportPool* pool)
{
    if (pool != nullptr) pool->openCount.fetch_sub(1, std::memory_order_acq_rel);
}

void transportPoolAdoptOpen(CVTransportPool* pool, DVStream* stream)
{
    if (pool == nullptr) return;
    if (stream == nullptr || stream->openCount != nullptr) {
        // Nothing to hand the place to (or it is counted already).
        transportPoolReleaseOpen(pool);
        return;
    }
    stream->openCount = &pool->openCount;
}

int transportPoolOpenCount(const CVTransportPool* pool)
{
    return pool != nullptr ? pool->openCount.load(std::memory_order_acquire) : 0;
}
