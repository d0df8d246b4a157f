// End to end through Apache httpd with mod_corvid: what only this host
// has.  The configuration named by CorvidConfig or by the environment;
// a server that cannot use its routing file does not start; a graceful
// restart re-reads the file, and requests under load across it are
// neither lost nor changed; an absolute-form target is routed and
// forwarded by its host.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_scenario.h"

using corvide2e::Cluster;
using corvide2e::HostKind;
using corvide2e::HttpdHost;
using corvide2e::Instance;
using corvidtest::FakeBackend;
using namespace std::chrono_literals;

namespace {

std::string serverOf(const corvide2e::HttpReply& r) { return r.header("X-Fake-Server"); }

class HttpdE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!HttpdHost::available(&why)) GTEST_SKIP() << why;
    }
    static HttpdHost& httpd(Instance& inst) { return static_cast<HttpdHost&>(*inst.host); }
};

TEST_F(HttpdE2E, ConfigurationNamedByTheEnvironmentWhenTheDirectiveIsAbsent)
{
    Instance inst(HostKind::HttpdEvent);
    FakeBackend* b = inst.addBackend("env");
    ASSERT_TRUE(b);
    corvide2e::HostOptions o;
    o.configViaEnvironment = true;
    ASSERT_TRUE(inst.start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"e1", b}}}}, o));
    EXPECT_EQ(HttpdHost::countOf(corvide2e::readFile(httpd(inst).confPath()), "CorvidConfig"), 0u);
    EXPECT_EQ(serverOf(corvide2e::get(inst.port(), "/app/e")), "env");
}

