// cv_common: the exchange with the application servers: the server loop
// with failover, one attempt (connection, request, response), what a
// failed read means for the server, and the relay of the answer to the
// client.
#include <strings.h>

#include <chrono>
#include <cstring>

#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_dwlm.h"
#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_select.h"
#include "cv_arm.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "cv_stats.h"

namespace {

// A fresh connection is always tried after a stale pooled one failed;
// this bounds the repetitions when other requests keep refilling the pool.
constexpr int kMaxStaleWriteRetries = 8;

// The caller must not hold the load-balance lock, because the slower path below takes it. The
// start time is read only when statistics are on, so a caller that skipped the clock may pass an
// empty time point.
void recordOutcome(CVServerGroup* group, CVServer* server, int rc, int usedExisting,
                   std::chrono::steady_clock::time_point started)
{
    if (!group || !server) return;
    if (statsEnabled && server->stats) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        statsServerOutcome(server->stats, rc, static_cast<uint64_t>(us.count()));
    }
    // The common case, a success on a healthy server, is recorded without
    // the group's lock, whose cache line every event loop would pull over.
    if (serverRecordQuietSuccess(server, rc, usedExisting)) return;
    DVMutexGuard guard(serverGroupGetLoadBalanceLock(group));
    serverSetFailoverStatus(server, rc, usedExisting);
}

// A server picked for this pass that never reached an exchange gives its
// pending count back, so the connection limit does not count it.  The
// cluster-address server is used without counting.
void undoPick(CVServerGroup* group, CVServer* server)
{
    if (!group || !server || server == serverGroupGetClusterAddrServer(group)) return;
    DVMutexGuard guard(serverGroupGetLoadBalanceLock(group));
    // Each count is checked on its own and stops at zero, so giving back a pick that is no longer
    // counted cannot drive either one negative.
    if (server->currentConnectionsCount > 0) server->currentConnectionsCount--;
    if (server->totalConnectionsCount > 0) server->totalConnectionsCount--;
}

// A body is lost for a resend once bytes of it were read from the client
// and not kept; one never read at all can still be sent anywhere.
bool bodyNotResendable(const HTRequest* htreq)
{
    // With 5000 bytes consumed and a buffer holding 5000, the body can be sent again. With 5000
    // consumed and only 4096 held, it cannot. With 0 consumed the result is false, whatever the
    // buffer fields say.
    return htreq->expectContent == 1 && htreq->contentConsumed > 0 &&
        !(htreq->contentBuffered == 1 && htreq->contentBufSize == htreq->contentConsumed);
}

// An answer the back end gave before the client's body was read to its
// end leaves the client's connection short of a message boundary: the
// relayed head asks for it to be closed.
void closeClientAfterEarlyAnswer(HTRequest* htreq, HTResponse* resp)
{
    // This has an effect only when the back end answered early and the request carries a body.
    if (!htreq->earlyAnswer || htreq->expectContent != 1) return;
    // A length of zero or less tells nothing about where the body ends, so it counts as unread.
    // With a length of 1000, 400 bytes consumed adds the header, while 1000 consumed leaves the
    // client's connection open for the next request.
    if (htreq->contentLength <= 0 || htreq->contentConsumed < htreq->contentLength)
        htresponseSetHeader(resp, "Connection", "close");
}

// A request without a method counts as neither, so the rule for an unbuffered POST in
// ServerActionfromReadRC does not apply to it.
bool isPostOrPut(const HTRequest* htreq)
{
    return htreq->method && (textIsWordNoCase(htreq->method, "POST") || textIsWordNoCase(htreq->method, "PUT"));
}

// Without a stream or reader this gives 0, which callers take as no timeout and no error. The bits
// live in the stream's reader, so they have to be fetched before the client lets go of the stream.
int readerErrorBits(DVStream* stream)
{
    RFILE* r = stream ? streamGetReader(stream) : nullptr;
    return r ? r->error : 0;
}

