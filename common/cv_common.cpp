// cv_common: the request lifecycle: initialisation, the per-request
// sequence (begin, route, extended information, trusted proxy, metrics,
// client, handler, end) and the requests the ESI processor makes itself.
#include "cv_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_tproxy.h"
#include "cv_transport.h"
#include "lib_htclient.h"
#include "lib_stream.h"
#include "cv_stats.h"

namespace {

// The metrics settings of the generation the request holds (null without one).
CVReqMetrics* requestReqMetrics(const CVRequest* request)
{
    // Reading through the request's own configuration keeps one set of metrics settings for the
    // whole request, even if another thread reloads the configuration meanwhile.
    return request->config ? configGetReqMetrics(request->config) : nullptr;
}

void setDetailRc(CVRequestInfo* reqInfo, int rc)
{
    if (reqInfo->rmDetail) reqMetricsDetailSetRc(reqInfo->rmDetail, rc);
}

}  // namespace

// Takes the connection away from the client and tries to keep it for reuse. It goes back to the
// transport's queue only when the transport is known and the stream is not closing; otherwise it
// is dropped. A client without a stream is left alone, so corvidEndRequest can call this whether
// or not a back end was reached. The who text only prefixes the log lines.
void corvidReleaseConnection(CVRequest* request, const char* who)
{
    HTClient* client = request->client;
    CVTransport* transport = request->transport;
    DVStream* stream = client ? htclientGetStream(client) : nullptr;
    if (!stream) return;
    if (!transport) {
        // A connection without a known transport cannot be pooled.
        htclientSetStream(client, nullptr);
        return;
    }
    if (streamIsClosing(stream)) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "%s: socket %d to %s:%d will be closed", who, streamGetSocket(stream),
                     transportGetHostname(transport), transportGetPort(transport));
        htclientSetStream(client, nullptr);
        return;
    }
    // Detach first: from here the queue owns the connection.
    client->stream = nullptr;
    // The socket number is read before the enqueue because the stream may be destroyed by the
    // queue, or taken by another thread, as soon as it is handed over. The log line below must
    // therefore use fd and not touch the stream.
    const int fd = streamGetSocket(stream);
    // A connection the queue cannot take is destroyed by the queue.
    if (!transportStreamEnqueue(transport, stream)) return;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "%s: socket %d was added back to %s:%d queue", who, fd, transportGetHostname(transport),
                 transportGetPort(transport));
}

// Returns CV_RC_NOT_FOUND without a file name, CV_RC_INTERNAL_ERROR when the name cannot be
// copied, CV_RC_NO_RESOURCES when a mutex cannot be made, and otherwise the result of the first
// configuration load. It may be called again, but not while other threads use the configuration,
// log or metrics mutexes, since it destroys and recreates them.
int corvidInit(CVInitInfo* initInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidInit: Initializing Corvid Plug-in");
    if (!initInfo || !initInfo->filename) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidInit: no configuration filename specified");
        return CV_RC_NOT_FOUND;
    }
    char* name = strdup(initInfo->filename);
    if (!name) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidInit: strdup() of config file failed");
        return CV_RC_INTERNAL_ERROR;
    }
    // The old name is freed only after the new copy exists, so a failed strdup leaves
    // configFilename as it was.
    free(configFilename);
    configFilename = name;
    statsInit();

    struct MutexSlot {
        DVMutex** slot;
        const char* failure;
    };
    const MutexSlot slots[] = {
        {&configMutex, "cv_common: corvidInit: Failed to create the config mutex"},
        {&logMutex, "cv_common: corvidInit: Failed to create the log mutex"},
        {&reqMetricsMutex, "cv_common: corvidInit: Failed to create the reqMetrics mutex"},
    };
    // A mutex left from an earlier call is destroyed first, so repeated initialisation does not
    // leak it. The slot is null in between, and stays null when creation fails.
    for (const MutexSlot& s : slots) {
        if (*s.slot) {
            mutexDestroy(*s.slot);
            *s.slot = nullptr;
        }
        *s.slot = mutexCreate();
        if (!*s.slot) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", s.failure);
            return CV_RC_NO_RESOURCES;
        }
    }

    // The load comes last because the file name and the mutexes have to be in place by then.
    const int rc = corvidUpdateConfig();
    if (rc != CV_RC_OK) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidInit: Failed to load the config file");
        return rc;
    }
    osLogSysInfo(cvLog, initInfo->cv_name ? initInfo->cv_name : "");
    return CV_RC_OK;
}

