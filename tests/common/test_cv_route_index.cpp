// The route index against the walk over every route: random
// configurations and requests built to collide with their patterns, and
// the cases where one side of a request matches more groups than the
// index keeps.  CV_ROUTE_INDEX_SEED and CV_ROUTE_INDEX_CONFIGS choose the
// seed and the number of configurations (defaults: fixed, bounded).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_config_parser.h"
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
#include "fake_callbacks.h"
#include "test_host.h"

namespace {

// A configuration as data, so that a failing one can be made smaller.
struct Layout {
    struct Uri {
        std::string name;
        std::string cookie;  // empty: the default
    };
    // The two numbers are positions in the group vectors below. Positions rather than pointers let
    // shrink copy a layout and renumber the routes when a group goes.
    struct Route {
        int vhostGroup;  // -1: none
        int uriGroup;    // -1: none
        // A route without a server group can still win; corvidFindServerGroup then answers
        // CV_RC_BAD_REQUEST instead of taking the next best route.
        bool serverGroup;
    };
    std::vector<std::vector<std::string>> vhostGroups;
    std::vector<std::vector<Uri>> uriGroups;
    std::vector<Route> routes;  // in document order
};

// With hasHost or hasUri false the matchers get a null pointer, which is a different case from an
// empty string.
struct Request {
    bool hasHost;
    std::string host;
    int port;
    bool hasUri;
    std::string uri;
};

// The objects, added in document order at the head of their lists as the
// parser does, and the index over them.
class Built {
public:
    explicit Built(const Layout& layout) : config(configCreate())
    {
        // The configuration's own lists run in reverse order, so these vectors keep the groups in
        // layout order, the order in which the routes number them.
        std::vector<CVVhostGroup*> vg;
        std::vector<CVUriGroup*> ug;
        for (size_t g = 0; g < layout.vhostGroups.size(); ++g) {
            CVVhostGroup* group = vhostGroupCreate();
            vhostGroupSetName(group, ("v" + std::to_string(g)).c_str());
            for (const std::string& name : layout.vhostGroups[g]) {
                CVVhost* v = vhostCreate();
                vhostSetHostname(v, name.c_str());
                vhostGroupAddVhost(group, v);
            }
            configAddVhostGroup(config, group);
            vg.push_back(group);
        }
        for (size_t g = 0; g < layout.uriGroups.size(); ++g) {
            CVUriGroup* group = uriGroupCreate();
            uriGroupSetName(group, ("u" + std::to_string(g)).c_str());
            for (const Layout::Uri& u : layout.uriGroups[g]) {
                CVUri* uri = uriCreate();
                uriSetName(uri, u.name.c_str());
                if (!u.cookie.empty()) uriSetAffinityCookie(uri, u.cookie.c_str());
                uriGroupAddUri(group, uri);
            }
            configAddUriGroup(config, group);
            ug.push_back(group);
        }
        for (size_t i = 0; i < layout.routes.size(); ++i) {
            const Layout::Route& r = layout.routes[i];
            CVRoute* route = routeCreate();
            if (r.vhostGroup >= 0) routeSetVhostGroup(route, vg[r.vhostGroup]);
            if (r.uriGroup >= 0) routeSetUriGroup(route, ug[r.uriGroup]);
            if (r.serverGroup) {
                CVServerGroup* sg = serverGroupCreate();
                serverGroupSetName(sg, ("s" + std::to_string(i)).c_str());
                configAddServerGroup(config, sg);
                routeSetServerGroup(route, sg);
            }
            configAddRoute(config, route);
        }
        // Built last, because the index is made from the finished groups and routes. The
        // configuration then holds it, and the destructor destroys only the configuration.
        configSetRouteIndex(config, routeIndexCreate(config));
    }
    ~Built() { configDestroy(config, 0); }
    CVConfig* config;
};

// Every route scored or not: what corvidShouldHandleRequest answers.
int anyRouteByWalk(CVConfig* config, const char* host, int port, char* uri)
{
    void* it = nullptr;
    for (CVRoute* r = configGetFirstRoute(config, &it); r; r = configGetNextRoute(config, &it)) {
        // Reset for each route, so that nothing from one comparison reaches the next. The values
        // are not used here; the matchers just need somewhere to write them.
        int score = 0, exact = 0;
        char* cookie = nullptr;
        char* url = nullptr;
        // Both groups of the route have to match, and the URI is looked at only when the host
        // fits. The first such route settles the answer, whatever its score and whether or not it
        // has a server group.
        if (corvidVhostMatch(r->vhostGroup, host, port, &score, &exact) &&
            corvidUriMatch(r->uriGroup, uri, &score, &exact, &cookie, &url))
            return 1;
    }
    return 0;
}

std::string describe(const CVRouteMatch& m)
{
    // A longer text is cut at 255 characters. That affects only the failure message, as results
    // are compared field by field and not through this string.
    char buf[256];
    snprintf(buf, sizeof buf, "route %d score %d exact %d cookie %s url %s", m.routeNumber, m.score, m.exactMatch,
             m.affinityCookie ? m.affinityCookie : "-", m.affinityURL ? m.affinityURL : "-");
    return buf;
}

// How often one side or both matched more groups than the index keeps.
struct Overflows {
    int vhosts = 0, uris = 0, both = 0;
};

// Trace callback of routeIndexFind; context is the Overflows object passed along with it. Cases
// are recognised by the wording of the trace lines, so a change to those texts has to be repeated
// here, or the counts stay at 0 and the random test fails on them. The tests are independent: one
// line may raise more than one count.
void countOverflow(void* context, const char* line)
{
    Overflows* o = static_cast<Overflows*>(context);
    if (strstr(line, "virtual-host groups match")) o->vhosts++;
    if (strstr(line, "URI groups match")) o->uris++;
    if (strstr(line, "on both sides")) o->both++;
}

// Empty when the index and the walk agree on the request, else what differs.
std::string disagreement(const Built& b, const Request& q, Overflows* overflows = nullptr)
{
    // Checked first, since every lookup below is handed this index.
    if (!configGetRouteIndex(b.config)) return "no index was built";
    // The lookups take a writable URI, so they work on copies. The request itself stays intact for
    // the comparison below and for running it again in shrink.
    std::string host = q.host, uri = q.uri;
    const char* h = q.hasHost ? host.c_str() : nullptr;
    char* u = q.hasUri ? uri.data() : nullptr;

    CVRouteMatch walk, index;
    const int w = corvidMatchRouteWalk(b.config, h, q.port, u, &walk);
    Overflows ignored;
    // A negative result means that the index gives no answer for this request, so it is not held
    // against the walk. Zero means no route and a positive value means one was found, as with the
    // walk.
    const int i = routeIndexFind(configGetRouteIndex(b.config), h, q.port, u, &index, countOverflow,
                                 overflows ? overflows : &ignored);
    // Every lookup gets the same buffer, so a URI left changed by one would also falsify the calls
    // that follow.
    if (q.hasUri && uri != q.uri) return "the URI was not restored: " + uri;
    // The fields are compared even when neither side found a route, so both functions must fill in
    // the result on a miss. Cookie and URL are compared as pointers: both must refer to the same
    // string, not merely to equal text.
    if (i >= 0 &&
        (w != i || walk.route != index.route || walk.routeNumber != index.routeNumber || walk.score != index.score ||
         walk.exactMatch != index.exactMatch || walk.affinityCookie != index.affinityCookie ||
         walk.affinityURL != index.affinityURL)) {
        return "walk: " + (w ? describe(walk) : std::string("none")) +
            "; index: " + (i ? describe(index) : std::string("none"));
    }
    // Without a trace the index may take another way to the same answer.
    CVRouteMatch quiet;
    // Here negative results are compared too: the traced and the untraced call must decline the
    // same requests.
    const int iq = routeIndexFind(configGetRouteIndex(b.config), h, q.port, u, &quiet, nullptr, nullptr);
    if (iq != i || quiet.route != index.route || quiet.routeNumber != index.routeNumber || quiet.score != index.score ||
        quiet.exactMatch != index.exactMatch || quiet.affinityCookie != index.affinityCookie ||
        quiet.affinityURL != index.affinityURL)
        return "traced: " + (i > 0 ? describe(index) : std::to_string(i)) +
            "; untraced: " + (iq > 0 ? describe(quiet) : std::to_string(iq));
    // Asks only whether some route matches, without ranking, which is a separate entry point of
    // the index. A negative answer again means that the index does not decide.
    const int anyWalk = anyRouteByWalk(b.config, h, q.port, u);
    const int anyIndex = routeIndexAnyRoute(configGetRouteIndex(b.config), h, q.port, u);
    if (anyIndex >= 0 && anyIndex != anyWalk)
        return "any route: walk " + std::to_string(anyWalk) + ", index " + std::to_string(anyIndex);

    // The whole request path, index or walk, gives the walk's verdict.
    CVRequestInfo info;
    requestInfoInit(&info);
    info.hostname = const_cast<char*>(h);
    info.uri = u;
    info.port = q.port;
    // Both port fields get the same value, so the verdict does not depend on which of them the
    // request path reads.
    info.hostHdrPort = q.port;
    CVRequest request {};
    request.reqInfo = &info;
    request.config = b.config;
    // No route, or a best score of 0 or less, gives CV_RC_NO_ROUTE. Otherwise the winner's server
    // group decides: present gives CV_RC_OK, absent gives CV_RC_BAD_REQUEST.
    const int expected = !w || walk.score <= 0 ? CV_RC_NO_ROUTE
        : walk.route->serverGroup              ? CV_RC_OK
                                               : CV_RC_BAD_REQUEST;
    const int rc = corvidFindServerGroup(&request);
    if (rc != expected)
        return "corvidFindServerGroup " + std::to_string(rc) + ", walk says " + std::to_string(expected);
    // What the request path stores is compared only on success, again as pointers to the same
    // objects.
    if (rc == CV_RC_OK &&
        (request.serverGroup != walk.route->serverGroup || request.affinityCookie != walk.affinityCookie ||
         request.affinityURL != walk.affinityURL))
        return "corvidFindServerGroup stored another route than the walk's " + describe(walk);
    return "";
}

// Builds the whole configuration again on each call, which is what lets shrink try a changed
// layout.
std::string disagreement(const Layout& layout, const Request& q)
{
    Built b(layout);
    return disagreement(b, q);
}

// Text for the failure message. The names follow the scheme of Built, a letter and the position,
// so "v0" or "s3" here is the object of that name in the log. The host and URI are quoted so that
// stray or empty text can be seen.
std::string xmlOf(const Layout& layout, const Request& q)
{
    std::string s = "<Config>\n";
    for (size_t g = 0; g < layout.vhostGroups.size(); ++g) {
        s += " <VirtualHostGroup Name=\"v" + std::to_string(g) + "\">";
        for (const std::string& n : layout.vhostGroups[g]) s += "<VirtualHost Name=\"" + n + "\"/>";
        s += "</VirtualHostGroup>\n";
    }
    for (size_t g = 0; g < layout.uriGroups.size(); ++g) {
        s += " <UriGroup Name=\"u" + std::to_string(g) + "\">";
        for (const Layout::Uri& u : layout.uriGroups[g])
            s += "<Uri Name=\"" + u.name + "\"" + (u.cookie.empty() ? "" : " AffinityCookie=\"" + u.cookie + "\"") +
                "/>";
        s += "</UriGroup>\n";
    }
    for (size_t i = 0; i < layout.routes.size(); ++i) {
        const Layout::Route& r = layout.routes[i];
        s += " <Route";
        if (r.vhostGroup >= 0) s += " VirtualHostGroup=\"v" + std::to_string(r.vhostGroup) + "\"";
        if (r.uriGroup >= 0) s += " UriGroup=\"u" + std::to_string(r.uriGroup) + "\"";
        if (r.serverGroup) s += " ServerGroup=\"s" + std::to_string(i) + "\"";
        s += "/>\n";
    }
    s += "</Config>\nrequest: host " + (q.hasHost ? "'" + q.host + "'" : std::string("(null)")) + " port " +
        std::to_string(q.port) + " uri " + (q.hasUri ? "'" + q.uri + "'" : std::string("(null)"));
    return s;
}

// Removes routes, then members, then whole groups, one at a time, as
// long as the request still shows a disagreement.
Layout shrink(Layout layout, const Request& q)
{
    // A full pass is repeated after any success, since dropping one part can make another one
    // dispensable. It ends because every success leaves a smaller layout.
    for (bool progress = true; progress;) {
        progress = false;
        // Any disagreement counts, not just the one first seen, so the message can change on the
        // way; the caller therefore asks for it again on the final layout.
        auto tryThis = [&](const Layout& smaller) {
            if (disagreement(smaller, q).empty()) return false;
            layout = smaller;
            progress = true;
            return true;
        };
        for (size_t i = 0; i < layout.routes.size(); ++i) {
            Layout s = layout;
            s.routes.erase(s.routes.begin() + static_cast<long>(i));
            // The next route has moved into position i, so i is stepped back to look there again.
            // At i = 0 the unsigned value wraps around and the loop's increment brings it back to
            // 0.
            if (tryThis(s)) --i;
        }
        for (size_t g = 0; g < layout.vhostGroups.size(); ++g)
            for (size_t k = 0; k < layout.vhostGroups[g].size(); ++k) {
                // A group may lose all its members here; empty groups are valid input, and the
                // generator makes them too.
                Layout s = layout;
                s.vhostGroups[g].erase(s.vhostGroups[g].begin() + static_cast<long>(k));
                if (tryThis(s)) --k;
            }
        for (size_t g = 0; g < layout.uriGroups.size(); ++g)
            for (size_t k = 0; k < layout.uriGroups[g].size(); ++k) {
                Layout s = layout;
                s.uriGroups[g].erase(s.uriGroups[g].begin() + static_cast<long>(k));
                if (tryThis(s)) --k;
            }
        // A group no route uses goes; the routes' numbers are adjusted.
        for (int g = static_cast<int>(layout.vhostGroups.size()) - 1; g >= 0; --g) {
            // Counting down means that removing group g does not move the groups still to be
            // visited; g is signed so that the loop can end below 0.
            Layout s = layout;
            s.vhostGroups.erase(s.vhostGroups.begin() + g);
            bool used = false;
            for (Layout::Route& r : s.routes) {
                // Tested before the renumbering on the next line. With g = 2, a route on group 3
                // becomes 2 only afterwards and is not mistaken for a user of the removed group.
                used = used || r.vhostGroup == g;
                if (r.vhostGroup > g) --r.vhostGroup;
            }
            // Even an unused group is only dropped if the disagreement survives, because its mere
            // presence may matter to the index.
            if (!used) tryThis(s);
        }
        for (int g = static_cast<int>(layout.uriGroups.size()) - 1; g >= 0; --g) {
            Layout s = layout;
            s.uriGroups.erase(s.uriGroups.begin() + g);
            bool used = false;
            for (Layout::Route& r : s.routes) {
                // Same order as for the virtual-host groups: look for users of g first, then move
                // the higher numbers down.
                used = used || r.uriGroup == g;
                if (r.uriGroup > g) --r.uriGroup;
            }
            if (!used) tryThis(s);
        }
    }
    return layout;
}

// --- random configurations and requests -------------------------------------

class Generator {
public:
    // Every choice is drawn from this one stream, so a seed reproduces a run. Adding, removing or
    // moving a draw changes everything generated after it for the same seed.
    explicit Generator(uint64_t seed) : rng_(seed) { }

