// cv_transport_pool: a transport's idle connections, sharded by event loop.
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
    std::deque<DVStream*> queue CV_GUARDED_BY(mu);  // oldest first
    std::atomic<size_t> count {0};                  // queue.size(), read without the lock
};

namespace {

CVPoolShard& shardOf(CVTransportPool* pool, int loop)
{
    return pool->shards[loop >= 0 && loop < pool->shardCount ? loop : 0];
}

DVStream* takeOldest(CVPoolShard& shard)
{
    // Most looks find the shard empty when stealing: skip those without
    // touching the lock.
    if (shard.count.load(std::memory_order_acquire) == 0) return nullptr;
    DVMutexGuard guard(shard.mu);
    if (shard.queue.empty()) return nullptr;
    DVStream* stream = shard.queue.front();
    shard.queue.pop_front();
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

DVStream* transportPoolTake(CVTransportPool* pool, int loop, int* stolen)
{
    if (stolen) *stolen = 0;
    if (pool == nullptr) return nullptr;
    const int own = loop >= 0 && loop < pool->shardCount ? loop : 0;
    if (DVStream* stream = takeOldest(pool->shards[own])) return stream;
    for (int i = 1; i < pool->shardCount; ++i) {
        if (DVStream* stream = takeOldest(pool->shards[(own + i) % pool->shardCount])) {
            if (stolen) *stolen = 1;
            return stream;
        }
    }
    return nullptr;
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
