// Configuration generations: locating the file, loading, change checks,
// failed reloads, and destruction of replaced generations at their last
// release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_log.h"

namespace {

std::vector<CVConfig*> destroyed;
void countDestroy(CVConfig* c) { destroyed.push_back(c); }

std::vector<std::string> lines;
void capture(CVLog*, CVLogLevel, const char* text) { lines.emplace_back(text); }

std::string routeFile(int refresh, const char* uri)
{
    return std::string("<Config RefreshInterval=\"") + std::to_string(refresh) +
        "\">\n"
        " <VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        " <UriGroup Name=\"u\"><Uri Name=\"" +
        uri +
        "\"/></UriGroup>\n"
        " <ServerGroup Name=\"sg\"><Server Name=\"s1\">"
        "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server></ServerGroup>\n"
        " <Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"sg\"/>\n"
        "</Config>\n";
}

class GenerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cv_gen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/plugin-cfg.xml";
        if (!configMutex) configMutex = mutexCreate();
        free(configFilename);
        configFilename = strdup(path_.c_str());
        configLastModTime = 0;
        cvConfig = nullptr;
        destroyed.clear();
        corvidConfigDestroyHook = countDestroy;
        savedLog_ = cvLog;
        log_ = logCreate();
        logSetLogFunc(log_, capture);
        logSetLevel(log_, CV_LOG_DEBUG);
        cvLog = log_;
        lines.clear();
    }
    void TearDown() override
    {
        if (cvConfig) configDestroy(cvConfig, 0);
        cvConfig = nullptr;
        corvidConfigDestroyHook = nullptr;
        cvLog = savedLog_;
        free(log_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes the file and gives it a chosen modification time, so tests
    // need not wait for the clock.
    void write(const std::string& text, time_t mtime)
    {
        std::ofstream(path_, std::ios::trunc) << text;
        touch(mtime);
    }
    void touch(time_t mtime)
    {
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), ts, 0), 0);
    }
    static bool logged(const std::string& needle)
    {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    // Arrival time just after the generation's next check is due.
    static CVRequestInfo dueRequest(CVConfig* c)
    {
        CVRequestInfo info;
        requestInfoInit(&info);
        info.time = configGetNextStatTime(c) + 1;
        return info;
    }
    std::string dir_, path_;
    CVLog* savedLog_ = nullptr;
    CVLog* log_ = nullptr;
};

}  // namespace

