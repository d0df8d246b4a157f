// cv_common: connections to the application servers: the choice of a
// transport, reuse of idle keep-alive connections, the bounded
// non-blocking connect over every resolved address, the extended
// handshake and the discarding of a transport's idle connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_log.h"
#include "cv_server.h"
#include "cv_transport.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_htheader.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "cv_stats.h"

namespace {

int setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return errno;
    const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (want != flags && fcntl(fd, F_SETFL, want) < 0) return errno;
    return 0;
}

int localPort(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Closes a socket that never became a stream, with the message of the step.
void closeFailedSocket(int fd, const char* debugFmt)
{
    rioCloseFd(fd);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, debugFmt, fd);
}

// The connect wait in milliseconds; a time-out of 0 or less has no limit.
long connectWaitMs(long connectTimeout)
{
    if (connectTimeout <= 0) return -1;
    return connectTimeout > INT32_MAX / 1000 ? INT32_MAX : connectTimeout * 1000;
}

// Waits for a non-blocking connect (a time-out of 0 or less waits without
// limit): 0 connected, else the failure message has been logged.
int finishConnect(int fd, long connectTimeout, CVTransport* transport)
{
    const int n = rioWaitFd(fd, POLLIN | POLLOUT, connectWaitMs(connectTimeout));
    const int err = errno;
    if (n > 0) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0) return 0;
    }
    if (CV_LOG_ON(CV_LOG_ERROR)) {
        logError(cvLog, "Connection to %s:%d failed", transportGetHostname(transport), transportGetPort(transport));
        if (n < 0) {
            logError(cvLog, "cv_common: corvidGetStream: Failed to connect; OS err = %d", err);
        } else if (n == 0) {
            logError(cvLog, "cv_common: corvidGetStream: Connect timeout fired");
        } else {
            int soerr = 0;
            socklen_t slen = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen);
            logError(cvLog, "cv_common: corvidGetStream: socket error conditions pending, OS err = %d", soerr);
        }
    }
    return -1;
}

// Connects one socket to one address; the socket on success, else -1
// (*noSocket set when no socket could be created).
int connectAddress(const struct addrinfo* ai, CVTransport* transport, long connectTimeout, bool* noSocket)
{
    *noSocket = false;
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        const int err = errno;
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidGetStream: Failed to get a socket, OS err=%d", err);
        logIfHandleShortage(cvLog, err, "cv_common: corvidGetStream:");
        *noSocket = true;
        return -1;
    }
    // Back-end sockets never block: every wait goes through the pipeline's
    // wait point, which a host may turn into parking the request.
    if (connectTimeout > 0) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog,
                     "cv_common: corvidGetStream: Have a connect timeout of %ld; Setting socket to not block for the "
                     "connect using FIONBIO",
                     connectTimeout);
    } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "cv_common: corvidGetStream: calling blocking connect");
    }
    setBlocking(fd, false);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    const int err = errno;
    if (err == EINPROGRESS) {
        if (finishConnect(fd, connectTimeout, transport) == 0) return fd;
        closeFailedSocket(fd, "cv_common: corvidGetStream: socket %d closed - failed non-blocking connect");
        return -1;
    }
    if (CV_LOG_ON(CV_LOG_ERROR)) {
        char eh[512];
        logError(cvLog, "cv_common: corvidGetStream: Failed to connect to app server on host '%s', OS err=%d",
                 logEscape(eh, sizeof eh, transportGetHostname(transport)), err);
    }
    closeFailedSocket(fd, "cv_common: corvidGetStream: socket %d closed - failed to connect");
    if (err == EINTR) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd >= 0) {
            setBlocking(fd, false);
            int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
            int err2 = rc == 0 ? 0 : errno;
            // The second chance waits as the first did, quietly: its
            // failure has a message of its own.
            if (rc != 0 && err2 == EINPROGRESS) {
                const int n = rioWaitFd(fd, POLLIN | POLLOUT, connectWaitMs(connectTimeout));
                int soerr = 0;
                socklen_t slen = sizeof soerr;
                if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) == 0 && soerr == 0)
                    rc = 0;
                else
                    err2 = n == 0 ? ETIMEDOUT : (n < 0 ? errno : soerr);
            }
            if (rc == 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: Second chance connect succeeded");
                return fd;
            }
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: Second chance connect failed OS err=%d", err2);
            rioCloseFd(fd);
        }
    }
    return -1;
}

