// End-to-end tests of the tundra host through the real process, raw
// sockets and the echo test filter.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <sstream>

#include "tundra_process.h"

using namespace corvidtest;

namespace {

// How a connection ended, with everything received before.
struct ConnEnd {
    std::string bytes;
    bool closed = false;  // end of input or reset within the time
    bool reset = false;   // the server reset the connection
};

ConnEnd readUntilClosed(int fd, int timeoutMs = 5000)
{
    ConnEnd e;
    int64_t end = nowMs() + timeoutMs;
    while (nowMs() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(end - nowMs())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            e.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        e.closed = n == 0 || errno == ECONNRESET;
        e.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return e;
}

// A free port on 127.0.0.1 at the time of the call.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class TundraE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tmp_ = new TempDir;
        dir_ = &tmp_->path;
        const std::string& d = *dir_;
        ::mkdir((d + "/root").c_str(), 0755);
        ::mkdir((d + "/root/sub").c_str(), 0755);
        ::mkdir((d + "/root/nodir").c_str(), 0755);
        writeFile(d + "/root/index.html", "<p>home</p>\n");
        writeFile(d + "/root/sub/index.html", "<p>sub</p>\n");
        writeFile(d + "/root/a b.txt", "spaced\n");
        std::string big(200000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
        writeFile(d + "/root/big.png", big);
        writeFile(d + "/outside.txt", "secret\n");
        ::symlink((d + "/outside.txt").c_str(), (d + "/root/escape.txt").c_str());
        ::symlink("index.html", (d + "/root/inside.txt").c_str());
        ::symlink(d.c_str(), (d + "/root/updir").c_str());
        proc_ = TundraProcess::start(d,
                                     {"--listen",
                                      "127.0.0.1:0",
                                      "--filter",
                                      echoFilter(),
                                      "--docroot",
                                      d + "/root",
                                      "--access-log",
                                      d + "/access.log",
                                      "--request-timeout",
                                      "1",
                                      "--keepalive-timeout",
                                      "5",
                                      "--max-header-bytes",
                                      "4096",
                                      "--max-body-bytes",
                                      "1024",
                                      "--server-name",
                                      "fallback.example",
                                      "--threads",
                                      "8"})
                    .release();
        ASSERT_NE(proc_, nullptr) << "tundra did not start";
        port_ = proc_->port();
    }

    static void TearDownTestSuite()
    {
        if (proc_) {
            int st = proc_->stop();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << proc_->err();
        }
        delete proc_;
        proc_ = nullptr;
        delete tmp_;
    }

    void TearDown() override { ASSERT_TRUE(proc_ && proc_->alive()) << "tundra died"; }

    // The events the filter recorded for a request.  The end-of-request
    // event runs after the answer went out, so wait for it briefly.
    static std::string events(const std::string& id)
    {
        for (int i = 0; i < 50; ++i) {
            Response r = fetch(port_, get("/echo/events?id=" + id));
            if (r.status == 200) return r.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    static TempDir* tmp_;
    static std::string* dir_;
    static TundraProcess* proc_;
    static int port_;
};

TempDir* TundraE2E::tmp_ = nullptr;
std::string* TundraE2E::dir_ = nullptr;
TundraProcess* TundraE2E::proc_ = nullptr;
int TundraE2E::port_ = 0;

struct BadRequestCase {
    const char* name;
    std::string bytes;
    int status;
};

// Requests that must be refused before any filter sees them, with the
// connection closed.  Each carries a trace id the echo filter would record.
TEST_F(TundraE2E, RefusesAmbiguousAndMalformedRequests)
{
    const std::string id = "X-Trace-Id: bad\r\n";
    const std::string host = "Host: h\r\n";
    const std::vector<BadRequestCase> cases = {
        {"length and chunked",
         "POST /echo/body HTTP/1.1\r\n" + host + id +
             "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"coding other than chunked", "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: gzip\r\n\r\n",
         400},
        {"chunked twice",
         "POST /echo/body HTTP/1.1\r\n" + host + id +
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked then gzip", "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: chunked, gzip\r\n\r\n",
         400},
        {"chunked in HTTP/1.0", "POST /echo/body HTTP/1.0\r\n" + id + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"differing lengths",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"differing length list", "POST /echo/body HTTP/1.1\r\n" + host + id + "Content-Length: 3, 4\r\n\r\nabcd", 400},
        {"signed length", "POST /echo/body HTTP/1.1\r\n" + host + id + "Content-Length: +3\r\n\r\nabc", 400},
        {"hex length", "POST /echo/body HTTP/1.1\r\n" + host + id + "Content-Length: 0x3\r\n\r\nabc", 400},
        {"bare CR in value", "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-A: a\rb\r\n\r\n", 400},
        {"bare LF line end", "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-A: a\n\r\n", 400},
        {"NUL in value", "GET /echo/headers HTTP/1.1\r\n" + host + id + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        {"control char in value",
         "GET /echo/headers HTTP/1.1\r\n" + host + id +
             "X-A: a\x01"
             "b\r\n\r\n",
         400},
        {"NUL in target", std::string("GET /echo/a\0b HTTP/1.1\r\n", 25) + host + id + "\r\n", 400},
        {"DEL in target",
         "GET /echo/a\x7f"
         "b HTTP/1.1\r\n" +
             host + id + "\r\n",
         400},
        {"obs-fold", "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-A: a\r\n b\r\n\r\n", 400},
        {"blank before colon", "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-A : a\r\n\r\n", 400},
        {"no colon", "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-A\r\n\r\n", 400},
        {"two blanks in request line", "GET  /echo/headers HTTP/1.1\r\n" + host + id + "\r\n", 400},
        {"no version", "GET /echo/headers\r\n" + host + id + "\r\n", 400},
        {"trailing text", "GET /echo/headers HTTP/1.1 x\r\n" + host + id + "\r\n", 400},
        {"lower-case version", "GET /echo/headers http/1.1\r\n" + host + id + "\r\n", 400},
        {"relative target", "GET echo/headers HTTP/1.1\r\n" + host + id + "\r\n", 400},
        {"bad method token", "G(T /echo/headers HTTP/1.1\r\n" + host + id + "\r\n", 400},
        {"HTTP/2.0", "GET /echo/headers HTTP/2.0\r\n" + host + id + "\r\n", 505},
        {"no Host in 1.1", "GET /echo/headers HTTP/1.1\r\n" + id + "\r\n", 400},
        {"two Hosts", "GET /echo/headers HTTP/1.1\r\n" + host + "Host: i\r\n" + id + "\r\n", 400},
        {"invalid Host", "GET /echo/headers HTTP/1.1\r\nHost: a/b\r\n" + id + "\r\n", 400},
        {"unknown expectation",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Expect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
        {"bad chunk size",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk without CRLF",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
        {"oversized chunk size",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 400},
        {"header block too large",
         "GET /echo/headers HTTP/1.1\r\n" + host + id + "X-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        {"many headers too large",
         [&] {
             std::string s = "GET /echo/headers HTTP/1.1\r\n" + host + id;
             for (int i = 0; i < 400; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }(),
         431},
        {"length over the body limit", "POST /echo/body HTTP/1.1\r\n" + host + id + "Content-Length: 2000\r\n\r\n",
         413},
        {"chunked over the body limit",
         "POST /echo/body HTTP/1.1\r\n" + host + id + "Transfer-Encoding: chunked\r\n\r\n300\r\n" +
             std::string(768, 'a') + "\r\n300\r\n" + std::string(768, 'a') + "\r\n0\r\n\r\n",
         413},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c(port_);
        ASSERT_TRUE(c.connected());
        c.send(tc.bytes);
        Response r = c.read();
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(events("bad"), "") << "a refused request reached the filter";
    EXPECT_EQ(fetch(port_, get("/index.html")).status, 200);
}

TEST_F(TundraE2E, KeepAliveAndPipelinedRequestsAnsweredInOrder)
{
    Client c(port_);
    // Three pipelined requests, the middle one slow and with a body: the
    // answers still come back in request order on the same connection.
    std::string batch = get("/echo/status/201") +
        "POST /echo/slow?ms=200 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd" +
        "POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" + get("/echo/status/202");
    ASSERT_TRUE(c.send(batch));
    Response a = c.read(), b = c.read(), d = c.read(), e = c.read();
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "slow\n");
    EXPECT_EQ(d.body, "hello");
    EXPECT_EQ(e.status, 202);
    EXPECT_EQ(e.header("connection"), "");
    // Still usable afterwards.
    ASSERT_TRUE(c.send(get("/index.html")));
    EXPECT_EQ(c.read().body, "<p>home</p>\n");
    // A burst of pipelined requests larger than the input buffer: the rest
    // waiting in the socket is read once buffered requests are answered.
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += get("/echo/status/" + std::to_string(200 + i % 7));
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 300; ++i) {
        Response br = c.read();
        ASSERT_EQ(br.status, 200 + i % 7) << "answer " << i;
    }
    // "Connection: close" ends it after the answer.
    ASSERT_TRUE(c.send(get("/index.html", "Connection: close\r\n")));
    Response last = c.read();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

// The worker that answered a request may read the connection's next one
// itself for a short while before the loop takes the connection back: a
// request split by pauses, one sent after that window, a late body and an
// unfinished head are handled the same on either side.
TEST_F(TundraE2E, KeptConnectionReadsNextRequestsAcrossPauses)
{
    Client c(port_);
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    ASSERT_TRUE(c.send(get("/echo/status/201")));
    EXPECT_EQ(c.read().status, 201);

    std::string split = get("/echo/status/202");
    ASSERT_TRUE(c.send(split.substr(0, 20)));
    pause(1);
    ASSERT_TRUE(c.send(split.substr(20)));
    EXPECT_EQ(c.read().status, 202);

    pause(30);
    ASSERT_TRUE(c.send(get("/echo/status/203")));
    EXPECT_EQ(c.read().status, 203);

    ASSERT_TRUE(c.send("POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"));
    pause(2);
    ASSERT_TRUE(c.send("he"));
    pause(20);
    ASSERT_TRUE(c.send("llo"));
    Response body = c.read();
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.body, "hello");

    // An unfinished head on the kept connection still times out.
    int64_t t0 = nowMs();
    ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_EQ(c.read(4000).status, 408);
    EXPECT_TRUE(c.closedByPeer(4000));
    EXPECT_LT(nowMs() - t0, 3500);
}

TEST_F(TundraE2E, Http10ClosesUnlessKeepAliveAsked)
{
    {
        Client c(port_);
        c.send("GET /echo/vars HTTP/1.0\r\n\r\n");
        Response r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("SERVER_NAME=fallback.example\n"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("SERVER_PROTOCOL=HTTP/1.0\n"), std::string::npos);
        EXPECT_TRUE(c.closedByPeer());
    }
    Client c(port_);
    c.send("GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "keep-alive");
    c.send("GET /echo/status/203 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.read().status, 203);
    // A chunked answer cannot go to an HTTP/1.0 client on a kept connection.
    c.send("GET /echo/chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = c.read();
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(TundraE2E, ChunkedBodyIsDecodedBeforeTheFilterSeesIt)
{
    Response r = fetch(port_,
                       "POST /echo/body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
                       "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.header("x-body-length"), "11");

    // Expect: 100-continue: the interim answer comes before the body is sent.
    Client c(port_);
    c.send("POST /echo/body HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    Response cont = c.read(3000, true);
    EXPECT_EQ(cont.status, 100);
    c.send("abc");
    r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abc");

    // Exactly at the limit is accepted.
    r = fetch(port_, "POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'z'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1024u);
}

TEST_F(TundraE2E, SlowClientsAreCutOff)
{
    struct SlowCase {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"header block", "GET /index.html HTTP/1.1\r\nHost: h\r\n"},
        {"body", "POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
        {"chunked body", "POST /echo/body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c(port_);
        int64_t t0 = nowMs();
        c.send(tc.bytes);
        Response r = c.read(4000);
        EXPECT_EQ(r.status, 408);
        EXPECT_TRUE(c.closedByPeer(4000));
        EXPECT_LT(nowMs() - t0, 3500);
    }
    // Dribbling the header block does not extend its deadline.
    Client c(port_);
    int64_t t0 = nowMs();
    bool closed = false;
    c.send("GET /index.html HTTP/1.1\r\n");
    for (int i = 0; i < 30 && !closed; ++i) {
        closed = !c.send("X-A: b\r\n") || c.closedByPeer(200);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(nowMs() - t0, 3500);
}

TEST_F(TundraE2E, ServesDocrootAndRefusesEscapes)
{
    struct PathCase {
        const char* path;
        int status;
        const char* body;  // null: not checked
    } cases[] = {
        {"/index.html", 200, "<p>home</p>\n"},
        {"/", 200, "<p>home</p>\n"},
        {"/sub/", 200, "<p>sub</p>\n"},
        {"/sub/./index.html", 200, "<p>sub</p>\n"},
        {"//sub//index.html", 200, "<p>sub</p>\n"},
        {"/a%20b.txt", 200, "spaced\n"},
        {"/inside.txt", 200, "<p>home</p>\n"},
        {"/mapped/index.html", 200, "<p>home</p>\n"},
        {"/index.html?x=1", 200, "<p>home</p>\n"},
        {"/sub", 301, nullptr},
        {"/missing.html", 404, nullptr},
        {"/nodir/", 404, nullptr},
        {"/../outside.txt", 403, nullptr},
        {"/sub/../../outside.txt", 403, nullptr},
        {"/%2e%2e/outside.txt", 403, nullptr},
        {"/sub/%2E%2E/%2e%2e/outside.txt", 403, nullptr},
        {"/..%2foutside.txt", 403, nullptr},
        {"/index.html%00.txt", 403, nullptr},
        {"/escape.txt", 403, nullptr},
        {"/updir/outside.txt", 403, nullptr},
        {"/mapescape", 403, nullptr},
        {"/bad%zzescape", 400, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        Response r = fetch(port_, get(tc.path));
        EXPECT_EQ(r.status, tc.status);
        if (tc.body) {
            EXPECT_EQ(r.body, tc.body);
        }
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
    Response r = fetch(port_, get("/index.html"));
    EXPECT_EQ(r.header("content-type"), "text/html");
    EXPECT_EQ(r.header("content-length"), "12");
    EXPECT_EQ(fetch(port_, get("/sub")).header("location"), "/sub/");

    // A file larger than one write, and binary.
    r = fetch(port_, get("/big.png"), 10000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("content-length"), "200000");
    EXPECT_EQ(r.body, readFile(*dir_ + "/root/big.png"));

    // HEAD: the same headers, no body; the connection stays usable.
    Client c(port_);
    c.send("HEAD /index.html HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c.read(5000, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), "12");
    c.send(get("/echo/status/200"));
    r = c.read();
    EXPECT_EQ(r.status, 200) << "HEAD left a body behind: " << r.raw;

    Response post = fetch(port_, "POST /index.html HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(TundraE2E, EventsReachTheFilterInOrder)
{
    struct EventCase {
        const char* id;
        const char* path;
        const char* trace;
    } cases[] = {
        {"ev-filter", "/echo/status/200", "1,2,32,128"},
        {"ev-file", "/index.html", "1,2,16,32,128"},
        {"ev-missing", "/nothing-here", "1,2,16,32,128"},
        {"ev-error", "/echo/error", "1,2,32,128"},
        {"ev-raw", "/echo/raw", "1,2,128"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        fetch(port_, get(tc.path, std::string("X-Trace-Id: ") + tc.id + "\r\n"));
        EXPECT_EQ(events(tc.id), tc.trace);
    }
}

TEST_F(TundraE2E, HostOperationsSeenByTheFilter)
{
    // Request headers: as received, changed in the raw-request event.
    Response r = fetch(port_,
                       get("/echo/headers?q=1",
                           "X-Set-Header: X-New=set\r\nX-Add-Header: X-Multi=two\r\n"
                           "X-Multi: one\r\nX-Remove-Header: X-Gone\r\nX-Gone: g\r\n"));
    EXPECT_EQ(r.body.rfind("GET /echo/headers?q=1 HTTP/1.1\r\n", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("Host: test.example\r\n"), std::string::npos);
    EXPECT_NE(r.body.find("X-New: set\r\n"), std::string::npos);
    EXPECT_LT(r.body.find("X-Multi: one\r\n"), r.body.find("X-Multi: two\r\n"));
    EXPECT_EQ(r.body.find("X-Gone: g"), std::string::npos);
    r = fetch(port_, get("/echo/header?X-Multi", "X-Multi: one\r\nX-Multi: two\r\n"));
    EXPECT_EQ(r.body, "one, two");

    r = fetch(port_, "GET /echo/vars?a=b HTTP/1.1\r\nHost: Virtual.Example:8080\r\n\r\n");
    const std::string vars = r.body;
    for (const std::string& want : std::vector<std::string> {
             "SERVER_NAME=Virtual.Example\n", "SERVER_PORT=" + std::to_string(port_) + "\n", "REMOTE_ADDR=127.0.0.1\n",
             std::string("REMOTE_HOST=127.0.0.1\n"), std::string("HTTPS=OFF\n"), std::string("REQUEST_METHOD=GET\n"),
             std::string("AUTH_TYPE=\n"), std::string("REMOTE_USER=\n"), std::string("QUERY_STRING=a=b\n"),
             std::string("URL=/echo/vars\n"), std::string("NO_SUCH_VARIABLE=<error 3>\n"), std::string("TINY=0,2,4\n")})
        EXPECT_NE(vars.find(want), std::string::npos) << want << " in\n" << vars;

    r = fetch(port_, get("/echo/request?x=%41"));
    EXPECT_EQ(r.body, "method=GET\nurl=/echo/request?x=%41\nversion=HTTP/1.1\nclientCertLen=0\npath=/echo/request\n");
}

TEST_F(TundraE2E, FilterResultsAndResponseFraming)
{
    Response r = fetch(port_, get("/echo/status/418"));
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "status 418\n");
    EXPECT_EQ(fetch(port_, get("/echo/status/204")).status, 204);

    // The response event can add headers, to filter and host answers alike.
    for (const char* path : {"/echo/status/200", "/index.html"}) {
        r = fetch(port_, get(path, "X-Echo-Mark: 1\r\n"));
        EXPECT_EQ(r.header("x-echo-response"), "seen") << path;
        EXPECT_EQ(r.header("x-echo-status"), "200");
    }
    EXPECT_EQ(fetch(port_, get("/index.html", "X-Echo-Mark: 1\r\n")).header("x-echo-saw-type"), "text/html");

    // Error before anything was sent: 500; a filter claiming the request
    // without answering counts as one too; a header value with a CR is
    // refused by ServerSupport and never reaches the client.
    for (const char* path : {"/echo/error", "/echo/nothing", "/echo/badheader"}) {
        Client c(port_);
        c.send(get(path));
        r = c.read();
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.raw.find("injected"), std::string::npos);
        c.send(get("/echo/status/200"));
        EXPECT_EQ(c.read().status, 200) << "connection should survive " << path;
    }

    // More than the announced length: cut at the length, and the rest never
    // reaches the client as the start of another answer.
    {
        Client c(port_);
        c.send(get("/echo/overrun"));
        r = c.read();
        EXPECT_EQ(r.body, "01234");
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_EQ(c.pending(), "");
    }
    // The filter's own status line: passed through, connection closed after.
    {
        Client c(port_);
        c.send(get("/echo/raw"));
        r = c.read();
        EXPECT_EQ(r.status, 202);
        EXPECT_EQ(r.body, "raw");
        EXPECT_TRUE(c.closedByPeer());
    }
    // Chunked and large answers written through WriteClient.
    Client c(port_);
    c.send(get("/echo/chunked"));
    r = c.read();
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, "hello world");
    c.send(get("/echo/large?n=3000000"));
    r = c.read(15000);
    EXPECT_EQ(r.body, std::string(3000000, 'x'));
    c.send(get("/echo/status/200"));
    EXPECT_EQ(c.read().status, 200);
}

// One kept connection through answers framed every way the host frames
// them: each head is whole (every line a field, one Date and one Server,
// no connection header on HTTP/1.1), the body is as long as its framing
// says, and nothing is left over for the next answer to trip on.
TEST_F(TundraE2E, EveryHeadIsWholeAndEveryBodyFramedOnAKeptConnection)
{
    struct Case {
        std::string request;
        bool head;
        int status;
        std::string body;
        std::string framing;  // "length", "chunked" or "" (no body whatever the headers say)
    } cases[] = {
        {"HEAD /echo/status/200 HTTP/1.1\r\nHost: test.example\r\n\r\n", true, 200, "", "length"},
        {get("/echo/status/304"), false, 304, "", ""},
        {get("/echo/status/204"), false, 204, "", ""},
        {get("/echo/chunked"), false, 200, "hello world", "chunked"},
        {get("/echo/stream?n=2500"), false, 200, std::string(2500, 's'), "chunked"},
        {get("/echo/status/200", "X-Echo-Mark: 1\r\n"), false, 200, "status 200\n", "length"},
    };
    Client c(port_);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.send(k.request));
        Response r = c.read(5000, k.head);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, k.status);
        std::istringstream lines(r.raw);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            ASSERT_FALSE(line.empty());
            ASSERT_EQ(line.back(), '\r') << line;
            size_t colon = line.find(": ");
            EXPECT_TRUE(colon != std::string::npos && colon > 0 && line.find_first_of(" \t") > colon) << line;
        }
        EXPECT_EQ(r.headerCount("date"), 1u);
        EXPECT_EQ(r.headerCount("server"), 1u);
        EXPECT_EQ(r.headerCount("connection"), 0u);
        if (k.framing == "length") {
            EXPECT_EQ(r.header("content-length"), "11");
        } else if (k.framing == "chunked") {
            EXPECT_EQ(r.header("transfer-encoding"), "chunked");
        }
        if (!k.head && k.framing == "length") {
            EXPECT_EQ(r.header("x-echo-response"), "seen");
        }
        EXPECT_EQ(r.body, k.body);
    }
    EXPECT_EQ(c.pending(), "");
    // HTTP/1.0 asking to keep the connection is told that it is kept.
    Client old(port_);
    ASSERT_TRUE(old.send("GET /echo/status/200 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Response r = old.read();
    EXPECT_EQ(r.header("connection"), "keep-alive");
    EXPECT_EQ(r.body, "status 200\n");
}

// An answer of unknown length is chunked by the host for HTTP/1.1 clients
// (the connection stays open) and delimited by the close for HTTP/1.0.  A
// filter that fails after part of it leaves it visibly cut: no last chunk,
// or a reset where a clean close would pass for the end.
TEST_F(TundraE2E, AnswersOfUnknownLengthAreFramedSoThatACutShows)
{
    struct FramingCase {
        const char* name;
        std::string request;
        bool chunked;   // the host frames it as chunks
        bool complete;  // the filter finished it
    } cases[] = {
        {"HTTP/1.1, whole", get("/echo/stream?n=50000"), true, true},
        {"HTTP/1.1, cut", get("/echo/stream?n=50000&fail=1"), true, false},
        {"HTTP/1.0, whole", "GET /echo/stream?n=50000 HTTP/1.0\r\n\r\n", false, true},
        {"HTTP/1.0, cut", "GET /echo/stream?n=50000&fail=1 HTTP/1.0\r\n\r\n", false, false},
        {"length announced, cut", get("/echo/error-after"), false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c(port_);
        ASSERT_TRUE(c.send(tc.request));
        if (tc.chunked && tc.complete) {
            Response r = c.read();
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.header("transfer-encoding"), "chunked");
            EXPECT_EQ(r.header("connection"), "");
            EXPECT_EQ(r.body, std::string(50000, 's'));
            ASSERT_TRUE(c.send(get("/echo/status/201")));
            EXPECT_EQ(c.read().status, 201) << "the connection should stay open";
            continue;
        }
        ConnEnd e = readUntilClosed(c.fd());
        ASSERT_TRUE(e.closed);
        if (tc.chunked) {
            EXPECT_NE(e.bytes.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << e.bytes.substr(0, 300);
            EXPECT_EQ(e.bytes.find("\r\n0\r\n\r\n"), std::string::npos) << "a cut answer got the last chunk";
        } else if (tc.complete) {
            EXPECT_FALSE(e.reset);
            EXPECT_EQ(e.bytes.find("Transfer-Encoding"), std::string::npos);
            EXPECT_NE(e.bytes.find("\r\nConnection: close\r\n"), std::string::npos);
            EXPECT_EQ(e.bytes.substr(e.bytes.size() - 50000), std::string(50000, 's'));
        } else {
            EXPECT_TRUE(e.reset) << "a cut answer ended with a clean close";
        }
    }
}

// The request headers a filter sees agree with how the host read the
// request: the absolute-form target's authority is the Host, and equal
// Content-Length values are one.
TEST_F(TundraE2E, FiltersSeeTheHostAndLengthTheHostUsed)
{
    struct HeaderCase {
        const char* name;
        std::string request;
        const char* line;  // the one line of that header the filter sees
    } cases[] = {
        {"absolute form replaces Host", "GET http://abs.example/echo/headers HTTP/1.1\r\nHost: other\r\n\r\n",
         "\r\nHost: abs.example\r\n"},
        {"absolute form with port, no Host", "GET http://abs.example:8080/echo/headers HTTP/1.0\r\n\r\n",
         "\r\nHost: abs.example:8080\r\n"},
        {"length list", "POST /echo/headers HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello",
         "\r\nContent-Length: 5\r\n"},
        {"repeated length",
         "POST /echo/headers HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "\r\nContent-Length: 5\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Response r = fetch(port_, tc.request);
        ASSERT_EQ(r.status, 200);
        std::string name = std::string(tc.line).substr(2, std::string(tc.line).find(':') - 2);
        size_t at = r.body.find(tc.line);
        EXPECT_NE(at, std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("\r\n" + name + ":", at + 1), std::string::npos) << "a second " << name << ":\n"
                                                                               << r.body;
    }
    Response body = fetch(port_, "POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello");
    EXPECT_EQ(body.body, "hello");
    Response vars = fetch(port_, "GET http://abs.example/echo/vars HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_NE(vars.body.find("SERVER_NAME=abs.example\n"), std::string::npos) << vars.body;
}

TEST_F(TundraE2E, HeaderListAndVariablesAreTerminatedWhereTheirLengthsEnd)
{
    // The list views the request's own text where it can and copies the
    // rest: each way, a text ends where its length does.
    const std::string port = std::to_string(port_);
    struct ListCase {
        const char* name;
        std::string request;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain",
         "GET /echo/list HTTP/1.1\r\nHost: h.example\r\nX-A:  spaced \t\r\nX-B:\r\n\r\n",
         {"\nHost: h.example\n", "\nX-A: spaced\n", "\nX-B: \n", "\nSERVER_NAME=h.example\n",
          "\nSERVER_PORT=" + port + "\n", "\nREQUEST_METHOD=GET\n"}},
        {"host with port, other method",
         "PURGE /echo/list HTTP/1.1\r\nHost: h.example:81\r\n\r\n",
         {"\nHost: h.example:81\n", "\nSERVER_NAME=h.example\n", "\nREQUEST_METHOD=PURGE\n"}},
        {"absolute form",
         "GET http://abs.example:8080/echo/list HTTP/1.1\r\nHost: other\r\n\r\n",
         {"\nHost: abs.example:8080\n", "\nSERVER_NAME=abs.example\n"}},
        {"changed headers",
         "GET /echo/list HTTP/1.1\r\nHost: h\r\nX-Set-Header: X-New=v1\r\n\r\n",
         {"\nX-New: v1\n", "\nSERVER_NAME=h\n"}},
        {"length list",
         "POST /echo/list HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nhi",
         {"\nContent-Length: 2\n", "\nREQUEST_METHOD=POST\n"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Response r = fetch(port_, tc.request);
        ASSERT_EQ(r.status, 200);
        const std::string body = "\n" + r.body;
        EXPECT_EQ(body.find("(length"), std::string::npos) << r.body;
        for (const auto& line : tc.lines) EXPECT_NE(body.find(line), std::string::npos) << line << " in\n" << r.body;
    }
}

TEST_F(TundraE2E, SlowFilterDoesNotBlockOtherConnections)
{
    Client slow(port_);
    slow.send(get("/echo/slow?ms=1500"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t t0 = nowMs();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(port_, get("/index.html")).status, 200);
    EXPECT_LT(nowMs() - t0, 1000);
    EXPECT_EQ(slow.read().body, "slow\n");
}

TEST_F(TundraE2E, AccessLogHasOneEscapedLinePerRequest)
{
    fetch(port_, get("/index.html?log=1", "User-Agent: evil\"agent\xff\r\nReferer: http://r.example/\r\n"));
    fetch(port_, "GET /index.html?log=2 HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n");
    std::string log;
    for (int i = 0; i < 50; ++i) {
        log = readFile(*dir_ + "/access.log");
        // Each line is written after its answer went out, so the two
        // requests' lines may land in either order.
        if (log.find("log=1") != std::string::npos && log.find("log=2") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream in(log);
    std::string line, first, second;
    while (std::getline(in, line)) {
        if (line.find("log=1") != std::string::npos) first = line;
        if (line.find("log=2") != std::string::npos) second = line;
    }
    EXPECT_NE(first.find("127.0.0.1 - - ["), std::string::npos) << first;
    EXPECT_NE(first.find("] \"GET /index.html?log=1 HTTP/1.1\" 200 12 \"http://r.example/\" \"evil\\x22agent\\xff\""),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("\"GET /index.html?log=2 HTTP/1.1\" 400 "), std::string::npos) << second;
}

// Requests run on fibers only when every filter declares itself
// fiber-safe (a filter of the version before the host service never is)
// and the operator does not ask for threads; either way they are served.
TEST(TundraExec, ModeFollowsTheFiltersAndTheOption)
{
    TempDir tmp;
    const struct {
        const char* name;
        std::vector<std::string> env;
        const char* exec;
        const char* mode;
    } cases[] = {
        {"fiber-safe filter", {}, "auto", "fibers"},
        {"not fiber-safe", {"TUNDRA_ECHO_FIBER_SAFE=0"}, "auto", "worker threads"},
        {"old filter", {"TUNDRA_ECHO_TSAPI_VERSION=2"}, "auto", "worker threads"},
        {"threads asked for", {}, "threads", "worker threads"},
        {"fibers asked for", {}, "fibers", "fibers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = TundraProcess::start(tmp.path, {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--exec", c.exec},
                                      c.env);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->out().find(std::string("tundra: requests run on ") + c.mode + "\n"), std::string::npos)
            << p->out();
        Response r = fetch(p->port(), get("/echo/request"));
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("url=/echo/request"), std::string::npos);
        EXPECT_EQ(fetch(p->port(), get("/echo/slow?ms=20")).body, "slow\n");
    }
    auto refused =
        TundraProcess::start(tmp.path, {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--exec", "fibers"},
                             {"TUNDRA_ECHO_FIBER_SAFE=0"}, false);
    int st = refused->waitExit(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    EXPECT_NE(refused->err().find("does not declare itself fiber-safe"), std::string::npos) << refused->err();
}

// One event loop on fibers: a request waiting for blocking work, and a
// client that never reads its large answer, hold up only themselves; the
// reader that stalls is cut off once its write makes no progress for the
// request time-out.
TEST(TundraExec, OneLoopKeepsServingWhileRequestsWait)
{
    TempDir tmp;
    auto p = TundraProcess::start(tmp.path,
                                  {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--exec", "fibers",
                                   "--io-threads", "1", "--request-timeout", "1"});
    ASSERT_NE(p, nullptr);
    const int port = p->port();
    Client slow(port);
    slow.send(get("/echo/slow?ms=1500"));
    // Readers with a small receive buffer (set before connecting, so the
    // window never grows) that read nothing for now.
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectLoopback(port, 4096);
        ASSERT_GE(fd, 0);
        const std::string req = get("/echo/large?n=33554432");
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        stuck.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t t0 = nowMs();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fetch(port, get("/echo/request")).status, 200);
    EXPECT_LT(nowMs() - t0, 1000);
    EXPECT_EQ(slow.read(5000).body, "slow\n");
    // A stalled reader's connection is closed: draining it ends well short
    // of the answer's length.
    for (int fd : stuck) {
        size_t got = 0;
        char buf[65536];
        bool closed = false;
        int64_t end = nowMs() + 8000;
        while (!closed && nowMs() < end) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (::poll(&pf, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            closed = n <= 0;
            if (n > 0) got += static_cast<size_t>(n);
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(got, 33554432u);
        ::close(fd);
    }
}

TEST(TundraStartup, FilterFailingToInitialiseStopsTheServer)
{
    TempDir tmp;
    const std::string& dir = tmp.path;
    auto p = TundraProcess::start(dir, {"--listen", "127.0.0.1:0", "--filter", echoFilter()},
                                  {"TUNDRA_ECHO_FAIL_INIT=1"}, false);
    ASSERT_NE(p, nullptr);
    int st = p->waitExit(10000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(p->err().find("failed to initialise (FilterInit returned 3)"), std::string::npos) << p->err();
    EXPECT_EQ(p->out().find("listening"), std::string::npos);

    for (const std::vector<std::string>& args :
         {std::vector<std::string> {"--listen", "127.0.0.1:0", "--filter", dir + "/no-such-filter.so"},
          std::vector<std::string> {"--listen", "127.0.0.1:0"}, std::vector<std::string> {"--filter", echoFilter()},
          std::vector<std::string> {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--docroot", dir + "/none"},
          std::vector<std::string> {"--listen-tls", "127.0.0.1:0", "--filter", echoFilter()}}) {
        auto q = TundraProcess::start(dir, args, {}, false);
        int s = q->waitExit(10000);
        EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) != 0) << args.back() << ": " << s;
    }
}

// tundra run with exactly these arguments (test constants): its exit
// status and what it printed on standard output or standard error.
std::pair<int, std::string> runTundra(const std::string& args, bool stdoutOnly)
{
    std::string cmd = tundraBinary() + " " + args + (stdoutOnly ? " 2>/dev/null" : " 2>&1 >/dev/null");
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = ::pclose(f);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(TundraStartup, InformationalAndUnknownOptions)
{
    struct OptionCase {
        const char* args;
        int exitCode;
        bool onStdout;
        std::vector<std::string> texts;
    } cases[] = {
        {"--help", 0, true, {"--listen [ADDR:]PORT", "--version", "CAS_PLUGIN_CONFIG_FILE", "CAS_HOME"}},
        {"--version", 0, true, {"tundra " TUNDRA_TEST_VERSION "\n"}},
        {"--bogus", 2, false, {"tundra: unknown option --bogus\n"}},
        {"--listen 127.0.0.1:0 --bogus x", 2, false, {"tundra: unknown option --bogus\n"}},
        {"--filter", 2, false, {"tundra: option --filter needs a value\n"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        auto [code, text] = runTundra(tc.args, tc.onStdout);
        EXPECT_EQ(code, tc.exitCode);
        for (const auto& want : tc.texts) EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
    }
}

// A port that another process holds is refused before any filter is
// loaded, also when the holder lets others share it (SO_REUSEPORT), as a
// running tundra does; tundra's own event loops still share theirs.
TEST(TundraStartup, RefusesAPortThatAnotherProcessHolds)
{
    TempDir tmp;
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    auto first = TundraProcess::start(tmp.path, {"--listen", listen, "--io-threads", "3", "--filter", echoFilter()});
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fetch(port, get("/echo/status/200")).status, 200);

    int sharer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int held = freePort();
    a.sin_port = htons(static_cast<uint16_t>(held));
    ASSERT_EQ(::bind(sharer, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(sharer, 16), 0);

    for (int taken : {port, held}) {
        SCOPED_TRACE(taken == port ? "held by a running tundra" : "held by a sharing socket");
        const std::string addr = "127.0.0.1:" + std::to_string(taken);
        auto second = TundraProcess::start(tmp.path, {"--listen", addr, "--filter", echoFilter()},
                                           {"TUNDRA_ECHO_FAIL_INIT=1"}, false);
        int st = second->waitExit(10000);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_NE(WEXITSTATUS(st), 0);
        EXPECT_NE(second->err().find("tundra: cannot listen on " + addr + ": Address already in use\n"),
                  std::string::npos)
            << second->err();
        EXPECT_EQ(second->out().find("echo filter"), std::string::npos) << "a filter was loaded first";
        EXPECT_EQ(second->out().find("listening"), std::string::npos);
    }
    ::close(sharer);
    EXPECT_TRUE(first->alive());
}

// A client that sends part of a head and closes frees its connection slot
// at once, also when its end of input arrives with its last bytes.
TEST(TundraConnections, ClientsThatCloseMidHeadFreeTheirSlotsAtOnce)
{
    TempDir tmp;
    auto p = TundraProcess::start(tmp.path,
                                  {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--max-connections", "8",
                                   "--request-timeout", "60", "--io-threads", "2"});
    ASSERT_NE(p, nullptr);
    const std::string_view partial = "GET /echo/status/200 HTTP/1.1\r\nHo";
    for (int round = 0; round < 5; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < 16; ++i) {
            int fd = connectTo(p->port());
            if (fd < 0) continue;
            // MSG_MORE holds the bytes back, so that they leave with the FIN.
            ::send(fd, partial.data(), partial.size(), MSG_MORE | MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        for (int fd : fds) ::close(fd);
    }
    // Every slot is free well before the request time-out.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Client c(p->port());
        served = c.connected() && c.send(get("/echo/status/200")) && c.read(200).status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << "new clients are refused while closed ones hold the slots";
    // All of them: as many clients at once as there are slots, less the one
    // the last probe may still hold until its close is seen.  On a busy
    // machine the loops may not have seen every close yet, so the round is
    // tried again for a while; that is still far below the 60 s time-out
    // that would free slots held by half-sent heads.
    int answered = 0;
    for (int attempt = 0; attempt < 10 && answered < 7; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 7; ++i) clients.push_back(std::make_unique<Client>(p->port()));
        answered = 0;
        for (auto& c : clients) {
            if (c->send(get("/echo/status/204")) && c->read(2000).status == 204) ++answered;
        }
    }
    EXPECT_EQ(answered, 7) << "slots of clients that closed mid-head are still held";
}

// How many descriptors each epoll instance of the process watches.
std::vector<int> epollWatchCounts(pid_t pid)
{
    std::vector<int> counts;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* d = ::opendir((base + "/fd").c_str());
    if (d == nullptr) return counts;
    while (struct dirent* e = ::readdir(d)) {
        char target[128];
        const std::string link = base + "/fd/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != "anon_inode:[eventpoll]") continue;
        const std::string info = readFile(base + "/fdinfo/" + e->d_name);
        int watched = 0;
        for (size_t at = info.find("tfd:"); at != std::string::npos; at = info.find("tfd:", at + 1)) ++watched;
        counts.push_back(watched);
    }
    ::closedir(d);
    return counts;
}

TEST(TundraConnections, AcceptedConnectionsAreDealtToTheLeastLoadedLoop)
{
    TempDir tmp;
    constexpr int kLoops = 4;
    constexpr int kClients = 16;
    auto p = TundraProcess::start(tmp.path,
                                  {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--io-threads",
                                   std::to_string(kLoops), "--keepalive-timeout", "30"});
    ASSERT_NE(p, nullptr);
    // Each loop watches its listener and its wake descriptor.
    std::vector<int> idle = epollWatchCounts(p->pid());
    ASSERT_EQ(idle, std::vector<int>(kLoops, 2));
    // Keep-alive clients, each answered once so that every one is open on
    // its loop.  The kernel spreads them over the loops' listeners by
    // their ports; the host evens them out.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(p->port()));
        ASSERT_TRUE(clients.back()->send(get("/echo/status/204", "Connection: keep-alive\r\n")));
        ASSERT_EQ(clients.back()->read().status, 204);
    }
    EXPECT_EQ(epollWatchCounts(p->pid()), std::vector<int>(kLoops, 2 + kClients / kLoops));
    // Those that close free their loop's share: the next ones go there.
    for (int i = 0; i < kLoops; ++i) clients[static_cast<size_t>(i)].reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kLoops; ++i) {
        clients.push_back(std::make_unique<Client>(p->port()));
        ASSERT_TRUE(clients.back()->send(get("/echo/status/204", "Connection: keep-alive\r\n")));
        ASSERT_EQ(clients.back()->read().status, 204);
    }
    std::vector<int> after = epollWatchCounts(p->pid());
    const auto [lo, hi] = std::minmax_element(after.begin(), after.end());
    EXPECT_LE(*hi - *lo, 1) << ::testing::PrintToString(after);
}

TEST(TundraShutdown, SigtermFinishesInFlightRequestsThenTerminatesFilters)
{
    TempDir tmp;
    const std::string& dir = tmp.path;
    std::string marker = dir + "/terminated";
    std::string envMarker = "TUNDRA_ECHO_TERMINATE_FILE=" + marker;
    auto p = TundraProcess::start(dir, {"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--filter", echoFilter()},
                                  {envMarker});
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->out().find("tundra: listening on 127.0.0.1:"), std::string::npos);
    Client inflight(p->port());
    Client idle(p->port());
    ASSERT_TRUE(inflight.send(get("/echo/slow?ms=800")));
    ASSERT_TRUE(idle.send(get("/echo/status/200")));
    EXPECT_EQ(idle.read().status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(p->pid(), SIGTERM);
    Response r = inflight.read(5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow\n");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(idle.closedByPeer());
    int st = p->waitExit(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p->err();
    EXPECT_EQ(readFile(marker), "terminated\n");
    EXPECT_EQ(connectTo(p->port()), -1);
}

}  // namespace
