// tundra's admin listener with the Corvid filter: what it refuses, the
// /metrics counters moving by exactly the requests sent (parsed with the
// Prometheus client's parser) through round robin, a failover, a mark-down
// and a reload, and /status in headless chromium (one row per server with
// its state, and a screenshot).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "fake_backend.h"
#include "tundra_process.h"

using namespace corvidtest;

namespace {

// Starts three fake back ends and a tundra process with the filter, sends known numbers of
// requests, and checks what the admin port reports. The fixture brings the back ends up first,
// since their ports go into the configuration; each test then calls start() to write that file and
// launch tundra. Metrics are fetched by scrape(), which turns the text into a map through a Python
// script, and two scrapes are compared to get exact differences. The status page is rendered by
// chromium and its rows are searched in the dumped DOM.
const char* const kPython = "/usr/bin/python3";

std::string configText(const std::string& dir, const std::vector<FakeBackend*>& servers, const std::string& backup)
{
    std::string x = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n  <Log LogLevel=\"Error\" Name=\"" +
        dir +
        "/plugin.log\"/>\n"
        "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
        "  <ServerGroup Name=\"shop\" RetryInterval=\"60\">\n";
    // The ports are read here, so the back ends must already be listening.
    for (FakeBackend* be : servers)
        x += "    <Server Name=\"" + be->name() + "\" CloneID=\"" + be->name() +
            "\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(be->port()) +
            "\" Protocol=\"http\"/></Server>\n";
    if (!backup.empty()) {
        x += "    <PrimaryServers>";
        for (FakeBackend* be : servers)
            if (be->name() != backup) x += "<Server Name=\"" + be->name() + "\"/>";
        x += "</PrimaryServers>\n    <BackupServers><Server Name=\"" + backup + "\"/></BackupServers>\n";
    }
    x += "  </ServerGroup>\n  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"shop\"/>\n</Config>\n";
    return x;
}

// Writes the file, then sets its times `ahead` seconds past the current clock. With 10, a rewrite
// has a later modification time than the first version even when both are written within the same
// second. Returns false when either step fails.
bool writeConfig(const std::string& path, const std::string& text, int ahead)
{
    if (!writeFile(path, text)) return false;
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += ahead;
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// The target goes out exactly as given, with no normalising, so "/../metrics" and "//metrics"
// reach the listener in that form.
Response request(int port, const std::string& method, const std::string& target)
{
    return rawExchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Samples of one scrape, by "name{labels}".
using Samples = std::map<std::string, double>;

// Fetches /metrics, runs the body through the parser script and fills `out` from its "key value"
// lines. On failure it returns false with the reason in `why` and leaves `out` as it was, because
// the map is cleared after the parser has succeeded.
bool scrape(int adminPort, const std::string& dir, Samples& out, std::string& why)
{
    Response r = request(adminPort, "GET", "/metrics");
    if (!r.ok || r.status != 200) {
        why = "scrape failed: " + r.raw;
        return false;
    }
    std::string in = dir + "/metrics.txt", res = dir + "/samples.txt", err = dir + "/samples.err";
    writeFile(in, r.body);
    // The paths are wrapped in single quotes for the shell, so the directory name must not contain
    // one. CORVID_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at
    // compile time.
    std::string cmd = std::string(kPython) + " '" CORVID_SOURCE_DIR "/tests/support/scripts/prom_samples.py' <'" + in +
        "' >'" + res + "' 2>'" + err + "'";
    // A non-zero exit means the parser rejected the text; its error output and the scraped body
    // are both reported.
    if (std::system(cmd.c_str()) != 0) {
        why = readFile(err) + "\n" + r.body;
        return false;
    }
    out.clear();
    std::istringstream lines(readFile(res));
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the last space, as label values may contain spaces themselves:
        // "corvid_config_loads_total{} 1" becomes the key "corvid_config_loads_total{}" with value
        // 1.
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
    return true;
}

// Makes the map key of a per-server sample, for example
// corvid_server_up{cluster="shop",server="s2"}. Label order and quoting must match the script's
// output exactly, or the lookup finds nothing.
std::string server(const std::string& metric, const std::string& name)
{
    return metric + "{cluster=\"shop\",server=\"" + name + "\"}";
}

// Holds what one test needs: a temporary directory, three running back ends and, once start() has
// been called, tundra. Tests pick the backup server themselves, so SetUp() does not launch tundra.
class AdminTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* n : {"s1", "s2", "s3"}) {
            backends_.push_back(std::make_unique<FakeBackend>(n));
            ASSERT_TRUE(backends_.back()->start());
        }
        cfg_ = dir_ + "/plugin-cfg.xml";
    }
    void TearDown() override
    {
        // tundra_ is still null when a test was skipped or failed before start().
        if (tundra_) tundra_->stop();
    }
    // Returns void because gtest's fatal assertions need that. An empty backup makes all three
    // servers equal members of the group.
    void start(const std::string& backup)
    {
        ASSERT_TRUE(writeConfig(cfg_, configText(dir_, all(), backup), 0));
        TundraProcess::CorvidOptions o;
        o.configFile = cfg_;
        // The admin port is not fixed here; it is asked from the running process below and must be
        // above zero.
        o.extraArgs = {"--admin-listen", "0"};
        tundra_ = TundraProcess::startCorvid(dir_, o);
        ASSERT_TRUE(tundra_);
        admin_ = tundra_->adminPort();
        ASSERT_GT(admin_, 0) << tundra_->out();
    }
    std::vector<FakeBackend*> all()
    {
        std::vector<FakeBackend*> v;
        for (auto& b : backends_) v.push_back(b.get());
        return v;
    }
    // tmp_ has to stay ahead of dir_, whose initialiser reads tmp_.path; members are initialised
    // in order of declaration.
    TempDir tmp_;
    std::string dir_ = tmp_.path, cfg_;
    std::vector<std::unique_ptr<FakeBackend>> backends_;
    std::unique_ptr<TundraProcess> tundra_;
    int admin_ = 0;
};

