// End to end through the real host: tundra loads the Corvid filter (and the
// echo filter behind it), real clients (raw sockets, curl) send requests,
// fake application servers answer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_scenario.h"
#include "fake_backend.h"
#include "tundra_process.h"

using corvidtest::FakeBackend;
using namespace std::chrono_literals;

namespace {

using corvide2e::Cluster;

// The routing file of the shared scenarios, read once at start-up.
std::string routingFile(const std::string& dir, const std::string& configAttrs, const std::vector<Cluster>& clusters)
{
    return corvide2e::configXml(dir, "RefreshInterval=\"-1\" " + configAttrs, clusters);
}

// One tundra with the filter in front of fake back ends.
class Instance {
public:
    ~Instance()
    {
        if (tundra) tundra->stop();
        for (auto& b : backends) b->stop();
        // Under the sanitizers a fault inside the host process shows only
        // in its output.
        std::string out = tundra ? tundra->out() : std::string();
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        EXPECT_NE(out.find("Corvid HTTP TSAPI filter unloaded"), std::string::npos) << out;
    }
    FakeBackend* addBackend(const std::string& name)
    {
        backends.push_back(std::make_unique<FakeBackend>(name));
        FakeBackend* b = backends.back().get();
        if (!b->start()) return nullptr;
        b->addResponseHeader("Server", "FakeBackend/1.0");
        return b;
    }
    bool start(const std::string& configAttrs, const std::vector<Cluster>& clusters)
    {
        std::string docroot = dir + "/docroot";
        mkdir(docroot.c_str(), 0755);
        corvidtest::writeFile(docroot + "/index.html", "static page\n");
        corvidtest::writeFile(dir + "/plugin-cfg.xml", routingFile(dir, configAttrs, clusters));
        corvidtest::TundraProcess::CorvidOptions o;
        o.configFile = dir + "/plugin-cfg.xml";
        o.casHome = dir;
        o.docroot = docroot;
        o.extraFilters = {corvidtest::echoFilter()};
        tundra = corvidtest::TundraProcess::startCorvid(dir, o);
        if (!tundra) fprintf(stderr, "tundra did not start\n");
        return tundra != nullptr;
    }
    std::string log() const { return corvidtest::readFile(dir + "/plugin.log"); }
    int port() const { return tundra ? tundra->port() : 0; }

    corvidtest::TempDir tmp;
    std::string dir = tmp.path;
    std::unique_ptr<corvidtest::TundraProcess> tundra;
    std::vector<std::unique_ptr<FakeBackend>> backends;
};

// The main instance: chunked answers allowed, a cluster of three, a cluster
// that keeps the client's dollar headers.
class Tundra5E2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        inst = new Instance();
        b1 = inst->addBackend("b1");
        b2 = inst->addBackend("b2");
        b3 = inst->addBackend("b3");
        open = inst->addBackend("open");
        bad = inst->addBackend("bad");
        ASSERT_TRUE(b1 && b2 && b3 && open && bad);
        bad->setMode(FakeBackend::Mode::Scripted);
        ASSERT_TRUE(inst->start("ChunkedResponse=\"true\"",
                                {{"cluster", "/app/*", "", {{"c1", b1}, {"c2", b2}, {"c3", b3}}},
                                 {"keep", "/open/*", "RemoveSpecialHeaders=\"false\"", {{"o1", open}}},
                                 {"scripted", "/bad/*", "", {{"x1", bad}}}}));
    }
    static void TearDownTestSuite()
    {
        delete inst;
        inst = nullptr;
    }
    // The back end that received the last request, and that request.
    static corvidtest::RecordedRequest lastRequestTo(const std::string& server)
    {
        for (FakeBackend* b : {b1, b2, b3, open})
            if (b->name() == server && b->requestCount() > 0) return b->request(b->requestCount() - 1);
        return {};
    }

    static Instance* inst;
    static FakeBackend *b1, *b2, *b3, *open, *bad;
};
Instance* Tundra5E2E::inst = nullptr;
FakeBackend* Tundra5E2E::b1 = nullptr;
FakeBackend* Tundra5E2E::b2 = nullptr;
FakeBackend* Tundra5E2E::b3 = nullptr;
FakeBackend* Tundra5E2E::open = nullptr;
FakeBackend* Tundra5E2E::bad = nullptr;

