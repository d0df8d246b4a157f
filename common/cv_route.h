// cv_route: a route joins a virtual-host group, a URI group and a server
// group.  The names come from the file; the group references are filled
// in when the parser resolves the configuration and are not owned.
#pragma once

struct CVVhostGroup;
struct CVUriGroup;
struct CVServerGroup;

struct CVRoute {
    char* vhostGroupName;      // owned; null when absent
    char* uriGroupName;        // owned; null when absent
    char* serverGroupName;     // owned; null when absent
    CVVhostGroup* vhostGroup;  // null: any host
    CVUriGroup* uriGroup;      // null: any URI
    CVServerGroup* serverGroup;
};

CVRoute* routeCreate();
int routeSetVhostGroupName(CVRoute* route, const char* name);
int routeSetUriGroupName(CVRoute* route, const char* name);
int routeSetServerGroupName(CVRoute* route, const char* name);
int routeSetVhostGroup(CVRoute* route, CVVhostGroup* group);
int routeSetUriGroup(CVRoute* route, CVUriGroup* group);
int routeSetServerGroup(CVRoute* route, CVServerGroup* group);
const char* routeGetVhostGroupName(const CVRoute* route);
const char* routeGetUriGroupName(const CVRoute* route);
const char* routeGetServerGroupName(const CVRoute* route);
CVVhostGroup* routeGetVhostGroup(const CVRoute* route);
CVUriGroup* routeGetUriGroup(const CVRoute* route);
CVServerGroup* routeGetServerGroup(const CVRoute* route);
// Frees the names only; the groups belong to the configuration.
int routeDestroy(CVRoute* route);
