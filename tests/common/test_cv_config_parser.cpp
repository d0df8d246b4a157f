// Configuration file parser: a table of small files (valid and broken)
// with the expected status, the key facts of the result and the messages
// the parse must log; plus the Log element, the secret masking of the
// debug listing and the weight reduction.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_reqmetrics.h"
#include "cv_route.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_tproxy.h"
#include "cv_transport.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"

namespace {

// Filled by captureLine and searched by logged. It is one list for the whole process, so the
// fixture empties it before each test; otherwise a message from an earlier parse could satisfy a
// later check.
std::vector<std::string> captured;

// The log and the level are ignored, so a check on the text says nothing about the level a message
// was written at. The text is copied into a string, so it need not outlive the call.
void captureLine(CVLog*, CVLogLevel, const char* text) { captured.emplace_back(text); }

// CORVID_TEST_DATA_DIR is a string literal set by the build, so the tests do not depend on the
// directory they are started from.
std::string dataFile(const char* name) { return std::string(CORVID_TEST_DATA_DIR) + "/config/parser/" + name; }

// A plain substring search within one captured line at a time. A fragment that spans two log calls
// is not found, and neither the order nor the number of messages is checked.
bool logged(const std::string& fragment)
{
    for (const std::string& line : captured)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

// The configuration's own properties outlive it by design; a test frees
// them (except one the install root points at) to keep the leak check
// meaningful.
void destroyConfigFully(CVConfig* config)
{
    // Has to run while the configuration still exists, because the walk goes through its property
    // list; configDestroy comes last.
    void* it = nullptr;
    // The next element is fetched after p is destroyed, so the walk relies on the cursor in it and
    // not on p. The comparison is by pointer: pluginInstallRoot may be the very value string of a
    // property, and freeing that would leave the global dangling.
    for (CVProperty* p = configGetFirstProperty(config, &it); p != nullptr; p = configGetNextProperty(config, &it))
        if (p->value != pluginInstallRoot) propertyDestroy(p);
    configDestroy(config, 0);
}

// Turns a first/next pair with a void* cursor into a vector. T cannot be deduced and must be named
// by the caller. The cursor starts as null, is shared by both calls, and a null element ends the
// walk. The pointers are borrowed: they last as long as the configuration does.
template <typename T, typename First, typename Next> std::vector<T*> collect(First first, Next next)
{
    std::vector<T*> out;
    void* it = nullptr;
    for (T* x = first(&it); x != nullptr; x = next(&it)) out.push_back(x);
    return out;
}

// Keeps the group's own order, in which the server defined last comes first. Tests that index the
// result depend on this.
std::vector<CVServer*> servers(CVServerGroup* g)
{
    return collect<CVServer>([g](void** it) { return serverGroupGetFirstServer(g, it); },
                             [g](void** it) { return serverGroupGetNextServer(g, it); });
}

// A list of its own, apart from servers(): it holds what the PrimaryServers names were resolved
// to, in the order the group hands them out.
std::vector<CVServer*> primaries(CVServerGroup* g)
{
    return collect<CVServer>([g](void** it) { return serverGroupGetFirstPrimaryServer(g, it); },
                             [g](void** it) { return serverGroupGetNextPrimaryServer(g, it); });
}

std::vector<CVServer*> backups(CVServerGroup* g)
{
    return collect<CVServer>([g](void** it) { return serverGroupGetFirstBackupServer(g, it); },
                             [g](void** it) { return serverGroupGetNextBackupServer(g, it); });
}

// Lists the plain transports; secure ones are counted separately through
// serverGetSSLTransportCount.
std::vector<CVTransport*> transports(CVServer* s)
{
    return collect<CVTransport>([s](void** it) { return serverGetFirstTransport(s, it); },
                                [s](void** it) { return serverGetNextTransport(s, it); });
}

std::vector<CVServerGroup*> serverGroups(CVConfig* c)
{
    return collect<CVServerGroup>([c](void** it) { return configGetFirstServerGroup(c, it); },
                                  [c](void** it) { return configGetNextServerGroup(c, it); });
}

std::vector<CVUri*> uris(CVUriGroup* g)
{
    return collect<CVUri>([g](void** it) { return uriGroupGetFirstUri(g, it); },
                          [g](void** it) { return uriGroupGetNextUri(g, it); });
}

// A null name becomes "(null)" because building a std::string from a null pointer is undefined.
// Plain strings also make a failed comparison print readable lists.
std::vector<std::string> names(const std::vector<CVServer*>& list)
{
    std::vector<std::string> out;
    for (CVServer* s : list) out.push_back(serverGetName(s) ? serverGetName(s) : "(null)");
    return out;
}

// The parser works through process-wide variables: the current log, LogFileSet, fipsEnable,
// killWebServerStartUpx and pluginInstallRoot. The fixture saves them, puts a capturing log in
// place and restores them all, so the tests can run in any order.
class ParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        captured.clear();
        savedLog_ = cvLog;
        log_ = logCreate();
        ASSERT_NE(log_, nullptr);
        // The lowest threshold, so that the debug listing of the file, which several table rows
        // check, reaches captureLine too.
        logSetLevel(log_, CV_LOG_TRACE);
        logSetLogFunc(log_, captureLine);
        // The parser is given no log of its own and writes to this global, so captureLine has to
        // be attached before the switch.
        cvLog = log_;
        savedLogFileSet_ = LogFileSet;
        savedFips_ = fipsEnable;
        savedKill_ = killWebServerStartUpx;
        // Saves the pointer and not the text. A test that lets the parser change it must deal with
        // the property that owns the new string.
        savedInstallRoot_ = pluginInstallRoot;
        // Starts from "no log file set", so that a 1 seen after a parse comes from that parse.
        LogFileSet = 0;
    }

