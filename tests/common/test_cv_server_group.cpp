// Servers and server groups: the status check, recording outcomes, the
// connection limit, the I/O time-out rules and transport registration.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request_info.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "fake_callbacks.h"

namespace {

// Drives one server in one group through selection checks and recorded outcomes, then reads back
// fields, counts and log text. Time comes from this variable, which the fixture installs as the
// clock, so a test ages a failure by adding seconds to it instead of sleeping. Status checks go
// through the fixture's helper, which takes the group's lock, while outcomes are recorded directly
// because each test runs on one thread. Later steps in a test often build on the state that
// earlier ones left, so their order matters.
time_t fakeNow = 1000000;

time_t fakeClock() { return fakeNow; }

class ServerGroupTest : public ::testing::Test {
protected:
    // The clock is reset first because it is a global that an earlier test in the same process may
    // have moved forward.
    void SetUp() override
    {
        fakeNow = 1000000;
        serverSetClock(fakeClock);
        group_ = serverGroupCreate();
        ASSERT_NE(group_, nullptr);
        server_ = addServer("s1");
    }

    void TearDown() override
    {
        serverGroupDestroy(group_);
        // The clock hook outlives the fixture, so it is taken out here to keep later tests off the
        // fake time.
        serverSetClock(nullptr);
    }

    // The name is set before the server joins the group. Tests use the returned pointer but do not
    // destroy it, leaving that to the group.
    CVServer* addServer(const char* name)
    {
        CVServer* s = serverCreate();
        serverSetName(s, name);
        serverGroupAddServer(group_, s);
        return s;
    }

    // A check is not a pure read: it can claim the retry of a down server or repair a negative
    // pending count, so two calls in a row may give different answers. Weights count unless the
    // caller passes 1.
    int check(CVServer* s, int ignoreWeights = 0)
    {
        DVMutexGuard guard(group_->loadBalanceLock);
        return serverGroupCheckServerStatus(s, group_->retryInterval, 0, ignoreWeights);
    }

    // Looks through everything captured so far in the test, so a match shows that the line was
    // written at some point, not that the latest call wrote it.
    bool logged(const std::string& fragment) const { return capture_.contains(fragment); }

    // Trace level lets the tests see the detailed lines too. As a member it is built before SetUp
    // runs, so it is already capturing when the group is created.
    corvidtest::LogCapture capture_ {CV_LOG_TRACE};
    CVServerGroup* group_ = nullptr;
    CVServer* server_ = nullptr;
};

TEST_F(ServerGroupTest, DefaultsOfServerAndGroup)
{
    EXPECT_EQ(group_->retryInterval, 60);
    EXPECT_EQ(group_->removeSpecialHeaders, 1);
    EXPECT_EQ(group_->loadBalanceScheme, CV_LB_ROUND_ROBIN);
    EXPECT_EQ(group_->ignoreAffinityRequests, 1);
    EXPECT_EQ(group_->postSizeLimit, -1);
    EXPECT_EQ(server_->serverIOTimeout, 900);
    EXPECT_EQ(server_->wlbMaxWt, 1u);
    // A null server reads as weight 1, the same as a fresh one.
    EXPECT_EQ(serverGetWLBMaxWt(nullptr), 1u);
    EXPECT_STREQ(getLoadSchemeString(CV_LB_RANDOM), "Random");
    EXPECT_STREQ(getLoadSchemeString(7), "Unknown");
}

TEST_F(ServerGroupTest, DownServerIsRetriedOnceAfterTheInterval)
{
    // Starting from 1 makes the drop to 0 visible when the server is marked down.
    server_->wlbCurrentWt = 1;
    ASSERT_EQ(serverSetFailoverStatus(server_, CV_RC_SERVER_FAILED, 0), 1);
    EXPECT_EQ(server_->failedAt, fakeNow);
    EXPECT_EQ(server_->wlbCurrentWt, 0);
    EXPECT_TRUE(logged("cv_server: serverSetFailoverStatus: Marking s1 down"));

    EXPECT_EQ(check(server_), CV_SERVER_STATUS_DOWN);
    EXPECT_TRUE(logged("Server s1 is marked down; retry in 60"));
    EXPECT_TRUE(logged("retryInSec 60, wlbAllows 0"));

    // The boundary is inclusive: 59 seconds after the failure the server is still down, and at
    // exactly 60 it may be tried.
    fakeNow += 59;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_DOWN);
    fakeNow += 1;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_OK);
    // The check that returned OK also set this flag, which is what holds other requests back until
    // an outcome is recorded.
    EXPECT_EQ(server_->retrying, 1);
    EXPECT_TRUE(logged("cv_server_group: serverGroupCheckServerStatus: Time to retry server s1"));
    // A second request before the outcome is known still sees it down.
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_DOWN);

    // Any outcome other than 2, 13 and 15 brings it back with full weight.
    serverSetWLBMaxWt(server_, 4);
    // The maximum weight was just raised to 4, so ending at 4 shows a refill from the maximum and
    // not a return to the old value of 1.
    serverSetFailoverStatus(server_, CV_RC_SERVER_BUSY, 0);
    EXPECT_EQ(server_->failedAt, 0);
    EXPECT_EQ(server_->retrying, 0);
    EXPECT_EQ(server_->wlbCurrentWt, 4);
    EXPECT_TRUE(logged("cv_server:serverSetFailoverStatus: Marking s1 up"));
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_OK);
}

