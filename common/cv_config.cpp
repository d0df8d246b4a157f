// cv_config: the configuration object, its member lists and settings.
#include "cv_config.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cv_config_iter.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_reqmetrics.h"
#include "cv_route.h"
#include "cv_route_index.h"
#include "cv_server_group.h"
#include "cv_tproxy.h"
#include "cv_uri_group.h"
#include "cv_vhost_group.h"
#include "lib_security_config.h"
#include "lib_string.h"

namespace {
// Configuration-level properties outlive their generation: process-wide
// settings (the install root) point at their values.  A destroyed
// generation hands its properties over to this list, which lives until
// the process ends.
std::mutex retainedPropertiesMutex;
// Null until the first generation with a property list is destroyed; retainedPropertiesMutex
// guards both its creation and every append.
CVList* retainedProperties = nullptr;

// Appends each property pointer to the process-wide list and leaves the source list as it was. The
// caller then destroys the source list, which has no destroy function, so only the list goes and
// the properties stay.
void retainProperties(CVList* properties)
{
    // std::mutex::lock may throw, and destroying a configuration has to go on regardless, so the
    // exception ends here.
    try {
        std::lock_guard<std::mutex> guard(retainedPropertiesMutex);
        // If this creation fails, the list stays null, the loop below adds nothing, and the next
        // call tries again.
        if (!retainedProperties) retainedProperties = listCreate();
        CVListIterator it = nullptr;
        for (void* p = listGetHead(properties, &it); p; p = listGetNext(properties, &it)) {
            if (retainedProperties) listAddToTail(retainedProperties, p);
        }
    } catch (...) {
        // Locking failed: the properties stay allocated, unlisted.
    }
}
}  // namespace

// Held outside CVConfig, so creating or destroying a generation does not change it.
int killWebServerStartUpx = 0;

namespace {

// Upper bound applied by configSetMaximumHeaders: a larger request is cut to this value, not
// refused.
constexpr int kMaxHeadersCap = 4000;

// The lists hold void pointers, so each of these adapters casts a member back to its type and
// calls the matching destroy function. The cast is unchecked: an adapter must be set only on the
// list that holds its type.
int destroyVhostGroupObj(void* o) { return vhostGroupDestroy(static_cast<CVVhostGroup*>(o)); }
int destroyUriGroupObj(void* o) { return uriGroupDestroy(static_cast<CVUriGroup*>(o)); }
int destroyRouteObj(void* o) { return routeDestroy(static_cast<CVRoute*>(o)); }
int destroyServerGroupObj(void* o) { return serverGroupDestroy(static_cast<CVServerGroup*>(o)); }
int destroyTproxyGroupObj(void* o) { return tproxyGroupDestroy(static_cast<CVTproxyGroup*>(o)); }
int destroySecurityConfigObj(void* o) { return htsecurityConfigDestroy(static_cast<HTSecurityConfig*>(o)); }

}  // namespace

// Returns a complete configuration with its defaults, or null when any allocation fails; there is
// no half-built result. It starts with no references and without refs, so every reference is
// counted in referenceCount until refs is set.
CVConfig* configCreate()
{
    // The zeroing matters twice: configDestroy can tell by a null pointer what was not created
    // yet, and every setting that gets no default below starts at 0.
    CVConfig* config = static_cast<CVConfig*>(calloc(1, sizeof(CVConfig)));
    if (!config) return nullptr;

    config->vhostGroups = listCreate();
    config->tproxyGroup = listCreate();
    config->uriGroups = listCreate();
    config->serverGroups = listCreate();
    config->routes = listCreate();
    config->properties = listCreate();
    config->SSLenvirons = listCreate();
    // One check after all seven attempts is enough, because configDestroy skips the lists that are
    // null. The destroy functions are not set yet at this point, but the lists are still empty.
    if (!config->vhostGroups || !config->tproxyGroup || !config->uriGroups || !config->serverGroups ||
        !config->routes || !config->properties || !config->SSLenvirons) {
        configDestroy(config, 0);
        return nullptr;
    }
    // From here on, destroying one of these lists destroys its members too, which is how the
    // configuration owns them.
    listSetDestroyFunc(config->vhostGroups, destroyVhostGroupObj);
    listSetDestroyFunc(config->tproxyGroup, destroyTproxyGroupObj);
    listSetDestroyFunc(config->uriGroups, destroyUriGroupObj);
    listSetDestroyFunc(config->serverGroups, destroyServerGroupObj);
    listSetDestroyFunc(config->routes, destroyRouteObj);
    listSetDestroyFunc(config->SSLenvirons, destroySecurityConfigObj);
    // properties: no destroy function; their values outlive the generation.

    config->refreshInterval = 60;
    // Uses the same 60 seconds as refreshInterval, so the first file check falls due one minute
    // after creation. Change the two together.
    config->nextStatTime = time(nullptr) + 60;
    config->acceptAllContent = 1;
    config->iisPluginPriority = IIS_HIGH;
    config->whichPort = USE_HOST_PORT;
    // Written directly, without configSetMaximumHeaders, so a new default here must itself stay
    // within kMaxHeadersCap.
    config->MaximumHeaders = 300;
    // Must be exactly 1, as for CertValidate below, since the getters report any other value as
    // off.
    config->autoSecurity = 1;
    config->CertValidate = 1;

    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_config: configCreate: Created a new config at %p", static_cast<void*>(config));
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configCreate %d: SSLenvirons=%p\n", 155, static_cast<void*>(config->SSLenvirons));
    return config;
}

