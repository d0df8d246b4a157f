// The Debian package: built with CPack from this build, unpacked with
// dpkg-deb into a temporary root, and the installed tundra run with the
// installed filter and example configuration against fake back ends.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fake_backend.h"
#include "tundra_process.h"

using namespace corvidtest;

namespace {

// Each test builds the package afresh, unpacks it without installing it and works on the unpacked
// tree. The fixture's setup drives cpack and dpkg-deb through the shell and leaves the tree's root
// and the package's path in members that the tests read. One test inspects files, modes and
// package metadata. The other rewrites a copy of the shipped configuration, starts the unpacked
// server with it and sends requests over loopback.
bool haveTool(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Returns the raw status from std::system, so callers only compare it with 0. The shell parses the
// command, hence the single quotes around paths.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// GoogleTest creates a new fixture object for each test, so packaging runs once per test and no
// test sees another's tree.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(CORVID_ASAN) || defined(CORVID_TSAN)
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can
        // rely on root_ and deb_.
        GTEST_SKIP() << "the package is built from the normal build";
#endif
        if (!haveTool("cpack") || !haveTool("dpkg-deb")) GTEST_SKIP() << "cpack or dpkg-deb missing";
        dir_ = tmp_.path;
        std::string log = dir_ + "/cpack.log";
        // The package goes into the temporary directory, so the listing below finds only this
        // run's result.
        ASSERT_EQ(run("cpack -G DEB --config '" CORVID_BINARY_DIR "/CPackConfig.cmake' -B '" + dir_ + "/pkg' >'" + log +
                      "' 2>&1"),
                  0)
            << readFile(log);
        std::string found = dir_ + "/debs";
        // The glob stands outside the quotes so that the shell expands it. The status is ignored:
        // with no match the list is empty, and the check on deb_ fails with cpack's log.
        run("ls '" + dir_ + "'/pkg/*.deb >'" + found + "' 2>/dev/null");
        deb_ = readFile(found);
        while (!deb_.empty() && deb_.back() == '\n') deb_.pop_back();
        ASSERT_FALSE(deb_.empty()) << readFile(log);
        root_ = dir_ + "/root";
        // Option -x only extracts files; no maintainer script runs.
        ASSERT_EQ(run("dpkg-deb -x '" + deb_ + "' '" + root_ + "'"), 0);
    }
    std::string opt(const std::string& rel) const { return root_ + "/opt/corvid/" + rel; }

    TempDir tmp_;
    std::string dir_, root_, deb_;
};

TEST_F(PackageTest, LayoutUnitAndLogRotation)
{
    for (const char* rel :
         {"bin/tundra", "bin/corvid-config-check", "bin/zsl-stash", "bin/corvid-arm-report", "lib/corvid_tundra5.so",
          "lib/libarm4.so", "zsl8/zsl8_32/libzsl8ssl.so", "config/cells/plugin-cfg.xml", "share/doc/corvid/README.md",
          "share/doc/corvid/examples/plugin-cfg.xml"})
        EXPECT_EQ(access(opt(rel).c_str(), R_OK), 0) << rel;
    for (const char* rel : {"bin/tundra", "bin/corvid-config-check"})
        EXPECT_EQ(access(opt(rel).c_str(), X_OK), 0) << rel;

    std::string unit = readFile(root_ + "/lib/systemd/system/corvid.service");
    // The space after the name keeps a longer program name from matching. The paths are those of
    // an installed system, without root_.
    EXPECT_NE(unit.find("ExecStart=/opt/corvid/bin/tundra "), std::string::npos) << unit;
    EXPECT_NE(unit.find("--filter /opt/corvid/lib/corvid_tundra5.so"), std::string::npos);
    EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID"), std::string::npos);
    EXPECT_NE(unit.find("KillSignal=SIGTERM"), std::string::npos);
    EXPECT_NE(unit.find("User=corvid"), std::string::npos);
    std::string rotate = readFile(root_ + "/etc/logrotate.d/corvid");
    EXPECT_NE(rotate.find("/var/log/corvid/*.log"), std::string::npos);
    EXPECT_NE(rotate.find("--signal=USR1"), std::string::npos);
    EXPECT_EQ(access((root_ + "/etc/default/corvid").c_str(), R_OK), 0);

    std::string control = dir_ + "/control";
    // Option -e extracts the control files, which -x leaves out.
    ASSERT_EQ(run("dpkg-deb -e '" + deb_ + "' '" + control + "'"), 0);
    std::string conffiles = readFile(control + "/conffiles");
    EXPECT_NE(conffiles.find("/opt/corvid/config/cells/plugin-cfg.xml"), std::string::npos) << conffiles;
    EXPECT_NE(readFile(control + "/postinst").find("adduser --system"), std::string::npos);

    // The installed checker accepts the installed example.
    EXPECT_EQ(run("'" + opt("bin/corvid-config-check") + "' --strict '" + opt("config/cells/plugin-cfg.xml") +
                  "' >/dev/null 2>&1"),
              0);
}

