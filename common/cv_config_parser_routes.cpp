// cv_config_parser_routes: virtual hosts, trusted proxies, URIs, routes and
// the request-metrics elements.
#include <cstring>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_route.h"
#include "cv_tproxy.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_nvpair.h"

namespace cvparser {

// Builds a virtual host group from its start tag, following the pattern of the start handlers that
// create an object: create it, park it in the parser's cur pointer, set the matching owns flag,
// then apply the attributes. The end handler attaches the finished object to its parent and clears
// the flag. A failing start handler sets p->status and returns 0.
int handleVhostGroupStart(CVConfigParser* p, CVList* attributes)
{
    // Must run before curVhostGroup is overwritten below: a group still held there, because its
    // hand-over failed or never happened, would otherwise lose this pointer to it.
    retireCurrent(p, KIND_VHOST_GROUP);
    CVVhostGroup* group = vhostGroupCreate();
    if (group == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curVhostGroup = group;
    // Ownership is recorded before the attributes are read, so the early return in the loop needs
    // no cleanup: the half-filled group is still reachable through the parser.
    p->ownsVhostGroup = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        if (nameIs(nvpairGetName(a), "Name") && !vhostGroupSetName(group, nvpairGetValue(a))) {
            p->status = CV_PARSE_NO_RESOURCES;
            return 0;
        }
    }
    return 1;
}

int handleVhostGroupEnd(CVConfigParser* p)
{
    // With nothing left to hand over this is a success, so a repeated call cannot add the same
    // group twice.
    if (!p->ownsVhostGroup || p->curVhostGroup == nullptr) return 1;
    if (!configAddVhostGroup(p->config, p->curVhostGroup)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    // Only the flag changes; curVhostGroup keeps pointing at the group, which now belongs to the
    // configuration. Whether the parser must release it is therefore told by the flag, not by the
    // pointer.
    p->ownsVhostGroup = 0;
    return 1;
}

int handleVhostStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_VHOST);
    CVVhost* vhost = vhostCreate();
    if (vhost == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curVhost = vhost;
    p->ownsVhost = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        // A refused name leaves the virtual host without a host name.
        if (nameIs(nvpairGetName(a), "Name")) vhostSetHostname(vhost, nvpairGetValue(a));
    }
    return 1;
}

// Attaches the virtual host to the group in curVhostGroup. A refused add is treated like a missing
// group: the flag stays set and the parse goes on.
int handleVhostEnd(CVConfigParser* p)
{
    if (!p->ownsVhost || p->curVhost == nullptr) return 1;
    // Without an enclosing group the virtual host stays with the parser
    // and is released with it.
    if (p->curVhostGroup != nullptr && vhostGroupAddVhost(p->curVhostGroup, p->curVhost)) p->ownsVhost = 0;
    return 1;
}

// Takes nothing from its attributes; the group gets its members from handleTproxyEnd, which finds
// it through curTproxyGroup.
int handleTproxyGroupStart(CVConfigParser* p, CVList* /*attributes*/)
{
    retireCurrent(p, KIND_TPROXY_GROUP);
    CVTproxyGroup* group = tproxyGroupCreate();
    if (group == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curTproxyGroup = group;
    p->ownsTproxyGroup = 1;
    return 1;
}

int handleTproxyGroupEnd(CVConfigParser* p)
{
    if (!p->ownsTproxyGroup || p->curTproxyGroup == nullptr) return 1;
    // On failure the flag is left set, so the group still has exactly one owner, the parser.
    if (!configAddTproxyGroup(p->config, p->curTproxyGroup)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->ownsTproxyGroup = 0;
    return 1;
}

int handleTproxyStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_TPROXY);
    CVTproxy* tproxy = tproxyCreate();
    if (tproxy == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curTproxy = tproxy;
    p->ownsTproxy = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        if (nameIs(nvpairGetName(a), "Name") && !tproxySetHostname(tproxy, nvpairGetValue(a))) {
            // The proxy is dropped; its end tag fails the parse.
            tproxyDestroy(tproxy);
            // Pointer and flag are cleared together because the object is gone: a pointer left
            // behind would dangle, and the null is what handleTproxyEnd recognises a dropped proxy
            // by.
            p->curTproxy = nullptr;
            p->ownsTproxy = 0;
            return 1;
        }
    }
    return 1;
}

