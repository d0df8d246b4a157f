// End to end: requests through the host callbacks, the pipeline and
// loopback fake back ends, one outcome of an attempt per case: the result
// code, the servers marked down, the server that answered and what each
// back end received.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "cv_rc.h"
#include "cv_select.h"
#include "fake_backend.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::ServerSpec;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

// Two servers, "first" (tried first by a fresh generation's round robin)
// and "second".
struct Env {
    TestHost host;
    FakeBackend first {"first"};
    FakeBackend second {"second"};
    std::unique_ptr<corvidtest::SilentListener> silent;
    // Zero means "not chosen yet": configure then takes the port of the back end "first". A setup
    // that wants another port, or the port of a stopped server, stores it here beforehand.
    int firstPort = 0;  // the port configured for "first"

    // True only if the file was written and the host started with it; a failed write skips the
    // start.
    bool configure(const std::string& firstAttrs, const std::string& groupAttrs, const std::string& configAttrs,
                   const std::string& secondAttrs = "")
    {
        if (firstPort == 0) firstPort = first.port();
        std::vector<ServerSpec> servers = {{"first", firstPort, firstAttrs, ""},
                                           {"second", second.port(), secondAttrs, ""}};
        return host.writeConfig(TestHost::clusterConfig(servers, groupAttrs, configAttrs)) && host.init() == 0;
    }
    // Empty when the header is missing. Scripted replies such as raw503 do not carry it, so a
    // relayed scripted answer also counts as "".
    std::string answeredBy(const HostRequest& r) const { return r.responseHeader("X-Fake-Server"); }
};

