// End to end: a back end whose header block is incomplete or never ends
// gave no answer.  The attempt fails (nothing is written to the client,
// the connection is destroyed), and with a second server the request is
// answered there.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cv_rc.h"
#include "cv_select.h"
#include "fake_backend.h"
#include "lib_htresponse.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

struct HeadCase {
    const char* name;
    std::string bytes;  // the bad server's whole answer
    bool closeAfter;    // close after the bytes (else the connection stays open)
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeadCase> headCases()
{
    const std::string line = "X-Junk: " + std::string(1016, 'j') + "\r\n";  // 1 KiB lines
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < HT_MAX_HEAD_BYTES + 64 * 1024) endless += line;
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < HT_MAX_HEAD_LINES + 10; ++i) manyLines += "X: 1\r\n";
    return {
        {"ClosedAfterTwoHeaderLines", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n", true},
        {"ClosedAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", true},
        {"ClosedInsideAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Ty", true},
        {"HeaderBytesWithoutEnd", endless, false},
        {"HeaderLinesWithoutEnd", manyLines, false},
    };
}

// A fixed seed makes "bad" the first pick of every fresh generation.
unsigned fixedSeed(unsigned, time_t) { return 7u; }

class ResponseHead : public ::testing::TestWithParam<HeadCase> {
protected:
    void SetUp() override { selectSetSeedFunc(fixedSeed); }
    void TearDown() override { selectSetSeedFunc(nullptr); }
};

TEST_P(ResponseHead, OnlyServerFailsTheRequest)
{
    const HeadCase& c = GetParam();
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend bad("bad");
    ASSERT_TRUE(bad.start());
    bad.setMode(FakeBackend::Mode::Scripted);
    bad.script({FakeBackend::reply(c.bytes, c.closeAfter)});
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"bad", bad.port(), "ServerIOTimeout=\"5\"", ""}})));
    ASSERT_EQ(host.init(), 0);

    HostRequest r;
    EXPECT_EQ(host.handle(r), CV_RC_SERVER_FAILED);
    EXPECT_FALSE(r.headersWritten);
    EXPECT_EQ(r.status, 0);
    // The connection is destroyed, never pooled.
    EXPECT_TRUE(bad.waitForClosedConnections(1, 5s));
}

TEST_P(ResponseHead, SecondServerAnswers)
{
    const HeadCase& c = GetParam();
    corvidtest::QuietLog quiet;
    TestHost host;
    FakeBackend bad("bad");
    FakeBackend good("good");
    ASSERT_TRUE(bad.start());
    ASSERT_TRUE(good.start());
    bad.setMode(FakeBackend::Mode::Scripted);
    bad.script({FakeBackend::reply(c.bytes, c.closeAfter)});
    ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig(
        {{"bad", bad.port(), "ServerIOTimeout=\"5\"", ""}, {"good", good.port(), "ServerIOTimeout=\"5\"", ""}})));
    ASSERT_EQ(host.init(), 0);

    HostRequest r;
    EXPECT_EQ(host.handle(r), CV_RC_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.responseHeader("X-Fake-Server"), "good");
    EXPECT_FALSE(r.hasResponseHeader("X-Junk"));
    EXPECT_EQ(bad.requestCount(), 1u);
    EXPECT_EQ(corvidtest::markedDownServers(), std::set<std::string>({"bad"}));
}

INSTANTIATE_TEST_SUITE_P(Pipeline, ResponseHead, ::testing::ValuesIn(headCases()),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

}  // namespace