// Frees the configuration and all it owns except the properties. It does not look at the reference
// count or the dead flag: the caller must know that no request still uses this generation. Also
// copes with a configuration that configCreate could not finish; null is accepted and gives 1.
int configDestroy(CVConfig* config, int reloading)
{
    (void)reloading;
    if (!config) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_config: configDestroy: Destroying the config");
    // The index is built from the routes, so it goes while they still exist.
    routeIndexDestroy(config->routeIndex);
    if (config->routes) listDestroy(config->routes);
    if (config->serverGroups) listDestroy(config->serverGroups);
    if (config->uriGroups) listDestroy(config->uriGroups);
    if (config->vhostGroups) listDestroy(config->vhostGroups);
    if (config->tproxyGroup) listDestroy(config->tproxyGroup);
    if (config->properties) {
        // Must come before the list is destroyed: afterwards nothing would lead to the properties
        // any more, while process-wide settings still point at their values.
        retainProperties(config->properties);
        listDestroy(config->properties);
    }
    if (config->reqMetrics) reqMetricsDestroy(config->reqMetrics);
    free(config->ssl_pkcsdriver);
    if (config->ssl_pkcspassword) {
        // Do not leave the password behind in freed memory.
        volatile char* p = config->ssl_pkcspassword;
        while (*p) *p++ = '\0';
        // The overwriting above goes through a volatile pointer because a compiler may otherwise
        // drop writes to memory that is about to be freed. It stops at the terminator, so it
        // covers the text of the string.
        free(config->ssl_pkcspassword);
    }
    if (config->SSLenvirons) listDestroy(config->SSLenvirons);
    // refs is a C++ object and needs delete, while the configuration itself came from calloc and
    // needs free. As free runs no destructors, each owned member has to be released by hand before
    // it.
    delete config->refs;
    free(config);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_config: configDestroy: Destroyed the config");
    return 1;
}

// --- members -------------------------------------------------------------

int configAddVhostGroup(CVConfig* config, CVVhostGroup* group)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configAddVhostGroup: Adding vhost group %s",
                 group ? vhostGroupGetName(group) : "(null)");
    // Checked after the trace line, so a call with a null argument still shows up in the log.
    if (!config || !group) return 0;
    // On 1 the configuration owns the group and destroys it with itself; on 0 the group stays with
    // the caller. The other add functions for groups and routes follow the same rule.
    return listAdd(config->vhostGroups, group) ? 1 : 0;
}

int configAddUriGroup(CVConfig* config, CVUriGroup* group)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configAddUriGroup: Adding uri group %s", group ? uriGroupGetName(group) : "(null)");
    if (!config || !group) return 0;
    return listAdd(config->uriGroups, group) ? 1 : 0;
}

int configAddServerGroup(CVConfig* config, CVServerGroup* group)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        // A group may have no name, and passing null for %s is undefined, so the text "(null)"
        // stands in for it.
        const char* name = group ? serverGroupGetName(group) : nullptr;
        logTrace(cvLog, "cv_config: configAddServerGroup: Adding server group %s", name ? name : "(null)");
    }
    if (!config || !group) return 0;
    return listAdd(config->serverGroups, group) ? 1 : 0;
}

