// cv_config: one routing configuration generation.  Built once by the
// configuration parser, then only read (without a lock) by every request
// that holds a reference to it, until a newer generation replaces it and
// its last reference is released.
#pragma once
#include <atomic>
#include <ctime>

#include "cv_list.h"
#include "lib_mutex.h"
#include "lib_security.h"

struct CVVhostGroup;
struct CVUriGroup;
struct CVServerGroup;
struct CVRoute;
struct CVProperty;
struct CVTproxyGroup;
struct CVReqMetrics;
struct HTSecurityConfig;
struct CVRouteIndex;

// The references requests take through corvidGetConfig on a generation
// that a reload published, counted apart by groups of threads: requests
// on different event loops each write a counter on a cache line of their
// own instead of one shared count.  A reference may be dropped on another
// thread than the one that took it, so a single shard can go below zero;
// only the sum (with referenceCount) means anything.
constexpr int kConfigRefShards = 16;
struct alignas(64) CVConfigRefShard {
    std::atomic<int> count {0};
};
struct CVConfigRefs {
    CVConfigRefShard shard[kConfigRefShards];
    std::atomic<int> destroying {0};  // 1 once a thread has taken the destruction on
};

enum IISPriority {
    IIS_HIGH = 0,
    IIS_MEDIUM = 1,
    IIS_LOW = 2
};
enum PortSwitch {
    USE_HOST_PORT = 0,
    USE_WEB_PORT = 1
};

// Guards the current generation, the reference counts and dead flags,
// and the whole reload (cv_config_generation.h).
extern DVMutex* configMutex;

struct CVConfig {
    CVList* vhostGroups;   // CVVhostGroup, owned
    CVList* tproxyGroup;   // CVTproxyGroup, owned; only the head is used
    CVList* uriGroups;     // CVUriGroup, owned
    CVList* serverGroups;  // CVServerGroup, owned
    CVList* routes;        // CVRoute, owned
    CVList* properties;    // CVProperty; the list is owned, the properties are not
    CVList* SSLenvirons;   // HTSecurityConfig, owned
    int environs_copied;
    CVReqMetrics* reqMetrics;  // owned
    int referenceCount;        // references not in `refs`, and a mark while current (atomic)
    CVConfigRefs* refs;        // owned; null: referenceCount counts every reference
    int refreshInterval;       // seconds; -1 never reload
    time_t nextStatTime;       // when the file is next examined
    int isDead;                // replaced by a newer generation (atomic)
    int rspChunkSize;          // kilobytes; 0 not configured
    int disableIISNagle;
    int disableASNagle;
    int disableIISFlushFlag;
    int killWebServerStartUp;
    int acceptAllContent;
    int chunkedResponse;
    int physPortForMatching;
    IISPriority iisPluginPriority;
    PortSwitch whichPort;
    int MaximumHeaders;
    int enableTrustedProxy;
    int ssl_consolidate;
    char* ssl_pkcsdriver;    // owned
    char* ssl_pkcspassword;  // owned; never logged
    int strict_security;
    int autoSecurity;
    int CertValidate;
    int FailoverToNext;
    int HalyardConvertQueryStringToJobCCSID;
    int MarkBusyDown;
    int UseUnsecure;
    int generation;
    // Owned.  Built once the routes are resolved, before the generation is
    // published, and only read afterwards; null: routes are walked.
    CVRouteIndex* routeIndex;
};

// Process-wide settings made while a configuration file is parsed; they
// survive reloads.  fipsEnable and pluginInstallRoot belong to the TLS
// layer that reads them (lib_security.h).
extern int killWebServerStartUpx;

// Creation and destruction.
CVConfig* configCreate();
int configDestroy(CVConfig* config, int reloading);

// Members (added at the head of their list).
int configAddVhostGroup(CVConfig* config, CVVhostGroup* group);
int configAddUriGroup(CVConfig* config, CVUriGroup* group);
int configAddServerGroup(CVConfig* config, CVServerGroup* group);
int configAddRoute(CVConfig* config, CVRoute* route);
int configAddProperty(CVConfig* config, CVProperty* property);
int configAddTproxyGroup(CVConfig* config, CVTproxyGroup* group);
int configSetReqMetrics(CVConfig* config, CVReqMetrics* reqMetrics);

// Lookup by exact name; the member defined last in the file wins.
CVVhostGroup* configGetVhostGroup(CVConfig* config, const char* name);
CVUriGroup* configGetUriGroup(CVConfig* config, const char* name);
CVServerGroup* configGetServerGroup(CVConfig* config, const char* name);
CVTproxyGroup* configGetTproxyGroup(CVConfig* config);

