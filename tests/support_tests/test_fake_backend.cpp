// The fake back end itself: steering, recording, keep-alive counting,
// scripted bytes and restarting on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "fake_backend.h"

namespace {

using corvidtest::FakeBackend;
using namespace std::chrono_literals;

// Talks to a FakeBackend over plain client sockets: each test sends hand-written HTTP, reads until
// an expected piece arrives, then checks what the back end recorded. Headers, mode and script are
// set before start() or restart(). Recorded requests are read after waitForRequests() has seen the
// expected number, because the back end records independently of the client's reads.
void sendAll(int fd, const std::string& s)
{
    // MSG_NOSIGNAL makes a write to a closed peer return an error; the default SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until `needle` has arrived, the peer closed or 5 s passed.
std::string readUntil(int fd, const std::string& needle)
{
    std::string got;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The 200 ms timeout makes recv return -1 on a quiet peer, so the loop gets to test its
    // deadline; a blocking recv could hang past it.
    timeval tv {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(FakeBackend, AutonomousAnswersAreSteeredAndConnectionsReused)
{
    FakeBackend b("alpha");
    b.addResponseHeader("Set-Cookie", "JSESSIONID=abc:clone1");
    ASSERT_TRUE(b.start());
    int fd = b.connectClient();
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    std::string r1 = readUntil(fd, "hello");
    EXPECT_EQ(r1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(r1.find("X-Fake-Server: alpha\r\n"), std::string::npos);
    EXPECT_NE(r1.find("Set-Cookie: JSESSIONID=abc:clone1\r\n"), std::string::npos);
    EXPECT_NE(r1.find("Content-Length: 5\r\n\r\nhello"), std::string::npos);

    // 30 bytes in chunks of 16 give sizes 16 and 14, "10" and "e" in hex; the second chunk
    // continues the pattern at offset 16.
    sendAll(fd, "GET /x?status=404&body=30&chunked=1&chunksize=16 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r2 = readUntil(fd, "0\r\n\r\n");
    EXPECT_EQ(r2.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_NE(r2.find("10\r\n" + FakeBackend::patternBody(16) + "\r\ne\r\n" + FakeBackend::patternBody(14, 16)),
              std::string::npos);

    sendAll(fd, "GET /y HTTP/1.1\r\nX-Fake-Close: 1\r\n\r\n");
    std::string r3 = readUntil(fd, "<closed>");  // until the server closes
    EXPECT_NE(r3.find("Connection: close\r\n"), std::string::npos);
    close(fd);

    ASSERT_TRUE(b.waitForRequests(3, 2s));
    // Three requests but one accepted connection prove keep-alive; connections are numbered from
    // 1.
    EXPECT_EQ(b.acceptedConnections(), 1u);
    auto reqs = b.requests();
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "hello");
    EXPECT_EQ(reqs[0].header("host"), "x");
    EXPECT_TRUE(reqs[0].complete);
    EXPECT_EQ(reqs[1].uri, "/x?status=404&body=30&chunked=1&chunksize=16");
    EXPECT_EQ(reqs[2].connection, 1u);
}

TEST(FakeBackend, ContinueHandlingAndChunkedRequestBodies)
{
    FakeBackend b;
    ASSERT_TRUE(b.start());
    int fd = b.connectClient();
    sendAll(fd, "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
    // An exact match: the final answer must not come before the body has been sent.
    EXPECT_EQ(readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(readUntil(fd, "abcde").find("abcde"), std::string::npos);
    sendAll(fd, "POST /b HTTP/1.1\r\nExpect: 100-continue\r\nX-Fake-Continue: 417\r\nContent-Length: 3\r\n\r\n");
    // The announced 3 bytes are never sent, yet this request counts towards the two awaited below.
    EXPECT_EQ(readUntil(fd, "\r\n\r\n").rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u);
    close(fd);
    ASSERT_TRUE(b.waitForRequests(2, 2s));
    EXPECT_TRUE(b.request(0).chunked);
    EXPECT_EQ(b.request(0).body, "abcde");
}

TEST(FakeBackend, ScriptedBytesAndRecording)
{
    FakeBackend b;
    b.setMode(FakeBackend::Mode::Scripted);
    b.script({FakeBackend::reply("HTTP/1.1 200\r\n\r\n", true)});
    ASSERT_TRUE(b.start());
    int fd = b.connectClient();
    sendAll(fd, "PUT /raw HTTP/1.1\r\nContent-Length: 2\r\nX-Y: z\r\n\r\nhi");
    // The needle is not in the script, so all bytes up to the close are compared and an added
    // header would show.
    EXPECT_EQ(readUntil(fd, "<closed>"), "HTTP/1.1 200\r\n\r\n");
    close(fd);
    ASSERT_TRUE(b.waitForRequests(1, 2s));
    corvidtest::RecordedRequest r = b.request(0);
    EXPECT_EQ(r.raw, "PUT /raw HTTP/1.1\r\nContent-Length: 2\r\nX-Y: z\r\n\r\nhi");
    EXPECT_EQ(r.header("X-Y"), "z");
    ASSERT_TRUE(b.waitForClosedConnections(1, 2s));
}

TEST(FakeBackend, RestartsOnTheSamePortAndSilentModeNeverAnswers)
{
    FakeBackend b;
    ASSERT_TRUE(b.start());
    int port = b.port();
    b.stop();
    EXPECT_LT(b.connectClient(), 0);
    b.setMode(FakeBackend::Mode::Silent);
    ASSERT_TRUE(b.restart());
    EXPECT_EQ(b.port(), port);
    int fd = b.connectClient();
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(b.waitForRequests(1, 2s));
    char c;
    timeval tv {0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // An orderly close would give 0, so -1 also shows that the connection was left open.
    EXPECT_EQ(recv(fd, &c, 1, 0), -1);  // nothing within 300 ms
    close(fd);
    // No second request was sent, so the wait has to run out and report false.
    EXPECT_FALSE(b.waitForRequests(2, 50ms));
}

}  // namespace
