// cv_server: one back-end application server of a server group, with its
// plain and secure transports, its configured settings and the run-time
// state that load balancing and failover use (down since when, retry under
// way, current round-robin weight, connection counters).
//
// Settings are written only while the configuration is built.  The
// run-time fields (failedAt, retrying, wlbCurrentWt and the counters) are
// guarded by the owning group's loadBalanceLock, which the callers of
// serverHasReachedMaxConnections, serverRetryNow, serverSetRetrying and
// serverSetFailoverStatus hold.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "cv_list.h"

struct CVTransport;
struct CVServerStats;
struct CVRequestInfo;

struct CVServer {
    // Settings: written while the configuration is parsed, then read-only.
    char* name;     // owned
    char* cloneID;  // owned or null
    int waitForContinue;
    CVList* transports;  // owned plain CVTransport
    int transportCount;
    CVList* sslTransports;  // owned secure CVTransport
    int sslTransportCount;
    long connectTimeout;      // seconds
    long serverIOTimeout;     // seconds, absolute value
    int serverIOTimeoutDown;  // 1: a read/write time-out marks the server down
    int useExtendedHandshake;
    int alwaysUp;             // the lone server of a group: never marked down
    int maxConnectionsCount;  // <= 0: no limit
    int removed;              // not used
    char* zsl_peerid;         // not used by the server logic
    // Operators' counters (cv_stats), set before the generation is
    // published; process-wide, never freed.  Null: not counted.
    CVServerStats* stats;

    // Run-time state, under the loadBalanceLock of the server's group (a
    // server does not know its group, so the compiler cannot check this).
    // Every event loop writes these fields as it picks the server; on a
    // cache line of their own, so that those writes do not take away the
    // settings above, which each request reads several times.
    alignas(64) time_t failedAt;  // 0 while up; written atomically
    int retrying;                 // 1 while one request retries a down server; written atomically
    unsigned wlbMaxWt;            // weight given back on refill
    int wlbCurrentWt;             // weight left in this round (may go below 0)
    // Pending requests.  Atomic: a quiet success (serverRecordQuietSuccess)
    // gives its count back without the lock; every other change is made
    // under it.
    std::atomic<int32_t> currentConnectionsCount;
    unsigned long failedConnectionsCount;
    unsigned long totalConnectionsCount;
    unsigned long totalAffinityConnectionsCount;
};

CVServer* serverCreate();
int serverDestroy(CVServer* server);

int serverSetName(CVServer* server, const char* name);
int serverSetCloneID(CVServer* server, const char* cloneID);
int serverSetWaitForContinue(CVServer* server, int value);
int serverSetUseExtendedHandshake(CVServer* server, int value);
int serverSetConnectTimeout(CVServer* server, long seconds);
// Stores the absolute value; a negative argument also sets serverIOTimeoutDown.
int serverSetServerIOTimeout(CVServer* server, long seconds);
int serverSetWLBMaxWt(CVServer* server, unsigned weight);
int serverSetMaxConnectionsCount(CVServer* server, int count);
int serverAlwaysUp(CVServer* server, int up);

const char* serverGetName(const CVServer* server);
const char* serverGetCloneID(const CVServer* server);
int serverGetWaitForContinue(const CVServer* server);
int serverGetUseExtendedHandshake(const CVServer* server);
long serverGetConnectTimeout(const CVServer* server);
time_t serverGetFailedAt(const CVServer* server);
int serverGetTransportCount(const CVServer* server);
int serverGetSSLTransportCount(const CVServer* server);
unsigned serverGetWLBMaxWt(const CVServer* server);  // 1 for a null server
int serverGetMaxConnectionsCount(const CVServer* server);
int serverIsAlwaysUp(const CVServer* server);
int serverIsMarkedDown(const CVServer* server);
// The host may force a time-out for one request (reqInfo may be null).
long serverGetServerIOTimeout(const CVServer* server, const CVRequestInfo* reqInfo);
int serverGetServerIOTimeoutDown(const CVServer* server, const CVRequestInfo* reqInfo);

CVTransport* serverGetFirstTransport(CVServer* server, void** iterator);
CVTransport* serverGetNextTransport(CVServer* server, void** iterator);
CVTransport* serverGetFirstSSLTransport(CVServer* server, void** iterator);
CVTransport* serverGetNextSSLTransport(CVServer* server, void** iterator);

// Resolves the transport's addresses and files it among the plain or
// secure transports (a secure one only when its TLS set-up succeeds).
// 1 when the address resolved, also when the TLS set-up failed (then the
// secure transport was not kept and has been destroyed); 0 when it did
// not resolve (the transport then still belongs to the caller).
int serverAddTransport(CVServer* server, CVTransport* transport, CVList* SSLenvirons, int ssl_consolidate,
                       const char* ssl_pkcsdriver, const char* ssl_pkcspassword, int strict_security, int UseInsecure,
                       int autoSecurity, int CertValidate);

// Run-time state; the caller holds the group's loadBalanceLock.
int serverHasReachedMaxConnections(CVServer* server);
int serverRetryNow(const CVServer* server, int retryInterval, time_t now);
int serverSetRetrying(CVServer* server, int value);
// The retry mark read without the group's lock: a hint that lets a caller
// skip taking the lock to clear a mark that is not set.
int serverIsRetrying(const CVServer* server);
int serverSetFailoverStatus(CVServer* server, int rc, int existing_stream);
// Sets failedAt with an atomic store; the caller holds the group's lock.
void serverSetFailedAt(CVServer* server, time_t when);
// serverSetFailoverStatus for the common outcome, without the group's
// lock: a success on a server that is up and not being retried, with no
// statistics line to write, changes nothing but the pending count, which
// is given back atomically.  Returns 1 when it recorded the outcome, 0
// when the caller must take the lock and call serverSetFailoverStatus.
// The up/down state is read atomically; a concurrent change of it is
// ordered after this outcome.
int serverRecordQuietSuccess(CVServer* server, int rc, int existing_stream);

// The clock of the up/down logic (time(nullptr) by default).  Tests may
// install another one; null restores the default.
typedef time_t (*CVServerClock)();
void serverSetClock(CVServerClock clock);
time_t serverNow();