TEST_F(AdminTest, OnlyGetAndHeadOfItsTwoPaths)
{
    start("");
    // The table pins three rules: method names are case-sensitive ("get" gives 405), a query does
    // not affect the path match, and near misses such as "/metrics/" are 404, not redirected or
    // normalised.
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200},    {"HEAD", "/metrics", 200},    {"GET", "/status", 200},
        {"GET", "/status?x=1", 200}, {"HEAD", "/status", 200},     {"POST", "/metrics", 405},
        {"PUT", "/status", 405},     {"DELETE", "/status", 405},   {"OPTIONS", "/metrics", 405},
        {"TRACE", "/status", 405},   {"get", "/status", 405},      {"GET", "/", 404},
        {"GET", "/metrics/", 404},   {"GET", "/status.html", 404}, {"GET", "/../metrics", 404},
        {"GET", "//metrics", 404},   {"GET", "/app/x", 404},       {"GET", "http://h/status", 404},
    };
    for (const Case& c : cases) {
        Response r = request(admin_, c.method, c.target);
        ASSERT_TRUE(r.ok) << c.method << " " << c.target;
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // A HEAD answer carries no body, but its length must not claim an empty page.
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(r.body.empty()) << c.target;
            EXPECT_NE(r.header("Content-Length"), "0");
        }
        if (c.status == 405) {
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
    // A malformed request line.
    EXPECT_EQ(rawExchange(admin_, "GET\r\n\r\n").status, 400);

    Response page = request(admin_, "GET", "/status");
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\""), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    // The admin port is not the web server's, and the web server's does not
    // answer the admin paths through the filter.
    EXPECT_EQ(getClosing(tundra_->port(), "/metrics").status, 404);
}

