// corvid-config-check end to end: the built tool on fixture files, its
// problems on standard error, its listing and decisions on standard
// output, and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs the built checker through the shell, as a user would, and compares its text and exit status
// with fixed expectations. run() builds the command line, drains the pipe and returns a ToolRun,
// whose text has() then searches; model() and checkFile() turn fixture names into paths. The
// expected statuses are 0 for a usable file, 1 for an invalid one or for warnings under --strict,
// and 2 for wrong arguments. Each run is a new process and the tests share no state, so their
// order does not matter.
struct ToolRun {
    // Stays -1 when popen fails or the child did not exit normally. The tests expect 0, 1 or 2, so
    // such a run cannot pass for a real result.
    int status;
    std::string out;
};

// Runs the tool with `args`; `streams` picks what is read back ("2>&1"
// for both, "2>/dev/null" for standard output, "2>&1 >/dev/null" for
// standard error).
ToolRun run(const std::string& args, const std::string& streams = "2>&1", const std::string& env = "")
{
    // env stands before the program, so the shell takes NAME=value there as a setting for this one
    // command; "env -u NAME" fits the same place because it is a command that runs the rest.
    // Nothing is quoted here: callers quote special characters themselves, and paths must not
    // contain blanks.
    const std::string cmd = env + " " + std::string(CORVID_BIN_DIR) + "/corvid-config-check " + args + " " + streams;
    ToolRun r {-1, ""};
    // The pipe carries only the child's standard output, so the order of redirections matters.
    // "2>&1 >/dev/null" first points standard error at the pipe and then drops standard output;
    // the other way round both would be lost.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Comes after the read loop has seen the end of the output; closing the pipe earlier could
    // stop the tool in mid-write. The result is a wait status and not yet the exit code.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string model(const char* name) { return std::string(CORVID_TEST_DATA_DIR) + "/config/model/" + name; }
std::string checkFile(const char* name) { return std::string(CORVID_TEST_DATA_DIR) + "/config/check/" + name; }

// A plain substring search. Expected texts that end in a newline therefore also pin the end of the
// line, and those that start with the bare file name leave its directory open.
bool has(const ToolRun& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

}  // namespace

// Checks values after resolution, not as written: LoadBalanceWeight 4 and 6 share the divisor 2
// and must be listed as 2 and 3.
TEST(ConfigCheck, PrintsTheResolvedConfigurationInFileOrderWithSecretsMasked)
{
    ToolRun r = run(model("check_valid.xml"));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             "check_valid.xml: valid, 1 warning",
             "check_valid.xml:5: warning: unknown attribute BogusAttribute on <Config> is ignored\n",
             "SSLPKCSpassword: ********",
             "adminPassword = ********",
             "Route 1 (line 35): VirtualHostGroup=hosts UriGroup=app_uris ServerGroup=app_cluster\n",
             "Route 2 (line 36): VirtualHostGroup=hosts UriGroup=shop_uris ServerGroup=shop_cluster\n",
             "vhost www.example.test:80            score 16, exact 16\n    vhost *:8443",
             "uri   /shop/*                        score 6, exact 6, cookie SHOPSESSION, URL id shopid",
             "uri   /shop                          score 5",  // the exact-match URI the parser adds
             "ServerGroup shop_cluster: LoadBalance Random, RetryInterval 60, 2 servers, session affinity, "
             "weights reduced by 2\n"
             "    server shopA: CloneID cloneA, weight 2 (LoadBalanceWeight 4 reduced by 2)",
             "server shopB: CloneID cloneB, weight 3 (LoadBalanceWeight 6 reduced by 2)",
             "transport http 127.0.0.1:9082 -> 127.0.0.1:9082, ConnectionTTL 5",
             "primary servers: shopB",
             "backup servers: shopA",
             "ServerGroup app_cluster: LoadBalance Round Robin, RetryInterval 60, 1 server\n",
             "server app1: CloneID (none), weight 1 (lone server: always up)",
         })
        EXPECT_TRUE(has(r, expected)) << expected << "\n" << r.out;
    // Seeing the masked lines above does not prove that the value is not printed somewhere else,
    // so the plain secrets must be absent from the whole of both streams.
    EXPECT_FALSE(has(r, "pkcs-secret"));
    EXPECT_FALSE(has(r, "prop-secret"));
    // The Log element names a program; the check never starts it or
    // complains about refusing it.  Internal trace text only under -v.
    EXPECT_FALSE(has(r, "logfile setting"));
    EXPECT_FALSE(has(r, "cv_config_parser:"));
    // The same prefix must appear under -v. Without this, the check above would still pass if the
    // trace text were merely worded differently.
    EXPECT_TRUE(
        has(run(model("check_valid.xml") + " -v"), "parser: cv_config_parser: handleConfigStart: Unknown property"));
}