    // Gives 0 to n - 1. n must be positive, as the remainder by 0 is undefined; pick therefore
    // needs a vector that is not empty.
    int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    // Returns a reference into v, so v has to outlive its use.
    template <class T> const T& pick(const std::vector<T>& v)
    {
        return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
    }

    // Few distinct letters, so that patterns overlap and share prefixes
    // and suffixes with each other and with the requests.
    std::string hostPattern()
    {
        // "app" and "APP" differ only in case, which puts patterns side by side that may be equal
        // as hosts.
        static const std::vector<std::string> labels = {"a", "b", "ab", "aa", "app", "APP", "x", "test"};
        // Shapes the label loop does not build, such as an IPv6 address in brackets, one with the
        // closing bracket absent, and an escaped star.
        static const std::vector<std::string> whole = {"*", "**", "*a*", "a*b", "*aa", "[::1]", "[::1", "*.*", "\\*"};
        std::string host;
        if (chance(15)) {
            host = pick(whole);
        } else {
            const int parts = 1 + below(3);
            for (int i = 0; i < parts; ++i) {
                if (i) host += '.';
                host += chance(20) ? "*" : pick(labels);
            }
            // An extra star in front or behind gives suffix and prefix patterns, for instance
            // "*ab.test" or "app.x*".
            if (chance(15)) host = "*" + host;
            if (chance(10)) host += "*";
        }
        // Two of the six entries are empty, so about a third of the patterns name no port.
        static const std::vector<std::string> ports = {"", "", ":80", ":81", ":*", ":8080"};
        return host + pick(ports);
    }

