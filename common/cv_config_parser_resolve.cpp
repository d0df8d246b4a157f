// cv_config_parser_resolve: what the end of the Config element does: look
// up the groups that routes name, add the exact-match URIs for "/x/*",
// turn the primary and backup name lists into server lists, and index the
// routes.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_route.h"
#include "cv_route_index.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost_group.h"

namespace cvparser {

namespace {

// Group names to groups, for resolving every route in one pass.  The
// lists iterate last-defined first and the first entry of a name is kept,
// so that, as with the configuration's own lookups, the group defined
// last wins.
template <class Group> using NameTable = std::unordered_map<std::string_view, Group*>;

template <class Group, class First, class Next, class GetName>
bool fillNames(NameTable<Group>& table, CVConfig* config, First first, Next next, GetName getName)
{
    try {
        void* it = nullptr;
        for (Group* g = first(config, &it); g != nullptr; g = next(config, &it))
            if (const char* name = getName(g)) table.emplace(name, g);
        return true;
    } catch (...) {
        table.clear();
        return false;
    }
}

// The group of that name.  A name without a group goes to the
// configuration's lookup, which logs the failure; so does every name
// when the table could not be made.
template <class Group, class Lookup>
Group* findGroup(const NameTable<Group>* table, CVConfig* config, const char* name, Lookup lookup,
                 const char* traceFormat)
{
    if (table != nullptr) {
        auto it = table->find(name);
        if (it != table->end()) {
            if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, traceFormat, name);
            return it->second;
        }
    }
    return lookup(config, name);
}

}  // namespace

int resolveConfigRoutes(CVConfigParser* p)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config_parser: resolveConfigRoutes: Resolving the routes");
    CVConfig* config = p->config;
    NameTable<CVVhostGroup> vhostNames;
    NameTable<CVUriGroup> uriNames;
    NameTable<CVServerGroup> serverNames;
    const bool haveVhostNames = fillNames(vhostNames, config, configGetFirstVhostGroup, configGetNextVhostGroup,
                                          [](CVVhostGroup* g) { return vhostGroupGetName(g); });
    const bool haveUriNames = fillNames(uriNames, config, configGetFirstUriGroup, configGetNextUriGroup,
                                        [](CVUriGroup* g) { return uriGroupGetName(g); });
    const bool haveServerNames = fillNames(serverNames, config, configGetFirstServerGroup, configGetNextServerGroup,
                                           [](CVServerGroup* g) { return serverGroupGetName(g); });

    void* it = nullptr;
    for (CVRoute* route = configGetFirstRoute(config, &it); route != nullptr; route = configGetNextRoute(config, &it)) {
        const char* name = routeGetVhostGroupName(route);
        if (name != nullptr &&
            !routeSetVhostGroup(route,
                                findGroup(haveVhostNames ? &vhostNames : nullptr, config, name, configGetVhostGroup,
                                          "cv_config: configGetVhostGroup: Getting vhost group %s"))) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: resolveConfigRoutes: Failed to set the vhost group");
            noteFailure(p, "a Route names VirtualHostGroup \"%s\", which is not defined", name);
            p->failLine = 0;  // found at the end of the file, not at the route
            p->status = CV_PARSE_INVALID;
            return 0;
        }
        name = routeGetUriGroupName(route);
        if (name != nullptr &&
            !routeSetUriGroup(route,
                              findGroup(haveUriNames ? &uriNames : nullptr, config, name, configGetUriGroup,
                                        "cv_config: configGetUriGroup: Getting uri group %s"))) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: resolveConfigRoutes: Failed to set the uri group");
            noteFailure(p, "a Route names UriGroup \"%s\", which is not defined", name);
            p->failLine = 0;  // found at the end of the file, not at the route
            p->status = CV_PARSE_INVALID;
            return 0;
        }
        name = routeGetServerGroupName(route);
        if (name != nullptr &&
            !routeSetServerGroup(route,
                                 findGroup(haveServerNames ? &serverNames : nullptr, config, name, configGetServerGroup,
                                           "cv_config: configGetServerGroup: Getting server group %s"))) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: resolveConfigRoutes: Failed to set the server group");
            noteFailure(p, "a Route names ServerGroup \"%s\", which is not defined", name);
            p->failLine = 0;  // found at the end of the file, not at the route
            p->status = CV_PARSE_INVALID;
            return 0;
        }
    }
    return 1;
}

void buildRouteIndex(CVConfigParser* p) { configSetRouteIndex(p->config, routeIndexCreate(p->config)); }

