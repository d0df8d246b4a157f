// cv_transport: transports and their keep-alive queues.
#include "cv_transport.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_security.h"
#include "cv_log.h"
#include "cv_transport_pool.h"
#include "lib_rio.h"
#include "lib_sched.h"
#include "cv_property.h"
#include "lib_stream.h"
#include "lib_string.h"

// Seam to the TLS layer (cv_transport_security.cpp): releases a security
// configuration unless it is shared through the configuration's list.
void transportReleaseSecurityConfig(HTSecurityConfig* config);

namespace {

// A transport's properties die with it, except one whose value the
// process-wide install root still points at: that value must stay valid
// for the life of the process.
int destroyTransportProperty(void* object)
{
    CVProperty* property = static_cast<CVProperty*>(object);
    if (property == nullptr) return 1;
    // The pointers are compared, not the text: a property that merely holds an equal path is still
    // destroyed. Returning 1 tells the list that the entry was dealt with, although the property
    // stays allocated.
    if (pluginInstallRoot != nullptr && property->value == pluginInstallRoot) return 1;
    return propertyDestroy(property);
}

}  // namespace

// A transport is not shared while it is made or destroyed.
CVTransport* transportCreate() CV_NO_THREAD_SAFETY_ANALYSIS
{
    // Zeroed memory lets transportDestroy clean up after a failure at any later step, because
    // members not yet made are null.
    CVTransport* transport = static_cast<CVTransport*>(calloc(1, sizeof(CVTransport)));
    if (transport == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_transport: transportCreate: Failed to create transport");
        return nullptr;
    }
    transport->properties = listCreate();
    if (transport->properties == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_transport: transportCreate: Failed to create properties list");
        transportDestroy(transport);
        return nullptr;
    }
    // From here on the list owns the properties added to it, and the install root exception
    // applies when they are destroyed.
    listSetDestroyFunc(transport->properties, destroyTransportProperty);
    // One shard per event loop of the host (the count is fixed when the
    // filter starts, so every generation's transports agree with it).
    transport->streamPool = transportPoolCreate(schedLoopCount());
    if (transport->streamPool == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_transport: transportCreate: Failed to create streams queue");
        transportDestroy(transport);
        return nullptr;
    }
    // Here this mutex is taken only by transportGetPeerId and transportSetPeerIdIfUnset, to guard
    // zsl_peerid. The calls into the stream pool are made without it.
    transport->streamQueueMutex = mutexCreate();
    if (transport->streamQueueMutex == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_transport: transportCreate: Failed to create streams queue mutex");
        transportDestroy(transport);
        return nullptr;
    }
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_transport: transportCreate: Created transport at %p", (void*)transport);
    return transport;
}