    std::string uriPattern()
    {
        // Some pieces have no leading slash, so patterns that do not start with "/" occur as well.
        static const std::vector<std::string> pieces = {"/", "/a", "/b", "a", "b", "ab", "aa", "/app", ".jsp", "x"};
        static const std::vector<std::string> whole = {"*",   "**",  "/*",   "*.jsp", "/a/*",  "/a*",
                                                       "*a*", "*aa", "/\\*", "/a\\",  "*/a/*", "/app/*.jsp"};
        if (chance(20)) return pick(whole);
        std::string uri;
        const int parts = 1 + below(4);
        for (int i = 0; i < parts; ++i) uri += chance(20) ? "*" : pick(pieces);
        // The ending for which layout may add the same path without it.
        if (chance(15)) uri += "/*";
        return uri;
    }

    Layout layout(bool wide)
    {
        Layout s;
        // A wide configuration has more groups than the index keeps for one
        // side of a request, all with patterns most requests match.
        const int vgroups = wide ? 130 + below(40) : 1 + below(6);
        const int ugroups = wide ? 130 + below(40) : 1 + below(6);
        for (int g = 0; g < vgroups; ++g) {
            std::vector<std::string> members;
            // below(4) can be 0, so groups without members occur. In a wide configuration about
            // half the groups get exactly one member, which in 70 of 100 cases is "*:*".
            const int n = wide && chance(50) ? 1 : below(4);
            for (int k = 0; k < n; ++k) members.push_back(wide && chance(70) ? "*:*" : hostPattern());
            s.vhostGroups.push_back(members);
        }
        static const std::vector<std::string> cookies = {"", "", "C1", "C2"};
        for (int g = 0; g < ugroups; ++g) {
            std::vector<Layout::Uri> members;
            const int n = wide && chance(50) ? 1 : below(5);
            for (int k = 0; k < n; ++k) members.push_back({wide && chance(70) ? "/*" : uriPattern(), pick(cookies)});
            // What the parser adds for "/x/*": the same path without "/*".
            if (chance(30) && !members.empty()) {
                const std::string& n0 = members[0].name;
                if (n0.size() > 2 && n0.compare(n0.size() - 2, 2, "/*") == 0)
                    members.push_back({n0.substr(0, n0.size() - 2), members[0].cookie});
            }
            s.uriGroups.push_back(members);
        }
        const int routes = wide ? 150 + below(100) : 1 + below(12);
        for (int i = 0; i < routes; ++i) {
            // About 15 in 100 routes lack a virtual-host group, as many lack a URI group, and
            // about one in ten has no server group.
            Layout::Route r {chance(15) ? -1 : below(vgroups), chance(15) ? -1 : below(ugroups), !chance(10)};
            // Repeated pairs: equal scores decided by the order of routes.
            if (i > 0 && chance(15)) r = s.routes[static_cast<size_t>(below(i))];
            s.routes.push_back(r);
        }
        return s;
    }