TEST(ConfigCheck, MatchPrintsOnlyTheDecisionsUnlessListIsGiven)
{
    // The quotes are for the shell: an unquoted semicolon would end the command, and brackets
    // could be taken as a file name pattern.
    const std::string matches = " --match www.example.test:80 /shop/cart.jsp"
                                " --match www.example.test /shop/item"
                                " --match '[::1]:8443' '/app;jsessionid=1'"
                                " --match other:80 /app/x";
    ToolRun r = run(model("check_valid.xml") + matches, "2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             "Match www.example.test:80 /shop/cart.jsp\n  route 2 (line 36) (score 30, exact 30), server group "
             "shop_cluster, affinity cookie JSESSIONID, URL identifier jsessionid",
             "Match www.example.test /shop/item\n  route 2 (line 36) (score 22, exact 22), server group "
             "shop_cluster, affinity cookie SHOPSESSION, URL identifier shopid",
             "Match [::1]:8443 /app;jsessionid=1\n  route 1 (line 35) (score 5, exact 4), server group app_cluster",
             "Match other:80 /app/x\n  no route: the web server serves it",
         })
        EXPECT_TRUE(has(r, expected)) << expected << "\n" << r.out;
    EXPECT_FALSE(has(r, "Server groups"));
    EXPECT_FALSE(has(r, "candidate:"));
    // --list brings the listing back next to the decisions, which also shows that the heading
    // searched for above really exists.
    EXPECT_TRUE(has(run(model("check_valid.xml") + " --list" + matches), "Server groups"));

    // On request, what the route index looked at: the virtual hosts and
    // URIs it confirmed and the routes it ranked, and nothing it skipped.
    r = run(model("check_valid.xml") + " --candidates --match www.example.test:80 /shop/cart.jsp", "2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    // The last entry runs from a candidate line into the decision, so it also checks that the
    // candidates are printed before the route they led to.
    for (const char* expected : {
             "Match www.example.test:80 /shop/cart.jsp\n"
             "  candidate: vhost www.example.test:80 of group hosts: matches, score 16, exact 16\n",
             "  candidate: uri /shop/* of group shop_uris: matches, score 6, exact 6\n",
             "  candidate: uri /shop/cart.jsp of group shop_uris: matches, score 14, exact 14\n",
             "  candidate: route VirtualHostGroup=hosts UriGroup=shop_uris ServerGroup=shop_cluster: score 30, exact "
             "30\n  route 2 (line 36) (score 30, exact 30), server group shop_cluster",
         })
        EXPECT_TRUE(has(r, expected)) << expected << "\n" << r.out;
    EXPECT_FALSE(has(r, "/app/*")) << r.out;
}

