// cv_route_index: finds the route for a request without scoring every
// route.  Built once per configuration generation, after its routes are
// resolved, and owned by it; afterwards only read, by any number of
// requests at once without a lock.
//
// The answer is always the one the linear walk of cv_route_match gives
// (same route, scores, affinity names, order among equals): the index
// only narrows which patterns are tried, and every pattern it keeps is
// confirmed with the same matcher the walk uses.
//   - Host names: exact names in a hash table, the others by their literal
//     prefix or suffix (ignoring case); "*:port" virtual hosts by port.
//   - URIs: exact paths in a hash table, the others by their literal prefix
//     or suffix; patterns with neither ("*x*") in a short list tried for
//     every request.
//   - Routes: the first route of each (virtual-host group, URI group) pair,
//     reached from the groups that matched.
// When one side matches too many groups to keep on the stack, the routes
// reachable from the other side are scored group by group; when both do,
// the caller walks (result -1).  Nothing is allocated while matching.
#pragma once

struct CVConfig;
struct CVRoute;
struct CVRouteIndex;

// The route a request gets, as matching ranks the routes.
struct CVRouteMatch {
    CVRoute* route;        // null when no route scores
    int routeNumber;       // 1-based position in matching order (the route defined last is 1)
    int score;             // virtual-host score plus URI score
    int exactMatch;        // the same for the exact-match counts
    char* affinityCookie;  // of the best URI; null for a route without a URI group
    char* affinityURL;
};

// Receives one line per candidate the index considered (virtual hosts and
// URIs it confirmed or refused, routes it ranked), for the configuration
// checker.  Lines hold configuration text only, never request text.
typedef void (*CVRouteIndexTrace)(void* context, const char* line);

// The index of `config`'s resolved routes; null when memory runs out (the
// routes are then matched by the walk).
CVRouteIndex* routeIndexCreate(CVConfig* config);
int routeIndexDestroy(CVRouteIndex* index);

// 1 with the best route in *match, 0 when no route scores, -1 when the
// request matches more groups than the index keeps on the stack on both
// sides (*match is then empty and the walk must answer).  `port` is the
// port for matching; `uri` is cut at ';' while it is matched and restored.
int routeIndexFind(const CVRouteIndex* index, const char* host, int port, char* uri, CVRouteMatch* match,
                   CVRouteIndexTrace trace, void* context);

// 1 when some route accepts the request, scored or not (a route without
// groups accepts every request), 0 when none does, -1 as above.
int routeIndexAnyRoute(const CVRouteIndex* index, const char* host, int port, char* uri);