TEST_F(GenerationTest, FileIsLocatedFromTheEnvironment)
{
    const std::string home = dir_ + "/home";
    ASSERT_EQ(system(("mkdir -p '" + home + "/config/cells'").c_str()), 0);
    const std::string homeFile = home + "/config/cells/plugin-cfg.xml";
    std::ofstream(homeFile) << "<Config/>";
    std::ofstream(path_) << "<Config/>";
    char buf[256];

    // An empty CAS_PLUGIN_CONFIG_FILE is ignored in favour of CAS_HOME.
    setenv("CAS_PLUGIN_CONFIG_FILE", "", 1);
    setenv("CAS_HOME", home.c_str(), 1);
    EXPECT_EQ(corvidGetConfigFilename(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), homeFile);

    setenv("CAS_PLUGIN_CONFIG_FILE", path_.c_str(), 1);
    EXPECT_EQ(corvidGetConfigFilename(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), path_);

    // Neither: the default root, which does not exist here.
    unsetenv("CAS_PLUGIN_CONFIG_FILE");
    unsetenv("CAS_HOME");
    EXPECT_EQ(corvidGetConfigFilename(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(
        logged("cv_common: corvidInit: Failed to stat file /opt/Tessel/Corvid/Plugins/config/cells/plugin-cfg.xml. "));
    EXPECT_TRUE(logged("   set the CAS_PLUGIN_CONFIG_FILE environment variable to the correct plugin-cfg.xml file"));

    // 255 characters fit a 256-byte buffer, 256 do not.
    std::string fits = dir_ + "/";
    fits += std::string(255 - fits.size(), 'f');
    ASSERT_EQ(fits.size(), 255u);
    std::ofstream(fits) << "<Config/>";
    setenv("CAS_PLUGIN_CONFIG_FILE", fits.c_str(), 1);
    EXPECT_EQ(corvidGetConfigFilename(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), fits);
    setenv("CAS_PLUGIN_CONFIG_FILE", (fits + "g").c_str(), 1);
    EXPECT_EQ(corvidGetConfigFilename(buf, sizeof buf), 0);
    EXPECT_TRUE(logged("cv_common: corvidGetConfigFilename: Config file path too long: 257 for confFile: 256"));
    unsetenv("CAS_PLUGIN_CONFIG_FILE");
}

TEST_F(GenerationTest, ReloadSwapsGenerationsAndDestroysEachAtItsLastRelease)
{
    const time_t t0 = 1700000000;
    write(routeFile(60, "/app/*"), t0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    CVConfig* g0 = cvConfig;
    ASSERT_NE(g0, nullptr);
    EXPECT_EQ(g0->generation, 0);
    // ESI is enabled by default: its handler serves the requests.
    EXPECT_NE(requestHandler.load(), nullptr);
    EXPECT_NE(requestHandler.load(), &corvidRequestHandler);
    EXPECT_EQ(corvidUpdateConfig(), CV_RC_OK);  // unchanged: nothing parsed
    EXPECT_EQ(cvConfig, g0);
    EXPECT_TRUE(logged("cv_common: corvidUpdateConfig: plug-in config not modified"));

    // A request holds g0 while the file changes.
    CVConfig* held = corvidGetConfig();
    ASSERT_EQ(held, g0);
    write(routeFile(60, "/other/*"), t0 + 10);
    CVRequestInfo early;
    requestInfoInit(&early);
    early.time = configGetNextStatTime(held);  // not later than the next check
    EXPECT_EQ(corvidCheckConfig(&early, held), 0);
    CVRequestInfo due = dueRequest(held);
    EXPECT_EQ(corvidCheckConfig(&due, held), 1);
    EXPECT_TRUE(logged("cv_common: corvidConfigCheckConfig: New config detected"));

    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    CVConfig* g1 = cvConfig;
    EXPECT_NE(g1, g0);
    EXPECT_EQ(g1->generation, 1);
    EXPECT_TRUE(configIsDead(g0));
    EXPECT_TRUE(destroyed.empty());  // still held
    EXPECT_TRUE(logged("cv_common: corvidUpdateConfig: Setting old config (generation 0) to dead"));

    // The request finishes on its own generation.
    CVRequest request = {};
    CVRequestInfo info;
    requestInfoInit(&info);
    char host[] = "h", uri[] = "/app/x";
    info.hostname = host;
    info.uri = uri;
    info.hostHdrPort = 80;
    request.reqInfo = &info;
    request.config = held;
    EXPECT_EQ(corvidFindServerGroup(&request), CV_RC_OK);
    request.config = g1;
    EXPECT_EQ(corvidFindServerGroup(&request), CV_RC_NO_ROUTE);

    corvidReleaseConfig(held);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0], g0);
    EXPECT_TRUE(logged("cv_common: corvidReleaseConfig: Destroying config"));

    // Unheld generations are destroyed at the swap.
    touch(t0 + 20);  // same content, new time: a new generation all the same
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    EXPECT_EQ(cvConfig->generation, 2);
    ASSERT_EQ(destroyed.size(), 2u);
    EXPECT_EQ(destroyed[1], g1);
}

// A reference may be dropped on another thread than the one that took
// it, and a copied request adds one to a reference it holds: a replaced
// generation lives until the last of them, wherever each is dropped.
TEST_F(GenerationTest, ReferencesDroppedOnOtherThreadsKeepAReplacedGenerationToTheLast)
{
    const time_t t0 = 1700000000;
    write(routeFile(60, "/app/*"), t0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    CVConfig* g0 = cvConfig;
    CVConfig* taken = nullptr;
    std::thread([&] { taken = corvidGetConfig(); }).join();
    ASSERT_EQ(taken, g0);
    configIncReferenceCount(g0);  // a copy, made here
    EXPECT_EQ(configGetReferenceCount(g0), 2);

    touch(t0 + 10);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    ASSERT_NE(cvConfig, g0);
    EXPECT_TRUE(configIsDead(g0));
    corvidReleaseConfig(g0);  // the taken one, dropped on this thread
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(configGetReferenceCount(g0), 1);
    std::thread([&] { corvidReleaseConfig(g0); }).join();  // the copy, on a third
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0], g0);
    EXPECT_TRUE(logged("cv_common: corvidReleaseConfig: Destroying config"));
    EXPECT_EQ(configGetReferenceCount(cvConfig), 0);
}