    void TearDown() override
    {
        // The global goes back first, so that cvLog does not point at log_ once it is closed.
        cvLog = savedLog_;
        logSetLogFunc(log_, nullptr);
        logClose(log_);
        LogFileSet = savedLogFileSet_;
        fipsEnable = savedFips_;
        killWebServerStartUpx = savedKill_;
        pluginInstallRoot = savedInstallRoot_;
    }

    CVLog* savedLog_ = nullptr;
    CVLog* log_ = nullptr;
    int savedLogFileSet_ = 0;
    int savedFips_ = 0;
    int savedKill_ = 0;
    char* savedInstallRoot_ = nullptr;
};

// One row of the table. The messages are checked for good and broken files alike, while check runs
// only after a successful parse and is left null for the files that must fail.
struct ParseCase {
    const char* file;
    // Of the failures in the table, 4 means the content was rejected and 3 that the file could not
    // be opened.
    int status;                            // 0: the parse succeeds
    std::vector<const char*> messages;     // fragments that must be logged
    std::function<void(CVConfig*)> check;  // facts of a successful result
};

// Returns null for an undefined name, which some rows expect; others assert on it before they use
// the group.
CVServerGroup* groupNamed(CVConfig* c, const char* name) { return configGetServerGroup(c, name); }

// Each row becomes a separate test named after its file. An ASSERT in a check leaves only that
// lambda, so the calling test still goes on to release the configuration.
const ParseCase kCases[] = {
    {"full.xml",
     0,
     {"cv_config_parser: handleConfigStart: Unknown property NoSuchSetting",
      "'BogusPort' is not a recognized value for AppServerPortPreference",
      "cv_config: configSetMaximumHeaders: Maximum number of headers is 4000",
      "cv_config_parser: normalizeServerGroupWeights: Weights for cluster reduced by 1.",
      "Config: <Config RefreshInterval=\"120\""},
     [](CVConfig* c) {
         EXPECT_EQ(c->refreshInterval, 120);
         EXPECT_EQ(c->disableASNagle, 1);
         EXPECT_EQ(c->acceptAllContent, 0);
         EXPECT_EQ(c->chunkedResponse, 1);
         // The value the port preference has after the unrecognized text BogusPort was reported; a
         // bad value here does not fail the parse.
         EXPECT_EQ(c->whichPort, USE_HOST_PORT);
         EXPECT_EQ(c->iisPluginPriority, IIS_LOW);
         // The limit named in the message: a larger number is cut to 4000, not refused.
         EXPECT_EQ(c->MaximumHeaders, 4000);
         EXPECT_EQ(c->FailoverToNext, 1);
         EXPECT_EQ(c->MarkBusyDown, 1);
         EXPECT_EQ(c->enableTrustedProxy, 1);
         EXPECT_EQ(c->UseUnsecure, 1);
         EXPECT_EQ(c->ssl_consolidate, 1);
         EXPECT_EQ(c->strict_security, 1);
         EXPECT_EQ(c->autoSecurity, 0);
         EXPECT_EQ(c->CertValidate, 0);
         EXPECT_EQ(c->physPortForMatching, 1);
         EXPECT_STREQ(c->ssl_pkcsdriver, "/opt/pkcs/driver.so");

         void* it = nullptr;
         CVProperty* prop = configGetFirstProperty(c, &it);
         ASSERT_NE(prop, nullptr);
         EXPECT_STREQ(propertyGetName(prop), "esiEnable");

         CVVhostGroup* hosts = configGetVhostGroup(c, "hosts");
         ASSERT_NE(hosts, nullptr);
         // The same variable served the property walk above, so it is set back to null before it
         // is used on another list.
         it = nullptr;
         CVVhost* v = vhostGroupGetFirstVhost(hosts, &it);
         ASSERT_NE(v, nullptr);
         EXPECT_STREQ(vhostGetHostname(v), "app.test");  // last defined first
         EXPECT_EQ(vhostGetPort(v), 9443);

         // /app/* brings /app with the same cookie and the default URL name.
         CVUriGroup* ug = configGetUriGroup(c, "uris");
         ASSERT_NE(ug, nullptr);
         std::vector<CVUri*> u = uris(ug);
         // The positions can be checked by index because the list is ordered by score, lowest
         // first; the row for exact_uri.xml checks that order itself.
         ASSERT_EQ(u.size(), 3u);
         EXPECT_STREQ(uriGetName(u[0]), "/app");
         EXPECT_STREQ(uriGetAffinityCookie(u[0]), "APPSESSION");
         EXPECT_STREQ(uriGetAffinityURL(u[0]), "jsessionid");
         EXPECT_STREQ(uriGetName(u[1]), "/app/*");
         EXPECT_STREQ(uriGetAffinityURL(u[1]), "appsid");
         EXPECT_STREQ(uriGetName(u[2]), "/app/index.jsp");

         CVServerGroup* g = groupNamed(c, "cluster");
         ASSERT_NE(g, nullptr);
         EXPECT_EQ(g->retryInterval, 30);
         EXPECT_EQ(g->loadBalanceScheme, CV_LB_RANDOM);
         EXPECT_EQ(g->removeSpecialHeaders, 0);
         EXPECT_EQ(g->ignoreAffinityRequests, 1);  // anything but "false"
         EXPECT_EQ(g->useAltCloneSeparator, 1);
         // Sizes are written in kilobytes and held in bytes, so 10 is stored as 10240.
         EXPECT_EQ(g->postSizeLimit, 10 * 1024);
         EXPECT_EQ(g->postBufferSize, 64 * 1024);
         EXPECT_EQ(g->hasDWLMConfigured, 1);
         EXPECT_EQ(g->serverIOTimeoutRetry, 3);
         EXPECT_EQ(g->FailoverToNext, 1);
         EXPECT_EQ(g->MarkBusyDown, 1);
         EXPECT_EQ(g->hasSessionAffinity, 1);
         EXPECT_EQ(names(servers(g)), (std::vector<std::string> {"two", "one"}));
         // The cluster address is a server object too, but it is held apart: "front" is not in the
         // list compared above and so takes no share in the weights or the server count.
         ASSERT_NE(g->clusterAddrServer, nullptr);
         EXPECT_STREQ(serverGetName(g->clusterAddrServer), "front");
         EXPECT_EQ(serverGetTransportCount(g->clusterAddrServer), 1);

         // Index 1 is the server written first, as the list starts with the last one.
         CVServer* one = servers(g)[1];
         EXPECT_STREQ(serverGetCloneID(one), "c1");
         // The number in the "reduced by" message is the divisor. This group's is 1, so the
         // weights stay as written.
         EXPECT_EQ(one->wlbMaxWt, 2u);
         EXPECT_EQ(one->connectTimeout, 5);
         EXPECT_EQ(one->serverIOTimeout, 30);
         EXPECT_EQ(one->serverIOTimeoutDown, 1);
         EXPECT_EQ(one->maxConnectionsCount, 7);
         EXPECT_EQ(one->waitForContinue, 1);
         EXPECT_EQ(one->useExtendedHandshake, 1);
         EXPECT_EQ(one->alwaysUp, 0);
         std::vector<CVTransport*> t = transports(one);
         ASSERT_EQ(t.size(), 2u);
         EXPECT_STREQ(transportGetHostname(t[0]), "localhost");
         EXPECT_EQ(transportGetConnectionTTL(t[0]), 5);
         EXPECT_EQ(transportGetPort(t[1]), 9080);
         EXPECT_EQ(transportGetConnectionTTL(t[1]), 28);
         // The address is resolved while the file is parsed, so it is already there without a
         // request having been made.
         EXPECT_NE(transportGetServerAddress(t[1]), nullptr);

         // Routes: last defined first; the one with all three names resolved.
         it = nullptr;
         CVRoute* r = configGetFirstRoute(c, &it);
         ASSERT_NE(r, nullptr);
         // A Route may leave out a group name. The getter then returns null, and this is no error,
         // unlike a name that is given but not defined.
         EXPECT_EQ(routeGetVhostGroup(r), nullptr);
         // Compares pointers: the route refers to the very object that the lookup by name returns,
         // not to a copy.
         EXPECT_EQ(routeGetServerGroup(r), g);
         r = configGetNextRoute(c, &it);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(routeGetVhostGroup(r), hosts);
         EXPECT_EQ(routeGetUriGroup(r), ug);
         EXPECT_EQ(routeGetServerGroup(r), g);

         CVTproxyGroup* tg = configGetTproxyGroup(c);
         ASSERT_NE(tg, nullptr);
         it = nullptr;
         CVTproxy* tp = tproxyGroupGetFirstTproxy(tg, &it);
         ASSERT_NE(tp, nullptr);
         EXPECT_STREQ(tproxyGetAddress(tp), "127.0.0.1");

         CVReqMetrics* rm = configGetReqMetrics(c);
         ASSERT_NE(rm, nullptr);
         EXPECT_EQ(rm->rmEnabled, 1);
         EXPECT_EQ(rm->traceLevel, RM_TRACE_PERF_DEBUG);
         // Each link of the chain is asserted before the next line follows it; an EXPECT would go
         // on and dereference null.
         ASSERT_NE(rm->uriFilters, nullptr);
         ASSERT_NE(rm->uriFilters->filterList, nullptr);
         EXPECT_STREQ(rm->uriFilters->filterList->fvalue, "/app/*");
     }},
    {"weights.xml",
     0,
     {"cv_config_parser: normalizeServerGroupWeights: Weights for weighted reduced by 2.",
      "cv_config_parser: normalizeServerGroupWeights: Weights for zeros reduced by 2."},
     [](CVConfig* c) {
         auto weights = [](CVServerGroup* g) {
             std::vector<unsigned> w;
             for (CVServer* s : servers(g)) w.push_back(s->wlbMaxWt);
             return w;
         };
         // The divisor is 2, so these were 6, 4 and 2 before the reduction.
         EXPECT_EQ(weights(groupNamed(c, "weighted")), (std::vector<unsigned> {3, 2, 1}));
         // A zero weight stays zero, as 0 / 2 is 0, and does not keep the others from being
         // reduced: 6, 4, 0 becomes 3, 2, 0.
         EXPECT_EQ(weights(groupNamed(c, "zeros")), (std::vector<unsigned> {3, 2, 0}));
         // A group with a single server is not reduced. Dividing by the common divisor 8 would
         // have left 1.
         EXPECT_EQ(weights(groupNamed(c, "lone")), (std::vector<unsigned> {8}));
         // The only server of a group is marked always up, since there is no other to turn to; in
         // a group with several the mark stays 0.
         EXPECT_EQ(servers(groupNamed(c, "lone"))[0]->alwaysUp, 1);
         EXPECT_EQ(servers(groupNamed(c, "weighted"))[0]->alwaysUp, 0);
     }},
    {"dns_ignore_one_bad.xml",
     0,
     {"cv_transport: transportSetServerAddress: Failed to resolve address [no-such-host.invalid] and port [9080], "
      "error",
      "cv_server: serverAddTransport: Failed to initialize server address"},
     [](CVConfig* c) {
         CVServerGroup* g = groupNamed(c, "g");
         ASSERT_NE(g, nullptr);
         // A server whose address cannot be resolved is dropped as a whole and the parse goes on.
         // If that happens to every server of a group, as in dns_ignore_all_bad.xml, the end of
         // the group fails the parse with status 4.
         EXPECT_EQ(names(servers(g)), (std::vector<std::string> {"good"}));
         EXPECT_EQ(g->numServers, 1);
         // The mark follows the number of servers that remain: with the bad one dropped, "good" is
         // alone and is treated like the "lone" server of weights.xml.
         EXPECT_EQ(servers(g)[0]->alwaysUp, 1);
     }},
    {"dns_ignore_all_bad.xml",
     4,
     {"cv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers",
      "cv_config_parser: configParserParse: Failed to parse the config file"},
     nullptr},
    {"dns_fail.xml",
     4,
     {"Failed to resolve address [no-such-host.invalid]",
      "cv_server: serverAddTransport: Failed to initialize server address", "End element returned FALSE for Transport"},
     nullptr},
    {"exact_uri.xml",
     0,
     {"cv_config_parser: addExactMatchUris: Adding exact match URI for |/shop/*|"},
     [](CVConfig* c) {
         CVUriGroup* g = configGetUriGroup(c, "shop");
         ASSERT_NE(g, nullptr);
         std::vector<CVUri*> u = uris(g);
         ASSERT_EQ(u.size(), 5u);
         // Below any score expected here, so the first comparison passes even for a score of 0.
         int previousScore = -1;
         bool sawShop = false, sawEmpty = false;
         for (CVUri* x : u) {
             EXPECT_GE(uriGetScore(x), previousScore);  // kept sorted
             previousScore = uriGetScore(x);
             // The null test must come first, because strcmp does not accept a null pointer.
             if (uriGetName(x) != nullptr && strcmp(uriGetName(x), "/shop") == 0) {
                 sawShop = true;
                 EXPECT_STREQ(uriGetAffinityCookie(x), "SHOPID");
                 EXPECT_STREQ(uriGetAffinityURL(x), "jsessionid");
             }
             if (uriGetName(x) == nullptr || uriGetName(x)[0] == '\0') sawEmpty = true;
         }
         EXPECT_TRUE(sawShop);
         EXPECT_TRUE(sawEmpty);  // from "/*"
     }},
    {"primary_backup.xml",
     0,
     {"cv_config_parser: converNameListToServerList: Failed to find server Missing"},
     [](CVConfig* c) {
         CVServerGroup* g = groupNamed(c, "g");
         ASSERT_NE(g, nullptr);
         // The unknown name Missing is logged and skipped. It takes up no place in the list and is
         // not counted in numPrimaryServers below.
         EXPECT_EQ(names(primaries(g)), (std::vector<std::string> {"B", "A"}));
         EXPECT_EQ(g->numPrimaryServers, 2);
         EXPECT_EQ(names(backups(g)), (std::vector<std::string> {"C"}));
         EXPECT_EQ(g->numBackupServers, 1);
         void* it = nullptr;
         // The walk used at run time starts with the first primary server, not with the first
         // server of the group.
         EXPECT_STREQ(serverGetName(serverGroupGetFirstRuntimeServer(g, &it)), "B");
     }},
    // Two servers whose names differ only in case: a name finds the one
    // defined last, as the group's own order meets it first.
    {"primary_duplicate_names.xml",
     0,
     {"cv_config_parser: convertNameListToServerList: Resolved 2 servers"},
     [](CVConfig* c) {
         CVServerGroup* g = groupNamed(c, "g");
         ASSERT_NE(g, nullptr);
         // Names are matched without regard to case, so of the two servers that differ only in
         // case just the one defined last can be reached by name.
         EXPECT_EQ(names(primaries(g)), (std::vector<std::string> {"a", "B"}));
         // B is in both lists: being a primary server does not remove it from the backups.
         EXPECT_EQ(names(backups(g)), (std::vector<std::string> {"B"}));
     }},
    {"property_unknown_attr.xml",
     4,
     {"cv_config_parser: handlePropertyStart: Unknown attribute: Foo", "Start element returned FALSE for Property"},
     nullptr},
    {"duplicate_attr.xml",
     0,
     {},
     [](CVConfig* c) {
         CVServerGroup* g = groupNamed(c, "first");  // the first occurrence wins
         ASSERT_NE(g, nullptr);
         EXPECT_EQ(g->retryInterval, 5);
         // The second Name neither renames the group nor makes another one.
         EXPECT_EQ(groupNamed(c, "second"), nullptr);
     }},
    // Attributes arrive last-written first: a Property written Name then
    // Value is recognised as special, the other way round it is not.
    {"attribute_order.xml",
     0,
     {"cv_property: propertySetValue: PluginInstallRoot : /tmp"},
     [](CVConfig*) {
         EXPECT_STREQ(pluginInstallRoot, "/tmp");
         // The other property is still accepted as an ordinary one; it just does not set the
         // global, so no such line is logged.
         EXPECT_FALSE(logged("PluginInstallRoot : /nonexistent-install-root"));
         pluginInstallRoot = nullptr;  // lets the test free the property
     }},
    {"chunk_zero.xml",
     0,
     {"cv_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k."},
     [](CVConfig* c) { EXPECT_EQ(c->rspChunkSize, 64); }},
    {"chunk_absent.xml", 0, {}, [](CVConfig* c) { EXPECT_EQ(c->rspChunkSize, 0); }},
    {"route_unknown_group.xml",
     4,
     {"cv_config: configGetServerGroup: Failed to find server group for nowhere",
      "cv_route: routeSetServerGroup: Attempted to set a NULL server group for route",
      "cv_config_parser: resolveConfigRoutes: Failed to set the server group"},
     nullptr},
    {"end_before_config.xml", 4, {"cv_config_parser: handleEndElement: current config is NULL"}, nullptr},
    {"syntax_text.xml",
     4,
     {"Expected '<' token", "cv_config_parser: configParserParse: Failed to parse the config file"},
     nullptr},
    {"negative_weight.xml",
     4,
     {"cv_config_parser: handleServerStart: LoadBalanceWeight must be a positive integer: -1"},
     nullptr},
    // A port that would wrap or read as 0 connects somewhere the file does
    // not say: refused with the line of its Transport.
    {"port_out_of_range.xml",
     4,
     {"cv_config_parser: handleTransportStart: Port must be a number from 1 to 65535: 99999",
      "Start element returned FALSE for Transport. line 5 of"},
     nullptr},
    {"port_not_numeric.xml",
     4,
     {"cv_config_parser: handleTransportStart: Port must be a number from 1 to 65535: abc",
      "Start element returned FALSE for Transport. line 4 of"},
     nullptr},
    {"tproxy_bad_ipv6.xml",
     4,
     {"cv_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|", "End element returned FALSE for TrustedProxy"},
     nullptr},
    {"tproxy_ok.xml",
     0,
     {},
     [](CVConfig* c) {
         EXPECT_EQ(c->enableTrustedProxy, 1);
         CVTproxyGroup* g = configGetTproxyGroup(c);
         ASSERT_NE(g, nullptr);
         void* it = nullptr;
         CVTproxy* first = tproxyGroupGetFirstTproxy(g, &it);
         CVTproxy* second = tproxyGroupGetNextTproxy(g, &it);
         ASSERT_NE(first, nullptr);
         ASSERT_NE(second, nullptr);
         EXPECT_STREQ(tproxyGetHostname(first), "localhost");
         // Looks for one address among those found, because localhost may resolve to an IPv6
         // address as well and the order depends on the host.
         EXPECT_TRUE(tproxyHasAddress(first, "127.0.0.1"));
         // An IPv6 literal is held without brackets, and the same text serves as host name and
         // address.
         EXPECT_STREQ(tproxyGetHostname(second), "::1");
         EXPECT_STREQ(tproxyGetAddress(second), "::1");
     }},
    {"primary_outside_group.xml", 4, {"Start element returned FALSE for PrimaryServers"}, nullptr},
    {"group_without_servers.xml",
     4,
     {"cv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers"},
     nullptr},
    // A Server or ClusterAddress tag without attributes makes nothing and
    // its end tag must not act on the server before it.
    {"server_without_attributes.xml",
     0,
     {"No current server for transport 127.0.0.1:2"},
     [](CVConfig* c) {
         CVServerGroup* g = groupNamed(c, "g");
         ASSERT_NE(g, nullptr);
         EXPECT_EQ(names(servers(g)), (std::vector<std::string> {"a"}));
         EXPECT_EQ(g->numServers, 1);
         // A ClusterAddress tag without attributes leaves this null; server "a" must not be taken
         // for it.
         EXPECT_EQ(g->clusterAddrServer, nullptr);
         // The transport on port 2 follows the empty Server tag. It is reported and dropped, so
         // "a" keeps just its own.
         EXPECT_EQ(serverGetTransportCount(servers(g)[0]), 1);
     }},
    // Elements nested in one of their own kind: each object is handed over
    // once at most.
    {"nested_same_kind.xml",
     0,
     {},
     [](CVConfig* c) {
         std::vector<CVServerGroup*> groups = serverGroups(c);
         // The outer group does not appear in the result; only the inner one, with its server "c",
         // was handed to the configuration.
         ASSERT_EQ(groups.size(), 1u);
         EXPECT_STREQ(serverGroupGetName(groups[0]), "inner");
         EXPECT_EQ(names(servers(groups[0])), (std::vector<std::string> {"c"}));
         CVUriGroup* u = configGetUriGroup(c, "u");
         ASSERT_NE(u, nullptr);
         ASSERT_EQ(uris(u).size(), 1u);
         EXPECT_STREQ(uriGetName(uris(u)[0]), "/b");
     }},
    {"sizes.xml",
     0,
     {"ResponseChunkSize value 99999999999 is out of range",
      "cv_server_group: serverGroupSetPostSizeLimit: PostSizeLimit 3000000 KB is too large",
      "PostBufferSize value 99999999999 is out of range"},
     [](CVConfig* c) {
         // An out-of-range chunk size ends as the default of 64, the same as a zero does, and not
         // as a clamped INT_MAX.
         EXPECT_EQ(c->rspChunkSize, 64);
         EXPECT_EQ(c->MaximumHeaders, 4000);
         CVServerGroup* huge = groupNamed(c, "huge");
         ASSERT_NE(huge, nullptr);
         // 3000000 KB would be 3072000000 bytes, more than the 2147483647 an int can hold, so the
         // limit is clamped instead of wrapping to a negative number.
         EXPECT_EQ(huge->postSizeLimit, INT_MAX);
         EXPECT_EQ(huge->postBufferSize, INT_MAX);
         EXPECT_EQ(huge->retryInterval, INT_MIN);
         CVServer* s = servers(huge)[0];
         EXPECT_EQ(s->connectTimeout, INT_MAX);
         // A negative timeout is kept as its magnitude, with serverIOTimeoutDown set. After
         // clamping to INT_MIN that magnitude is 2147483648, which does not fit an int, so the
         // negation has to be done in a long.
         EXPECT_EQ(s->serverIOTimeout, -static_cast<long>(INT_MIN));
         EXPECT_EQ(s->serverIOTimeoutDown, 1);
         CVServerGroup* small = groupNamed(c, "small");
         ASSERT_NE(small, nullptr);
         EXPECT_EQ(small->postSizeLimit, 0);
         EXPECT_EQ(small->postBufferSize, 2048);
     }},
    // Secure transports are refused while no TLS layer is present; the
    // plain transport stays.  The debug listing never shows a password.
    {"secrets.xml",
     0,
     {"cv_transport: transportInitializeSecurity: Unable to load security library",
      "cv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible.",
      "Config: <Config SSLPKCSpassword=\"*****\" SSLPKCSdriver=\"/opt/driver.so\">",
      "Config:             <Property Name=\"Password\"", "Config:                       Value=\"*****\"/>",
      "Config:    <Property Name=\"plain\" Value=\"visible-value\"/>"},
     [](CVConfig* c) {
         // Masking concerns the listing only; the configuration keeps the real value, which is
         // needed to open the key store.
         EXPECT_STREQ(c->ssl_pkcspassword, "pkcs-secret-1");
         CVServer* s = servers(groupNamed(c, "g"))[0];
         // The refused secure transport is counted in neither number, and the server stays usable
         // through the plain one.
         EXPECT_EQ(serverGetTransportCount(s), 1);
         EXPECT_EQ(serverGetSSLTransportCount(s), 0);
         // Works because the passwords in the data file contain the word "secret"; a new one must
         // contain it too. A log line that names secrets.xml itself would fail the check as well.
         for (const std::string& line : captured) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
     }},
    // A Transport after its Server's end tag still attaches to that server,
    // the current one.
    {"transports.xml",
     0,
     {},
     [](CVConfig* c) {
         CVServer* s = servers(groupNamed(c, "g"))[0];
         std::vector<CVTransport*> t = transports(s);
         ASSERT_EQ(t.size(), 3u);
         // The transport written after the end tag was added last and therefore comes first.
         EXPECT_EQ(transportGetPort(t[0]), 9999);
         EXPECT_EQ(transportGetConnectionTTL(t[1]), 5);
         EXPECT_EQ(transportGetConnectionTTL(t[2]), 28);
         EXPECT_EQ(serverGetSSLTransportCount(s), 0);
     }},
    // Ends in the middle of open elements: every object made so far is
    // released (the leak check of the sanitizer build watches this).
    {"half_read.xml", 4, {"File Lexer returned NULL"}, nullptr},
    {"does_not_exist.xml",
     3,
     {"lib_sxp: sxpCreate: Can't open",
      "cv_config_parser: configParserParse: Failed to create the sxpParser object for"},
     nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.file; }

class ParseTable : public ParserTest, public ::testing::WithParamInterface<ParseCase> { };

// Parses one file, compares the return value and the status, looks for the messages, and then
// releases everything in the way the result calls for.
TEST_P(ParseTable, StatusFactsAndMessages)
{
    const ParseCase& tc = GetParam();
    std::string path = dataFile(tc.file);
    CVConfigParser* parser = configParserCreate(path.c_str());
    ASSERT_NE(parser, nullptr);
    int ok = configParserParse(parser);
    EXPECT_EQ(ok, tc.status == 0 ? 1 : 0);
    EXPECT_EQ(configParserGetStatus(parser), tc.status);
    // Searched before anything is destroyed, so only messages from creating and running the parser
    // can match.
    for (const char* fragment : tc.messages) EXPECT_TRUE(logged(fragment)) << "missing log text: " << fragment;
    // Branches on what happened and not on what was expected, so a broken file that is wrongly
    // accepted still has its configuration released.
    if (ok) {
        CVConfig* config = configParserGetConfig(parser);
        ASSERT_NE(config, nullptr);
        // Calling an empty std::function throws, so a row without a check has to be skipped.
        if (tc.check) tc.check(config);
        // The 0 leaves the configuration with the caller, who destroys it next. Passing 1 here
        // would free it twice.
        configParserDestroy(parser, 0);
        destroyConfigFully(config);
    } else {
        // After a failure nobody has taken the partly built configuration, so the parser releases
        // it along with itself.
        configParserDestroy(parser, 1);
    }
}

// The function turns the file name into the test name, as "half_read.xml" into "half_read".
// GoogleTest allows only letters, digits and underscores there, and the names must be unique, so
// no two rows may use the same file.
INSTANTIATE_TEST_SUITE_P(Files, ParseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Why a parse failed, as the reload message names it.
TEST_F(ParserTest, FailureReasonNamesTheProblemAndItsLine)
{
    struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"negative_weight.xml", "LoadBalanceWeight must be 0 or more, not -1 (line 3 of "},
        {"port_out_of_range.xml", "Port must be a number from 1 to 65535, not \"99999\" (line 5 of "},
        {"property_unknown_attr.xml", "unknown attribute "},
        {"group_without_servers.xml", "server group "},
        {"route_unknown_group.xml", "a Route names ServerGroup \"nowhere\", which is not defined ("},
        {"syntax_text.xml", "Expected '<' token; got "},
        {"half_read.xml", "the file ends before its elements are closed (line "},
        {"end_before_config.xml", "before the Config element (line "},
        {"primary_outside_group.xml", "PrimaryServers outside a ServerGroup (line "},
        {"does_not_exist.xml", "cannot open the file (No such file or directory) ("},
    };
    for (const auto& c : cases) {
        std::string path = dataFile(c.file);
        CVConfigParser* parser = configParserCreate(path.c_str());
        ASSERT_NE(parser, nullptr);
        // Before the parse the reason is an empty string and not null, so it can be used without a
        // test.
        EXPECT_STREQ(configParserGetError(parser), "");
        EXPECT_EQ(configParserParse(parser), 0) << c.file;
        // Copied into a string because the parser that holds the text is destroyed at the end of
        // the round.
        const std::string reason = configParserGetError(parser);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.file << ": " << reason;
        EXPECT_NE(reason.find(path), std::string::npos) << reason;
        configParserDestroy(parser, 1);
    }
}

