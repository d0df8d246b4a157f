// Configuration model: defaults and settings, lookups and iteration
// order, URI ordering by score, virtual-host and URI name parsing, special
// properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_route.h"
#include "cv_server_group.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"

namespace {

// Drives the configuration model directly through its create, set, add and get functions, building
// each object by hand instead of parsing a file. Much of the behaviour shows only in log messages,
// so the fixture points the global cvLog at a log whose callback appends to the shared lines
// vector, which logged then searches. Adding an object to a group or configuration hands it over:
// the tests destroy the container and leave its members to it.
std::mutex linesMutex;
std::vector<std::string> lines;

// Copies the text, so the caller's buffer need not outlive the call. The mutex covers appends
// only; the tests read lines without it, so they must do so when no other thread is logging.
void capture(CVLog*, CVLogLevel, const char* text)
{
    std::lock_guard<std::mutex> g(linesMutex);
    lines.emplace_back(text);
}

// Installs a capturing trace-level log for the test.
class ConfigModelTest : public ::testing::Test {
protected:
    // The old log is saved before anything can fail, because googletest runs TearDown even after a
    // fatal failure here. The new log gets its callback and level before cvLog points at it.
    void SetUp() override
    {
        saved_ = cvLog;
        log_ = logCreate();
        ASSERT_NE(log_, nullptr);
        logSetLogFunc(log_, capture);
        // The test on secret values depends on this level: a value written only at trace level
        // would otherwise go unnoticed.
        logSetLevel(log_, CV_LOG_TRACE);
        cvLog = log_;
        lines.clear();
    }
    void TearDown() override
    {
        // Restored before the free, so that cvLog never points at released memory.
        cvLog = saved_;
        free(log_);
    }
    // Matches a substring of any line since the last clear. An earlier step can therefore satisfy
    // the check, which is why some tests clear lines first.
    static bool logged(const std::string& needle)
    {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    CVLog* saved_ = nullptr;
    CVLog* log_ = nullptr;
};

// Uses EXPECT because ASSERT macros need a void function. The caller owns the result until it is
// added to a group.
CVUri* makeUri(const char* name)
{
    CVUri* u = uriCreate();
    EXPECT_EQ(uriSetName(u, name), 1) << name;
    return u;
}

// The iterator must start as null; the two calls keep their position in it. Names are copied, so
// the result stays valid after the group is destroyed.
std::vector<std::string> uriNames(CVUriGroup* g)
{
    std::vector<std::string> out;
    void* it = nullptr;
    for (CVUri* u = uriGroupGetFirstUri(g, &it); u; u = uriGroupGetNextUri(g, &it)) out.emplace_back(u->name);
    return out;
}

}  // namespace

TEST_F(ConfigModelTest, CreateSetsDefaultsAndSettersApplyTheirRules)
{
    CVConfig* c = configCreate();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->refreshInterval, 60);
    // 59 rather than 60 leaves room for the clock to tick once between creation and this check.
    EXPECT_GE(c->nextStatTime, time(nullptr) + 59);
    EXPECT_EQ(c->MaximumHeaders, 300);
    EXPECT_EQ(c->acceptAllContent, 1);
    EXPECT_EQ(c->autoSecurity, 1);
    EXPECT_EQ(c->CertValidate, 1);
    EXPECT_EQ(c->whichPort, USE_HOST_PORT);
    EXPECT_EQ(c->iisPluginPriority, IIS_HIGH);
    EXPECT_EQ(c->generation, 0);
    EXPECT_EQ(configGetResponseChunkSize(c), 0);
    EXPECT_TRUE(logged("cv_config: configCreate 155: SSLenvirons="));

    // Header limit capped at 4000, with an error.
    configSetMaximumHeaders(c, 3999);
    EXPECT_EQ(configGetMaximumHeaders(c), 3999);
    configSetMaximumHeaders(c, 100000);
    EXPECT_EQ(configGetMaximumHeaders(c), 4000);
    EXPECT_TRUE(logged("cv_config: configSetMaximumHeaders: Maximum number of headers is 4000"));

