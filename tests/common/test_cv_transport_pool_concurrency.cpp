// Loops taking, stealing and giving back idle connections at once: none is
// lost or handed to two loops; loops opening, reusing, stealing and closing
// connections of one transport at once: the open count stays exact and
// every connection opened is closed in the end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <netdb.h>

#include <chrono>
#include <string>

#include "cv_common_internal.h"
#include "cv_log.h"
#include "cv_transport.h"
#include "cv_transport_pool.h"
#include "fake_backend.h"
#include "fake_callbacks.h"
#include "lib_sched.h"
#include "lib_stream.h"

namespace {

// Threads play event loops, each with its own index, and share one pool or one transport. The
// first test passes a fixed set of streams around with transportPoolTake and transportPoolPut and
// checks that the same number of distinct streams is there at the end. The second goes through
// corvidGetStream against a real loopback back end, where streams are opened, put back or
// destroyed, and compares the open count with the idle count and with the closes the back end saw.
// Totals are read only after the threads have been joined.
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
        // Shards 0 and 1 get three streams each; loops 2 and 3 start empty and must steal.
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
                // An empty take is no failure here; the loop simply tries again on its next turn.
                if (s == nullptr) continue;
                steals += stolen;
                // A connection is used by one request at a time.
                if (s->last_used != 0) doubleUse = true;
                // last_used serves as an owner mark: a second holder would find it non-zero. This
                // works because transportPoolPut leaves the field alone, unlike
                // transportStreamEnqueue, which stamps it.
                s->last_used = l + 1;
                inUse.fetch_add(1);
                inUse.fetch_sub(1);
                // Must be cleared before the put, since another loop may own the stream right
                // after it.
                s->last_used = 0;
                ASSERT_EQ(transportPoolPut(pool, s, l), 1);
            }
        });
    }
    for (auto& t : loops) t.join();
    EXPECT_FALSE(doubleUse.load());
    EXPECT_GT(steals.load(), 0);
    EXPECT_EQ(transportPoolSize(pool), static_cast<size_t>(kStreams));
    // The set drops duplicates, so six entries mean six different streams.
    std::set<DVStream*> seen;
    transportPoolForEach(
        pool, [](DVStream* s, void* arg) { static_cast<std::set<DVStream*>*>(arg)->insert(s); }, &seen);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kStreams));
    transportPoolDestroy(pool);
    for (int fd : peers) close(fd);
}

// One value per thread, so each thread reports its own loop; -1 stands for a thread that is no
// loop.
thread_local int fakeLoop = -1;
int fakeLoopIndex() { return fakeLoop; }

TEST(PoolConcurrency, LoopsOpeningAndClosingCountEveryConnection)
{
    corvidtest::LogCapture capture {CV_LOG_ERROR};
    corvidtest::FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    constexpr int kLoops = 4;
    // Must come before transportCreate, which sizes the stream pool by the loop count.
    schedSetLoopFuncs(fakeLoopIndex, kLoops);
    // 0 sets no limit on the transport; 3 is one fewer than the loops, and still no call may fail.
    for (int limit : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "MaxConnections " << limit);
        // The back end serves both rounds, so each round counts from here.
        const size_t acceptedBefore = backend.acceptedConnections();
        CVTransport* t = transportCreate();
        ASSERT_NE(t, nullptr);
        transportSetHostname(t, "127.0.0.1");
        transportSetPort(t, backend.port());
        ASSERT_EQ(transportSetServerAddress(t), 1);
        t->maxConnections = limit;
        std::atomic<int> failures {0};
        std::vector<std::thread> loops;
        for (int l = 0; l < kLoops; ++l) {
            loops.emplace_back([&, l] {
                fakeLoop = l;
                // Adding l to i shifts the closing turns per loop: loop 0 closes at i = 0, 7, 14,
                // loop 1 at 6, 13, 20.
                for (int i = 0; i < 150; ++i) {
                    int rc = -1, newStream = -1;
                    DVStream* s = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
                    if (s == nullptr) {
                        failures.fetch_add(1);
                        continue;
                    }
                    // Now and then the answer closes the connection.
                    if ((i + l) % 7 == 0)
                        destroyStream(s);
                    else
                        transportStreamEnqueue(t, s);
                }
                fakeLoop = -1;
            });
        }
        for (auto& th : loops) th.join();
        EXPECT_EQ(failures.load(), 0);
        // No thread holds a stream any more, so whatever is open must be idle. A place not given
        // back, or given back twice, would show here.
        EXPECT_EQ(transportOpenCount(t), static_cast<int>(transportIdleCount(t)));
        const size_t opened = backend.acceptedConnections() - acceptedBefore;
        EXPECT_GT(opened, 0u);
        transportDestroy(t);
        // The back end notices a close some time after transportDestroy returns, hence the wait.
        EXPECT_TRUE(backend.waitForClosedConnections(backend.acceptedConnections(), std::chrono::seconds(5)));
    }
    // The loop functions are global to the process and would otherwise reach later tests.
    schedSetLoopFuncs(nullptr, 1);
}

}  // namespace
