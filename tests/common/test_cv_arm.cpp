// The plug-in's ARM instrumentation against our real agent: correlator
// text in both directions, the parent correlator checks, the status
// mapping, blocking only for requests that passed the metrics filters,
// and errors logged once per cause.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "arm4_report.h"
#include "cv_arm.h"
#include "cv_reqmetrics.h"
#include "fake_callbacks.h"
#include "test_host.h"
#include "lib_mpool.h"

namespace {

std::string armFile()
{
    static const std::string f = "/tmp/corvid-test-cv-arm-" + std::to_string(getpid()) + ".jsonl";
    return f;
}

// The agent reads its environment when it is loaded.
struct ArmEnvironment {
    ArmEnvironment()
    {
        setenv(ARM4_FILE_ENV, armFile().c_str(), 1);
        setenv(CV_ARM_LIBRARY_ENV, CORVID_ARM4_LIB, 1);
    }
    ~ArmEnvironment() { unlink(armFile().c_str()); }
} armEnvironment;

// The agent's line for a correlator (bounded wait: it writes in batches).
bool findRecord(const std::string& corrHex, ArmRecord& out)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(armFile());
        std::string line;
        while (std::getline(in, line)) {
            ArmRecord r;
            if (armParseLine(line, r, nullptr) == ARM_LINE_TRANSACTION && r.correlator == corrHex) {
                out = r;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class CvArmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(1, loadArmLibrary());
        init = armCreate();
        ASSERT_NE(nullptr, init);
        init->instanceName = strdup("Tundra");
        init->instanceID = strdup("0000000042");
        _armInitialize(init);
        ASSERT_EQ(1, init->AppRegistered.load());
    }
    static void TearDownTestSuite()
    {
        _armUnInitialize(init);
        armDestroy(init);
        init = nullptr;
    }
    void SetUp() override
    {
        pool_ = mpoolCreate();
        memset(&info_, 0, sizeof info_);
        requestInfoInit(&info_);
        info_.pool = pool_;
        info_.hostname = const_cast<char*>("WWW.Example.TEST");
        info_.port = 8080;
        info_.uri = const_cast<char*>("/app/page");
        info_.queryString = const_cast<char*>("a=1&b=2");
        info_.extReqInfo.remoteAddr = const_cast<char*>("192.0.2.7");
        info_.extReqInfo.protocol = const_cast<char*>("HTTP/1.1");
        info_.extReqInfo.scheme = const_cast<char*>("HTTPS");
        info_.extReqInfo.serverName = const_cast<char*>("www.example.test");
        info_.armInit = init;
    }
    void TearDown() override
    {
        if (info_.armArg) armReqDestroy(static_cast<armReqArgs_t*>(info_.armArg));
        mpoolDestroy(pool_);
    }

    // Creates the request's arguments and starts its transaction.
    armReqArgs_t* start(const char* parent)
    {
        armReqArgs_t* r = armReqCreate();
        EXPECT_NE(nullptr, r);
        EXPECT_EQ(1, r->arrivalValid);
        info_.armArg = r;
        armStart(&info_, parent);
        return static_cast<armReqArgs_t*>(info_.armArg);
    }
    // Stops it and returns the agent's record.
    ArmRecord stop(armReqArgs_t* r, int status)
    {
        armStop(r->startHandle, status);
        ArmRecord rec;
        EXPECT_TRUE(findRecord(r->curCorrString, rec)) << r->curCorrString;
        return rec;
    }

    static armInitArgs_t* init;
    DVMemPool* pool_ = nullptr;
    CVRequestInfo info_;
};

armInitArgs_t* CvArmTest::init = nullptr;

TEST_F(CvArmTest, DecodesCorrelatorText)
{
    struct Case {
        std::string text;
        int bytes;
        std::string expectHead;  // first decoded bytes
    } cases[] = {
        {"0A1B", 2, "\x0A\x1B"},
        {"0a1b", 2, "\x0A\x1B"},
        {"00FF10", 3, std::string("\x00\xFF\x10", 3)},
        {"ABC", 0, ""},                             // odd length
        {"", 0, ""},                                // nothing
        {std::string(1024, 'F'), 512, "\xFF\xFF"},  // the largest
        {std::string(1026, 'F'), 0, ""},            // too large
        {std::string(1025, 'F'), 0, ""},            // odd and too large
    };
    corvidtest::QuietLog quiet;
    for (const Case& c : cases) {
        arm_correlator_t out;
        memset(&out, 0xEE, sizeof out);
        EXPECT_EQ(c.bytes, _deStringifyCorrelator(&out, c.text.c_str())) << c.text.size();
        EXPECT_EQ(0, memcmp(out.opaque, c.expectHead.data(), c.expectHead.size())) << c.text;
        // Everything past the decoded bytes is zero: no stale byte can be
        // taken for part of a correlator.
        for (size_t i = static_cast<size_t>(c.bytes); i < ARM_CORR_MAX_LENGTH; ++i)
            ASSERT_EQ(0, out.opaque[i]) << c.text.size() << " at " << i;
    }
}

TEST_F(CvArmTest, EncodesCorrelatorTextOrNothing)
{
    corvidtest::QuietLog quiet;
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {std::string("\x00\x04\xFF\x10", 4), "0004FF10"},
        {std::string("\x00\x00", 2), ""},  // states no length
        {std::string("\x02\x01", 2), ""},  // states 513 bytes
        {std::string("\xFF\xFF", 2), ""},  // states 65535 bytes
    };
    for (const Case& c : cases) {
        arm_correlator_t corr {};
        memcpy(corr.opaque, c.bytes.data(), c.bytes.size());
        char out[CV_ARM_CORR_STRING_SIZE];
        memset(out, 'X', sizeof out);
        _stringifyCorrelator(&corr, out);
        EXPECT_STREQ(c.text, out);
    }
    // Every byte value, in lengths that end on and off a 16-byte boundary.
    for (int len : {4, 17, 36, 37, 48, 512}) {
        arm_correlator_t corr {};
        corr.opaque[0] = static_cast<uint8_t>(len >> 8);
        corr.opaque[1] = static_cast<uint8_t>(len);
        for (int i = 2; i < len; ++i) corr.opaque[i] = static_cast<uint8_t>(i * 7 + 3);
        std::string expected;
        char pair[3];
        for (int i = 0; i < len; ++i) {
            snprintf(pair, sizeof pair, "%02X", corr.opaque[i]);
            expected += pair;
        }
        char text[CV_ARM_CORR_STRING_SIZE];
        _stringifyCorrelator(&corr, text);
        EXPECT_EQ(expected, text) << len;
    }
    char out[8] = "XXXXXXX";
    _stringifyCorrelator(nullptr, out);
    EXPECT_STREQ("", out);
}

