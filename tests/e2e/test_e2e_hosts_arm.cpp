// ARM end to end through each host, written once: the adapter starts a
// transaction per request with our agent, continues the client's
// "arm_correlator", passes its own correlator to the back end, the
// transaction is blocked while the back end works and stopped with the
// answer's status; the agent's file is complete once the host's
// processes have exited (unregistration).  With the agent missing the
// requests are still served and the client's header passes unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arm4_report.h"
#include "e2e_scenario.h"

using corvide2e::HostKind;
using corvide2e::Instance;
using corvidtest::FakeBackend;

namespace {

// Our agent's layout: length 36, version 1, flags, a trace ID, this
// transaction's ID, the parent's ID.
const std::string kTrace = "11112222333344445555666677778888";
const std::string kSpan = "AAAABBBBCCCCDDDD";
const std::string kParent = "00240100" + kTrace + kSpan + "0000000000000000";

const char kArmMetrics[] =
    "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"false\" traceLevel=\"NONE\">\n"
    "  </RequestMetrics>\n";

class ArmScenario : public corvide2e::InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        if (inst) inst->extraXml = kArmMetrics;
    }

    // Starts the host with one back end behind /app/* and the agent at
    // library; one process, so that one agent writes the file.
    FakeBackend* start(const std::string& library)
    {
        FakeBackend* b = inst->addBackend("arm1");
        if (b == nullptr) return nullptr;
        corvide2e::HostOptions o;
        o.env = {"CORVID_ARM4_FILE=" + armFile(), "CORVID_ARM_LIBRARY=" + library};
        if (!inst->start("RefreshInterval=\"-1\"", {{"cluster", "/app/*", "", {{"a1", b}}}}, o)) return nullptr;
        return b;
    }
    std::string armFile() const { return inst->dir.path() + "/arm.jsonl"; }
    std::vector<ArmRecord> records() const
    {
        std::vector<ArmRecord> recs;
        std::istringstream in(corvide2e::readFile(armFile()));
        std::string line;
        while (std::getline(in, line)) {
            ArmRecord r;
            if (armParseLine(line, r, nullptr) == ARM_LINE_TRANSACTION) recs.push_back(r);
        }
        return recs;
    }
    static const ArmRecord* find(const std::vector<ArmRecord>& recs, const std::string& corr)
    {
        for (const auto& r : recs)
            if (r.correlator == corr) return &r;
        return nullptr;
    }
};

TEST_P(ArmScenario, CorrelatorsChainStatusesAndBlockedTimeAreReported)
{
    FakeBackend* b = start(CORVID_ARM4_LIB);
    ASSERT_TRUE(b);
    const int port = inst->port();

    auto r1 = corvide2e::get(port, "/app/first?q=1", "arm_correlator: " + kParent + "\r\n");
    ASSERT_EQ(r1.status, 200) << r1.raw;
    const std::string child = b->request(b->requestCount() - 1).header("arm_correlator");
    ASSERT_EQ(child.size(), 72u) << child;
    EXPECT_EQ(b->request(b->requestCount() - 1).headerCount("arm_correlator"), 1u);
    EXPECT_EQ(child.substr(8, 32), kTrace);  // the same chain
    EXPECT_EQ(child.substr(56, 16), kSpan);  // its parent is the incoming one

    auto r2 = corvide2e::get(port, "/app/second", "arm_correlator: " + child + "\r\n");
    ASSERT_EQ(r2.status, 200);
    const std::string grandchild = b->request(b->requestCount() - 1).header("arm_correlator");
    // Without a parent, and answered 404 and 503 by the back end.
    struct StatusCase {
        const char* header;
        int status;
        const char* armStatus;
        std::string corr;
    } statuses[] = {{"X-Fake-Status: 404\r\n", 404, "FAILED", ""}, {"X-Fake-Status: 503\r\n", 503, "ABORTED", ""}};
    for (auto& c : statuses) {
        auto r = corvide2e::get(port, "/app/status", c.header);
        ASSERT_EQ(r.status, c.status) << r.raw;
        c.corr = b->request(b->requestCount() - 1).header("arm_correlator");
        EXPECT_EQ(c.corr.size(), 72u);
    }
    std::vector<std::string> slow;
    for (int i = 0; i < 3; ++i) {
        auto r = corvide2e::get(port, "/app/slow", "X-Fake-Delay: 200\r\n");
        ASSERT_EQ(r.status, 200);
        slow.push_back(b->request(b->requestCount() - 1).header("arm_correlator"));
    }
    // Unregistering at the processes' exit writes out what the agent holds.
    EXPECT_TRUE(inst->host->stop());

    const auto recs = records();
    const ArmRecord* first = find(recs, child);
    ASSERT_NE(first, nullptr) << corvide2e::readFile(armFile());
    EXPECT_EQ(first->parent, kParent);
    EXPECT_EQ(first->uri, "/app/first");
    EXPECT_EQ(first->statusName, "GOOD");
    const ArmRecord* second = find(recs, grandchild);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->parent, child);
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.status);
        const ArmRecord* r = find(recs, c.corr);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->parent.empty());
        EXPECT_EQ(r->statusName, c.armStatus);
    }
    // Blocked at least as long as the back end's delay, within the
    // transaction's response time.
    for (const auto& c : slow) {
        const ArmRecord* r = find(recs, c);
        ASSERT_NE(r, nullptr) << c;
        EXPECT_GE(r->blockedUs, 200000) << c;
        EXPECT_LE(r->blockedUs, r->responseUs);
    }
}

TEST_P(ArmScenario, MissingAgentLeavesArmOffAndRequestsServed)
{
    FakeBackend* b = start("/nonexistent/libarm4.so");
    ASSERT_TRUE(b);
    for (int i = 0; i < 3; ++i) {
        auto r = corvide2e::get(inst->port(), "/app/x", "arm_correlator: " + kParent + "\r\n");
        ASSERT_EQ(r.status, 200) << r.raw;
        // No child was made: the client's header reaches the back end.
        EXPECT_EQ(b->request(b->requestCount() - 1).header("arm_correlator"), kParent);
    }
    EXPECT_TRUE(inst->host->stop());
    EXPECT_EQ(corvide2e::HttpdHost::countOf(inst->log(), "lib_arm: loadArmLibrary: Failed to load arm library"), 1u)
        << inst->log();
    EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ArmScenario,
                         ::testing::Values(HostKind::Tundra, HostKind::HttpdEvent, HostKind::HttpdPrefork),
                         [](const ::testing::TestParamInfo<HostKind>& info) {
                             return std::string(corvide2e::hostKindName(info.param));
                         });

}  // namespace