    // The setter takes units of 1024 and the getter answers in bytes: 64 comes back as 65536.
    configSetResponseChunkSize(c, 64);
    EXPECT_EQ(configGetResponseChunkSize(c), 64 * 1024);

    // These answer 1 only for exactly 1.
    configSetAutoSecurity(c, 2);
    configSetCertValidate(c, 2);
    configSetUseUnsecure(c, 2);
    EXPECT_EQ(configGetAutoSecurity(c), 0);
    EXPECT_EQ(configGetCertValidate(c), 0);
    EXPECT_EQ(configGetUseUnsecure(c), 0);
    configSetUseUnsecure(c, 1);
    EXPECT_EQ(configGetUseUnsecure(c), 1);
    EXPECT_EQ(configSetUseUnsecure(nullptr, 1), 0);
    EXPECT_EQ(configSetBusyDown(nullptr, 1), 0);
    EXPECT_EQ(configUsePhysicalPortForMatching(nullptr), 0);

    configSetRefreshInterval(c, 10);
    time_t now = time(nullptr);
    // Creation put the next check about 60 seconds ahead, so this holds only if changing the
    // interval also moves the time already scheduled.
    EXPECT_LE(configGetNextStatTime(c) - now, 10);
    // The argument is a base time, not the due time: the interval of 10 is added, giving 1010.
    configSetNextStatTime(c, 1000);
    EXPECT_EQ(configGetNextStatTime(c), 1010);

    configSetPKCSPassword(c, "secret");
    configSetPKCSPassword(c, "other");
    EXPECT_STREQ(configGetPKCSPassword(c), "other");
    EXPECT_EQ(configDestroy(c, 0), 1);
    EXPECT_EQ(configDestroy(nullptr, 0), 1);
}

TEST_F(ConfigModelTest, LookupsFindTheLastDefinedAndIterationIsLastDefinedFirst)
{
    CVConfig* c = configCreate();
    ASSERT_NE(c, nullptr);
    // Two groups share a name, so the lookup shows which one wins. The third was created last but
    // is added second, which shows that the order of adding counts, not that of creation.
    CVVhostGroup* first = vhostGroupCreate();
    CVVhostGroup* second = vhostGroupCreate();
    CVVhostGroup* other = vhostGroupCreate();
    vhostGroupSetName(first, "hosts");
    vhostGroupSetName(other, "other");
    vhostGroupSetName(second, "hosts");
    configAddVhostGroup(c, first);
    configAddVhostGroup(c, other);
    configAddVhostGroup(c, second);
    EXPECT_EQ(configGetVhostGroup(c, "hosts"), second);
    EXPECT_EQ(configGetVhostGroup(c, "HOSTS"), nullptr);  // names are case-sensitive
    EXPECT_TRUE(logged("cv_config: configGetVhostGroup: Failed to find vhost group for HOSTS"));

    void* it = nullptr;
    std::vector<CVVhostGroup*> order;
    for (CVVhostGroup* g = configGetFirstVhostGroup(c, &it); g; g = configGetNextVhostGroup(c, &it)) order.push_back(g);
    EXPECT_EQ(order, (std::vector<CVVhostGroup*> {second, other, first}));

    CVServerGroup* sg1 = serverGroupCreate();
    CVServerGroup* sg2 = serverGroupCreate();
    serverGroupSetName(sg1, "cluster");
    serverGroupSetName(sg2, "cluster");
    configAddServerGroup(c, sg1);
    configAddServerGroup(c, sg2);
    EXPECT_EQ(configGetServerGroup(c, "cluster"), sg2);
    EXPECT_EQ(configGetServerGroup(c, "none"), nullptr);

    CVUriGroup* u1 = uriGroupCreate();
    CVUriGroup* u2 = uriGroupCreate();
    uriGroupSetName(u1, "uris");
    uriGroupSetName(u2, "uris");
    configAddUriGroup(c, u1);
    configAddUriGroup(c, u2);
    EXPECT_EQ(configGetUriGroup(c, "uris"), u2);

    CVRoute* r1 = routeCreate();
    CVRoute* r2 = routeCreate();
    configAddRoute(c, r1);
    configAddRoute(c, r2);
    // The iterator still holds the position of the virtual-host walk and must be null before a new
    // one starts.
    it = nullptr;
    EXPECT_EQ(configGetFirstRoute(c, &it), r2);
    EXPECT_EQ(configGetNextRoute(c, &it), r1);
    EXPECT_EQ(configGetNextRoute(c, &it), nullptr);

    // Routes refuse null names and groups.
    EXPECT_EQ(routeSetServerGroupName(r1, nullptr), 0);
    EXPECT_EQ(routeSetServerGroup(r1, nullptr), 0);
    EXPECT_TRUE(logged("cv_route: routeSetServerGroup: Attempted to set a NULL server group for route"));
    EXPECT_EQ(routeSetServerGroupName(r1, "cluster"), 1);
    // The configuration already owns sg2, so the route may only refer to it. Freeing it from both
    // would be a double free in configDestroy.
    EXPECT_EQ(routeSetServerGroup(r1, sg2), 1);
    EXPECT_STREQ(routeGetServerGroupName(r1), "cluster");
    configDestroy(c, 0);  // ASan: every member freed once
}

