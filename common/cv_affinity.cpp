// cv_affinity: the choice of a server for a request: session affinity
// (SSL cookie, affinity cookie, URL rewriting, partition tables), the
// clone search of a group with its fallbacks, the cluster address and
// load balancing.
#include <cstring>

#include "cv_dwlm.h"
#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"

namespace {

// Empties a list when the scope ends (the clone search consumes its input).
struct DrainList {
    // May be null. Only the elements are removed here; the list object stays with the caller,
    // which frees it with listDestroy.
    CVList* list;
    ~DrainList()
    {
        if (list)
            while (list->head) listDequeue(list);
    }
};

// Exact, case-sensitive match; null elements are skipped, and a null list or null cloneID gives
// false. The clone search uses it to tell whether a backup server it fell back to is one the
// session named anyway.
bool idInList(CVList* ids, const char* cloneID)
{
    if (!cloneID) return false;
    for (CVListElement* e = ids ? ids->head : nullptr; e; e = e->next)
        if (e->object && strcmp(static_cast<const char*>(e->object), cloneID) == 0) return true;
    return false;
}

// Compares one clone ID with a server's; logs as the clone search does.
bool cloneMatches(CVServer* s, const char* id)
{
    // A server without a clone ID matches nothing. The test also keeps the null pointer away from
    // strcmp and the log call below.
    if (!s->cloneID) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_server_group: serverGroupFindClone: Null clone ID for %s", s->name);
        return false;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        // The ID comes from the request, so it is escaped for the log. A long ID is cut to fit
        // here, but the comparison below uses the whole of it.
        char esc[256];
        logDebug(cvLog,
                 "cv_server_group: serverGroupFindClone: Comparing curCloneID '%s' to "
                 "server clone id '%s'",
                 logEscape(esc, sizeof esc, id), s->cloneID);
    }
    if (strcmp(id, s->cloneID) != 0) return false;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: serverGroupFindClone: Match for clone '%s'", s->cloneID);
    return true;
}

}  // namespace