int configAddRoute(CVConfig* config, CVRoute* route)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config: configAddRoute: Adding route");
    if (!config || !route) return 0;
    return listAdd(config->routes, route) ? 1 : 0;
}

// Unlike the other members, a property is not destroyed with the configuration but moved to the
// retained list, so it must be allocated to last until the process ends.
int configAddProperty(CVConfig* config, CVProperty* property)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config: configAddProperty: Adding property");
    if (!config || !property) return 0;
    return listAdd(config->properties, property) ? 1 : 0;
}

// New members go to the head and configGetTproxyGroup reads only the head, so a second group takes
// the place of the first for lookups. Both stay in the list and are destroyed with it.
int configAddTproxyGroup(CVConfig* config, CVTproxyGroup* group)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config: configAddTproxyGroup: Adding the trusted proxy group");
    if (!config || !group) return 0;
    if (!listAdd(config->tproxyGroup, group)) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configGetTproxyGroup: Added the trusted proxy group config=%p; tproxyGroup=%p",
                 static_cast<void*>(config), static_cast<void*>(group));
    return 1;
}

// Hands the metrics object to the configuration, which destroys it in configDestroy; the caller
// must not free it afterwards.
int configSetReqMetrics(CVConfig* config, CVReqMetrics* reqMetrics)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config: configSetReqMetrics");
    if (!config) return 0;
    config->reqMetrics = reqMetrics;
    return 1;
}

// --- lookup --------------------------------------------------------------

CVVhostGroup* configGetVhostGroup(CVConfig* config, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configGetVhostGroup: Getting vhost group %s", name ? name : "(null)");
    if (config && name) {
        void* it = nullptr;
        for (CVVhostGroup* g = configGetFirstVhostGroup(config, &it); g; g = configGetNextVhostGroup(config, &it)) {
            const char* n = vhostGroupGetName(g);
            // Exact, case-sensitive comparison; groups without a name never match. The walk starts
            // at the head: if "a" is added twice, the group added second is returned.
            if (n && strcmp(n, name) == 0) return g;
        }
    }
    // A null configuration or name ends up here as well as a plain miss. Every miss is logged as
    // an error, so code that merely wants to see which groups exist should iterate instead.
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_config: configGetVhostGroup: Failed to find vhost group for %s", name ? name : "(null)");
    return nullptr;
}

// Same walk and same error line as configGetVhostGroup. The result still belongs to the
// configuration and lives only as long as it does.
CVUriGroup* configGetUriGroup(CVConfig* config, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configGetUriGroup: Getting uri group %s", name ? name : "(null)");
    if (config && name) {
        void* it = nullptr;
        for (CVUriGroup* g = configGetFirstUriGroup(config, &it); g; g = configGetNextUriGroup(config, &it)) {
            const char* n = uriGroupGetName(g);
            if (n && strcmp(n, name) == 0) return g;
        }
    }
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_config: configGetUriGroup: Failed to find uri group for %s", name ? name : "(null)");
    return nullptr;
}

// Walks the list linearly, comparing names, so its cost grows with the number of server groups.
CVServerGroup* configGetServerGroup(CVConfig* config, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configGetServerGroup: Getting server group %s", name ? name : "(null)");
    if (config && name) {
        void* it = nullptr;
        for (CVServerGroup* g = configGetFirstServerGroup(config, &it); g; g = configGetNextServerGroup(config, &it)) {
            const char* n = serverGroupGetName(g);
            if (n && strcmp(n, name) == 0) return g;
        }
    }
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_config: configGetServerGroup: Failed to find server group for %s", name ? name : "(null)");
    return nullptr;
}

// Null means that no group was added; unlike the lookups by name, this is not logged as an error.
CVTproxyGroup* configGetTproxyGroup(CVConfig* config)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_config: configGetTproxyGroup: Getting tproxy group");
    if (!config) return nullptr;
    void* it = nullptr;
    CVTproxyGroup* group = cvListFirst<CVTproxyGroup>(config->tproxyGroup, &it);
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_config: configGetTproxyGroup: config=%p; tproxyGroup=%p", static_cast<void*>(config),
                 static_cast<void*>(group));
    return group;
}

// --- iteration -----------------------------------------------------------

