// The end-to-end scenarios that every host must pass, written once and
// run against tundra (TSAPI filter) and Apache httpd (mod_corvid) under
// its event, worker and prefork MPMs: balancing, affinity, failover,
// private headers, bodies and cut answers, keep-alive pooling, reload.
// Real clients (raw sockets, curl) talk to the host on loopback; fake
// application servers answer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <utime.h>
#include <vector>

#include "e2e_scenario.h"

using corvide2e::Cluster;
using corvide2e::HostKind;
using corvide2e::Instance;
using corvidtest::FakeBackend;

namespace {

// Sends client traffic through a running host to fake back ends and checks both ends: what the
// client received and what the back end recorded. A test first adds its back ends, then starts the
// host with a configuration built from them, and only then sends requests. A cluster entry gives a
// name, a URI pattern, extra attributes and pairs of clone ID and back end. The tests run once for
// each host kind and reach the host through the fixture's inst.
class HostScenario : public corvide2e::InstanceTest {
protected:
    // Reads the name from a response header, so the text must come from curl with -i. A page
    // served by the host itself does not yield a back end's name.
    std::string serverOf(const std::string& curlOut) const
    {
        return corvide2e::parseReply(curlOut).header("X-Fake-Server");
    }
};

TEST_P(HostScenario, RequestsAreBalancedAndUnroutedOnesServedByTheHost)
{
    FakeBackend* b1 = inst->addBackend("b1");
    FakeBackend* b2 = inst->addBackend("b2");
    FakeBackend* b3 = inst->addBackend("b3");
    ASSERT_TRUE(b1 && b2 && b3);
    ASSERT_TRUE(
        inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c1", b1}, {"c2", b2}, {"c3", b3}}}}));
    // Six requests over three servers of equal weight give two each, whichever server is picked
    // first. Comparing the whole map also fails if an unexpected name turns up.
    std::map<std::string, int> seen;
    for (int i = 0; i < 6; ++i) {
        std::string out = corvide2e::curl("-i " + inst->url("/app/lb"));
        ASSERT_EQ(corvide2e::parseReply(out).status, 200) << out;
        ++seen[serverOf(out)];
    }
    EXPECT_EQ(seen, (std::map<std::string, int> {{"b1", 2}, {"b2", 2}, {"b3", 2}}));

    auto page = corvide2e::get(inst->port(), "/index.html");
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body, "static page\n");
    EXPECT_EQ(corvide2e::get(inst->port(), "/nothing-here.html").status, 404);
    // The sum is still the six balanced requests, which proves that neither the static page nor
    // the 404 went to a back end.
    EXPECT_EQ(b1->requestCount() + b2->requestCount() + b3->requestCount(), 6u);
}

TEST_P(HostScenario, SessionAffinityAndFailover)
{
    FakeBackend* f1 = inst->addBackend("f1");
    FakeBackend* f2 = inst->addBackend("f2");
    ASSERT_TRUE(f1 && f2);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"",
                            {{"cluster", "/app/*", "RetryInterval=\"60\"", {{"c1", f1}, {"c2", f2}}}}));
    // The part of the cookie after the colon names the clone. Three requests in a row are needed
    // because plain rotation over two servers could hit the right one once by chance, but not
    // three times running.
    for (const auto& [clone, server] : std::vector<std::pair<std::string, std::string>> {{"c1", "f1"}, {"c2", "f2"}})
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(serverOf(corvide2e::curl("-i -b 'JSESSIONID=0000abc:" + clone + "' " + inst->url("/app/aff"))),
                      server);

    f1->stop();
    // Without a cookie, rotation would offer the stopped f1 for some of these four requests; each
    // must still be answered, by f2.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(serverOf(corvide2e::curl("-i " + inst->url("/app/fo"))), "f2");
    // A session bound to the stopped server is served elsewhere, and the
    // back end is told so.
    EXPECT_EQ(serverOf(corvide2e::curl("-i -b 'JSESSIONID=0000abc:c1' " + inst->url("/app/fo"))), "f2");
    // Reads the newest recorded request, so it has to follow the bound request directly. Any
    // request in between would be examined instead.
    EXPECT_EQ(f2->request(f2->requestCount() - 1).header("$CVFO"), "TRUE");
}

