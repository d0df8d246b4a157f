// cv_transport: one way of reaching a back-end server (host, port,
// protocol), the addresses the host resolves to, the TLS settings of a
// secure transport, its Property children and its queue of idle
// keep-alive connections.
//
// Created and filled by the configuration parser, owned by its server.
// Every access to streamQueue and zsl_peerid holds streamQueueMutex; the
// other fields are written only while the configuration is built and read
// without a lock afterwards.  The mutex is never held during network I/O.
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

struct CVTransport {
    char* hostname;  // owned
    int port;
    char* protocol;                    // owned; "HTTPS" (any case) is secure
    struct addrinfo* serverAddress;    // owned; every address of hostname:port
    HTSecurityConfig* securityConfig;  // TLS settings; null for a plain transport
    CVList* properties;                // CVProperty children (TLS settings)
    int connectionttl;                 // keep-alive time to live, seconds

    // Run-time state, under streamQueueMutex.
    DVMutex* streamQueueMutex;
    CVList* streamQueue CV_GUARDED_BY(streamQueueMutex);  // idle DVStream, oldest first
    char* zsl_peerid CV_GUARDED_BY(streamQueueMutex);     // owned; TLS session id for resumption
    CVTransportStats* stats;  // operators' counters (cv_stats); null: not counted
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

// Keep-alive queue.  Enqueue flushes the stream (outside the lock), sets
// its last_used to now and appends it; dequeue returns the oldest or null.
int transportStreamEnqueue(CVTransport* transport, DVStream* stream) CV_EXCLUDES(transport->streamQueueMutex);
DVStream* transportStreamDequeue(CVTransport* transport) CV_EXCLUDES(transport->streamQueueMutex);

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
