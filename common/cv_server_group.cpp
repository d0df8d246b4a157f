// cv_server_group: a cluster of servers, its settings and the status check
// that every selection algorithm applies to a candidate.
#include "cv_server_group.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "cv_server.h"

namespace {

int destroyServer(void* server) { return serverDestroy(static_cast<CVServer*>(server)); }

int freeName(void* name)
{
    free(name);
    return 1;
}

CVServer* iterFirst(CVList* list, void** iterator)
{
    if (iterator == nullptr) return nullptr;
    CVListIterator it = nullptr;
    void* object = listGetHead(list, &it);
    *iterator = it;
    return static_cast<CVServer*>(object);
}

// A null position ends the walk, so a caller may keep asking until it gets null without starting
// over.
CVServer* iterNext(CVList* list, void** iterator)
{
    if (iterator == nullptr || *iterator == nullptr) return nullptr;
    CVListIterator it = static_cast<CVListIterator>(*iterator);
    void* object = listGetNext(list, &it);
    *iterator = it;
    return static_cast<CVServer*>(object);
}

// A fresh name list (its entries are owned strings).
CVList* nameListCreate()
{
    CVList* list = listCreate();
    if (list != nullptr) listSetDestroyFunc(list, freeName);
    return list;
}

int nameListAdd(CVList* list, const char* name)
{
    if (list == nullptr || name == nullptr) return 0;
    // The list gets its own copy, so the caller keeps name. The copy belongs to the list only once
    // it has been added, which is why a failed add frees it here.
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    // Names are kept in the order written.
    if (!listAddToTail(list, copy)) {
        free(copy);
        return 0;
    }
    return 1;
}

}  // namespace

const char* getLoadSchemeString(int scheme)
{
    switch (scheme) {
    case CV_LB_ROUND_ROBIN:
        return "Round Robin";
    case CV_LB_RANDOM:
        return "Random";
    default:
        return "Unknown";
    }
}

CVServerGroup* serverGroupCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupCreate: Creating the server group object");
    CVServerGroup* group = static_cast<CVServerGroup*>(calloc(1, sizeof(CVServerGroup)));
    if (group == nullptr) return nullptr;
    group->servers = listCreate();
    group->loadBalanceLock = mutexCreate();
    // The record is zeroed, so serverGroupDestroy can also take a group whose list or lock could
    // not be created: it skips what is null.
    if (group->servers == nullptr || group->loadBalanceLock == nullptr) {
        serverGroupDestroy(group);
        return nullptr;
    }
    listSetDestroyFunc(group->servers, destroyServer);
    group->retryInterval = 60;
    group->removeSpecialHeaders = 1;
    group->loadBalanceScheme = CV_LB_ROUND_ROBIN;
    group->ignoreAffinityRequests = 1;
    group->postSizeLimit = -1;
    return group;
}

// A group is not shared any more when it is destroyed.
int serverGroupDestroy(CVServerGroup* group) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (group == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: serverGroupDestroy: Destroying server group %s",
                 group->name ? group->name : "(null)");
    free(group->name);
    if (group->loadBalanceLock != nullptr) mutexDestroy(group->loadBalanceLock);
    if (group->dwlmPairList != nullptr) listDestroy(group->dwlmPairList);
    free(group->dwlmTableVersion);
    // Primary and backup lists hold references (or, during a parse, owned
    // names through their destroy function).
    if (group->primaryServers != nullptr) listDestroy(group->primaryServers);
    if (group->backupServers != nullptr) listDestroy(group->backupServers);
    // Owned by the group apart from the servers list, so a server must not be put in both places,
    // or it would be destroyed twice.
    if (group->clusterAddrServer != nullptr) serverDestroy(group->clusterAddrServer);
    // Destroys the servers themselves, so it comes after the primary and backup lists, whose
    // entries may refer to them.
    if (group->servers != nullptr) listDestroy(group->servers);
    free(group);
    return 1;
}

int serverGroupSetName(CVServerGroup* group, const char* name)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetName: Setting the name: %s", name ? name : "(null)");
    // The copy is made before the old name is freed: when it fails the group keeps its name, and
    // the group's own name may be passed in. Null clears the name.
    char* copy = nullptr;
    if (name != nullptr && (copy = strdup(name)) == nullptr) return 0;
    free(group->name);
    group->name = copy;
    return 1;
}