TEST_F(CvArmTest, StatusMapping)
{
    const std::pair<int, int> cases[] = {{503, ARM_STATUS_ABORTED}, {500, ARM_STATUS_ABORTED}, {404, ARM_STATUS_FAILED},
                                         {400, ARM_STATUS_FAILED},  {499, ARM_STATUS_FAILED},  {200, ARM_STATUS_GOOD},
                                         {304, ARM_STATUS_GOOD},    {3, ARM_STATUS_UNKNOWN},   {0, ARM_STATUS_GOOD}};
    for (auto [http, arm] : cases) EXPECT_EQ(arm, armStatusFor(http)) << http;

    armReqArgs_t* r = start(nullptr);
    ASSERT_TRUE(r && r->tranStarted);
    EXPECT_EQ(ARM_STATUS_UNKNOWN, r->tranStatus);  // until an answer is sent
    ArmRecord rec = stop(r, 503);
    EXPECT_EQ(ARM_STATUS_ABORTED, rec.status);
    EXPECT_EQ("ABORTED", rec.statusName);
}

TEST_F(CvArmTest, TransactionCarriesTheRequestContext)
{
    armReqArgs_t* r = start(nullptr);
    ASSERT_TRUE(r && r->tranStarted);
    EXPECT_EQ(72u, strlen(r->curCorrString));
    ArmRecord rec = stop(r, 200);
    EXPECT_EQ("Tessel Webserving Plugin", rec.app);
    EXPECT_EQ("WebRequest", rec.tran);
    EXPECT_EQ("/app/page", rec.uri);
    EXPECT_NE(rec.instance.find("/PID=0000000042"), std::string::npos) << rec.instance;
    EXPECT_EQ("", rec.parent);
    // The context values by name.
    std::ifstream in(armFile());
    std::string line, mine;
    while (std::getline(in, line))
        if (line.find(r->curCorrString) != std::string::npos) mine = line;
    EXPECT_NE(mine.find("\"HostInfo\":\"www.example.test\",\"Port\":\"8080\",\"RemoteAddress\":\"192.0.2.7\","
                        "\"Protocol\":\"HTTP/1.1\",\"Scheme\":\"https\",\"QueryString\":\"a=1&b=2\","
                        "\"RemoteUser\":\"\",\"ServerName\":\"www.example.test\",\"ServerVersion\":\"\""),
              std::string::npos)
        << mine;
}

// Host names and schemes go to the agent in lower case, whether their
// capitals (if any) lie in the first sixteen bytes or past them, and a
// name longer than the agent keeps is cut.
TEST_F(CvArmTest, HostAndSchemeInLowerCase)
{
    const std::string longLower(40, 'h');
    struct Case {
        std::string host;
        const char* scheme;
        std::string hostText;
        const char* schemeText;
    } cases[] = {
        {"plain.example", "HTTP", "plain.example", "http"},
        {"Mixed.Example", "http", "mixed.example", "http"},
        {longLower, "Https", longLower, "https"},
        {longLower + "Z", "HTTPSX", longLower + "z", "httpsx"},
        {std::string(300, 'a') + "B", "hTTp", std::string(255, 'a'), "http"},
    };
    for (const Case& c : cases) {
        info_.hostname = const_cast<char*>(c.host.c_str());
        info_.extReqInfo.scheme = const_cast<char*>(c.scheme);
        armReqArgs_t* r = start(nullptr);
        ASSERT_TRUE(r && r->tranStarted);
        const std::string corr = r->curCorrString;
        stop(r, 200);
        std::ifstream in(armFile());
        std::string line, mine;
        while (std::getline(in, line))
            if (line.find(corr) != std::string::npos) mine = line;
        EXPECT_NE(mine.find("\"HostInfo\":\"" + c.hostText + "\","), std::string::npos) << c.host << "\n" << mine;
        EXPECT_NE(mine.find("\"Scheme\":\"" + std::string(c.schemeText) + "\","), std::string::npos) << mine;
        armReqDestroy(r);
        info_.armArg = nullptr;
    }
}