TEST_F(Tundra5E2E, PathAndQueryReachTheBackEndAndTheHostGetsItsUrlBack)
{
    auto r = corvidtest::getClosing(inst->port(), "/app/a%20b?x=1&y=%41");
    ASSERT_EQ(r.status, 200) << r.raw;
    auto req = lastRequestTo(r.header("X-Fake-Server"));
    EXPECT_EQ(req.uri, "/app/a%20b?x=1&y=%41");

    // Unrouted: Corvid declines and the echo filter behind it reports the
    // URL it finds in the request record.
    auto echo = corvidtest::getClosing(inst->port(), "/echo/request?k=v&w");
    ASSERT_EQ(echo.status, 200) << echo.raw;
    EXPECT_NE(echo.body.find("url=/echo/request?k=v&w\n"), std::string::npos) << echo.body;
}

TEST_F(Tundra5E2E, ClientDollarHeadersAreDroppedUnlessTheClusterKeepsThem)
{
    const std::string extra = "$CVRA: 6.6.6.6\r\n$Custom: evil\r\nX-Keep: yes\r\n";
    struct Case {
        const char* path;
        bool customForwarded;
    };
    for (const Case& c : {Case {"/app/h", false}, Case {"/open/h", true}}) {
        SCOPED_TRACE(c.path);
        auto r = corvidtest::getClosing(inst->port(), c.path, extra);
        ASSERT_EQ(r.status, 200) << r.raw;
        auto req = lastRequestTo(r.header("X-Fake-Server"));
        EXPECT_EQ(req.header("X-Keep"), "yes");
        EXPECT_EQ(req.hasHeader("$Custom"), c.customForwarded);
        // The plug-in's own address header always replaces the client's.
        EXPECT_EQ(req.headerCount("$CVRA"), 1u);
        EXPECT_EQ(req.header("$CVRA"), "127.0.0.1");
    }
    EXPECT_NE(inst->log().find("Skipping header name '$Custom'; This is a restricted Corvid header"),
              std::string::npos);
}

TEST_F(Tundra5E2E, BackEndServerHeaderNeverReachesTheClient)
{
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        auto r = corvidtest::getClosing(inst->port(), "/app/s?body=10", "", version);
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.headerCount("Server"), 1u) << r.raw;
        EXPECT_EQ(r.header("Server"), "Tundra");
    }
}

TEST_F(Tundra5E2E, ChunkedAnswerIsFramedOnlyForHttp11Clients)
{
    const std::string expected = FakeBackend::patternBody(20000);
    // HTTP/1.1: the transfer coding goes to the client and every piece is
    // framed, ended by the last chunk.
    auto r11 = corvidtest::getClosing(inst->port(), "/app/c?chunked=1&body=20000&chunksize=5000");
    ASSERT_EQ(r11.status, 200) << r11.raw;
    EXPECT_EQ(r11.header("Transfer-Encoding"), "chunked");
    std::string decoded;
    size_t chunks = 0;
    ASSERT_TRUE(corvidtest::dechunk(r11.body, decoded, &chunks)) << r11.body.substr(0, 200);
    EXPECT_EQ(decoded, expected);
    EXPECT_GE(chunks, 1u);
    EXPECT_EQ(r11.body.substr(r11.body.size() - 5), "0\r\n\r\n");

    // HTTP/1.0: no transfer coding, the body unframed up to the close.
    auto r10 = corvidtest::getClosing(inst->port(), "/app/c?chunked=1&body=20000&chunksize=5000", "", "HTTP/1.0");
    ASSERT_EQ(r10.status, 200) << r10.raw;
    EXPECT_EQ(r10.headerCount("Transfer-Encoding"), 0u);
    EXPECT_EQ(r10.body, expected);
}

