// ARM end to end through tundra: the filter starts a transaction per
// request with our agent, continues the client's "arm_correlator", passes
// its own correlator to the back end, measures the time blocked on the
// back end, and the report shows the chain; with the agent missing the
// requests are still served and the failure is logged once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arm4_report.h"
#include "fake_backend.h"
#include "tundra_process.h"

using corvidtest::FakeBackend;

namespace {

// Our agent's layout: length 36, version 1, flags, a trace ID, this
// transaction's ID, the parent's ID.
const std::string kTrace = "11112222333344445555666677778888";
const std::string kSpan = "AAAABBBBCCCCDDDD";
const std::string kParent = "00240100" + kTrace + kSpan + "0000000000000000";

// The output of corvid-arm-report on a file (a test path, no quoting needed).
std::string runReport(const std::string& file)
{
    std::string out;
    FILE* p = popen((std::string(CORVID_BIN_DIR) + "/corvid-arm-report " + file + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class ArmInstance {
public:
    explicit ArmInstance(const std::string& library)
    {
        backend = std::make_unique<FakeBackend>("arm1");
        if (!backend->start()) return;
        const std::string cfg = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n"
                                "  <Log LogLevel=\"Warn\" Name=\"" +
            dir +
            "/plugin.log\"/>\n  <Property Name=\"esiEnable\" Value=\"false\"/>\n"
            "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "  <ServerGroup Name=\"g\"><Server Name=\"arm1\" ConnectTimeout=\"2\">"
            "<Transport Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(backend->port()) +
            "\" Protocol=\"http\"/></Server></ServerGroup>\n"
            "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"g\"/>\n"
            "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"false\" traceLevel=\"NONE\">\n"
            "  </RequestMetrics>\n</Config>\n";
        corvidtest::writeFile(dir + "/plugin-cfg.xml", cfg);
        corvidtest::TundraProcess::CorvidOptions o;
        o.configFile = dir + "/plugin-cfg.xml";
        o.env = {"CORVID_ARM4_FILE=" + armFile(), "CORVID_ARM_LIBRARY=" + library};
        tundra = corvidtest::TundraProcess::startCorvid(dir, o);
        started = tundra != nullptr;
        if (!started) fprintf(stderr, "tundra did not start\n");
    }
    ~ArmInstance()
    {
        if (tundra) tundra->stop();
        if (backend) backend->stop();
        std::string out = tundra ? tundra->out() : std::string();
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }
    std::string armFile() const { return dir + "/arm.jsonl"; }
    std::string log() const { return corvidtest::readFile(dir + "/plugin.log"); }
    // The agent's records, read after tundra stopped (its file is complete then).
    std::vector<ArmRecord> records() const
    {
        std::vector<ArmRecord> recs;
        std::istringstream in(corvidtest::readFile(armFile()));
        std::string line;
        while (std::getline(in, line)) {
            ArmRecord r;
            if (armParseLine(line, r, nullptr) == ARM_LINE_TRANSACTION) recs.push_back(r);
        }
        return recs;
    }
    const ArmRecord* find(const std::vector<ArmRecord>& recs, const std::string& corr) const
    {
        for (const auto& r : recs)
            if (r.correlator == corr) return &r;
        return nullptr;
    }

    corvidtest::TempDir tmp;
    std::string dir = tmp.path;
    std::unique_ptr<FakeBackend> backend;
    std::unique_ptr<corvidtest::TundraProcess> tundra;
    bool started = false;
};

TEST(Tundra5ArmE2E, CorrelatorsChainAndBlockedTimeIsTheBackEndsDelay)
{
    ArmInstance inst(CORVID_ARM4_LIB);
    ASSERT_TRUE(inst.started);
    const int port = inst.tundra->port();

    // A request that continues a caller's transaction.
    auto r1 = corvidtest::getClosing(port, "/app/fir%73t?q=1", "arm_correlator: " + kParent + "\r\n");
    ASSERT_EQ(200, r1.status) << r1.raw;
    ASSERT_EQ(1u, inst.backend->requestCount());
    const std::string child = inst.backend->request(0).header("arm_correlator");
    ASSERT_EQ(72u, child.size()) << child;
    EXPECT_NE(kParent, child);
    EXPECT_EQ(kTrace, child.substr(8, 32));  // the same chain
    EXPECT_EQ(kSpan, child.substr(56, 16));  // its parent is the incoming one

    // A request continuing the first one (its parent is in the file; the
    // header's name in another case), and three that the back end keeps
    // waiting 200 ms.
    auto r2 = corvidtest::getClosing(port, "/app/second", "ARM_Correlator: " + child + "\r\n");
    ASSERT_EQ(200, r2.status);
    const std::string grandchild = inst.backend->request(1).header("arm_correlator");
    std::vector<std::string> slow;
    for (int i = 0; i < 3; ++i) {
        auto r = corvidtest::getClosing(port, "/app/slow", "X-Fake-Delay: 200\r\n");
        ASSERT_EQ(200, r.status);
        slow.push_back(inst.backend->request(2 + static_cast<size_t>(i)).header("arm_correlator"));
    }
    auto missing = corvidtest::getClosing(port, "/app/missing", "X-Fake-Status: 404\r\n");
    ASSERT_EQ(404, missing.status);
    const std::string missingCorr = inst.backend->request(5).header("arm_correlator");
    // Two headers of the name are joined into one text, here of odd
    // length: no parent.
    auto doubled =
        corvidtest::getClosing(port, "/app/doubled", "arm_correlator: " + kParent + "\r\narm_correlator: A\r\n");
    ASSERT_EQ(200, doubled.status);
    const std::string doubledCorr = inst.backend->request(6).header("arm_correlator");
    EXPECT_NE(kTrace, doubledCorr.substr(8, 32));
    inst.tundra->stop();  // unregistering writes out what the agent holds

    const auto recs = inst.records();
    const ArmRecord* first = inst.find(recs, child);
    ASSERT_NE(nullptr, first) << corvidtest::readFile(inst.armFile());
    EXPECT_EQ(kParent, first->parent);
    EXPECT_EQ("/app/first", first->uri);  // decoded, without the query
    {
        // The context values of its line: the port the request came to,
        // the client's address, the query string, and the server name
        // both as the host name and by itself.
        const std::string file = corvidtest::readFile(inst.armFile());
        const size_t at = file.find("\"correlator\":\"" + child + "\"");
        ASSERT_NE(std::string::npos, at);
        const std::string line = file.substr(file.rfind('\n', at) + 1, at - file.rfind('\n', at));
        EXPECT_NE(std::string::npos, line.find("\"Port\":\"" + std::to_string(port) + "\"")) << line;
        EXPECT_NE(std::string::npos, line.find("\"QueryString\":\"q=1\"")) << line;
        EXPECT_NE(std::string::npos,
                  line.find("\"RemoteAddress\":\"127.0.0.1\",\"Protocol\":\"HTTP/1.1\",\"Scheme\":\"http\""))
            << line;
        const size_t host = line.find("\"HostInfo\":\"");
        ASSERT_NE(std::string::npos, host) << line;
        const size_t hostEnd = line.find('"', host + 12);
        const std::string name = line.substr(host + 12, hostEnd - host - 12);
        EXPECT_FALSE(name.empty()) << line;
        EXPECT_NE(std::string::npos,
                  line.find("\"RemoteUser\":\"\",\"ServerName\":\"" + name +
                            "\",\"ServerVersion\":\"\"},"
                            "\"uri\":\"/app/first\""))
            << line;
    }
    EXPECT_EQ("GOOD", first->statusName);
    const ArmRecord* second = inst.find(recs, grandchild);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(child, second->parent);
    const ArmRecord* notFound = inst.find(recs, missingCorr);
    ASSERT_NE(nullptr, notFound);
    EXPECT_EQ("FAILED", notFound->statusName);
    const ArmRecord* orphan = inst.find(recs, doubledCorr);
    ASSERT_NE(nullptr, orphan);
    EXPECT_EQ("", orphan->parent);

    // Blocked about as long as the back end took: at least its delay, and
    // (the quickest of three, on a busy machine) not much more.
    int64_t quickest = INT64_MAX;
    for (const auto& c : slow) {
        const ArmRecord* r = inst.find(recs, c);
        ASSERT_NE(nullptr, r) << c;
        EXPECT_GE(r->blockedUs, 200000) << c;
        EXPECT_LE(r->blockedUs, r->responseUs);
        quickest = std::min(quickest, r->blockedUs);
    }
    EXPECT_LE(quickest, 260000);

    // The report: the chain from the caller outside the file down to the
    // second request.
    const std::string report = runReport(inst.armFile());
    EXPECT_NE(report.find("7 transactions"), std::string::npos) << report;
    const size_t top = report.find("(parent outside this file)");
    const size_t one = report.find("  -> WebRequest GOOD", top);
    const size_t two = report.find("    -> WebRequest GOOD", one);
    EXPECT_NE(top, std::string::npos) << report;
    EXPECT_NE(one, std::string::npos) << report;
    EXPECT_NE(two, std::string::npos) << report;
    EXPECT_NE(report.find("/app/second"), std::string::npos) << report;
}

TEST(Tundra5ArmE2E, MissingAgentLeavesArmOffAndRequestsServed)
{
    ArmInstance inst("/nonexistent/libarm4.so");
    ASSERT_TRUE(inst.started);
    for (int i = 0; i < 3; ++i) {
        auto r = corvidtest::getClosing(inst.tundra->port(), "/app/x", "arm_correlator: " + kParent + "\r\n");
        ASSERT_EQ(200, r.status) << r.raw;
    }
    // The client's header reaches the back end unchanged: no child was made.
    EXPECT_EQ(kParent, inst.backend->request(2).header("arm_correlator"));
    inst.tundra->stop();
    const std::string log = inst.log();
    size_t n = 0;
    for (size_t at = log.find("lib_arm: loadArmLibrary: Failed to load arm library"); at != std::string::npos;
         at = log.find("lib_arm: loadArmLibrary: Failed to load arm library", at + 1))
        ++n;
    EXPECT_EQ(1u, n) << log;
    EXPECT_TRUE(inst.records().empty());
}

}  // namespace