int socketIsClosed(int fd, bool trustLatched, void* sslHandle = nullptr);

// Destroys a pooled connection past its time to live.
void destroyTooOld(CVTransport* transport, DVStream* stream, time_t now)
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidGetStream: Destroying queued stream; socket too old (age %ld)",
                 static_cast<long>(now - stream->last_used));
    statsTransportClosedStale(transport->stats);
    destroyStream(stream);
}

// A pooled connection is usable when it is fresh and its peer has not
// closed it; one that is not is destroyed here.
bool usableQueued(CVTransport* transport, DVStream* stream, int keepaliveTimeout, time_t now)
{
    const long age = static_cast<long>(now - stream->last_used);
    if (keepaliveTimeout >= 1 && stream->last_used + keepaliveTimeout < now) {
        destroyTooOld(transport, stream, now);
        return false;
    }
    // The host's latched events speak for it only when nothing can
    // wait in the socket unannounced (transportStreamEnqueue).
    if (socketIsClosed(streamGetSocket(stream), stream->mayHoldUnread == 0, stream->sslHandle)) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidGetStream: Destroying queued stream; socket already closed (age: %ld)",
                     age);
        statsTransportClosedStale(transport->stats);
        destroyStream(stream);
        return false;
    }
    if (CV_LOG_ON(CV_LOG_DETAIL)) {
        const int fd = streamGetSocket(stream);
        logDetail(cvLog,
                  "cv_common: corvidGetStream: Using existing stream from transport %s:%d queue, socket = %d Local "
                  "Port=%d",
                  transportGetHostname(transport), transportGetPort(transport), fd, localPort(fd));
    }
    statsTransportReused(transport->stats);
    return true;
}

// At most this many expired connections are reaped from the bottom of the
// caller's queue per request, so that the time taken stays bounded.
constexpr int kReapPerRequest = 2;

// A loop's queue hands out the connection used last, so the ones below
// would only expire unseen: the oldest are reaped once past their time to
// live, as a queue served oldest first would have found them.
void reapExpired(CVTransport* transport, int keepaliveTimeout, time_t now)
{
    if (keepaliveTimeout < 1) return;
    for (int i = 0; i < kReapPerRequest; ++i) {
        DVStream* stream = transportStreamDequeueExpired(transport, now - keepaliveTimeout);
        if (!stream) return;
        destroyTooOld(transport, stream, now);
    }
}

// An idle connection of the caller's own queue; when that is empty, a new
// connection is opened rather than one taken from another loop's queue
// while the transport is under its limit (*reserved tells that its place
// is taken); at the limit, another loop's oldest.  Null: open a new one.
DVStream* reuseQueued(CVTransport* transport, int keepaliveTimeout, time_t now, bool* reserved)
{
    *reserved = false;
    while (DVStream* stream = transportStreamDequeueOwn(transport)) {
        if (usableQueued(transport, stream, keepaliveTimeout, now)) {
            reapExpired(transport, keepaliveTimeout, now);
            return stream;
        }
    }
    if (transportOpenReserve(transport, false)) {
        *reserved = true;
        return nullptr;
    }
    while (DVStream* stream = transportStreamSteal(transport)) {
        if (usableQueued(transport, stream, keepaliveTimeout, now)) return stream;
    }
    return nullptr;
}

