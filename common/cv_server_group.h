// cv_server_group: one cluster of back-end application servers with its
// settings, its servers (all, primary and backup lists, the cluster
// address server), its partition table and the run-time state of load
// balancing.
//
// loadBalanceLock guards the run-time fields of the group
// (curRoundRobinIterator, the partition table) and of all its servers
// (failedAt, retrying, wlbCurrentWt, the counters).  It is never held
// while talking to a back end.  Settings are written only while the
// configuration is built and read without the lock afterwards.
#pragma once
#include <ctime>

#include "cv_list.h"
#include "lib_mutex.h"

struct CVServer;

enum {
    CV_LB_ROUND_ROBIN = 1,
    CV_LB_RANDOM = 2
};

struct CVServerGroup {
    // Settings: written while the configuration is parsed, then read-only.
    char* name;         // owned
    int retryInterval;  // seconds
    int removeSpecialHeaders;
    int loadBalanceScheme;  // CV_LB_ROUND_ROBIN or CV_LB_RANDOM
    int ignoreAffinityRequests;
    int FailoverToNext;
    int hasSessionAffinity;
    CVList* servers;  // owned CVServer, last-added first
    int numServers;
    CVList* primaryServers;  // references into servers (names while parsing), or null
    int numPrimaryServers;
    CVList* backupServers;  // the same for the backups
    int numBackupServers;
    int useAltCloneSeparator;
    int postSizeLimit;            // bytes; -1: no limit
    int postBufferSize;           // bytes
    CVServer* clusterAddrServer;  // owned or null
    int hasDWLMConfigured;
    int MarkBusyDown;
    int serverIOTimeoutRetry;

    // Run-time state, under loadBalanceLock; so is the run-time state of
    // every server of the group (CVServer).  Never held while talking to
    // a back end.
    DVMutex* loadBalanceLock;
    CVListIterator curRoundRobinIterator CV_GUARDED_BY(loadBalanceLock);  // shared position; null until used
    char* dwlmTableVersion CV_GUARDED_BY(loadBalanceLock);                // owned or null
    // 1 while dwlmTableVersion is set: written with it under the lock,
    // read atomically without it, so that a request to a group that has
    // no table version takes no lock to learn so.
    int hasDWLMTableVersion;
    CVList* dwlmPairList CV_GUARDED_BY(loadBalanceLock);  // owned PCPair list (with its destroy function) or null
};

CVServerGroup* serverGroupCreate();
int serverGroupDestroy(CVServerGroup* group);

int serverGroupSetName(CVServerGroup* group, const char* name);
int serverGroupSetRetryInterval(CVServerGroup* group, int seconds);
int serverGroupSetRemoveSpecialHeaders(CVServerGroup* group, int value);
int serverGroupSetIgnoreAffinityRequests(CVServerGroup* group, int value);
int serverGroupSetFailoverToNext(CVServerGroup* group, int value);
int serverGroupSetLoadBalance(CVServerGroup* group, int scheme);
// Kilobytes: a value > 0 is stored multiplied by 1024 (clamped, with an
// error, when the product does not fit an int); other values as given.
int serverGroupSetPostSizeLimit(CVServerGroup* group, int kilobytes);
// Bytes.
int serverGroupSetPostBufferSize(CVServerGroup* group, int bytes);
int serverGroupSetDWLMTable(CVServerGroup* group, int value);
int serverGroupSetBusyDown(CVServerGroup* group, int value);
int serverGroupSetServerIOTimeoutRetry(CVServerGroup* group, int value);
int serverGroupSetUseAlternateCloneSeparator(CVServerGroup* group, int value);

