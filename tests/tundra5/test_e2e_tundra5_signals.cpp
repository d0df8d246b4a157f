// Operator signals to tundra running the Corvid filter: SIGHUP checks the
// configuration now (requests under load keep succeeding), SIGUSR1 reopens
// the access log and the filter's log after they were moved away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fake_backend.h"
#include "tundra_process.h"

using namespace corvidtest;

namespace {

std::string config(const std::string& dir, const FakeBackend& be, const std::string& level)
{
    return "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n  <Log LogLevel=\"" + level + "\" Name=\"" + dir +
        "/plugin.log\"/>\n"
        "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"uris\"><Uri Name=\"/a/*\"/></UriGroup>\n"
        "  <ServerGroup Name=\"g\">\n    <Server Name=\"" +
        be.name() + "\" CloneID=\"c1\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(be.port()) +
        "\" Protocol=\"http\"/></Server>\n  </ServerGroup>\n"
        "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"g\"/>\n</Config>\n";
}

// Writes the file and moves its modification time forward by `ahead`
// seconds, so that a rewrite within the same second still counts as a change.
bool writeConfig(const std::string& path, const std::string& text, int ahead)
{
    if (!writeFile(path, text)) return false;
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += ahead;
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// Client threads sending GET /a/... on fresh connections until stopped
// (bounded by a deadline), counting answers by status and server.
class Load {
public:
    Load(int port, int threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, port, i] {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                for (int n = 0; !stop_.load() && std::chrono::steady_clock::now() < deadline; ++n) {
                    Response r = getClosing(port, "/a/t" + std::to_string(i) + "-" + std::to_string(n));
                    sent_.fetch_add(1);
                    if (!r.ok || r.status != 200) {
                        failed_.fetch_add(1);
                    } else if (r.header("X-Fake-Server") == "new") {
                        onNew_.fetch_add(1);
                    }
                }
            });
    }
    ~Load() { finish(); }
    void finish()
    {
        stop_.store(true);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long sent() const { return sent_.load(); }
    long failed() const { return failed_.load(); }
    long onNew() const { return onNew_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_ {false};
    std::atomic<long> sent_ {0}, failed_ {0}, onNew_ {0};
};

template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class SignalTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tundra_) tundra_->stop();
    }
    TempDir tmp_;
    std::string dir_ = tmp_.path;
    std::unique_ptr<TundraProcess> tundra_;
};

TEST_F(SignalTest, HangUpReloadsChangedConfigurationWhileRequestsRun)
{
    FakeBackend oldBe("old"), newBe("new");
    ASSERT_TRUE(oldBe.start());
    ASSERT_TRUE(newBe.start());
    std::string cfg = dir_ + "/plugin-cfg.xml";
    // Detail level: the log shows when the signal's check has run.
    ASSERT_TRUE(writeConfig(cfg, config(dir_, oldBe, "Detail"), 0));
    TundraProcess::CorvidOptions o;
    o.configFile = cfg;
    tundra_ = TundraProcess::startCorvid(dir_, o);
    ASSERT_TRUE(tundra_);

    Load load(tundra_->port(), 6);
    ASSERT_TRUE(waitFor([&] { return load.sent() >= 50; }));
    // An unchanged file: the signal changes nothing.  The next file is
    // written only once this check has run (signals arrive when they do).
    kill(tundra_->pid(), SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        return readFile(dir_ + "/plugin.log").find("corvidControlReload: checking the configuration file") !=
            std::string::npos;
    }));
    ASSERT_TRUE(waitFor([&] { return load.sent() >= 100; }));
    EXPECT_EQ(load.onNew(), 0);

    // RefreshInterval -1 never reloads by itself: only the signal does.
    ASSERT_TRUE(writeConfig(cfg, config(dir_, newBe, "Detail"), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(load.onNew(), 0);
    kill(tundra_->pid(), SIGHUP);
    EXPECT_TRUE(waitFor([&] { return load.onNew() >= 50; }));
    // Back and forth a few times under load.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(writeConfig(cfg, config(dir_, i % 2 ? newBe : oldBe, "Detail"), 20 + 10 * i));
        kill(tundra_->pid(), SIGHUP);
        long at = load.sent();
        ASSERT_TRUE(waitFor([&] { return load.sent() >= at + 30; }));
    }
    load.finish();
    EXPECT_GT(load.sent(), 200);
    EXPECT_EQ(load.failed(), 0);
    // The last file names the new server; the process still serves.
    Response r = getClosing(tundra_->port(), "/a/last");
    EXPECT_EQ(r.header("X-Fake-Server"), "new");
    EXPECT_NE(oldBe.requestCount(), 0u);
}

TEST_F(SignalTest, UserSignalReopensMovedLogsWithoutLosingOrSplittingLines)
{
    FakeBackend be("be");
    ASSERT_TRUE(be.start());
    std::string cfg = dir_ + "/plugin-cfg.xml";
    ASSERT_TRUE(writeConfig(cfg, config(dir_, be, "Debug"), 0));
    TundraProcess::CorvidOptions o;
    o.configFile = cfg;
    o.extraArgs = {"--access-log", dir_ + "/access.log"};
    tundra_ = TundraProcess::startCorvid(dir_, o);
    ASSERT_TRUE(tundra_);
    std::string access = dir_ + "/access.log", plugin = dir_ + "/plugin.log";

    Load load(tundra_->port(), 6);
    ASSERT_TRUE(waitFor([&] { return load.sent() >= 100; }));
    ASSERT_EQ(rename(access.c_str(), (access + ".1").c_str()), 0);
    ASSERT_EQ(rename(plugin.c_str(), (plugin + ".1").c_str()), 0);
    // Lines still go to the moved files until the signal.
    long before = load.sent();
    ASSERT_TRUE(waitFor([&] { return load.sent() >= before + 50; }));
    kill(tundra_->pid(), SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return !readFile(access).empty() && !readFile(plugin).empty(); }));
    long at = load.sent();
    ASSERT_TRUE(waitFor([&] { return load.sent() >= at + 100; }));
    load.finish();
    EXPECT_EQ(load.failed(), 0);
    tundra_->stop();

    for (const std::string& base : {access, plugin}) {
        SCOPED_TRACE(base);
        std::string oldText = readFile(base + ".1"), newText = readFile(base);
        ASSERT_FALSE(oldText.empty());
        ASSERT_FALSE(newText.empty());
        EXPECT_EQ(oldText.back(), '\n');
        EXPECT_EQ(newText.back(), '\n');
        // A plug-in log line starts with its time stamp, an access log line
        // with the client's address.
        char first = base == plugin ? '[' : '1';
        for (const std::string* text : {&oldText, &newText}) {
            size_t bad = 0;
            for (size_t p = 0; p < text->size(); p = text->find('\n', p) + 1)
                if ((*text)[p] != first) ++bad;
            EXPECT_EQ(bad, 0u);
        }
    }
    // Every request has its access line, in one file or the other.
    std::string all = readFile(access + ".1") + readFile(access);
    long lines = 0;
    for (char c : all) lines += c == '\n';
    EXPECT_EQ(lines, load.sent());
}

}  // namespace