// Finds a server for the clone IDs of one session value and empties cloneIDs on every return path.
// failOver becomes 0 when the server returned carries one of the IDs, and 1 when another server
// stands in or none is returned. A null result does not mean that the group is down: it is also
// the answer when no ID matches but a primary is usable, and the choice is then left to the
// caller's later steps.
CVServer* serverGroupFindClone(CVServerGroup* group, CVList* cloneIDs, time_t curTime, int* status, int* failOver)
{
    int localStatus = 0, localFailOver = 0;
    // Either output may be null. Pointing it at a local lets the code below, and the helpers it
    // passes status to, write without a test.
    if (!status) status = &localStatus;
    if (!failOver) failOver = &localFailOver;
    // Declared before the lock guard, so it is destroyed after it: the list is emptied once the
    // lock has been released. It also means the IDs are still complete when idInList reads them
    // near the end.
    DrainList drain {cloneIDs};
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        logTrace(cvLog, "cv_server_group: serverGroupFindClone: Looking for clone");
        logTrace(cvLog,
                 "cv_server_group: serverGroupFindClone: Searching primary server group for "
                 "match");
    }
    // Must come before the guard, which reads the lock out of the group.
    if (!group) {
        *failOver = 1;
        return nullptr;
    }
    // Held until return, so checking a server's status and counting the connection are one step
    // for other threads that take this lock. The mutex is not recursive: a helper called from here
    // on must not lock it again.
    DVMutexGuard guard(group->loadBalanceLock);
    CVList* runtime = serverGroupGetRuntimeServerList(group);
    CVServer* matched = nullptr;
    CVListElement* matchedPos = nullptr;

    // The IDs are the outer loop, so their order outranks the order of the servers. With IDs A, B
    // and servers B, A, server A is tried first and B is returned only if A is not usable.
    for (CVListElement* c = cloneIDs ? cloneIDs->head : nullptr; c; c = c->next) {
        const char* id = static_cast<const char*>(c->object);
        if (!id) continue;
        for (CVListElement* e = runtime ? runtime->head : nullptr; e; e = e->next) {
            CVServer* s = static_cast<CVServer*>(e->object);
            if (!s || !cloneMatches(s, id)) continue;
            int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
            *status = st;
            if (st == CV_SERVER_STATUS_OK) {
                serverGroupIncrementConnectionCount(s);
                *failOver = 0;
                return s;
            }
            // The ID matched but the server is not usable. The search goes on, and a later match
            // overwrites this one: with A and B both down, B is remembered and the failover below
            // starts from B's position.
            matched = s;
            matchedPos = e;
        }
    }

    // Tested only after the runtime list was searched, so a usable match is returned even without
    // primaries. The loop below reads primaryServers without a further test.
    if (!group->primaryServers) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "PrimaryServer tag missing from config");
        *failOver = 1;
        return nullptr;
    }

    // No ID belongs to a server of the runtime list, which differs from a match that is down. Here
    // the primaries are only probed: one usable primary ends the search with no server, and the
    // backups are searched for the IDs only when every primary is unusable.
    if (!matched) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindClone: No match in primaryservers, are "
                     "any available ?");
        for (CVListElement* e = group->primaryServers->head; e; e = e->next) {
            CVServer* s = static_cast<CVServer*>(e->object);
            if (!s) continue;
            int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
            *status = st;
            if (st == CV_SERVER_STATUS_OK) {
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog,
                             "cv_server_group: serverGroupFindClone: Primary servers "
                             "available, not searching backup servers for a match");
                // The check may have claimed the retry of a down server; it is
                // not used now, so the claim is given back.
                serverSetRetrying(s, 0);
                *failOver = 1;
                return nullptr;
            }
        }
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindClone: No match in primaryservers, "
                     "checking backups for match");
        for (CVListElement* c = cloneIDs ? cloneIDs->head : nullptr; c; c = c->next) {
            const char* id = static_cast<const char*>(c->object);
            if (!id) continue;
            for (CVListElement* e = group->backupServers ? group->backupServers->head : nullptr; e; e = e->next) {
                CVServer* s = static_cast<CVServer*>(e->object);
                if (!s || !cloneMatches(s, id)) continue;
                int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
                *status = st;
                // A backup that carries one of the session's IDs is the session's own server,
                // hence failOver 0, just as for a match in the first search.
                if (st == CV_SERVER_STATUS_OK) {
                    serverGroupIncrementConnectionCount(s);
                    *failOver = 0;
                    return s;
                }
            }
        }
    } else {
        // The position of the unusable match is the starting cursor for either way of choosing a
        // replacement primary.
        void* it = matchedPos;
        CVServer* s;
        if (group->FailoverToNext) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "Getting next server by failoverToNext");
            s = serverGroupGetNextUpPrimaryServer(group, &it, curTime, status);
        } else {
            // With 4 primaries the call is getRandom(3, curTime); a result of 2 makes r 3.
            int r = getRandom(group->numPrimaryServers - 1, curTime) + 1;
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "Getting next server by distribution serv=%d", r);
            s = serverGroupGetRandomUpPrimaryServer(group, &it, curTime, status, r, group->numPrimaryServers);
        }
        if (s) {
            serverGroupIncrementConnectionCount(s);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_server_group: serverGroupFindClone: Returning primary server "
                         "(match not found) %s",
                         s->name);
            *failOver = 1;
            return s;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindClone: No primary servers found; "
                     "searching for backup server");
        if (group->backupServers) {
            CVServer* b = serverGroupGetNextUpBackupServer(group, curTime, status);
            // Whether this is a failover depends on the IDs. For a session naming A and B with A
            // down, getting backup B gives failOver 0, while getting backup C gives 1.
            if (b) {
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog,
                             "cv_server_group: serverGroupFindClone: Returning next up "
                             "backup server %s",
                             b->name);
                *failOver = idInList(cloneIDs, b->cloneID) ? 0 : 1;
                return b;
            }
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: serverGroupFindClone: Failed to find server that matched "
                 "the clone id");
    *failOver = 1;
    return nullptr;
}

