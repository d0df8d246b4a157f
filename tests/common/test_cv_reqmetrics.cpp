/*
 * Tests the request metrics through a fixture that replaces the global log with a capturing one,
 * so a test can check the exact text that is written. A test fills in a zeroed request, starts it,
 * which attaches a correlator and perhaps a detail record, then stops it and reads the captured
 * text. The filters in the settings decide whether a request is measured, while the trace level
 * and the log flag decide whether text is produced. Correlators and details come from the
 * fixture's pool and stay valid only until TearDown, whereas filter lists pass into the ownership
 * of the settings object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_request_info.h"
#include "lib_mpool.h"

namespace {

// Global because the log callback receives only the log, the level and the text, and so cannot
// reach the running test. There is no lock around it.
std::string captured;

// Appends, so that a test can search all lines logged since the last clear. The level is ignored,
// because the log has already filtered by it.
void capture(CVLog*, CVLogLevel, const char* text) { captured += text; }

// A capturing log, a settings object and a pool-backed request.
class ReqMetricsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The code under test writes to the global cvLog, so the previous log is kept for TearDown
        // to put back; otherwise later tests would write through a freed object.
        saved_ = cvLog;
        log_ = logCreate();
        logSetLogFunc(log_, capture);
        // Warning level keeps the trace output of the configuration out of captured, which lets
        // tests compare it with an empty string. The request trace line is still written at this
        // level.
        logSetLevel(log_, CV_LOG_WARN);
        cvLog = log_;
        captured.clear();
        rm_ = reqMetricsCreate();
        ASSERT_NE(nullptr, rm_);
        pool_ = mpoolCreate();
        ASSERT_NE(nullptr, pool_);
    }
    void TearDown() override
    {
        reqMetricsDestroy(rm_);
        mpoolDestroy(pool_);
        // The loader hook is global and not part of rm_, so a lambda left by one test would decide
        // the flag in the next.
        reqMetricsArmLoader = nullptr;
        cvLog = saved_;
        // Freed last, once cvLog no longer points at it, so that the two destroy calls above can
        // still log.
        free(log_);
    }

    // Metrics on with the trace line written.
    void enableTracing()
    {
        reqMetricsSetRmEnabled(rm_, "true");
        // HOPS is level 1, the lowest at which the trace line is written.
        reqMetricsSetTraceLevel(rm_, "HOPS");
        reqMetricsSetLogEnabled(rm_, "true");
    }

    // The request keeps the caller's pointers, so uri and addr must outlive it; the casts only fit
    // the char pointer fields. Zeroing leaves the correlator and the detail null until the request
    // is started. A null addr stands for an unknown client address.
    CVRequestInfo request(const char* uri, const char* addr)
    {
        CVRequestInfo info;
        memset(&info, 0, sizeof info);
        info.uri = const_cast<char*>(uri);
        info.hostname = const_cast<char*>("www.example.test");
        info.extReqInfo.remoteAddr = const_cast<char*>(addr);
        info.pool = pool_;
        return info;
    }

    // Starts the request the way the pipeline does; returns the correlator text.
    const char* start(CVRequestInfo& info)
    {
        // Stop is given only the settings and the request, so what it needs of the correlator has
        // to be stored in the request here. The result is null both when no correlator was made
        // and when the one made has no text.
        info.rmCorrelator = reqMetricsReqStart(rm_, &info);
        info.extReqInfo.pmirmCorrelator =
            info.rmCorrelator ? reqMetricsCorrelatorGetString(info.pool, info.rmCorrelator) : nullptr;
        return info.extReqInfo.pmirmCorrelator;
    }

    // Returns void because the ASSERT macros can only leave a void function; a failed one ends
    // this helper but not the calling test. The type is set before the list is added, since adding
    // puts the list in force by its type.
    void addFilter(const char* type, const char* enable, std::vector<std::pair<const char*, int>> values)
    {
        ReqMetricsFilterConfig* f = reqMetricsFilterConfigCreate();
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(1, reqMetricsSetFiltersType(f, type));
        ASSERT_EQ(1, reqMetricsSetFiltersEnable(f, enable));
        for (auto& v : values) ASSERT_EQ(1, reqMetricsAddFilterValue(f, v.first, v.second));
        // From here the settings own f, so nothing in the tests frees it.
        ASSERT_EQ(1, reqMetricsAddFilterConfig(rm_, f));
    }

    CVLog* saved_ = nullptr;
    CVLog* log_ = nullptr;
    CVReqMetrics* rm_ = nullptr;
    DVMemPool* pool_ = nullptr;
};

TEST_F(ReqMetricsTest, DefaultsAndSetters)
{
    EXPECT_EQ(1, rm_->version);
    EXPECT_EQ(0, reqMetricsGetTraceLevel(rm_));
    EXPECT_EQ(0, reqMetricsIsRmEnabled(rm_));
    EXPECT_EQ(0, reqMetricsIsArmEnabled(rm_));
    // This flag starts on, yet no trace line is due by default, because the trace level starts at
    // 0.
    EXPECT_EQ(1, rm_->logEnabled);
    EXPECT_EQ(nullptr, rm_->uriFilters);
    EXPECT_EQ(nullptr, rm_->ipFilters);

    // Words and digits are both accepted. The text "5" lies above the highest level in this table,
    // 3, but gives 2; it is neither clamped to 3 nor refused.
    struct {
        const char* text;
        int level;
    } levels[] = {{"perf_debug", 2}, {"5", 2}, {"HOPS", 1}, {"3", 3}, {"Debug", 3},
                  {"none", 0},       {"2", 2}, {"", 2},     {"0", 0}};
    for (auto& l : levels) {
        // A result of 1 does not tell whether the text was recognised; the setter refuses null,
        // not odd text.
        EXPECT_EQ(1, reqMetricsSetTraceLevel(rm_, l.text));
        EXPECT_EQ(l.level, reqMetricsGetTraceLevel(rm_)) << l.text;
    }

    // Neither "yes" nor "1" switches a flag on: they switch it off and still return 1. The
    // expected values alternate, so from the second row on a setter that left the flag alone would
    // be noticed.
    struct {
        const char* text;
        int value;
    } flags[] = {{"TRUE", 1}, {"yes", 0}, {"true", 1}, {"1", 0}};
    for (auto& f : flags) {
        EXPECT_EQ(1, reqMetricsSetRmEnabled(rm_, f.text));
        EXPECT_EQ(f.value, reqMetricsIsRmEnabled(rm_)) << f.text;
        EXPECT_EQ(1, reqMetricsSetLogEnabled(rm_, f.text));
        // Reads the field itself, because reqMetricsIsLogEnabled also looks at the trace level,
        // which the loop above left at 0.
        EXPECT_EQ(f.value, rm_->logEnabled) << f.text;
    }

    // Null object or value is refused.
    EXPECT_EQ(0, reqMetricsSetTraceLevel(nullptr, "1"));
    EXPECT_EQ(0, reqMetricsSetTraceLevel(rm_, nullptr));
    EXPECT_EQ(0, reqMetricsSetRmEnabled(rm_, nullptr));
    EXPECT_EQ(0, reqMetricsSetLogEnabled(nullptr, "true"));
    EXPECT_EQ(0, reqMetricsSetArmEnabled(rm_, nullptr));
    EXPECT_EQ(0, reqMetricsSetFiltersEnable(nullptr, "true"));
    // Searched for rather than compared, since the refusals before it may have logged text of
    // their own.
    EXPECT_NE(std::string::npos,
              captured.find("cv_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null"));
    EXPECT_EQ(0, reqMetricsIsRmEnabled(nullptr));
    EXPECT_EQ(nullptr, reqMetricsGetIP(nullptr));

    // The trace line needs a trace level of at least 1.
    reqMetricsSetLogEnabled(rm_, "true");
    reqMetricsSetTraceLevel(rm_, "0");
    EXPECT_EQ(0, reqMetricsIsLogEnabled(rm_));
    reqMetricsSetTraceLevel(rm_, "1");
    EXPECT_EQ(1, reqMetricsIsLogEnabled(rm_));
    EXPECT_EQ(1, reqMetricsIsTraceEnabled(rm_));
}

TEST_F(ReqMetricsTest, ArmFlagFollowsTheLoader)
{
    // The setter returns 1 although the flag stays off. The flag goes on when the text says true
    // and an installed loader returns 1; the steps below change one of these conditions at a time.
    EXPECT_EQ(1, reqMetricsSetArmEnabled(rm_, "true"));
    EXPECT_EQ(0, reqMetricsIsArmEnabled(rm_));  // no loader installed
    reqMetricsArmLoader = [] { return 0; };
    reqMetricsSetArmEnabled(rm_, "TRUE");
    EXPECT_EQ(0, reqMetricsIsArmEnabled(rm_));
    reqMetricsArmLoader = [] { return 1; };
    reqMetricsSetArmEnabled(rm_, "TRUE");
    EXPECT_EQ(1, reqMetricsIsArmEnabled(rm_));
    // The loader still returns 1 here, so it is the text alone that turns the flag off.
    reqMetricsSetArmEnabled(rm_, "false");
    EXPECT_EQ(0, reqMetricsIsArmEnabled(rm_));
}

TEST_F(ReqMetricsTest, FilterListsOwnTheirTextAndTheSettingsOwnTheLists)
{
    ReqMetricsFilterConfig* f = reqMetricsFilterConfigCreate();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, f->enable);
    EXPECT_EQ(nullptr, f->type);
    // The reader frees attribute values right after the call.
    for (const char* v : {"/a/*", "/b"}) {
        // Overwriting the copy before it is freed makes a list that kept the pointer fail the
        // comparisons below, even if the freed memory were not reused.
        char* attr = strdup(v);
        EXPECT_EQ(1, reqMetricsAddFilterValue(f, attr, 1));
        memset(attr, 'X', strlen(attr));
        free(attr);
    }
    char* type = strdup("uri");
    EXPECT_EQ(1, reqMetricsSetFiltersType(f, type));
    free(type);
    EXPECT_EQ(0, reqMetricsAddFilterValue(f, nullptr, 1));
    EXPECT_EQ(0, reqMetricsAddFilterValue(nullptr, "/c", 1));
    ASSERT_NE(nullptr, f->filterList);
    EXPECT_STREQ("/b", f->filterList->fvalue);  // newest first
    EXPECT_STREQ("/a/*", f->filterList->next->fvalue);
    EXPECT_STREQ("uri", f->type);

    EXPECT_EQ(1, reqMetricsAddFilterConfig(rm_, f));
    EXPECT_EQ(f, rm_->uriFilters);
    EXPECT_EQ(1, reqMetricsAddFilterConfig(rm_, f));  // again: no double ownership

    ReqMetricsFilterConfig* ip = reqMetricsFilterConfigCreate();
    // Types are compared without regard to case: "uri" filled uriFilters above, and "URI" replaces
    // it below.
    reqMetricsSetFiltersType(ip, "Source_IP");
    reqMetricsAddFilterConfig(rm_, ip);
    EXPECT_EQ(ip, rm_->ipFilters);

    // Lists of another type, or replaced ones, are not in force but are
    // freed with the settings (the leak checker sees the rest).
    ReqMetricsFilterConfig* other = reqMetricsFilterConfigCreate();
    reqMetricsSetFiltersType(other, "COOKIE");
    reqMetricsAddFilterValue(other, "x", 1);
    EXPECT_EQ(1, reqMetricsAddFilterConfig(rm_, other));
    ReqMetricsFilterConfig* untyped = reqMetricsFilterConfigCreate();
    EXPECT_EQ(1, reqMetricsAddFilterConfig(rm_, untyped));
    ReqMetricsFilterConfig* uri2 = reqMetricsFilterConfigCreate();
    reqMetricsSetFiltersType(uri2, "URI");
    reqMetricsAddFilterConfig(rm_, uri2);
    EXPECT_EQ(uri2, rm_->uriFilters);
    EXPECT_EQ(ip, rm_->ipFilters);
    // Null is refused, whereas the cookie and the untyped list were accepted. A result of 1
    // therefore means that the settings took ownership, not that the list is in force.
    EXPECT_EQ(0, reqMetricsAddFilterConfig(rm_, nullptr));
}

TEST_F(ReqMetricsTest, FilterMatching)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> uriValues;  // empty: no URI filter
        std::vector<std::pair<const char*, int>> ipValues;   // empty: no address filter
        const char* uri;
        const char* addr;
        int pass;
    } cases[] = {
        {"no filters", {}, {}, "/x", "192.0.2.1", 1},
        {"prefix", {{"/app/*", 1}}, {}, "/app/x/y", "192.0.2.1", 1},
        {"prefix needs the slash", {{"/app/*", 1}}, {}, "/app", "192.0.2.1", 0},
        {"other uri", {{"/app/*", 1}}, {}, "/other", "192.0.2.1", 0},
        {"exact", {{"/app", 1}}, {}, "/app", "192.0.2.1", 1},
        {"exact is not a prefix", {{"/app", 1}}, {}, "/apps", "192.0.2.1", 0},
        {"case-sensitive", {{"/App/*", 1}}, {}, "/app/x", "192.0.2.1", 0},
        {"any value", {{"/a/*", 1}, {"/b/*", 1}}, {}, "/b/1", "192.0.2.1", 1},
        {"disabled value", {{"/app/*", 0}}, {}, "/app/x", "192.0.2.1", 0},
        {"address", {}, {{"192.0.2.10", 1}}, "/x", "192.0.2.10", 1},
        {"address exact", {}, {{"192.0.2.1", 1}}, "/x", "192.0.2.10", 0},
        {"address wildcard", {}, {{"192.0.2.*", 1}}, "/x", "192.0.2.10", 1},
        {"no address", {}, {{"192.0.2.*", 1}}, "/x", nullptr, 0},
        {"both match", {{"/app/*", 1}}, {{"192.0.2.*", 1}}, "/app/x", "192.0.2.10", 1},
        {"both, uri fails", {{"/app/*", 1}}, {{"192.0.2.*", 1}}, "/x", "192.0.2.10", 0},
        {"both, address fails", {{"/app/*", 1}}, {{"192.0.2.*", 1}}, "/app/x", "198.51.100.1", 0},
    };
    for (const Case& c : cases) {
        // Lists stay in force once added, so each case needs fresh settings. addFilter works on
        // the member, hence the swap; the fixture's own object must be back before TearDown
        // destroys it.
        CVReqMetrics* saved = rm_;
        rm_ = reqMetricsCreate();
        if (!c.uriValues.empty()) addFilter("URI", "true", c.uriValues);
        if (!c.ipValues.empty()) addFilter("SOURCE_IP", "true", c.ipValues);
        CVRequestInfo info = request(c.uri, c.addr);
        EXPECT_EQ(c.pass, reqMetricsIsInFilters(rm_, &info)) << c.name;
        reqMetricsDestroy(rm_);
        rm_ = saved;
    }

    // A filter list that is not enabled is not in force.
    addFilter("URI", "false", {{"/app/*", 1}});
    // "/other" would fail this list if it were in force, so passing shows that the list is
    // skipped.
    CVRequestInfo info = request("/other", "192.0.2.1");
    EXPECT_EQ(1, reqMetricsIsInFilters(rm_, &info));
    EXPECT_EQ(0, reqMetricsIsInFilters(nullptr, &info));
    EXPECT_NE(std::string::npos,
              captured.find("cv_reqmetrics: reqMetricsIsInFilters: reqmetrics config or requestInfo is NULL"));
}

TEST_F(ReqMetricsTest, MeasuredRequestsGetNumberedCorrelatorsAndATraceLine)
{
    enableTracing();
    addFilter("URI", "true", {{"/app/*", 1}});

    CVRequestInfo a = request("/app/one", "192.0.2.1");
    CVRequestInfo b = request("/app/two", "192.0.2.1");
    std::string ta = start(a);
    std::string tb = start(b);
    // Groups 1 to 4 are ip, time, pid and reqid. The address is left open because it depends on
    // the machine. event=1 shows that starting a request raises the event counter, which begins at
    // 0.
    std::regex form(R"(ver=1,ip=([^,]*),time=(\d+),pid=(\d+),reqid=(\d+),event=1)");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(ta, ma, form)) << ta;
    ASSERT_TRUE(std::regex_match(tb, mb, form)) << tb;
    // Address, time and pid describe the process and are equal in both correlators; the request
    // number tells them apart.
    EXPECT_EQ(ma[1], mb[1]);
    EXPECT_EQ(ma[2], mb[2]);
    EXPECT_EQ(ma[3], mb[3]);
    EXPECT_EQ(std::stoul(ma[4]) + 1, std::stoul(mb[4]));
    EXPECT_EQ(std::to_string(getpid()), ma[3].str());
    EXPECT_EQ(std::to_string(getMyProcessTime()), ma[2].str());

    ASSERT_NE(nullptr, a.rmDetail);
    EXPECT_LE(a.rmDetail->startTime, getTimeMillis());
    // Two calls show that the bytes add up: 60 and 40 give bytesIn=100 in the trace line.
    EXPECT_EQ(1, reqMetricsDetailAddBytesIn(a.rmDetail, 60));
    EXPECT_EQ(1, reqMetricsDetailAddBytesIn(a.rmDetail, 40));
    EXPECT_EQ(1, reqMetricsDetailAddBytesOut(a.rmDetail, 2000));
    EXPECT_EQ(1, reqMetricsDetailSetRc(a.rmDetail, 0));
    EXPECT_EQ(0, reqMetricsDetailSetRc(nullptr, 0));

    // Cleared so that matching the whole of captured proves that stop wrote this one line and
    // nothing else.
    captured.clear();
    EXPECT_EQ(1, reqMetricsReqStop(rm_, &a));
    // Dots in the correlator are escaped, or they would match any character. Parent and current
    // are both expected to be the request's own correlator.
    std::regex line(
        "\\[[^\\]]*\\] [0-9a-f]{8} [0-9a-f]{8} - PLUGIN:  parent:" + std::regex_replace(ta, std::regex("[.]"), "\\.") +
        " - current:" + std::regex_replace(ta, std::regex("[.]"), "\\.") +
        " type=HTTP detail=/app/one elapsed=\\d+ bytesIn=100 bytesOut=2000\n");
    EXPECT_TRUE(std::regex_match(captured, line)) << captured;
    EXPECT_EQ(0, reqMetricsReqStop(nullptr, &a));
}

TEST_F(ReqMetricsTest, UnmeasuredRequestsGetSpecialCorrelators)
{
    CVRequestInfo in = request("/app/x", "192.0.2.1");
    CVRequestInfo out = request("/other", "192.0.2.1");

    // Metrics off: nothing at all.
    EXPECT_EQ(nullptr, reqMetricsReqStart(rm_, &in));

    enableTracing();
    addFilter("URI", "true", {{"/app/*", 1}});

    // Failing the filters with the trace line on: "filterOut", no trace line.
    EXPECT_STREQ("filterOut", start(out));
    // The version doubles as a marker. A measured request has 1; here -1 means filtered out with
    // the trace line on, and further down -2 means passed and -3 filtered out, both with the line
    // off.
    EXPECT_EQ(-1, out.rmCorrelator->version);
    EXPECT_STREQ("n/a", reqMetricsCorrelatorGetIP(out.rmCorrelator));
    EXPECT_EQ(nullptr, out.rmDetail);
    captured.clear();
    EXPECT_EQ(1, reqMetricsReqStop(rm_, &out));
    EXPECT_EQ("", captured);

    // Trace line off: no text whether or not the request passes.
    reqMetricsSetLogEnabled(rm_, "false");
    for (CVRequestInfo* info : {&in, &out}) {
        // Cleared so that the null check below speaks for this start and not for an earlier one.
        info->rmDetail = nullptr;
        EXPECT_EQ(nullptr, start(*info));
        ASSERT_NE(nullptr, info->rmCorrelator);
        EXPECT_EQ(info == &in ? -2 : -3, info->rmCorrelator->version);
        EXPECT_EQ(nullptr, info->rmDetail);
        EXPECT_EQ(1, reqMetricsReqStop(rm_, info));
    }
    EXPECT_EQ("", captured);
    EXPECT_EQ(nullptr, reqMetricsReqStart(nullptr, &in));
    EXPECT_EQ(nullptr, reqMetricsReqStart(rm_, nullptr));
}

TEST_F(ReqMetricsTest, CorrelatorText)
{
    // After the pool come version, address, pid, request number and time, so 4711 appears as pid
    // and 17 as reqid.
    ReqMetricsCorrelator* c = reqMetricsCorrelatorCreate(pool_, 1, "192.0.2.10", 4711, 17, 1200000000000LL);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, reqMetricsCorrelatorGetEventCtr(c));
    // The text takes the counter as it stands when the text is made, hence event=1 here and
    // event=0 for the correlator below, which is not incremented.
    c->eventctr++;
    EXPECT_STREQ("ver=1,ip=192.0.2.10,time=1200000000000,pid=4711,reqid=17,event=1",
                 reqMetricsCorrelatorGetString(pool_, c));
    EXPECT_EQ(17UL, reqMetricsCorrelatorGetReqCtr(c));
    EXPECT_EQ(1200000000000LL, reqMetricsCorrelatorGetTime(c));

    // Without a pool the text comes from the heap; an unknown address is
    // written as "(null)".
    ReqMetricsCorrelator* h = reqMetricsCorrelatorCreate(nullptr, 1, nullptr, 1, 2, 3);
    ASSERT_NE(nullptr, h);
    char* text = reqMetricsCorrelatorGetString(nullptr, h);
    EXPECT_STREQ("ver=1,ip=(null),time=3,pid=1,reqid=2,event=0", text);
    // Without a pool the caller owns both blocks and frees each one; the pool-backed ones above go
    // with the pool in TearDown.
    free(text);
    free(h);
    EXPECT_EQ(nullptr, reqMetricsCorrelatorGetString(pool_, nullptr));
    EXPECT_EQ(nullptr, reqMetricsCorrelatorGetIP(nullptr));
}

TEST_F(ReqMetricsTest, ConcurrentRequestsGetDistinctNumbers)
{
    enableTracing();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<unsigned long>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, &got, t] {
            // With a pool per thread, the threads share only the settings and the request counter,
            // which is what is being tested.
            DVMemPool* pool = mpoolCreate();
            for (int i = 0; i < kEach && pool; i++) {
                CVRequestInfo info;
                memset(&info, 0, sizeof info);
                info.uri = const_cast<char*>("/x");
                info.pool = pool;
                ReqMetricsCorrelator* c = reqMetricsReqStart(rm_, &info);
                // Leaving early makes the total below fall short of 800, so the failure is
                // reported after the joins.
                if (!c || !info.rmDetail) break;
                got[t].push_back(reqMetricsCorrelatorGetReqCtr(c));
                reqMetricsDetailAddBytesOut(info.rmDetail, 1);
            }
            mpoolDestroy(pool);
        });
    for (auto& th : threads) th.join();
    std::vector<unsigned long> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    ASSERT_EQ(size_t(kThreads * kEach), all.size());
    std::sort(all.begin(), all.end());
    // Once the numbers are sorted, a duplicate would sit next to its twin.
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    // 800 distinct numbers whose last is the first plus 799 have no gaps, so each start used
    // exactly one number.
    EXPECT_EQ(all.front() + kThreads * kEach - 1, all.back());
}

TEST_F(ReqMetricsTest, PrintConfigListsTheSettingsAtTraceLevel)
{
    enableTracing();
    addFilter("URI", "true", {{"/app/*", 1}, {"/b", 0}});
    reqMetricsPrintConfig(rm_);
    EXPECT_EQ("", captured);  // not at warning level

    logSetLevel(log_, CV_LOG_TRACE);
    reqMetricsPrintConfig(rm_);
    // The listing writes a null address as "(null)", and a null must not reach the std::string
    // constructor either.
    std::string head = "ReqMetrics config: rmEnable=1, armEnable=0, logEnable=1, traceLevel=1, ip=" +
        std::string(reqMetricsGetIP(rm_) ? reqMetricsGetIP(rm_) : "(null)") + ", pid=" + std::to_string(getpid()) +
        "\n";
    EXPECT_NE(std::string::npos, captured.find(head)) << captured;
    size_t f = captured.find("uriFilters: type=URI, enable=1\n");
    size_t v1 = captured.find("value=/b, enable=0\n");
    size_t v2 = captured.find("value=/app/*, enable=1\n");
    EXPECT_NE(std::string::npos, f);
    EXPECT_LT(f, v1);
    EXPECT_LT(v1, v2);
    // A kind of filter without a list gets no heading at all.
    EXPECT_EQ(std::string::npos, captured.find("ipFilters"));
}

}  // namespace