// --- the Log element ------------------------------------------------------

class LogElementTest : public ParserTest {
protected:
    // Creates a configuration file for one test and notes it for removal. The file name must
    // differ between files a test needs at the same time, as an existing file is overwritten.
    std::string write(const std::string& name, const std::string& body)
    {
        std::string path = ::testing::TempDir() + "cvparser_" + name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before parse opens the file.
        std::ofstream(path) << body;
        files_.push_back(path);
        return path;
    }

    // For tests that look at the log a parse leaves behind and not at the configuration, which is
    // released before this returns.
    int parse(const std::string& path)
    {
        CVConfigParser* parser = configParserCreate(path.c_str());
        int ok = configParserParse(parser);
        // Fetched before the parser goes away, but used only on success; after a failure the
        // parser has already released it.
        CVConfig* config = configParserGetConfig(parser);
        configParserDestroy(parser, ok ? 0 : 1);
        if (ok) destroyConfigFully(config);
        return ok;
    }

    // Closes every log the parses installed and goes back to the capture log.
    void restoreLog(std::vector<CVLog*> extra = {})
    {
        // Calling this again does no harm: the second time cvLog is log_ already and nothing is
        // closed. TearDown relies on that after a test has called it itself.
        CVLog* current = cvLog;
        // Switched before the close, so that cvLog does not refer to a closed log in between.
        cvLog = log_;
        // log_ is left open here because the base fixture closes it.
        if (current != log_) logClose(current);
        // Logs that were replaced during the test are known only to the test, which passes them
        // in. The current one is skipped, since it was closed just above.
        for (CVLog* l : extra)
            if (l != current && l != log_) logClose(l);
    }

