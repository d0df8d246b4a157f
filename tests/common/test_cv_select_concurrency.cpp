// Many threads selecting servers (round robin, random, affinity and
// partition routing) while others mark servers down and up and replace the
// partition table: every pick is matched by its outcome, so the pending
// counts return to zero and the totals add up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cv_dwlm.h"
#include "lib_mpool.h"
#include "select_test_util.h"

using namespace seltest;

namespace {

constexpr int kSelectors = 8;
constexpr int kIterations = 2000;

struct Totals {
    std::atomic<long> picks {0};
    std::atomic<long> failures {0};
};

// One request's life as the exchange loop sees it: pick, then record the
// outcome (a failure now and then marks the server down).
void selectLoop(CVServerGroup* g, int seed, Totals& t, bool affinity)
{
    unsigned r = static_cast<unsigned>(seed);
    for (int i = 0; i < kIterations; i++) {
        r = r * 1103515245u + 12345u;
        CVServer* s = nullptr;
        if (affinity) {
            Request req(g);
            std::string cookie =
                "JSESSIONID=0000S:c" + std::to_string((r >> 8) % 6) + ":p" + std::to_string((r >> 12) % 4);
            req.header("Cookie", cookie.c_str());
            if (corvidFindServer(&req.r) == CV_RC_OK) s = req.r.server;
            // The version every forwarded request names, copied while the
            // table is being replaced.
            char* v = serverGroupCopyDWLMTableVersion(g, req.info->pool);
            if (v) {
                EXPECT_FALSE(serverGroupDWLMVersionEquals(g, "never"));
            }
        } else {
            CVRequest req {};
            int st = 0;
            s = NewserverGroupSelectServer(g, time(nullptr), &st, &req);
        }
        if (!s) continue;
        t.picks++;
        int rc = ((r >> 16) % 10 == 0) ? CV_RC_SERVER_FAILED : CV_RC_OK;
        if (rc != CV_RC_OK) t.failures++;
        // Every other outcome as the exchange records it: a quiet success
        // without the lock, racing the picks and the markers.
        if ((r >> 20) % 2 && serverRecordQuietSuccess(s, rc, 0)) continue;
        DVMutexGuard guard(g->loadBalanceLock);
        serverSetFailoverStatus(s, rc, 0);
    }
}

void runAgainst(CVServerGroup* g, std::vector<CVServer*> servers, bool affinity)
{
    Totals t;
    std::atomic<bool> done {false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSelectors; i++) threads.emplace_back([&, i] { selectLoop(g, i + 1, t, affinity); });
    // Markers: take servers down and bring them back outside any pick.
    for (int m = 0; m < 2; m++) {
        threads.emplace_back([&, m] {
            unsigned r = 77u + static_cast<unsigned>(m);
            for (int i = 0; i < 20000 && !done.load(); i++) {
                r = r * 1103515245u + 12345u;
                CVServer* s = servers[(r >> 8) % servers.size()];
                DVMutexGuard guard(g->loadBalanceLock);
                serverSetFailoverStatus(s, (r >> 16) % 2 ? CV_RC_SERVER_FAILED : CV_RC_OK, 1);
            }
        });
    }
    // The partition table changes while requests read it.
    threads.emplace_back([&] {
        DVMemPool* pool = mpoolCreate();
        for (int i = 0; i < 3000 && !done.load(); i++) {
            std::string v = std::to_string(i);
            dwlmUpdateTable(g, i % 2 ? "p0:c0;p1:c1;p2:c2" : "p3:c3;p2:c5", v.c_str());
            char* copy = serverGroupCopyDWLMTableVersion(g, pool);
            (void)copy;
            if (i % 100 == 99) {
                mpoolDestroy(pool);
                pool = mpoolCreate();
            }
        }
        mpoolDestroy(pool);
    });
    for (int i = 0; i < kSelectors; i++) threads[static_cast<size_t>(i)].join();
    done = true;
    for (size_t i = kSelectors; i < threads.size(); i++) threads[i].join();

    EXPECT_GT(t.picks.load(), 0);
    long totalSent = 0;
    for (CVServer* s : servers) {
        EXPECT_EQ(s->currentConnectionsCount, 0) << s->name;
        EXPECT_EQ(s->retrying, 0) << s->name;
        EXPECT_LE(s->wlbCurrentWt, CV_WLB_WEIGHT_LIMIT) << s->name;
        EXPECT_GE(s->wlbCurrentWt, -CV_WLB_WEIGHT_LIMIT) << s->name;
        totalSent += static_cast<long>(s->totalConnectionsCount);
    }
    // Each pick counted one request; each failure on a new connection took it back.
    EXPECT_EQ(totalSent, t.picks.load() - t.failures.load());
}

class SelectConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        serverSetClock(nullptr);
        selectSetSeedFunc(nullptr);
    }
    QuietLog quiet;
};

TEST_F(SelectConcurrency, RoundRobinWithBackups)
{
    Group grp({{"A", nullptr, 1}, {"B", nullptr, 2}, {"C", nullptr, 3, 4}, {"D"}, {"BK", nullptr, 2}});
    grp.primary({"A", "B", "C", "D"});
    grp.backup({"BK"});
    serverGroupSetRetryInterval(grp.g, 0);
    runAgainst(grp.g, {grp["A"], grp["B"], grp["C"], grp["D"], grp["BK"]}, false);
}

TEST_F(SelectConcurrency, Random)
{
    Group grp({{"A"}, {"B"}, {"C", nullptr, 1, 3}}, CV_LB_RANDOM);
    serverGroupSetRetryInterval(grp.g, 0);
    runAgainst(grp.g, {grp["A"], grp["B"], grp["C"]}, false);
}

TEST_F(SelectConcurrency, AffinityAndPartitionRouting)
{
    Group grp({{"S0", "c0", 2}, {"S1", "c1", 1}, {"S2", "c2", 3}, {"S3", "c3"}, {"S5", "c5"}});
    grp.primary({"S0", "S1", "S2", "S3"});
    grp.backup({"S5"});
    serverGroupSetRetryInterval(grp.g, 0);
    serverGroupSetIgnoreAffinityRequests(grp.g, 0);
    runAgainst(grp.g, {grp["S0"], grp["S1"], grp["S2"], grp["S3"], grp["S5"]}, true);
}

}  // namespace
