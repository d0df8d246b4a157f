// Route matching: (host, port, URI) -> route, server group and affinity
// names, with virtual-host wildcards and ports, scores and ties.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_request_info.h"
#include "cv_route.h"
#include "cv_route_index.h"
#include "cv_route_match.h"
#include "cv_server_group.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"

namespace {

// One URI pattern for uris(). The cookie belongs to the pattern, not to the group, so the cookie
// name a request ends up with shows which pattern of a group won.
struct UriDef {
    const char* name;
    const char* cookie;  // null: default
};

// Builds a configuration the way the parser does: members added in
// document order at the head of their lists.
class ConfigBuilder {
public:
    ConfigBuilder() : config(configCreate()) { configSetRefreshInterval(config, -1); }
    // The groups and routes handed out by the methods below are plain pointers that the tests do
    // not free. Use them, and requests made with this configuration, while the builder is alive.
    ~ConfigBuilder() { configDestroy(config, 0); }

    CVVhostGroup* vhosts(const char* name, std::initializer_list<const char*> hosts)
    {
        CVVhostGroup* g = vhostGroupCreate();
        vhostGroupSetName(g, name);
        for (const char* h : hosts) {
            CVVhost* v = vhostCreate();
            // The result is not checked, so a virtual host whose name was refused still joins the
            // group; ScoresAddUpAndALoneStarNeverMatches relies on this.
            vhostSetHostname(v, h);
            vhostGroupAddVhost(g, v);
        }
        configAddVhostGroup(config, g);
        return g;
    }
    CVUriGroup* uris(const char* name, std::initializer_list<UriDef> defs)
    {
        CVUriGroup* g = uriGroupCreate();
        uriGroupSetName(g, name);
        for (const UriDef& d : defs) {
            CVUri* u = uriCreate();
            uriSetName(u, d.name);
            if (d.cookie) uriSetAffinityCookie(u, d.cookie);
            uriGroupAddUri(g, u);
        }
        configAddUriGroup(config, g);
        return g;
    }
    CVServerGroup* cluster(const char* name)
    {
        CVServerGroup* g = serverGroupCreate();
        serverGroupSetName(g, name);
        configAddServerGroup(config, g);
        return g;
    }
    // Null arguments are left unset on the route. A missing host or URI group matches without
    // adding to the score, and a missing server group turns the request into a bad one if this
    // route wins. Because routes go in at the head, the one added last is met first and wins a
    // tie.
    CVRoute* route(CVVhostGroup* v, CVUriGroup* u, CVServerGroup* s)
    {
        CVRoute* r = routeCreate();
        if (v) routeSetVhostGroup(r, v);
        if (u) routeSetUriGroup(r, u);
        if (s) routeSetServerGroup(r, s);
        configAddRoute(config, r);
        return r;
    }
    CVConfig* config;
};

// A request on the stack, as the pipeline makes one.
struct TestRequest {
    TestRequest(CVConfig* config, const char* host, int port, const char* uri)
    {
        requestInfoInit(&info);
        // The URI has to sit in writable memory because matching cuts it at ';' for a while. Text
        // beyond 127 characters for the host or 255 for the URI is truncated silently.
        snprintf(hostBuf, sizeof hostBuf, "%s", host);
        snprintf(uriBuf, sizeof uriBuf, "%s", uri);
        info.hostname = hostBuf;
        info.uri = uriBuf;
        // Both ports start out equal, so it does not matter which one matching reads;
        // PhysicalPortIsUsedOnlyWhenConfigured sets them apart.
        info.port = port;
        info.hostHdrPort = port;
        // Zeroing leaves serverGroup null, which groupName turns into the "" that the cases
        // without a route expect.
        memset(&request, 0, sizeof request);
        request.reqInfo = &info;
        request.config = config;
    }
    char hostBuf[128];
    char uriBuf[256];
    CVRequestInfo info;
    CVRequest request;
};

const char* groupName(const CVRequest& r) { return r.serverGroup ? serverGroupGetName(r.serverGroup) : ""; }

}  // namespace