    void TearDown() override
    {
        // Goes first, so that the log files are closed before they are removed and cvLog is log_
        // again when the base fixture closes that.
        restoreLog();
        // The result is ignored: a listed log file may never have been created.
        for (const std::string& f : files_) remove(f.c_str());
        ParserTest::TearDown();
    }

    std::vector<std::string> files_;
};

TEST_F(LogElementTest, LogFileIsOpenedReplacedAndKeptWhenTheNameIsTheSame)
{
    std::string log1 = ::testing::TempDir() + "cvparser_one.log";
    std::string log2 = ::testing::TempDir() + "cvparser_two.log";
    // The parser creates these files, not write(), so they must be listed by hand to be removed.
    files_.push_back(log1);
    files_.push_back(log2);

    // Two Log elements naming the same file: one log object, the later level.
    std::string cfg = write("two_logs.xml",
                            "<Config>\n<Log Name=\"" + log1 + "\" LogLevel=\"debug\"/>\n<Log Name=\"" + log1 +
                                "\" LogLevel=\"Warn\"/>\n</Config>\n");
    ASSERT_EQ(parse(cfg), 1);
    CVLog* first = cvLog;
    // Stops here if no new log was installed; otherwise the test would go on to change and close
    // the capture log.
    ASSERT_NE(first, log_);
    EXPECT_STREQ(logGetFilename(first), log1.c_str());
    // The second element did not open the file again but did change the level, from debug to warn.
    EXPECT_EQ(first->level, CV_LOG_WARN);
    EXPECT_EQ(LogFileSet, 1);

    // Another file replaces it; the previous object stays open for requests
    // in flight (closed here by the test).
    std::string other =
        write("other_log.xml", "<Config>\n<Log Name=\"" + log2 + "\" LogLevel=\"nonsense\"/>\n</Config>\n");
    ASSERT_EQ(parse(other), 1);
    EXPECT_STREQ(logGetFilename(cvLog), log2.c_str());
    EXPECT_EQ(cvLog->level, CV_LOG_ERROR);  // unknown level text: the default
    // By now cvLog is the log for the second file, so the first one has to be passed along or it
    // would stay open.
    restoreLog({first});
}