// The open-connection place of a new connection: taken when the
// connection is opened, given back unless a stream adopts it.
class OpenPlace {
public:
    OpenPlace(CVTransport* transport, bool reserved) : transport_(transport)
    {
        if (!reserved) transportOpenReserve(transport_, true);
    }
    ~OpenPlace()
    {
        if (transport_) transportOpenRelease(transport_);
    }
    OpenPlace(const OpenPlace&) = delete;
    OpenPlace& operator=(const OpenPlace&) = delete;
    void adopt(DVStream* stream)
    {
        transportOpenAdopt(transport_, stream);
        transport_ = nullptr;
    }

private:
    CVTransport* transport_;
};

bool isInboundSecure(const CVRequest* request)
{
    const char* scheme = request->reqInfo ? request->reqInfo->extReqInfo.scheme : nullptr;
    return scheme && strcasecmp(scheme, "HTTPS") == 0;
}

int chooseTransport(CVRequest* request, CVTransport* transport, int caseNumber)
{
    if (CV_LOG_ON(CV_LOG_DETAIL))
        logDetail(cvLog, "cv_common: corvidFindTransport: Setting the transport(case %d): %s on port %d", caseNumber,
                  transportGetHostname(transport), transportGetPort(transport));
    request->transport = transport;
    return CV_RC_OK;
}

}  // namespace

int corvidFindTransport(CVRequest* request)
{
    CVServer* server = request ? request->server : nullptr;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_common: corvidFindTransport: Finding the transport for server %p",
                 static_cast<void*>(server));
    if (!server) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidFindTransport: Unable to find a transport");
        return CV_RC_NOT_FOUND;
    }
    const bool secure = isInboundSecure(request);
    const int plain = serverGetTransportCount(server);
    const int ssl = serverGetSSLTransportCount(server);
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_common: corvidFindTransport: Inbound is SSL: %d httptransports=%d,https_transports=%d",
                 secure ? 1 : 0, plain, ssl);
    void* it = nullptr;
    if (secure && ssl == 1) return chooseTransport(request, serverGetFirstSSLTransport(server, &it), 1);
    if (!secure && plain == 1) return chooseTransport(request, serverGetFirstTransport(server, &it), 2);
    if (secure && ssl == 0) {
        // The generation the request holds decides whether plain transports may serve it.
        if (!(request->config && configGetUseUnsecure(request->config))) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_common: corvidFindTransport: Nosecure transports available");
            return CV_RC_NOT_FOUND;
        }
        if (plain == 1) return chooseTransport(request, serverGetFirstTransport(server, &it), 3);
    }
    if (!secure && ssl == 1 && plain == 0) return chooseTransport(request, serverGetFirstSSLTransport(server, &it), 4);

    const bool useSecure = (secure && ssl > 1) || (!secure && plain == 0);
    auto first = [&](void** i) {
        return useSecure ? serverGetFirstSSLTransport(server, i) : serverGetFirstTransport(server, i);
    };
    auto next = [&](void** i) {
        return useSecure ? serverGetNextSSLTransport(server, i) : serverGetNextTransport(server, i);
    };
    void* ti = nullptr;
    CVTransport* firstCandidate = nullptr;
    for (CVTransport* t = first(&ti); t; t = next(&ti)) {
        if (!firstCandidate) firstCandidate = t;
        void* vi = nullptr;
        for (CVVhost* vh = request->vhostGroup ? vhostGroupGetFirstVhost(request->vhostGroup, &vi) : nullptr; vh;
             vh = vhostGroupGetNextVhost(request->vhostGroup, &vi)) {
            if (vhostGetPort(vh) == transportGetPort(t)) return chooseTransport(request, t, 5);
        }
    }
    if (firstCandidate) return chooseTransport(request, firstCandidate, 6);
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidFindTransport: Unable to find a transport");
    return CV_RC_NOT_FOUND;
}