// The length must match "busy" exactly, as the reader takes the end of the body from it.
std::string raw503() { return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"; }

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default value, like prime and check; anywhere else it would shift the values of every row.
struct Case {
    const char* name;
    // The sign of ServerIOTimeout decides what a timeout does to the server: with "1" it stays up,
    // with "-1" it is marked down as well.
    std::string firstAttrs;  // Server attributes of "first"
    // ServerIOTimeoutRetry decides whether a timed-out request moves on: without it the request
    // ends and "second" receives nothing, with "1" or "-1" it goes there. PostSizeLimit="1" lies
    // between the two bodies used: 1000 bytes pass, 2000 are refused.
    std::string groupAttrs;
    std::string configAttrs;
    // Prepares the back ends (and may replace the first server's port).
    std::function<void(Env&)> setup;
    // Adjusts the request.
    std::function<void(HostRequest&)> request;
    // What the host's handle call returns, not the HTTP status: a relayed 503 or 417 still gives
    // CV_RC_OK.
    int rc;
    // Compared as a whole set, so a server marked down unexpectedly fails the case too.
    std::set<std::string> down;
    std::string answeredBy;  // "" : no back end answered the client
    // Priming requests are included in both counts.
    size_t firstRequests;    // requests the back ends received
    size_t secondRequests;
    int prime = 0;  // plain GETs sent before the request under test
    std::function<void(Env&, const HostRequest&)> check = nullptr;
};

// Copied for each request, so a row's request function changes its own copy only.
const HostRequest kGet;

// gtest finds this by name and prints the row's name in failure messages instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases()
{
    // Returns a function that turns a request into a POST of n bytes. The size is captured by
    // value because the function is called long after cases() has returned.
    auto post = [](size_t n) {
        return [n](HostRequest& r) {
            r.method = "POST";
            r.body = FakeBackend::patternBody(n);
            r.headers = {{"Content-Length", std::to_string(n)}};
        };
    };
    auto none = [](HostRequest&) {};
    return {
        {"RefusedConnectionMarksDownAndFailsOver",
         "",
         "",
         "",
         [](Env& e) {
             // The port is read before the stop, so the configuration still names it and the
             // connection attempt is refused.
             e.firstPort = e.first.port();
             e.first.stop();
         },
         none,
         CV_RC_OK,
         {"first"},
         "second",
         0,
         1},
        {"SilentConnectTimesOutAndFailsOver",
         "ConnectTimeout=\"1\"",
         "",
         "",
         [](Env& e) {
             // The port of "first" is swapped for the silent listener's, so the real back end
             // "first" runs but receives no request.
             e.silent = std::make_unique<corvidtest::SilentListener>();
             e.firstPort = e.silent->port();
         },
         none,
         CV_RC_OK,
         {"first"},
         "second",
         0,
         1},
        {"BusyWithoutMarkBusyDownTriesNextServer",
         "",
         "",
         "",
         [](Env& e) {
             // A single 503 is scripted, enough because the request moves on to "second" and does
             // not come back. With MarkBusyDown not set the server stays up.
             e.first.setMode(FakeBackend::Mode::Scripted);
             e.first.script({FakeBackend::reply(raw503())});
         },
         none,
         CV_RC_OK,
         {},
         "second",
         1,
         1},
        {"BusyEverywhereRelaysTheLast503",
         "",
         "",
         "",
         [](Env& e) {
             // With both servers busy there is nowhere left to go, so the client gets the 503
             // itself and the result is still CV_RC_OK.
             for (FakeBackend* b : {&e.first, &e.second}) {
                 b->setMode(FakeBackend::Mode::Scripted);
                 b->script({FakeBackend::reply(raw503())});
             }
         },
         none,
         CV_RC_OK,
         {},
         "",
         1,
         1,
         0,
         [](Env&, const HostRequest& r) {
             EXPECT_EQ(r.status, 503);
             EXPECT_EQ(r.responseBody, "busy");
         }},
        // A pooled connection the server drops when it is used: not the
        // server's fault, so it stays up and the request goes elsewhere.
        {"StaleKeepAliveConnectionTriesElsewhere",
         "",
         "",
         "",
         [](Env& e) {
             // Round robin sends the first priming GET to "first", whose connection is kept, and
             // the second to "second". The request under test is again due at "first", takes the
             // kept connection and finds it closed without an answer, then goes to "second". That
             // makes two requests on each side.
             e.first.setMode(FakeBackend::Mode::Scripted);
             e.first.script(
                 {FakeBackend::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), FakeBackend::reply("", true)});
         },
         none,
         CV_RC_OK,
         {},
         "second",
         2,
         2,
         2,
         [](Env& e, const HostRequest&) {
             // One accepted connection for two requests proves that the kept connection was used;
             // on a new one the case would test something else.
             EXPECT_EQ(e.first.acceptedConnections(), 1u);
             EXPECT_EQ(e.first.request(1).connection, 1u);
         }},
        {"BusyWithMarkBusyDownMarksDown",
         "",
         "",
         "MarkBusyDown=\"true\"",
         [](Env& e) {
             // The same 503 as in the case without MarkBusyDown; the attribute changes only the
             // state of "first", and the request still fails over.
             e.first.setMode(FakeBackend::Mode::Scripted);
             e.first.script({FakeBackend::reply(raw503())});
         },
         none,
         CV_RC_OK,
         {"first"},
         "second",
         1,
         1},
        {"TimeoutWithRetryLeftTriesNextServer",
         "ServerIOTimeout=\"1\"",
         "ServerIOTimeoutRetry=\"1\"",
         "",
         [](Env& e) { e.first.setMode(FakeBackend::Mode::Silent); },
         none,
         CV_RC_OK,
         {},
         "second",
         1,
         1},
        {"TimeoutWithRetryLeftMarksDownWhenNegative",
         "ServerIOTimeout=\"-1\"",
         "ServerIOTimeoutRetry=\"-1\"",
         "",
         [](Env& e) { e.first.setMode(FakeBackend::Mode::Silent); },
         none,
         CV_RC_OK,
         {"first"},
         "second",
         1,
         1},
        {"TimeoutWithoutRetryStops",
         "ServerIOTimeout=\"1\"",
         "",
         "",
         [](Env& e) { e.first.setMode(FakeBackend::Mode::Silent); },
         none,
         CV_RC_TIMED_OUT,
         {},
         "",
         1,
         0},
        {"TimeoutWithoutRetryMarksDownWhenNegative",
         "ServerIOTimeout=\"-1\"",
         "",
         "",
         [](Env& e) { e.first.setMode(FakeBackend::Mode::Silent); },
         none,
         CV_RC_TIMED_OUT_MARK_DOWN,
         {"first"},
         "",
         1,
         0},
        // The body went to the first server and was not kept: it is never
        // sent a second time.
        {"UnbufferedBodyIsNeverSentTwice",
         "",
         "",
         "",
         [](Env& e) {
             // The first step answers 100 Continue, so the body leaves the client; the second
             // takes the whole request and closes without an answer. With no PostBufferSize there
             // is no copy to send again, so the request ends in an I/O error and "second" stays at
             // 0.
             e.first.setMode(FakeBackend::Mode::Scripted);
             e.first.script({FakeBackend::afterHead("HTTP/1.1 100 Continue\r\n\r\n"), FakeBackend::reply("", true)});
         },
         post(3000),
         CV_RC_SERVER_IO_ERROR,
         {},
         "",
         1,
         0},
        // A kept body may go to the next server.
        {"BufferedBodyIsSentAgainElsewhere",
         "",
         "PostBufferSize=\"64\"",
         "",
         [](Env& e) {
             // The same script as for the unbuffered body. PostBufferSize="64" has room for the
             // 3000 bytes, so they can be sent to "second", and here "first" is marked down.
             e.first.setMode(FakeBackend::Mode::Scripted);
             e.first.script({FakeBackend::afterHead("HTTP/1.1 100 Continue\r\n\r\n"), FakeBackend::reply("", true)});
         },
         post(3000),
         CV_RC_OK,
         {"first"},
         "second",
         1,
         1},
        {"PostSizeLimitRefusesBeforeAnyServer",
         "",
         "PostSizeLimit=\"1\"",
         "",
         nullptr,
         post(2000),
         CV_RC_POST_TOO_LARGE,
         {},
         "",
         0,
         0},
        {"PostWithinSizeLimitPasses", "", "PostSizeLimit=\"1\"", "", nullptr, post(1000), CV_RC_OK, {}, "first", 1, 0},
        {"GetWithBodyRefusedWithoutAcceptAllContent",
         "",
         "",
         "AcceptAllContent=\"false\"",
         nullptr,
         [](HostRequest& r) {
             // The method is left as it is, so this is a GET with a body. It is refused before a
             // server is picked: both counts stay 0.
             r.body = "hello";
             r.headers = {{"Content-Length", "5"}};
         },
         CV_RC_BAD_REQUEST,
         {},
         "",
         0,
         0},
        {"GetWithBodyForwardedWithAcceptAllContent",
         "",
         "",
         "",
         nullptr,
         [](HostRequest& r) {
             // The same request passes when the row does not set AcceptAllContent to false.
             r.body = "hello";
             r.headers = {{"Content-Length", "5"}};
         },
         CV_RC_OK,
         {},
         "first",
         1,
         0},
        {"HeadRelaysHeadersOnly",
         "",
         "",
         "",
         nullptr,
         [](HostRequest& r) { r.method = "HEAD"; },
         CV_RC_OK,
         {},
         "first",
         1,
         0},
        // The back end refuses the body with a 4xx instead of 100 Continue:
        // its answer goes to the client, nobody is marked down.
        {"ContinueRefusedIsRelayed",
         "",
         "",
         "",
         nullptr,
         [post](HostRequest& r) {
             post(100)(r);
             // Must follow the post call, which assigns the whole header list and would wipe out
             // an entry added before it.
             r.headers.push_back({"X-Fake-Continue", "417"});
         },
         CV_RC_OK,
         {},
         "first",
         1,
         0,
         0,
         [](Env&, const HostRequest& r) { EXPECT_EQ(r.status, 417); }},
        // A 503 before the body was read: the body can still go elsewhere.
        {"BusyInsteadOfContinueTriesNextServer",
         "",
         "",
         "",
         [](Env& e) {
             e.first.setMode(FakeBackend::Mode::Scripted);
             // The 503 comes where 100 Continue was expected, so none of the body has been read
             // yet. It can go to "second" even though no buffer is configured.
             e.first.script({FakeBackend::afterHead(raw503())});
         },
         post(3000),
         CV_RC_OK,
         {},
         "second",
         0,  // the head only: a scripted server records whole requests
         1,
         0,
         [](Env& e, const HostRequest& r) {
             // The request count of "first" is 0, so the accepted connection is the evidence that
             // it was tried at all.
             EXPECT_EQ(e.first.acceptedConnections(), 1u);
             EXPECT_EQ(r.status, 200);
             // The second server must get the body from its first byte, all 3000 of them.
             EXPECT_EQ(e.second.request(0).body, FakeBackend::patternBody(3000));
         }},
        {"AmbiguousBodyLengthRefused",
         "",
         "",
         "",
         nullptr,
         [](HostRequest& r) {
             r.method = "POST";
             r.body = "hello";
             // Two ways of framing the same body leave its end open to interpretation, so the
             // request is refused before any server sees it.
             r.headers = {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}};
         },
         CV_RC_BAD_REQUEST,
         {},
         "",
         0,
         0},
        {"ConflictingContentLengthsRefused",
         "",
         "",
         "",
         nullptr,
         [](HostRequest& r) {
             r.method = "POST";
             r.body = "hello";
             // One of the two lengths fits the body, but the plug-in does not choose between them:
             // different values are refused.
             r.headers = {{"Content-Length", "5"}, {"Content-Length", "6"}};
         },
         CV_RC_BAD_REQUEST,
         {},
         "",
         0,
         0},
    };
}

