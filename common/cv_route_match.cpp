// cv_route_match: scoring requests against routes.  Nothing here
// allocates: patterns were compiled when the configuration was read, the
// URI is cut at ';' in place and restored, and log text is escaped into
// stack buffers only when the line is written.
#include "cv_route_match.h"

#include <cstdio>
#include <cstring>

#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_request_info.h"
#include "cv_route.h"
#include "cv_route_index.h"
#include "cv_server_group.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_pattern.h"

namespace {

// Every buffer of escaped log text takes its size from these two constants. The matchers declare
// theirs at function level, so the space is on the stack of each call even when nothing is logged;
// raising a value costs that much per matching thread.
constexpr size_t kHostLogMax = 512;
constexpr size_t kUriLogMax = 2048;

// Names from the configuration may be null, and a null argument for %s is undefined in
// printf-style formatting, so such names go through here before they are logged.
const char* orNull(const char* s) { return s ? s : "(null)"; }

// Host used when the request carries none.
char localhostName[] = "localhost";

// The tally of a single route. The matchers add to the counters instead of setting them, so each
// route needs a fresh Match: a virtual-host score of 9 and a URI score of 4 make 13 here, and
// reusing the object would carry that 13 into the next route.
struct Match {
    int score = 0;
    int exactMatch = 0;
    char* affinityCookie = nullptr;
    char* affinityURL = nullptr;
};

// The host is tested first, and && skips the URI patterns when it is refused. When the host
// matches but the URI does not, *m already holds the virtual-host score, so callers must ignore it
// on false.
bool routeMatches(CVRoute* route, const char* host, int port, char* uri, Match* m)
{
    return corvidVhostMatch(route->vhostGroup, host, port, &m->score, &m->exactMatch) &&
        corvidUriMatch(route->uriGroup, uri, &m->score, &m->exactMatch, &m->affinityCookie, &m->affinityURL);
}

// The first route in matching order that accepts the request decides;
// scores are not compared.
int anyRouteMatches(CVConfig* config, const char* host, int port, char* uri)
{
    // Cursor of the route iteration. It belongs to this call, so concurrent requests can walk the
    // same configuration.
    void* it = nullptr;
    for (CVRoute* route = configGetFirstRoute(config, &it); route; route = configGetNextRoute(config, &it)) {
        Match m;
        // Acceptance is enough here: a route with neither group is accepted with score 0 and gives
        // 1, while corvidMatchRouteWalk never picks such a route because 0 is not above its
        // starting score of 0.
        if (routeMatches(route, host, port, uri, &m)) return 1;
    }
    return 0;
}

}  // namespace

// Both the index and the walk must be given the port from here, or they would compare virtual
// hosts against different ports. A null reqInfo yields 0, a port that only virtual hosts defined
// with port 0 or -1 accept.
int corvidPortNumberForMatching(const CVRequestInfo* reqInfo, CVConfig* config)
{
    if (!reqInfo) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidPortNumberForMatching: Null req info.");
        return 0;
    }
    if (configUsePhysicalPortForMatching(config)) {
        if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_common: corvidPortNumberForMatching: Using physical.");
        return reqInfo->port;
    }
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_common: corvidPortNumberForMatching: Using logical.");
    return reqInfo->hostHdrPort;
}