namespace {

// Working state shared by the searches of one request. A non-null server ends them all. status and
// failOver are handed to every search, so what remains at the end comes from the last one that
// wrote them.
struct AffinityState {
    CVRequest* request;
    CVServerGroup* group;
    CVRequestInfo* reqInfo;
    DVMemPool* pool;
    char sep;
    int status = 0;
    int failOver = 0;
    CVServer* server = nullptr;
};

// The clone search over every value of one list, in order, until one
// yields a server.
void searchClones(AffinityState& st, CVList* values, const char* fmt)
{
    // Does nothing when values is null or an earlier list already gave a server.
    for (CVListElement* e = values ? values->head : nullptr; e && !st.server; e = e->next) {
        const char* v = static_cast<const char*>(e->object);
        if (!v) continue;
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            // The value holds the client's session ID, so the log gets only a masked form. The
            // large buffer exists only inside the debug branch.
            char masked[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog, fmt, corvidMaskSessionText(masked, sizeof masked, v, nullptr, st.sep));
        }
        CVList* ids = corvidParseCloneIDs(st.pool, v, st.sep);
        if (!ids) continue;
        // Each value overwrites failOver. If the first value gives no server and failOver 1, and
        // the second finds its own server, the result is 0 and the request is not marked as failed
        // over.
        st.server = serverGroupFindClone(st.group, ids, st.reqInfo->time, &st.status, &st.failOver);
        listDestroy(ids);
    }
}

// Partition routing over every value of one list, until one yields a
// server or no server can be found at all.
void searchPartitions(AffinityState& st, CVList* values, const char* intro, const char* fmt)
{
    if (!values || st.server) return;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "%s", intro);
    for (CVListElement* e = values->head; e && !st.server; e = e->next) {
        // The status lives in the request info, not in this loop, so once it says that no server
        // can be found, the calls for the remaining lists stop at their first element too.
        if (st.reqInfo->dwlmStatus == CV_DWLM_NO_SERVER) break;
        const char* v = static_cast<const char*>(e->object);
        if (!v) continue;
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char masked[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog, fmt, corvidMaskSessionText(masked, sizeof masked, v, nullptr, st.sep));
        }
        CVList* ids = corvidParseCloneIDs(st.pool, v, st.sep);
        if (!ids) continue;
        st.server = serverGroupFindDwlmServer(st.group, ids, st.reqInfo->time, &st.status, &st.reqInfo->dwlmStatus,
                                              &st.failOver, st.request);
        listDestroy(ids);
    }
}

}  // namespace

