// cv_transport: one way of reaching a back-end server (host, port,
// protocol), the addresses the host resolves to, the TLS settings of a
// secure transport, its Property children and its queue of idle
// keep-alive connections.
//
// Created and filled by the configuration parser, owned by its server.
// The idle connections are in `streamPool`, one shard per event loop of
// the host, each shard under its own lock, beside the atomic count of the
// transport's open connections (cv_transport_pool); every access to
// zsl_peerid holds streamQueueMutex.  The other fields are written only
// while the configuration is built and read without a lock afterwards.  No
// lock is held during network I/O.
#pragma once
#include <cstddef>
#include <ctime>

#include "cv_list.h"
#include "lib_mutex.h"

struct addrinfo;
struct DVStream;
struct HTSecurityConfig;
struct CVProperty;
struct CVTransportStats;
struct CVTransportPool;

struct CVTransport {
    char* hostname;  // owned
    int port;
    char* protocol;                    // owned; "HTTPS" (any case) is secure
    struct addrinfo* serverAddress;    // owned; every address of hostname:port
    HTSecurityConfig* securityConfig;  // TLS settings; null for a plain transport
    CVList* properties;                // CVProperty children (TLS settings)
    int connectionttl;                 // keep-alive time to live, seconds
    int maxConnections;                // the server's MaxConnections (<= 0: no limit), for opening

    // Run-time state.
    CVTransportPool* streamPool;                       // owned; idle DVStream by loop, open count
    DVMutex* streamQueueMutex;                         // guards zsl_peerid
    char* zsl_peerid CV_GUARDED_BY(streamQueueMutex);  // owned; TLS session id for resumption
    CVTransportStats* stats;                           // operators' counters (cv_stats); null: not counted
};

CVTransport* transportCreate();
int transportDestroy(CVTransport* transport);

int transportSetHostname(CVTransport* transport, const char* hostname);
int transportSetProtocol(CVTransport* transport, const char* protocol);
int transportSetPort(CVTransport* transport, int port);
int transportSetConnectionTTL(CVTransport* transport, int ttl);
// Resolves hostname:port (any family, stream sockets) into serverAddress.
// 1 on success; 0 (serverAddress empty) when the name does not resolve.
int transportSetServerAddress(CVTransport* transport);
// Stores the security configuration (replacing, and destroying unless
// shared, an earlier one).  Used by the TLS set-up.
int transportSetSecurityConfig(CVTransport* transport, HTSecurityConfig* config);

int transportAddProperty(CVTransport* transport, CVProperty* property);
CVProperty* transportGetFirstProperty(CVTransport* transport, void** iterator);
CVProperty* transportGetNextProperty(CVTransport* transport, void** iterator);

const char* transportGetHostname(const CVTransport* transport);
int transportGetPort(const CVTransport* transport);
const char* transportGetProtocol(const CVTransport* transport);
int transportGetConnectionTTL(const CVTransport* transport);
struct addrinfo* transportGetServerAddress(const CVTransport* transport);
HTSecurityConfig* transportGetSecurityConfig(const CVTransport* transport);
// 1 when the protocol is "HTTPS" (any case).
int transportIsSecure(const CVTransport* transport);

// Keep-alive queue.  Enqueue flushes the stream (outside any lock), sets
// its last_used to now and appends it to the shard of the caller's event
// loop.  DequeueOwn takes from that shard only: on a loop the connection
// put back last, off the loops (one queue) the oldest.  Steal takes the
// oldest of another loop's shard; Dequeue is DequeueOwn, else Steal.
// DequeueExpired takes the oldest of the caller's shard only when it was
// put back before usedBefore.  Each returns null when there is none.
int transportStreamEnqueue(CVTransport* transport, DVStream* stream);
DVStream* transportStreamDequeue(CVTransport* transport);
DVStream* transportStreamDequeueOwn(CVTransport* transport);
DVStream* transportStreamSteal(CVTransport* transport);
DVStream* transportStreamDequeueExpired(CVTransport* transport, time_t usedBefore);
// Open connections (idle or in use).  A connection about to be opened
// reserves its place: 1 when the transport is under maxConnections (or,
// without one, under kTransportOpenPerLoop per event loop), else 0 and
// nothing reserved unless `force`, which counts it anyway.  The place goes
// to the new stream with OpenAdopt (given back when it is destroyed) or
// back with OpenRelease.
int transportOpenReserve(CVTransport* transport, bool force);
void transportOpenRelease(CVTransport* transport);
void transportOpenAdopt(CVTransport* transport, DVStream* stream);
int transportOpenCount(const CVTransport* transport);
// Idle connections of every shard (a snapshot).
size_t transportIdleCount(const CVTransport* transport);

// TLS session id, under streamQueueMutex.  GetPeerId copies the id into
// buf (at most size - 1 bytes, terminated) and returns 1, or 0 when the
// transport has none.  SetPeerIdIfUnset keeps a copy of peerId only when
// the transport has no id yet; 1 when it stored it.
int transportGetPeerId(CVTransport* transport, char* buf, size_t size) CV_EXCLUDES(transport->streamQueueMutex);
int transportSetPeerIdIfUnset(CVTransport* transport, const char* peerId) CV_EXCLUDES(transport->streamQueueMutex);

// Sets up the TLS environment of a secure transport (1 when the transport
// has a usable environment, else 0 and no security configuration).
// Called by serverAddTransport for each HTTPS transport while the
// configuration is read.
int transportInitializeSecurity(CVTransport* transport, CVList* SSLenvirons, int ssl_consolidate,
                                const char* ssl_pkcsdriver, const char* ssl_pkcspassword, int strict_security,
                                int autoSecurity, int CertValidate);