// Every case runs the tool twice, once for each stream, because one run returns only the stream
// that was not dropped.
TEST(ConfigCheck, ErrorsNameTheLineOfTheElementAtFaultOnStandardError)
{
    struct Case {
        std::string file;
        // FILE in this text stands for the full path of the fixture, which a literal cannot
        // contain. It is needed where a second message line must be matched from its start.
        const char* expected;
    } cases[] = {
        {model("check_invalid.xml"),
         "check_invalid.xml:6: error: LoadBalanceWeight=\"-2\" on <Server>: a weight must be 0 or more\n"},
        // The route's own line, not the line of </Config>.
        {model("check_unresolved.xml"),
         "check_unresolved.xml:10: error: the Route names UriGroup \"missing\", which is not defined\n"},
        {checkFile("bad_port.xml"),
         "bad_port.xml:5: error: Port=\"99999\" on <Transport>: a port must be a number from 1 to 65535\n"
         "FILE:8: error: the Route names ServerGroup \"clustr\", which is not defined\n"},
        // An element left open is reported where it was opened.
        {checkFile("unclosed.xml"), "unclosed.xml:2: error: <UriGroup> is not closed before </Config> at line 8\n"},
        {checkFile("truncated.xml"), "truncated.xml:5: error: <ServerGroup> is never closed (the file ends first)\n"},
        // What only the parser finds comes in its plain words.
        {std::string(CORVID_TEST_DATA_DIR) + "/config/parser/dns_fail.xml",
         "dns_fail.xml:3: error: transport no-such-host.invalid:9080 of server bad cannot be used (its host name does "
         "not "
         "resolve)\n"},
        {model("no_such_file.xml"), "no_such_file.xml: error: cannot open the file (No such file or directory)\n"},
    };
    for (Case& k : cases) {
        std::string expected = k.expected;
        // Replaces the four characters of FILE until none is left. The search starts again from
        // the front each time, so the path itself must not contain that word.
        for (size_t at; (at = expected.find("FILE")) != std::string::npos;) expected.replace(at, 4, k.file);
        ToolRun err = run(k.file, "2>&1 >/dev/null");
        EXPECT_EQ(err.status, 1) << err.out;
        EXPECT_TRUE(has(err, expected)) << expected << "\n" << err.out;
        EXPECT_TRUE(has(err, k.file + ": invalid: ")) << err.out;  // the summary line
        EXPECT_FALSE(has(err, "lib_sxp:")) << err.out;
        EXPECT_EQ(run(k.file, "2>/dev/null").out, "");  // nothing on standard output
    }
}

// None of these mistakes makes the file invalid, so the exit status stays 0. The expected texts
// start at the colon before the line number, which ties each warning to its element.
TEST(ConfigCheck, WarnsAboutWhatTheParserTakesSilently)
{
    ToolRun r = run(checkFile("warnings.xml"), "2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             ":1: warning: ChunkedResponse=\"yes\" on <Config> is neither true nor false; it is taken as false\n",
             ":1: warning: AppServerPortPreference=\"webserver\" on <Config> is not \"HostHeader\" or "
             "\"WebServerPort\"; HostHeader is used\n",
             ":2: warning: LogLevel=\"Verbose\" on <Log> is not ",
             ":9: warning: UriGroup \"app\" is defined again (first at line 6); routes use the one defined last\n",
             ":12: warning: LoadBalance=\"Randum\" on <ServerGroup> is not \"Round Robin\" or \"Random\"; the group "
             "keeps Round Robin; did you mean Random?\n",
             ":13: warning: unknown element <Sever> is ignored; did you mean <Server>?\n",
             ":14: warning: unknown attribute LoadBalanceWieght on <Server> is ignored; did you mean "
             "LoadBalanceWeight?\n",
             ":17: warning: LoadBalanceWeight=\"abc\" on <Server> is not a number; it is read as 0\n",
             ":20: warning: server \"A\" is defined twice in ServerGroup \"cluster\" (first at line 14)\n",
             ":24: warning: the server list names \"nobody\", which ServerGroup \"cluster\" does not have; it is "
             "skipped\n",
             ":27: warning: no request can reach this Route: the Route at line 28 matches every request",
         })
        EXPECT_TRUE(has(r, expected)) << expected << "\n" << r.out;
    // The same file gave 0 above; --strict alone turns its warnings into a failure.
    EXPECT_EQ(run(checkFile("warnings.xml") + " --strict").status, 1);

    // A missing Route has no line to point at, so this warning names only the file.
    ToolRun none = run(checkFile("no_route.xml"));
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_TRUE(has(none, "no_route.xml: warning: the file has no Route: every request is left to the web server\n"))
        << none.out;
    EXPECT_TRUE(has(none, "no_route.xml: valid, 1 warning\n")) << none.out;
}

