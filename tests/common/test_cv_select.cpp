// Load balancing: weighted round robin, random, backups, weight refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "select_test_util.h"

using namespace seltest;

namespace {

class RoundRobin : public SelectTest { };
class Random : public SelectTest { };
class Backup : public SelectTest { };
class Weights : public SelectTest { };

TEST_F(RoundRobin, WeightsOneTwoThreeGiveExactProportionsInEveryRound)
{
    Group grp({{"A", nullptr, 1}, {"B", nullptr, 2}, {"C", nullptr, 3}});
    std::map<std::string, int> total;
    for (int round = 0; round < 100; round++) {
        std::map<std::string, int> counts;
        for (int i = 0; i < 6; i++) counts[pickAndFinish(grp.g)]++;
        ASSERT_EQ(counts["A"], 1) << "round " << round;
        ASSERT_EQ(counts["B"], 2) << "round " << round;
        ASSERT_EQ(counts["C"], 3) << "round " << round;
        for (auto& [k, v] : counts) total[k] += v;
    }
    EXPECT_EQ(total["A"], 100);
    EXPECT_EQ(total["B"], 200);
    EXPECT_EQ(total["C"], 300);
    EXPECT_EQ(total.count(""), 0u);
    for (const char* n : {"A", "B", "C"}) {
        EXPECT_EQ(grp[n]->currentConnectionsCount, 0);
        EXPECT_EQ(grp[n]->totalConnectionsCount, static_cast<unsigned long>(total[n]));
    }
}

TEST_F(RoundRobin, FirstSelectionRefillsWeightsThatStartAtZero)
{
    Group grp({{"A", nullptr, 2}, {"B", nullptr, 5}});
    EXPECT_EQ(grp["A"]->wlbCurrentWt, 0);
    std::string first = pickAndFinish(grp.g);
    ASSERT_FALSE(first.empty());
    int sum = grp["A"]->wlbCurrentWt + grp["B"]->wlbCurrentWt;
    EXPECT_EQ(sum, 2 + 5 - 1);
}

TEST_F(RoundRobin, WeightZeroServerGetsNoTraffic)
{
    Group grp({{"A", nullptr, 0}, {"B", nullptr, 1}});
    for (int i = 0; i < 50; i++) EXPECT_EQ(pickAndFinish(grp.g), "B");
}

// Servers that are down, at their connection limit or already being
// retried are passed over; one that is due for retry is taken once.
TEST_F(RoundRobin, UnusableServersArePassedOver)
{
    struct Case {
        const char* what;
        void (*setup)(Group&);
        bool aPickedOnce;
    };
    const Case cases[] = {
        {"down, not due", [](Group& g) { g.down("A", 10); }, false},
        {"at MaxConnections",
         [](Group& g) {
             g["A"]->maxConnectionsCount = 2;
             g["A"]->currentConnectionsCount = 2;
         },
         false},
        {"retry under way",
         [](Group& g) {
             g.down("A", 100);
             g["A"]->retrying = 1;
         },
         false},
        {"due for retry", [](Group& g) { g.down("A", 60); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group grp({{"A"}, {"B"}, {"C"}});
        c.setup(grp);
        std::vector<CVServer*> picks;
        for (int i = 0; i < 9; i++) {
            CVRequest r {};
            int st = -1;
            CVServer* s = NewserverGroupSelectServer(grp.g, clockNow, &st, &r);
            ASSERT_NE(s, nullptr);
            picks.push_back(s);  // the outcome is not recorded: a retry stays claimed
        }
        int a = 0;
        for (CVServer* s : picks) a += s == grp["A"];
        EXPECT_EQ(a, c.aPickedOnce ? 1 : 0);
        if (c.aPickedOnce) {
            EXPECT_EQ(grp["A"]->retrying, 1);
        }
    }
}

TEST_F(RoundRobin, ReportsConnectionLimitStatusWhenEveryServerIsFull)
{
    Group grp({{"A", nullptr, 1, 1}, {"B", nullptr, 1, 1}});
    grp["A"]->currentConnectionsCount = 1;
    grp["B"]->currentConnectionsCount = 1;
    int st = -1;
    EXPECT_EQ(pickAndFinish(grp.g, &st), "");
    EXPECT_EQ(st, CV_SERVER_STATUS_MAX_CONNECTIONS);
}

TEST_F(RoundRobin, RetryWalkContinuesFromTheRequestsOwnPosition)
{
    Group grp({{"A", nullptr, 100}, {"B", nullptr, 100}, {"C", nullptr, 100}});
    CVRequest r1 {}, r2 {}, r3 {};
    int st;
    CVServer* first = NewserverGroupSelectServer(grp.g, clockNow, &st, &r1);
    CVServer* second = NewserverGroupSelectServer(grp.g, clockNow, &st, &r2);
    CVServer* third = NewserverGroupSelectServer(grp.g, clockNow, &st, &r3);
    ASSERT_TRUE(first && second && third);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    // r1 comes back after a failed exchange: it walks on from its own pick,
    // not from the shared position that r2 and r3 moved.
    CVServer* retry = NewserverGroupSelectServer(grp.g, clockNow, &st, &r1);
    EXPECT_EQ(retry, second);
    CVServer* next = NewserverGroupSelectServer(grp.g, clockNow, &st, &r3);
    EXPECT_EQ(next, first);
}

// A request that finds every server down walks the group once from its
// own position: the shared position moves one step for it, not one per
// server tried, and no server is charged a connection.
TEST_F(RoundRobin, AllDownWalksTheGroupOnceAndSaysSo)
{
    Group grp({{"A"}, {"B"}, {"C"}});
    for (const char* n : {"A", "B", "C"}) grp.down(n);
    {
        DVMutexGuard guard(grp.g->loadBalanceLock);
        ASSERT_EQ(serverGroupGetServerIterator(grp.g, 0), 1);  // the shared position is at A
    }
    LogCapture log(CV_LOG_ERROR);
    int st = -1;
    EXPECT_EQ(pickAndFinish(grp.g, &st), "");
    EXPECT_EQ(st, CV_SERVER_STATUS_DOWN);
    for (const char* n : {"A", "B", "C"}) {
        EXPECT_EQ(grp[n]->currentConnectionsCount, 0) << n;
        EXPECT_EQ(grp[n]->totalConnectionsCount, 0u) << n;
    }
    // The failed request moved the shared position from A to B: once the
    // servers are back the next request gets C.
    for (const char* n : {"A", "B", "C"}) grp[n]->failedAt = 0;
    EXPECT_EQ(pickAndFinish(grp.g), "C");
    EXPECT_TRUE(log.contains("cv_server_group: NewserverGroupNextRoundRobinServer: Failed to find a "
                             "server in group cluster; all could be down or have reached the "
                             "maximum connections limit"));
}

TEST_F(RoundRobin, EmptyRuntimeListAndNullRequestFindNothing)
{
    Group grp({{"A"}});
    serverGroupSetPrimaryServerList(grp.g, listCreate(), 0);
    EXPECT_EQ(pickAndFinish(grp.g), "");
    // A primary count that overstates the list must not walk past it.
    serverGroupSetPrimaryServerList(grp.g, listCreate(), 3);
    EXPECT_EQ(pickAndFinish(grp.g), "");

    Group other({{"A"}});
    int st = 0;
    EXPECT_EQ(NewserverGroupNextRoundRobinServer(other.g, clockNow, &st, nullptr), nullptr);
}

TEST_F(RoundRobin, PrimaryListIsTheRuntimeList)
{
    Group grp({{"A"}, {"B"}, {"C"}});
    grp.primary({"C", "A"});
    for (int i = 0; i < 20; i++) EXPECT_NE(pickAndFinish(grp.g), "B");
}

TEST_F(Random, IgnoresWeightsAndSpreadsEvenly)
{
    Group grp({{"A", nullptr, 1}, {"B", nullptr, 2}, {"C", nullptr, 3}}, CV_LB_RANDOM);
    std::map<std::string, int> counts;
    const int n = 3000;
    for (int i = 0; i < n; i++) counts[pickAndFinish(grp.g)]++;
    // Uniform: 1000 each; the binomial deviation is about 26, the
    // tolerance is 5 of them.
    for (const char* s : {"A", "B", "C"}) {
        EXPECT_NEAR(counts[s], n / 3, 130) << s;
        EXPECT_EQ(grp[s]->currentConnectionsCount, 0);
    }
}

TEST_F(Random, ChoosesWeightZeroServersAndSkipsDownOnes)
{
    Group grp({{"A", nullptr, 0}, {"B", nullptr, 1}, {"C", nullptr, 1}}, CV_LB_RANDOM);
    grp.down("C");
    std::map<std::string, int> counts;
    for (int i = 0; i < 300; i++) counts[pickAndFinish(grp.g)]++;
    EXPECT_GT(counts["A"], 0);
    EXPECT_GT(counts["B"], 0);
    EXPECT_EQ(counts["C"], 0);
}

// Every server down: the draws end (the call returns), nothing is found
// and no server is charged a connection; one that comes back is found.
TEST_F(Random, AllDownFindsNothingAndChargesNoServer)
{
    Group grp({{"A"}, {"B"}, {"C"}}, CV_LB_RANDOM);
    for (const char* n : {"A", "B", "C"}) grp.down(n);
    int st = -1;
    EXPECT_EQ(pickAndFinish(grp.g, &st), "");
    EXPECT_EQ(st, CV_SERVER_STATUS_DOWN);
    for (const char* n : {"A", "B", "C"}) {
        EXPECT_EQ(grp[n]->currentConnectionsCount, 0) << n;
        EXPECT_EQ(grp[n]->totalConnectionsCount, 0u) << n;
    }
    grp["B"]->failedAt = 0;
    EXPECT_EQ(pickAndFinish(grp.g), "B");
}

TEST_F(Random, LargeGroupUsesEveryIndex)
{
    // More servers than the on-stack flag array holds.
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back("s" + std::to_string(i));
    CVServerGroup* g = serverGroupCreate();
    serverGroupSetName(g, "big");
    serverGroupSetLoadBalance(g, CV_LB_RANDOM);
    for (auto& n : names) {
        CVServer* s = serverCreate();
        serverSetName(s, n.c_str());
        serverGroupAddServer(g, s);
        s->failedAt = clockNow;
    }
    // Only the last server of the list is up.
    CVServer* up = static_cast<CVServer*>(g->servers->tail->object);
    up->failedAt = 0;
    EXPECT_EQ(pickAndFinish(g), up->name);
    serverGroupDestroy(g);
}

TEST_F(Backup, FirstUsableBackupWhenEveryPrimaryIsDown)
{
    Group grp({{"P1"}, {"P2"}, {"B1", nullptr, 4}, {"B2", nullptr, 4}});
    grp.primary({"P1", "P2"});
    grp.backup({"B1", "B2"});
    grp.down("P1");
    grp.down("P2");
    grp.down("B1");
    for (int i = 0; i < 5; i++) EXPECT_EQ(pickAndFinish(grp.g), "B2");
    EXPECT_EQ(grp["B2"]->totalConnectionsCount, 5u);
    EXPECT_EQ(grp["B2"]->currentConnectionsCount, 0);

    grp.down("B2");
    int st = -1;
    EXPECT_EQ(pickAndFinish(grp.g, &st), "");
    EXPECT_EQ(st, CV_SERVER_STATUS_DOWN);
}

TEST_F(Backup, BackupsWhoseWeightIsUnusedDoNotGrowWithoutBound)
{
    Group grp({{"P", nullptr, 1}, {"Q", nullptr, 1, 1}, {"B", nullptr, 7}});
    grp.primary({"P", "Q"});
    grp.backup({"B"});
    grp["Q"]->currentConnectionsCount = 1;  // Q stays at its limit
    for (int i = 0; i < 5000; i++) ASSERT_EQ(pickAndFinish(grp.g), "P");
    EXPECT_LE(grp["B"]->wlbCurrentWt, 7);
    EXPECT_LE(grp["Q"]->wlbCurrentWt, 1);
}

TEST_F(Weights, AffinityRequestsConsumeWeightOnlyWhenNotIgnored)
{
    Group grp({{"A", nullptr, 1}, {"B", nullptr, 1}});
    serverGroupSetIgnoreAffinityRequests(grp.g, 0);
    CVServer* a = grp["A"];
    CVServer* b = grp["B"];
    {
        DVMutexGuard guard(grp.g->loadBalanceLock);
        assureWeightsValid(grp.g);
    }
    ASSERT_EQ(a->wlbCurrentWt, 1);
    for (int i = 0; i < 5; i++) serverGroupDecrementAffinityServer(grp.g, a);
    EXPECT_EQ(a->wlbCurrentWt, -4);
    EXPECT_EQ(a->totalAffinityConnectionsCount, 5u);
    // B uses its weight up; the next refill multiplies by 4 / 1 + 1 = 5.
    EXPECT_EQ(pickAndFinish(grp.g), "B");
    EXPECT_EQ(b->wlbCurrentWt, 0);
    {
        DVMutexGuard guard(grp.g->loadBalanceLock);
        assureWeightsValid(grp.g);
    }
    EXPECT_EQ(a->wlbCurrentWt, 1);
    EXPECT_EQ(b->wlbCurrentWt, 5);

    Group ignoring({{"A", nullptr, 1}, {"B", nullptr, 1}});
    serverGroupDecrementAffinityServer(ignoring.g, ignoring["A"]);
    EXPECT_EQ(ignoring["A"]->wlbCurrentWt, 1);
    EXPECT_EQ(ignoring["A"]->totalAffinityConnectionsCount, 1u);
}

TEST_F(Weights, ExtremeWeightsNeitherOverflowNorLoseProportion)
{
    Group grp({{"A", nullptr, UINT_MAX}, {"B", nullptr, 3}});
    serverGroupSetIgnoreAffinityRequests(grp.g, 0);
    grp["A"]->wlbCurrentWt = -CV_WLB_WEIGHT_LIMIT;
    grp["B"]->wlbCurrentWt = INT_MIN + 1;
    // Decrements saturate at the floor.
    serverGroupDecrementAffinityServer(grp.g, grp["B"]);
    EXPECT_GE(grp["B"]->wlbCurrentWt, -CV_WLB_WEIGHT_LIMIT);
    {
        DVMutexGuard guard(grp.g->loadBalanceLock);
        assureWeightsValid(grp.g);
    }
    EXPECT_GT(grp["A"]->wlbCurrentWt, 0);
    EXPECT_GT(grp["B"]->wlbCurrentWt, 0);
    EXPECT_LE(grp["A"]->wlbCurrentWt, CV_WLB_WEIGHT_LIMIT);
}

TEST_F(Weights, GetRandomStaysInRangeAndStirsTheSeed)
{
    EXPECT_EQ(getRandom(0, clockNow), 0);
    EXPECT_EQ(getRandom(-3, clockNow), 0);
    selectSetSafetySeed(99999);
    int r = getRandom(7, clockNow);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 7);
    EXPECT_EQ(selectGetSafetySeed(), (99999u + 3571u) % 100000u);
    selectSetSeedFunc(nullptr);  // the default seed from time, pid and thread
    for (int i = 0; i < 100; i++) {
        int v = getRandom(3, clockNow);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 3);
    }
}

TEST_F(Weights, ServerByIndexAndSharedPosition)
{
    Group grp({{"A"}, {"B"}, {"C"}});
    EXPECT_STREQ(serverGroupGetServer(grp.g, 2)->name, "C");
    EXPECT_EQ(serverGroupGetServer(grp.g, 3), nullptr);
    EXPECT_EQ(serverGroupGetServer(grp.g, -1), nullptr);
    EXPECT_EQ(serverGroupGetServerIterator(grp.g, 3), 0);
    ASSERT_EQ(serverGroupGetServerIterator(grp.g, 1), 1);
    // The next request moves the shared position one on: C.
    EXPECT_EQ(pickAndFinish(grp.g), "C");
}

// A group read from a configuration file: reduced weights, the primary
// list and the backup work together with the selection code.
TEST_F(RoundRobin, ParsedGroupBalancesByReducedWeightsAndFallsBackToItsBackup)
{
    CVConfigParser* parser = configParserCreate(CORVID_TEST_DATA_DIR "/config/select/weighted.xml");
    ASSERT_NE(parser, nullptr);
    ASSERT_TRUE(configParserParse(parser));
    CVConfig* config = configParserGetConfig(parser);
    configParserDestroy(parser, 0);
    CVServerGroup* g = configGetServerGroup(config, "weighted");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(serverGroupGetNumPrimaryServers(g), 3);

    std::map<std::string, int> counts;
    for (int i = 0; i < 60; i++) counts[pickAndFinish(g)]++;
    EXPECT_EQ(counts["a"], 10);
    EXPECT_EQ(counts["b"], 20);
    EXPECT_EQ(counts["c"], 30);
    EXPECT_EQ(counts["spare"], 0);

    void* it = nullptr;
    for (CVServer* s = serverGroupGetFirstPrimaryServer(g, &it); s; s = serverGroupGetNextPrimaryServer(g, &it))
        s->failedAt = clockNow;
    EXPECT_EQ(pickAndFinish(g), "spare");
    configDestroy(config, 0);
}

}  // namespace

