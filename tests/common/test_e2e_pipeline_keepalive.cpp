// End to end: connections and their keep-alive pool: reuse, the time to
// live, back ends that restart, and the extended handshake.
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_rc.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "cv_transport_pool.h"
#include "fake_backend.h"
#include "lib_stream.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

// Drives requests through the host into one fake back end and judges connection reuse by comparing
// connections accepted with requests received. A test calls load() first, since it writes the
// configuration with the back end's port and initialises the host; get() then sends a request and
// checks the body that comes back. Idle time is simulated by rewriting timestamps in the live
// pool, so no test has to sleep through a time to live.
class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(backend_.start()); }
    void load(const std::string& serverAttrs = "", const std::string& transportAttrs = "")
    {
        ASSERT_TRUE(host_.writeConfig(TestHost::clusterConfig({{"s1", backend_.port(), serverAttrs, transportAttrs}})));
        ASSERT_EQ(host_.init(), 0);
    }
    // Returns the handler's code, or -1 when the handler reports CV_RC_OK but the body differs
    // from the pattern for that length, so a reused connection that delivers stale or shifted
    // bytes fails the test too.
    int get(long body = 100)
    {
        HostRequest r;
        r.headers = {{"X-Fake-Body", std::to_string(body)}};
        const int rc = host_.handle(r);
        if (rc == CV_RC_OK && r.responseBody != FakeBackend::patternBody(static_cast<size_t>(body))) return -1;
        return rc;
    }
    // Ages every idle connection of the server's transport by `seconds`.
    void ageIdleConnections(long seconds)
    {
        // The configuration reference is held until the walk is over, because the group, server,
        // transport and pool are all reached through it.
        CVConfig* config = corvidGetConfig();
        CVServerGroup* group = configGetServerGroup(config, "cluster");
        void* it = nullptr;
        CVServer* server = serverGroupGetFirstServer(group, &it);
        void* ti = nullptr;
        CVTransport* t = serverGetFirstTransport(server, &ti);
        // Moving last_used back makes a stream look idle for longer. The lambda captures nothing,
        // so the number of seconds travels through the void pointer argument.
        transportPoolForEach(
            t->streamPool, [](DVStream* s, void* arg) { s->last_used -= *static_cast<long*>(arg); }, &seconds);
        corvidReleaseConfig(config);
    }

    corvidtest::QuietLog quiet_;
    TestHost host_;
    FakeBackend backend_ {"b"};
};

TEST_F(KeepAlive, SequentialRequestsShareAConnection)
{
    load();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(get(), CV_RC_OK) << "request " << i;
    EXPECT_LE(backend_.acceptedConnections(), 2u);
    EXPECT_EQ(backend_.requestCount(), 1000u);
}

// A restarted back end closes every pooled connection; the pool notices
// the closes, so later requests cost no failed attempt at all.
TEST_F(KeepAlive, RestartedBackendCostsNoFailedRequest)
{
    load();
    // Several connections in the pool, from concurrent requests.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([this] {
                HostRequest r;
                // The delay makes the four requests of a round overlap, so they cannot all take
                // turns on one connection.
                r.headers = {{"X-Fake-Delay", "50"}};
                EXPECT_EQ(host_.handle(r), CV_RC_OK);
            });
        for (auto& th : threads) th.join();
    }
    const size_t before = backend_.acceptedConnections();
    // With fewer than two connections the restart would not exercise a pool of several.
    EXPECT_GE(before, 2u);
    backend_.stop();
    ASSERT_TRUE(backend_.restart());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(), CV_RC_OK) << "request " << i;
    EXPECT_EQ(corvidtest::serverStates()["s1"].failed, 0u);
    EXPECT_FALSE(corvidtest::serverStates()["s1"].markedDown);
}

struct TtlCase {
    const char* name;
    const char* transportAttrs;
    // Seconds taken off last_used between the two requests.
    long age;
    size_t connections;  // after the request on the aged pool
};

void PrintTo(const TtlCase& c, std::ostream* os) { *os << c.name; }

class TimeToLive : public KeepAlive, public ::testing::WithParamInterface<TtlCase> { };

TEST_P(TimeToLive, IdleConnectionAge)
{
    const TtlCase& c = GetParam();
    load("", c.transportAttrs);
    ASSERT_EQ(get(), CV_RC_OK);
    ageIdleConnections(c.age);
    ASSERT_EQ(get(), CV_RC_OK);
    EXPECT_EQ(backend_.acceptedConnections(), c.connections);
}

// The limit is inclusive: with a TTL of 28, an age of 28 reuses the connection (1 accepted), while
// 29 opens another (2 accepted). A TTL of 0 turns expiry off, even at 100000 seconds.
INSTANTIATE_TEST_SUITE_P(Pipeline, TimeToLive,
                         ::testing::Values(TtlCase {"ExactlyTtlIsReused", "ConnectionTTL=\"28\"", 28, 1},
                                           TtlCase {"OlderThanTtlIsDropped", "ConnectionTTL=\"28\"", 29, 2},
                                           TtlCase {"ZeroTtlNeverExpires", "ConnectionTTL=\"0\"", 100000, 1}),
                         [](const ::testing::TestParamInfo<TtlCase>& info) { return std::string(info.param.name); });

TEST_F(KeepAlive, ExtendedHandshakePrecedesTheRequest)
{
    load("ExtendedHandshake=\"true\"");
    ASSERT_EQ(get(), CV_RC_OK);
    // Two requests are expected for one get(): the handshake, then the GET.
    ASSERT_TRUE(backend_.waitForRequests(2, 2s));
    const auto requests = backend_.requests();
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].uri, "/_CV/EH");
    EXPECT_EQ(requests[0].header("Host"), "_CV_EH");
    EXPECT_EQ(requests[1].method, "GET");
    // The handshake vouches only for the connection it ran on, so the GET has to follow on that
    // same one.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    // A pooled connection is reused without a new handshake.
    ASSERT_EQ(get(), CV_RC_OK);
    // Two from the first get() plus a single GET now; a repeated handshake would make it 4.
    EXPECT_EQ(backend_.requestCount(), 3u);
}

TEST_F(KeepAlive, RefusedExtendedHandshakeFailsTheServer)
{
    backend_.setMode(FakeBackend::Mode::Scripted);
    // The only scripted reply answers the handshake, not the client's request.
    backend_.script({FakeBackend::reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")});
    load("ExtendedHandshake=\"true\"");
    HostRequest r;
    EXPECT_EQ(host_.handle(r), CV_RC_SERVER_FAILED);
    ASSERT_TRUE(backend_.waitForRequests(1, 2s));
    // A count of 1 shows that the client's GET was not sent after the refusal.
    EXPECT_EQ(backend_.requestCount(), 1u);
    EXPECT_EQ(backend_.request(0).uri, "/_CV/EH");
}

}  // namespace
