// End to end: relaying the back end's answer to the client.  A body that
// ends early is never reported as success, and a connection whose body
// was not read to its end is never pooled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "cv_rc.h"
#include "fake_backend.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HeaderList;
using corvidtest::HostRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

struct RelayCase {
    const char* name;
    HeaderList steer;                       // X-Fake-* headers (autonomous back end)
    std::vector<FakeBackend::Step> script;  // non-empty: scripted back end
    int rc;
    size_t bodyBytes;  // what the client received
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

std::vector<RelayCase> relayCases()
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    FakeBackend::Step reset = FakeBackend::reply(head + "partial");
    reset.reset = true;
    return {
        {"ContentLengthCutShort", {{"X-Fake-Body", "100"}, {"X-Fake-Truncate", "10"}}, {}, CV_RC_SERVER_IO_ERROR, 10},
        {"ChunkedWithoutLastChunk",
         {{"X-Fake-Body", "100"}, {"X-Fake-Chunked", "1"}, {"X-Fake-Chunksize", "25"}, {"X-Fake-Truncate", "50"}},
         {},
         CV_RC_SERVER_IO_ERROR,
         50},
        {"ChunkedComplete",
         {{"X-Fake-Body", "100"}, {"X-Fake-Chunked", "1"}, {"X-Fake-Chunksize", "25"}},
         {},
         CV_RC_OK,
         100},
        {"ReadToCloseEndsCleanly", {{"X-Fake-Body", "100000"}, {"X-Fake-Nolength", "1"}}, {}, CV_RC_OK, 100000},
        {"ReadToCloseCutByReset", {}, {reset}, CV_RC_SERVER_IO_ERROR, 7},
        // The back end sends part of a body without a length, then stalls.
        {"ReadToCloseCutByTimeout", {}, {FakeBackend::reply(head + "partial")}, CV_RC_SERVER_IO_ERROR, 7},
    };
}

class Relay : public ::testing::TestWithParam<RelayCase> { };

TEST_P(Relay, BodyEnd)
{
    const RelayCase& c = GetParam();
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    if (!c.script.empty()) {
        backend.setMode(FakeBackend::Mode::Scripted);
        backend.script(c.script);
    }
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "ServerIOTimeout=\"1\"", ""}})));
    ASSERT_EQ(host.init(), 0);

    HostRequest r;
    r.headers = c.steer;
    EXPECT_EQ(host.handle(r), c.rc);
    EXPECT_TRUE(r.headersWritten);
    EXPECT_EQ(r.responseBody.size(), c.bodyBytes);
    EXPECT_EQ(r.complete, c.rc == CV_RC_OK);
    if (c.rc != CV_RC_OK) {
        // The cut connection was closed on our side, not pooled.
        EXPECT_TRUE(backend.waitForClosedConnections(1, 2s));
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, Relay, ::testing::ValuesIn(relayCases()),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// The client goes away while the body is relayed: the request counts as
// served, but the half-read connection is destroyed, so the next request
// needs a new one; a fully read answer leaves its connection pooled.
TEST(RelayConnection, HalfReadConnectionIsNotPooled)
{
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}})));
    ASSERT_EQ(host.init(), 0);

    HostRequest full;
    full.headers = {{"X-Fake-Body", "200000"}};
    ASSERT_EQ(host.handle(full), CV_RC_OK);
    HostRequest again = full;
    ASSERT_EQ(host.handle(again), CV_RC_OK);
    EXPECT_EQ(backend.acceptedConnections(), 1u);

    HostRequest gone = full;
    gone.failWriteBodyAfter = 1000;
    EXPECT_EQ(host.handle(gone), CV_RC_OK);
    EXPECT_FALSE(gone.responseBody.size() >= 200000u);

    HostRequest after = full;
    ASSERT_EQ(host.handle(after), CV_RC_OK);
    EXPECT_EQ(after.responseBody, FakeBackend::patternBody(200000));
    EXPECT_EQ(backend.acceptedConnections(), 2u);
}

// A HEAD answer carries a length but no body; its connection stays usable.
TEST(RelayConnection, HeadKeepsTheConnection)
{
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}})));
    ASSERT_EQ(host.init(), 0);
    for (int i = 0; i < 3; ++i) {
        HostRequest r;
        r.method = i == 1 ? "HEAD" : "GET";
        r.headers = {{"X-Fake-Body", "50"}};
        ASSERT_EQ(host.handle(r), CV_RC_OK);
        EXPECT_EQ(r.responseBody.size(), i == 1 ? 0u : 50u);
    }
    EXPECT_EQ(backend.acceptedConnections(), 1u);
}

// ResponseChunkSize is in kilobytes: the body reaches the client in
// pieces of at most that size, never whole.
TEST(RelayConnection, BodyIsRelayedInConfiguredPieces)
{
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(
        host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}}, "", "ResponseChunkSize=\"1\"")));
    ASSERT_EQ(host.init(), 0);
    HostRequest r;
    r.headers = {{"X-Fake-Body", "3000"}};
    ASSERT_EQ(host.handle(r), CV_RC_OK);
    EXPECT_EQ(r.responseBody, FakeBackend::patternBody(3000));
    EXPECT_GE(r.bodyPieces.size(), 3u);
    for (int len : r.bodyPieces) EXPECT_LE(len, 1024);
}

// The partition-table headers are the plug-in's: they never reach the
// client, also not on a 503 answer that is relayed.
TEST(RelayConnection, PartitionTableHeadersAreNotRelayed)
{
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    backend.addResponseHeader("$CVPT", "p1:c1;p2:c2");
    backend.addResponseHeader("_CV_HAPRT_WLMVERSION", "7");
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}})));
    ASSERT_EQ(host.init(), 0);
    for (const char* status : {"200", "503"}) {
        SCOPED_TRACE(status);
        HostRequest r;
        r.headers = {{"X-Fake-Status", status}, {"X-Fake-Body", "10"}};
        ASSERT_EQ(host.handle(r), CV_RC_OK);
        EXPECT_EQ(r.status, atoi(status));
        EXPECT_TRUE(r.hasResponseHeader("X-Fake-Server"));
        EXPECT_FALSE(r.hasResponseHeader("$CVPT"));
        EXPECT_FALSE(r.hasResponseHeader("_CV_HAPRT_WLMVERSION"));
    }
}

}  // namespace