namespace {

class Failover : public SelectTest { };

// A request that has tried servers: the untried ones come first (weights
// deciding, then order when their weight is spent), then untried backups;
// a tried server only when nothing else is usable.
TEST_F(Failover, UntriedServersComeFirst)
{
    struct Case {
        const char* name;
        std::vector<const char*> tried;
        std::vector<const char*> down;
        std::vector<const char*> spent;     // weight used up
        std::vector<std::string> expected;  // any of these
        int untriedLeft;                    // serverGroupHasUntriedServer before the pick
    };
    const Case cases[] = {
        {"OtherServerWithWeight", {"A"}, {}, {}, {"B", "C"}, 1},
        {"WeightSpentStillChosen", {"A"}, {}, {"B", "C"}, {"B", "C"}, 1},
        {"OnlyUntriedIsDown", {"A", "B"}, {"C"}, {}, {"D"}, 1},  // the backup
        {"EverythingTried", {"A", "B", "C", "D"}, {}, {}, {"A", "B", "C"}, 0},
        {"UntriedAllDown", {"A"}, {"B", "C", "D"}, {}, {"A"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Group grp({{"A", nullptr, 3}, {"B"}, {"C"}, {"D"}});
        grp.primary({"A", "B", "C"});
        grp.backup({"D"});
        Request req(grp.g);
        for (const char* n : c.tried) ASSERT_EQ(requestAddTried(&req.r, grp[n]), 1);
        for (const char* n : c.down) grp.down(n);
        {
            DVMutexGuard guard(grp.g->loadBalanceLock);
            assureWeightsValid(grp.g);
        }
        for (const char* n : c.spent) grp[n]->wlbCurrentWt = 0;
        EXPECT_EQ(serverGroupHasUntriedServer(grp.g, &req.r, clockNow), c.untriedLeft);
        int st = 0;
        CVServer* s = NewserverGroupSelectServer(grp.g, clockNow, &st, &req.r);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), std::string(s->name)), c.expected.end()) << s->name;
        // A failover pick of a server whose weight is spent takes none.
        if (!c.spent.empty()) {
            EXPECT_EQ(s->wlbCurrentWt, 0);
        }
    }
}