// One configuration with overlapping routes is shared by all the cases. A route's score is its
// host score plus its URI score, and the highest total wins whatever the order of the routes.
TEST(RouteMatch, ChoosesTheBestScoringRoute)
{
    ConfigBuilder b;
    CVVhostGroup* appHosts = b.vhosts("apphosts", {"app.test", "APP.EXAMPLE:8080"});
    CVVhostGroup* any = b.vhosts("any", {"*:*"});
    // The dot after the star has to be present in the host: x.shop.test matches, while the bare
    // shop.test does not and finds no route.
    CVVhostGroup* shop = b.vhosts("shop", {"*.shop.test:*"});
    // The plain /app entry serves /app;jsessionid=abc, which is matched as /app once the part from
    // ';' is cut off.
    CVUriGroup* uApp = b.uris("app", {{"/app/*", nullptr}, {"/app", nullptr}});
    CVUriGroup* uIndex = b.uris("index", {{"/app/index.jsp", "IDX"}});
    // Both patterns accept /a/b, but /a* alone accepts /ab. As they share one server group, their
    // different cookies are what tells them apart.
    CVUriGroup* uA = b.uris("a", {{"/a/*", "A_SLASH"}, {"/a*", "A_STAR"}});
    CVUriGroup* uCart = b.uris("cart", {{"/cart/*", nullptr}});
    CVUriGroup* uGif = b.uris("gif", {{"*.gif", nullptr}});
    b.route(appHosts, uApp, b.cluster("sgApp"));
    b.route(appHosts, uIndex, b.cluster("sgIndex"));
    b.route(any, uA, b.cluster("sgA"));
    b.route(shop, uCart, b.cluster("sgShop"));
    b.route(any, uGif, b.cluster("sgGifOld"));
    b.route(any, uGif, b.cluster("sgGifNew"));          // identical groups: the later one wins
    b.route(nullptr, nullptr, b.cluster("sgNothing"));  // matches all, scores 0: never chosen

    struct Case {
        const char* host;
        int port;
        const char* uri;
        int rc;
        const char* group;
        const char* cookie;
    } cases[] = {
        {"app.test", 80, "/app/index.jsp", CV_RC_OK, "sgIndex", "IDX"},  // 8+14 beats 8+5
        {"app.test", 80, "/app/other", CV_RC_OK, "sgApp", "JSESSIONID"},
        {"APP.Test", 80, "/app/x", CV_RC_OK, "sgApp", "JSESSIONID"},  // hosts ignore case
        {"app.example", 8080, "/app/x", CV_RC_OK, "sgApp", "JSESSIONID"},
        {"app.test", 80, "/APP/x", CV_RC_NO_ROUTE, "", nullptr},  // URIs do not
        {"app.test", 81, "/app/x", CV_RC_OK, "sgA", "A_STAR"},    // no port written: 80 only,
                                                                  // so only *:* with /a* is left
        {"app.test", 81, "/b", CV_RC_NO_ROUTE, "", nullptr},
        {"app.test", 80, "/app;jsessionid=abc", CV_RC_OK, "sgApp", "JSESSIONID"},
        {"app.test", 80, "/app/index.jsp;jsessionid=1:2", CV_RC_OK, "sgIndex", "IDX"},
        {"other.host", 1234, "/a/b", CV_RC_OK, "sgA", "A_SLASH"},  // /a/* (3) over /a* (2)
        {"other.host", 1234, "/ab", CV_RC_OK, "sgA", "A_STAR"},    // only /a*
        {"x.shop.test", 443, "/cart/1", CV_RC_OK, "sgShop", "JSESSIONID"},
        {"shop.test", 443, "/cart/1", CV_RC_NO_ROUTE, "", nullptr},
        {"h", 1, "/img/x.gif", CV_RC_OK, "sgGifNew", "JSESSIONID"},
        {"h", 1, "/nothing", CV_RC_NO_ROUTE, "", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port) + k.uri);
        TestRequest t(b.config, k.host, k.port, k.uri);
        EXPECT_EQ(corvidFindServerGroup(&t.request), k.rc);
        EXPECT_STREQ(groupName(t.request), k.group);
        // A null cookie marks the cases without a route, whose affinity names are not checked.
        if (k.cookie) {
            EXPECT_STREQ(requestGetAffinityCookie(&t.request), k.cookie);
            EXPECT_STREQ(requestGetAffinityURL(&t.request), "jsessionid");
            EXPECT_NE(requestGetVhostGroup(&t.request), nullptr);
        }
        EXPECT_STREQ(t.info.uri, k.uri);  // restored after the cut at ';'
    }
}

TEST(RouteMatch, ScoresAddUpAndALoneStarNeverMatches)
{
    ConfigBuilder b;
    // All three entries accept app.test on port 80. The group yields the score of its best entry,
    // not a sum over the entries.
    CVVhostGroup* v = b.vhosts("v", {"*:80", "*.test", "app.test"});  // best: app.test (8, 8)
    CVUriGroup* u = b.uris("u", {{"*", nullptr}, {"/app/*", nullptr}});
    int score = 0, exact = 0;
    EXPECT_EQ(corvidVhostMatch(v, "app.test", 80, &score, &exact), 1);
    EXPECT_EQ(score, 8);
    EXPECT_EQ(exact, 8);
    char* cookie = nullptr;
    char* url = nullptr;
    char uri1[] = "/app/x";
    EXPECT_EQ(corvidUriMatch(u, uri1, &score, &exact, &cookie, &url), 1);
    EXPECT_EQ(score, 13);
    EXPECT_EQ(exact, 13);
    char uri2[] = "/other";
    EXPECT_EQ(corvidUriMatch(u, uri2, &score, &exact, &cookie, &url), 0);  // only "*" accepts it
    EXPECT_EQ(score, 13);

    // A group without members fails; a missing group matches without scoring.
    CVVhostGroup* emptyV = b.vhosts("none", {});
    CVUriGroup* emptyU = b.uris("none", {});
    EXPECT_EQ(corvidVhostMatch(emptyV, "h", 80, &score, &exact), 0);
    EXPECT_EQ(corvidUriMatch(emptyU, uri1, &score, &exact, &cookie, &url), 0);
    // A virtual host whose name was refused accepts no host.
    CVVhostGroup* refused = b.vhosts("refused", {"[::1:80"});
    EXPECT_EQ(corvidVhostMatch(refused, "h", 80, &score, &exact), 0);
    EXPECT_EQ(corvidVhostMatch(nullptr, "h", 80, &score, &exact), 1);
    EXPECT_EQ(corvidUriMatch(nullptr, uri1, &score, &exact, &cookie, &url), 1);
    // Still 13, so none of the five calls since the last check, failed or matched without a group,
    // has touched the total.
    EXPECT_EQ(score, 13);
}