TEST_F(PackageTest, InstalledServerRoutesWithTheExampleConfiguration)
{
    // The example's servers listen on 127.0.0.1:9080..9082; the copy points
    // them at fake back ends on free ports and its log into the test's
    // directory.
    FakeBackend shop1("shop1"), shop2("shop2"), spare("spare");
    // The back ends start first because their ports go into the configuration.
    ASSERT_TRUE(shop1.start());
    ASSERT_TRUE(shop2.start());
    ASSERT_TRUE(spare.start());
    std::string cfg = readFile(opt("config/cells/plugin-cfg.xml"));
    ASSERT_FALSE(cfg.empty());
    // The quotes in the pattern match the whole value: with shop1 on port 40001, Port="9080"
    // becomes Port="40001", while Port="90801" would stay.
    for (auto [from, be] : {std::pair<const char*, FakeBackend*> {"Port=\"9080\"", &shop1},
                            {"Port=\"9081\"", &shop2},
                            {"Port=\"9082\"", &spare}}) {
        std::string to = "Port=\"" + std::to_string(be->port()) + "\"";
        cfg = std::regex_replace(cfg, std::regex(from), to);
    }
    cfg = std::regex_replace(cfg, std::regex("/var/log/corvid/http_plugin.log"), dir_ + "/http_plugin.log");
    std::string cfgPath = dir_ + "/plugin-cfg.xml";
    ASSERT_TRUE(writeFile(cfgPath, cfg));

    TundraProcess::CorvidOptions o;
    o.configFile = cfgPath;
    // Binary and module both come from the unpacked tree, so the packaged files are what runs.
    o.binary = opt("bin/tundra");
    o.filterModule = opt("lib/corvid_tundra5.so");
    auto t = TundraProcess::startCorvid(dir_, o);
    ASSERT_TRUE(t);

    std::set<std::string> servers;
    for (int i = 0; i < 8; ++i) {
        Response r = rawExchange(t->port(),
                                 "GET /shop/cart?i=" + std::to_string(i) +
                                     " HTTP/1.1\r\nHost: shop.example.com\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r.ok) << t->out();
        EXPECT_EQ(r.status, 200) << r.raw;
        servers.insert(r.header("X-Fake-Server"));
    }
    // The set reduces eight answers to distinct names: both shop servers must appear, and an
    // answer from spare would add a third name and fail.
    EXPECT_EQ(servers, (std::set<std::string> {"shop1", "shop2"}));
    // Outside the routes the web server answers.
    EXPECT_EQ(
        rawExchange(t->port(), "GET /other HTTP/1.1\r\nHost: shop.example.com\r\nConnection: close\r\n\r\n").status,
        404);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; death by a
    // signal fails the test.
    int st = t->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << t->out();
}

}  // namespace
