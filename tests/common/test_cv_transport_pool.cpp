// Idle connections sharded by event loop: own shard first (a loop's last
// put back first, off the loops oldest first), stealing the oldest of the
// other shards, reaping from the bottom, counting open connections, and
// the transport's queue on top of it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <utility>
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

// Streams are named by letter; a take names the one it must get ('-' for
// none) and whether it came from another shard.
struct OrderCase {
    const char* name;
    int shards;
    std::vector<std::pair<char, int>> puts;  // stream, loop
    struct Take {
        int loop;
        char expect;
        int stolen;
    };
    std::vector<Take> takes;
};

TEST_F(PoolTest, OrderOfTakes)
{
    const OrderCase cases[] = {
        {"a loop takes the one put back last",
         3,
         {{'a', 1}, {'b', 1}, {'c', 1}},
         {{1, 'c', 0}, {1, 'b', 0}, {1, 'a', 0}}},
        {"off the loops oldest first", 3, {{'a', -1}, {'b', 7}, {'c', -1}}, {{-1, 'a', 0}, {-1, 'b', 0}, {9, 'c', 0}}},
        {"loop 0 and the worker threads share shard 0",
         2,
         {{'a', 0}, {'b', -1}, {'c', 0}},
         {{-1, 'a', 0}, {0, 'c', 0}, {-1, 'b', 0}}},
        {"an empty shard steals the oldest of the next shard on",
         3,
         {{'a', 0}, {'b', 2}, {'c', 2}},
         {{1, 'b', 1}, {1, 'c', 1}, {1, 'a', 1}, {1, '-', 0}}},
        {"own shard before stealing", 2, {{'a', 0}, {'b', 1}}, {{1, 'b', 0}, {1, 'a', 1}, {0, '-', 0}}},
        {"one shard never steals", 1, {{'a', 0}, {'b', 3}}, {{0, 'b', 0}, {0, 'a', 0}, {0, '-', 0}}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        CVTransportPool* pool = transportPoolCreate(c.shards);
        ASSERT_NE(pool, nullptr);
        std::map<char, DVStream*> byName;
        for (auto [name, loop] : c.puts) {
            DVStream* s = newStream();
            ASSERT_NE(s, nullptr);
            byName[name] = s;
            ASSERT_EQ(transportPoolPut(pool, s, loop), 1);
        }
        EXPECT_EQ(transportPoolSize(pool), c.puts.size());
        for (const auto& t : c.takes) {
            int stolen = -1;
            DVStream* got = transportPoolTake(pool, t.loop, &stolen);
            EXPECT_EQ(got, t.expect == '-' ? nullptr : byName[t.expect]) << "take on loop " << t.loop;
            EXPECT_EQ(stolen, t.stolen) << "take on loop " << t.loop;
            if (got) destroyStream(got);
        }
        transportPoolDestroy(pool);
    }
}

// The oldest of a loop's shard is reaped once it was put back before the
// given time; the newer ones, and other shards, are left alone.
TEST_F(PoolTest, ExpiredAreTakenFromTheBottom)
{
    CVTransportPool* pool = transportPoolCreate(2);
    DVStream* a = newStream();
    DVStream* b = newStream();
    DVStream* other = newStream();
    ASSERT_TRUE(pool && a && b && other);
    a->last_used = 100;
    b->last_used = 200;
    other->last_used = 50;
    ASSERT_EQ(transportPoolPut(pool, a, 1), 1);
    ASSERT_EQ(transportPoolPut(pool, b, 1), 1);
    ASSERT_EQ(transportPoolPut(pool, other, 0), 1);
    EXPECT_EQ(transportPoolTakeExpired(pool, 1, 100), nullptr);  // exactly then is not before
    EXPECT_EQ(transportPoolTakeExpired(pool, 1, 150), a);
    EXPECT_EQ(transportPoolTakeExpired(pool, 1, 150), nullptr);
    EXPECT_EQ(transportPoolTakeExpired(pool, 1, 201), b);
    EXPECT_EQ(transportPoolTakeExpired(pool, 1, 1000), nullptr);
    EXPECT_EQ(transportPoolShardSize(pool, 0), 1u);
    destroyStream(a);
    destroyStream(b);
    transportPoolDestroy(pool);
}

// Places for opening: refused at the limit unless forced; a stream that
// adopts one gives it back when destroyed, also from inside the pool.
TEST_F(PoolTest, OpenCountFollowsReservationsAndStreams)
{
    CVTransportPool* pool = transportPoolCreate(2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(transportPoolReserveOpen(pool, 2, false), 1);
    EXPECT_EQ(transportPoolReserveOpen(pool, 2, false), 1);
    EXPECT_EQ(transportPoolReserveOpen(pool, 2, false), 0);
    EXPECT_EQ(transportPoolOpenCount(pool), 2);
    EXPECT_EQ(transportPoolReserveOpen(pool, 2, true), 0);  // counted all the same
    EXPECT_EQ(transportPoolOpenCount(pool), 3);
    transportPoolReleaseOpen(pool);
    DVStream* a = newStream();
    DVStream* b = newStream();
    ASSERT_TRUE(a && b);
    transportPoolAdoptOpen(pool, a);
    transportPoolAdoptOpen(pool, b);
    EXPECT_EQ(transportPoolOpenCount(pool), 2);
    destroyStream(a);
    EXPECT_EQ(transportPoolOpenCount(pool), 1);
    ASSERT_EQ(transportPoolPut(pool, b, 1), 1);
    // Without a limit each shard allows its own number.
    for (int i = 1; i < 2 * kTransportOpenPerLoop; ++i) ASSERT_EQ(transportPoolReserveOpen(pool, 0, false), 1);
    EXPECT_EQ(transportPoolReserveOpen(pool, 0, false), 0);
    for (int i = 1; i < 2 * kTransportOpenPerLoop; ++i) transportPoolReleaseOpen(pool);
    EXPECT_EQ(transportPoolOpenCount(pool), 1);
    transportPoolDestroy(pool);  // destroys b, which still points at the count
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