TEST_F(GenerationTest, FailedReloadKeepsServingAndIsNotRetriedUntilTheFileChanges)
{
    const time_t t0 = 1700000000;
    write(routeFile(60, "/app/*"), t0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    CVConfig* good = cvConfig;

    write("<Config RefreshInterval=\"60\">\n <UriGroup Name=\"u\">\n</Config\n", t0 + 10);
    CVRequestInfo due = dueRequest(good);
    EXPECT_EQ(corvidCheckConfig(&due, good), 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(corvidUpdateConfig(), CV_RC_OK);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cvConfig, good);
    // The reason follows the colon; the console gets each line once, on
    // standard error only.
    const std::string reason = "Expected '>' token or UriGroup; got 'Config' (line 3 of " + path_ + ")";
    EXPECT_TRUE(logged("cv_common: corvidUpdateConfig: Failed parsing plugin config file: " + reason));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "cv_config_parser: configParserParse: Failed to parse the config file " + path_ +
                  "\ncv_common: corvidUpdateConfig: Failed parsing the plugin config file: " + reason + "\n");
    EXPECT_TRUE(destroyed.empty());

    // The broken file's time is recorded: no new attempt, and the check
    // moves the next stat time on.
    EXPECT_EQ(corvidCheckConfig(&due, good), 0);
    EXPECT_EQ(configGetNextStatTime(good), due.time + 60);
    lines.clear();
    EXPECT_EQ(corvidUpdateConfig(), CV_RC_OK);
    EXPECT_TRUE(logged("plug-in config not modified"));

    // A file that parses but holds no configuration is not a success.
    write("<!-- nothing -->\n", t0 + 15);
    EXPECT_NE(corvidUpdateConfig(), CV_RC_OK);
    EXPECT_EQ(cvConfig, good);

    // A missing file is an internal error; the generation stays.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(corvidUpdateConfig(), CV_RC_INTERNAL_ERROR);
    EXPECT_EQ(cvConfig, good);
    CVRequestInfo later = dueRequest(good);
    EXPECT_EQ(corvidCheckConfig(&later, good), 0);

    // Repairing the file loads it.
    write(routeFile(60, "/fixed/*"), t0 + 30);
    CVRequestInfo again = dueRequest(good);
    EXPECT_EQ(corvidCheckConfig(&again, good), 1);
    EXPECT_EQ(corvidUpdateConfig(), CV_RC_OK);
    EXPECT_EQ(cvConfig->generation, 1);
    EXPECT_EQ(destroyed.size(), 1u);
}

TEST_F(GenerationTest, RefreshDisabledNeverExaminesTheFile)
{
    const time_t t0 = 1700000000;
    write(routeFile(-1, "/app/*"), t0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    write(routeFile(-1, "/b/*"), t0 + 100);
    CVRequestInfo far;
    requestInfoInit(&far);
    far.time = time(nullptr) + 1000000;
    EXPECT_EQ(corvidCheckConfig(&far, cvConfig), 0);
    EXPECT_TRUE(logged("cv_common:corvidCheckConfig: Config refresh disabled"));
    EXPECT_FALSE(logged("Latest config time"));
}

TEST_F(GenerationTest, ShouldHandleReloadsAChangedFileFirst)
{
    const time_t t0 = 1700000000;
    write(routeFile(0, "/old/*"), t0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
    write(routeFile(0, "/new/*"), t0 + 10);
    CVRequestInfo info;
    requestInfoInit(&info);
    char host[] = "h", uri[] = "/new/page";
    info.hostname = host;
    info.uri = uri;
    info.hostHdrPort = 80;
    info.time = configGetNextStatTime(cvConfig) + 1;
    EXPECT_EQ(corvidShouldHandleRequest(&info), CV_RC_OK);
    EXPECT_TRUE(logged("cv_common: corvidShouldHandleRequest: Config was successfully reloaded"));
    EXPECT_EQ(cvConfig->generation, 1);
    EXPECT_EQ(configGetReferenceCount(cvConfig), 0);
    EXPECT_EQ(destroyed.size(), 1u);
}