namespace {

bool needsExactMatchUri(const char* name)
{
    if (name == nullptr) return false;
    size_t len = strlen(name);
    return len >= 2 && name[len - 2] == '/' && name[len - 1] == '*';
}

// `targets` is scratch space kept across groups, so that one walk over
// each group's URIs finds them without an allocation per group.
int addExactMatchUrisToGroup(CVUriGroup* group, std::vector<CVUri*>& targets)
{
    // The URIs to extend are taken before any is added, so that a new URI
    // (itself ending in "/*") is not extended again.
    targets.clear();
    try {
        void* it = nullptr;
        for (CVUri* uri = uriGroupGetFirstUri(group, &it); uri != nullptr; uri = uriGroupGetNextUri(group, &it))
            if (needsExactMatchUri(uriGetName(uri))) targets.push_back(uri);
    } catch (...) {
        return 0;
    }
    const size_t n = targets.size();
    int ok = 1;
    for (size_t i = 0; i < n && ok; i++) {
        const char* name = uriGetName(targets[i]);
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_config_parser: addExactMatchUris: Adding exact match URI for |%s|", name);
        char* exact = strndup(name, strlen(name) - 2);
        CVUri* uri = exact != nullptr ? uriCreate() : nullptr;
        if (uri == nullptr) {
            free(exact);
            ok = 0;
            break;
        }
        // "/*" gives an empty name, which compiles to no pattern and so
        // never matches; the URI is kept all the same.
        uriSetName(uri, exact);
        free(exact);
        if (!uriSetAffinityCookie(uri, uriGetAffinityCookie(targets[i])) || !uriGroupAddUri(group, uri)) {
            uriDestroy(uri);
            ok = 0;
        }
    }
    return ok;
}

// The group's servers by name ignoring case, the first in the group's
// order kept for a name given twice (as a walk of the group finds it).
// Empty when memory runs out; names are then looked up by walking.
using ServerNames = std::unordered_map<std::string, CVServer*>;

std::string foldName(const char* name)
{
    std::string folded(name);
    for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return folded;
}

ServerNames serverNames(CVServerGroup* group)
{
    ServerNames names;
    try {
        void* it = nullptr;
        for (CVServer* s = serverGroupGetFirstServer(group, &it); s != nullptr;
             s = serverGroupGetNextServer(group, &it))
            if (serverGetName(s) != nullptr) names.emplace(foldName(serverGetName(s)), s);
    } catch (...) {
        names.clear();
    }
    return names;
}

CVServer* findServer(CVServerGroup* group, const ServerNames& names, const char* name)
{
    if (!names.empty()) {
        try {
            auto found = names.find(foldName(name));
            return found != names.end() ? found->second : nullptr;
        } catch (...) {
            // fall through to the walk
        }
    }
    void* it = nullptr;
    for (CVServer* s = serverGroupGetFirstServer(group, &it); s != nullptr; s = serverGroupGetNextServer(group, &it))
        if (serverGetName(s) != nullptr && strcasecmp(serverGetName(s), name) == 0) return s;
    return nullptr;
}

// The servers of the group named by a list of names, in the order of the
// names; null when the list cannot be created.
CVList* convertNameListToServerList(CVServerGroup* group, const ServerNames& serversByName, CVList* names, int* count)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config_parser: convertNameListToServerList: Converting list of server names to servers");
    *count = 0;
    CVList* servers = listCreate();
    if (servers == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_config_parser: convertNameListToServerList: Failed to create the return list");
        return nullptr;
    }
    const char* groupName = serverGroupGetName(group) ? serverGroupGetName(group) : "(null)";
    CVListIterator nameIt = nullptr;
    for (void* n = listGetHead(names, &nameIt); n != nullptr; n = listGetNext(names, &nameIt)) {
        const char* name = static_cast<const char*>(n);
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_config_parser: convertNameListToServerList: Looking for %s in server group %s", name,
                     groupName);
        CVServer* found = findServer(group, serversByName, name);
        if (found == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: converNameListToServerList: Failed to find server %s", name);
            continue;
        }
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_config_parser: convertNameListToServerList: Adding %s to the list", name);
        if (!listAddToTail(servers, found)) {
            listDestroy(servers);
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: convertNameListToServerList: Failed to create the return list");
            *count = 0;
            return nullptr;
        }
        (*count)++;
    }
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config_parser: convertNameListToServerList: Resolved %d servers", *count);
    return servers;
}

}  // namespace

int addExactMatchUris(CVConfigParser* p)
{
    std::vector<CVUri*> targets;
    void* it = nullptr;
    for (CVUriGroup* group = configGetFirstUriGroup(p->config, &it); group != nullptr;
         group = configGetNextUriGroup(p->config, &it)) {
        if (!addExactMatchUrisToGroup(group, targets)) {
            p->status = CV_PARSE_NO_RESOURCES;
            return 0;
        }
    }
    return 1;
}

int resolveServerLists(CVConfigParser* p)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config_parser : resolveServerLists: Resolving the server lists");
    void* it = nullptr;
    for (CVServerGroup* group = configGetFirstServerGroup(p->config, &it); group != nullptr;
         group = configGetNextServerGroup(p->config, &it)) {
        CVList* primary = serverGroupGetPrimaryServerNames(group);
        CVList* backup = serverGroupGetBackupServerNames(group);
        if (primary == nullptr && backup == nullptr) continue;
        const ServerNames serversByName = serverNames(group);
        if (primary != nullptr) {
            int count = 0;
            CVList* servers = convertNameListToServerList(group, serversByName, primary, &count);
            serverGroupSetPrimaryServerList(group, servers, count);
        }
        if (backup != nullptr) {
            int count = 0;
            CVList* servers = convertNameListToServerList(group, serversByName, backup, &count);
            serverGroupSetBackupServerList(group, servers, count);
        }
    }
    return 1;
}

}  // namespace cvparser
