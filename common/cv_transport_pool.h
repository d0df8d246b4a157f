// cv_transport_pool: the idle keep-alive connections of one transport, in
// one shard per event loop of the host, and the count of the transport's
// open connections.
//
// A request puts its connection back into the shard of the loop it runs on
// and takes from that shard first, so that on a host that runs requests on
// its event loops a connection stays with one loop (and its epoll) and the
// shard's lock is only ever contended by a steal.  A loop's shard hands out
// the connection used last (its socket and buffers are the warmest, and the
// shard shrinks to what the loop needs: the connections below age out and
// are reaped from the bottom).  Off the loops (worker threads, a host
// without loops) every request uses shard 0 oldest first: one queue, as if
// there were no shards.  A steal takes the oldest of another shard, the
// one that shard is least likely to miss.
//
// Each shard's lock guards its queue; `count` mirrors the queue's length
// for a look without the lock.  `openCount` is atomic.  No lock is held
// while a connection is tested or used.
#pragma once
#include <atomic>
#include <cstddef>
#include <ctime>

struct DVStream;
struct CVPoolShard;

struct CVTransportPool {
    int shardCount;       // at least 1
    CVPoolShard* shards;  // owned, shardCount of them
    // The transport's connections that are open (idle or in use), and the
    // opens under way.  Each counted stream points at it and gives its
    // share back when it is destroyed (lib_stream), so the pool outlives
    // every stream it counts: streams die with the generation's requests
    // or in the pool.
    std::atomic<int> openCount {0};
};

// Without MaxConnections a transport opens a new connection instead of
// stealing an idle one from another loop while it has fewer than this many
// open per event loop.
constexpr int kTransportOpenPerLoop = 32;

// A pool with `shards` shards (values below 1 give one); null without memory.
CVTransportPool* transportPoolCreate(int shards);
// Destroys every idle connection and the pool.
void transportPoolDestroy(CVTransportPool* pool);
// Appends the stream to the shard of `loop` (shard 0 when loop is out of
// range); 1, or 0 when the shard could not take it (the caller still owns
// it).
int transportPoolPut(CVTransportPool* pool, DVStream* stream, int loop);
// From the shard of `loop` only: on a loop the connection put back last,
// off the loops (loop out of range) the oldest of shard 0.  Null when the
// shard is empty.
DVStream* transportPoolTakeOwn(CVTransportPool* pool, int loop);
// The oldest connection of the first other shard that has one; null when
// they are all empty.
DVStream* transportPoolSteal(CVTransportPool* pool, int loop);
// transportPoolTakeOwn, else transportPoolSteal.  *stolen (when not null)
// tells whether it came from another shard.
DVStream* transportPoolTake(CVTransportPool* pool, int loop, int* stolen);
// The oldest connection of the shard of `loop` when it was put back before
// `usedBefore` (its last_used is earlier), else null.
DVStream* transportPoolTakeExpired(CVTransportPool* pool, int loop, time_t usedBefore);
// Idle connections in every shard (a snapshot).
size_t transportPoolSize(const CVTransportPool* pool);
size_t transportPoolShardSize(const CVTransportPool* pool, int shard);
// Calls fn on every idle connection, each shard under its lock (fn must
// not take a connection out).
void transportPoolForEach(CVTransportPool* pool, void (*fn)(DVStream* stream, void* arg), void* arg);

// Counting open connections.  Reserve counts one more open connection: 1
// when the count was below `limit` (limit <= 0: kTransportOpenPerLoop per
// shard), else 0 and nothing counted, unless `force`, which always counts
// (and still answers whether the count was below the limit).  A
// reservation ends either in Adopt, which hands it to the new stream
// (released when the stream is destroyed), or in Release.
int transportPoolReserveOpen(CVTransportPool* pool, int limit, bool force);
void transportPoolReleaseOpen(CVTransportPool* pool);
void transportPoolAdoptOpen(CVTransportPool* pool, DVStream* stream);
int transportPoolOpenCount(const CVTransportPool* pool);