TEST(RouteMatch, BestRouteWithoutServerGroupIsABadRequest)
{
    ConfigBuilder b;
    CVVhostGroup* any = b.vhosts("any", {"*:*"});
    b.route(any, b.uris("x", {{"/x/*", nullptr}}), b.cluster("low"));
    b.route(any, b.uris("xy", {{"/x/y/*", nullptr}}), nullptr);
    TestRequest hit(b.config, "h", 80, "/x/y/z");
    EXPECT_EQ(corvidFindServerGroup(&hit.request), CV_RC_BAD_REQUEST);
    TestRequest lower(b.config, "h", 80, "/x/z");
    EXPECT_EQ(corvidFindServerGroup(&lower.request), CV_RC_OK);
    EXPECT_STREQ(groupName(lower.request), "low");

    // A route without a server group that is met first but outranked
    // later does not refuse the request: the winner decides.
    b.route(any, b.uris("xyz", {{"/x/y/z", nullptr}}), b.cluster("exact"));
    b.route(any, b.uris("x2", {{"/x/*", nullptr}}), nullptr);  // met first; ties "low"
    // The plain walk over the routes and the route index must give the same answers, for the best
    // score as well as for the tie.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "index" : "walk");
        // The index is built from the configuration, so this comes after the last route has been
        // added.
        configSetRouteIndex(b.config, indexed ? routeIndexCreate(b.config) : nullptr);
        TestRequest best(b.config, "h", 80, "/x/y/z");
        EXPECT_EQ(corvidFindServerGroup(&best.request), CV_RC_OK);
        EXPECT_STREQ(groupName(best.request), "exact");
        TestRequest tie(b.config, "h", 80, "/x/q");  // the serverless route wins the tie
        EXPECT_EQ(corvidFindServerGroup(&tie.request), CV_RC_BAD_REQUEST);
    }
}

TEST(RouteMatch, PhysicalPortIsUsedOnlyWhenConfigured)
{
    ConfigBuilder b;
    // Without a URI group the host alone supplies the score, which is enough for the route to be
    // chosen.
    b.route(b.vhosts("v", {"h:81"}), nullptr, b.cluster("sg"));
    TestRequest t(b.config, "h", 81, "/any");
    // The Host header now says 80 while the connection port stays 81. The route accepts 81, so the
    // result shows which of the two was used.
    t.info.hostHdrPort = 80;
    EXPECT_EQ(corvidPortNumberForMatching(&t.info, b.config), 80);
    EXPECT_EQ(corvidFindServerGroup(&t.request), CV_RC_NO_ROUTE);
    configSetUsePhysicalPortForMatching(b.config, 1);
    EXPECT_EQ(corvidPortNumberForMatching(&t.info, b.config), 81);
    EXPECT_EQ(corvidFindServerGroup(&t.request), CV_RC_OK);
    EXPECT_EQ(corvidPortNumberForMatching(nullptr, b.config), 0);
}

TEST(RouteMatch, ShouldHandleAcceptsTheFirstMatchingRouteEvenUnscored)
{
    ConfigBuilder b;
    b.route(nullptr, nullptr, b.cluster("all"));
    // corvidShouldHandleRequest takes no configuration and reads this global. It must be put back
    // before the builders go out of scope, or it would point at a destroyed configuration; the
    // checks in between are EXPECTs, so a failure does not skip that.
    CVConfig* saved = cvConfig;
    cvConfig = b.config;

    TestRequest t(b.config, "h", 80, "/anything");
    EXPECT_EQ(corvidFindServerGroup(&t.request), CV_RC_NO_ROUTE);  // score 0 is never chosen
    // With no host name the call fills in "localhost" and leaves it in the info, so the second
    // configuration below is asked about localhost, which only.test does not match.
    t.info.hostname = nullptr;
    EXPECT_EQ(corvidShouldHandleRequest(&t.info), CV_RC_OK);
    EXPECT_STREQ(t.info.hostname, "localhost");
    EXPECT_EQ(configGetReferenceCount(b.config), 0);  // its own reference is released

    ConfigBuilder other;
    other.route(other.vhosts("v", {"only.test"}), nullptr, other.cluster("sg"));
    cvConfig = other.config;
    EXPECT_EQ(corvidShouldHandleRequest(&t.info), CV_RC_NO_ROUTE);
    EXPECT_EQ(configGetReferenceCount(other.config), 0);
    cvConfig = saved;
}