int serverGroupSetRetryInterval(CVServerGroup* group, int seconds)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetRetryInterval: Setting retry interval to %d seconds", seconds);
    group->retryInterval = seconds;
    return 1;
}

int serverGroupSetRemoveSpecialHeaders(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->removeSpecialHeaders = value;
    return 1;
}

int serverGroupSetIgnoreAffinityRequests(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->ignoreAffinityRequests = value;
    return 1;
}

int serverGroupSetFailoverToNext(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->FailoverToNext = value;
    return 1;
}

int serverGroupSetLoadBalance(CVServerGroup* group, int scheme)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetLoadBalance: Setting load balance scheme to %s",
                 getLoadSchemeString(scheme));
    group->loadBalanceScheme = scheme;
    return 1;
}

int serverGroupSetPostSizeLimit(CVServerGroup* group, int kilobytes)
{
    if (group == nullptr) return 0;
    // Only a positive limit is converted from kilobytes; 0 and negative values are stored as they
    // are, so the default of -1 can be set again.
    if (kilobytes > 0) {
        // Multiplied in 64 bits so that the product can be compared with INT_MAX. 100 KB gives
        // 102400 bytes; 2097151 KB is the largest that fits, with 2147482624 bytes, and 2097152 KB
        // is cut to INT_MAX.
        int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
        if (bytes > INT_MAX) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(
                    cvLog,
                    "cv_server_group: serverGroupSetPostSizeLimit: PostSizeLimit %d KB is too large, using %d bytes",
                    kilobytes, INT_MAX);
            bytes = INT_MAX;
        }
        group->postSizeLimit = static_cast<int>(bytes);
    } else {
        group->postSizeLimit = kilobytes;
    }
    return 1;
}

int serverGroupSetPostBufferSize(CVServerGroup* group, int bytes)
{
    if (group == nullptr) return 0;
    group->postBufferSize = bytes;
    return 1;
}

int serverGroupSetDWLMTable(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->hasDWLMConfigured = value;
    return 1;
}

int serverGroupSetBusyDown(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->MarkBusyDown = value;
    return 1;
}

int serverGroupSetServerIOTimeoutRetry(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    group->serverIOTimeoutRetry = value;
    return 1;
}

int serverGroupSetUseAlternateCloneSeparator(CVServerGroup* group, int value)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetLoadBalance: Setting use alt clone separator to %d", value);
    group->useAltCloneSeparator = value;
    return 1;
}

const char* serverGroupGetName(const CVServerGroup* g) { return g ? g->name : nullptr; }
int serverGroupGetRetryInterval(const CVServerGroup* g) { return g ? g->retryInterval : 0; }
int serverGroupGetRemoveSpecialHeaders(const CVServerGroup* g) { return g ? g->removeSpecialHeaders : 0; }
int serverGroupGetIgnoreAffinityRequests(const CVServerGroup* g) { return g ? g->ignoreAffinityRequests : 0; }
int serverGroupGetFailoverToNext(const CVServerGroup* g) { return g ? g->FailoverToNext : 0; }
int serverGroupGetLoadBalance(const CVServerGroup* g) { return g ? g->loadBalanceScheme : 0; }
int serverGroupGetPostSizeLimit(const CVServerGroup* g) { return g ? g->postSizeLimit : -1; }
int serverGroupGetPostBufferSize(const CVServerGroup* g) { return g ? g->postBufferSize : 0; }
int serverGroupGetDWLMTable(const CVServerGroup* g) { return g ? g->hasDWLMConfigured : 0; }
int serverGroupGetBusyDown(const CVServerGroup* g) { return g ? g->MarkBusyDown : 0; }
int serverGroupGetServerIOTimeoutRetry(const CVServerGroup* g) { return g ? g->serverIOTimeoutRetry : 0; }
int serverGroupGetNumServers(const CVServerGroup* g) { return g ? g->numServers : 0; }
int serverGroupGetNumPrimaryServers(const CVServerGroup* g) { return g ? g->numPrimaryServers : 0; }
int serverGroupGetNumBackupServers(const CVServerGroup* g) { return g ? g->numBackupServers : 0; }
int serverGroupHasSessionAffinity(const CVServerGroup* g) { return g ? g->hasSessionAffinity : 0; }
int serverGroupUsesAlternateCloneSeparator(const CVServerGroup* g) { return g ? g->useAltCloneSeparator : 0; }
CVServer* serverGroupGetClusterAddrServer(const CVServerGroup* g) { return g ? g->clusterAddrServer : nullptr; }
DVMutex* serverGroupGetLoadBalanceLock(const CVServerGroup* g) { return g ? g->loadBalanceLock : nullptr; }
const char* serverGroupGetDWLMTableVersion(const CVServerGroup* g) { return g ? g->dwlmTableVersion : nullptr; }