// Checks what the adapter filled in and takes the configuration reference that the request holds
// until corvidEndRequest. A missing host name is replaced, but a missing URI or encoded URI gives
// CV_RC_BAD_REQUEST. After a failure the caller still has to call corvidEndRequest, as
// corvidHandleRequest does, to release the pool.
int corvidBeginRequest(CVRequest* request)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_common: corvidBeginRequest: Beginning a client request");
    if (!request || !request->reqInfo) return CV_RC_INTERNAL_ERROR;
    CVRequestInfo* reqInfo = request->reqInfo;
    // The default is allocated from the request's pool, so the pool has to exist before this
    // function is called.
    if (!reqInfo->hostname) {
        reqInfo->hostname = mpoolStrdup(reqInfo->pool, "localhost");
        if (!reqInfo->hostname) return CV_RC_INTERNAL_ERROR;
    }
    if (!reqInfo->uri) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidBeginRequest: Request Info URI is NULL");
        return CV_RC_BAD_REQUEST;
    }
    if (!reqInfo->encodedUri) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidBeginRequest: Request Info Encoded URI is NULL");
        return CV_RC_BAD_REQUEST;
    }

    request->config = corvidGetConfig();
    // A nonzero result from corvidCheckConfig asks for a reload. The request gives up its own
    // reference first and clears the pointer, so that the old configuration is not released a
    // second time later.
    if (request->config && corvidCheckConfig(reqInfo, request->config)) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidBeginRequest: Attempting to reload the config");
        corvidReleaseConfig(request->config);
        request->config = nullptr;
        if (corvidReloadConfig() != CV_RC_OK) {
            static const char kFailed[] = "cv_common: corvidBeginRequest: Config reloading FAILED; using old config";
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kFailed);
            fprintf(stderr, "%s\n", kFailed);
            fflush(stderr);
        } else {
            logAt(CV_LOG_UNCOND, cvLog, "cv_common: corvidBeginRequest: Config was successfully reloaded");
        }
        // Fetched again on both outcomes: after a successful reload this is the new configuration,
        // after a failed one the previous configuration, if there is any.
        request->config = corvidGetConfig();
    }
    if (!request->config) {
        // Nothing was ever loaded: there is nothing to route with.
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidBeginRequest: No configuration is loaded");
        return CV_RC_NOT_FOUND;
    }
    if (CV_LOG_ON(CV_LOG_DETAIL)) {
        // Host and URI come from the client, so they are escaped before logging. Each needs its
        // own buffer because both results are used in the same call.
        char eh[512], eu[CV_LOG_ESCAPE_MAX];
        logDetail(cvLog, "cv_common: corvidBeginRequest: Request is: host='%s'; uri='%s'",
                  logEscape(eh, sizeof eh, reqInfo->hostname), logEscape(eu, sizeof eu, reqInfo->uri));
    }
    return CV_RC_OK;
}