// Sends the same request through two clusters that differ in RemoveSpecialHeaders, to separate
// what the attribute changes ($Custom) from what it must not change (the plug-in's own headers).
TEST_P(HostScenario, PrivateHeadersAndTheRequestLineReachTheBackEnd)
{
    FakeBackend* b = inst->addBackend("b");
    FakeBackend* open = inst->addBackend("open");
    ASSERT_TRUE(b && open);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"",
                            {{"cluster", "/app/*", "", {{"c1", b}}},
                             {"keep", "/open/*", "RemoveSpecialHeaders=\"false\"", {{"o1", open}}}}));
    struct Case {
        const char* path;
        FakeBackend* backend;
        // Whether the client's unknown $ header is expected at the back end: not by default, but
        // with RemoveSpecialHeaders="false".
        bool customForwarded;
    };
    for (const Case& c : {Case {"/app/h", b, false}, Case {"/open/h", open, true}}) {
        SCOPED_TRACE(c.path);
        // The escapes in the target must arrive untouched: if the path or query were decoded and
        // rebuilt, %41 would come out as A.
        auto r = corvide2e::get(inst->port(), std::string(c.path) + "/a%20b?x=1&y=%41",
                                "$CVRA: 6.6.6.6\r\n$Custom: evil\r\nX-First: 1\r\nX-Second: 2\r\n");
        ASSERT_EQ(r.status, 200) << r.raw;
        // The back end's Server header never reaches the client.
        EXPECT_EQ(r.headerCount("Server"), 1u) << r.raw;
        // rfind with position 0 can match only at the very start, so 0 means the value begins with
        // the host's prefix.
        EXPECT_EQ(r.header("Server").rfind(inst->host->serverHeaderPrefix(), 0), 0u) << r.raw;
        auto req = c.backend->request(c.backend->requestCount() - 1);
        EXPECT_EQ(req.uri, std::string(c.path) + "/a%20b?x=1&y=%41");
        EXPECT_EQ(req.hasHeader("$Custom"), c.customForwarded);
        // The plug-in's own address header replaces the client's.
        EXPECT_EQ(req.headerCount("$CVRA"), 1u);
        EXPECT_EQ(req.header("$CVRA"), "127.0.0.1");
        EXPECT_EQ(req.header("$CVSC"), "http");
        EXPECT_EQ(req.header("$CVPR"), "HTTP/1.1");
        // The port the client connected to on the host, not the port of the back end.
        EXPECT_EQ(req.header("$CVSP"), std::to_string(inst->port()));
        // The client's headers arrive in the order it sent them.
        size_t first = req.raw.find("X-First: 1"), second = req.raw.find("X-Second: 2");
        // Both positions must be checked before they are compared: npos is the largest value, so a
        // missing second header would otherwise pass as coming later.
        ASSERT_NE(first, std::string::npos);
        ASSERT_NE(second, std::string::npos);
        EXPECT_LT(first, second);
    }
}

TEST_P(HostScenario, RequestBodiesAreForwardedWhateverTheirFraming)
{
    FakeBackend* b = inst->addBackend("b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c1", b}}}}));
    const std::string big = FakeBackend::patternBody(200000);
    struct Case {
        const char* name;
        std::string request;
        // The payload without its framing. In the chunked case the chunks of 4 and 6 bytes join to
        // the 10 bytes "wikipedia ", whose final blank is data.
        std::string body;
    } cases[] = {
        {"content-length",
         "POST /app/post HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789",
         "0123456789"},
        {"chunked",
         "POST /app/post HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nwiki\r\n6\r\npedia \r\n0\r\n\r\n",
         "wikipedia "},
        {"large", "PUT /app/put HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200000\r\n\r\n" + big, big},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = corvide2e::rawExchange(inst->port(), tc.request);
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
        // The fake back end echoes the body, so this covers both directions. A plain comparison
        // inside EXPECT_TRUE keeps 200000 bytes out of the failure message.
        EXPECT_TRUE(r.body == tc.body) << "echoed body differs, " << r.body.size() << " bytes";
        auto req = b->request(b->requestCount() - 1);
        EXPECT_TRUE(req.complete);
        // Looks at the forwarded body on its own, which tells a fault on the way in from one on
        // the way back.
        EXPECT_TRUE(req.body == tc.body) << "forwarded body differs, " << req.body.size() << " bytes";
    }
}