// These codes stop the failover loop and go to its caller. The others, such as
// CV_RC_SERVER_FAILED, CV_RC_RETRY_ELSEWHERE and the two partition-table codes, let it go on to
// another pass. CV_RC_SERVER_BUSY is dealt with before this test. A new code that must not be
// retried has to be added here, or the default sends the request again.
bool loopEndingCode(int rc)
{
    switch (rc) {
    case CV_RC_OK:
    case CV_RC_BAD_REQUEST:
    case CV_RC_CLIENT_ERROR:
    case CV_RC_POST_TOO_LARGE:
    case CV_RC_SERVER_IO_ERROR:
    case CV_RC_SERVER_FAILED_NO_RETRY:
    case CV_RC_TIMED_OUT:
    case CV_RC_TIMED_OUT_MARK_DOWN:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Both buffers are filled on every path, with an empty string where the request, its client or the
// value is missing, so callers can print them without a check. The values come from the client,
// which is why they pass through logEscape before they reach a log line.
void corvidFailureContext(CVRequest* request, char* host, size_t hostSize, char* url, size_t urlSize)
{
    const char* h = nullptr;
    const char* u = nullptr;
    HTRequest* htreq = request && request->client ? htclientGetRequest(request->client) : nullptr;
    if (htreq) {
        // The host name is preferred, and the address stands in when the request has no such
        // header.
        h = htrequestGetHeader(htreq, CV_HDR_REMOTE_HOST);
        if (!h) h = htrequestGetHeader(htreq, CV_HDR_REMOTE_ADDR);
        u = htrequestGetURL(htreq);
    }
    logEscape(host, hostSize, h ? h : "");
    logEscape(url, urlSize, u ? u : "");
}

// Gives 1 only when the request has an ARM argument, metrics are enabled for ARM in its
// configuration and armBlock succeeded; otherwise 0. corvidExecute calls it just before writing
// the request and ends the block with stopArmBlock once the response is read or the write has
// failed.
int startArmBlock(CVRequest* request)
{
    if (!request || !request->config || !request->reqInfo || !request->reqInfo->armArg) return 0;
    if (!reqMetricsIsArmEnabled(configGetReqMetrics(request->config))) return 0;
    return armBlock(request->reqInfo) ? 1 : 0;
}

// The conditions are the same as in startArmBlock, so a block that was started is also ended as
// long as the request and its configuration stay the same.
int stopArmBlock(CVRequest* request)
{
    if (!request || !request->config || !request->reqInfo || !request->reqInfo->armArg) return 0;
    if (!reqMetricsIsArmEnabled(configGetReqMetrics(request->config))) return 0;
    return armUnBlock(request->reqInfo) ? 1 : 0;
}

// Reads the request's own configuration, so the answer stays in line with the other settings used
// for that request. A null request or configuration gives 0.
int corvidGetChunkedResponseFor(const CVRequest* request)
{
    return request && request->config ? configGetChunkedResponse(request->config) : 0;
}

// For callers without a request. The configuration is borrowed through corvidGetConfig and must be
// given back, so the value is copied out before the release.
int corvidGetChunkedResponse()
{
    CVConfig* config = corvidGetConfig();
    if (!config) return 0;
    const int v = configGetChunkedResponse(config);
    corvidReleaseConfig(config);
    return v;
}

// Turns a failed read into the code that steers the failover loop: stop, or go on to another
// server. A 503 keeps the stream on the client, since that answer may still be relayed, while the
// other failures drop it. The caller must have set the retry limit and MightbeKeepalive first,
// because both are used in the choice.
int ServerActionfromReadRC(CVRequest* request, HTClient* client, int timedOut, CVRequestInfo* reqInfo)
{
    CVServer* server = request->server;
    CVServerGroup* group = request->serverGroup;
    HTRequest* htreq = htclientGetRequest(client);
    HTResponse* resp = htclientGetResponse(client);
    // Tells whether a timeout is to count against the server; the choices below use it only
    // together with a timeout.
    const int down = serverGetServerIOTimeoutDown(server, reqInfo);
    const int markBusyDown = group ? serverGroupGetBusyDown(group) : 0;

    if (resp && htresponseGetReturnCode(resp) == 503) {
        // The server answered: it is alive, only busy.
        if (group && server) {
            // The weight, the failure time and the retry flag change under one lock, so server
            // selection under the same lock does not meet a half-restored server. The return is
            // counted before the failure time is cleared, because that time shows whether the
            // server had been marked as failed.
            DVMutexGuard guard(serverGroupGetLoadBalanceLock(group));
            server->wlbCurrentWt = static_cast<int>(server->wlbMaxWt);
            if (server->failedAt != 0) statsServerReturned(server->stats);
            serverSetFailedAt(server, 0);
            serverSetRetrying(server, 0);
        }
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "cv_common: Received 503; server %s available\n", serverGetName(server));
        // Part of the body is gone, so no other server could be given the whole request. Either
        // this 503 is relayed as the answer, or, with the busy-down setting, the loop ends with a
        // failure code that is recorded for the server.
        if (bodyNotResendable(htreq)) {
            if (!markBusyDown) return CV_RC_OK;
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog,
                         "cv_common: ServerActionfromReadRC: 503 received and custom property set; marking server "
                         "down, no retry possible");
            return CV_RC_SERVER_FAILED_NO_RETRY;
        }
        // The busy code asks the loop to try another server and to fall back on this 503 if there
        // is none left.
        if (!markBusyDown) return CV_RC_SERVER_BUSY;
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog,
                     "cv_common: ServerActionfromReadRC: 503 received and custom property set; marking server "
                     "down, trying another");
        return CV_RC_SERVER_FAILED;
    }

    int rc;
    // With a buffer size of 0 nothing of a POST or PUT is kept for a second send. Both possible
    // codes end the loop, and this comes before the retry count is consulted, so a generous retry
    // limit does not override it.
    if (group && serverGroupGetPostBufferSize(group) == 0 && isPostOrPut(htreq)) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog,
                     "cv_common: ServerActionfromReadRC: Request timed out.  Won't retry since PostBufferSize is 0.");
        rc = timedOut && down ? CV_RC_SERVER_FAILED_NO_RETRY : CV_RC_SERVER_IO_ERROR;
    } else if (bodyNotResendable(htreq)) {
        rc = timedOut && down ? CV_RC_SERVER_FAILED_NO_RETRY : CV_RC_SERVER_IO_ERROR;
    } else if (timedOut) {
        // Two answers are combined here. If a retry is allowed, the code continues the loop, as
        // CV_RC_SERVER_FAILED or CV_RC_RETRY_ELSEWHERE. If not, it ends the loop, as
        // CV_RC_TIMED_OUT_MARK_DOWN or CV_RC_TIMED_OUT. In each pair the first is used when a
        // timeout counts against the server.
        const int retry = htclientRetryAllowed(client);
        if (retry)
            rc = down ? CV_RC_SERVER_FAILED : CV_RC_RETRY_ELSEWHERE;
        else
            rc = down ? CV_RC_TIMED_OUT_MARK_DOWN : CV_RC_TIMED_OUT;
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            char eu[CV_LOG_ESCAPE_MAX], ep[64];
            logError(cvLog,
                     "cv_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out %ld. retry count %d. "
                     "serverIOTimeoutRetry %d, retry %s, rc %d, server %s, URI %s, client port %s",
                     serverGetServerIOTimeout(server, reqInfo), htclientGetRetryCount(client),
                     htclientGetRetryLimit(client), retry ? "YES" : "NO", rc, serverGetName(server),
                     logEscape(eu, sizeof eu, reqInfo && reqInfo->uri ? reqInfo->uri : ""),
                     logEscape(ep, sizeof ep,
                               reqInfo && reqInfo->client_port_printable ? reqInfo->client_port_printable : ""));
        }
        // Counted after the decision, so the check and the log line above both see the number of
        // earlier timeouts, without this one.
        htclientIncrementRetryCount(client);
    } else {
        // corvidExecute clears the flag when a new connection failed, so a set flag means a pooled
        // connection broke. That may be mere idle expiry and says little about the server, hence
        // the different code.
        rc = htreq->MightbeKeepalive ? CV_RC_RETRY_ELSEWHERE : CV_RC_SERVER_FAILED;
    }
    // The connection failed mid-exchange: it is never used again.
    htclientSetStream(client, nullptr);
    return rc;
}