// Goes through the whole group and keeps the best entry instead of stopping at the first match,
// since a later virtual host may score higher. The counters are touched only when an entry with a
// positive score matched.
int corvidVhostMatch(CVVhostGroup* vhostGroup, const char* host, int port, int* score, int* exactMatch)
{
    char hostLog[kHostLogMax];
    if (!vhostGroup) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_common: corvidVhostMatch: Found a match with no vhost group: %s",
                     logEscape(hostLog, sizeof hostLog, host));
        return 1;
    }
    const char* groupName = orNull(vhostGroupGetName(vhostGroup));
    void* it = nullptr;
    CVVhost* vhost = vhostGroupGetFirstVhost(vhostGroup, &it);
    if (!vhost) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_common: corvidVhostMatch: No vhosts in group: %s; Failed the match", groupName);
        return 0;
    }

    int bestScore = 0;
    int bestExact = 0;
    for (; vhost; vhost = vhostGroupGetNextVhost(vhostGroup, &it)) {
        // Port -1 in a virtual host stands for any port; otherwise the ports must be equal.
        const bool portOk = vhost->port == port || vhost->port == -1;
        bool matched = false;
        if (vhost->hostname) {
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog, "cv_common: corvidVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)",
                         vhost->hostname, vhost->port, logEscape(hostLog, sizeof hostLog, host), port, groupName);
            // The null test has to come before the pattern call. A request without a host can
            // therefore match only virtual hosts that have no name, which are decided by port
            // alone.
            if (!portOk || !host || !patternCaseMatch(vhost->pattern, host)) continue;
            matched = true;
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog,
                         "cv_common: corvidVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score "
                         "%d, exact match %d",
                         vhost->hostname, vhost->port, logEscape(hostLog, sizeof hostLog, host), port, groupName,
                         vhost->score, vhost->exactMatch);
        } else {
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog, "cv_common: corvidVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s",
                         vhost->port, logEscape(hostLog, sizeof hostLog, host), port, groupName);
            if (!portOk) continue;
            matched = true;
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog,
                         "cv_common: corvidVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score "
                         "%d, exact match %d",
                         vhost->port, logEscape(hostLog, sizeof hostLog, host), port, groupName, vhost->score,
                         vhost->exactMatch);
        }
        // Score ranks first and the exact-match count breaks ties. With (score, exact) of (5,3),
        // (5,4), (4,9) in that order, the second replaces the first and the third loses on score
        // despite its 9. On a full tie the earlier entry stays.
        if (matched && (vhost->score > bestScore || (vhost->score == bestScore && vhost->exactMatch > bestExact))) {
            bestScore = vhost->score;
            bestExact = vhost->exactMatch;
        }
    }

    // The best score starts at 0, so a virtual host that matched with score 0 does not make the
    // group accept the request.
    if (bestScore > 0) {
        *score += bestScore;
        *exactMatch += bestExact;
        return 1;
    }
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_common: corvidVhostMatch: Failed to match: %s:%d", logEscape(hostLog, sizeof hostLog, host),
                 port);
    return 0;
}

// Writes a terminator into `uri` while matching, so the buffer must be writable and used by no
// other thread during the call. The counters and affinity outputs change only when a URI with a
// positive score matches; a null group leaves them as they were.
int corvidUriMatch(CVUriGroup* uriGroup, char* uri, int* score, int* exactMatch, char** affinityCookie,
                   char** affinityURL)
{
    char uriLog[kUriLogMax];
    if (!uriGroup) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_common: corvidUriMatch: Found a match with no uri group: %s",
                     logEscape(uriLog, sizeof uriLog, uri));
        return 1;
    }
    const char* groupName = orNull(uriGroupGetName(uriGroup));
    void* it = nullptr;
    CVUri* def = uriGroupGetFirstUri(uriGroup, &it);
    if (!def) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_common: corvidUriMatch: No uris in group: %s; Failing the match", groupName);
        return 0;
    }
    // Comes after the group checks, so a null URI is still accepted by a null group, and before
    // the string calls below, which need a real string.
    if (!uri) return 0;

    // The walk may stop early against the length of the whole URI, path
    // parameters included; the match itself ignores them.
    const int length = static_cast<int>(strnlen(uri, 0x7fffffff));
    // The length has to be taken before this cut. For "/app;id=7" it is 9, while the patterns see
    // only "/app".
    char* semicolon = strchr(uri, ';');
    if (semicolon) *semicolon = '\0';

    int bestScore = 0;
    int bestExact = 0;
    CVUri* best = nullptr;
    for (; def; def = uriGroupGetNextUri(uriGroup, &it)) {
        // The break drops all later URIs too, so it relies on the group handing them out in
        // ascending score. With length 4 and scores 3, 4, 6, 8, the first two are tried and the
        // loop ends at 6.
        if (def->score > length) {
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog, "cv_common: corvidUriMatch: uri length smaller than uri defs so skipping the rest");
            break;
        }
        if (!patternMatch(def->pattern, uri)) continue;
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(
                cvLog,
                "cv_common: corvidUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
                orNull(def->name), logEscape(uriLog, sizeof uriLog, uri), groupName, def->score, def->exactMatch);
        // Same ranking as for virtual hosts: higher score, then higher exact-match count, and the
        // earlier URI on a full tie.
        if (def->score > bestScore || (def->score == bestScore && def->exactMatch > bestExact)) {
            bestScore = def->score;
            bestExact = def->exactMatch;
            best = def;
        }
    }

    int result = 0;
    // A positive score can only have come from the loop body that also set `best`, so `best` is
    // not null inside this branch.
    if (bestScore > 0) {
        *score += bestScore;
        *exactMatch += bestExact;
        // Hands out the pointers held by the URI entry without copying, so they are usable only as
        // long as that entry's strings exist. Either output may be null when the caller does not
        // want it.
        if (affinityCookie) *affinityCookie = best->affinityCookie;
        if (affinityURL) *affinityURL = best->affinityURL;
        result = 1;
    } else if (CV_LOG_ON(CV_LOG_TRACE)) {
        logTrace(cvLog, "cv_common: corvidUriMatch: Failed to match: %s", logEscape(uriLog, sizeof uriLog, uri));
    }
    // Success and failure both pass through here, which is why the outcome is kept in `result`. A
    // return added between the cut and this line would leave the caller's URI truncated.
    if (semicolon) *semicolon = ';';
    return result;
}

