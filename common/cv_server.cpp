// cv_server: one back-end server, its transports and its up/down state.
#include "cv_server.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request_info.h"
#include "cv_transport.h"
#include "lib_string.h"
#include "cv_stats.h"

namespace {

// Null means the system clock; serverNow turns to it, so an installed clock governs mark-down
// stamps and retry checks together.
CVServerClock serverClock = nullptr;

int destroyTransport(void* transport) { return transportDestroy(static_cast<CVTransport*>(transport)); }

long absLong(long v)
{
    // LONG_MIN has no positive counterpart in a long and negating it would overflow, so it becomes
    // LONG_MAX; -30 becomes 30.
    if (v == LONG_MIN) return LONG_MAX;
    return v < 0 ? -v : v;
}

CVTransport* iterFirst(CVList* list, void** iterator)
{
    if (iterator == nullptr) return nullptr;
    CVListIterator it = nullptr;
    void* object = listGetHead(list, &it);
    *iterator = it;
    return static_cast<CVTransport*>(object);
}

// A null position ends the walk instead of starting it again, so a caller may loop until it gets
// null.
CVTransport* iterNext(CVList* list, void** iterator)
{
    if (iterator == nullptr || *iterator == nullptr) return nullptr;
    CVListIterator it = static_cast<CVListIterator>(*iterator);
    void* object = listGetNext(list, &it);
    *iterator = it;
    return static_cast<CVTransport*>(object);
}

}  // namespace

void serverSetClock(CVServerClock clock) { serverClock = clock; }

time_t serverNow() { return serverClock != nullptr ? serverClock() : time(nullptr); }

CVServer* serverCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_server: serverCreate: Creating the server object");
    // Aligned as the record asks: its run-time state starts a cache line.
    constexpr size_t kSize = (sizeof(CVServer) + alignof(CVServer) - 1) / alignof(CVServer) * alignof(CVServer);
    CVServer* server = static_cast<CVServer*>(aligned_alloc(alignof(CVServer), kSize));
    if (server == nullptr) return nullptr;
    // Zero is a meaningful start for the run-time fields: failedAt 0 is up, retrying 0 is no retry
    // under way. The current weight is 0 too, so serverGroupCheckServerStatus finds a new server
    // out of weight until a refill, unless weights are ignored.
    memset(static_cast<void*>(server), 0, kSize);
    server->transports = listCreate();
    server->sslTransports = listCreate();
    // Either list may be missing here. The zeroed record lets serverDestroy take a half-built
    // server, as it skips null lists and free accepts null.
    if (server->transports == nullptr || server->sslTransports == nullptr) {
        serverDestroy(server);
        return nullptr;
    }
    listSetDestroyFunc(server->transports, destroyTransport);
    listSetDestroyFunc(server->sslTransports, destroyTransport);
    server->serverIOTimeout = 900;
    server->wlbMaxWt = 1;
    return server;
}