TEST_F(ServerGroupTest, MarkDownCodesAndTheLoneServer)
{
    for (int rc : {CV_RC_SERVER_FAILED, CV_RC_SERVER_FAILED_NO_RETRY, CV_RC_TIMED_OUT_MARK_DOWN}) {
        // Cleared on each pass so that every code has to set the time itself and cannot pass on
        // the previous one's mark.
        server_->failedAt = 0;
        serverSetFailoverStatus(server_, rc, 1);
        EXPECT_NE(server_->failedAt, 0) << rc;
    }
    for (int rc : {CV_RC_OK, CV_RC_SERVER_IO_ERROR, CV_RC_TIMED_OUT, CV_RC_RETRY_ELSEWHERE}) {
        // Any nonzero time means down, so 5 is enough to show that the outcome clears it.
        server_->failedAt = 5;
        serverSetFailoverStatus(server_, rc, 1);
        EXPECT_EQ(server_->failedAt, 0) << rc;
    }
    // The last pass above left the failure time at 0, so finding 0 after a mark-down code shows
    // the request was ignored.
    serverAlwaysUp(server_, 1);
    serverSetFailoverStatus(server_, CV_RC_SERVER_FAILED, 1);
    EXPECT_EQ(server_->failedAt, 0);
    EXPECT_TRUE(logged("cv_server: serverSetFailoverStatus: Request to mark s1 down ignored."));
}

TEST_F(ServerGroupTest, CountersOfPicksAndOutcomes)
{
    // The pick raises both counts to 1. The failure that follows, on a new connection, takes both
    // back to 0 and leaves only the failed count at 1.
    serverGroupIncrementConnectionCount(server_);
    EXPECT_EQ(server_->currentConnectionsCount, 1);
    EXPECT_EQ(server_->totalConnectionsCount, 1u);
    // A failure on a new connection does not count as a request sent.
    serverSetFailoverStatus(server_, CV_RC_SERVER_IO_ERROR, 0);
    EXPECT_EQ(server_->totalConnectionsCount, 0u);
    EXPECT_EQ(server_->failedConnectionsCount, 1u);
    EXPECT_EQ(server_->currentConnectionsCount, 0);
    // On a connection the caller already held the counts stay.
    serverGroupIncrementConnectionCount(server_);
    // The last argument of 1 says the connection already existed: pending and total stay at 1, and
    // only the failed count moves, from 1 to 2.
    serverSetFailoverStatus(server_, CV_RC_SERVER_IO_ERROR, 1);
    EXPECT_EQ(server_->totalConnectionsCount, 1u);
    EXPECT_EQ(server_->currentConnectionsCount, 1);
    EXPECT_TRUE(logged("Server s1 : pendingRequests 1 failedRequests 2 affinityRequests 0 totalRequests 1."));
}