// Makes one attempt at the chosen server: it gets a connection, sends the request or a
// partition-table fetch, and reads the answer. The loop repeats only when a write fails on a stale
// pooled connection. On CV_RC_OK the stream stays on the client, because corvidReplyToBrowser
// still has to read the body from it.
int corvidExecute(CVRequest* request, int waitForContinue, long connectTimeout, long serverIOTimeout,
                  int useExtendedHandshake, int keepaliveTimeout, int useExistingStream)
{
    CVTransport* transport = request->transport;
    HTClient* client = request->client;
    CVServerGroup* group = request->serverGroup;
    CVRequestInfo* reqInfo = request->reqInfo;
    HTRequest* htreq = htclientGetRequest(client);
    HTResponse* resp = htclientGetResponse(client);
    int rc = CV_RC_OK;
    int newStream = 1;
    int64_t postSizeLimit = -1;
    int64_t postBufferSize = 65536;
    int serverIOTimeoutRetry = -1;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_common: corvidExecute: Executing the transaction with the app server reqInfo is %lx "
                 "useExistingStream=%d, client->stream=%p",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reqInfo)), useExistingStream,
                 static_cast<void*>(htclientGetStream(client)));

    for (int stalePasses = 0;; ++stalePasses) {
        requestInfoSetStatus(reqInfo, CV_STATUS_EXCHANGE);
        // Set again on each pass, since corvidGetStreamCfg reports a pooled connection by clearing
        // it. A stream handed in by the caller leaves it at 1, so a failure there is treated like
        // one on a new connection: no repeat on the same server and no emptying of the pool.
        newStream = 1;
        DVStream* stream = nullptr;
        if (useExistingStream && htclientGetStream(client)) {
            stream = htclientGetStream(client);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidExecute: Using existing stream with socket %d",
                         streamGetSocket(stream));
        } else {
            stream = corvidGetStreamCfg(transport, reqInfo, &rc, &newStream, connectTimeout, serverIOTimeout,
                                        useExtendedHandshake, keepaliveTimeout, request->config);
        }
        // A closed socket is noticed here before any of the request is written, so nothing is lost
        // by replacing the connection. The replacement is requested with the extended handshake
        // turned off, and it is not checked a second time.
        if (stream && useExtendedHandshake && corvidSocketIsClosed(streamGetSocket(stream))) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidExecute: Destroying ExtendedHandshake stream; socket already closed");
            // A stream the client already holds is let go through the client, so that no dangling
            // pointer stays there. One just obtained has no holder yet and is destroyed directly.
            if (htclientGetStream(client) == stream)
                htclientSetStream(client, nullptr);
            else
                destroyStream(stream);
            stream = corvidGetStreamCfg(transport, reqInfo, &rc, &newStream, connectTimeout, serverIOTimeout, 0,
                                        keepaliveTimeout, request->config);
        }
        if (!stream) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidExecute: Failed to create the stream");
            // A missing stream must not be reported as success: the loop would stop and try to
            // relay an answer that was never read.
            if (rc == CV_RC_OK) rc = CV_RC_SERVER_FAILED;
            return rc;
        }
        // From here on the client holds the stream, so the failure paths below drop it by setting
        // the client's stream to null.
        htclientSetStream(client, stream);
        htrequestSetWaitForContinue(htreq, waitForContinue);

        if (group) {
            postSizeLimit = serverGroupGetPostSizeLimit(group);
            postBufferSize = serverGroupGetPostBufferSize(group);
            serverIOTimeoutRetry = serverGroupGetServerIOTimeoutRetry(group);
            // A retry value forced for this request wins over the group's. The limit has to be in
            // place before the read, because ServerActionfromReadRC asks the client whether a
            // retry is allowed.
            if (reqInfo->forced_serveriotimeoutretry_set) serverIOTimeoutRetry = reqInfo->forced_serveriotimeoutretry;
            htclientSetRetryLimit(client, serverIOTimeoutRetry);
        }

        // In a fetch pass only the table is asked for. The client's request is not written, so its
        // body stays untouched for a later pass.
        const bool tableFetch = reqInfo->dwlmStatus == CV_DWLM_FETCH_TABLE;
        if (tableFetch) {
            const char* version = group ? serverGroupCopyDWLMTableVersion(group, reqInfo->pool) : nullptr;
            rc = corvidGetDWLMTable(stream, version);
        } else {
            // The same request may be written to several servers, so the header is replaced on
            // each pass and carries the group's version as it is now, not the one from an earlier
            // attempt.
            const char* version = group ? serverGroupCopyDWLMTableVersion(group, reqInfo->pool) : nullptr;
            constexpr HTHeaderName kVersion(CV_DWLM_VERSION_HEADER);
            // The version is a copy in the request's pool, or a constant.
            htrequestReplaceHeaderRef(htreq, kVersion.name, kVersion.key, version ? version : CV_DWLM_NO_VERSION);
            startArmBlock(request);
            rc = htrequestWrite(htreq, stream, postSizeLimit, postBufferSize);
            if (rc == CV_RC_OK && htreq->earlyAnswer) {
                // The final answer came instead of 100 Continue: it is read
                // from its status line on.  The back end still expects the
                // body, so the connection is not used again.
                htresponseSetStatusLine(resp, htreq->earlyAnswer);
                setStreamIsClosing(stream, 1);
            }
        }

        if (rc != CV_RC_OK) {
            // The error bits are taken before the client lets go of the stream below, as they
            // cannot be read from it afterwards.
            const int bits = readerErrorBits(stream);
            const bool writeTimedOut = (bits & RIO_ERR_TIMEOUT) != 0;
            const bool continueTimedOut = (bits & RIO_ERR_CONTINUE_TIMEOUT) != 0;
            stopArmBlock(request);
            htclientSetStream(client, nullptr);
            // The fault lies with the client's request, not with the server. These codes end the
            // failover loop, and the pooled connections are left alone.
            if (rc == CV_RC_BAD_REQUEST || rc == CV_RC_CLIENT_ERROR || rc == CV_RC_POST_TOO_LARGE) {
                if (CV_LOG_ON(CV_LOG_WARN))
                    logWarn(cvLog, "cv_common: corvidExecute: Error reading post data from client");
                return rc;
            }
            // One stale connection suggests that the others idle for this transport are stale too.
            // Clearing them makes it likely that the next pass opens a new one.
            if (newStream == 0) closeKeepAliveStreams(transport);
            if (continueTimedOut) {
                if (CV_LOG_ON(CV_LOG_DETAIL))
                    logDetail(cvLog, "SSL handhshake, Extended Handshake, or 100-Continue timed out for %s:%d",
                              transportGetHostname(transport), transportGetPort(transport));
                // The flag is set again so that an attempt on the next server may still repeat a
                // write that fails on a pooled connection. Without it the test below would refuse
                // that repeat.
                htreq->MightbeKeepalive = 1;
                return CV_RC_SERVER_FAILED;
            }
            // A repeat on the same server needs a pooled connection and a failure that was not a
            // timeout, since a timeout would only cost the same wait again. With the bound of 8,
            // passes 0 to 7 may repeat and pass 8 may not, so at most nine writes are made.
            if (newStream == 0 && htreq->MightbeKeepalive == 1 && !writeTimedOut &&
                stalePasses < kMaxStaleWriteRetries) {
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog,
                             "cv_common: corvidExecute: Failed to write with an old stream, retrying on same server.");
                useExistingStream = 0;
                continue;
            }
            // CV_RC_SERVER_IO_ERROR is kept because it ends the failover loop. Other codes become
            // CV_RC_SERVER_FAILED, which lets another server be tried.
            if (rc != CV_RC_SERVER_IO_ERROR) rc = CV_RC_SERVER_FAILED;
            htreq->MightbeKeepalive = 1;
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_common: corvidExecute: Failed to write with a %s stream; App Server may have gone down "
                         "during write %s %s",
                         newStream ? "new" : "existing", writeTimedOut ? "(write timed out)" : "",
                         rc == CV_RC_SERVER_IO_ERROR ? "(will not retry)" : "(will retry)");
            return rc;
        }

        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidExecute: Wrote the request; reading the response (timeout %ld)",
                     serverIOTimeout);
        const int readOk = htresponseRead(resp, stream);
        stopArmBlock(request);
        // Noted now, because ServerActionfromReadRC drops the stream that holds the error bits.
        const bool timedOut = (readerErrorBits(stream) & RIO_ERR_TIMEOUT) != 0;
        if (!readOk) {
            // A 503 answer may still be relayed: its partition-table
            // headers are for the plug-in, never the client.
            htresponseRemoveHeaderNamed(resp, CV_DWLM_TABLE_HEADER);
            htresponseRemoveHeaderNamed(resp, CV_DWLM_VERSION_HEADER);
        }

        if (readOk) {
            bool hadTable = false;
            // Partition-table headers are rare: one look tells whether
            // there is anything to take or remove (the removals are logged
            // at debug level even when they find nothing).
            if (CV_LOG_ON(CV_LOG_DEBUG) ||
                htresponseHasHeaderNamedEither(resp, CV_DWLM_TABLE_HEADER, CV_DWLM_VERSION_HEADER)) {
                // The table has to be taken before the removals below, which would discard it.
                if (htresponseGetHeaderNamed(resp, CV_DWLM_TABLE_HEADER)) {
                    hadTable = true;
                    if (group) dwlmHandleResponseTable(group, resp);
                }
                // Partition-table headers are for the plug-in, never the client.
                htresponseRemoveHeaderNamed(resp, CV_DWLM_TABLE_HEADER);
                htresponseRemoveHeaderNamed(resp, CV_DWLM_VERSION_HEADER);
            }
            if (tableFetch) {
                // Moving the status away from the fetch state lets the next pass of the failover
                // loop send the real request.
                reqInfo->dwlmStatus = hadTable ? CV_DWLM_TABLE_UPDATED : CV_DWLM_TABLE_NOT_UPDATED;
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog,
                             hadTable ? "cv_common: corvidExecute: Updated DWLM table received; dwlmStatus = %d"
                                      : "cv_common: corvidExecute: Did not receive updated DWLM table; dwlmStatus = %d",
                             reqInfo->dwlmStatus);
                // The connection served only the table fetch and is dropped, so the client's
                // request starts on a stream of its own.
                htclientSetStream(client, nullptr);
                return hadTable ? CV_RC_PT_UPDATED : CV_RC_PT_NOT_UPDATED;
            }
            closeClientAfterEarlyAnswer(htreq, resp);
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                logDebug(cvLog, "cv_common: corvidExecute: Read the response; breaking out of loop");
                logDebug(cvLog, "cv_common: corvidExecute: Done with Request to app server processing");
            }
            return CV_RC_OK;
        }

        if (newStream || !htreq->MightbeKeepalive) {
            if (!timedOut && CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_common: corvidExecute: Failed to read from a new stream; App Server may have gone down "
                         "during read");
            // Cleared so that ServerActionfromReadRC gives CV_RC_SERVER_FAILED for a broken new
            // connection rather than CV_RC_RETRY_ELSEWHERE.
            htreq->MightbeKeepalive = 0;
            return ServerActionfromReadRC(request, client, timedOut ? 1 : 0, reqInfo);
        }
        if (!timedOut && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: corvidExecute: Failed to read from an old stream; probably Keep-Alive timeout fired");
        // The remaining pooled connections are dropped as after a failed write. Unlike a write,
        // though, a failed read is not repeated on this server: the server may already have acted
        // on the request, so ServerActionfromReadRC decides what may follow.
        closeKeepAliveStreams(transport);
        return ServerActionfromReadRC(request, client, timedOut ? 1 : 0, reqInfo);
    }
}