CVVhostGroup* configGetFirstVhostGroup(CVConfig* c, void** it)
{
    // The position is kept in the caller's iterator and not in the list, so several requests can
    // walk the same generation at once. A null configuration gives null, which ends a loop before
    // its first step.
    return c ? cvListFirst<CVVhostGroup>(c->vhostGroups, it) : nullptr;
}
// Continues from the iterator that the matching First call filled; use it with the same
// configuration and the same kind of member.
CVVhostGroup* configGetNextVhostGroup(CVConfig* c, void** it)
{
    return c ? cvListNext<CVVhostGroup>(c->vhostGroups, it) : nullptr;
}
CVUriGroup* configGetFirstUriGroup(CVConfig* c, void** it)
{
    return c ? cvListFirst<CVUriGroup>(c->uriGroups, it) : nullptr;
}
CVUriGroup* configGetNextUriGroup(CVConfig* c, void** it)
{
    return c ? cvListNext<CVUriGroup>(c->uriGroups, it) : nullptr;
}
CVServerGroup* configGetFirstServerGroup(CVConfig* c, void** it)
{
    return c ? cvListFirst<CVServerGroup>(c->serverGroups, it) : nullptr;
}
CVServerGroup* configGetNextServerGroup(CVConfig* c, void** it)
{
    return c ? cvListNext<CVServerGroup>(c->serverGroups, it) : nullptr;
}
// Routes come back in the reverse of the order in which they were added, because configAddRoute
// puts each one at the head.
CVRoute* configGetFirstRoute(CVConfig* c, void** it) { return c ? cvListFirst<CVRoute>(c->routes, it) : nullptr; }
CVRoute* configGetNextRoute(CVConfig* c, void** it) { return c ? cvListNext<CVRoute>(c->routes, it) : nullptr; }
CVProperty* configGetFirstProperty(CVConfig* c, void** it)
{
    return c ? cvListFirst<CVProperty>(c->properties, it) : nullptr;
}
CVProperty* configGetNextProperty(CVConfig* c, void** it)
{
    return c ? cvListNext<CVProperty>(c->properties, it) : nullptr;
}

// --- reference count and life ---------------------------------------------

int configIncReferenceCount(CVConfig* config)
{
    if (!config) return 0;
    // Uses the atomic builtins on a plain int because the structure comes from calloc, where no
    // constructor of a std::atomic member would run. The reference is counted here even when refs
    // exists; configGetReferenceCount adds both parts.
    __atomic_fetch_add(&config->referenceCount, 1, __ATOMIC_SEQ_CST);
    return 1;
}

// Only lowers the count: reaching zero destroys nothing here, so the caller has to decide about
// that. It must balance a reference counted in referenceCount, as the shards are not touched.
int configDecReferenceCount(CVConfig* config)
{
    if (!config) return 0;
    __atomic_fetch_sub(&config->referenceCount, 1, __ATOMIC_SEQ_CST);
    return 1;
}

// The requests' references, without the mark of the current generation.
int configGetReferenceCount(CVConfig* config)
{
    if (!config) return 0;
    // A reference taken on shard 3 and dropped on shard 7 leaves +1 and -1, which add up to 0. The
    // shards are read one after another, so the sum is exact only while no other thread is
    // changing them.
    int n = 0;
    if (config->refs)
        for (const CVConfigRefShard& s : config->refs->shard) n += s.count.load(std::memory_order_seq_cst);
    // Bit 30 is the mark of the current generation and is masked out: 1073741827 (2^30 + 3) counts
    // as 3 references. This holds as long as the count beside the mark stays between 0 and 2^30 -
    // 1.
    return n + (__atomic_load_n(&config->referenceCount, __ATOMIC_SEQ_CST) & ~(1 << 30));
}

// Sets the flag and nothing more; requests that hold the generation can go on using it.
int configSetDead(CVConfig* config, int dead)
{
    if (!config) return 0;
    __atomic_store_n(&config->isDead, dead, __ATOMIC_SEQ_CST);
    return 1;
}

// A null configuration is reported as not dead.
int configIsDead(CVConfig* config) { return config ? __atomic_load_n(&config->isDead, __ATOMIC_SEQ_CST) : 0; }

// --- refresh timing --------------------------------------------------------

int configGetRefreshInterval(CVConfig* config) { return config ? config->refreshInterval : 0; }