TEST_F(ConfigModelTest, UriGroupKeepsAscendingScoreAndAdditionOrderAmongEquals)
{
    CVUriGroup* g = uriGroupCreate();
    ASSERT_NE(g, nullptr);
    // Scores arrive as 5, 2, 4, so the second goes to the front and the third lands between the
    // other two.
    uriGroupAddUri(g, makeUri("/a/b/*"));  // 5
    uriGroupAddUri(g, makeUri("/x"));      // 2
    uriGroupAddUri(g, makeUri("*.jsp"));   // 4
    EXPECT_EQ(uriNames(g), (std::vector<std::string> {"/x", "*.jsp", "/a/b/*"}));

    uriGroupAddUri(g, makeUri("/y"));      // 2: after /x
    uriGroupAddUri(g, makeUri("/q/r/*"));  // 5: at the end, after /a/b/*
    uriGroupAddUri(g, makeUri("*.htm"));   // 4: between *.jsp and /a/b/*
    uriGroupAddUri(g, makeUri("*"));       // 0: front
    EXPECT_EQ(uriNames(g), (std::vector<std::string> {"*", "/x", "/y", "*.jsp", "*.htm", "/a/b/*", "/q/r/*"}));
    uriGroupDestroy(g);
}

// Inserts in any order of scores (repeats, runs, descents) end where a
// walk from the head puts them, and log the place the walk names.
TEST_F(ConfigModelTest, UriGroupInsertsAgreeWithAStableSortAndLogTheirPlace)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        srand(seed);
        CVUriGroup* g = uriGroupCreate();
        ASSERT_NE(g, nullptr);
        std::vector<std::pair<int, std::string>> expected;  // (score, name), stable by score
        for (int i = 0; i < 600; ++i) {
            // The first 200 scores are random from 0 to 11, with many repeats. The next 200 climb
            // from 10 to 19 in runs of 20 equal scores, and the last 200 fall from 10 to 1 in such
            // runs.
            const int score = i < 200 ? rand() % 12 : (i < 400 ? i / 20 : 30 - i / 20);
            const std::string name = "/u" + std::to_string(i);
            CVUri* u = makeUri(name.c_str());
            // Overrides the score that the name gave, so that order depends on the chosen number
            // alone.
            uriSetScore(u, score);
            // Finds the first entry with a greater score, so equals keep their order of arrival: a
            // new 4 among 2, 4, 4, 5 goes just before the 5.
            auto at = std::upper_bound(expected.begin(), expected.end(), score,
                                       [](int s, const std::pair<int, std::string>& e) { return s < e.first; });
            std::string line;
            // Tested first because an empty list has equal begin and end, and its first entry is
            // logged as going to the front.
            if (at == expected.begin())
                line = "cv_uri_group: uriGroupAddUri: Adding uri " + name + " to front of list";
            else if (at == expected.end())
                line = "cv_uri_group: uriGroupAddUri: Adding uri " + name + " after " + std::prev(at)->second +
                    "(end of list)";
            else
                line = "cv_uri_group: uriGroupAddUri: Adding uri " + name + "(" + std::to_string(score) + ") after " +
                    std::prev(at)->second + "(" + std::to_string(std::prev(at)->first) + ") and before " + at->second +
                    "(" + std::to_string(at->first) + ")";
            // Done only after the message is built, since inserting invalidates the iterator and
            // changes the neighbours it names.
            expected.insert(at, {score, name});
            // Leaves only this insertion's messages to match, and keeps each search short.
            lines.clear();
            ASSERT_EQ(uriGroupAddUri(g, u), 1);
            ASSERT_TRUE(logged(line)) << line;
        }
        std::vector<std::string> names;
        for (const auto& e : expected) names.push_back(e.second);
        EXPECT_EQ(uriNames(g), names);
        uriGroupDestroy(g);
    }
}