TEST_F(LogElementTest, PipedLogCannotBeChangedWithoutRestart)
{
    std::string log1 = ::testing::TempDir() + "cvparser_pipe.log";
    files_.push_back(log1);
    std::string cfg =
        write("pipe_then_file.xml", "<Config>\n<Log Name=\"|/bin/true\"/>\n<Log Name=\"" + log1 + "\"/>\n</Config>\n");
    // The second Log element is refused, yet the parse succeeds: a log that cannot be changed does
    // not make the configuration invalid.
    ASSERT_EQ(parse(cfg), 1);
    ASSERT_NE(cvLog, log_);
    EXPECT_STREQ(logGetFilename(cvLog), "|/bin/true");
    // (The refusal went to the piped log, the process log at that moment.)
    CVLog* piped = cvLog;
    // Back to the capture log, so that the messages of the next parse can be checked and the piped
    // log can be closed.
    cvLog = log_;
    logClose(piped);

    // A later read that turns a file log into a pipe is refused as well.
    captured.clear();
    std::string toPipe = write("to_pipe.xml", "<Config>\n<Log Name=\"|/bin/true\"/>\n</Config>\n");
    ASSERT_EQ(parse(toPipe), 1);
    // The refusal leaves the log that was current before the parse in place.
    EXPECT_EQ(cvLog, log_);
    EXPECT_TRUE(logged("The web server must be stopped and restarted in order to change the logfile setting"));
}

