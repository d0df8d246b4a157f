// Invalidation monitors end to end: tundra with the filter in front of
// application servers whose invalidator servlets push messages; the
// replies are decoded and compared byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esi_backend.h"
#include "fake_invalidator.h"
#include "tundra_process.h"

using corvidtest::EsiBackend;
using corvidtest::EsiBackendPage;
using corvidtest::FakeInvalidator;
using namespace std::chrono_literals;

namespace {

EsiBackendPage cachedPage(const std::string& body, const std::string& depid)
{
    EsiBackendPage p;
    p.body = body;
    p.headers.emplace_back("Surrogate-Control", "max-age=300, cacheid=\"URL\", depid=\"" + depid + "\"");
    return p;
}

struct Server {
    EsiBackend backend;
    std::unique_ptr<FakeInvalidator> inv;
};

size_t countDir(const std::string& path)
{
    size_t n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::string monitorProps(bool esi = true, bool monitor = true)
{
    return std::string("  <Property Name=\"esiEnable\" Value=\"") + (esi ? "true" : "false") +
        "\"/>\n  <Property Name=\"esiInvalidationMonitor\" Value=\"" + (monitor ? "true" : "false") + "\"/>\n";
}

// tundra with the filter and a group "g" of `n` servers, each with its
// invalidator; the configuration is re-read on every request.
class MonitorSite {
public:
    explicit MonitorSite(int n, const std::string& props = monitorProps())
    {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<Server>();
            if (!s->backend.start()) return;
            s->inv = std::make_unique<FakeInvalidator>(s->backend);
            s->backend.serve("/esi/a", cachedPage("page a", "dA"));
            s->backend.serve("/esi/b", cachedPage("page b", "dB"));
            s->backend.serve("/esi/plain", EsiBackendPage {200, "plain", {}, false, {}});
            servers.push_back(std::move(s));
        }
        writeConfig(props);
        corvidtest::TundraProcess::CorvidOptions o;
        o.configFile = dir + "/plugin-cfg.xml";
        o.casHome = dir;
        tundra = corvidtest::TundraProcess::startCorvid(dir, o);
        ok = tundra != nullptr;
        if (!ok) fprintf(stderr, "tundra did not start\n");
    }
    ~MonitorSite()
    {
        for (auto& s : servers) s->inv->stop();
        if (tundra) tundra->stop();
        for (auto& s : servers) s->backend.stop();
        const std::string out = tundra ? tundra->out() : std::string();
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR: LeakSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARNING: ThreadSanitizer"), std::string::npos) << out;
    }
    // Rewrites the configuration with a later modification time: the next
    // request reloads it.
    void writeConfig(const std::string& props)
    {
        std::string x = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"0\">\n";
        x += "  <Log LogLevel=\"Error\" Name=\"" + dir + "/plugin.log\"/>\n" + props;
        x += "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
        x += "  <UriGroup Name=\"uris\"><Uri Name=\"/esi/*\"/></UriGroup>\n";
        x += "  <ServerGroup Name=\"g\" RetryInterval=\"0\">\n";
        for (size_t i = 0; i < servers.size(); ++i)
            x += "    <Server Name=\"s" + std::to_string(i + 1) +
                "\" ConnectTimeout=\"2\" ServerIOTimeout=\"3\">\n      <Transport Hostname=\"127.0.0.1\" Port=\"" +
                std::to_string(servers[i]->backend.port()) + "\" Protocol=\"http\"/>\n    </Server>\n";
        x += "  </ServerGroup>\n  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"g\"/>\n</Config>\n";
        const std::string path = dir + "/plugin-cfg.xml";
        corvidtest::writeFile(path, x);
        timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
        mtime_ += 10;
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    corvidtest::Response get(const std::string& target) { return corvidtest::getClosing(tundra->port(), target); }
    int hits(const std::string& target) const
    {
        int n = 0;
        for (auto& s : servers) n += s->backend.hits(target);
        return n;
    }
    size_t openMonitors() const
    {
        size_t n = 0;
        for (auto& s : servers) n += s->inv->hub().open();
        return n;
    }
    [[nodiscard]] bool waitMonitors(size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (openMonitors() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return openMonitors() == n;
    }
    // One fetch opens a monitor to each server whose invalidator holds
    // none: each server's invalidator then holds exactly one.
    [[nodiscard]] bool settleOnePerServer(const std::string& target)
    {
        if (get(target).status != 200) return false;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            bool settled = true;
            for (auto& s : servers) settled = settled && s->inv->hub().open() == 1;
            if (settled) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    size_t threads() const { return countDir("/proc/" + std::to_string(tundra->pid()) + "/task"); }
    size_t descriptors() const { return countDir("/proc/" + std::to_string(tundra->pid()) + "/fd"); }
    [[nodiscard]] bool waitThreads(size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (threads() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return threads() == n;
    }
    std::string log() const { return corvidtest::readFile(dir + "/plugin.log"); }
    [[nodiscard]] bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    cvinv::InvalidatorHub& hub(size_t i = 0) { return servers[i]->inv->hub(); }

    std::vector<std::unique_ptr<Server>> servers;
    corvidtest::TempDir tmp;
    std::string dir = tmp.path;
    std::unique_ptr<corvidtest::TundraProcess> tundra;
    bool ok = false;

private:
    time_t mtime_ = 1000000000;
};

std::string ints(std::initializer_list<int> vs)
{
    std::string out;
    for (int v : vs) out += cvinv::encodeInt(v);
    return out;
}

// Pushes a message and waits for `bytes` more reply bytes on the latest
// connection.
std::string exchange(cvinv::InvalidatorHub& hub, const std::string& msg, size_t bytes)
{
    const size_t conn = hub.adopted() - 1;
    const size_t before = hub.replies(conn).size();
    EXPECT_EQ(hub.push(msg), 1u);
    EXPECT_TRUE(hub.waitReplies(conn, before + bytes, 5s));
    return hub.replies(conn).substr(before);
}

TEST(EsiMonitorE2E, MessagesInvalidateReportAndReply)
{
    MonitorSite t(1);
    ASSERT_TRUE(t.ok);
    for (const char* target : {"/esi/a", "/esi/b", "/esi/a", "/esi/b"}) EXPECT_EQ(t.get(target).status, 200);
    ASSERT_TRUE(t.waitMonitors(1));
    EXPECT_EQ(t.hits("/esi/a"), 1);
    EXPECT_EQ(t.hits("/esi/b"), 1);

    // The monitor's request speaks for no client.
    const auto heads = t.servers[0]->inv->heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].header("Transfer-Encoding"), "chunked");
    for (const char* h : {"$CVRA", "$CVRH", "$CVAT", "$CVCC", "$CVCS", "$CVRU", "$CVSI", "rmcorrelator"})
        EXPECT_FALSE(heads[0].has(h)) << h;

    // get PID
    EXPECT_EQ(exchange(t.hub(), cvinv::msgGetPid(), 4), cvinv::encodeInt(t.tundra->pid()));

    // Counters reset, one hit, then the listing: 2, 7, hits, each entry
    // as 12 ID 6, then 6.
    t.hub().push(cvinv::msgResetCounters());
    EXPECT_EQ(exchange(t.hub(), cvinv::msgGetPid(), 4).size(), 4u);  // messages are handled in order
    EXPECT_EQ(t.get("/esi/a").status, 200);
    const size_t before = t.hub().replies(0).size();
    t.hub().push(cvinv::msgStatistics(0x1080));
    ASSERT_TRUE(t.hub().waitReplies(0, before + 4, 5s));
    cvinv::Statistics st;
    std::string reply;
    for (int i = 0; i < 100; ++i) {
        reply = t.hub().replies(0).substr(before);
        size_t pos = 0;
        if (cvinv::decodeStatistics(reply, &pos, &st) && pos == reply.size()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(st.ids.size(), 2u);
    std::string expected = ints({2, 7, 1});
    for (const auto& id : st.ids) expected += cvinv::encodeInt(12) + cvinv::encodeString(id) + cvinv::encodeInt(6);
    expected += cvinv::encodeInt(6);
    EXPECT_EQ(reply, expected);
    std::vector<std::string> ids = st.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_NE(ids[0].find("/esi/a"), std::string::npos) << ids[0];
    EXPECT_NE(ids[1].find("/esi/b"), std::string::npos) << ids[1];

    EXPECT_EQ(exchange(t.hub(), cvinv::msgStatistics(0), 8), ints({2, 6}));

    // Invalidating dA drops page a only.
    t.hub().push(cvinv::msgInvalidateId("dA"));
    EXPECT_EQ(exchange(t.hub(), cvinv::msgGetPid(), 4).size(), 4u);  // the invalidation is done by now
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.get("/esi/b").status, 200);
    EXPECT_EQ(t.hits("/esi/a"), 2);
    EXPECT_EQ(t.hits("/esi/b"), 1);

    // Invalidate everything.
    t.hub().push(cvinv::msgInvalidateAll());
    EXPECT_EQ(exchange(t.hub(), cvinv::msgGetPid(), 4).size(), 4u);
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.get("/esi/b").status, 200);
    EXPECT_EQ(t.hits("/esi/a"), 3);
    EXPECT_EQ(t.hits("/esi/b"), 2);
    EXPECT_EQ(t.openMonitors(), 1u);
}

TEST(EsiMonitorE2E, UnknownTypeEndsTheMonitorAndTheGroupsLastOneEmptiesTheCaches)
{
    MonitorSite t(2);
    ASSERT_TRUE(t.ok);
    ASSERT_TRUE(t.settleOnePerServer("/esi/plain"));
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.hits("/esi/a"), 1);

    // The first of two ends: the cache stays.
    EXPECT_EQ(t.hub(0).push(cvinv::encodeInt(9)), 1u);
    ASSERT_TRUE(t.waitMonitors(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.hits("/esi/a"), 1);

    // The last one ends: both caches are emptied.
    EXPECT_EQ(t.hub(1).push(cvinv::encodeInt(9)), 1u);
    ASSERT_TRUE(t.waitMonitors(0));
    EXPECT_EQ(t.get("/esi/a").status, 200);
    EXPECT_EQ(t.hits("/esi/a"), 2);
    EXPECT_NE(t.log().find("ESI: esiMonitorRun: invalid message type: 9"), std::string::npos);
    // Fetches open the monitors again.
    EXPECT_TRUE(t.settleOnePerServer("/esi/plain"));
}

TEST(EsiMonitorE2E, ThreeServersAnsweredByTwoInvalidatorsGiveTwoMonitors)
{
    MonitorSite t(3);
    ASSERT_TRUE(t.ok);
    t.servers[2]->inv->setMode(FakeInvalidator::Mode::Drop);
    // The first fetch opens one connection to each server; the one that
    // drops it is tried again at each later fetch, and only it.
    auto settled = [&] { return t.hub(0).open() == 1 && t.hub(1).open() == 1 && t.hub(2).open() == 0; };
    EXPECT_EQ(t.get("/esi/plain").status, 200);
    bool ok = false;
    for (int k = 0; k < 250 && !(ok = settled()); ++k) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ok) << t.hub(0).open() << " " << t.hub(1).open() << " " << t.hub(2).open();
    // An attempt is over once its failure is logged; the next fetch then
    // makes another.
    auto failed = [&] {
        const std::string log = t.log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("esiMonitorCreate: unable to send request to", p)) != std::string::npos; ++p)
            ++n;
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        const size_t dropped = t.servers[2]->inv->attempts();
        ok = false;
        for (int k = 0; k < 250 && !(ok = failed() >= dropped); ++k) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ok) << "fetch " << i;
        EXPECT_EQ(t.get("/esi/plain").status, 200);
        ok = false;
        for (int k = 0; k < 250 && !(ok = t.servers[2]->inv->attempts() > dropped); ++k)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ok) << "fetch " << i;
    }
    EXPECT_TRUE(settled()) << t.hub(0).open() << " " << t.hub(1).open() << " " << t.hub(2).open();
    EXPECT_EQ(t.servers[0]->inv->attempts(), 1u);
    EXPECT_EQ(t.servers[1]->inv->attempts(), 1u);
}