    // Text a pattern accepts (or nearly): stars filled with short pieces,
    // escapes resolved, letters' case flipped for hosts.  A host pattern
    // loses its port and its IPv6 brackets.
    std::string instantiate(std::string pattern, bool host)
    {
        // The empty piece lets a star stand for nothing; the ones with a dot or slash let it run
        // across a label or a path segment.
        static const std::vector<std::string> fill = {"", "a", "b", "aa", "ab", ".", "/", "x.jsp", "app"};
        if (host) {
            // In a bracketed pattern the port is looked for after "]", as the address has colons
            // of its own. "[::1]:80" becomes "::1", "[::1" also becomes "::1", and "app:80"
            // becomes "app".
            const size_t close = pattern[0] == '[' ? pattern.find(']') : std::string::npos;
            const size_t colon = pattern.find(':', close == std::string::npos ? 0 : close);
            if (colon != std::string::npos && pattern[0] != '[') pattern.resize(colon);
            if (pattern[0] == '[')
                pattern = pattern.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        std::string out;
        for (size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            // A backslash at the very end has nothing to escape, so it is copied like any other
            // character, as happens for the pattern that ends in one.
            if (c == '\\' && i + 1 < pattern.size()) {
                out += pattern[++i];
            } else if (c == '*') {
                out += pick(fill);
            } else {
                // Flipping bit 0x20 switches an ASCII letter between lower and upper case. The
                // cast is needed because isalpha is undefined for negative values.
                if (host && std::isalpha(static_cast<unsigned char>(c)) && chance(20)) c ^= 0x20;
                out += c;
            }
        }
        // This and the next line damage some texts to get near misses. The + 1 allows insertion at
        // the end and keeps the argument of below positive when out is empty.
        if (chance(10)) out.insert(static_cast<size_t>(below(static_cast<int>(out.size()) + 1)), pick(fill));
        if (chance(5) && !out.empty()) out.pop_back();
        return out;
    }

    Request request(const Layout& s)
    {
        Request q {true, "", 80, true, ""};
        // Collects the members of all groups, so that a request usually aims at a pattern of this
        // configuration. In about 15 of 100 cases, or when there are no members, a fresh pattern
        // is used instead.
        std::vector<std::string> hosts;
        for (const auto& g : s.vhostGroups) hosts.insert(hosts.end(), g.begin(), g.end());
        std::vector<std::string> uris;
        for (const auto& g : s.uriGroups)
            for (const Layout::Uri& u : g) uris.push_back(u.name);
        q.hasHost = !chance(4);
        q.host = !hosts.empty() && chance(85) ? instantiate(pick(hosts), true) : instantiate(hostPattern(), true);
        static const std::vector<int> ports = {80, 80, 81, 8080, 443, -1};
        // 80 is listed twice to make it more likely, since it is also among the ports the patterns
        // name.
        q.port = pick(ports);
        q.hasUri = !chance(3);
        q.uri = !uris.empty() && chance(85) ? instantiate(pick(uris), false) : instantiate(uriPattern(), false);
        // Adds a session id or a bare semicolon, text at the end of the URI that the patterns do
        // not contain. disagreement also checks that the lookups leave it in place.
        if (chance(15)) q.uri += chance(50) ? ";jsessionid=0001a:b" : ";";
        return q;
    }

private:
    std::mt19937_64 rng_;
};

// A request on port 80 over the configuration.
struct TestRequestHolder {
    // info points into the two strings and request points at info, so a holder has to stay where
    // it was made; a copy's pointers would still refer to the original.
    TestRequestHolder(CVConfig* config, const char* host, const char* uri) : hostText(host), uriText(uri)
    {
        requestInfoInit(&info);
        info.hostname = hostText.data();
        info.uri = uriText.data();
        info.port = info.hostHdrPort = 80;
        request.reqInfo = &info;
        request.config = config;
    }
    std::string hostText, uriText;
    CVRequestInfo info;
    CVRequest request {};
};

uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    // Base 0 accepts decimal as well as hexadecimal with 0x. An unset or empty variable gives the
    // fallback, and text that is not a number gives 0.
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

}  // namespace

TEST(RouteIndex, AgreesWithTheWalkOnRandomConfigurations)
{
    const uint64_t seed = envNumber("CV_ROUTE_INDEX_SEED", 0x19c0417ULL);
    const uint64_t configs = envNumber("CV_ROUTE_INDEX_CONFIGS", 300);
    constexpr int kRequests = 150;
    Generator gen(seed);
    corvidtest::QuietLog quiet;  // a route without a server group logs an error when it wins
    Overflows overflows;
    for (uint64_t c = 0; c < configs; ++c) {
        // Configurations 9, 19, 29 and so on are wide, which makes 30 of the default 300.
        const bool wide = c % 10 == 9;
        const Layout layout = gen.layout(wide);
        Built built(layout);
        // Wide configurations get fewer requests, because each walk there goes through at least
        // 150 routes, and several walks are made per request.
        for (int k = 0; k < (wide ? 30 : kRequests); ++k) {
            const Request q = gen.request(layout);
            const std::string why = disagreement(built, q, &overflows);
            if (!why.empty()) {
                // Works from the layout alone, not from built, so the message also shows that the
                // disagreement does not depend on the requests made before. FAIL then ends the
                // test at the first one found.
                const Layout small = shrink(layout, q);
                FAIL() << "seed " << seed << ", configuration " << c << ", request " << k << ": " << why
                       << "\nsmallest configuration showing it (" << disagreement(small, q) << "):\n"
                       << xmlOf(small, q);
            }
        }
    }
    // The wide configurations reach the cases where one side or both
    // match more groups than the index keeps.
    if (configs >= 100) {
        // Checked only from 100 configurations on, which include 10 wide ones; a shorter run may
        // miss a case by chance. Without these checks the test could pass while the overflow paths
        // were no longer reached.
        EXPECT_GT(overflows.vhosts, 0);
        EXPECT_GT(overflows.uris, 0);
        EXPECT_GT(overflows.both, 0);
    }
}

// One side matching more groups than the index keeps: the routes of the
// other side's groups are scored one by one.
TEST(RouteIndex, ManyMatchingGroupsOnOneSideStillGiveTheWalksAnswer)
{
    corvidtest::QuietLog quiet;
    Layout manyUris;   // every URI group has "/*"; each on its own host
    Layout manyHosts;  // every virtual-host group has "*:*"; each on its own path
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        manyUris.vhostGroups.push_back({"h" + n + ".test"});
        manyUris.uriGroups.push_back({{"/*", ""}, {"/p" + n + "/*", "C" + n}});
        // Route 42 has no server group, so the request for H42.TEST covers a winner that ends in
        // CV_RC_BAD_REQUEST.
        manyUris.routes.push_back({i, i, i != 42});
        // The mirror image: "*:*" makes every virtual-host group match, and the path picks the
        // route.
        manyHosts.vhostGroups.push_back({"*:*", "h" + n + ".test"});
        manyHosts.uriGroups.push_back({{"/p" + n + "/*", "C" + n}});
        manyHosts.routes.push_back({i, i, true});
    }
    const Request cases[] = {
        {true, "h7.test", 80, true, "/p7/x"},  {true, "h7.test", 80, true, "/p8/x"},
        {true, "H42.TEST", 80, true, "/x"},    {true, "nobody", 80, true, "/p9/x"},
        {true, "h99.test", 81, true, "/p99/"}, {false, "", 80, true, "/p3/x;jsessionid=1"},
    };
    for (const Layout* layout : {&manyUris, &manyHosts})
        for (const Request& q : cases) EXPECT_EQ(disagreement(*layout, q), "") << xmlOf(*layout, q);
}