// Tries the clone IDs of the SSL cookie, the affinity cookie and the rewritten URL, in that order,
// and turns to partition routing only when none gave a server. It then brings the failover header
// into line with the outcome and, on CV_AFFINITY_FOUND, leaves the server set in the request.
// CV_AFFINITY_NONE lets the caller choose by other means; CV_AFFINITY_DWLM_NO_SERVER does not.
int corvidHandleSessionAffinity(CVRequest* request)
{
    if (!request || !request->serverGroup || !request->reqInfo) return CV_AFFINITY_NONE;
    AffinityState st {request, request->serverGroup, request->reqInfo, request->reqInfo->pool, ':'};
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidHandleSessionAffinity: Checking for session affinity");
    // Replaces the ':' set above before any value is parsed. Parsing and masking both use st.sep,
    // so they split a value at the same character.
    st.sep = serverGroupUsesAlternateCloneSeparator(st.group) ? '+' : ':';
    HTRequest* ht = request->client ? htclientGetRequest(request->client) : nullptr;
    const char* cookieName = request->affinityCookie ? request->affinityCookie : CV_DEFAULT_AFFINITY_COOKIE;
    const char* urlName = request->affinityURL ? request->affinityURL : CV_DEFAULT_AFFINITY_URL;

    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidHandleSessionAffinity: Checking the SSL cookie affinity: %s",
                 CV_SSL_SESSION_COOKIE);
    CVList* sslValues = ht ? htrequestGetCookieValue(ht, CV_SSL_SESSION_COOKIE) : nullptr;
    searchClones(st, sslValues,
                 "cv_common: corvidHandleSessionAffinity: Checking the JSESSIONID in "
                 "SSL cookie: %s");

    CVList* cookieValues = nullptr;
    // Later sources are not even read once a server is known. The partition step runs only without
    // a server, so by then all three sources have been looked up.
    if (!st.server) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char esc[256];
            logDebug(cvLog, "cv_common: corvidHandleSessionAffinity: Checking the cookie affinity: %s",
                     logEscape(esc, sizeof esc, cookieName));
        }
        cookieValues = ht ? htrequestGetCookieValue(ht, cookieName) : nullptr;
        searchClones(st, cookieValues,
                     "cv_common: corvidHandleSessionAffinity: Checking the "
                     "JSESSIONID in cookie: %s");
    }

    CVList* urlValues = nullptr;
    if (!st.server) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char esc[256];
            logDebug(cvLog,
                     "cv_common: corvidHandleSessionAffinity: Checking the url rewrite "
                     "affinity: %s",
                     logEscape(esc, sizeof esc, urlName));
        }
        const char* url = ht ? htrequestGetURL(ht) : nullptr;
        // The parser works on a copy from the request's pool, not on the request's own URL. If
        // there is no URL or the copy fails, urlValues stays null and the search does nothing.
        char* copy = url ? mpoolStrdup(st.pool, url) : nullptr;
        if (copy) urlValues = corvidParseSessionID(st.pool, copy, urlName);
        searchClones(st, urlValues,
                     "cv_common: corvidHandleSessionAffinity: Checking the "
                     "JSESSIONID in url: %s");
    }

    if (!st.server) {
        bool anyLists = sslValues || cookieValues || urlValues;
        // The table is fetched only when the request carries a session value to look up in it, the
        // group has a table entry and nothing is stored there yet.
        if (anyLists && serverGroupGetDWLMTable(st.group) && !serverGroupHasDWLMTable(st.group)) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_common: corvidHandleSessionAffinity: Retrieving partition "
                         "table for server group");
            getPartitionTableForServerGroup(request);
        }
        // Asked again because the fetch above may have changed the answer; if it brought no table,
        // partition routing is skipped.
        if (serverGroupHasDWLMTable(st.group)) {
            searchPartitions(st, sslValues,
                             "cv_common: corvidHandleSessionAffinity: Look for partitionID in ssl "
                             "affinity cookie",
                             "cv_common: corvidHandleSessionAffinity: Checking the partitionID in "
                             "SSL cookie JSESSIONID: %s");
            searchPartitions(st, cookieValues,
                             "cv_common: corvidHandleSessionAffinity: Look for partitionID in "
                             "affinity cookie",
                             "cv_common: corvidHandleSessionAffinity: Checking the partitionID in "
                             "cookie JSESSIONID: %s");
            searchPartitions(st, urlValues,
                             "cv_common: corvidHandleSessionAffinity: Look for partitionID in url "
                             "affinity cookie",
                             "cv_common: corvidHandleSessionAffinity: Checking the partitionID in "
                             "url cookie JSESSIONID: %s");
        } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
            logDebug(cvLog,
                     "cv_common: corvidHandleSessionAffinity: Bypassing check for "
                     "partitionID cookie affinity.  No stored partition table.");
        }
    }

    // Not released earlier because partition routing walks the same lists a second time.
    listDestroy(sslValues);
    listDestroy(cookieValues);
    listDestroy(urlValues);

    // Also true when no server was found although IDs were present, for instance when no ID
    // matched but a primary is up. The header is then set before balancing picks the server.
    if (st.failOver == 1) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: corvidHandleSessionAffinity: Affinity server not available, "
                     "retrying another server");
        if (ht && !htrequestGetHeader(ht, CV_FAILOVER_HEADER)) {
            htrequestSetHeader(ht, CV_FAILOVER_HEADER, "TRUE");
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_common: corvidHandleSessionAffinity: Original affinity server "
                         "was not available. Failover occurred. Added $CVFO : TRUE header");
        }
    } else if (ht && htrequestGetHeader(ht, CV_FAILOVER_HEADER)) {
        // failOver is 0 here, which covers both a session that got its own server and a request
        // without any session value. A header left from an earlier attempt would wrongly report a
        // failover.
        htrequestSetHeader(ht, CV_FAILOVER_HEADER, nullptr);
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: corvidHandleSessionAffinity: Another affinity server in the "
                     "cluster's Partition Table was found");
    }

    // Tested before the server, so this status decides the result whatever the searches left in
    // st.server.
    if (st.reqInfo->dwlmStatus == CV_DWLM_NO_SERVER) return CV_AFFINITY_DWLM_NO_SERVER;
    if (!st.server) return CV_AFFINITY_NONE;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidHandleSessionAffinity: Setting server to %s", st.server->name);
    requestSetServer(request, st.server);
    serverGroupDecrementAffinityServer(st.group, st.server);
    return CV_AFFINITY_FOUND;
}