// A server whose monitor ended gets a new one at the next fetch, wherever
// that fetch goes, so an invalidation sent by any server reaches the cache
// whatever the pattern of fetches.
TEST(EsiMonitorE2E, EachServersMonitorReopensAtTheNextFetchAndItsInvalidationsReachTheCache)
{
    MonitorSite t(2);
    ASSERT_TRUE(t.ok);
    ASSERT_TRUE(t.settleOnePerServer("/esi/plain"));
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < t.servers.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " server " + std::to_string(i + 1));
            // Not the group's last monitor: the cache stays.
            EXPECT_EQ(t.hub(i).push(cvinv::encodeInt(9)), 1u);
            ASSERT_TRUE(t.waitMonitors(1));
            EXPECT_EQ(t.get("/esi/plain").status, 200);
            bool reopened = false;
            for (int k = 0; k < 250 && !(reopened = t.hub(i).open() == 1); ++k) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(reopened) << t.hub(0).open() << " " << t.hub(1).open();

            EXPECT_EQ(t.get("/esi/a").status, 200);
            const int before = t.hits("/esi/a");
            EXPECT_EQ(t.get("/esi/a").status, 200);
            EXPECT_EQ(t.hits("/esi/a"), before);  // from the cache
            t.hub(i).push(cvinv::msgInvalidateId("dA"));
            EXPECT_EQ(exchange(t.hub(i), cvinv::msgGetPid(), 4).size(), 4u);  // the invalidation is done by now
            EXPECT_EQ(t.get("/esi/a").status, 200);
            EXPECT_EQ(t.hits("/esi/a"), before + 1);
        }
    }
    EXPECT_EQ(t.openMonitors(), 2u);
}