int serverGroupAddServer(CVServerGroup* group, CVServer* server)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupAddServer: Adding server %s",
                 server && server->name ? server->name : "(null)");
    if (group == nullptr) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_server_group: serverGroupAddServer: Null serverGroup");
        return 0;
    }
    if (server == nullptr) return 0;
    // One server with a clone ID is enough for the whole group. The ID is looked at when the
    // server is added, so serverSetCloneID has to be called before that.
    if (server->cloneID != nullptr) {
        group->hasSessionAffinity = 1;
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_server_group: serverGroupAddServer: Server %s has session affinity",
                     server->name ? server->name : "(null)");
    }
    // On success the group owns the server and destroys it with the list; after a 0 return it
    // still belongs to the caller.
    if (!listAdd(group->servers, server)) return 0;
    group->numServers++;
    return 1;
}

int serverGroupSetClusterAddrServer(CVServerGroup* group, CVServer* server)
{
    if (group == nullptr) return 0;
    // Setting the server that is already in place must not destroy it. A different earlier one is
    // destroyed, also when server is null.
    if (group->clusterAddrServer != nullptr && group->clusterAddrServer != server)
        serverDestroy(group->clusterAddrServer);
    group->clusterAddrServer = server;
    return 1;
}

int serverGroupStartPrimaryServerNames(CVServerGroup* group)
{
    if (group == nullptr) return 0;
    // The new list is made first, so a failed allocation leaves the old list and its count in
    // place.
    CVList* names = nameListCreate();
    if (names == nullptr) return 0;
    if (group->primaryServers != nullptr) listDestroy(group->primaryServers);
    group->primaryServers = names;
    // Stays 0 while names are collected; the count comes with serverGroupSetPrimaryServerList.
    group->numPrimaryServers = 0;
    return 1;
}

int serverGroupStartBackupServerNames(CVServerGroup* group)
{
    if (group == nullptr) return 0;
    // Made before the old list goes, as for the primary names, so a failure loses nothing.
    CVList* names = nameListCreate();
    if (names == nullptr) return 0;
    if (group->backupServers != nullptr) listDestroy(group->backupServers);
    group->backupServers = names;
    group->numBackupServers = 0;
    return 1;
}