// Tries servers until one attempt gives a code that ends the loop or the passes run out. A forced
// timeout of -1 means each server's own setting. On CV_RC_OK the response head has been read and
// the stream is on the client, ready for corvidReplyToBrowser; the relayed answer may be a 503.
int corvidWriteRequestReadResponse(CVRequest* request, long force_serverio_timeout, int useExistingStream)
{
    CVServerGroup* group = request->serverGroup;
    CVRequestInfo* reqInfo = request->reqInfo;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidWriteRequestReadResponse: Enter req=%lx reqInfo=%lx",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(request)),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reqInfo)));
    int numServers = serverGroupGetNumServers(group);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidWriteRequestReadResponse: num servers in group %s: %d",
                 serverGroupGetName(group) ? serverGroupGetName(group) : "", numServers);
    int attempts = 0;
    // Table fetches are counted apart, so they do not use up the attempts meant for the request.
    // With 3 servers, at most 3 picks are spent on the request and at most 3 on fetches.
    int dwlmAttempts = 0;
    // This is the result when the group has no servers, since the loop body then does not run at
    // all.
    int rc = CV_RC_SERVER_IO_ERROR;
    requestClearTried(request);
    CVServer* previous = nullptr;  // the server of the last failed attempt

    while (attempts < numServers && dwlmAttempts <= numServers - 1) {
        // Kept for this pass, because the parameter is cleared right after the exchange while the
        // outcome is recorded later.
        const int usedExisting = useExistingStream;
        if (!useExistingStream) {
            rc = corvidFindServer(request);
            if (rc != CV_RC_OK) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "cv_common: corvidWriteRequestReadResponse: Failed to find a server");
                return rc;
            }
            if (reqInfo->dwlmStatus == CV_DWLM_FETCH_TABLE)
                ++dwlmAttempts;
            else
                ++attempts;
            rc = corvidFindTransport(request);
            if (rc != CV_RC_OK) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "cv_common: corvidWriteRequestReadResponse: Failed to find a transport");
                // No exchange follows, so recordOutcome is not reached on this path and the pick
                // has to be undone here.
                undoPick(group, request->server);
                return rc;
            }
        } else {
            // No server was picked in this pass, so its use and its connection are counted here
            // under the same lock. The pass does not raise the attempt counters: after it, a group
            // of 3 can still be tried with 3 picked servers.
            DVMutexGuard guard(serverGroupGetLoadBalanceLock(group));
            lockedServerGroupUseServer(request->server, 1, 0, serverGroupGetIgnoreAffinityRequests(group));
            serverGroupIncrementConnectionCount(request->server);
        }

        CVServer* server = request->server;
        CVTransport* transport = request->transport;
        const bool tableFetch = reqInfo->dwlmStatus == CV_DWLM_FETCH_TABLE;
        // A failover is counted against the server that failed, and only once another attempt at
        // the request really starts. A failure with no successor is therefore not counted as one.
        if (previous && !tableFetch) statsServerFailover(previous->stats);
        statsServerRequest(server->stats);
        const auto started = statsEnabled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        const long ioTimeout =
            force_serverio_timeout != -1 ? force_serverio_timeout : serverGetServerIOTimeout(server, reqInfo);
        rc = corvidExecute(request, serverGetWaitForContinue(server), serverGetConnectTimeout(server), ioTimeout,
                           serverGetUseExtendedHandshake(server), transportGetConnectionTTL(transport),
                           useExistingStream);
        // The handed-in stream belongs to the first server only; later passes must pick a server
        // and find its transport.
        useExistingStream = 0;
        // A fetch of the partition table is not an attempt of the request.
        if (!tableFetch) requestAddTried(request, server);

        if (rc == CV_RC_SERVER_BUSY) {
            // The size is read afresh, so that this test and the loop condition go by the group as
            // it is now.
            numServers = serverGroupGetNumServers(group);
            // With 2 servers, a 503 from the first leaves attempts at 1 and the loop moves on. A
            // 503 from the second makes it 2, so that answer is relayed even though both were
            // busy. After a handed-in stream the loop always moves on, as that pass was not
            // counted.
            if (!usedExisting &&
                (attempts >= numServers || dwlmAttempts > numServers - 1 ||
                 !serverGroupHasUntriedServer(group, request, reqInfo->time))) {
                // Every usable server was busy: the last one's 503 goes to
                // the client.
                rc = CV_RC_OK;
                closeClientAfterEarlyAnswer(htclientGetRequest(request->client), htclientGetResponse(request->client));
            } else {
                recordOutcome(group, server, CV_RC_SERVER_BUSY, usedExisting, started);
                // This 503 will not be relayed, so its connection goes, with any body still unread
                // on it.
                htclientSetStream(request->client, nullptr);
                if (!tableFetch) previous = server;
                continue;
            }
        }
        if (loopEndingCode(rc)) {
            recordOutcome(group, server, rc, usedExisting, started);
            // After a client error the status stays at the stage where the failure happened; the
            // other exits of this function follow the same rule.
            if (rc != CV_RC_CLIENT_ERROR) requestInfoSetStatus(reqInfo, CV_STATUS_DONE);
            return rc;
        }

        recordOutcome(group, server, rc, usedExisting, started);
        // A failed attempt's connection is never used again.
        htclientSetStream(request->client, nullptr);
        if (!tableFetch) previous = server;
        if (rc == CV_RC_PT_UPDATED) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidHandleRequest: Updated DWLM table retrieved from '%s'on host '%s'",
                         serverGetName(server), transportGetHostname(transport));
        } else if (rc == CV_RC_PT_NOT_UPDATED) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_common: corvidHandleRequest: Failed to retrieve update DWLM table retrieved from '%s'on "
                         "host '%s'; using WLM to route request",
                         serverGetName(server), transportGetHostname(transport));
        } else if (CV_LOG_ON(CV_LOG_ERROR)) {
            logError(cvLog,
                     "cv_common: corvidHandleRequest: Failed to execute the transaction to '%s' on host '%s:%d'; will "
                     "try another one",
                     serverGetName(server), transportGetHostname(transport), transportGetPort(transport));
        }
    }

    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "cv_common: corvidWriteRequestReadResponse: Failed to find an app server to handle this request ");
    // The two table codes have a meaning only inside this loop. If the passes ran out on a fetch,
    // the request itself was not answered, so the caller is told of a failure.
    if (rc == CV_RC_PT_UPDATED || rc == CV_RC_PT_NOT_UPDATED) rc = CV_RC_SERVER_FAILED;
    if (rc != CV_RC_CLIENT_ERROR) requestInfoSetStatus(reqInfo, CV_STATUS_DONE);
    return rc;
}