// A parent counts only when the agent states a length of at least one
// byte that the decoded text really holds.
TEST_F(CvArmTest, ParentCorrelatorIsCheckedBeforeUse)
{
    armReqArgs_t* root = start(nullptr);
    ASSERT_TRUE(root && root->tranStarted);
    const std::string rootHex = root->curCorrString;
    stop(root, 200);
    armReqDestroy(root);
    info_.armArg = nullptr;

    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {rootHex, true},
        {"0A1B", false},                  // states 2587 bytes
        {"00240100", false},              // states 36 bytes, holds 4
        {rootHex.substr(0, 70), false},   // one byte short
        {"ABC", false},                   // odd length
        {std::string(1026, '0'), false},  // too long
        {"", false},
    };
    corvidtest::QuietLog quiet;
    for (const Case& c : cases) {
        armReqArgs_t* r = start(c.text.c_str());
        ASSERT_TRUE(r && r->tranStarted) << c.text;
        EXPECT_EQ(c.valid ? 1 : 0, r->parCorValid) << c.text;
        ArmRecord rec = stop(r, 200);
        EXPECT_EQ(c.valid ? rootHex : std::string(), rec.parent) << c.text;
        if (c.valid) {
            // Same chain (trace ID), a new transaction ID.
            EXPECT_EQ(rootHex.substr(8, 32), std::string(r->curCorrString).substr(8, 32));
            EXPECT_NE(rootHex, r->curCorrString);
        }
        armReqDestroy(r);
        info_.armArg = nullptr;
    }
}

// Requests that failed the request-metrics filters (correlators -1 and
// -3) or have none are started and stopped but never blocked.
TEST_F(CvArmTest, BlocksOnlyRequestsThatPassedTheFilters)
{
    struct Case {
        int version;  // 0: no correlator
        int blocks;
    } cases[] = {{RM_CORRELATOR_VERSION, 1},
                 {RM_CORRELATOR_LOG_DISABLED, 1},
                 {RM_CORRELATOR_NOT_IN_FILTER, 0},
                 {RM_CORRELATOR_LOG_DISABLED_NOT_IN_FILTER, 0},
                 {0, 0}};
    for (const Case& c : cases) {
        ReqMetricsCorrelator corr {};
        corr.version = c.version;
        info_.rmCorrelator = c.version != 0 ? &corr : nullptr;
        armReqArgs_t* r = start(nullptr);
        ASSERT_TRUE(r && r->tranStarted);
        EXPECT_EQ(c.blocks, armBlock(&info_)) << c.version;
        EXPECT_EQ(c.blocks, armBlock(&info_)) << c.version;  // a second block is the same one
        std::this_thread::sleep_for(std::chrono::milliseconds(c.blocks ? 30 : 0));
        EXPECT_EQ(c.blocks, armUnBlock(&info_)) << c.version;
        EXPECT_EQ(0, armUnBlock(&info_)) << c.version;  // nothing open any more
        ArmRecord rec = stop(r, 200);
        if (c.blocks) {
            EXPECT_GE(rec.blockedUs, 30000) << c.version;
            EXPECT_LE(rec.blockedUs, rec.responseUs);
        } else {
            EXPECT_EQ(0, rec.blockedUs) << c.version;
        }
        armReqDestroy(r);
        info_.armArg = nullptr;
    }
    info_.rmCorrelator = nullptr;
}

TEST_F(CvArmTest, EachErrorIsLoggedOncePerCause)
{
    corvidtest::LogCapture log(CV_LOG_WARN);
    for (int i = 0; i < 3; ++i) {
        armReqArgs_t* r = start("ABC");
        ASSERT_TRUE(r && r->tranStarted);
        armStop(r->startHandle, 200);
        armStop(r->startHandle, 200);  // stale handle: the agent refuses it
        armReqDestroy(r);
        info_.armArg = nullptr;
    }
    EXPECT_EQ(1u, log.count("cv_arm: _deStringifyCorrelator: 10: 3: Odd length correlator")) << log.text();
    EXPECT_EQ(1u, log.count("cv_arm: armStop: 15: -2")) << log.text();
}

TEST_F(CvArmTest, StartWithoutRegistrationOrArgumentsDoesNothing)
{
    armStart(nullptr, nullptr);
    info_.armArg = nullptr;
    armStart(&info_, "0A1B");
    EXPECT_EQ(nullptr, info_.armArg);
    EXPECT_EQ(0, armBlock(&info_));
    EXPECT_EQ(0, armUnBlock(&info_));
    EXPECT_EQ(0, armBlock(nullptr));
}

}  // namespace