TEST_F(ConfigModelTest, VirtualHostNamesGiveHostPortAndScores)
{
    // A score is the host's length without brackets or a star: app.test gives 8, *.app.test gives
    // 9 and [::1] gives 3. A bare star still scores 1. The exact value equals the score for a host
    // without a star and is 0 otherwise. A missing port reads as 80, a star as -1 and a
    // non-numeric one as 0.
    struct Case {
        const char* text;
        int result;
        const char* host;  // null: any host
        int port, score, exact;
    } cases[] = {
        {"app.test", 1, "app.test", 80, 8, 8}, {"*.app.test:81", 1, "*.app.test", 81, 9, 0},
        {"*:443", 1, nullptr, 443, 1, 0},      {"*:*", 1, nullptr, -1, 1, 0},
        {"*", 1, nullptr, 80, 1, 0},           {"[::1]:90", 1, "::1", 90, 3, 3},
        {"[fe80::1]", 1, "fe80::1", 80, 7, 7}, {"host:abc", 1, "host", 0, 4, 4},
        {"[::1:90", 0, "", 80, 1, 0},  // refused: an empty name that matches nothing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        CVVhost* v = vhostCreate();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(vhostSetHostname(v, k.text), k.result);
        if (k.host)
            EXPECT_STREQ(vhostGetHostname(v), k.host);
        else
            EXPECT_EQ(vhostGetHostname(v), nullptr);
        EXPECT_EQ(vhostGetPort(v), k.port);
        EXPECT_EQ(vhostGetScore(v), k.score);
        EXPECT_EQ(vhostGetExactMatch(v), k.exact);
        // A pattern exists only for an accepted name with a specific host; the any-host forms and
        // the refused name have none.
        EXPECT_EQ(vhostGetPattern(v) != nullptr, k.host != nullptr && k.result == 1);
        vhostDestroy(v);
    }
    EXPECT_TRUE(logged("cv_vhost: vhostSetHostname: invalid IPv6 format |[::1:90|"));
}