// A cut back-end answer must fail in a real client, whatever the framing
// and the client's protocol; a whole one passes intact.
TEST_P(HostScenario, AnswersStreamWholeAndACutAnswerFailsInTheClient)
{
    FakeBackend* b = inst->addBackend("half");
    ASSERT_TRUE(b);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"h1", b}}}}));
    struct CutCase {
        const char* name;
        const char* target;
        const char* curlFlags;
        // Whether the back end stops after 150000 of the 300000 bytes, in which case curl has to
        // report an error.
        bool cut;
    } cases[] = {
        {"chunked, cut, HTTP/1.1", "/app/x?chunked=1&body=300000&truncate=150000", "", true},
        {"chunked, cut, HTTP/1.0", "/app/x?chunked=1&body=300000&truncate=150000", "--http1.0", true},
        {"length, cut, HTTP/1.1", "/app/x?body=300000&truncate=150000", "", true},
        {"length, cut, HTTP/1.0", "/app/x?body=300000&truncate=150000", "--http1.0", true},
        {"chunked, whole, HTTP/1.1", "/app/x?chunked=1&body=300000&chunksize=7000", "", false},
        {"chunked, whole, HTTP/1.0", "/app/x?chunked=1&body=300000", "--http1.0", false},
        {"length, whole, HTTP/1.1", "/app/x?body=300000", "", false},
    };
    const std::string expected = FakeBackend::patternBody(300000);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string file = inst->dir.path() + "/download";
        // Removes the previous case's download, so that a transfer which writes nothing cannot be
        // compared with an older, complete file.
        unlink(file.c_str());
        std::string out = corvide2e::curl(std::string(tc.curlFlags) + " -o " + file + " " + inst->url(tc.target));
        if (tc.cut) {
            // curl reports a failed transfer as "curl: (" and an error number, which is left open
            // here. The hardest case is a chunked answer for an HTTP/1.0 client: with neither
            // chunks nor a length, an ordinary close would look like a normal end, so the failure
            // has to show in another way, such as a reset.
            EXPECT_NE(out.find("curl: ("), std::string::npos) << "the client took a cut answer for complete: " << out;
        } else {
            EXPECT_EQ(out.find("curl: ("), std::string::npos) << out;
            EXPECT_TRUE(corvide2e::readFile(file) == expected) << "the body arrived changed";
        }
    }
    // The host goes on serving after cut answers.
    EXPECT_EQ(corvide2e::get(inst->port(), "/app/after?body=10").status, 200);
}

TEST_P(HostScenario, KeptAliveClientRequestsShareOnePooledBackEndConnection)
{
    FakeBackend* b = inst->addBackend("pool");
    ASSERT_TRUE(b);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"p1", b}}}}));
    // curl sends the URLs one after the other on one connection.
    std::string urls;
    // The bodies are 100 to 107 bytes long, so no two answers on the connection have the same
    // length.
    for (int i = 0; i < 8; ++i)
        urls += " " + inst->url("/app/k" + std::to_string(i) + "?body=" + std::to_string(100 + i));
    // num_connects is the number of new connections curl opened for a transfer: 1 for the first
    // URL and 0 for those that reuse it. That is why "200 1" must occur exactly once.
    std::string out = corvide2e::curl("-o /dev/null -w '%{http_code} %{num_connects}\\n'" + urls);
    EXPECT_EQ(corvide2e::HttpdHost::countOf(out, "200 "), 8u) << out;
    EXPECT_EQ(corvide2e::HttpdHost::countOf(out, "200 1\n"), 1u) << "the client's connection was not kept: " << out;
    EXPECT_EQ(b->requestCount(), 8u);
    // Holds because the requests come one after the other; overlapping ones would need more
    // connections. It also depends on the client connection being kept: under prefork that ties
    // all eight requests to one child, and a connection pooled in another process could not serve
    // them.
    EXPECT_EQ(b->acceptedConnections(), 1u) << "back-end connections were not reused";
}