TEST(ConfigCheck, TheExampleConfigurationPassesStrictly)
{
    ToolRun r = run(std::string(CORVID_SOURCE_DIR) + "/examples/plugin-cfg.xml --strict");
    EXPECT_EQ(r.status, 0) << r.out;
    // The newline straight after "valid" rules out a warning count such as "valid, 1 warning".
    EXPECT_TRUE(has(r, "plugin-cfg.xml: valid\n")) << r.out;
}

TEST(ConfigCheck, OptionsAndUsageErrors)
{
    // A file known to be good, so that a status of 2 can come only from the arguments.
    const std::string valid = model("check_valid.xml");
    struct Case {
        std::string args;
        int status;
        const char* expected;
    } cases[] = {
        {"--help", 0, "CAS_PLUGIN_CONFIG_FILE"},
        {"-h", 0, "$CAS_HOME/config/cells/plugin-cfg.xml"},
        {"--version", 0, "corvid-config-check "},
        {"--bogus", 2, "unknown option --bogus"},
        {valid + " --bogus", 2, "unknown option --bogus"},
        {valid + " " + valid, 2, "more than one FILE"},
        {valid + " --match localhost:abc /x", 2, "'localhost:abc' is not HOST"},
        {valid + " --match localhost:0 /x", 2, "is not HOST"},
        {valid + " --match '[::1' /x", 2, "is not HOST"},
        {valid + " --match ::1 /x", 2, "is not HOST"},
        {valid + " --match www.example.test", 2, "--match needs HOST[:PORT] and URI"},
        {"-- " + valid, 0, "check_valid.xml: valid"},
    };
    // The expected texts never pass through the shell, so $CAS_HOME is searched for literally.
    // Among the refused hosts is ::1 without brackets, where the colons of the address cannot be
    // told from the one before a port.
    for (const Case& k : cases) {
        ToolRun r = run(k.args);
        EXPECT_EQ(r.status, k.status) << k.args << "\n" << r.out;
        EXPECT_TRUE(has(r, k.expected)) << k.args << ": " << k.expected << "\n" << r.out;
    }
}

// Fixes the order of the lookup: CAS_PLUGIN_CONFIG_FILE, then CAS_HOME, then the default root. The
// first case also sets CAS_HOME to a missing directory, so its status 0 shows that the file
// variable wins. The second shows that an empty variable counts as unset.
TEST(ConfigCheck, WithoutAFileChecksTheOneTheFilterWouldLoad)
{
    const std::string dir = std::string(CORVID_TEST_DATA_DIR) + "/config/model";
    struct Case {
        std::string env;
        int status;
        std::string expected;
    } cases[] = {
        {"CAS_PLUGIN_CONFIG_FILE=" + dir + "/check_valid.xml CAS_HOME=/nonexistent", 0,
         "checking " + dir + "/check_valid.xml (from CAS_PLUGIN_CONFIG_FILE)"},
        {"CAS_PLUGIN_CONFIG_FILE= CAS_HOME=/nonexistent", 1,
         "checking /nonexistent/config/cells/plugin-cfg.xml (from CAS_HOME)"},
        {"env -u CAS_PLUGIN_CONFIG_FILE -u CAS_HOME", 1,
         "checking /opt/Tessel/Corvid/Plugins/config/cells/plugin-cfg.xml (the default installation root)"},
    };
    for (const Case& k : cases) {
        ToolRun r = run("", "2>&1", k.env);
        // The last case expects 1, so the machine running the test must have no valid
        // configuration under the default root.
        EXPECT_EQ(r.status, k.status) << k.env << "\n" << r.out;
        EXPECT_TRUE(has(r, k.expected)) << k.expected << "\n" << r.out;
    }
}