// Undoes whatever the request has acquired so far, so it can follow a failure at any stage. The
// order matters: metrics, connection and retry mark still need objects of the configuration, which
// is released after them, and the pool goes last. The fields are cleared on the way, so a second
// call finds nothing to release. reqInfo itself is not freed.
int corvidEndRequest(CVRequest* request)
{
    if (CV_LOG_ON(CV_LOG_DETAIL)) logDetail(cvLog, "cv_common: corvidEndRequest: Ending the request");
    if (!request) return CV_RC_OK;
    CVRequestInfo* reqInfo = request->reqInfo;

    // Metrics were started only for a request holding a generation.
    CVReqMetrics* rm = requestReqMetrics(request);
    // This has to run before the release below because rm was obtained from the request's
    // configuration.
    if (rm && reqInfo && reqMetricsIsRmEnabled(rm)) reqMetricsReqStop(rm, reqInfo);

    corvidReleaseConnection(request, "cv_common: corvidEndRequest");

    // The server belongs to the generation: clear its retry mark while
    // the reference still keeps it alive, under its group's lock.  A mark
    // that is not set (the usual case: the outcome cleared it) needs no
    // lock.
    if (request->server && request->serverGroup && serverIsRetrying(request->server)) {
        // The guard's block ends before the configuration is released, so the group's lock is
        // unlocked while the group still exists.
        DVMutexGuard guard(serverGroupGetLoadBalanceLock(request->serverGroup));
        serverSetRetrying(request->server, 0);
    }
    if (request->config) {
        corvidReleaseConfig(request->config);
        request->config = nullptr;
    }
    // These pointers must not outlive the configuration reference and the pool, so they are
    // cleared before the pool is destroyed.
    request->server = nullptr;
    request->serverGroup = nullptr;
    request->transport = nullptr;
    request->client = nullptr;

    if (reqInfo && reqInfo->pool) {
        mpoolDestroy(reqInfo->pool);
        reqInfo->pool = nullptr;
        reqInfo->rmDetail = nullptr;
        reqInfo->rmCorrelator = nullptr;
    }
    return CV_RC_OK;
}

// Drops the connection instead of queueing it. Called before corvidEndRequest, it leaves
// corvidReleaseConnection no stream to pool.
void corvidCloseConnection(CVRequest* request)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidCloseConnection");
    if (request && request->client) htclientSetStream(request->client, nullptr);
}

// The handler used when no other is installed. It first sends the request to a back end and reads
// the response, then relays the answer to the browser. A client error in the first step is
// returned as it is, while one in the second step becomes CV_RC_OK.
int corvidRequestHandler(CVRequest* request)
{
    CVRequestInfo* reqInfo = request->reqInfo;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        if (reqInfo->xctid) {
            char ex[256], eu[CV_LOG_ESCAPE_MAX], ep[64];
            logDebug(cvLog, "corvidRequestHandler id [%s] URI [%s] client port [%s]",
                     logEscape(ex, sizeof ex, reqInfo->xctid), logEscape(eu, sizeof eu, reqInfo->uri),
                     reqInfo->client_port_printable ? logEscape(ep, sizeof ep, reqInfo->client_port_printable) : "");
        } else {
            logDebug(cvLog, "cv_common: corvidRequestHandler ");
        }
    }
    int rc = corvidWriteRequestReadResponse(request, -1, 0);
    if (rc != CV_RC_OK) {
        // CV_RC_CLIENT_ERROR means the client's side failed, not the search for a server, so it is
        // returned without an error line.
        if (rc != CV_RC_CLIENT_ERROR && CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidRequestHandler: Failed to find an app server to handle this request");
        return rc;
    }
    rc = corvidReplyToBrowser(request);
    if (rc != CV_RC_OK && rc != CV_RC_CLIENT_ERROR) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            char host[512], url[CV_LOG_ESCAPE_MAX];
            corvidFailureContext(request, host, sizeof host, url, sizeof url);
            logError(cvLog, "[%s:/%s] cv_common: corvidRequestHandler: Failed to reply to the browser rc=%d", host, url,
                     rc);
        }
        return rc;
    }
    // A client that went away while the answer was relayed counts as served.
    return CV_RC_OK;
}