// The index the parser builds: the generation owns it, and the URIs the
// parser adds for "/x/*" are in it.
TEST(RouteIndex, TheParserIndexesTheResolvedRoutes)
{
    // A writable array, because mkstemp replaces the six X characters with the name it chose.
    char path[] = "/tmp/cv_route_index_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char xml[] = "<Config>\n"
                       " <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*.example.test:*\"/></VirtualHostGroup>\n"
                       " <UriGroup Name=\"shop\"><Uri Name=\"/shop/*\" AffinityCookie=\"SHOP\"/></UriGroup>\n"
                       " <ServerGroup Name=\"sg\"><Server Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"9\" "
                       "Protocol=\"http\"/></Server></ServerGroup>\n"
                       " <Route VirtualHostGroup=\"hosts\" UriGroup=\"shop\" ServerGroup=\"sg\"/>\n"
                       "</Config>\n";
    // The size less one leaves out the terminating null byte, which is not part of the document.
    ASSERT_EQ(write(fd, xml, sizeof xml - 1), static_cast<ssize_t>(sizeof xml - 1));
    close(fd);
    CVConfigParser* parser = configParserCreate(path);
    ASSERT_EQ(configParserParse(parser), 1);
    // Fetched while the parser still exists. The configuration outlives it and is destroyed
    // separately at the end of the test.
    CVConfig* config = configParserGetConfig(parser);
    configParserDestroy(parser, 0);
    unlink(path);
    ASSERT_NE(configGetRouteIndex(config), nullptr);

    // The expected scores add up the fixed characters of the patterns: ".example.test" has 13,
    // "/shop" has 5 and "/shop/" has 6. "example.test" fails for want of the leading dot, and
    // "/shopping" is neither "/shop" nor below "/shop/".
    struct Case {
        const char* host;
        int port;
        const char* uri;
        int found;
        int score;
    } cases[] = {
        {"www.example.test", 8080, "/shop", 1, 13 + 5},  // the added exact-match URI
        {"www.example.test", 80, "/shop/cart", 1, 13 + 6},
        {"example.test", 80, "/shop/cart", 0, 0},
        {"www.example.test", 80, "/shopping", 0, 0},
    };
    for (const Case& k : cases) {
        // A fresh writable copy for each case, since the lookup takes a URI it may change.
        std::string uri = k.uri;
        CVRouteMatch m;
        EXPECT_EQ(routeIndexFind(configGetRouteIndex(config), k.host, k.port, uri.data(), &m, nullptr, nullptr),
                  k.found)
            << k.uri;
        // Compared on a miss as well, so routeIndexFind has to set the score to 0 when it finds
        // nothing.
        EXPECT_EQ(m.score, k.score) << k.uri;
        if (k.found) {
            EXPECT_STREQ(m.affinityCookie, "SHOP");
        }
    }
    configDestroy(config, 0);
}