// *best is cleared first and then serves as the running high mark. A null `best` returns 0 without
// looking at any route.
int corvidMatchRouteWalk(CVConfig* config, const char* host, int port, char* uri, CVRouteMatch* best)
{
    if (!best) return 0;
    *best = CVRouteMatch {};
    void* it = nullptr;
    int number = 0;
    for (CVRoute* route = configGetFirstRoute(config, &it); route; route = configGetNextRoute(config, &it)) {
        // Counts routes that do not match as well, so the number is the position in matching order
        // and not a rank among matches.
        ++number;
        Match m;
        if (!routeMatches(route, host, port, uri, &m)) continue;
        // Strictly greater on both keys, so of two routes at score 12 and exact count 5 the one
        // met first stays. A route without groups has 0 and 0 and never gets past this line.
        if (!(m.score > best->score || (m.score == best->score && m.exactMatch > best->exactMatch))) continue;
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog,
                     "cv_common: corvidFindServerGroup: Setting the server group: %s; curScore of %d greater than "
                     "high of %d",
                     orNull(serverGroupGetName(route->serverGroup)), m.score, best->score);
        *best = CVRouteMatch {route, number, m.score, m.exactMatch, m.affinityCookie, m.affinityURL};
    }
    return best->route ? 1 : 0;
}

int corvidMatchRoute(CVConfig* config, const char* host, int port, char* uri, CVRouteMatch* best,
                     CVRouteIndexTrace trace, void* context)
{
    CVRouteIndex* index = configGetRouteIndex(config);
    // Trace logging bypasses the index, so the `trace` callback receives nothing while that level
    // is on.
    if (index && !CV_LOG_ON(CV_LOG_TRACE)) {
        const int found = routeIndexFind(index, host, port, uri, best, trace, context);
        // 0 is a full answer, "no route scores", and must not lead to the walk; only -1 does. The
        // walk clears *best again before it starts.
        if (found >= 0) return found;
    }
    return corvidMatchRouteWalk(config, host, port, uri, best);
}