// Runs one request from start to end with a CVRequest on the stack. Each return after the pool
// exists passes through corvidEndRequest, which destroys the pool even when the caller supplied
// it. Callers must therefore not use pool memory, such as the defaulted host name, after this
// returns.
int corvidHandleRequest(CVRequestInfo* reqInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: cv_handle_request: Handling Corvid request");
    if (!reqInfo) return CV_RC_INTERNAL_ERROR;
    CVRequest request;
    // Zeroed fields let corvidEndRequest tell what was acquired when an early step fails.
    memset(&request, 0, sizeof request);
    request.reqInfo = reqInfo;
    int removeSpecialHeaders = 1;
    int postSizeLimit = -1;

    if (!reqInfo->pool) {
        reqInfo->pool = mpoolCreate();
        if (!reqInfo->pool) return CV_RC_INTERNAL_ERROR;
    }

    int rc = corvidBeginRequest(&request);
    if (rc != CV_RC_OK) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidHandleRequest: Failed to begin the request");
        corvidEndRequest(&request);
        return rc;
    }

    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidHandleRequest: Using default plugin WLM");
    rc = corvidFindServerGroup(&request);
    if (rc != CV_RC_OK) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidHandleRequest: Failed to find a server group");
        corvidEndRequest(&request);
        return rc;
    }
    // Both values come from the group just chosen and are passed to corvidCreateClient below.
    removeSpecialHeaders = serverGroupGetRemoveSpecialHeaders(request.serverGroup);
    postSizeLimit = serverGroupGetPostSizeLimit(request.serverGroup);

    // Has to precede the callback and the metrics step, since both may fill extReqInfo and a later
    // initialisation would wipe their values.
    extRequestInfoInit(&reqInfo->extReqInfo);
    if (cvCallbacks && cvCallbacks->get_extended_info) {
        rc = cvCallbacks->get_extended_info(reqInfo);
        if (rc != CV_RC_OK) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidHandleRequest: Failed to get extended info");
            corvidEndRequest(&request);
            return rc;
        }
    }

    if (configGetTrustedProxyEnable(request.config)) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common: corvidHandleRequest: trusted proxy enabled. Checking if request passed through "
                     "a trusted proxy");
        // Only CV_RC_UNTRUSTED_PROXY ends the request here; any other result lets it continue.
        if (checkIfRequestIsFromTrustedProxy(&request) == CV_RC_UNTRUSTED_PROXY) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_common: corvidHandleRequest: request did not pass through a trusted proxy");
            corvidEndRequest(&request);
            return CV_RC_UNTRUSTED_PROXY;
        }
    }

    CVReqMetrics* rm = requestReqMetrics(&request);
    if (rm && reqMetricsIsRmEnabled(rm)) {
        // The correlator's text is stored before the client is created. When no correlator is
        // returned, pmirmCorrelator keeps the value it had.
        ReqMetricsCorrelator* corr = reqMetricsReqStart(rm, reqInfo);
        reqInfo->rmCorrelator = corr;
        if (corr) reqInfo->extReqInfo.pmirmCorrelator = reqMetricsCorrelatorGetString(reqInfo->pool, corr);
    }

    rc = corvidCreateClient(&request, removeSpecialHeaders, postSizeLimit);
    // The result of sending the refusal replaces CV_RC_HEADERS_TOO_MANY, so the metrics detail and
    // the caller see whether that reply worked.
    if (rc == CV_RC_HEADERS_TOO_MANY) {
        // Refused whole: the client is told why, nothing is forwarded.
        rc = corvidReplyHeadersTooMany(&request);
        setDetailRc(reqInfo, rc);
        corvidEndRequest(&request);
        return rc;
    }
    setDetailRc(reqInfo, rc);
    if (rc != CV_RC_OK) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidHandleRequest: Failed to create the client");
        corvidEndRequest(&request);
        return rc;
    }

    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread installs a handler in between.
    CVRequestHandler handler = requestHandler.load(std::memory_order_acquire);
    if (!handler) handler = corvidRequestHandler;
    rc = handler(&request);
    setDetailRc(reqInfo, rc);

    // On success the connection is left attached, so that corvidEndRequest can return it to the
    // transport's queue.
    if (rc == CV_RC_OK) {
        const int endRc = corvidEndRequest(&request);
        if (endRc != CV_RC_OK) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_common: corvidHandleRequest: Failed to end the config request");
            return endRc;
        }
        return CV_RC_OK;
    }
    if (rc != CV_RC_CLIENT_ERROR) {
        const CVLogLevel level = levelFor(rc);
        if (CV_LOG_ON(level)) {
            // The host and URL are collected before corvidEndRequest, which clears the request's
            // fields and destroys its pool.
            char host[512], url[CV_LOG_ESCAPE_MAX];
            corvidFailureContext(&request, host, sizeof host, url, sizeof url);
            logAt(level, cvLog, "[%s:/%s] cv_common: corvidHandleRequest: Failed to handle request rc=%d", host, url,
                  rc);
        }
    }
    // A connection in an unknown state is never pooled.
    corvidCloseConnection(&request);
    corvidEndRequest(&request);
    return rc;
}

