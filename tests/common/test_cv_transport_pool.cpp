// Idle connections sharded by event loop: own shard first, oldest first,
// stealing from the other shards, and the transport's queue on top of it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cv_log.h"
#include "cv_transport.h"
#include "cv_transport_pool.h"
#include "fake_callbacks.h"
#include "lib_sched.h"
#include "lib_stream.h"

namespace {

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        schedSetLoopFuncs(nullptr, 1);
        for (int fd : peers_) close(fd);
    }

    DVStream* newStream()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        peers_.push_back(fds[1]);
        int rtn = -1;
        DVStream* s = openStream(fds[0], 5, 5, nullptr, &rtn, nullptr);
        if (s == nullptr) close(fds[0]);
        return s;
    }

    corvidtest::LogCapture capture_ {CV_LOG_ERROR};
    std::vector<int> peers_;
};

TEST_F(PoolTest, OwnShardFirstOldestFirstThenSteals)
{
    CVTransportPool* pool = transportPoolCreate(3);
    ASSERT_NE(pool, nullptr);
    DVStream* a = newStream();
    DVStream* b = newStream();
    DVStream* c = newStream();
    DVStream* d = newStream();
    ASSERT_TRUE(a && b && c && d);
    ASSERT_EQ(transportPoolPut(pool, a, 1), 1);
    ASSERT_EQ(transportPoolPut(pool, b, 1), 1);
    ASSERT_EQ(transportPoolPut(pool, c, 0), 1);
    ASSERT_EQ(transportPoolPut(pool, d, 2), 1);
    EXPECT_EQ(transportPoolSize(pool), 4u);
    EXPECT_EQ(transportPoolShardSize(pool, 1), 2u);

    int stolen = -1;
    EXPECT_EQ(transportPoolTake(pool, 1, &stolen), a);
    EXPECT_EQ(stolen, 0);
    // Loop 0 has its own; then it steals, the next shard's oldest first.
    EXPECT_EQ(transportPoolTake(pool, 0, &stolen), c);
    EXPECT_EQ(stolen, 0);
    EXPECT_EQ(transportPoolTake(pool, 0, &stolen), b);
    EXPECT_EQ(stolen, 1);
    EXPECT_EQ(transportPoolTake(pool, 0, &stolen), d);
    EXPECT_EQ(stolen, 1);
    EXPECT_EQ(transportPoolTake(pool, 2, &stolen), nullptr);
    EXPECT_EQ(transportPoolSize(pool), 0u);
    for (DVStream* s : {a, b, c, d}) destroyStream(s);
    transportPoolDestroy(pool);
}

TEST_F(PoolTest, OffTheLoopsEveryoneSharesShardZero)
{
    CVTransportPool* pool = transportPoolCreate(4);
    DVStream* a = newStream();
    DVStream* b = newStream();
    ASSERT_TRUE(pool && a && b);
    // -1 (a worker thread) and an index the pool does not know.
    ASSERT_EQ(transportPoolPut(pool, a, -1), 1);
    ASSERT_EQ(transportPoolPut(pool, b, 9), 1);
    EXPECT_EQ(transportPoolShardSize(pool, 0), 2u);
    int stolen = -1;
    EXPECT_EQ(transportPoolTake(pool, -1, &stolen), a);
    EXPECT_EQ(stolen, 0);
    // Destroying the pool destroys what is still idle in it.
    transportPoolDestroy(pool);
    destroyStream(a);
}

thread_local int fakeLoop = -1;
int fakeLoopIndex() { return fakeLoop; }

TEST_F(PoolTest, TransportQueueFollowsTheCallersLoop)
{
    schedSetLoopFuncs(fakeLoopIndex, 2);
    CVTransport* t = transportCreate();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->streamPool->shardCount, 2);
    DVStream* a = newStream();
    DVStream* b = newStream();
    ASSERT_TRUE(a && b);
    fakeLoop = 1;
    ASSERT_EQ(transportStreamEnqueue(t, a), 1);
    fakeLoop = 0;
    ASSERT_EQ(transportStreamEnqueue(t, b), 1);
    EXPECT_EQ(transportPoolShardSize(t->streamPool, 1), 1u);
    EXPECT_EQ(transportIdleCount(t), 2u);
    fakeLoop = 1;
    EXPECT_EQ(transportStreamDequeue(t), a);
    EXPECT_EQ(transportStreamDequeue(t), b);  // stolen from loop 0
    EXPECT_EQ(transportStreamDequeue(t), nullptr);
    destroyStream(a);
    destroyStream(b);
    transportDestroy(t);
    fakeLoop = -1;
}

}  // namespace
