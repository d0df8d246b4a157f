// The monitor's message reader over the in-memory callbacks: values and
// strings across body pieces, every byte value as data, and the ways a
// stream ends the monitor; and the choice of the servers that a group's
// monitors connect to.
#include "esiMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "esi.h"
#include "fake_esi.h"
#include "invalidator.h"

using corvidtest::FakeEsiRequest;

namespace {

struct ReaderCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expectLog;
    size_t piecesRead;  // how far the reader got before it stopped
};

class MonitorReader : public ::testing::TestWithParam<ReaderCase> { };

TEST_P(MonitorReader, ReadsMessagesAndStopsWhereItShould)
{
    const ReaderCase& c = GetParam();
    corvidtest::fakeEsiInstall(6);
    corvidtest::fakeEsiLogClear();
    auto* req = new FakeEsiRequest();
    req->bodyPieces = c.pieces;
    ESI_Monitor* mon = esiMonitorAlloc(req);
    ASSERT_NE(mon, nullptr);
    esiMonitorServe(mon);
    EXPECT_EQ(req->nextPiece, c.piecesRead);
    for (const auto& line : c.expectLog) EXPECT_TRUE(corvidtest::fakeEsiLogContains(line)) << line;
    esiMonitorFree(mon);
}

std::string s255() { return std::string(255, '\xff'); }

const ReaderCase kCases[] = {
    // The length bytes 0x00 0xFF and string bytes 0xFF are data, split
    // over three pieces.
    {"String255AcrossPieces",
     {cvinv::encodeInt(5) + std::string("\x00", 1), "\xff" + s255().substr(0, 100), s255().substr(100)},
     {"ESI: esiMonitorReadShort: 255", "ESI: esiMonitorRun: invalidate id", "ESI: esiMonitorReadChar: no input read"},
     3},
    {"PidReplyIsFlushed",
     {cvinv::msgGetPid()},
     {"ESI: esiMonitorWriteInt: " + std::to_string(getpid()), "ESI: esiMonitorFlushOut: 4 bytes"},
     1},
    {"IntSplitByteByByte",
     {std::string("\x00", 1), std::string("\x00", 1), std::string("\x00", 1), "\x03"},
     {"ESI: esiMonitorRun: reset counters"},
     4},
    {"StatisticsZeroIsStartAndEnd",
     {cvinv::msgStatistics(0)},
     {"ESI: esiMonitorRun: gatherWhat = 0x0", "ESI: esiMonitorFlushOut: 8 bytes", "ESI: esiMonitorRun: gather end"},
     1},
    {"UnknownTypeStopsReading",
     {cvinv::encodeInt(9), cvinv::msgGetPid()},
     {"ESI: esiMonitorRun: invalid message type: 9"},
     1},
    {"NegativeStringLengthStopsReading", {cvinv::encodeInt(5) + "\xff\xfe", cvinv::msgGetPid()}, {}, 1},
    {"TruncatedMaskStopsReading", {cvinv::encodeInt(2) + "\x00\x00"}, {"ESI: esiMonitorReadChar: no input read"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, MonitorReader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A group behind the fake table: its marked-up servers, the server each
// monitor request is pinned to, the exchanges sent, and monitor
// connections that stay open until their server is ended.
struct FakeGroup {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> up;
    std::map<void*, std::string> pins;
    std::vector<std::string> sent;  // the pinned server of each exchange, "" for the core's choice
    std::set<std::string> failing;  // exchanges to these fail
    std::set<std::string> ended;    // connections to these end
    bool holdSends = false;         // exchanges wait until this is cleared
    int copies = 0;
    int live = 0;  // monitor requests not yet destroyed

    std::string pin(void* req)
    {
        auto it = pins.find(req);
        return it == pins.end() ? std::string() : it->second;
    }
    template <class Pred> bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), pred);
    }
};
FakeGroup* group = nullptr;