// Iteration from the head (last-defined first); the iterator is the caller's.
CVVhostGroup* configGetFirstVhostGroup(CVConfig* config, void** iterator);
CVVhostGroup* configGetNextVhostGroup(CVConfig* config, void** iterator);
CVUriGroup* configGetFirstUriGroup(CVConfig* config, void** iterator);
CVUriGroup* configGetNextUriGroup(CVConfig* config, void** iterator);
CVServerGroup* configGetFirstServerGroup(CVConfig* config, void** iterator);
CVServerGroup* configGetNextServerGroup(CVConfig* config, void** iterator);
CVRoute* configGetFirstRoute(CVConfig* config, void** iterator);
CVRoute* configGetNextRoute(CVConfig* config, void** iterator);
CVProperty* configGetFirstProperty(CVConfig* config, void** iterator);
CVProperty* configGetNextProperty(CVConfig* config, void** iterator);

// Reference count and life, read and written atomically: requests take
// and drop references without a lock (corvidGetConfig, corvidReleaseConfig).
// Inc adds a reference to a generation the caller holds already (a copied
// request); Get is the sum of every reference, without the current mark.
int configIncReferenceCount(CVConfig* config);
int configDecReferenceCount(CVConfig* config);
int configGetReferenceCount(CVConfig* config);
int configSetDead(CVConfig* config, int dead);
int configIsDead(CVConfig* config);

// Refresh timing.
int configGetRefreshInterval(CVConfig* config);
int configSetRefreshInterval(CVConfig* config, int seconds);
int configSetNextStatTime(CVConfig* config, time_t t);
time_t configGetNextStatTime(CVConfig* config);

// Settings.
int configSetMaximumHeaders(CVConfig* config, int n);
int configGetMaximumHeaders(CVConfig* config);
int configSetResponseChunkSize(CVConfig* config, int kilobytes);
int configGetResponseChunkSize(CVConfig* config);
int configSetUsePhysicalPortForMatching(CVConfig* config, int v);
int configUsePhysicalPortForMatching(CVConfig* config);
int configSetAppserverPortPref(CVConfig* config, PortSwitch v);
PortSwitch configGetAppserverPortPref(CVConfig* config);
int configSetIISPriority(CVConfig* config, IISPriority v);
IISPriority configGetIISPriority(CVConfig* config);
int configSetTrustedProxyEnable(CVConfig* config, int v);
int configGetTrustedProxyEnable(CVConfig* config);
int configSetFailoverToNext(CVConfig* config, int v);
int configGetFailoverToNext(CVConfig* config);
int configSetSSLConsolidation(CVConfig* config, int v);
int configGetSSLConsolidation(CVConfig* config);
int configSetStrictSecurity(CVConfig* config, int v);
int configGetStrictSecurity(CVConfig* config);
int configSetAutoSecurity(CVConfig* config, int v);
int configGetAutoSecurity(CVConfig* config);
int configSetCertValidate(CVConfig* config, int v);
int configGetCertValidate(CVConfig* config);
int configSetPKCSDriver(CVConfig* config, const char* driver);
const char* configGetPKCSDriver(CVConfig* config);
int configSetPKCSPassword(CVConfig* config, const char* password);
const char* configGetPKCSPassword(CVConfig* config);
int configSetHalyardConvertQueryStringToJobCCSID(CVConfig* config, int v);
int configGetHalyardConvertQueryStringToJobCCSID(CVConfig* config);
int configSetBusyDown(CVConfig* config, int v);
int configGetBusyDown(CVConfig* config);
int configSetUseUnsecure(CVConfig* config, int v);
int configGetUseUnsecure(CVConfig* config);
int configSetDisableIISNagle(CVConfig* config, int v);
int configShouldDisableIISNagle(CVConfig* config);
int configSetDisableASNagle(CVConfig* config, int v);
int configShouldDisableASNagle(CVConfig* config);
int configSetDisableIISFlushFlag(CVConfig* config, int v);
int configShouldDisableIISFlushFlag(CVConfig* config);
int configSetAcceptAllContent(CVConfig* config, int v);
int configGetAcceptAllContent(CVConfig* config);
int configSetChunkedResponse(CVConfig* config, int v);
int configGetChunkedResponse(CVConfig* config);
CVReqMetrics* configGetReqMetrics(CVConfig* config);
int configSetGeneration(CVConfig* config, int generation);
int configGetGeneration(CVConfig* config);
CVList* configGetSSLEnvirons(CVConfig* config);
// Replaces (and destroys) the route index; the configuration owns it.
int configSetRouteIndex(CVConfig* config, CVRouteIndex* index);
CVRouteIndex* configGetRouteIndex(CVConfig* config);

int configSetShouldKillWebServerStartUp(int v);
int configGetShouldKillWebServerStartUp();