// httpd refuses to start, rather than serve the routed URIs from disk.
TEST_F(HttpdE2E, ServerWithoutAUsableRoutingFileDoesNotStart)
{
    struct Case {
        const char* what;
        const char* config;  // null: the named file does not exist
        const char* extra;   // directives appended to httpd's configuration
        const char* reason;
    } cases[] = {
        {"no such file", nullptr, "", "mod_corvid: cannot use the configuration file"},
        {"broken file", "<Config><Broken", "", "Corvid httpd module initialization failed.  Return code = "},
        {"directive inside a virtual host", "<Config/>",
         "<VirtualHost 127.0.0.1:1>\nCorvidConfig /nowhere.xml\n</VirtualHost>\n",
         "CorvidConfig cannot occur within <VirtualHost> section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corvide2e::ScratchDir dir;
        HttpdHost host(HostKind::HttpdEvent);
        host.addDirectives(c.extra);
        corvide2e::HostOptions o;
        o.configFile = dir.path() + "/plugin-cfg.xml";
        if (c.config) corvide2e::writeFile(o.configFile, c.config);
        EXPECT_FALSE(host.start(dir.path(), o));
        EXPECT_TRUE(host.exitedAtStart()) << host.output();
        EXPECT_NE(host.output().find(c.reason), std::string::npos) << host.output();
        host.stop();
    }
}

TEST_F(HttpdE2E, AbsoluteFormTargetIsRoutedAndForwardedByItsHost)
{
    Instance inst(HostKind::HttpdEvent);
    FakeBackend* b = inst.addBackend("vh");
    ASSERT_TRUE(b);
    // Only requests for good.example reach the cluster.
    ASSERT_TRUE(inst.start("RefreshInterval=\"-1\"", {{"vh", "/vh/*", "", {{"v1", b}}, "good.example:*"}}));
    struct VhostCase {
        const char* name;
        const char* target;
        const char* host;
        int status;
    } cases[] = {
        {"absolute form, routed host", "http://good.example/vh/abs", "evil.example", 200},
        {"origin form, routed host", "/vh/abs", "good.example", 200},
        {"origin form, other host", "/vh/abs", "evil.example", 404},
        {"absolute form, other host", "http://evil.example/vh/abs", "good.example", 404},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        size_t before = b->requestCount();
        auto r = corvide2e::rawExchange(inst.port(),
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

// Answers of every framing on one kept-alive connection, the requests
// sent all at once: each arrives whole and in order without waiting for
// the connection's idle time-out, a head request gets no body, and the
// connection stays usable afterwards.
TEST_F(HttpdE2E, PipelinedAnswersOfEveryFramingArriveWholeAndInOrder)
{
    for (HostKind kind : {HostKind::HttpdEvent, HostKind::HttpdPrefork}) {
        SCOPED_TRACE(corvide2e::hostKindName(kind));
        Instance inst(kind);
        FakeBackend* b = inst.addBackend("pipe");
        ASSERT_TRUE(b);
        ASSERT_TRUE(inst.start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"p1", b}}}}));
        struct Piece {
            const char* method;
            const char* query;
            size_t body;  // bytes of pattern expected
        } pieces[] = {
            {"GET", "body=100", 100}, {"GET", "body=131072", 131072},  // ends exactly at a relay piece
            {"HEAD", "body=50", 0},   {"GET", "body=70000&chunked=1&chunksize=9000", 70000},
            {"GET", "body=0", 0},     {"GET", "body=65537", 65537},
        };
        std::string batch;
        for (const auto& p : pieces)
            batch += std::string(p.method) + " /app/p?" + p.query + " HTTP/1.1\r\nHost: x\r\n\r\n";
        corvidtest::Client c(inst.port());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(batch));
        // Well inside the idle time-out: an answer held back until then fails.
        for (const auto& p : pieces) {
            SCOPED_TRACE(p.query);
            const bool head = std::string(p.method) == "HEAD";
            corvidtest::Response r = c.read(2500, head);
            ASSERT_TRUE(r.ok) << r.raw;
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == FakeBackend::patternBody(p.body)) << "body of " << r.body.size() << " bytes";
        }
        ASSERT_TRUE(c.send("GET /app/p?body=10 HTTP/1.1\r\nHost: x\r\n\r\n"));
        corvidtest::Response last = c.read(2500);
        ASSERT_TRUE(last.ok) << "the connection was not kept";
        EXPECT_EQ(last.body, FakeBackend::patternBody(10));
    }
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Over mod_ssl the private headers carry the connection's TLS facts: the
// scheme, the cipher suite, the session ID and the client's certificate
// (base64 of its DER form).
TEST_F(HttpdE2E, TlsFactsOfModSslReachTheBackEnd)
{
    if (access((HttpdHost::modules() + "/mod_ssl.so").c_str(), R_OK) != 0) GTEST_SKIP() << "no mod_ssl";
    Instance inst(HostKind::HttpdEvent);
    const std::string d = inst.dir.path();
    auto leaf = [&](const std::string& name) {
        return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr") &&
            run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/" + name + ".pem");
    };
    ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout " + d + "/ca.key -out " +
                    d + "/ca.pem") &&
                leaf("localhost") && leaf("client"));
    ASSERT_TRUE(run("openssl x509 -in " + d + "/client.pem -outform DER -out " + d +
                    "/client.der && openssl base64 -A -in " + d + "/client.der -out " + d + "/client.b64"));
    const std::string clientB64 = corvide2e::readFile(d + "/client.b64");
    ASSERT_FALSE(clientB64.empty());

    FakeBackend* b = inst.addBackend("tls");
    ASSERT_TRUE(b);
    const int tlsPort = corvide2e::freeLoopbackPort();
    httpd(inst).addDirectives(
        "LoadModule ssl_module " + HttpdHost::modules() + "/mod_ssl.so\nListen 127.0.0.1:" + std::to_string(tlsPort) +
        "\n<VirtualHost 127.0.0.1:" + std::to_string(tlsPort) + ">\nSSLEngine on\nSSLCertificateFile " + d +
        "/localhost.pem\nSSLCertificateKeyFile " + d + "/localhost.key\nSSLCACertificateFile " + d +
        "/ca.pem\nSSLVerifyClient optional\n"
        "</VirtualHost>\n");
    // The back end speaks plain HTTP to TLS clients too.
    ASSERT_TRUE(inst.start("RefreshInterval=\"-1\" UseInsecure=\"true\"", {{"cluster", "/app/*", "", {{"t1", b}}}}));
    const std::string url = "https://localhost:" + std::to_string(tlsPort) + "/app/tls";
    const std::string common =
        "--cacert " + d + "/ca.pem --resolve localhost:" + std::to_string(tlsPort) + ":127.0.0.1 ";
    struct Case {
        const char* what;
        std::string flags;
        bool withCert;
    } cases[] = {
        {"with a client certificate", "--cert " + d + "/client.pem --key " + d + "/client.key ", true},
        {"without one", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = corvide2e::curl("-i " + common + c.flags + url);
        ASSERT_EQ(corvide2e::parseReply(out).status, 200) << out;
        auto req = b->request(b->requestCount() - 1);
        EXPECT_EQ(req.header("$CVIS"), "true");
        EXPECT_EQ(req.header("$CVSC"), "https");
        EXPECT_FALSE(req.header("$CVCS").empty());
        EXPECT_FALSE(req.header("$CVSI").empty());
        if (c.withCert)
            EXPECT_EQ(req.header("$CVCC"), clientB64);
        else
            EXPECT_FALSE(req.hasHeader("$CVCC"));
    }
    // The plain listener says so too.
    corvide2e::get(inst.port(), "/app/plain");
    EXPECT_EQ(b->request(b->requestCount() - 1).header("$CVIS"), "false");
}

