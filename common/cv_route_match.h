// cv_route_match: choosing the route, and so the server group, for a
// request by scoring its host, port and URI against every route.
// Matching reads only the configuration and the request and allocates
// nothing, so any number of requests match at once without a lock.
#pragma once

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

// Best route for the request in the generation it holds (request->config):
// CV_RC_OK with serverGroup, vhostGroup and the affinity names stored in
// the request, CV_RC_NO_ROUTE when nothing matches, CV_RC_BAD_REQUEST
// when the best route has no server group.
int corvidFindServerGroup(CVRequest* request);

// CV_RC_OK when some route matches the request, CV_RC_NO_ROUTE otherwise.
// Takes and releases its own configuration reference; may reload.
int corvidShouldHandleRequest(CVRequestInfo* reqInfo);
