// cv_transport_pool: the idle keep-alive connections of one transport, in
// one shard per event loop of the host.
//
// A request puts its connection back into the shard of the loop it runs on
// and takes from that shard first, so that on a host that runs requests on
// its event loops a connection stays with one loop (and its epoll) and the
// shard's lock is only ever contended by a steal.  A loop whose shard is
// empty takes from the others, so idle connections are never left unused
// while a new one is opened.  Off the loops (worker threads, a host without
// loops) every request uses shard 0: one queue, as if there were no shards.
// Each shard hands out its connections oldest first.
//
// Each shard's lock guards its queue; `count` mirrors the queue's length
// for a look without the lock.  No lock is held while a connection is
// tested or used.
#pragma once
#include <cstddef>

struct DVStream;
struct CVPoolShard;

struct CVTransportPool {
    int shardCount;       // at least 1
    CVPoolShard* shards;  // owned, shardCount of them
};

// A pool with `shards` shards (values below 1 give one); null without memory.
CVTransportPool* transportPoolCreate(int shards);
// Destroys every idle connection and the pool.
void transportPoolDestroy(CVTransportPool* pool);
// Appends the stream to the shard of `loop` (shard 0 when loop is out of
// range); 1, or 0 when the shard could not take it (the caller still owns
// it).
int transportPoolPut(CVTransportPool* pool, DVStream* stream, int loop);
// The oldest connection of the shard of `loop`, else the oldest of the
// first other shard that has one; null when all are empty.  *stolen (when
// not null) tells whether it came from another shard.
DVStream* transportPoolTake(CVTransportPool* pool, int loop, int* stolen);
// Idle connections in every shard (a snapshot).
size_t transportPoolSize(const CVTransportPool* pool);
size_t transportPoolShardSize(const CVTransportPool* pool, int shard);
// Calls fn on every idle connection, each shard under its lock (fn must
// not take a connection out).
void transportPoolForEach(CVTransportPool* pool, void (*fn)(DVStream* stream, void* arg), void* arg);