TEST(EsiMonitorE2E, AnInvalidatorsErrorAnswerStaysOutOfTheClientsAnswer)
{
    MonitorSite t(1);
    ASSERT_TRUE(t.ok);
    t.servers[0]->inv->setMode(FakeInvalidator::Mode::NotFound);
    const auto r = t.get("/esi/a");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Invalidator"), "");
    EXPECT_EQ(r.body.find("invalidator not deployed"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("page a"), std::string::npos) << r.body;
    EXPECT_TRUE(t.waitLog("unable to talk to invalidator servlet"));
    EXPECT_EQ(t.servers[0]->inv->attempts(), 1u);
    EXPECT_EQ(t.openMonitors(), 0u);
}

TEST(EsiMonitorE2E, AnInvalidatorThatNeverAnswersGivesUpAfterTheServersTimeOut)
{
    MonitorSite t(1);
    ASSERT_TRUE(t.ok);
    t.servers[0]->inv->setMode(FakeInvalidator::Mode::Stall);
    // The client's fetch does not wait for the monitor's exchange, which
    // gives up after the server's I/O time-out (3 s) instead of waiting for
    // ever.
    const auto start = std::chrono::steady_clock::now();
    const auto r = t.get("/esi/a");
    const auto clientTook = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("page a"), std::string::npos);
    EXPECT_TRUE(t.waitLog("ESI: esiMonitorCreate: unable to send request to", 10s));
    const auto monitorTook = std::chrono::steady_clock::now() - start;
    EXPECT_LT(clientTook * 4, monitorTook);
    EXPECT_EQ(t.openMonitors(), 0u);
}