int serverDestroy(CVServer* server)
{
    if (server == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server: destroyServer: Destroying the server");
    free(server->name);
    free(server->cloneID);
    free(server->zsl_peerid);
    if (server->transports != nullptr) listDestroy(server->transports);
    if (server->sslTransports != nullptr) listDestroy(server->sslTransports);
    free(server);
    return 1;
}

int serverSetName(CVServer* server, const char* name)
{
    if (server == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_server: serverSetName: Setting name %s", name ? name : "(null)");
    return stringReplaceCopy(&server->name, name);
}

int serverSetCloneID(CVServer* server, const char* cloneID)
{
    if (server == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server: serverSetCloneID: Setting clone id %s", cloneID ? cloneID : "(null)");
    return stringReplaceCopy(&server->cloneID, cloneID);
}

int serverSetWaitForContinue(CVServer* server, int value)
{
    if (server == nullptr) return 0;
    server->waitForContinue = value;
    return 1;
}

int serverSetUseExtendedHandshake(CVServer* server, int value)
{
    if (server == nullptr) return 0;
    server->useExtendedHandshake = value;
    return 1;
}

int serverSetConnectTimeout(CVServer* server, long seconds)
{
    if (server == nullptr) return 0;
    server->connectTimeout = seconds;
    return 1;
}

int serverSetServerIOTimeout(CVServer* server, long seconds)
{
    if (server == nullptr) return 0;
    // The sign carries a second setting: -30 stores a time-out of 30 seconds and has a time-out
    // mark the server down, while 30 stores the same time-out without setting that flag.
    if (seconds < 0) server->serverIOTimeoutDown = 1;
    server->serverIOTimeout = absLong(seconds);
    return 1;
}

int serverSetWLBMaxWt(CVServer* server, unsigned weight)
{
    if (server == nullptr) return 0;
    server->wlbMaxWt = weight;
    return 1;
}

// serverAddTransport copies this limit into the transport it adds, so set it first; transports
// already added keep the value they were given.
int serverSetMaxConnectionsCount(CVServer* server, int count)
{
    if (server == nullptr) return 0;
    server->maxConnectionsCount = count;
    return 1;
}

int serverAlwaysUp(CVServer* server, int up)
{
    if (server == nullptr) return 0;
    server->alwaysUp = up;
    return 1;
}

const char* serverGetName(const CVServer* server) { return server ? server->name : nullptr; }
const char* serverGetCloneID(const CVServer* server) { return server ? server->cloneID : nullptr; }
int serverGetWaitForContinue(const CVServer* server) { return server ? server->waitForContinue : 0; }
int serverGetUseExtendedHandshake(const CVServer* server) { return server ? server->useExtendedHandshake : 0; }
long serverGetConnectTimeout(const CVServer* server) { return server ? server->connectTimeout : 0; }
time_t serverGetFailedAt(const CVServer* server) { return server ? server->failedAt : 0; }
int serverGetTransportCount(const CVServer* server) { return server ? server->transportCount : 0; }
int serverGetSSLTransportCount(const CVServer* server) { return server ? server->sslTransportCount : 0; }
unsigned serverGetWLBMaxWt(const CVServer* server) { return server ? server->wlbMaxWt : 1; }
int serverGetMaxConnectionsCount(const CVServer* server) { return server ? server->maxConnectionsCount : 0; }
int serverIsAlwaysUp(const CVServer* server) { return server ? server->alwaysUp : 0; }
int serverIsMarkedDown(const CVServer* server) { return server != nullptr && server->failedAt != 0; }

long serverGetServerIOTimeout(const CVServer* server, const CVRequestInfo* reqInfo)
{
    // A time-out forced for the request wins over the server's setting, even when server is null.
    // It follows the same sign rule: a forced -20 gives 20 here and 1 from
    // serverGetServerIOTimeoutDown.
    if (reqInfo != nullptr && reqInfo->forced_serveriotimeout_set == 1) return absLong(reqInfo->forced_serveriotimeout);
    return server ? server->serverIOTimeout : 0;
}

int serverGetServerIOTimeoutDown(const CVServer* server, const CVRequestInfo* reqInfo)
{
    if (reqInfo != nullptr && reqInfo->forced_serveriotimeout_set == 1)
        return reqInfo->forced_serveriotimeout < 0 ? 1 : 0;
    return server ? server->serverIOTimeoutDown : 0;
}

CVTransport* serverGetFirstTransport(CVServer* server, void** iterator)
{
    return server ? iterFirst(server->transports, iterator) : nullptr;
}

CVTransport* serverGetNextTransport(CVServer* server, void** iterator)
{
    return server ? iterNext(server->transports, iterator) : nullptr;
}

CVTransport* serverGetFirstSSLTransport(CVServer* server, void** iterator)
{
    return server ? iterFirst(server->sslTransports, iterator) : nullptr;
}

CVTransport* serverGetNextSSLTransport(CVServer* server, void** iterator)
{
    return server ? iterNext(server->sslTransports, iterator) : nullptr;
}

int serverAddTransport(CVServer* server, CVTransport* transport, CVList* SSLenvirons, int ssl_consolidate,
                       const char* ssl_pkcsdriver, const char* ssl_pkcspassword, int strict_security, int UseInsecure,
                       int autoSecurity, int CertValidate)
{
    if (server == nullptr || transport == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_server: serverAddTransport: Adding transport %s:%d to server %p",
                 transport->hostname ? transport->hostname : "(null)", transport->port, (void*)server);

    // Comes before the rest because a 0 return leaves the transport with the caller. From here on
    // the function either files the transport or destroys it and returns 1 in both cases, so the
    // caller must not assume that it still exists.
    if (!transportSetServerAddress(transport)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_server: serverAddTransport: Failed to initialize server address");
        return 0;
    }

    // The server's limit also bounds how many connections the transport
    // opens rather than take an idle one from another event loop.
    transport->maxConnections = server->maxConnectionsCount;
    if (!transportIsSecure(transport)) {
        if (!listAdd(server->transports, transport)) {
            transportDestroy(transport);
            return 1;
        }
        server->transportCount++;
        return 1;
    }

    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server: serverAddTransport: Transport is secure. Initializing security");
    // The && fixes the order: a transport is filed only after its TLS set-up succeeded, so the
    // secure list holds only transports that are set up. A failure of either step falls through to
    // the error path below.
    if (transportInitializeSecurity(transport, SSLenvirons, ssl_consolidate, ssl_pkcsdriver, ssl_pkcspassword,
                                    strict_security, autoSecurity, CertValidate) &&
        listAdd(server->sslTransports, transport)) {
        server->sslTransportCount++;
        return 1;
    }
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "cv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible.");
    if (UseInsecure && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "cv_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is "
                 "defined, it will be used for communication to the application server.");
    // The secure transport is not kept; nothing else refers to it.
    transportDestroy(transport);
    return 1;
}

int serverHasReachedMaxConnections(CVServer* server)
{
    if (server == nullptr || server->maxConnectionsCount <= 0) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount %d, "
                 "maxConnectionsCount %d.",
                 server->name ? server->name : "(null)", (int)server->currentConnectionsCount,
                 server->maxConnectionsCount);
    int32_t pending = server->currentConnectionsCount.load(std::memory_order_relaxed);
    // A count below 0 would let in more requests than the limit allows: from -2, a limit of 10
    // would pass twelve picks. It is put back to 0 first; a failed exchange reloads pending, so
    // the loop ends once the value is no longer negative.
    if (pending < 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_server: serverHasReachedMaxConnections: setting currentConnectionsCount to 0");
        // A quiet success may give a count back meanwhile; it is not lost.
        while (pending < 0 &&
               !server->currentConnectionsCount.compare_exchange_weak(pending, 0, std::memory_order_relaxed)) { }
    }
    // Read again, as the count may have changed since the first load. The limit itself counts as
    // reached: with a limit of 10, 9 pending gives 0 and 10 gives 1.
    return server->currentConnectionsCount.load(std::memory_order_relaxed) >= server->maxConnectionsCount ? 1 : 0;
}

int serverRetryNow(const CVServer* server, int retryInterval, time_t now)
{
    if (server == nullptr) return 0;
    // With an interval of 60 and failedAt 1000, 1059 is too early and 1060 is due, provided no
    // other request holds the retry. This only tests; the caller must claim the retry with
    // serverSetRetrying before it releases the lock, or two requests could both get it.
    return server->failedAt != 0 && server->retrying == 0 && now - server->failedAt >= retryInterval;
}

// Written atomically (under the group's lock) so that serverIsRetrying may
// read it without the lock.
int serverSetRetrying(CVServer* server, int value)
{
    if (server == nullptr) return 0;
    __atomic_store_n(&server->retrying, value, __ATOMIC_RELAXED);
    return 1;
}

int serverIsRetrying(const CVServer* server)
{
    return server ? __atomic_load_n(&server->retrying, __ATOMIC_RELAXED) : 0;
}

// Written atomically (under the group's lock) so that
// serverRecordQuietSuccess may read it without the lock.
void serverSetFailedAt(CVServer* server, time_t when)
{
    if (server != nullptr) __atomic_store_n(&server->failedAt, when, __ATOMIC_RELAXED);
}

int serverRecordQuietSuccess(CVServer* server, int rc, int existing_stream)
{
    // On a server that is up and not being retried a success only writes
    // back the values already there, apart from the pending count.  The
    // statistics line reads the counters together, so it takes the lock.
    if (server == nullptr || rc != CV_RC_OK || CV_LOG_ON(CV_LOG_STATS)) return 0;
    // Returning 0 before anything is changed matters: the caller then runs
    // serverSetFailoverStatus, which gives the pending count back itself, and a subtraction here
    // as well would count it twice.
    if (__atomic_load_n(&server->failedAt, __ATOMIC_RELAXED) != 0 ||
        __atomic_load_n(&server->retrying, __ATOMIC_RELAXED) != 0)
        return 0;
    if (!existing_stream) server->currentConnectionsCount.fetch_sub(1, std::memory_order_relaxed);
    return 1;
}

int serverSetFailoverStatus(CVServer* server, int rc, int existing_stream)
{
    if (server == nullptr) return 0;
    const char* name = server->name ? server->name : "(null)";
    // serverGroupIncrementConnectionCount put the request in the total when it was picked. A
    // failure moves it from there to the failed count: after ten picks with two failures the total
    // is 8 and the failed count 2. On an existing stream the failure is counted but the total is
    // left alone.
    if (rc != CV_RC_OK) {
        server->failedConnectionsCount++;
        if (!existing_stream) server->totalConnectionsCount--;
    }
    // Only these three outcomes can mark the server down. Other failures raise the failed count
    // above but take the else branch, which clears the down state just as a success does.
    if (rc == CV_RC_SERVER_FAILED || rc == CV_RC_SERVER_FAILED_NO_RETRY || rc == CV_RC_TIMED_OUT_MARK_DOWN) {
        if (server->alwaysUp) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_server: serverSetFailoverStatus: Request to mark %s down ignored.", name);
        } else {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_server: serverSetFailoverStatus: Marking %s down", name);
            statsServerMarkedDown(server->stats);
            // Stamped again on a repeated failure, so a failed retry starts the whole retry
            // interval anew from now.
            serverSetFailedAt(server, serverNow());
            // A weight below 1 is what lets the up branch hand back the full weight when the
            // server returns.
            server->wlbCurrentWt = 0;
        }
    } else {
        // Must run before failedAt is cleared, since this test and the statistics call below use
        // it to tell a returning server from one that was up. A returning server gets its full
        // weight at once; an up server that merely used up its weight waits for the refill.
        if (server->wlbCurrentWt < 1 && server->failedAt != 0) {
            server->wlbCurrentWt = (int)server->wlbMaxWt;
            if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_server:serverSetFailoverStatus: Marking %s up", name);
        }
        if (server->failedAt != 0) statsServerReturned(server->stats);
        serverSetFailedAt(server, 0);
    }
    // Each outcome ends the retry. If the mark stayed set, serverRetryNow would refuse the server
    // for as long as it is down.
    serverSetRetrying(server, 0);
    if (!existing_stream) server->currentConnectionsCount--;
    if (CV_LOG_ON(CV_LOG_STATS))
        logStats(cvLog,
                 "cv_server: serverSetFailoverStatus: Server %s : pendingRequests %d failedRequests %ld "
                 "affinityRequests %ld totalRequests %ld.",
                 name, (int)server->currentConnectionsCount, (long)server->failedConnectionsCount,
                 (long)server->totalAffinityConnectionsCount, (long)server->totalConnectionsCount);
    return 1;
}