// ---------------------------------------------------------------------------
// Requests made by the ESI processor
// ---------------------------------------------------------------------------

CVRequest* requestCreate()
{
    // The caller owns the result and gives it back with requestDestroy. Zeroed memory leaves the
    // server, group and transport null until routing sets them. Each failure below releases only
    // what was already acquired.
    CVRequest* request = static_cast<CVRequest*>(calloc(1, sizeof(CVRequest)));
    if (!request) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "CVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    request->reqInfo = requestInfoCreate();
    if (!request->reqInfo) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_request: requestCreate: failed to create request info");
        free(request);
        return nullptr;
    }
    request->config = corvidGetConfig();
    if (!request->config) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_request: requestCreate: failed to get config");
        requestInfoDestroy(request->reqInfo);
        free(request);
        return nullptr;
    }
    request->client = htclientCreate(request->reqInfo->pool, configGetMaximumHeaders(request->config));
    if (!request->client) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_request: requestCreate: failed to create client");
        corvidReleaseConfig(request->config);
        requestInfoDestroy(request->reqInfo);
        free(request);
        return nullptr;
    }
    // Both hooks receive reqInfo as their context, so it has to stay alive as long as the client's
    // request and response are in use.
    htrequestSetHook(htclientGetRequest(request->client), &requestInfoExchangeHook, request->reqInfo);
    htresponseSetHook(htclientGetResponse(request->client), &requestInfoExchangeHook, request->reqInfo);
    return request;
}

// Makes a second request for the same request info, with its own client. The copy lives in the
// original's pool and disappears with it. It must not be passed to requestDestroy, which would
// call free on pool memory, nor to corvidEndRequest, which would destroy the shared pool.
CVRequest* requestDup(CVRequest* request)
{
    CVRequest* dup = nullptr;
    if (request && request->reqInfo && request->reqInfo->pool)
        dup = static_cast<CVRequest*>(mpoolCalloc(request->reqInfo->pool, 1, sizeof(CVRequest)));
    if (!dup) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "CVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    dup->reqInfo = request->reqInfo;
    // No additional reference is taken, so the copy may use the configuration only while the
    // original holds it. Server, group and transport are not copied and start out null.
    dup->config = request->config;
    dup->client = htclientDup(request->client);
    return dup;
}

// Only for requests from requestCreate. corvidEndRequest comes first because it still reads
// reqInfo; it destroys the pool and clears that pointer but leaves the structure for
// requestInfoDestroy.
void requestDestroy(CVRequest* request)
{
    if (!request) return;
    corvidEndRequest(request);
    requestInfoDestroy(request->reqInfo);
    free(request);
}