// Also used by transportCreate on a half-built transport, hence the null checks. No other thread
// may still use the transport, since its members are freed without taking the lock. Destroying
// null counts as success.
int transportDestroy(CVTransport* transport) CV_NO_THREAD_SAFETY_ANALYSIS
{
    if (transport == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_transport: transportDestroy: Destroying transport");
    free(transport->hostname);
    free(transport->protocol);
    if (transport->properties != nullptr) listDestroy(transport->properties);
    transportPoolDestroy(transport->streamPool);
    if (transport->streamQueueMutex != nullptr) mutexDestroy(transport->streamQueueMutex);
    free(transport->zsl_peerid);
    // The security configuration may be shared with other users, so it is released through the TLS
    // layer and not freed directly.
    if (transport->securityConfig != nullptr) transportReleaseSecurityConfig(transport->securityConfig);
    if (transport->serverAddress != nullptr) freeaddrinfo(transport->serverAddress);
    free(transport);
    return 1;
}

// Replaces the stored copy only. An address already resolved stays as it was, so
// transportSetServerAddress has to be called after the host name and port are set.
int transportSetHostname(CVTransport* transport, const char* hostname)
{
    if (transport == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_transport: transportSetHostname: Setting the hostname %s", hostname ? hostname : "(null)");
    return stringReplaceCopy(&transport->hostname, hostname);
}

int transportSetProtocol(CVTransport* transport, const char* protocol)
{
    if (transport == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_transport: transportSetProtocol: Setting the protocol %s", protocol ? protocol : "(null)");
    return stringReplaceCopy(&transport->protocol, protocol);
}

// The value is stored without a range check. Like the host name, it reaches serverAddress only at
// the next transportSetServerAddress.
int transportSetPort(CVTransport* transport, int port)
{
    if (transport == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_transport: transportSetPort: Setting the port %d", port);
    transport->port = port;
    return 1;
}

int transportSetConnectionTTL(CVTransport* transport, int ttl)
{
    if (transport == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_transport: transportSetConnectionTTL: Setting the ConnectionTTL %d", ttl);
    transport->connectionttl = ttl;
    return 1;
}

// Resolves the current host name and port into a list that the transport owns. The old list is
// freed first, so a failed lookup leaves serverAddress null and not stale. Pointers obtained
// earlier from transportGetServerAddress are invalid after this call, so it must not run while a
// connection is being opened from them.
int transportSetServerAddress(CVTransport* transport)
{
    if (transport == nullptr) return 0;
    if (transport->serverAddress != nullptr) {
        freeaddrinfo(transport->serverAddress);
        transport->serverAddress = nullptr;
    }
    // 16 bytes are enough for any 32-bit int: the longest, -2147483648, takes 11 characters and
    // the terminator.
    char portText[16];
    snprintf(portText, sizeof portText, "%d", transport->port);

    // Starting from an error code sends a transport without a host name down the same failure path
    // as a failed lookup. Calling getaddrinfo with a null host would instead yield the loopback
    // address, and the filter would connect to its own machine.
    int rc = EAI_NONAME;
    struct addrinfo* result = nullptr;
    if (transport->hostname != nullptr) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        rc = getaddrinfo(transport->hostname, portText, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        if (result != nullptr) freeaddrinfo(result);
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_transport: transportSetServerAddress: Failed to resolve address [%s] and port [%s], error %d",
                     transport->hostname ? transport->hostname : "(null)", portText, rc);
        return 0;
    }
    transport->serverAddress = result;
    return 1;
}

// Puts a new configuration in place and releases the one it replaces. Passing null detaches the
// current one.
int transportSetSecurityConfig(CVTransport* transport, HTSecurityConfig* config)
{
    if (transport == nullptr) return 0;
    // Setting the same configuration again must not release it, or the transport would be left
    // holding a pointer it has just given up.
    if (transport->securityConfig != nullptr && transport->securityConfig != config)
        transportReleaseSecurityConfig(transport->securityConfig);
    transport->securityConfig = config;
    return 1;
}

// After a successful add the property belongs to the transport and is destroyed along with it, so
// the caller must not free it.
int transportAddProperty(CVTransport* transport, CVProperty* property)
{
    if (transport == nullptr || property == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportAddProperty: Adding property %s",
                 propertyGetName(property) ? propertyGetName(property) : "(null)");
    return listAdd(transport->properties, property);
}

// Begins a walk over the properties; the position lives in the caller's variable, and
// transportGetNextProperty takes it from there. The properties returned remain owned by the
// transport.
CVProperty* transportGetFirstProperty(CVTransport* transport, void** iterator)
{
    if (transport == nullptr || iterator == nullptr) return nullptr;
    CVListIterator it = nullptr;
    void* object = listGetHead(transport->properties, &it);
    *iterator = it;
    return static_cast<CVProperty*>(object);
}

CVProperty* transportGetNextProperty(CVTransport* transport, void** iterator)
{
    if (transport == nullptr || iterator == nullptr || *iterator == nullptr) return nullptr;
    CVListIterator it = static_cast<CVListIterator>(*iterator);
    void* object = listGetNext(transport->properties, &it);
    *iterator = it;
    return static_cast<CVProperty*>(object);
}

// The getters accept a null transport and give null or 0 for it. The pointers are borrowed: they
// last until the matching setter replaces the value or the transport is destroyed.
const char* transportGetHostname(const CVTransport* transport) { return transport ? transport->hostname : nullptr; }
int transportGetPort(const CVTransport* transport) { return transport ? transport->port : 0; }
const char* transportGetProtocol(const CVTransport* transport) { return transport ? transport->protocol : nullptr; }
int transportGetConnectionTTL(const CVTransport* transport) { return transport ? transport->connectionttl : 0; }
struct addrinfo* transportGetServerAddress(const CVTransport* transport)
{
    return transport ? transport->serverAddress : nullptr;
}
HTSecurityConfig* transportGetSecurityConfig(const CVTransport* transport)
{
    return transport ? transport->securityConfig : nullptr;
}

// Case is ignored, so "https" and "HTTPS" both count as secure. A transport whose protocol is not
// set counts as plain.
int transportIsSecure(const CVTransport* transport)
{
    return transport != nullptr && transport->protocol != nullptr && strcasecmp(transport->protocol, "HTTPS") == 0;
}

// Hands a stream back for reuse by a later request. Once both arguments are known to be non-null,
// the stream is given away: either the pool holds it or it has been destroyed. The caller must not
// touch it afterwards, whatever the result.
int transportStreamEnqueue(CVTransport* transport, DVStream* stream)
{
    if (stream == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_transport: transportStreamEnqueue: Tried to enqueue a NULL stream");
        return 0;
    }
    if (transport == nullptr) return 0;
    // A plain socket whose last read came back short was empty then; after
    // a read that filled the buffer bytes may wait that raise no further
    // event, so the next user looks at the socket itself (see
    // corvidGetStream).  A TLS connection reads the socket in sizes of its
    // own; the toolkit tells whether its last read emptied the socket and
    // whether it keeps input (which the next user also looks for).
    const RFILE* r = streamGetReader(stream);
    // Without a reader or its buffer nothing is known about the last read, so the cautious answer
    // is chosen and the next user checks the socket.
    if (r == nullptr || r->inbuffer == nullptr)
        stream->mayHoldUnread = 1;
    else if (r->sslHandle != nullptr)
        stream->mayHoldUnread = securityReadPending(r->sslHandle) != 0;
    else
        stream->mayHoldUnread = r->get_limit - r->inbuffer >= r->size;
    // Network I/O happens before the lock is taken.
    flushStream(stream);
    // The time is set before the stream enters the pool, because another loop may take the stream
    // as soon as it is there. transportStreamDequeueExpired relies on this value to find streams
    // that have been idle too long.
    stream->last_used = time(nullptr);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportStreamEnqueue: Adding existing stream to the queue");
    if (!transportPoolPut(transport->streamPool, stream, schedLoopIndex())) {
        // The queue could not take it: close the connection rather than
        // lose track of it.
        destroyStream(stream);
        return 0;
    }
    return 1;
}

// Takes an idle stream for the calling loop, or gives null when the pool has none to hand out. The
// loop index tells the pool which shard is the caller's own. transportStreamDequeueOwn and
// transportStreamSteal are the two narrower forms: the caller's own shard, and the shards of other
// loops.
DVStream* transportStreamDequeue(CVTransport* transport)
{
    if (transport == nullptr) return nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportStreamDequeue: Checking for existing stream from the queue");
    return transportPoolTake(transport->streamPool, schedLoopIndex(), nullptr);
}

DVStream* transportStreamDequeueOwn(CVTransport* transport)
{
    if (transport == nullptr) return nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportStreamDequeue: Checking for existing stream from the queue");
    return transportPoolTakeOwn(transport->streamPool, schedLoopIndex());
}

// Gives null when no other loop has a stream to spare, and only a successful take is logged.
DVStream* transportStreamSteal(CVTransport* transport)
{
    if (transport == nullptr) return nullptr;
    DVStream* stream = transportPoolSteal(transport->streamPool, schedLoopIndex());
    if (stream != nullptr && CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportStreamSteal: Took an idle stream from another loop's queue");
    return stream;
}

// The cutoff is on the same clock as last_used, in seconds. To collect streams idle for more than
// 30 seconds at time 1000, pass 970.
DVStream* transportStreamDequeueExpired(CVTransport* transport, time_t usedBefore)
{
    if (transport == nullptr) return nullptr;
    return transportPoolTakeExpired(transport->streamPool, schedLoopIndex(), usedBefore);
}

// The limit is read from the transport on each call and handed to the pool, which keeps the count
// of open connections. A null transport gets 0, meaning no reservation.
int transportOpenReserve(CVTransport* transport, bool force)
{
    if (transport == nullptr) return 0;
    return transportPoolReserveOpen(transport->streamPool, transport->maxConnections, force);
}

// Gives back a reservation made with transportOpenReserve, for a connection that did not come
// about.
void transportOpenRelease(CVTransport* transport)
{
    if (transport != nullptr) transportPoolReleaseOpen(transport->streamPool);
}

// Ties the open connection's place in the count to the stream itself.
void transportOpenAdopt(CVTransport* transport, DVStream* stream)
{
    if (transport != nullptr) transportPoolAdoptOpen(transport->streamPool, stream);
}

// Other loops open and close connections at the same time, so the number may be out of date by the
// time the caller uses it.
int transportOpenCount(const CVTransport* transport)
{
    return transport != nullptr ? transportPoolOpenCount(transport->streamPool) : 0;
}

size_t transportIdleCount(const CVTransport* transport)
{
    return transport != nullptr ? transportPoolSize(transport->streamPool) : 0;
}

// Copies the peer ID while the lock is held, so that no pointer to the shared string leaves this
// function. A longer ID is cut to fit: with a size of 8, a 10-character ID yields its first 7
// characters and the result is still 1. When no ID is set, the buffer becomes an empty string and
// the result is 0.
int transportGetPeerId(CVTransport* transport, char* buf, size_t size)
{
    if (transport == nullptr || buf == nullptr || size == 0) return 0;
    DVMutexGuard guard(transport->streamQueueMutex);
    if (transport->zsl_peerid == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    snprintf(buf, size, "%s", transport->zsl_peerid);
    return 1;
}

// The first caller wins. The test and the assignment happen under one lock, so when two threads
// arrive together one stores its copy and the other gets 0. A failed copy also gives 0 but leaves
// the ID unset, so a later call can try again.
int transportSetPeerIdIfUnset(CVTransport* transport, const char* peerId)
{
    if (transport == nullptr || peerId == nullptr) return 0;
    DVMutexGuard guard(transport->streamQueueMutex);
    if (transport->zsl_peerid != nullptr) return 0;
    transport->zsl_peerid = strdup(peerId);
    return transport->zsl_peerid != nullptr;
}