TEST(EsiMonitorE2E, ReloadsThatDisableMonitoringOrEsiLeaveNoMonitorThread)
{
    MonitorSite t(1, monitorProps(true, false));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.get("/esi/plain").status, 200);
    const size_t baseThreads = t.threads();
    const size_t baseFds = t.descriptors();

    struct Step {
        const char* name;
        bool esi;
        bool monitor;
        size_t monitors;
    };
    const Step cycle[] = {{"enable", true, true, 1},
                          {"monitor off", true, false, 0},
                          {"enable", true, true, 1},
                          {"esi off", false, true, 0}};
    for (int round = 0; round < 13; ++round) {  // 13 rounds: 52 reloads
        for (const Step& s : cycle) {
            SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
            t.writeConfig(monitorProps(s.esi, s.monitor));
            // The file is looked at once a second: ask until the reload shows.
            bool seen = false;
            for (int i = 0; i < 60 && !seen; ++i) {
                EXPECT_EQ(t.get("/esi/plain").status, 200);
                seen = t.waitMonitors(s.monitors, 50ms);
            }
            ASSERT_TRUE(seen);
            ASSERT_TRUE(t.waitThreads(baseThreads + s.monitors))
                << t.threads() << " threads, " << baseThreads << " before";
        }
    }
    EXPECT_EQ(t.threads(), baseThreads);
    // Idle connections to the server may sit in the pool: at most one more.
    EXPECT_LE(t.descriptors(), baseFds + 1);
}

// p99 of client requests through the group, alternating a cached page and
// a fresh fetch, while the invalidator behaves or stops reading and the
// monitor's reply (a large listing) cannot be written.
double p99(MonitorSite& t, int n, double* worst)
{
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = t.get(i % 2 ? "/esi/a" : "/esi/plain");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(r.status, 200);
    }
    std::sort(ms.begin(), ms.end());
    *worst = ms.back();
    return ms[static_cast<size_t>(n * 99 / 100)];
}

TEST(EsiMonitorE2E, AStalledInvalidatorDelaysNoClientRequest)
{
    double result[2] = {0, 0};
    double worst[2] = {0, 0};
    for (int stalled = 0; stalled < 2; ++stalled) {
        MonitorSite t(1);
        ASSERT_TRUE(t.ok);
        if (stalled) t.servers[0]->inv->setMode(FakeInvalidator::Mode::StopReading);
        // Many entries with long IDs: a listing far beyond the socket buffers.
        const std::string pad(2000, 'x');
        for (int i = 0; i < 600; ++i) {
            const std::string target = "/esi/p" + std::to_string(i) + pad;
            t.servers[0]->backend.serve(target, cachedPage("p", "dP"));
            ASSERT_EQ(t.get(target).status, 200);
        }
        ASSERT_TRUE(t.waitMonitors(1));
        for (int i = 0; i < 8; ++i) t.hub().push(cvinv::msgStatistics(0x1000));
        std::this_thread::sleep_for(200ms);
        result[stalled] = p99(t, 400, &worst[stalled]);
    }
    const double ratio = result[1] / std::max(result[0], 0.001);
    printf("p99 of client requests: %.3f ms with a reading invalidator, %.3f ms with a stalled one, ratio %.2f\n",
           result[0], result[1], ratio);
    // A request that waited for the stalled monitor (a cache lock held
    // across its blocked write) would wait for the write's time-out, 3 s.
    EXPECT_LT(worst[1], 1500.0);
}

}  // namespace