// At trace level the walk answers, so that every comparison is logged as
// before; at other levels the index answers with the same detail line.
TEST(RouteIndex, TraceLevelLogsEveryComparison)
{
    Layout layout;
    layout.vhostGroups = {{"app.test"}, {"other.test"}};
    layout.uriGroups = {{{"/app/*", "C1"}}, {{"/other/*", ""}}};
    layout.routes = {{0, 0, true}, {1, 1, true}};
    Built b(layout);
    // Both rounds use the same configuration and the same request, so the level is all that
    // differs between them.
    for (CVLogLevel level : {CV_LOG_TRACE, CV_LOG_DETAIL}) {
        corvidtest::LogCapture log(level);
        TestRequestHolder t(b.config, "app.test", "/app/x");
        EXPECT_EQ(corvidFindServerGroup(&t.request), CV_RC_OK);
        // The score of 13 is 8 for "app.test" plus 5 for "/app/". The text has to be the same at
        // both levels, whichever way the route was found.
        EXPECT_TRUE(log.contains("cv_common: corvidFindServerGroup: Setting the server group: s0; highScore: 13; "
                                 "highExactMatch: 13; affinityCookie: C1; affinityURL: jsessionid"))
            << log.text();
        // The walk compares the other route's virtual host too.
        EXPECT_EQ(log.contains("Comparing 'other.test:80' to 'app.test:80' in VhostGroup: v1 (case 2)"),
                  level == CV_LOG_TRACE)
            << log.text();
    }
}