// Round robin starts at a random server; a fixed seed makes "first" the
// first pick of every fresh generation.
unsigned fixedSeed(unsigned, time_t) { return 7u; }

// The seed function is process-wide. It is set before the test body loads a configuration, because
// the expected server of nearly every row depends on the first pick, and it is taken out again
// afterwards.
class FailoverTable : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { selectSetSeedFunc(fixedSeed); }
    void TearDown() override { selectSetSeedFunc(nullptr); }
};

// The order of the steps matters. Back ends start first so that they have ports, setup may then
// script, stop or replace them, and only then is the configuration written with the final port.
// Priming requests run before the request under test, and the counts are compared last.
TEST_P(FailoverTable, Outcome)
{
    const Case& c = GetParam();
    corvidtest::QuietLog quiet;
    Env env;
    ASSERT_TRUE(env.first.start());
    ASSERT_TRUE(env.second.start());
    // Rows that need no preparation have null here, and calling an empty std::function would
    // throw.
    if (c.setup) c.setup(env);
    if (env.silent) {
        ASSERT_TRUE(env.silent->ok());
    }
    ASSERT_TRUE(env.configure(c.firstAttrs, c.groupAttrs, c.configAttrs));

    for (int i = 0; i < c.prime; ++i) {
        HostRequest p = kGet;
        // A failed priming request would leave the round robin and the pools in another state than
        // the row assumes, so the test stops.
        ASSERT_EQ(env.host.handle(p), CV_RC_OK) << "priming request " << i;
    }
    HostRequest r = kGet;
    if (c.request) c.request(r);
    EXPECT_EQ(env.host.handle(r), c.rc);
    EXPECT_EQ(corvidtest::markedDownServers(), c.down);
    EXPECT_EQ(env.answeredBy(r), c.answeredBy);
    // A back end records requests on its own time, perhaps after handle has returned, for instance
    // when the plug-in gave up on a silent server. The wait avoids comparing too early; with an
    // expected count of 0 there is nothing to wait for.
    if (c.firstRequests > 0) {
        EXPECT_TRUE(env.first.waitForRequests(c.firstRequests, 2s));
    }
    EXPECT_EQ(env.first.requestCount(), c.firstRequests);
    EXPECT_EQ(env.second.requestCount(), c.secondRequests);
    if (c.rc == CV_RC_OK) {
        EXPECT_TRUE(r.complete);
    }
    if (c.check) c.check(env, r);
    // No failed attempt leaves a pending count behind.
    for (const auto& [name, st] : corvidtest::serverStates()) EXPECT_EQ(st.pending, 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Pipeline, FailoverTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A busy server (503, MarkBusyDown off) stays up and gets its weight back
// with every 503; within one request failover still never goes back to it
// while another server is usable.
struct BusyCase {
    const char* name;
    int healthy;  // servers that answer; the others answer 503
    int busy;
    std::string attrs;  // Server attributes of every server
    std::string groupAttrs;
    bool withAffinity;  // each request carries the session of the first busy server
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

// No seed is fixed here, so the first pick may be any server; the checks hold wherever the round
// robin begins.
class BusySeries : public ::testing::TestWithParam<BusyCase> { };

TEST_P(BusySeries, EveryRequestReachesAHealthyServer)
{
    const BusyCase& c = GetParam();
    corvidtest::QuietLog quiet;
    TestHost host;
    constexpr int kRequests = 12;
    std::vector<std::unique_ptr<FakeBackend>> backends;
    std::vector<ServerSpec> servers;
    for (int i = 0; i < c.busy + c.healthy; ++i) {
        // Busy servers come first: with two busy and one healthy the names are busy0, busy1 and
        // ok2.
        const bool busy = i < c.busy;
        backends.push_back(std::make_unique<FakeBackend>((busy ? "busy" : "ok") + std::to_string(i)));
        FakeBackend& b = *backends.back();
        ASSERT_TRUE(b.start());
        if (busy) {
            b.setMode(FakeBackend::Mode::Scripted);
            // One 503 per request is enough, because a request visits a busy server at most once.
            std::vector<FakeBackend::Step> steps(kRequests, FakeBackend::reply(raw503()));
            b.script(steps);
        }
        // The clone ids follow the index, so c0 is backends[0], which is a busy one.
        servers.push_back({b.name(), b.port(), c.attrs + " CloneID=\"c" + std::to_string(i) + "\"", ""});
    }
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig(servers, c.groupAttrs)));
    ASSERT_EQ(host.init(), 0);

    for (int n = 0; n < kRequests; ++n) {
        HostRequest r;
        // The part after the colon is the clone id, which ties each request to the busy server c0.
        if (c.withAffinity) r.headers = {{"Cookie", "JSESSIONID=0000abc:c0"}};
        EXPECT_EQ(host.handle(r), CV_RC_OK) << "request " << n;
        EXPECT_EQ(r.status, 200) << "request " << n;
        // Position 0 means the name starts with "ok". A missing header gives npos and fails as
        // well.
        EXPECT_EQ(r.responseHeader("X-Fake-Server").rfind("ok", 0), 0u) << "request " << n;
    }
    // No request went to a busy server twice.
    for (int i = 0; i < c.busy; ++i) EXPECT_LE(backends[i]->acceptedConnections(), size_t {kRequests}) << i;
    if (c.withAffinity) {
        // The session sends every request to the busy server first, and each time over a new
        // connection: 12 requests, 12 connections.
        EXPECT_EQ(backends[0]->acceptedConnections(), size_t {kRequests});
        // Counts the requests at healthy servers that carry $CVFO: TRUE, each comparison adding 0
        // or 1. All 12 were moved away from their session's server, so all must be marked.
        size_t failovers = 0;
        for (int i = c.busy; i < c.busy + c.healthy; ++i)
            for (const auto& req : backends[i]->requests()) failovers += req.header("$CVFO") == "TRUE";
        EXPECT_EQ(failovers, size_t {kRequests});
    }
    // Even after a dozen 503 answers no server may be marked down, since MarkBusyDown is not set.
    EXPECT_TRUE(corvidtest::markedDownServers().empty());
}

INSTANTIATE_TEST_SUITE_P(Pipeline, BusySeries,
                         ::testing::Values(BusyCase {"OneBusyOneHealthy", 1, 1, "", "", false},
                                           BusyCase {"TwoBusyOneHealthy", 1, 2, "", "", false},
                                           BusyCase {"WeightedTowardsTheBusyOne", 1, 1, "LoadBalanceWeight=\"5\"", "",
                                                     false},
                                           BusyCase {"Random", 1, 2, "", "LoadBalance=\"Random\"", false},
                                           BusyCase {"SessionOnTheBusyServer", 1, 1, "", "", true}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

}  // namespace