DVStream* corvidGetStreamCfg(CVTransport* transport, CVRequestInfo* reqInfo, int* rc, int* newStream,
                             long connectTimeout, long serverIOTimeout, int useExtendedHandshake, int keepaliveTimeout,
                             CVConfig* config)
{
    int rcDummy = 0, newDummy = 0;
    if (!rc) rc = &rcDummy;
    if (!newStream) newStream = &newDummy;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidGetStream: Getting the stream to the app server (keepalive %d)",
                 keepaliveTimeout);
    *rc = CV_RC_SERVER_FAILED;
    if (!transport) return nullptr;
    const time_t now = time(nullptr);

    bool reserved = false;
    if (DVStream* reused = reuseQueued(transport, keepaliveTimeout, now, &reserved)) {
        *rc = CV_RC_OK;
        *newStream = 0;
        return reused;
    }
    // Every connection opened counts, also one opened at the limit because
    // no other loop had one to spare.
    OpenPlace place(transport, reserved);

    const bool shortTimeouts = reqInfo && reqInfo->use_short_timeouts;
    for (const struct addrinfo* ai = transportGetServerAddress(transport); ai; ai = ai->ai_next) {
        const bool last = ai->ai_next == nullptr;
        bool noSocket = false;
        const int fd = connectAddress(ai, transport, connectTimeout, &noSocket);
        if (fd < 0) {
            if (last) {
                *rc = noSocket ? CV_RC_NO_RESOURCES : CV_RC_SERVER_FAILED;
                return nullptr;
            }
            continue;
        }
        // The socket stays non-blocking; without a ServerIOTimeout its
        // waits have no limit.
        if (serverIOTimeout > 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidGetStream: Setting socket to non-block for ServerIOTimeout over HTTP");
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidGetStream: socket %d connected to %s:%d timeout=%ld", fd,
                     transportGetHostname(transport), transportGetPort(transport), serverIOTimeout);

        char peerId[512];
        const bool hasPeerId = transportGetPeerId(transport, peerId, sizeof peerId) == 1;
        int openRc = 0;
        DVStream* stream = openStreamToHost(fd, shortTimeouts ? connectTimeout : serverIOTimeout, serverIOTimeout,
                                            transportGetSecurityConfig(transport), &openRc,
                                            hasPeerId ? peerId : nullptr, transportGetHostname(transport));
        if (!stream) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidGetStream: Could not open stream");
            closeFailedSocket(fd, "cv_common: corvidGetStream: socket %d closed - failed to open stream");
            if (last) {
                *rc = CV_RC_SERVER_FAILED;
                return nullptr;
            }
            continue;
        }
        if (stream->zsl_peerid && transportSetPeerIdIfUnset(transport, stream->zsl_peerid) == 1 &&
            CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "Set SSL Peer ID %lX in transport",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stream->zsl_peerid)));
        maybeDisableNagling(fd, config);

        if (useExtendedHandshake) {
            RFILE* r = streamGetReader(stream);
            const bool shortened = shortTimeouts && connectTimeout > 0 && r;
            if (shortened) r->ioTimeout = connectTimeout;
            const int ok = corvidExtendedHandshake(stream);
            if (shortened) r->ioTimeout = serverIOTimeout;
            if (!ok) {
                if (CV_LOG_ON(CV_LOG_ERROR)) {
                    if (shortened)
                        logError(cvLog,
                                 "cv_common: corvidGetStream: Extended handshake failed using shortened timeout of "
                                 "(connectTimeout) %ld",
                                 connectTimeout);
                    else
                        logError(cvLog, "cv_common: corvidGetStream: Extended handshake failed");
                }
                destroyStream(stream);
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "cv_common: corvidGetStream: socket %d closed - failed ExtendedHandshake", fd);
                if (last) {
                    *rc = CV_RC_SERVER_FAILED;
                    return nullptr;
                }
                continue;
            }
        }
        if (CV_LOG_ON(CV_LOG_DETAIL))
            logDetail(cvLog,
                      "cv_common: corvidGetStream: Created a new stream; queue was empty, socket = %d Local Port=%d",
                      fd, localPort(fd));
        *newStream = 1;
        *rc = CV_RC_OK;
        statsTransportOpened(transport->stats);
        place.adopt(stream);
        return stream;
    }
    return nullptr;
}