TEST_F(LogElementTest, UnopenableLogIsReportedAndTheCurrentLogStays)
{
    std::string cfg = write("bad_log.xml", "<Config>\n<Log Name=\"/nonexistent-dir-cvparser/x.log\"/>\n</Config>\n");
    // An unusable log file is reported but does not fail the parse.
    ASSERT_EQ(parse(cfg), 1);
    EXPECT_EQ(cvLog, log_);
    // Error 2 is ENOENT: the directory does not exist. The message arrives in the capture log
    // because that one was kept.
    EXPECT_TRUE(logged(
        "cv_config_parser: handleLogEnd: Failed to open log file: '/nonexistent-dir-cvparser/x.log', OS Err: 2"));
}

// --- values, weights and masking ------------------------------------------

class ConfigParserValues : public ParserTest { };

TEST_F(ConfigParserValues, ReadIntIsAtoiThatClamps)
{
    // As with atoi, leading blanks and a sign are accepted and reading stops at the first other
    // character, so "  -7x" gives -7 and text without digits gives 0. Unlike atoi, a number
    // outside the int range gives the nearest limit.
    struct {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+3", 3},
        {"abc", 0},
        {"", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(cvparser::readInt("X", c.text), c.value) << c.text;
    // The first argument is used only to name the setting in this warning.
    EXPECT_TRUE(logged("cv_config_parser: readInt: X value 2147483648 is out of range, using 2147483647"));
    EXPECT_EQ(cvparser::kilobytesToBytes("X", 2), 2048);
    EXPECT_EQ(cvparser::kilobytesToBytes("X", 3000000), INT_MAX);
    // The negative side is clamped as well: -3072000000 lies below INT_MIN.
    EXPECT_EQ(cvparser::kilobytesToBytes("X", -3000000), INT_MIN);
}

TEST_F(ConfigParserValues, ReadPortAcceptsOnlyOneTo65535)
{
    // 0 means refused, which is unambiguous as it is not a usable port. The reading is stricter
    // than readInt: blanks around the number are allowed, but a sign, a blank inside or anything
    // after the digits refuses it, so "80x" gives 0. Leading zeros do not make it octal: "0080" is
    // 80.
    struct {
        const char* text;
        int port;
    } cases[] = {
        {"80", 80}, {" 9080 ", 9080}, {"1", 1},     {"65535", 65535},
        {"0", 0},   {"65536", 0},     {"99999", 0}, {"-80", 0},
        {"+80", 0}, {"abc", 0},       {"80x", 0},   {"", 0},
        {"8 0", 0}, {"0080", 80},     {nullptr, 0}, {"99999999999999999999", 0},
    };
    // Null is one of the inputs and must not be streamed as a char pointer, so the message uses a
    // substitute text.
    for (const auto& c : cases) EXPECT_EQ(cvparser::readPort(c.text), c.port) << (c.text ? c.text : "(null)");
}

TEST_F(ConfigParserValues, GcdReduceCountsZeroAsFirstNonZeroWeight)
{
    // A zero is replaced by the first non-zero weight for the calculation, so it cannot change the
    // divisor: 0, 9, 6 counts as 9, 9, 6 and gives 3. With no non-zero weight the result is 1, so
    // the caller can divide by it without a test.
    struct {
        std::vector<unsigned> w;
        unsigned g;
    } cases[] = {
        {{2, 4, 6}, 2}, {{0, 4, 6}, 2}, {{3, 5}, 1}, {{0, 0}, 1}, {{0, 9, 6}, 3}, {{12, 18, 0}, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(cvparser::gcdReduce(c.w.data(), (int)c.w.size()), c.g);
    // By remainders: 48 % 18 is 12, 18 % 12 is 6 and 12 % 6 is 0, which leaves 6.
    EXPECT_EQ(cvparser::gcd(48, 18), 6u);
    EXPECT_EQ(cvparser::gcd(0, 5), 5u);
}

TEST_F(ConfigParserValues, MaskingHidesPasswordValuesOnly)
{
    // A Property is masked when its Name contains "password" in any case, whether Value stands
    // before or after it, inside an XML comment, or over several lines. The mask is five stars
    // whatever the length, so it does not give away how long the password is.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<Config SSLPKCSpassword=\"abc\" SSLPKCSdriver=\"d\">",
         "<Config SSLPKCSpassword=\"*****\" SSLPKCSdriver=\"d\">"},
        {"<Config SSLPKCSpassword=abc>", "<Config SSLPKCSpassword=*****>"},
        {"<Property Name=\"Password\" Value=\"pw\"/>", "<Property Name=\"Password\" Value=\"*****\"/>"},
        {"<Property Value=\"pw\" Name=\"stashPASSWORD\"/>", "<Property Value=\"*****\" Name=\"stashPASSWORD\"/>"},
        {"<Property Name=\"keyring\" Value=\"/k.kdb\"/>", "<Property Name=\"keyring\" Value=\"/k.kdb\"/>"},
        {"<!-- <Property Name=\"password\" Value=\"x\"/> -->",
         "<!-- <Property Name=\"password\" Value=\"*****\"/> -->"},
        {"<Property Name=\"Password\"\n   Value=\"multi\nline\"/>",
         "<Property Name=\"Password\"\n   Value=\"*****\"/>"},
    };
    for (const auto& c : cases) {
        // The length may grow or shrink: "abc" becomes two characters longer, while the value with
        // the line break becomes shorter.
        size_t len = 0;
        char* masked = cvparser::maskConfigSecrets(c.in, strlen(c.in), &len);
        ASSERT_NE(masked, nullptr);
        EXPECT_STREQ(masked, c.out);
        EXPECT_EQ(len, strlen(c.out));
        // The masked text is a separate buffer that the caller owns and releases with free, not
        // delete.
        free(masked);
    }
}

}  // namespace