TEST_F(ConfigModelTest, UriNamesGiveScores)
{
    struct Case {
        const char* name;
        int result, score, exact;
    } cases[] = {
        {"/app/*", 1, 5, 5}, {"/app/index.jsp", 1, 14, 14}, {"*.jsp", 1, 4, 0}, {"/*", 1, 1, 1}, {"*", 1, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CVUri* u = uriCreate();
        ASSERT_NE(u, nullptr);
        // Both affinity names are defaults, present before any name is set, and differ only in
        // case.
        EXPECT_STREQ(uriGetAffinityCookie(u), "JSESSIONID");
        EXPECT_STREQ(uriGetAffinityURL(u), "jsessionid");
        EXPECT_EQ(uriSetName(u, k.name), k.result);
        EXPECT_EQ(uriGetScore(u), k.score);
        EXPECT_EQ(uriGetExactMatch(u), k.exact);
        EXPECT_EQ(uriGetPattern(u) != nullptr, k.result == 1);
        uriDestroy(u);
    }
}

TEST_F(ConfigModelTest, SpecialPropertiesDependOnNameCaseAndAttributeOrder)
{
    char* savedRoot = pluginInstallRoot;
    // Cleared here and before the next case, so that a non-null value can only come from the step
    // under test.
    pluginInstallRoot = nullptr;

    // Name set after the value (Name written first in the tag): recognised.
    CVProperty* root = propertyCreate();
    propertySetValue(root, CORVID_TEST_DATA_DIR);
    propertySetName(root, "PluginInstallRoot");
    // Compares pointers, not text: the global refers to the property's own string instead of a
    // copy. The lifetime checks further down follow from this.
    EXPECT_EQ(pluginInstallRoot, root->value);
    EXPECT_TRUE(logged("cv_property: checkDirExists: " CORVID_TEST_DATA_DIR " path is valid. "));

    // Value after the name: an ordinary property.
    pluginInstallRoot = nullptr;
    CVProperty* late = propertyCreate();
    propertySetName(late, "PluginInstallRoot");
    propertySetValue(late, "/elsewhere");
    EXPECT_EQ(pluginInstallRoot, nullptr);

    // Exact case only.
    CVProperty* lower = propertyCreate();
    propertySetValue(lower, "/x");
    propertySetName(lower, "pluginInstallRoot");
    EXPECT_EQ(pluginInstallRoot, nullptr);

    // A missing directory is reported but still used.
    lines.clear();
    CVProperty* missing = propertyCreate();
    propertySetValue(missing, "/nonexistent/corvid-root");
    propertySetName(missing, "PluginInstallRoot");
    EXPECT_STREQ(pluginInstallRoot, "/nonexistent/corvid-root");
    EXPECT_TRUE(logged("cv_property: propertySetValue: PluginInstallRoot has been set to a non existent location"));

    CVProperty* key = propertyCreate();
    propertySetValue(key, "/keys/k.kdb");
    // Unlike the install root, this name is recognised here in capitals, although the message
    // spells it KeyFile.
    propertySetName(key, "KEYFILE");
    EXPECT_TRUE(logged("cv_property: propertySetValue: KeyFile: /keys/k.kdb"));

    // Configuration properties outlive their generation: the install root
    // stays readable after the configuration is destroyed.
    CVConfig* c = configCreate();
    configAddProperty(c, missing);
    // pluginInstallRoot still points into the property just added, so freeing that property here
    // would leave the next check reading released memory.
    configDestroy(c, 0);
    EXPECT_STREQ(pluginInstallRoot, "/nonexistent/corvid-root");

    // A property owned elsewhere (a transport) that the install root points
    // at leaves the value in place when destroyed.
    CVProperty* owned = propertyCreate();
    propertySetValue(owned, "/owned/root");
    // Naming the property after its value is set moves the install root from the previous
    // property's string to this one.
    propertySetName(owned, "PluginInstallRoot");
    propertyDestroy(owned);
    EXPECT_STREQ(pluginInstallRoot, "/owned/root");

    // The install root has since moved on to another string, so destroying this property no longer
    // affects it.
    propertyDestroy(root);
    propertyDestroy(late);
    propertyDestroy(lower);
    propertyDestroy(key);
    // missing: retained by the process with the other configuration
    // properties.  pluginInstallRoot keeps pointing at "/owned/root".
    (void)savedRoot;
}

TEST_F(ConfigModelTest, PropertyValuesThatMayBeSecretAreNotLogged)
{
    // Here the name is known when the value arrives, so the setter can tell that the value must
    // stay out of the log.
    CVProperty* pw = propertyCreate();
    propertySetName(pw, "Password");
    propertySetValue(pw, "hunter2");
    CVProperty* early = propertyCreate();
    // With no name to judge by, the setter has to withhold the value, and naming the property
    // afterwards must not reveal it either.
    propertySetValue(early, "s3cret");  // name not known yet
    propertySetName(early, "password");
    // A control case: its value does reach the log, which proves that the silence about the other
    // two is not just missing output.
    CVProperty* plain = propertyCreate();
    propertySetName(plain, "esiEnable");
    propertySetValue(plain, "true");
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    }
    EXPECT_TRUE(logged("cv_property: propertySetValue: Setting the property value true"));
    // Only the log output is held back; the stored value is intact.
    EXPECT_STREQ(propertyGetValue(pw), "hunter2");
    propertyDestroy(pw);
    propertyDestroy(early);
    propertyDestroy(plain);
}
