// End to end: a back end that gives its final answer instead of 100
// Continue, before it reads the body.  That answer is the client's, for
// bodies of every size and framing; the body is never read from the
// client or sent, and neither connection is kept.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_rc.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "fake_backend.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

struct EarlyCase {
    const char* name;
    size_t bodySize;
    bool chunked;  // the client's body has no length
    std::string answer;
    int status;
    std::string body;  // what the client receives
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

// Idle connections in the pool of the only server's transport.
int idleConnections()
{
    CVConfig* config = corvidGetConfig();
    CVServerGroup* group = configGetServerGroup(config, "cluster");
    void* it = nullptr;
    CVServer* server = serverGroupGetFirstServer(group, &it);
    void* ti = nullptr;
    CVTransport* t = serverGetFirstTransport(server, &ti);
    const int n = static_cast<int>(transportIdleCount(t));
    corvidReleaseConfig(config);
    return n;
}

std::vector<EarlyCase> earlyCases()
{
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied";
    const std::string tooLarge =
        "HTTP/1.1 413 Payload Too Large\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbig\r\n0\r\n\r\n";
    const std::string failed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops";
    return {
        {"OneByte", 1, false, forbidden, 403, "denied"},
        {"BeyondThePostBuffer", 100 * 1024, false, forbidden, 403, "denied"},
        {"FourMegabytes", 4 * 1024 * 1024, false, forbidden, 403, "denied"},
        {"ChunkedBody", 200 * 1024, true, forbidden, 403, "denied"},
        {"ChunkedAnswer", 10, false, tooLarge, 413, "big"},
        {"ServerError", 10, false, failed, 500, "oops"},
        {"BusyOnlyServer", 10, false, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503, "busy"},
    };
}

class EarlyAnswer : public ::testing::TestWithParam<EarlyCase> { };

TEST_P(EarlyAnswer, IsRelayed)
{
    const EarlyCase& c = GetParam();
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    backend.setMode(FakeBackend::Mode::Scripted);
    backend.script({FakeBackend::afterHead(c.answer)});
    ASSERT_TRUE(host.writeConfig(
        TestHost::clusterConfig({{"s1", backend.port(), "ServerIOTimeout=\"5\"", ""}}, "PostBufferSize=\"64\"")));
    ASSERT_EQ(host.init(), 0);

    HostRequest r;
    r.method = "POST";
    r.body = FakeBackend::patternBody(c.bodySize);
    if (c.chunked)
        r.headers = {{"Transfer-Encoding", "chunked"}};
    else
        r.headers = {{"Content-Length", std::to_string(c.bodySize)}};
    EXPECT_EQ(host.handle(r), CV_RC_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.responseBody, c.body);
    EXPECT_TRUE(r.complete);
    // The body was never read from the client: its connection must close.
    EXPECT_EQ(r.bodyOffset, 0u);
    EXPECT_EQ(r.responseHeader("Connection"), "close");
    // The back end still expects the body: its connection is not kept.
    EXPECT_EQ(idleConnections(), 0);
    EXPECT_TRUE(corvidtest::markedDownServers().empty());
}

INSTANTIATE_TEST_SUITE_P(Pipeline, EarlyAnswer, ::testing::ValuesIn(earlyCases()),
                         [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

// After 100 Continue the body goes out as before, and an answer given after
// the body was read leaves both connections usable.
TEST(EarlyAnswerContrast, ContinueThenAnswerKeepsTheConnection)
{
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}})));
    ASSERT_EQ(host.init(), 0);
    for (int i = 0; i < 2; ++i) {
        HostRequest r;
        r.method = "POST";
        r.body = FakeBackend::patternBody(1000);
        r.headers = {{"Content-Length", "1000"}, {"X-Fake-Status", "403"}};
        EXPECT_EQ(host.handle(r), CV_RC_OK);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.bodyOffset, 1000u);
        EXPECT_FALSE(r.hasResponseHeader("Connection"));
    }
    EXPECT_EQ(backend.acceptedConnections(), 1u);
    EXPECT_EQ(idleConnections(), 1);
}

}  // namespace