int serverGroupAddPrimaryServerName(CVServerGroup* group, const char* name)
{
    if (group == nullptr || name == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupAddPrimaryServerName: adding %s to primary server list", name);
    // The first name creates the list, so serverGroupStartPrimaryServerNames needs an explicit
    // call only to drop names collected before.
    if (group->primaryServers == nullptr && !serverGroupStartPrimaryServerNames(group)) return 0;
    return nameListAdd(group->primaryServers, name);
}

int serverGroupAddBackupServerName(CVServerGroup* group, const char* name)
{
    if (group == nullptr || name == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupAddBackupServerName: adding %s to backup server list", name);
    if (group->backupServers == nullptr && !serverGroupStartBackupServerNames(group)) return 0;
    return nameListAdd(group->backupServers, name);
}

// The same field holds names while the configuration is parsed and server references after
// serverGroupSetPrimaryServerList. This getter and the backup one are for the first phase; the
// primary, backup and run-time walks below cast the entries to CVServer and may run on these lists
// only after the switch.
CVList* serverGroupGetPrimaryServerNames(CVServerGroup* group) { return group ? group->primaryServers : nullptr; }
CVList* serverGroupGetBackupServerNames(CVServerGroup* group) { return group ? group->backupServers : nullptr; }

int serverGroupSetPrimaryServerList(CVServerGroup* group, CVList* servers, int count)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetPrimaryServerList: setting the primary server list");
    // Takes the new list over and destroys the one before, such as the list of names with its
    // strings. Passing the list already in place only updates the count.
    if (group->primaryServers != nullptr && group->primaryServers != servers) listDestroy(group->primaryServers);
    group->primaryServers = servers;
    // The count is taken as given and not compared with the list. A null list gives 0, and
    // serverGroupGetRuntimeServerList then falls back to all servers of the group.
    group->numPrimaryServers = servers ? count : 0;
    return 1;
}

int serverGroupSetBackupServerList(CVServerGroup* group, CVList* servers, int count)
{
    if (group == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupSetBackupServerList: setting the backup server list");
    if (group->backupServers != nullptr && group->backupServers != servers) listDestroy(group->backupServers);
    group->backupServers = servers;
    group->numBackupServers = servers ? count : 0;
    return 1;
}

CVServer* serverGroupGetFirstServer(CVServerGroup* group, void** iterator)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server_group: serverGroupGetFirstServer: getting the first server");
    // Walks the servers filed with serverGroupAddServer, whatever the primary and backup lists
    // say.
    return group ? iterFirst(group->servers, iterator) : nullptr;
}

CVServer* serverGroupGetNextServer(CVServerGroup* group, void** iterator)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_server_group: serverGroupGetNextServer: getting the next server");
    return group ? iterNext(group->servers, iterator) : nullptr;
}

CVServer* serverGroupGetFirstPrimaryServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr || group->primaryServers == nullptr) {
        if (iterator) *iterator = nullptr;
        return nullptr;
    }
    return iterFirst(group->primaryServers, iterator);
}

CVServer* serverGroupGetNextPrimaryServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr || group->primaryServers == nullptr) return nullptr;
    return iterNext(group->primaryServers, iterator);
}

CVServer* serverGroupGetFirstBackupServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr || group->backupServers == nullptr) {
        if (iterator) *iterator = nullptr;
        return nullptr;
    }
    return iterFirst(group->backupServers, iterator);
}

CVServer* serverGroupGetNextBackupServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr || group->backupServers == nullptr) return nullptr;
    return iterNext(group->backupServers, iterator);
}

CVList* serverGroupGetRuntimeServerList(CVServerGroup* group)
{
    if (group == nullptr) return nullptr;
    // A primary list decides alone once it is set, even when it is empty. With servers A, B and C
    // and a primary list of A and B, the run-time servers are A and B; without a primary list they
    // are all three, including one that is also named as a backup.
    return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

CVServer* serverGroupGetFirstRuntimeServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr) {
        if (iterator) *iterator = nullptr;
        return nullptr;
    }
    return iterFirst(serverGroupGetRuntimeServerList(group), iterator);
}

CVServer* serverGroupGetNextRuntimeServer(CVServerGroup* group, void** iterator)
{
    if (group == nullptr) return nullptr;
    // The list is looked up afresh on each step, so the primary list must not be set or removed in
    // the middle of a walk, or the position would belong to the other list.
    return iterNext(serverGroupGetRuntimeServerList(group), iterator);
}