TEST_F(AdminTest, MetricsMoveByExactlyTheRequestsSent)
{
    // scrape() depends on this interpreter and module, so without them the test is skipped, not
    // failed.
    if (access(kPython, X_OK) != 0 ||
        std::system((std::string(kPython) + " -c 'import prometheus_client' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-prometheus-client missing";
    // s3 is the backup: used only when no primary is up.
    start("s3");
    Samples before, after;
    std::string why;
    ASSERT_TRUE(scrape(admin_, dir_, before, why)) << why;
    EXPECT_EQ(before[server("corvid_server_requests_total", "s1")], 0);
    EXPECT_EQ(before[server("corvid_server_up", "s2")], 1);
    EXPECT_EQ(before[server("corvid_server_backup", "s3")], 1);
    EXPECT_EQ(before["corvid_config_loads_total{}"], 1);

    // Round robin over the two primaries, and requests without a route.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(getClosing(tundra_->port(), "/app/a" + std::to_string(i)).status, 200);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(getClosing(tundra_->port(), "/elsewhere").status, 404);
    ASSERT_TRUE(scrape(admin_, dir_, after, why)) << why;
    // Ten routed requests over two primaries make five each; the three to /elsewhere must not show
    // up at either server.
    for (const char* s : {"s1", "s2"}) {
        EXPECT_EQ(after[server("corvid_server_requests_total", s)], 5) << s;
        EXPECT_EQ(after[server("corvid_server_successes_total", s)], 5) << s;
        EXPECT_EQ(after[server("corvid_server_exchange_seconds_count", s)], 5) << s;
    }
    EXPECT_EQ(after[server("corvid_server_requests_total", "s3")], 0);
    EXPECT_EQ(after["corvid_requests_no_route_total{}"], 3);
    // ESI is on by default: its cache shows, and these answers without
    // Surrogate-Control were not kept.
    for (const char* k : {"corvid_esi_cache_entries{}", "corvid_esi_cache_bytes{}", "corvid_esi_cache_hits_total{}",
                          "corvid_esi_cache_misses_total{}", "corvid_esi_cache_evictions_total{}",
                          "corvid_esi_cache_invalidations_total{}"})
        EXPECT_EQ(after.count(k), 1u) << k;
    EXPECT_EQ(after["corvid_esi_cache_entries{}"], 0);
    // How many connections get reused depends on timing, but each of the ten forwarded requests
    // either opens or reuses one, so the sum over all transports is fixed.
    double opened = 0, reused = 0;
    for (const auto& [k, v] : after) {
        if (k.rfind("corvid_transport_connections_opened_total{", 0) == 0) opened += v;
        if (k.rfind("corvid_transport_connections_reused_total{", 0) == 0) reused += v;
    }
    EXPECT_EQ(opened + reused, 10);

    // s2 stops: its next pick fails over to s1 and marks it down; later
    // requests avoid it.
    backends_[1]->stop();
    // s2 gets one of these six, fails, and s1 answers it instead: six successes for s1, one
    // request and no success for s2. The 60 s RetryInterval keeps s2 out of the rotation
    // meanwhile.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(getClosing(tundra_->port(), "/app/b" + std::to_string(i)).status, 200);
    // The old scrape must be kept before `after` is overwritten, or the differences below would be
    // lost.
    before = after;
    ASSERT_TRUE(scrape(admin_, dir_, after, why)) << why;
    // Reads through operator[], so a sample missing from one scrape counts as 0 there.
    auto delta = [&](const std::string& k) { return after[k] - before[k]; };
    EXPECT_EQ(delta(server("corvid_server_successes_total", "s1")), 6);
    EXPECT_EQ(delta(server("corvid_server_requests_total", "s2")), 1);
    EXPECT_EQ(delta(server("corvid_server_successes_total", "s2")), 0);
    EXPECT_EQ(delta(server("corvid_server_failovers_total", "s2")), 1);
    EXPECT_EQ(delta(server("corvid_server_mark_downs_total", "s2")), 1);
    EXPECT_EQ(delta(server("corvid_server_failovers_total", "s1")), 0);
    // The failure code is left open: the sum runs over the samples of s2 whatever their code label
    // says.
    double failed = 0;
    for (const auto& [k, v] : after)
        if (k.rfind("corvid_server_failures_total{cluster=\"shop\",code=", 0) == 0 &&
            k.find("server=\"s2\"") != std::string::npos)
            failed += v;
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(after[server("corvid_server_up", "s2")], 0);
    EXPECT_GT(after[server("corvid_server_retry_seconds", "s2")], 0);
    EXPECT_EQ(after[server("corvid_server_pending_requests", "s1")], 0);

    // A reload by signal: a new generation, counting goes on by name.
    ASSERT_TRUE(writeConfig(cfg_, configText(dir_, all(), "") + "<!-- changed -->\n", 10));
    // kill() returns before the reload is done, so the loop scrapes until the load counter reaches
    // 2 or 10 s have passed.
    kill(tundra_->pid(), SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(scrape(admin_, dir_, after, why)) << why;
    } while (after["corvid_config_loads_total{}"] < 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after["corvid_config_loads_total{}"], 2);
    EXPECT_EQ(after["corvid_config_generation{}"], before["corvid_config_generation{}"] + 1);
    EXPECT_EQ(after["corvid_config_last_reload_success{}"], 1);
    // 5 from the first round plus 6 after s2 stopped; a counter reset by the reload would show 0.
    EXPECT_EQ(after[server("corvid_server_successes_total", "s1")], 11);
    // Nothing of the clients shows: no client address, no session.
    Response m = request(admin_, "GET", "/metrics");
    EXPECT_EQ(m.body.find("JSESSIONID"), std::string::npos);
}

TEST_F(AdminTest, StatusPageInHeadlessChromium)
{
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium missing";
    start("s3");
    for (int i = 0; i < 4; ++i) ASSERT_EQ(getClosing(tundra_->port(), "/app/c" + std::to_string(i)).status, 200);
    // Four more requests over two primaries bring s2's turn, and that failed attempt is what marks
    // it down for the page.
    backends_[1]->stop();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(getClosing(tundra_->port(), "/app/d" + std::to_string(i)).status, 200);

    std::string url = "http://127.0.0.1:" + std::to_string(admin_) + "/status";
    // Chromium refuses to start as root with its sandbox on, hence the extra flag for uid 0. The
    // profile goes into the test's own directory, so no user profile is touched or locked.
    std::string flags = std::string(geteuid() == 0 ? "--no-sandbox " : "") +
        "--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir='" +
        dir_ + "/chromium' ";
    std::string dom = dir_ + "/dom.html", err = dir_ + "/chromium.err";
    // timeout ends a hanging browser with a non-zero status, which fails the assertion and prints
    // chromium's error output.
    ASSERT_EQ(std::system(
                  ("timeout 60 chromium " + flags + "--dump-dom '" + url + "' >'" + dom + "' 2>'" + err + "'").c_str()),
              0)
        << readFile(err);
    std::string text = readFile(dom);
    struct Row {
        const char* server;
        const char* state;
        const char* role;
    };
    for (const Row& r : {Row {"s1", "up", "primary"}, Row {"s2", "down", "primary"}, Row {"s3", "up", "backup"}}) {
        // The tag is left unclosed, so further attributes may follow the two that are matched.
        std::string tag = std::string("<tr data-server=\"") + r.server + "\" data-state=\"" + r.state + "\"";
        size_t at = text.find(tag);
        ASSERT_NE(at, std::string::npos) << r.server << "\n" << text;
        // Searching on from at + 1 finds any second row for the same server, whatever its state.
        EXPECT_EQ(text.find("<tr data-server=\"" + std::string(r.server) + "\"", at + 1), std::string::npos);
        // Cuts out this one row, so a role or "retry in" from another server's row cannot satisfy
        // the checks.
        std::string row = text.substr(at, text.find("</tr>", at) - at);
        EXPECT_NE(row.find(std::string("<td>") + r.role + "</td>"), std::string::npos) << row;
        if (std::string(r.state) == "down") {
            EXPECT_NE(row.find("retry in"), std::string::npos) << row;
        }
    }

    std::string shot = std::string(CORVID_BINARY_DIR) + "/admin-status.png";
    // The picture lies in the build directory and outlives the run; removing the old one ensures
    // that the size check sees a new file.
    unlink(shot.c_str());
    ASSERT_EQ(std::system(("timeout 60 chromium " + flags + "--hide-scrollbars --window-size=1000,520 --screenshot='" +
                           shot + "' '" + url + "' >/dev/null 2>'" + err + "'")
                              .c_str()),
              0)
        << readFile(err);
    struct stat st;
    ASSERT_EQ(stat(shot.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);
}

}  // namespace