TEST_F(Tundra5E2E, AnAnswerCutByTheBackEndIsNeverFramedAsComplete)
{
    // The back end announces more than it sends, then closes.
    auto chunked = corvidtest::getClosing(inst->port(), "/app/cut?chunked=1&body=100&chunksize=10&truncate=35");
    ASSERT_EQ(chunked.status, 200) << chunked.raw;
    std::string decoded;
    EXPECT_FALSE(corvidtest::dechunk(chunked.body, decoded)) << chunked.body;
    EXPECT_EQ(chunked.body.find("0\r\n\r\n"), std::string::npos) << chunked.body;

    auto sized = corvidtest::getClosing(inst->port(), "/app/cut?body=100&truncate=35");
    ASSERT_EQ(sized.status, 200) << sized.raw;
    EXPECT_EQ(sized.header("Content-Length"), "100");
    EXPECT_LT(sized.body.size(), 100u);
}

// The host decides the body's length: equal values are forwarded as one
// Content-Length, differing ones are refused before the filter sees them.
TEST_F(Tundra5E2E, EqualContentLengthsAreOneValue)
{
    struct LengthCase {
        const char* name;
        const char* headers;
        int status;
    } cases[] = {
        {"list of equal values", "Content-Length: 5, 5\r\n", 200},
        {"repeated equal headers", "Content-Length: 5\r\nContent-Length: 5\r\n", 200},
        {"differing values", "Content-Length: 5, 6\r\n", 400},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        size_t before = b1->requestCount() + b2->requestCount() + b3->requestCount();
        auto r = corvidtest::rawExchange(inst->port(),
                                         std::string("POST /app/len HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                                             tc.headers + "\r\nhello");
        ASSERT_EQ(r.status, tc.status) << r.raw;
        size_t after = b1->requestCount() + b2->requestCount() + b3->requestCount();
        if (tc.status != 200) {
            EXPECT_EQ(after, before) << "a refused request reached a back end";
            continue;
        }
        EXPECT_EQ(r.body, "hello");
        auto req = lastRequestTo(r.header("X-Fake-Server"));
        EXPECT_EQ(req.headerCount("Content-Length"), 1u);
        EXPECT_EQ(req.header("Content-Length"), "5");
        EXPECT_EQ(req.body, "hello");
    }
}

TEST_F(Tundra5E2E, RequestBodyIsForwarded)
{
    auto r = corvidtest::rawExchange(inst->port(),
                                     "POST /app/post HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Length: 10\r\n\r\n0123456789");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_EQ(lastRequestTo(r.header("X-Fake-Server")).body, "0123456789");
}

// The back end refuses the body instead of answering 100 Continue: the
// client gets that answer, whatever the size of its body.
TEST_F(Tundra5E2E, AnswerBeforeTheBodyReachesTheClient)
{
    for (size_t size : {size_t {1}, size_t {70000}, size_t {3u << 20}}) {
        SCOPED_TRACE(size);
        auto r = corvidtest::rawExchange(inst->port(),
                                         "POST /app/refused HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                         "X-Fake-Continue: 403\r\nContent-Length: " +
                                             std::to_string(size) + "\r\n\r\n" + FakeBackend::patternBody(size));
        EXPECT_EQ(r.status, 403) << r.raw.substr(0, 300);
        EXPECT_NE(r.header("X-Fake-Server"), "");
    }
}

// A back end that closes inside its header block, or never ends it, gave no
// answer: the client gets a server error, never a 200.
TEST_F(Tundra5E2E, IncompleteOrEndlessResponseHeadIsAServerError)
{
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < (1u << 20) + 65536) endless += "X-Junk: " + std::string(1016, 'j') + "\r\n";
    for (const auto& [name, bytes, closeAfter] : std::vector<std::tuple<std::string, std::string, bool>> {
             {"cut", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n", true}, {"endless", endless, false}}) {
        SCOPED_TRACE(name);
        bad->script({FakeBackend::reply(bytes, closeAfter)});
        auto r = corvidtest::getClosing(inst->port(), "/bad/x");
        EXPECT_GE(r.status, 500) << r.raw.substr(0, 300);
        EXPECT_EQ(r.header("X-Junk"), "");
    }
}

// The head goes from the filter to the host as a list and out with the
// first body bytes: each answer must be framed so that the next answer on
// the same connection (a pipelined request) starts right after it.
TEST_F(Tundra5E2E, RelayedHeadsAreFramedForTheNextAnswerOnTheConnection)
{
    std::string manyHeaders;
    for (int i = 0; i < 150; ++i) manyHeaders += "X-R" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    struct FramingCase {
        const char* name;
        const char* method;
        const char* version;
        std::string reply;  // the back end's answer
        bool closeAfter;    // the back end closes after it
        int status;
        std::string body;  // the body the client gets (de-chunked)
        bool chunked;      // the client gets it in chunks
        bool keepAlive;    // the connection carries the next answer
    };
    const std::vector<FramingCase> cases = {
        {"HEAD with a length", "HEAD", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", false, 200, "", false, true},
        {"304 without a body", "GET", "HTTP/1.1", "HTTP/1.1 304 Not Modified\r\nETag: \"e1\"\r\n\r\n", false, 304, "",
         false, true},
        {"chunked from the back end", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, 200,
         "hello world", true, true},
        {"close-delimited to HTTP/1.1: framed by the host", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nup to the close", true, 200, "up to the close", true,
         true},
        {"close-delimited to HTTP/1.0", "GET", "HTTP/1.0",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nup to the close", true, 200, "up to the close", false,
         false},
        {"many headers", "GET", "HTTP/1.1", "HTTP/1.1 200 OK\r\n" + manyHeaders + "Content-Length: 3\r\n\r\nabc", false,
         200, "abc", false, true},
        {"tab and high bytes in a value", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nX-Odd: a\tb \xe9\xff\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false, true},
        {"control character in a value: refused, never relayed", "GET", "HTTP/1.1",
         "HTTP/1.1 200 OK\r\nX-Ctl: a\x01z\r\nContent-Length: 2\r\n\r\nok", false, 500, "", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        bad->script({FakeBackend::reply(tc.reply, tc.closeAfter)});
        std::string first = std::string(tc.method) + " /bad/frame " + tc.version + "\r\nHost: x\r\n" +
            (tc.keepAlive ? std::string(tc.version) == "HTTP/1.0" ? "Connection: keep-alive\r\n" : ""
                          : "Connection: close\r\n") +
            "\r\n";
        const std::string next = "GET /app/next?body=7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        auto r = corvidtest::rawExchange(inst->port(), first + (tc.keepAlive ? next : ""));
        ASSERT_EQ(r.status, tc.status) << r.raw.substr(0, 400);
        size_t headEnd = r.raw.find("\r\n\r\n") + 4;
        std::string head = r.raw.substr(0, headEnd);
        EXPECT_EQ(head.find("X-Ctl"), std::string::npos);
        std::string rest = r.raw.substr(headEnd);
        std::string second;
        if (tc.chunked) {
            EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
            size_t last = rest.find("0\r\n\r\n");
            ASSERT_NE(last, std::string::npos) << rest;
            std::string decoded;
            ASSERT_TRUE(corvidtest::dechunk(rest.substr(0, last + 5), decoded)) << rest;
            EXPECT_EQ(decoded, tc.body);
            second = rest.substr(last + 5);
        } else if (tc.keepAlive) {
            size_t at = rest.find("HTTP/1.1 200");
            ASSERT_NE(at, std::string::npos) << rest;
            EXPECT_EQ(rest.substr(0, at), tc.body);
            second = rest.substr(at);
        } else if (tc.status == 200) {
            EXPECT_EQ(r.headerCount("Transfer-Encoding"), 0u);
            EXPECT_EQ(rest, tc.body);
        }
        if (tc.keepAlive) {
            auto n = corvidtest::parseResponse(second);
            EXPECT_EQ(n.status, 200) << second.substr(0, 300);
            EXPECT_EQ(n.body, FakeBackend::patternBody(7));
        }
        if (std::string(tc.name) == "many headers") {
            std::string expected;
            for (int i = 0; i < 150; ++i) expected += "X-R" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
            EXPECT_NE(head.find(expected), std::string::npos) << "headers lost or reordered";
        }
        if (tc.reply.find("X-Odd") != std::string::npos) {
            EXPECT_NE(head.find("\r\nX-Odd: a\tb \xe9\xff\r\n"), std::string::npos) << head;
            EXPECT_NE(inst->log().find("Adding header X-Odd with value a\\tb \xe9\xff"), std::string::npos);
        }
    }
}

// More headers than MaximumHeaders (300): refused with 431, never
// forwarded with some of them missing.
TEST_F(Tundra5E2E, TooManyClientHeadersAreRefusedWith431)
{
    std::string many;
    for (int i = 0; i < 400; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    const size_t before = b1->requestCount() + b2->requestCount() + b3->requestCount();
    auto r = corvidtest::getClosing(inst->port(), "/app/many", many);
    EXPECT_EQ(r.status, 431) << r.raw.substr(0, 300);
    EXPECT_EQ(b1->requestCount() + b2->requestCount() + b3->requestCount(), before);
    EXPECT_NE(inst->log().find("more than MaximumHeaders 300"), std::string::npos);

    std::string fewer;
    for (int i = 0; i < 290; ++i) fewer += "X-H" + std::to_string(i) + ": v\r\n";
    auto ok = corvidtest::getClosing(inst->port(), "/app/fewer", fewer);
    ASSERT_EQ(ok.status, 200) << ok.raw.substr(0, 300);
    auto req = lastRequestTo(ok.header("X-Fake-Server"));
    EXPECT_TRUE(req.hasHeader("X-H289"));
    EXPECT_EQ(req.headerCount("$CVRA"), 1u);
}

TEST_F(Tundra5E2E, RequestsAreBalancedAcrossTheCluster)
{
    std::map<std::string, int> seen;
    for (int i = 0; i < 6; ++i) {
        std::string out = corvidtest::curl("-i http://127.0.0.1:" + std::to_string(inst->port()) + "/app/lb");
        auto r = corvidtest::parseResponse(out);
        ASSERT_EQ(r.status, 200) << out;
        ++seen[r.header("X-Fake-Server")];
    }
    EXPECT_EQ(seen, (std::map<std::string, int> {{"b1", 2}, {"b2", 2}, {"b3", 2}}));
}

TEST_F(Tundra5E2E, SessionCookieKeepsTheClientOnItsServer)
{
    for (const auto& [clone, server] : std::vector<std::pair<std::string, std::string>> {{"c2", "b2"}, {"c3", "b3"}}) {
        for (int i = 0; i < 3; ++i) {
            std::string out = corvidtest::curl("-i -b 'JSESSIONID=0000abc:" + clone +
                                               "' http://127.0.0.1:" + std::to_string(inst->port()) + "/app/aff");
            auto r = corvidtest::parseResponse(out);
            ASSERT_EQ(r.status, 200) << out;
            EXPECT_EQ(r.header("X-Fake-Server"), server);
        }
    }
}

TEST_F(Tundra5E2E, AnIdleConnectionTheBackEndClosedIsNotReused)
{
    // Both requests come on one client connection, so that they run where
    // the first one's back-end connection was put back (one event loop).
    corvidtest::Client client(inst->port());
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(inst->port()) + "\r\n";
    ASSERT_TRUE(client.send("GET /open/before HTTP/1.1\r\n" + host + "\r\n"));
    auto first = client.read();
    ASSERT_EQ(first.status, 200) << first.raw;
    const std::string pooledTo = "Using existing stream from transport 127.0.0.1:" + std::to_string(open->port());
    // The back end goes away and comes back: every connection pooled to it
    // is closed from its side while idle.
    const size_t closedBefore = open->closedConnections();
    ASSERT_TRUE(open->restart());
    ASSERT_TRUE(open->waitForClosedConnections(closedBefore + 1, 2s));
    std::this_thread::sleep_for(50ms);  // the host's loop sees the hang-up
    const size_t logFrom = inst->log().size();
    const size_t requestsBefore = open->requestCount();
    ASSERT_TRUE(client.send("GET /open/after HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    auto second = client.read();
    ASSERT_EQ(second.status, 200) << second.raw;
    const std::string log = inst->log().substr(logFrom);
    EXPECT_NE(log.find("socket already closed"), std::string::npos) << log;
    EXPECT_EQ(log.find(pooledTo), std::string::npos) << log;
    EXPECT_EQ(open->requestCount(), requestsBefore + 1);
}

TEST_F(Tundra5E2E, UnroutedRequestsAreServedByTheHost)
{
    auto page = corvidtest::getClosing(inst->port(), "/index.html");
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body, "static page\n");
    auto missing = corvidtest::getClosing(inst->port(), "/nothing-here.html");
    EXPECT_EQ(missing.status, 404) << missing.raw;
}

// Chunked answers not allowed by the configuration: the filter drops the
// back end's coding, and the host frames the answer of unknown length
// itself, as chunks for an HTTP/1.1 client and unframed for HTTP/1.0.
TEST(Tundra5E2EPlain, WithoutChunkedResponsesTheHostFramesTheAnswer)
{
    Instance inst;
    FakeBackend* b = inst.addBackend("solo");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(inst.start("", {{"cluster", "/app/*", "", {{"s1", b}}}}));
    auto r = corvidtest::getClosing(inst.port(), "/app/c?chunked=1&body=3000&chunksize=1000");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.headerCount("Transfer-Encoding"), 1u);
    std::string decoded;
    ASSERT_TRUE(corvidtest::dechunk(r.body, decoded)) << r.body.substr(0, 200);
    EXPECT_EQ(decoded, FakeBackend::patternBody(3000));
    auto r10 = corvidtest::getClosing(inst.port(), "/app/c?chunked=1&body=3000&chunksize=1000", "", "HTTP/1.0");
    ASSERT_EQ(r10.status, 200) << r10.raw;
    EXPECT_EQ(r10.headerCount("Transfer-Encoding"), 0u);
    EXPECT_EQ(r10.body, FakeBackend::patternBody(3000));
}

// The issue's case: with chunked answers off, a back end that sends half
// of a 300,000-byte body and closes.  A real client must see the answer
// cut, whatever its protocol and the answer's framing; a whole one passes.
TEST(Tundra5E2EPlain, AnAnswerCutByTheBackEndFailsInTheClient)
{
    Instance inst;
    FakeBackend* b = inst.addBackend("half");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(inst.start("", {{"cluster", "/app/*", "", {{"h1", b}}}}));
    struct CutCase {
        const char* name;
        const char* target;
        const char* curlFlags;
        bool cut;
    } cases[] = {
        {"chunked, cut, HTTP/1.1", "/app/x?chunked=1&body=300000&truncate=150000", "", true},
        {"chunked, cut, HTTP/1.0", "/app/x?chunked=1&body=300000&truncate=150000", "--http1.0", true},
        {"length, cut, HTTP/1.1", "/app/x?body=300000&truncate=150000", "", true},
        {"length, cut, HTTP/1.0", "/app/x?body=300000&truncate=150000", "--http1.0", true},
        {"chunked, whole, HTTP/1.1", "/app/x?chunked=1&body=300000", "", false},
        {"chunked, whole, HTTP/1.0", "/app/x?chunked=1&body=300000", "--http1.0", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string out = corvidtest::curl(std::string(tc.curlFlags) +
                                           " -o /dev/null -w 'size=%{size_download}\\n' 'http://127.0.0.1:" +
                                           std::to_string(inst.port()) + tc.target + "'");
        if (tc.cut) {
            EXPECT_NE(out.find("curl: ("), std::string::npos) << "the client took a cut answer for complete: " << out;
        } else {
            EXPECT_EQ(out.find("curl: ("), std::string::npos) << out;
            EXPECT_NE(out.find("size=300000\n"), std::string::npos) << out;
        }
    }
}

// Virtual-host routing holds for an absolute-form target: its host is the
// request's host, and the back end receives that Host.
TEST(Tundra5E2EVhost, AbsoluteFormTargetIsRoutedAndForwardedByItsHost)
{
    Instance inst;
    FakeBackend* b = inst.addBackend("vh");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(inst.start("", {{"vh", "/vh/*", "", {{"v1", b}}, "good.example:*"}}));
    struct VhostCase {
        const char* name;
        const char* target;
        const char* host;
        int status;
    } cases[] = {
        {"absolute form, routed host", "http://good.example/vh/abs", "evil.example", 200},
        {"origin form, other host", "/vh/abs", "evil.example", 404},
        {"absolute form, other host", "http://evil.example/vh/abs", "good.example", 404},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        size_t before = b->requestCount();
        auto r = corvidtest::rawExchange(inst.port(),
                                         std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: " + tc.host +
                                             "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(r.status, tc.status) << r.raw;
        if (tc.status != 200) {
            EXPECT_EQ(b->requestCount(), before);
            continue;
        }
        auto req = b->request(b->requestCount() - 1);
        EXPECT_EQ(req.headerCount("Host"), 1u);
        EXPECT_EQ(req.header("Host"), "good.example");
        EXPECT_EQ(req.uri, "/vh/abs");
    }
}

TEST(Tundra5E2EFailover, StoppedServerIsBypassed)
{
    Instance inst;
    FakeBackend* f1 = inst.addBackend("f1");
    FakeBackend* f2 = inst.addBackend("f2");
    ASSERT_TRUE(f1 && f2);
    ASSERT_TRUE(inst.start("", {{"cluster", "/app/*", "RetryInterval=\"60\"", {{"c1", f1}, {"c2", f2}}}}));
    f1->stop();
    for (int i = 0; i < 4; ++i) {
        std::string out = corvidtest::curl("-i http://127.0.0.1:" + std::to_string(inst.port()) + "/app/fo");
        auto r = corvidtest::parseResponse(out);
        ASSERT_EQ(r.status, 200) << out;
        EXPECT_EQ(r.header("X-Fake-Server"), "f2");
    }
    // Even a session bound to the stopped server is served.
    std::string out =
        corvidtest::curl("-i -b 'JSESSIONID=0000abc:c1' http://127.0.0.1:" + std::to_string(inst.port()) + "/app/fo");
    auto r = corvidtest::parseResponse(out);
    ASSERT_EQ(r.status, 200) << out;
    EXPECT_EQ(r.header("X-Fake-Server"), "f2");
    EXPECT_EQ(f2->requestCount(), 5u);
}

TEST(Tundra5E2EInit, FilterRefusesToStartWithoutAUsableConfiguration)
{
    struct Case {
        const char* what;
        const char* config;  // null: no file at all
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no configuration file", nullptr, "Failed to get Config File name\n"},
        {"broken configuration file", "<Config><Broken", "ERROR: Failed to initialize Corvid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvidtest::TempDir tmp;
        const std::string& dir = tmp.path;
        corvidtest::TundraProcess::CorvidOptions o;
        o.casHome = dir;  // an installation root without a configuration
        if (c.config) {
            o.configFile = dir + "/plugin-cfg.xml";
            corvidtest::writeFile(o.configFile, c.config);
        }
        auto t = corvidtest::TundraProcess::startCorvid(dir, o, false);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->waitExit(10000), -1);
        std::string out = t->out();
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("\nERROR: Corvid HTTP TSAPI filter initialization failed.  Return code = 3\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(WIFEXITED(t->exitStatus()) && WEXITSTATUS(t->exitStatus()) != 0);
    }
}

// Back ends that stall tie up only the requests that wait for them: the
// host's own pages and another cluster are answered at once meanwhile
// (on fibers the waiting requests are parked, their loops go on).
TEST(Tundra5E2EStall, StalledBackEndsHoldOnlyTheirOwnRequests)
{
    Instance inst;
    FakeBackend* slow = inst.addBackend("slow");
    FakeBackend* fast = inst.addBackend("fast");
    ASSERT_TRUE(slow && fast);
    ASSERT_TRUE(inst.start("", {{"slow", "/slow/*", "", {{"s1", slow}}}, {"fast", "/app/*", "", {{"f1", fast}}}}));
    std::vector<std::thread> stalled;
    std::atomic<int> stalledOk {0};
    for (int i = 0; i < 6; ++i)
        stalled.emplace_back([&] {
            if (corvidtest::rawExchange(inst.port(), corvidtest::get("/slow/wait?delay=1500", "Connection: close\r\n"))
                    .status == 200)
                ++stalledOk;
        });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(corvidtest::rawExchange(inst.port(), corvidtest::get("/index.html", "Connection: close\r\n")).status,
                  200);
        EXPECT_EQ(corvidtest::rawExchange(inst.port(), corvidtest::get("/app/quick", "Connection: close\r\n")).status,
                  200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    for (auto& t : stalled) t.join();
    EXPECT_EQ(stalledOk.load(), 6);
}

}  // namespace