DVStream* corvidGetStream(CVTransport* transport, CVRequestInfo* reqInfo, int* rc, int* newStream, long connectTimeout,
                          long serverIOTimeout, int useExtendedHandshake, int keepaliveTimeout)
{
    return corvidGetStreamCfg(transport, reqInfo, rc, newStream, connectTimeout, serverIOTimeout, useExtendedHandshake,
                              keepaliveTimeout, nullptr);
}

int corvidExtendedHandshake(DVStream* stream)
{
    static const char kRequest[] = CV_EXTENDED_HANDSHAKE_REQUEST;
    const int len = static_cast<int>(sizeof kRequest - 1);
    if (writeBuffer(stream, kRequest, len) != len || !rflushout(streamGetReader(stream))) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidExtendedHandshake: Failed writing the extended handshake request");
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidExtendedHandshake: Waiting for the extended handshake response");
    char line[8192];
    if (!readLine(stream, line, sizeof line)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidExtendedHandshake: Failed to read the extended handshake response");
        return 0;
    }
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char el[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "ExtendedHandshake-Response:   %s", logEscape(el, sizeof el, line));
    }
    char proto[64];
    int status = 0;
    const char* reason = nullptr;
    if (htheaderParseStatusLine(line, proto, sizeof proto, &status, &reason) < 3) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidExtendedHandshake: Failed to read correct number of args for response");
        return 0;
    }
    if (status != 200) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidExtendedHandshake: failed to get 200 response, will not send request");
        return 0;
    }
    // A bounded number of header lines: a server that never ends its
    // headers cannot hold the request forever, and lines left unread would
    // be taken for the real response, so running out of the bound fails.
    for (int i = 0; i < HT_MAX_HEADERS; ++i) {
        if (!readLine(stream, line, sizeof line) || isempty(line)) return 1;
    }
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_common: corvidExtendedHandshake: Too many header lines in the extended handshake response");
    return 0;
}

namespace {

int socketIsClosed(int fd, bool trustLatched, void* sslHandle)
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidSocketIsClosed: Checking to see if socket is still open");
    // A TLS connection reads ahead: what the peer sent may wait inside the
    // toolkit, where no look at the socket sees it.
    if (sslHandle != nullptr) {
        const int pending = securityReadPending(sslHandle);
        if (pending > 0 && (pending & ZSL_READ_PENDING_BUFFERED) != 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidSocketIsClosed: socket %d was closed by peer", fd);
            return 1;
        }
    }
    // An idle connection that is readable was closed by its peer (or holds
    // bytes nobody asked for).  A host that watches the socket answers
    // without a system call when nothing came since it was last waited
    // on; what it latched may be stale (read since), so that is confirmed
    // with a look without waiting, as is every socket it cannot answer for.
    // The latch is taken either way, so that it is not found again.
    const int latched = rioFdEvents(fd);
    const bool look = latched != 0 || !trustLatched;
    if (look && rioWaitFd(fd, POLLIN, 0) > 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidSocketIsClosed: socket %d was closed by peer", fd);
        return 1;
    }
    return 0;
}

}  // namespace

int corvidSocketIsClosed(int fd) { return socketIsClosed(fd, true); }

void maybeDisableNagling(int fd, CVConfig* config)
{
    CVConfig* held = config ? config : corvidGetConfig();
    const int disable = held ? configShouldDisableASNagle(held) : 0;
    if (!config && held) corvidReleaseConfig(held);
    if (!disable) return;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: maybeDisableNagling: Nagle disabled.");
    } else {
        const int err = errno;
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "cv_common: maybeDisableNagling: setsockopt failed: OSErr = %d", err);
    }
}

void maybeDisableNagling(int fd) { maybeDisableNagling(fd, nullptr); }

void closeKeepAliveStreams(CVTransport* transport)
{
    if (!transport) return;
    while (DVStream* stream = transportStreamDequeue(transport)) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: closeKeepAliveStreams: Destroying the stream; from transport %s:%d queue, socket = %d",
                     transportGetHostname(transport), transportGetPort(transport), streamGetSocket(stream));
        destroyStream(stream);
    }
}
