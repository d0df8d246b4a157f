// Loops taking, stealing and giving back idle connections at once: none is
// lost or handed to two loops.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "cv_log.h"
#include "cv_transport_pool.h"
#include "fake_callbacks.h"
#include "lib_stream.h"

namespace {

TEST(PoolConcurrency, TakeStealAndPutLoseNothing)
{
    corvidtest::LogCapture capture {CV_LOG_ERROR};
    constexpr int kLoops = 4;
    constexpr int kStreams = 6;  // fewer than loops x 2: shards run dry and steal
    CVTransportPool* pool = transportPoolCreate(kLoops);
    ASSERT_NE(pool, nullptr);
    std::vector<int> peers;
    for (int i = 0; i < kStreams; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers.push_back(fds[1]);
        int rtn = -1;
        DVStream* s = openStream(fds[0], 5, 5, nullptr, &rtn, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(transportPoolPut(pool, s, i % 2), 1);  // only two shards start with some
    }
    std::atomic<int> inUse {0};
    std::atomic<int> steals {0};
    std::atomic<bool> doubleUse {false};
    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; ++l) {
        loops.emplace_back([&, l] {
            for (int i = 0; i < 20000; ++i) {
                int stolen = 0;
                DVStream* s = transportPoolTake(pool, l, &stolen);
                if (s == nullptr) continue;
                steals += stolen;
                // A connection is used by one request at a time.
                if (s->last_used != 0) doubleUse = true;
                s->last_used = l + 1;
                inUse.fetch_add(1);
                inUse.fetch_sub(1);
                s->last_used = 0;
                ASSERT_EQ(transportPoolPut(pool, s, l), 1);
            }
        });
    }
    for (auto& t : loops) t.join();
    EXPECT_FALSE(doubleUse.load());
    EXPECT_GT(steals.load(), 0);
    EXPECT_EQ(transportPoolSize(pool), static_cast<size_t>(kStreams));
    std::set<DVStream*> seen;
    transportPoolForEach(
        pool, [](DVStream* s, void* arg) { static_cast<std::set<DVStream*>*>(arg)->insert(s); }, &seen);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kStreams));
    transportPoolDestroy(pool);
    for (int fd : peers) close(fd);
}

}  // namespace
