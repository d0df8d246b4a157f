// cv_route: routes and their group names and references.
#include "cv_route.h"

#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "cv_server_group.h"
#include "cv_uri_group.h"
#include "cv_vhost_group.h"
#include "lib_string.h"

namespace {

// A null pointer passed to a %s conversion is undefined behaviour, so the trace lines below pass
// group names through here first.
const char* orNull(const char* s) { return s ? s : "(null)"; }

}  // namespace

CVRoute* routeCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_route: routeCreate: Creating the route");
    // The zeroed memory makes every name and group reference start as null, so a route can be read
    // or destroyed before any setter has run.
    CVRoute* route = static_cast<CVRoute*>(calloc(1, sizeof(CVRoute)));
    if (!route) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_route: routeCreate: Failed to create route");
        return nullptr;
    }
    return route;
}

int routeSetVhostGroupName(CVRoute* route, const char* name)
{
    // The address of the field is passed so that the helper can replace the pointer itself; its
    // result is returned unchanged, while a null route gives 0.
    return route ? stringReplaceCopyNonNull(&route->vhostGroupName, name) : 0;
}
int routeSetUriGroupName(CVRoute* route, const char* name)
{
    return route ? stringReplaceCopyNonNull(&route->uriGroupName, name) : 0;
}
int routeSetServerGroupName(CVRoute* route, const char* name)
{
    return route ? stringReplaceCopyNonNull(&route->serverGroupName, name) : 0;
}

int routeSetVhostGroup(CVRoute* route, CVVhostGroup* group)
{
    // Tested before the route, so a null group is logged even when the route is null too. A
    // refused call leaves the earlier reference in place, so this setter cannot put a route back
    // to "any host".
    if (!group) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route");
        return 0;
    }
    if (!route) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_route: routeSetVhostGroup: Setting the vhost group %s", orNull(vhostGroupGetName(group)));
    // Only the pointer is kept, so the group must outlive its use through the route. The stored
    // group name is neither compared nor updated.
    route->vhostGroup = group;
    return 1;
}

int routeSetUriGroup(CVRoute* route, CVUriGroup* group)
{
    if (!group) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_route: routeSetUriGroup: Attempted to set a NULL uri group for route");
        return 0;
    }
    if (!route) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_route: routeSetUriGroup: Setting the uri group %s", orNull(uriGroupGetName(group)));
    route->uriGroup = group;
    return 1;
}

int routeSetServerGroup(CVRoute* route, CVServerGroup* group)
{
    // Returns 0 for either null argument, but only a null group is logged.
    if (!group) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_route: routeSetServerGroup: Attempted to set a NULL server group for route");
        return 0;
    }
    if (!route) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_route: routeSetServerGroup: Setting the server group %s",
                 orNull(serverGroupGetName(group)));
    route->serverGroup = group;
    return 1;
}

// The text still belongs to the route: it must not be freed by the caller, nor used after the name
// is replaced or the route destroyed.
const char* routeGetVhostGroupName(const CVRoute* route) { return route ? route->vhostGroupName : nullptr; }
const char* routeGetUriGroupName(const CVRoute* route) { return route ? route->uriGroupName : nullptr; }
const char* routeGetServerGroupName(const CVRoute* route) { return route ? route->serverGroupName : nullptr; }
// Null means either no route or no group set; callers that must tell these apart have to check the
// route first.
CVVhostGroup* routeGetVhostGroup(const CVRoute* route) { return route ? route->vhostGroup : nullptr; }
CVUriGroup* routeGetUriGroup(const CVRoute* route) { return route ? route->uriGroup : nullptr; }
CVServerGroup* routeGetServerGroup(const CVRoute* route) { return route ? route->serverGroup : nullptr; }

int routeDestroy(CVRoute* route)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_route: routeDestroy: Destroying the route");
    // Destroying a null route counts as success.
    if (!route) return 1;
    // The names go before the route that holds their pointers; free ignores those never set.
    free(route->vhostGroupName);
    free(route->uriGroupName);
    free(route->serverGroupName);
    free(route);
    return 1;
}