const char* serverGroupGetName(const CVServerGroup* group);
int serverGroupGetRetryInterval(const CVServerGroup* group);
int serverGroupGetRemoveSpecialHeaders(const CVServerGroup* group);
int serverGroupGetIgnoreAffinityRequests(const CVServerGroup* group);
int serverGroupGetFailoverToNext(const CVServerGroup* group);
int serverGroupGetLoadBalance(const CVServerGroup* group);
int serverGroupGetPostSizeLimit(const CVServerGroup* group);
int serverGroupGetPostBufferSize(const CVServerGroup* group);
int serverGroupGetDWLMTable(const CVServerGroup* group);
int serverGroupGetBusyDown(const CVServerGroup* group);
int serverGroupGetServerIOTimeoutRetry(const CVServerGroup* group);
int serverGroupGetNumServers(const CVServerGroup* group);
int serverGroupGetNumPrimaryServers(const CVServerGroup* group);
int serverGroupGetNumBackupServers(const CVServerGroup* group);
int serverGroupHasSessionAffinity(const CVServerGroup* group);
int serverGroupUsesAlternateCloneSeparator(const CVServerGroup* group);
CVServer* serverGroupGetClusterAddrServer(const CVServerGroup* group);
DVMutex* serverGroupGetLoadBalanceLock(const CVServerGroup* group) CV_RETURN_CAPABILITY(group->loadBalanceLock);
const char* serverGroupGetDWLMTableVersion(const CVServerGroup* group) CV_REQUIRES(group->loadBalanceLock);

// "Round Robin", "Random" or "Unknown".
const char* getLoadSchemeString(int scheme);

// Inserts at the head of servers; 0 (with a warning) for a null group.
int serverGroupAddServer(CVServerGroup* group, CVServer* server);
// Takes ownership; an earlier cluster-address server is destroyed.
int serverGroupSetClusterAddrServer(CVServerGroup* group, CVServer* server);

// While the file is read: the name lists of PrimaryServers/BackupServers.
// Start* gives the group a new, empty name list (replacing an earlier
// one); Add* appends a copy of the name; the resolver then installs the
// server list with Set*, which frees the name list it replaces.
int serverGroupStartPrimaryServerNames(CVServerGroup* group);
int serverGroupStartBackupServerNames(CVServerGroup* group);
int serverGroupAddPrimaryServerName(CVServerGroup* group, const char* name);
int serverGroupAddBackupServerName(CVServerGroup* group, const char* name);
CVList* serverGroupGetPrimaryServerNames(CVServerGroup* group);
CVList* serverGroupGetBackupServerNames(CVServerGroup* group);
// Installs a list of servers (references into servers, no destroy
// function) or null, with its length; frees the name list it replaces.
int serverGroupSetPrimaryServerList(CVServerGroup* group, CVList* servers, int count);
int serverGroupSetBackupServerList(CVServerGroup* group, CVList* servers, int count);

// Iteration, each (group, iterator) -> server or null.
CVServer* serverGroupGetFirstServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetNextServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetFirstPrimaryServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetNextPrimaryServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetFirstBackupServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetNextBackupServer(CVServerGroup* group, void** iterator);
// The primary list when the group has one, else all servers.
CVServer* serverGroupGetFirstRuntimeServer(CVServerGroup* group, void** iterator);
CVServer* serverGroupGetNextRuntimeServer(CVServerGroup* group, void** iterator);
// The run-time list itself (for the selection code's shared position).
CVList* serverGroupGetRuntimeServerList(CVServerGroup* group);

// Status of a candidate, with the group lock held by the caller:
// 0 usable, 1 marked down, 2 up but its weight is used up, 3 connection
// limit reached.  Reads the clock itself; currentTime is not used.
enum {
    CV_SERVER_STATUS_OK = 0,
    CV_SERVER_STATUS_DOWN = 1,
    CV_SERVER_STATUS_NO_WEIGHT = 2,
    CV_SERVER_STATUS_MAX_CONNECTIONS = 3
};
int serverGroupCheckServerStatus(CVServer* server, int retryInterval, time_t currentTime, int ignoreWeights);
// Caller holds the group lock.
int serverGroupIncrementConnectionCount(CVServer* server);
// Takes the group lock itself.
int serverGroupGetNumberOfMarkedUpServers(CVServerGroup* group);