ESI_CallBacks makeTable()
{
    ESI_CallBacks t = *corvidtest::fakeEsiCallBacks();
    t.request.copy = [](void* req) -> void* {
        std::lock_guard<std::mutex> g(group->mu);
        ++group->copies;
        ++group->live;
        return new FakeEsiRequest(*static_cast<FakeEsiRequest*>(req));
    };
    t.request.destroy = [](void* req) {
        delete static_cast<FakeEsiRequest*>(req);
        std::lock_guard<std::mutex> g(group->mu);
        group->pins.erase(req);
        --group->live;
        group->cv.notify_all();
    };
    t.request.getServerGroupNumberOfMarkedUpServers = [](void*) {
        std::lock_guard<std::mutex> g(group->mu);
        return static_cast<int>(group->up.size());
    };
    t.request.getServerGroupMarkedUpServer = [](void*, int i) -> const char* {
        std::lock_guard<std::mutex> g(group->mu);
        return i < static_cast<int>(group->up.size()) ? group->up[static_cast<size_t>(i)].c_str() : nullptr;
    };
    t.request.setServer = [](void* req, const char* name) {
        std::lock_guard<std::mutex> g(group->mu);
        if (std::find(group->up.begin(), group->up.end(), name) == group->up.end()) return -1;
        group->pins[req] = name;
        return 0;
    };
    t.request.sendAwaitResponse = [](void* req, long, int) {
        std::unique_lock<std::mutex> lock(group->mu);
        const std::string server = group->pin(req);
        group->sent.push_back(server);
        group->cv.notify_all();
        group->cv.wait(lock, [] { return !group->holdSends; });
        return group->failing.count(server) ? 1 : 0;
    };
    t.request.getServer = [](void* req) -> const char* {
        std::lock_guard<std::mutex> g(group->mu);
        auto it = group->pins.find(req);
        return it == group->pins.end() ? "core" : it->second.c_str();
    };
    // A monitor's read waits until its server is ended.
    t.response.readBody = [](void* req, int* len) -> const char* {
        std::unique_lock<std::mutex> lock(group->mu);
        group->cv.wait(lock, [&] { return group->ended.count(group->pin(req)) > 0; });
        *len = 0;
        return nullptr;
    };
    return t;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(MonitorChoice, EachAttemptGoesToAServerWithoutAMonitorOrAnAttempt)
{
    FakeGroup g;
    group = &g;
    g.up = {"s1", "s2", "s3"};
    static ESI_CallBacks table = makeTable();
    ASSERT_EQ(esiInit("CV-ESI", 10, 0, 1, 1, 0, &table, 0), 0);
    FakeEsiRequest client;

    // While the first fetch's attempts are under way, another fetch starts
    // none; each server gets exactly one.
    g.holdSends = true;
    EXPECT_EQ(esiMonitorStartIfNotStarted(&client), 0);
    EXPECT_EQ(g.copies, 3);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&client), 0);
    EXPECT_EQ(g.copies, 3);
    ASSERT_TRUE(g.waitFor([&] { return g.sent.size() == 3; }));
    EXPECT_EQ(sorted(g.sent), (std::vector<std::string> {"s1", "s2", "s3"}));
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.holdSends = false;
        g.cv.notify_all();
    }
    for (int i = 0; i < 500 && esiMonitorCount("group") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(esiMonitorCount("group"), 3);
    EXPECT_EQ(esiMonitorStartIfNotStarted(&client), 0);
    EXPECT_EQ(g.copies, 3);

    // A server whose monitor ended is the one the next fetch connects to.
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.ended.insert("s2");
        g.cv.notify_all();
    }
    for (int i = 0; i < 500 && esiMonitorCount("group") > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(esiMonitorCount("group"), 2);
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.ended.erase("s2");
        g.up.push_back("s4");
        g.failing.insert("s4");
    }
    EXPECT_EQ(esiMonitorStartIfNotStarted(&client), 0);
    ASSERT_TRUE(g.waitFor([&] { return g.sent.size() == 5; }));
    EXPECT_EQ(sorted({g.sent[3], g.sent[4]}), (std::vector<std::string> {"s2", "s4"}));
    for (int i = 0; i < 500 && esiMonitorCount("group") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(esiMonitorCount("group"), 3);

    // A server whose attempt failed is tried again, and only it.
    ASSERT_TRUE(g.waitFor([&] { return g.live == 3; }));
    EXPECT_EQ(esiMonitorStartIfNotStarted(&client), 0);
    ASSERT_TRUE(g.waitFor([&] { return g.sent.size() == 6; }));
    EXPECT_EQ(g.sent[5], "s4");
    EXPECT_EQ(std::count(g.sent.begin(), g.sent.end(), ""), 0);  // the core never chose

    // The monitors are forgotten and their connections end.
    ASSERT_TRUE(g.waitFor([&] { return g.live == 3; }));
    esiMonitorClean();
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.ended = {"s1", "s2", "s3", "s4"};
        g.cv.notify_all();
    }
    EXPECT_TRUE(g.waitFor([&] { return g.live == 0; }));
    esiClean();
}

}  // namespace