TEST_P(HostScenario, ChangedConfigurationIsPickedUpWhileRunning)
{
    FakeBackend* before = inst->addBackend("before");
    FakeBackend* after = inst->addBackend("after");
    ASSERT_TRUE(before && after);
    ASSERT_TRUE(inst->start("RefreshInterval=\"1\"", {{"cluster", "/app/*", "", {{"c1", before}}}}));
    EXPECT_EQ(serverOf(corvide2e::curl("-i " + inst->url("/app/r"))), "before");
    EXPECT_EQ(corvide2e::get(inst->port(), "/new/r").status, 404);

    inst->writeConfig("RefreshInterval=\"1\"",
                      {{"cluster", "/app/*", "", {{"c2", after}}}, {"added", "/new/*", "", {{"c3", after}}}});
    // The new file's time must differ from the old one's whole second.
    struct utimbuf t {
        time(nullptr) + 5, time(nullptr) + 5
    };
    ASSERT_EQ(utime(inst->configFile().c_str(), &t), 0);
    bool switched = false;
    // Asks again after every 100 ms and stops at the first answer from the new server. The limit
    // of 50 rounds allows at least five seconds for the change to be noticed.
    for (int i = 0; i < 50 && !switched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        switched = serverOf(corvide2e::curl("-i " + inst->url("/app/r"))) == "after";
    }
    EXPECT_TRUE(switched) << inst->log().substr(0, 2000);
    // This route exists only in the second file, so added clusters must be taken over as well as
    // changed ones.
    EXPECT_EQ(serverOf(corvide2e::curl("-i " + inst->url("/new/r"))), "after");
}

// Clients that break off mid-body, mid-answer or send garbage cost no
// process of the host; the next request is served.
TEST_P(HostScenario, ClientsThatGoAwayOrMisbehaveLeaveTheHostServing)
{
    FakeBackend* b = inst->addBackend("b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c1", b}}}}));
    // Announces 100000 bytes but sends 1000, so the body is still 99000 bytes short when the
    // client closes.
    const std::string partialBody =
        "POST /app/p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
    // Asks for 3000000 bytes, of which the client reads at most 4096 before it leaves.
    const std::string bigAnswer = "GET /app/big?body=3000000 HTTP/1.1\r\nHost: x\r\n\r\n";
    // The chunk size FFFF promises 65535 bytes and only three follow.
    const std::string partialChunk = "POST /app/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFF\r\nabc";
    const std::string garbage = std::string("GET /app/\x01\x7f HTTP/1.1\r\nHost: x\r\n\r\n") + "\0\0\0";
    for (int round = 0; round < 3; ++round) {
        for (const std::string* req : {&partialBody, &bigAnswer, &partialChunk, &garbage}) {
            int fd = corvide2e::connectTo(inst->port());
            ASSERT_GE(fd, 0);
            // MSG_NOSIGNAL turns a write to a connection the host has already closed into an
            // error; without it SIGPIPE would end the whole test program.
            ASSERT_EQ(send(fd, req->data(), req->size(), MSG_NOSIGNAL), static_cast<ssize_t>(req->size()));
            char buf[4096];
            pollfd p {fd, POLLIN, 0};
            // Gives the host up to 200 ms to start on the request before the client vanishes. For
            // the partial bodies no answer may come, so a timeout is fine, and the result of recv
            // is deliberately ignored.
            if (poll(&p, 1, 200) > 0 && recv(fd, buf, sizeof buf, 0) < 0) { }
            close(fd);
        }
    }
    auto r = corvide2e::get(inst->port(), "/app/after?body=1000");
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, FakeBackend::patternBody(1000));
}

// The back end refuses the body instead of answering 100 Continue: the
// client gets that answer, whatever the size of its body.
TEST_P(HostScenario, AnswerBeforeTheBodyReachesTheClient)
{
    FakeBackend* b = inst->addBackend("b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c1", b}}}}));
    // The largest size is 3145728 bytes, enough that much of the body can still be under way when
    // the refusal arrives.
    for (size_t size : {size_t {1}, size_t {70000}, size_t {3u << 20}}) {
        SCOPED_TRACE(size);
        auto r = corvide2e::rawExchange(inst->port(),
                                        "POST /app/refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "X-Fake-Continue: 403\r\nContent-Length: " +
                                            std::to_string(size) + "\r\n\r\n" + FakeBackend::patternBody(size));
        EXPECT_EQ(r.status, 403) << r.raw.substr(0, 300);
        // Only a back end sets this header, so the 403 is the relayed answer and not one the host
        // made up.
        EXPECT_NE(r.header("X-Fake-Server"), "");
    }
}