// Decides whether a candidate may be picked. The first rule that fits wins: at the connection
// limit, up with weight, down and due for a retry, down, out of weight. Call it with the group's
// lock held, because an OK for a down server also claims its retry. It takes no weight and raises
// no count; both are left to the caller.
int serverGroupCheckServerStatus(CVServer* server, int retryInterval, time_t /*currentTime*/, int ignoreWeights)
{
    if (server == nullptr) return CV_SERVER_STATUS_DOWN;
    const char* name = server->name ? server->name : "(null)";
    const int markedDown = server->failedAt != 0;
    // The clock matters only to a server that is down.
    const time_t now = markedDown ? serverNow() : 0;
    const int retryNow = markedDown ? serverRetryNow(server, retryInterval, now) : 0;
    const int reachedMax = server->maxConnectionsCount > 0 ? serverHasReachedMaxConnections(server) : 0;
    // Seconds left until a retry, used only in log lines. With an interval of 60 and a failure 20
    // seconds ago it is 40; it falls below 0 when the interval is long over, for example to -20
    // after 80 seconds while another request holds the retry.
    const int retryInSec = markedDown ? (int)(retryInterval - (now - server->failedAt)) : 0;

    if (CV_LOG_ON(CV_LOG_STATS)) {
        if (!markedDown)
            logStats(cvLog,
                     "cv_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, "
                     "markedDown %d, retryNow %d, retryInSec --, wlbAllows %d reachedMaxConnectionsLimit %d",
                     name, ignoreWeights, markedDown, retryNow, server->wlbCurrentWt, reachedMax);
        else
            logStats(cvLog,
                     "cv_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, "
                     "markedDown %d, retryNow %d, retryInSec %d, wlbAllows %d reachedMaxConnectionsLimit %d",
                     name, ignoreWeights, markedDown, retryNow, retryInSec, server->wlbCurrentWt, reachedMax);
    }

    // Comes before the retry, so a server that is full is turned down without its retry being
    // claimed. A down server at its limit is therefore reported as at the limit, not as down.
    if (reachedMax) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog,
                    "cv_server_group: serverGroupCheckServerStatus: Server %s has reached maximum connections and is "
                    "not selected",
                    name);
        return CV_SERVER_STATUS_MAX_CONNECTIONS;
    }
    // ignoreWeights lets an up server through with no weight left: with wlbCurrentWt 0 the result
    // is OK when it is set and NO_WEIGHT when it is not.
    if (!markedDown && (server->wlbCurrentWt > 0 || ignoreWeights)) return CV_SERVER_STATUS_OK;
    if (markedDown && retryNow) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_server_group: serverGroupCheckServerStatus: Time to retry server %s", name);
        // Claims the retry. Until the mark is cleared serverRetryNow refuses the server and later
        // checks report it as down, so one request at a time tries it. Whoever gets this OK must
        // report an outcome through serverSetFailoverStatus or clear the mark with
        // serverSetRetrying, or the server stays out.
        serverSetRetrying(server, 1);
        return CV_SERVER_STATUS_OK;
    }
    // Reached before the interval is over, and also after it while another request is retrying the
    // server.
    if (markedDown) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_server_group: serverGroupCheckServerStatus: Server %s is marked down; retry in %d",
                     name, retryInSec);
        return CV_SERVER_STATUS_DOWN;
    }
    // What is left is a server that is up and below its limit but has a weight of 0 or less. Its
    // status differs from down, so a caller can tell that a refill would make it usable.
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(
            cvLog,
            "cv_server_group: serverGroupCheckServerStatus: Server %s is marked up and not selected; current weight %d",
            name, server->wlbCurrentWt);
    return CV_SERVER_STATUS_NO_WEIGHT;
}

int serverGroupIncrementConnectionCount(CVServer* server)
{
    if (server == nullptr) return 0;
    // Both counts go up at the pick, before the outcome is known. serverSetFailoverStatus or
    // serverRecordQuietSuccess gives the pending one back, so a pick whose outcome is never
    // recorded would use up a place under the connection limit for good.
    server->currentConnectionsCount++;
    server->totalConnectionsCount++;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: serverGroupIncrementConnectionCount: Server %s picked, pendingConnectionCount %d "
                 "totalConnectionsCount %ld.",
                 server->name ? server->name : "(null)", (int)server->currentConnectionsCount,
                 (long)server->totalConnectionsCount);
    return 1;
}

int serverGroupGetNumberOfMarkedUpServers(CVServerGroup* group)
{
    if (group == nullptr) return 0;
    int count = 0;
    {
        // The guard lives only in this block, so the lock is released before the log line below is
        // written.
        DVMutexGuard guard(group->loadBalanceLock);
        CVList* list = serverGroupGetRuntimeServerList(group);
        CVListIterator it = nullptr;
        // failedAt alone decides: a server out of weight or at its connection limit is counted,
        // while one being retried is not until an outcome clears failedAt.
        for (void* s = listGetHead(list, &it); s != nullptr; s = listGetNext(list, &it))
            if (static_cast<CVServer*>(s)->failedAt == 0) count++;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: %d",
                 count);
    return count;
}
