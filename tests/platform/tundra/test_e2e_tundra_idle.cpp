// Keep-alive connections that go idle between requests give their input
// buffer and request state back to their loop's pools and take them again
// when bytes arrive: a connection that wakes is served as before, and
// nothing of one connection's request reaches another's through the pools.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tundra_process.h"

using namespace corvidtest;

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One event loop, so that every connection shares the same pools; the
// default header limit, so that input buffers are the pooled blocks.
class TundraIdle : public ::testing::Test {
protected:
    void SetUp() override
    {
        proc_ = TundraProcess::start(tmp_.path,
                                     {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--io-threads", "1",
                                      "--keepalive-timeout", "10", "--request-timeout", "5"});
        ASSERT_NE(proc_, nullptr) << "tundra did not start";
    }
    void TearDown() override { ASSERT_TRUE(proc_ && proc_->alive()) << "tundra died"; }

    TempDir tmp_;
    std::unique_ptr<TundraProcess> proc_;
};

}  // namespace

// Each case sends its bytes in pieces with pauses long enough for the
// connection to go back to its loop idle, and checks the answers.
TEST_F(TundraIdle, ConnectionWakingFromIdleIsServedAsBefore)
{
    const std::string bigValue(15000, 'v');  // a head near the limit, larger than half a block
    struct Piece {
        std::string bytes;
        int pauseMs;
    };
    struct WakeCase {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::pair<int, std::string>> answers;  // status, text the body holds
    } cases[] = {
        {"plain request", {{get("/echo/status/201"), 0}}, {{201, "status 201\n"}}},
        {"head split by an idle pause",
         {{"GET /echo/status/202 HTTP/1.1\r\nHo", 80}, {"st: h\r\n\r\n", 0}},
         {{202, "status 202\n"}}},
        {"two pipelined requests",
         {{get("/echo/status/203") + get("/echo/status/204"), 0}},
         {{203, "status 203\n"}, {204, ""}}},
        {"body after an idle pause",
         {{"POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe", 80}, {"llo", 0}},
         {{200, "hello"}}},
        {"large head split, then a small request",
         {{"GET /echo/headers HTTP/1.1\r\nHost: h\r\nX-Big: " + bigValue.substr(0, 9000), 80},
          {bigValue.substr(9000) + "\r\n\r\n" + get("/echo/status/205"), 0}},
         {{200, "X-Big: " + bigValue + "\r\n"}, {205, "status 205\n"}}},
    };
    Client c(proc_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/echo/status/200")));
    ASSERT_EQ(c.read().status, 200);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        pause(80);  // idle: back with its loop, nothing held
        for (const auto& p : k.pieces) {
            ASSERT_TRUE(c.send(p.bytes));
            if (p.pauseMs) pause(p.pauseMs);
        }
        for (const auto& [status, body] : k.answers) {
            Response r = c.read();
            EXPECT_EQ(r.status, status);
            if (!body.empty()) {
                EXPECT_NE(r.body.find(body), std::string::npos) << r.body.substr(0, 200);
            }
            EXPECT_EQ(r.header("connection"), "");
        }
    }
}

// Connections take turns with the same pooled state: what one sent and
// what a filter changed on it never shows in the next one's request.
TEST_F(TundraIdle, PooledRequestStateCarriesNothingBetweenConnections)
{
    Client a(proc_->port()), b(proc_->port());
    ASSERT_TRUE(a.connected() && b.connected());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(
            a.send(get("/echo/headers",
                       "X-Zzqa-Private: alpha" + std::to_string(round) + "\r\nX-Set-Header: X-Zzqa-Set=from-a\r\n")));
        Response ra = a.read();
        ASSERT_EQ(ra.status, 200);
        EXPECT_NE(ra.body.find("alpha" + std::to_string(round)), std::string::npos) << ra.body;
        EXPECT_NE(ra.body.find("from-a"), std::string::npos) << ra.body;
        pause(20);
        ASSERT_TRUE(b.send(get("/echo/headers")));
        Response rb = b.read();
        ASSERT_EQ(rb.status, 200);
        EXPECT_EQ(rb.body.find("alpha"), std::string::npos) << rb.body;
        EXPECT_EQ(rb.body.find("Zzqa"), std::string::npos) << rb.body;
        EXPECT_NE(rb.body.find("Host: test.example"), std::string::npos) << rb.body;
        ASSERT_TRUE(b.send(get("/echo/request?round=" + std::to_string(round))));
        Response rr = b.read();
        EXPECT_NE(rr.body.find("url=/echo/request?round=" + std::to_string(round) + "\n"), std::string::npos)
            << rr.body;
        pause(20);
    }
}