// A graceful restart re-reads the routing file (reloading while running
// is off), and a client that keeps sending requests across two restarts
// gets every answer whole.
void gracefulRestartUnderLoad(HostKind kind, int processes)
{
    Instance inst(kind);
    FakeBackend* before = inst.addBackend("before");
    FakeBackend* after = inst.addBackend("after");
    ASSERT_TRUE(before && after);
    corvide2e::HostOptions o;
    o.processes = processes;
    ASSERT_TRUE(inst.start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c1", before}}}}, o));
    EXPECT_EQ(serverOf(corvide2e::get(inst.port(), "/app/g")), "before");

    const std::string expected = FakeBackend::patternBody(20000);
    std::atomic<bool> done {false};
    std::atomic<int> sent {0}, bad {0};
    std::vector<std::thread> clients;
    std::string firstBad;
    std::mutex badMu;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            for (int i = 0; i < 2000 && !done.load() && std::chrono::steady_clock::now() < deadline; ++i) {
                auto r = corvide2e::get(inst.port(), "/app/load?body=20000");
                ++sent;
                if (r.status != 200 || r.body != expected) {
                    ++bad;
                    std::lock_guard<std::mutex> lock(badMu);
                    if (firstBad.empty()) firstBad = r.raw.substr(0, 300);
                }
            }
        });
    }
    while (sent.load() < 50) std::this_thread::sleep_for(10ms);
    inst.writeConfig("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"c2", after}}}});
    EXPECT_TRUE(inst.host->restartGracefully()) << inst.host->output();
    int mid = sent.load();
    while (sent.load() < mid + 50) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(inst.host->restartGracefully()) << inst.host->output();
    mid = sent.load();
    while (sent.load() < mid + 50) std::this_thread::sleep_for(10ms);
    done = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(bad.load(), 0) << "of " << sent.load() << " requests; first: " << firstBad;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(serverOf(corvide2e::get(inst.port(), "/app/g")), "after");
    EXPECT_GT(after->requestCount(), 0u);
}

TEST_F(HttpdE2E, GracefulRestartRereadsTheFileAndLosesNoRequestEvent)
{
    gracefulRestartUnderLoad(HostKind::HttpdEvent, 2);
}

TEST_F(HttpdE2E, GracefulRestartRereadsTheFileAndLosesNoRequestPrefork)
{
    gracefulRestartUnderLoad(HostKind::HttpdPrefork, 6);
}

}  // namespace