int configSetRefreshInterval(CVConfig* config, int seconds)
{
    if (!config) return 0;
    config->refreshInterval = seconds;
    // Restarts the wait from now, so that a new interval takes effect at once: changing 60 to 10
    // at time 1000 makes the check due at 1010. With -1 the time lies one second in the past, so
    // callers must look at the interval to see that reloading is off.
    config->nextStatTime = time(nullptr) + seconds;
    return 1;
}

// Takes the time to count from, not the due time itself: t = 1000 with an interval of 60 stores
// 1060.
int configSetNextStatTime(CVConfig* config, time_t t)
{
    if (!config) return 0;
    config->nextStatTime = t + config->refreshInterval;
    return 1;
}

time_t configGetNextStatTime(CVConfig* config) { return config ? config->nextStatTime : 0; }

// --- settings ----------------------------------------------------------------

int configSetMaximumHeaders(CVConfig* config, int n)
{
    if (!config) return 0;
    // 3999 is stored silently; 4000 and 5000 both take the other branch, which stores 4000 and
    // logs the limit. The result is 1 in either case, so only the getter tells the caller what was
    // stored.
    if (n < kMaxHeadersCap) {
        config->MaximumHeaders = n;
    } else {
        config->MaximumHeaders = kMaxHeadersCap;
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_config: configSetMaximumHeaders: Maximum number of headers is %d", kMaxHeadersCap);
    }
    return 1;
}

int configGetMaximumHeaders(CVConfig* config) { return config ? config->MaximumHeaders : 0; }

int configSetResponseChunkSize(CVConfig* config, int kilobytes)
{
    if (!config) return 0;
    config->rspChunkSize = kilobytes;
    return 1;
}

// Stored in kilobytes but returned in bytes: 64 gives 65536, and 0 stays 0. The product is an int,
// so settings up to 2097151 fit.
int configGetResponseChunkSize(CVConfig* config) { return config ? config->rspChunkSize * 1024 : 0; }

// Generates a setter and getter for an int field that needs no range check or trace. The setter
// returns 0 only for a null configuration; the getter returns 0 then too, which a caller cannot
// tell from a stored 0.
#define CV_CONFIG_INT_FIELD(setter, getter, field)                                                                     \
    int setter(CVConfig* config, int v)                                                                                \
    {                                                                                                                  \
        if (!config) return 0;                                                                                         \
        config->field = v;                                                                                             \
        return 1;                                                                                                      \
    }                                                                                                                  \
    int getter(CVConfig* config) { return config ? config->field : 0; }

// A further plain setting needs a line here, a field in CVConfig and two declarations in the
// header. If its default is not 0, configCreate must set it as well.
CV_CONFIG_INT_FIELD(configSetUsePhysicalPortForMatching, configUsePhysicalPortForMatching, physPortForMatching)
CV_CONFIG_INT_FIELD(configSetTrustedProxyEnable, configGetTrustedProxyEnable, enableTrustedProxy)
CV_CONFIG_INT_FIELD(configSetSSLConsolidation, configGetSSLConsolidation, ssl_consolidate)
CV_CONFIG_INT_FIELD(configSetStrictSecurity, configGetStrictSecurity, strict_security)
CV_CONFIG_INT_FIELD(configSetBusyDown, configGetBusyDown, MarkBusyDown)
CV_CONFIG_INT_FIELD(configSetDisableIISNagle, configShouldDisableIISNagle, disableIISNagle)
CV_CONFIG_INT_FIELD(configSetDisableASNagle, configShouldDisableASNagle, disableASNagle)
CV_CONFIG_INT_FIELD(configSetDisableIISFlushFlag, configShouldDisableIISFlushFlag, disableIISFlushFlag)
CV_CONFIG_INT_FIELD(configSetAcceptAllContent, configGetAcceptAllContent, acceptAllContent)
CV_CONFIG_INT_FIELD(configSetChunkedResponse, configGetChunkedResponse, chunkedResponse)
CV_CONFIG_INT_FIELD(configSetGeneration, configGetGeneration, generation)

#undef CV_CONFIG_INT_FIELD

int configSetAppserverPortPref(CVConfig* config, PortSwitch v)
{
    if (!config) return 0;
    config->whichPort = v;
    return 1;
}

// Without a configuration the answer equals the default set in configCreate; configGetIISPriority
// does the same with IIS_HIGH.
PortSwitch configGetAppserverPortPref(CVConfig* config) { return config ? config->whichPort : USE_HOST_PORT; }

