// cv_route_match: choosing the route, and so the server group, for a
// request by scoring its host, port and URI against the routes.  The
// generation's route index (cv_route_index) finds the winner; the walk
// over every route here is the reference it agrees with, and it serves
// when a generation has no index or trace logging is on (it logs every
// comparison).  Matching reads only the configuration and the request and
// allocates nothing, so any number of requests match at once without a
// lock.
#pragma once

#include "cv_route_index.h"

struct CVConfig;
struct CVRequest;
struct CVRequestInfo;
struct CVVhostGroup;
struct CVUriGroup;

// The port to match virtual hosts against: the physical port of the
// connection when `config` says so, else the port of the Host header.
// `config` is the generation the caller holds a reference to.
int corvidPortNumberForMatching(const CVRequestInfo* reqInfo, CVConfig* config);

// 1 when some virtual host of the group accepts host:port (a null group
// accepts everything without scoring); the best virtual host's score and
// exact-match count are added to the counters.
int corvidVhostMatch(CVVhostGroup* vhostGroup, const char* host, int port, int* score, int* exactMatch);

// 1 when some URI of the group accepts `uri` (a null group accepts
// everything without scoring); adds the best URI's counts and stores its
// affinity cookie and URL identifier names.  Text from the first ';' on
// is ignored: the URI is cut there for the match and restored after.
int corvidUriMatch(CVUriGroup* uriGroup, char* uri, int* score, int* exactMatch, char** affinityCookie,
                   char** affinityURL);

// The reference: scores every route of `config` in matching order.  1
// with the best route in *best (higher score, then higher exact-match
// count, then the earlier route), 0 when no route scores.
int corvidMatchRouteWalk(CVConfig* config, const char* host, int port, char* uri, CVRouteMatch* best);

// The same answer through the generation's index, falling back to the
// walk when there is none, when trace logging is on, or when the index
// cannot answer.  `trace` (may be null) receives the candidates the index
// considered.
int corvidMatchRoute(CVConfig* config, const char* host, int port, char* uri, CVRouteMatch* best,
                     CVRouteIndexTrace trace, void* context);

// Best route for the request in the generation it holds (request->config):
// CV_RC_OK with serverGroup, vhostGroup and the affinity names stored in
// the request, CV_RC_NO_ROUTE when nothing matches, CV_RC_BAD_REQUEST
// when the best route has no server group.
int corvidFindServerGroup(CVRequest* request);

// CV_RC_OK when some route matches the request, CV_RC_NO_ROUTE otherwise.
// Takes and releases its own configuration reference; may reload.
int corvidShouldHandleRequest(CVRequestInfo* reqInfo);
