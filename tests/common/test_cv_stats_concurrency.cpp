// Operators' counters: counted from many threads without a lock and summed
// exactly when read; latency buckets at their bounds.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "cv_rc.h"
#include "cv_stats.h"

namespace {

// Twelve threads count into one shared server record and one shared transport record, and only
// after all have been joined is each record summed into a plain struct and compared with totals
// worked out beforehand. The second test runs on one thread and sends single values through
// statsServerOutcome, reading back the slot each one landed in.
TEST(StatsConcurrency, ShardsSumToEveryCountFromEveryThread)
{
    auto server = std::make_unique<CVServerStats>();
    auto transport = std::make_unique<CVTransportStats>();
    constexpr int kThreads = 12, kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                statsServerRequest(server.get());
                // Every fourth turn fails: 5000 of 20000 per thread, so 60000 failures and 180000
                // successes over twelve threads.
                statsServerOutcome(server.get(), i % 4 == 0 ? CV_RC_SERVER_FAILED : CV_RC_OK, 100);
                statsTransportReused(transport.get());
                // Thread 0 alone gets here, at i = 0, 1000, ... 19000, which makes 20 mark-downs.
                if (t == 0 && i % 1000 == 0) statsServerMarkedDown(server.get());
            }
        });
    for (auto& th : threads) th.join();

    CVServerCountsSum s;
    statsServerSum(server.get(), &s);
    EXPECT_EQ(s.requests, uint64_t(kThreads) * kPerThread);
    EXPECT_EQ(s.successes, uint64_t(kThreads) * kPerThread * 3 / 4);
    EXPECT_EQ(s.failures[CV_RC_SERVER_FAILED], uint64_t(kThreads) * kPerThread / 4);
    // Failed requests are timed too: all 240000 outcomes of 100 us share the first bucket.
    EXPECT_EQ(s.latency[0], uint64_t(kThreads) * kPerThread);
    EXPECT_EQ(s.latencySumUs, uint64_t(kThreads) * kPerThread * 100);
    EXPECT_EQ(s.markDowns, uint64_t(kPerThread / 1000));
    CVTransportCountsSum c;
    statsTransportSum(transport.get(), &c);
    EXPECT_EQ(c.reused, uint64_t(kThreads) * kPerThread);
    EXPECT_EQ(c.opened, 0u);
}

TEST(StatsConcurrency, LatencyBucketsAndCodesAtTheirEdges)
{
    struct Case {
        uint64_t us;
        int bucket;
    };
    // Upper bounds are inclusive: 500 stays in bucket 0 and 501 moves to bucket 1. Index
    // kStatsLatencyBuckets is the slot for whatever exceeds the last bound.
    const Case cases[] = {{0, 0},
                          {500, 0},
                          {501, 1},
                          {1000, 1},
                          {10000000, kStatsLatencyBuckets - 1},
                          {10000001, kStatsLatencyBuckets},
                          {UINT64_C(1) << 40, kStatsLatencyBuckets}};
    for (const Case& c : cases) {
        // A fresh record per case, so a count of 1 can only come from this value.
        auto server = std::make_unique<CVServerStats>();
        statsServerOutcome(server.get(), CV_RC_OK, c.us);
        CVServerCountsSum s;
        statsServerSum(server.get(), &s);
        EXPECT_EQ(s.latency[c.bucket], 1u) << c.us;
    }
    // A code outside the table lands in "other" (the last slot).
    auto server = std::make_unique<CVServerStats>();
    statsServerOutcome(server.get(), 99, 1);
    statsServerOutcome(server.get(), -1, 1);
    CVServerCountsSum s;
    statsServerSum(server.get(), &s);
    EXPECT_EQ(s.failures[kStatsCodes], 2u);
    EXPECT_STREQ(statsCodeName(CV_RC_TIMED_OUT_MARK_DOWN), "timed_out_mark_down");
    // A code without a name gives null, so callers must check before printing.
    EXPECT_EQ(statsCodeName(17), nullptr);
    // A null record counts nothing and does not fail.
    statsServerOutcome(nullptr, CV_RC_OK, 1);
    statsTransportOpened(nullptr);
}

}  // namespace
