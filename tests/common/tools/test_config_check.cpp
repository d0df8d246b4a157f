// corvid-config-check end to end: the built tool on fixture files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun check(const std::string& args)
{
    const std::string cmd = std::string(CORVID_BIN_DIR) + "/corvid-config-check " + args + " 2>&1";
    ToolRun r {-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string fixture(const char* name) { return std::string(CORVID_TEST_DATA_DIR) + "/config/model/" + name; }

}  // namespace

TEST(ConfigCheck, PrintsTheResolvedConfigurationWithSecretsMasked)
{
    ToolRun r = check(fixture("check_valid.xml"));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             "check_valid.xml: valid",
             "check_valid.xml:5: error: cv_config_parser: handleConfigStart: Unknown property BogusAttribute",
             "SSLPKCSpassword: ********",
             "adminPassword = ********",
             "Route 1: VirtualHostGroup=hosts UriGroup=shop_uris ServerGroup=shop_cluster",
             "vhost www.example.test:80            score 16, exact 16",
             "uri   /shop/*                        score 6, exact 6, cookie SHOPSESSION, URL id shopid",
             "uri   /shop                          score 5",  // the exact-match URI the parser adds
             "server shopB: CloneID cloneB, weight 3",        // 4 and 6 reduced by 2
             "server shopA: CloneID cloneA, weight 2",
             "transport http 127.0.0.1:9082 -> 127.0.0.1:9082, ConnectionTTL 5",
             "primary servers: shopB",
             "backup servers: shopA",
             "server app1: CloneID (none), weight 1 (lone server: always up)",
         })
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    EXPECT_EQ(r.out.find("pkcs-secret"), std::string::npos);
    EXPECT_EQ(r.out.find("prop-secret"), std::string::npos);
    // The Log element names a program; the check never starts it or
    // complains about refusing it.
    EXPECT_EQ(r.out.find("logfile setting"), std::string::npos);
}

TEST(ConfigCheck, MatchesShowRouteGroupAndAffinityNames)
{
    ToolRun r = check(fixture("check_valid.xml") +
                      " --match www.example.test:80 /shop/cart.jsp"
                      " --match www.example.test /shop/item"
                      " --match other:8443 '/app;jsessionid=1'"
                      " --match other:80 /app/x"
                      " --match nohostport /x --match");
    EXPECT_EQ(r.status, 2) << r.out;  // the trailing --match lacks its arguments
    r = check(fixture("check_valid.xml") +
              " --match www.example.test:80 /shop/cart.jsp"
              " --match www.example.test /shop/item"
              " --match other:8443 '/app;jsessionid=1'"
              " --match other:80 /app/x"
              " --match 'bad:port' /x");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* expected : {
             "Match www.example.test:80 /shop/cart.jsp\n  route 1 (score 30, exact 30), server group shop_cluster, "
             "affinity cookie JSESSIONID, URL identifier jsessionid",
             "Match www.example.test /shop/item\n  route 1 (score 22, exact 22), server group shop_cluster, "
             "affinity cookie SHOPSESSION, URL identifier shopid",
             "Match other:8443 /app;jsessionid=1\n  route 2 (score 5, exact 4), server group app_cluster",
             "Match other:80 /app/x\n  no route: the web server serves it",
             "Match bad:port /x\n  invalid HOST:PORT",
         })
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
}

TEST(ConfigCheck, ReportsErrorsWithLineNumbers)
{
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"check_invalid.xml",
         "check_invalid.xml:6: error: cv_config_parser: handleServerStart: LoadBalanceWeight must be a positive "
         "integer: -2"},
        {"check_unresolved.xml",
         "check_unresolved.xml:11: error: cv_config_parser: resolveConfigRoutes: Failed to set the uri group"},
        {"no_such_file.xml", "lib_sxp: sxpCreate: Can't open"},
    };
    for (const Case& k : cases) {
        ToolRun r = check(fixture(k.file));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("invalid configuration"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(k.expected), std::string::npos) << k.expected << "\n" << r.out;
    }
    EXPECT_EQ(check("").status, 2);
}