// A session pick undone (its server was tried) gives back its counts and a
// retry it claimed, so the server is not left looking busy or retrying.
TEST_F(Failover, UndoneAffinityPickGivesEverythingBack)
{
    Group grp({{"A", "c1"}, {"B", "c2"}});
    grp.down("A", 120);  // due for a retry
    serverGroupSetIgnoreAffinityRequests(grp.g, 0);
    grp["A"]->wlbCurrentWt = 2;
    CVList* ids = listCreate();
    listAddToTail(ids, const_cast<char*>("c1"));
    int st = 0, failOver = 0;
    CVServer* s = serverGroupFindClone(grp.g, ids, clockNow, &st, &failOver);
    listDestroy(ids);
    ASSERT_EQ(s, grp["A"]);
    serverGroupDecrementAffinityServer(grp.g, s);
    EXPECT_EQ(s->retrying, 1);
    serverGroupUndoAffinityPick(grp.g, s);
    EXPECT_EQ(s->retrying, 0);
    EXPECT_EQ(s->currentConnectionsCount, 0);
    EXPECT_EQ(s->totalConnectionsCount, 0u);
    EXPECT_EQ(s->totalAffinityConnectionsCount, 0u);
    EXPECT_EQ(s->wlbCurrentWt, 2);
}

}  // namespace