// Relays the answer left on the client by corvidWriteRequestReadResponse: first the headers, then
// the body block by block through the callbacks. The return code tells whether the whole answer
// got through, and the stream stays on the client only if the back end's connection ended at a
// message boundary.
int corvidReplyToBrowser(CVRequest* request)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logAt(CV_LOG_TRACE, cvLog, "cv_common: corvidReplyToBrowser");
    CVRequestInfo* reqInfo = request->reqInfo;
    HTClient* client = request->client;
    HTResponse* resp = htclientGetResponse(client);
    HTRequest* htreq = htclientGetRequest(client);

    // Without a callback nothing can reach the client, so that case is handled as a client error.
    int rc = cvCallbacks && cvCallbacks->write_headers ? cvCallbacks->write_headers(reqInfo, resp) : CV_RC_CLIENT_ERROR;
    if (rc != CV_RC_OK) {
        const CVLogLevel level = levelFor(rc);
        if (CV_LOG_ON(level)) {
            char host[512], url[CV_LOG_ESCAPE_MAX];
            corvidFailureContext(request, host, sizeof host, url, sizeof url);
            logAt(level, cvLog, "[%s:/%s] cv_common: corvidReplyToBrowser: Failed to write the headers rc=%d", host,
                  url, rc);
        }
        // The body was never read: the connection is not at a message boundary.
        htclientSetStream(client, nullptr);
        return rc;
    }
    // An answer to HEAD may state a length but carries no body. Entering the read loop would wait
    // for bytes that do not come. The stream stays on the client, since nothing is left unread.
    if (htreq->method && textIsWordNoCase(htreq->method, "HEAD")) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_common: corvidReplyToBrowser: Head request so no body to read");
        return CV_RC_OK;
    }

    requestInfoSetStatus(reqInfo, CV_STATUS_WRITE_CLIENT);
    DVStream* stream = htclientGetStream(client);
    // The setting is already in bytes (configured in kilobytes).
    const int chunkSize = request->config ? configGetResponseChunkSize(request->config) : 0;
    // Starts out false, so that leaving the loop on a failed write also counts as an unfinished
    // body and drops the back end's connection.
    bool complete = false;
    int len = 0;
    for (;;) {
        // Reset before each read, because a length of 0 marks the proper end of the body and a
        // value left from the last block would hide it.
        len = 0;
        char* block = htresponseReadBody(resp, stream, chunkSize, &len);
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReplyToBrowser: Read body of length |%d|", len);
        if (!block || len < 1) {
            // End of the body, or it broke off.  A body read until the
            // connection closes ends cleanly only at a plain end of input;
            // a body with a length or chunk framing must reach its end.
            if (len == 0) {
                complete = true;
            } else if (resp->contentLength < 0 && !resp->isChunked) {
                // For example, a body with neither length nor chunks that stops without error bits
                // is complete. One that stops on a timeout is not, and neither is a body of stated
                // length 500 that breaks off after 200 bytes.
                complete = (readerErrorBits(stream) & (RIO_ERR_READ | RIO_ERR_TIMEOUT | RIO_ERR_HARD)) == 0 &&
                    resp->hadError == 0;
                // The server ended the body by closing: the connection is spent.
                if (complete) setStreamIsClosing(stream, 1);
            }
            break;
        }
        const int wrc =
            cvCallbacks && cvCallbacks->write_body ? cvCallbacks->write_body(reqInfo, block, len) : CV_RC_CLIENT_ERROR;
        // Added before the result of the write is looked at, so the figure is the bytes handed to
        // the callback, not the bytes known to have arrived.
        if (reqInfo->rmDetail) reqMetricsDetailAddBytesOut(reqInfo->rmDetail, len);
        if (wrc != CV_RC_OK) {
            rc = wrc;
            const CVLogLevel level = levelFor(rc);
            if (CV_LOG_ON(level)) {
                char host[512], url[CV_LOG_ESCAPE_MAX];
                corvidFailureContext(request, host, sizeof host, url, sizeof url);
                logAt(level, cvLog,
                      "[%s:/%s] cv_common: corvidReplyToBrowser: Failed to write the chunked body to the browser rc=%d",
                      host, url, rc);
            }
            break;
        }
    }
    // An error from writing to the client keeps its own code; only an otherwise good relay is
    // turned into a server error here. The headers have already gone out by now, so the client can
    // no longer be given a different status.
    if (rc == CV_RC_OK && !complete) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidReplyToBrowser: The response body from the app server ended early");
        rc = CV_RC_SERVER_IO_ERROR;
    }
    // A connection whose body was not read to its end is not at a message
    // boundary and is never pooled.
    if (!complete) htclientSetStream(client, nullptr);

    if (rc != CV_RC_CLIENT_ERROR) requestInfoSetStatus(reqInfo, CV_STATUS_DONE);
    if (rc == CV_RC_OK) return CV_RC_OK;
    const CVLogLevel level = levelFor(rc);
    if (CV_LOG_ON(level)) {
        char host[512], url[CV_LOG_ESCAPE_MAX];
        corvidFailureContext(request, host, sizeof host, url, sizeof url);
        logAt(level, cvLog, "[%s:/%s] cv_common: corvidReplyToBrowser: Failed to reply to the browser rc=%d", host, url,
              rc);
    }
    return rc;
}