int corvidFindServerGroup(CVRequest* request)
{
    // A null request, or one without request data, becomes null pointers here and ends in
    // CV_RC_NO_ROUTE below instead of needing its own exit.
    CVRequestInfo* reqInfo = request ? request->reqInfo : nullptr;
    CVConfig* config = request ? request->config : nullptr;
    const char* host = reqInfo ? reqInfo->hostname : nullptr;
    char* uri = reqInfo ? reqInfo->uri : nullptr;
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        char hostLog[kHostLogMax];
        char uriLog[kUriLogMax];
        logTrace(cvLog, "cv_common: corvidFindServerGroup: trying to match a route for: vhost='%s'; uri='%s'",
                 logEscape(hostLog, sizeof hostLog, host), logEscape(uriLog, sizeof uriLog, uri));
    }

    // Must start out empty: when the configuration or request data is missing, no matching runs
    // and the null route leads to the no-route result.
    CVRouteMatch best {};
    if (config && reqInfo)
        corvidMatchRoute(config, host, corvidPortNumberForMatching(reqInfo, config), uri, &best, nullptr, nullptr);

    if (best.route && best.score > 0) {
        // Only the route that wins decides: a route without a server group
        // that a better one outranks does not refuse the request.
        if (!best.route->serverGroup) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_common: corvidFindServerGroup: Failed to get the server group");
            return CV_RC_BAD_REQUEST;
        }
        if (CV_LOG_ON(CV_LOG_DETAIL))
            logDetail(cvLog,
                      "cv_common: corvidFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: "
                      "%d; affinityCookie: %s; affinityURL: %s",
                      orNull(serverGroupGetName(best.route->serverGroup)), best.score, best.exactMatch,
                      orNull(best.affinityCookie), orNull(best.affinityURL));
        // The request's fields are written only on this path; the other two results leave them as
        // they were. The stored pointers come from the generation in request->config, which has to
        // outlive their use.
        request->serverGroup = best.route->serverGroup;
        request->vhostGroup = best.route->vhostGroup;
        request->affinityCookie = best.affinityCookie;
        request->affinityURL = best.affinityURL;
        return CV_RC_OK;
    }
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_common: corvidFindServerGroup: Not Corvid Request.");
    return CV_RC_NO_ROUTE;
}

// Only answers yes or no and keeps nothing of the configuration it looked at. A missing hostname
// is filled in on reqInfo, and that change remains visible to the caller.
int corvidShouldHandleRequest(CVRequestInfo* reqInfo)
{
    if (!reqInfo) return CV_RC_NO_ROUTE;
    if (!reqInfo->hostname) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidShouldHandleRequest: hostname NULL setting to localhost");
        char* copy = reqInfo->pool ? mpoolStrdup(reqInfo->pool, "localhost") : nullptr;
        // The fallback array is shared by every request that ends up here, so the hostname must
        // not be modified in place.
        reqInfo->hostname = copy ? copy : localhostName;
    }

    CVConfig* config = corvidGetConfig();
    if (config && corvidCheckConfig(reqInfo, config)) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidShouldHandleRequest: Attempting to reload the config");
        // The reference is given up before the reload and `config` must not be used again until it
        // is fetched anew below.
        corvidReleaseConfig(config);
        if (corvidReloadConfig() != CV_RC_OK) {
            static const char kFailed[] =
                "cv_common: corvidShouldHandleRequest: Config reloading FAILED; using old config";
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kFailed);
            fprintf(stderr, "%s\n", kFailed);
        } else {
            logAt(CV_LOG_UNCOND, cvLog, "cv_common: corvidShouldHandleRequest: Config was successfully reloaded");
        }
        // Fetched after a failed reload as well, so the request is still matched against whichever
        // configuration is current. The result may be null, hence the check before matching.
        config = corvidGetConfig();
    }

    if (CV_LOG_ON(CV_LOG_DETAIL)) {
        char hostLog[kHostLogMax];
        char uriLog[kUriLogMax];
        logDetail(cvLog, "cv_common: corvidShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
                  logEscape(hostLog, sizeof hostLog, reqInfo->hostname),
                  logEscape(uriLog, sizeof uriLog, reqInfo->uri));
    }
    if (config) {
        const int port = corvidPortNumberForMatching(reqInfo, config);
        CVRouteIndex* index = configGetRouteIndex(config);
        // Starting at -1 lets three cases share the walk below: no index, trace logging on, and an
        // index that cannot answer.
        int found = -1;
        if (index && !CV_LOG_ON(CV_LOG_TRACE)) found = routeIndexAnyRoute(index, reqInfo->hostname, port, reqInfo->uri);
        if (found < 0) found = anyRouteMatches(config, reqInfo->hostname, port, reqInfo->uri);
        if (found == 1) {
            // Each exit after the fetch must release the reference exactly once; this one covers a
            // match, the one at the end covers no match.
            corvidReleaseConfig(config);
            return CV_RC_OK;
        }
    }
    if (CV_LOG_ON(CV_LOG_DETAIL)) logDetail(cvLog, "cv_common: corvidShouldHandleRequest: Not Corvid Request.");
    if (config) corvidReleaseConfig(config);
    return CV_RC_NO_ROUTE;
}