// Chooses by session affinity, then by the group's cluster address, then by load balancing. On
// CV_RC_OK the chosen server is set in the request. Otherwise the code tells a group at its
// connection limit (CV_RC_SERVER_BUSY) from a partition lookup without a server
// (CV_RC_SERVER_FAILED) and from no server at all (CV_RC_NOT_FOUND).
int corvidFindServer(CVRequest* request)
{
    if (!request || !request->serverGroup || !request->reqInfo) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidFindServer: Failed to find a server");
        return CV_RC_NOT_FOUND;
    }
    CVServerGroup* group = request->serverGroup;
    if (serverGroupHasSessionAffinity(group)) {
        int rc = corvidHandleSessionAffinity(request);
        if (rc == CV_AFFINITY_FOUND) {
            CVServer* chosen = request->server;
            // The affinity server is kept if this request has not tried it, or if it has but no
            // untried server is usable. With A tried and B untried and usable, A is dropped; once
            // B has been tried as well, A is accepted again.
            if (!requestHasTried(request, chosen) ||
                !serverGroupHasUntriedServer(group, request, request->reqInfo->time))
                return CV_RC_OK;
            // The session's server already failed this request (it was busy,
            // say) and another one is usable: balancing chooses among those,
            // and the back end learns of the failover.
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_common: corvidFindServer: Affinity server %s was already tried by this request; "
                         "choosing another",
                         chosen->name);
            // Gives back what the affinity pick took from the group before the request lets go of
            // the server; without it the abandoned pick would stay on the server's account.
            serverGroupUndoAffinityPick(group, chosen);
            requestSetServer(request, nullptr);
            HTRequest* ht = request->client ? htclientGetRequest(request->client) : nullptr;
            // The affinity step clears this header when it finds the session's own server, so it
            // has to be set again now that another server will answer.
            if (ht && !htrequestGetHeader(ht, CV_FAILOVER_HEADER)) htrequestSetHeader(ht, CV_FAILOVER_HEADER, "TRUE");
        }
        // Ends the search without trying the cluster address or balancing. CV_AFFINITY_NONE and a
        // dropped affinity pick go on below.
        if (rc == CV_AFFINITY_DWLM_NO_SERVER) return CV_RC_SERVER_FAILED;
    }
    // A cluster address takes precedence over balancing and is used here without a status check or
    // a look at what the request has already tried.
    CVServer* cluster = serverGroupGetClusterAddrServer(group);
    if (cluster) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: corvidFindServer: Have a cluster address server so using "
                     "it: %s",
                     cluster->name);
        requestSetServer(request, cluster);
        return CV_RC_OK;
    }
    int status = 0;
    CVServer* s = NewserverGroupSelectServer(group, request->reqInfo->time, &status, request);
    if (s) {
        requestSetServer(request, s);
        return CV_RC_OK;
    }
    // status explains why no server was selected. The connection limit is a passing state, so it
    // gets its own result and only a warning; any other reason is logged as an error and reported
    // as not found.
    if (status == CV_SERVER_STATUS_MAX_CONNECTIONS) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog,
                    "cv_common: corvidFindServer: Application servers have reached maximum "
                    "connection limit");
        return CV_RC_SERVER_BUSY;
    }
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidFindServer: Failed to find a server");
    return CV_RC_NOT_FOUND;
}