// Recording a success without the group's lock must leave the server, and
// the log, exactly as the locked recording would; every other outcome is
// left to the locked one.
TEST_F(ServerGroupTest, QuietSuccessRecordsWhatTheLockedOutcomeWould)
{
    struct State {
        time_t failedAt;
        int retrying;
    };
    // Up or down, each with and without a retry under way. Only the first, with both fields zero,
    // qualifies for the lock-free path.
    const State states[] = {{0, 0}, {0, 1}, {fakeNow - 5, 0}, {fakeNow - 5, 1}};
    const int codes[] = {CV_RC_OK, CV_RC_SERVER_FAILED, CV_RC_SERVER_IO_ERROR, CV_RC_TIMED_OUT};
    // The values are chosen so that changes show: weight 0 under a maximum of 3 reveals a refill,
    // and nonzero counts reveal a decrement.
    auto prepare = [](CVServer* s, const State& st) {
        s->failedAt = st.failedAt;
        s->retrying = st.retrying;
        s->wlbMaxWt = 3;
        s->wlbCurrentWt = 0;
        s->currentConnectionsCount = 2;
        s->totalConnectionsCount = 7;
        s->failedConnectionsCount = 1;
    };
    // The lines without their time stamps.
    auto lines = [](const std::string& text) {
        // Multiline mode makes the anchor match at every line start. Without it only the first
        // stamp would go, and logs written at different moments could differ.
        return std::regex_replace(text, std::regex("^\\[[^\\]]*\\] ", std::regex::multiline), "");
    };
    // One level below the statistics level and one at it, since the quiet path must decline when
    // the statistics line would be written.
    for (CVLogLevel level : {CV_LOG_WARN, CV_LOG_STATS}) {
        corvidtest::LogCapture log {level};
        for (const State& st : states) {
            for (int rc : codes) {
                for (int existing : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << "level " << level << " failedAt " << st.failedAt << " retrying "
                                                    << st.retrying << " rc " << rc << " existing " << existing);
                    // This pair belongs to no group, so the test destroys both itself at the end
                    // of each pass.
                    CVServer* quiet = serverCreate();
                    CVServer* locked = serverCreate();
                    serverSetName(quiet, "s");
                    serverSetName(locked, "s");
                    prepare(quiet, st);
                    prepare(locked, st);

                    log.clear();
                    const int taken = serverRecordQuietSuccess(quiet, rc, existing);
                    // Callers fall back in this way. Because the results are then compared with
                    // the locked server, this also shows that a refusal changes nothing before the
                    // fallback runs.
                    if (!taken) serverSetFailoverStatus(quiet, rc, existing);
                    const std::string quietLog = lines(log.text());
                    log.clear();
                    serverSetFailoverStatus(locked, rc, existing);

                    // Of the 64 combinations only two are taken: the lower level, an OK outcome
                    // and the first state, with either value of existing.
                    EXPECT_EQ(taken, level < CV_LOG_STATS && rc == CV_RC_OK && st.failedAt == 0 && st.retrying == 0);
                    EXPECT_EQ(quietLog, lines(log.text()));
                    EXPECT_EQ(quiet->failedAt, locked->failedAt);
                    EXPECT_EQ(quiet->retrying, locked->retrying);
                    EXPECT_EQ(quiet->wlbCurrentWt, locked->wlbCurrentWt);
                    EXPECT_EQ(quiet->currentConnectionsCount.load(), locked->currentConnectionsCount.load());
                    EXPECT_EQ(quiet->totalConnectionsCount, locked->totalConnectionsCount);
                    EXPECT_EQ(quiet->failedConnectionsCount, locked->failedConnectionsCount);
                    serverDestroy(quiet);
                    serverDestroy(locked);
                }
            }
        }
    }
}

TEST_F(ServerGroupTest, ConnectionLimitAndWeights)
{
    // With weight available, the connection limit is the only thing left that can turn the server
    // away.
    server_->wlbCurrentWt = 1;
    serverSetMaxConnectionsCount(server_, 2);
    // The limit is reached at equality: 2 pending against a maximum of 2 is already refused.
    server_->currentConnectionsCount = 2;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_MAX_CONNECTIONS);
    EXPECT_TRUE(logged("Server s1 has reached maximum connections and is not selected"));

    // A count taken below zero is repaired by the next check.
    server_->currentConnectionsCount = -3;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_OK);
    EXPECT_EQ(server_->currentConnectionsCount, 0);

    // A maximum of 0 means no limit, so even 1000 pending requests do not block selection.
    serverSetMaxConnectionsCount(server_, 0);
    server_->currentConnectionsCount = 1000;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_OK);

    server_->wlbCurrentWt = 0;
    EXPECT_EQ(check(server_), CV_SERVER_STATUS_NO_WEIGHT);
    EXPECT_TRUE(logged("Server s1 is marked up and not selected; current weight 0"));
    // The same server at weight 0 is accepted once the caller asks for weights to be ignored.
    EXPECT_EQ(check(server_, 1), CV_SERVER_STATUS_OK);
}

TEST_F(ServerGroupTest, ServerIOTimeoutSignAndForcedValue)
{
    // The sign is a flag, not part of the duration: -30 reads as 30 seconds, with the down getter
    // returning 1.
    serverSetServerIOTimeout(server_, -30);
    EXPECT_EQ(serverGetServerIOTimeout(server_, nullptr), 30);
    EXPECT_EQ(serverGetServerIOTimeoutDown(server_, nullptr), 1);

    CVRequestInfo info {};
    info.forced_serveriotimeout_set = 1;
    info.forced_serveriotimeout = 12;
    // A forced value replaces both halves of the setting. With 12 the down flag becomes 0 although
    // the server's own value is still negative.
    EXPECT_EQ(serverGetServerIOTimeout(server_, &info), 12);
    EXPECT_EQ(serverGetServerIOTimeoutDown(server_, &info), 0);
    info.forced_serveriotimeout = -7;
    EXPECT_EQ(serverGetServerIOTimeout(server_, &info), 7);
    EXPECT_EQ(serverGetServerIOTimeoutDown(server_, &info), 1);
}