int configSetIISPriority(CVConfig* config, IISPriority v)
{
    if (!config) return 0;
    config->iisPluginPriority = v;
    return 1;
}

IISPriority configGetIISPriority(CVConfig* config) { return config ? config->iisPluginPriority : IIS_HIGH; }

int configSetFailoverToNext(CVConfig* config, int v)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "Setting failover to %d", v);
    if (!config) return 0;
    config->FailoverToNext = v;
    return 1;
}

int configGetFailoverToNext(CVConfig* config) { return config ? config->FailoverToNext : 0; }

int configSetAutoSecurity(CVConfig* config, int v)
{
    if (!config) return 0;
    config->autoSecurity = v;
    return 1;
}

// Only the value 1 counts as on: a stored 2 is kept in the field but read back as 0.
// configGetCertValidate and configGetUseUnsecure work the same way.
int configGetAutoSecurity(CVConfig* config) { return (config && config->autoSecurity == 1) ? 1 : 0; }

int configSetCertValidate(CVConfig* config, int v)
{
    if (!config) return 0;
    config->CertValidate = v;
    return 1;
}

int configGetCertValidate(CVConfig* config) { return (config && config->CertValidate == 1) ? 1 : 0; }

int configSetUseUnsecure(CVConfig* config, int v)
{
    if (!config) return 0;
    config->UseUnsecure = v;
    return 1;
}

int configGetUseUnsecure(CVConfig* config) { return (config && config->UseUnsecure == 1) ? 1 : 0; }

int configSetPKCSDriver(CVConfig* config, const char* driver)
{
    if (!config) return 0;
    // The configuration keeps its own string, which configDestroy frees; the result is whatever
    // stringReplaceCopy reports.
    return stringReplaceCopy(&config->ssl_pkcsdriver, driver);
}

const char* configGetPKCSDriver(CVConfig* config) { return config ? config->ssl_pkcsdriver : nullptr; }

// Has no trace line, so that the password cannot reach the log; keep it so when adding
// diagnostics.
int configSetPKCSPassword(CVConfig* config, const char* password)
{
    if (!config) return 0;
    return stringReplaceCopy(&config->ssl_pkcspassword, password);
}

// Returns the configuration's own buffer, which configDestroy overwrites and frees, so the pointer
// must not be kept beyond the caller's reference.
const char* configGetPKCSPassword(CVConfig* config) { return config ? config->ssl_pkcspassword : nullptr; }

int configSetHalyardConvertQueryStringToJobCCSID(CVConfig* config, int v)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "Setting HalyardConvertQueryStringToJobCCSID to %d", v);
    if (!config) return 0;
    config->HalyardConvertQueryStringToJobCCSID = v;
    return 1;
}

int configGetHalyardConvertQueryStringToJobCCSID(CVConfig* config)
{
    return config ? config->HalyardConvertQueryStringToJobCCSID : 0;
}

CVReqMetrics* configGetReqMetrics(CVConfig* config) { return config ? config->reqMetrics : nullptr; }

// Gives out the list itself, not a copy. Whatever is added to it must be an HTSecurityConfig,
// since the list's destroy function casts each member to that type.
CVList* configGetSSLEnvirons(CVConfig* config) { return config ? config->SSLenvirons : nullptr; }

int configSetRouteIndex(CVConfig* config, CVRouteIndex* index)
{
    if (!config) {
        // The index is taken over even when the call fails, so the caller never has to free it.
        routeIndexDestroy(index);
        return 0;
    }
    // Setting the index that is already in place must not destroy it, or the field would point at
    // freed memory. Requests read the index without a lock, so replacing it is only for the time
    // before the generation is published.
    if (config->routeIndex != index) routeIndexDestroy(config->routeIndex);
    config->routeIndex = index;
    return 1;
}

CVRouteIndex* configGetRouteIndex(CVConfig* config) { return config ? config->routeIndex : nullptr; }

// Takes no configuration because the value belongs to the process; the last call wins, whichever
// generation was being parsed.
int configSetShouldKillWebServerStartUp(int v)
{
    killWebServerStartUpx = v;
    return 1;
}

int configGetShouldKillWebServerStartUp()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "returning killWebServer to %d", killWebServerStartUpx);
    return killWebServerStartUpx;
}