// A back end that closes inside its header block, or never ends it, gave no
// answer: the client gets a server error, never a 200.
TEST_P(HostScenario, IncompleteOrEndlessResponseHeadIsAServerError)
{
    FakeBackend* bad = inst->addBackend("bad");
    ASSERT_TRUE(bad);
    bad->setMode(FakeBackend::Mode::Scripted);
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"bad", "/bad/*", "", {{"x1", bad}}}}));
    // Grows to just over 1114112 bytes (1 MiB plus 64 KiB) in lines of 1026 bytes and never adds
    // the blank line that would end the headers.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < (1u << 20) + 65536) endless += "X-Junk: " + std::string(1016, 'j') + "\r\n";
    // The endless case keeps the connection open, so the host cannot rely on a close to notice the
    // failure; closing it would only repeat the first case with more bytes.
    for (const auto& [name, bytes, closeAfter] : std::vector<std::tuple<std::string, std::string, bool>> {
             {"cut", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n", true}, {"endless", endless, false}}) {
        SCOPED_TRACE(name);
        bad->script({FakeBackend::reply(bytes, closeAfter)});
        auto r = corvide2e::get(inst->port(), "/bad/x");
        EXPECT_GE(r.status, 500) << r.raw.substr(0, 300);
        // No header from the broken block may leak into the error answer.
        EXPECT_EQ(r.header("X-Junk"), "");
    }
}

// Back ends that stall tie up only the requests that wait for them: the
// host's own pages and another cluster are answered at once meanwhile.
TEST_P(HostScenario, StalledBackEndsHoldOnlyTheirOwnRequests)
{
    FakeBackend* slow = inst->addBackend("slow");
    FakeBackend* fast = inst->addBackend("fast");
    ASSERT_TRUE(slow && fast);
    // Six requests will stall at once, so under prefork ten processes leave four free for the
    // quick ones.
    corvide2e::HostOptions o;
    // A prefork child serves one request at a time.
    if (GetParam() == HostKind::HttpdPrefork) o.processes = 10;
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"",
                            {{"slow", "/slow/*", "", {{"s1", slow}}}, {"fast", "/app/*", "", {{"f1", fast}}}}, o));
    std::vector<std::thread> stalled;
    // The threads only count their successes; the value is read after they have been joined.
    std::atomic<int> stalledOk {0};
    for (int i = 0; i < 6; ++i)
        stalled.emplace_back([&] {
            if (corvide2e::get(inst->port(), "/slow/wait?delay=1500").status == 200) ++stalledOk;
        });
    // Gives the six stalled requests time to reach the slow back end before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(corvide2e::get(inst->port(), "/index.html").status, 200);
        EXPECT_EQ(corvide2e::get(inst->port(), "/app/quick").status, 200);
    }
    // The slow answers take 1500 ms and 300 have passed, so a quick request that had to wait for
    // them would need about 1200 ms and miss this limit. Within 1000 ms, all twelve must have been
    // answered while the others were still waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Must run before the test returns: the threads use inst and stalledOk, and destroying a
    // thread that is not joined ends the program. The checks since their start are EXPECTs, which
    // do not return early.
    for (auto& t : stalled) t.join();
    // The stalled requests are only slow; each must still end with its own 200.
    EXPECT_EQ(stalledOk.load(), 6);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, which binds what hostKindName may return.
INSTANTIATE_TEST_SUITE_P(Hosts, HostScenario,
                         ::testing::Values(HostKind::Tundra, HostKind::HttpdEvent, HostKind::HttpdWorker,
                                           HostKind::HttpdPrefork),
                         [](const ::testing::TestParamInfo<HostKind>& info) {
                             return std::string(corvide2e::hostKindName(info.param));
                         });

}  // namespace