TEST_F(ServerGroupTest, TransportRegistration)
{
    CVTransport* plain = transportCreate();
    // A numeric address needs no name lookup, so this part does not depend on the network.
    transportSetHostname(plain, "127.0.0.1");
    transportSetPort(plain, 9080);
    EXPECT_EQ(serverAddTransport(server_, plain, nullptr, 0, nullptr, nullptr, 0, 0, 1, 1), 1);
    EXPECT_EQ(serverGetTransportCount(server_), 1);

    // Without a TLS layer the secure transport is dropped, the call still succeeds.
    CVTransport* secure = transportCreate();
    transportSetHostname(secure, "127.0.0.1");
    transportSetPort(secure, 9443);
    transportSetProtocol(secure, "https");
    // A return of 1 does not prove that the transport was registered; the secure count below stays
    // 0.
    EXPECT_EQ(serverAddTransport(server_, secure, nullptr, 0, nullptr, nullptr, 0, 1, 1, 1), 1);
    EXPECT_EQ(serverGetSSLTransportCount(server_), 0);
    EXPECT_TRUE(
        logged("cv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."));
    EXPECT_TRUE(logged("cv_server: serverAddTransport: HTTPS Transport is skipped."));

    // An unresolvable host is refused and stays with the caller.
    CVTransport* bad = transportCreate();
    // The .invalid domain is reserved and never resolves, which makes the failure repeatable.
    transportSetHostname(bad, "no-such-host.invalid");
    EXPECT_EQ(serverAddTransport(server_, bad, nullptr, 0, nullptr, nullptr, 0, 0, 1, 1), 0);
    EXPECT_TRUE(logged("cv_server: serverAddTransport: Failed to initialize server address"));
    // Only the refused transport is destroyed here; the two calls that returned 1 leave nothing
    // for the test to free.
    transportDestroy(bad);
    EXPECT_EQ(serverGetTransportCount(server_), 1);
}

TEST_F(ServerGroupTest, ListsAffinityAndMarkedUpCount)
{
    EXPECT_EQ(serverGroupHasSessionAffinity(group_), 0);
    CVServer* s2 = serverCreate();
    serverSetName(s2, "s2");
    serverSetCloneID(s2, "clone2");
    // The refused call leaves the server unattached, so it can still be added to the real group
    // next.
    EXPECT_EQ(serverGroupAddServer(nullptr, s2), 0);
    EXPECT_TRUE(logged("cv_server_group: serverGroupAddServer: Null serverGroup"));
    EXPECT_EQ(serverGroupAddServer(group_, s2), 1);
    EXPECT_EQ(group_->numServers, 2);
    // One server with a clone ID is enough to turn affinity on for the group.
    EXPECT_EQ(serverGroupHasSessionAffinity(group_), 1);

    void* it = nullptr;
    EXPECT_EQ(serverGroupGetFirstServer(group_, &it), s2);  // last added first
    EXPECT_EQ(serverGroupGetNextServer(group_, &it), server_);
    // Without a primary list this returns null and does not fall back to the full list.
    EXPECT_EQ(serverGroupGetFirstPrimaryServer(group_, &it), nullptr);

    // With a primary list, that list is the run-time list.
    CVList* primary = listCreate();
    listAddToTail(primary, server_);
    serverGroupSetPrimaryServerList(group_, primary, 1);
    // The second server is in the group but not in the primary list, so the run-time walk ends
    // after one entry.
    EXPECT_EQ(serverGroupGetFirstRuntimeServer(group_, &it), server_);
    EXPECT_EQ(serverGroupGetNextRuntimeServer(group_, &it), nullptr);

    // Two servers are up, yet the count is 1 because it follows the run-time list. Marking that
    // one down gives 0 even though the other is still up.
    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(group_), 1);
    server_->failedAt = fakeNow;
    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(group_), 0);

    // The limit is given in units of 1024 bytes, so 4 is stored as 4096, while -1 is kept unscaled
    // and matches the default.
    serverGroupSetPostSizeLimit(group_, 4);
    EXPECT_EQ(group_->postSizeLimit, 4096);
    serverGroupSetPostSizeLimit(group_, -1);
    EXPECT_EQ(group_->postSizeLimit, -1);
}

}  // namespace