int handleTproxyEnd(CVConfigParser* p)
{
    // This test has to precede the ownership test. Dropping a proxy also clears ownsTproxy, so
    // asking about ownership first would return 1 and hide the drop.
    if (p->curTproxy == nullptr) return 0;  // dropped: its name could not be set
    if (!p->ownsTproxy) return 1;
    if (p->curTproxyGroup == nullptr) return 1;  // stays with the parser
    // Unlike a virtual host or URI, a proxy that its group refuses ends the parse.
    if (!tproxyGroupAddTproxy(p->curTproxyGroup, p->curTproxy)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->ownsTproxy = 0;
    return 1;
}

int handleUriGroupStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_URI_GROUP);
    CVUriGroup* group = uriGroupCreate();
    if (group == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curUriGroup = group;
    p->ownsUriGroup = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        // This name is the key by which resolveConfigRoutes later matches a route's UriGroup
        // attribute. Attributes other than Name are ignored.
        if (nameIs(nvpairGetName(a), "Name") && !uriGroupSetName(group, nvpairGetValue(a))) {
            p->status = CV_PARSE_NO_RESOURCES;
            return 0;
        }
    }
    return 1;
}

int handleUriGroupEnd(CVConfigParser* p)
{
    if (!p->ownsUriGroup || p->curUriGroup == nullptr) return 1;
    if (!configAddUriGroup(p->config, p->curUriGroup)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->ownsUriGroup = 0;
    return 1;
}

// Creates a URI and applies its attributes. The setters' results are not checked, so only a failed
// creation stops the parse here.
int handleUriStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_URI);
    CVUri* uri = uriCreate();
    if (uri == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curUri = uri;
    p->ownsUri = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        if (nameIs(name, "Name")) {
            uriSetName(uri, value);
        } else if (nameIs(name, "AffinityCookie")) {
            uriSetAffinityCookie(uri, value);
        } else if (nameIs(name, "AffinityURLIdentifier")) {
            uriSetAffinityURL(uri, value);
        }
    }
    return 1;
}

int handleUriEnd(CVConfigParser* p)
{
    if (!p->ownsUri || p->curUri == nullptr) return 1;
    // Ownership moves only if there is a group and it accepts the URI. Otherwise the URI stays
    // with the parser, and addExactMatchUris, which walks the groups, does not see it.
    if (p->curUriGroup != nullptr && uriGroupAddUri(p->curUriGroup, p->curUri)) p->ownsUri = 0;
    return 1;
}

// Records group names only, without looking them up, so a route may come before the groups it
// names. resolveConfigRoutes turns the names into groups once the whole Config element has been
// read.
int handleRouteStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_ROUTE);
    CVRoute* route = routeCreate();
    if (route == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curRoute = route;
    p->ownsRoute = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        // Starts as success so that an attribute matching none of the names below is skipped
        // rather than failing the route.
        int ok = 1;
        if (nameIs(name, "VirtualHostGroup")) {
            ok = routeSetVhostGroupName(route, value);
        } else if (nameIs(name, "UriGroup")) {
            // Both spellings feed the same setter, called in attribute order if a route gives
            // both.
            ok = routeSetUriGroupName(route, value);
        } else if (nameIs(name, "ServerGroup") || nameIs(name, "ServerCluster")) {
            ok = routeSetServerGroupName(route, value);
        }
        if (!ok) {
            p->status = CV_PARSE_INVALID;
            return 0;
        }
    }
    return 1;
}

int handleRouteEnd(CVConfigParser* p)
{
    if (!p->ownsRoute || p->curRoute == nullptr) return 1;
    // The route enters the configuration still unresolved. It must be added to be resolved at all,
    // since resolveConfigRoutes walks the configuration's routes; a group name that was not given
    // is skipped there.
    if (!configAddRoute(p->config, p->curRoute)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->ownsRoute = 0;
    return 1;
}

// Hands each recognised setting to its setter as raw text. A refused value makes the file invalid,
// whereas a failed creation is reported as a lack of resources.
int handleReqMetricsStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_REQ_METRICS);
    CVReqMetrics* rm = reqMetricsCreate();
    if (rm == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curReqMetrics = rm;
    p->ownsReqMetrics = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        int ok = 1;
        if (nameIs(name, "rmEnabled")) {
            ok = reqMetricsSetRmEnabled(rm, value);
        } else if (nameIs(name, "armEnabled")) {
            ok = reqMetricsSetArmEnabled(rm, value);
        } else if (nameIs(name, "loggingEnabled")) {
            ok = reqMetricsSetLogEnabled(rm, value);
        } else if (nameIs(name, "traceLevel")) {
            ok = reqMetricsSetTraceLevel(rm, value);
        }
        if (!ok) {
            p->status = CV_PARSE_INVALID;
            return 0;
        }
    }
    return 1;
}

int handleReqMetricsEnd(CVConfigParser* p)
{
    if (!p->ownsReqMetrics || p->curReqMetrics == nullptr) return 1;
    // A second RequestMetrics element replaces the first; the first stays
    // with the parser (filter lists may still refer to it) and is released
    // with it.
    CVReqMetrics* previous = configGetReqMetrics(p->config);
    // The old object has to be fetched before configSetReqMetrics replaces it. The comparison
    // keeps the object being installed from also being filed as an orphan, which would give it two
    // owners.
    if (previous != nullptr && previous != p->curReqMetrics) keepOrphan(p, KIND_REQ_METRICS, previous);
    configSetReqMetrics(p->config, p->curReqMetrics);
    p->ownsReqMetrics = 0;
    // Reading the object after the hand-over is fine: clearing the flag gives up the duty to
    // release it, not access to it.
    reqMetricsPrintConfig(p->curReqMetrics);
    return 1;
}

// Creates a filter list and makes it current, so that handleRmFilterValuesStart can add the
// individual values to it before the end tag hands it over.
int handleRmFiltersStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_RM_FILTER);
    ReqMetricsFilterConfig* filter = reqMetricsFilterConfigCreate();
    if (filter == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curRmFilter = filter;
    p->ownsRmFilter = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        int ok = 1;
        if (nameIs(name, "type")) {
            ok = reqMetricsSetFiltersType(filter, value);
        } else if (nameIs(name, "enable")) {
            ok = reqMetricsSetFiltersEnable(filter, value);
        }
        if (!ok) {
            p->status = CV_PARSE_INVALID;
            return 0;
        }
    }
    return 1;
}

// Passes the list to the current request metrics object. Without one, or if the add is refused,
// the parser keeps the list and the parse continues.
int handleRmFiltersEnd(CVConfigParser* p)
{
    if (!p->ownsRmFilter || p->curRmFilter == nullptr) return 1;
    // Once handed over, the settings object frees the list.
    if (p->curReqMetrics != nullptr && reqMetricsAddFilterConfig(p->curReqMetrics, p->curRmFilter)) p->ownsRmFilter = 0;
    return 1;
}

// Adds one value to the filter list in curRmFilter, so it belongs between the start and end of
// that list. It creates no object of its own and hence has no current pointer or flag to maintain.
int handleRmFilterValuesStart(CVConfigParser* p, CVList* attributes)
{
    // No attribute list means nothing to add, which counts as success.
    if (attributes == nullptr) return 1;
    const char* value = nullptr;
    // A value whose enable attribute is missing is added as not enabled.
    int enable = 0;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        if (nameIs(name, "value")) {
            value = nvpairGetValue(a);
        } else if (nameIs(name, "enable")) {
            enable = isTrue(nvpairGetValue(a)) ? 1 : 0;
        }
    }
    // Called after the loop because value and enable may come in either order and are needed
    // together. If an attribute is repeated, its last occurrence counts; if value is missing, null
    // is passed and the callee's result decides.
    if (!reqMetricsAddFilterValue(p->curRmFilter, value, enable)) {
        p->status = CV_PARSE_INVALID;
        return 0;
    }
    return 1;
}

}  // namespace cvparser
