// tundra5_plugin: the filter's entry points, its event handlers and the
// mapping of pipeline result codes to the host's verdicts.
#include "tundra5_plugin.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "cv_arm.h"
#include "cv_common.h"
#include "cv_config_generation.h"
#include "cv_control.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_reqmetrics.h"
#include "cv_request_info.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_sched.h"
#include "lib_util.h"
#include "cv_stats.h"
#include "cv_status.h"

namespace {

// Prints a log line on the host's console.  The log hands over each line
// with its own newline (long lines in several pieces), so the text is
// written as it stands.
void tundraLogger(CVLog* /*log*/, CVLogLevel /*level*/, const char* text)
{
    if (text == nullptr) return;
    fputs(text, stdout);
    // Flushed after each piece, so a line shows at once even when stdout is a pipe or a file and
    // therefore buffered.
    fflush(stdout);
}

// Cuts the request's URL at its first '?' for the duration of the request
// and puts the '?' back on every way out, so that the host finds its URL
// unchanged after the event.
class UrlQuerySplit {
public:
    // Writes into the host's own buffer, so the URL must be writable and must outlive this object.
    // For "/a?b=1" the host's string reads "/a" and query() gives "b=1" until restore() runs. A
    // null URL or one without '?' leaves mark_ null, and every method then does nothing.
    explicit UrlQuerySplit(char* url) : mark_(url != nullptr ? strchr(url, '?') : nullptr)
    {
        if (mark_ != nullptr) *mark_ = '\0';
    }
    ~UrlQuerySplit() { restore(); }
    // A copy would carry the same mark_ and could write the '?' a second time, after the host has
    // its URL back.
    UrlQuerySplit(const UrlQuerySplit&) = delete;
    UrlQuerySplit& operator=(const UrlQuerySplit&) = delete;

    // Points into the URL itself, not at a copy. "/a?" gives an empty string, "/a" gives null, and
    // after restore() the answer is null for any URL.
    char* query() const { return mark_ != nullptr ? mark_ + 1 : nullptr; }
    void restore()
    {
        if (mark_ != nullptr) *mark_ = '?';
        // Forgetting the position makes a second call harmless, which matters because the
        // destructor runs after an explicit restore().
        mark_ = nullptr;
    }

private:
    char* mark_;
};

// Destroys the request's pool unless the pipeline already has.
class PoolRelease {
public:
    explicit PoolRelease(CVRequestInfo& info) : info_(info) { }
    ~PoolRelease() { release(); }
    PoolRelease(const PoolRelease&) = delete;
    PoolRelease& operator=(const PoolRelease&) = delete;
    void release()
    {
        // The pool is looked up at release time and not remembered at construction, so a pool that
        // was destroyed and set to null meanwhile is skipped. Clearing the field afterwards lets
        // the destructor follow an explicit release().
        if (info_.pool != nullptr) mpoolDestroy(info_.pool);
        info_.pool = nullptr;
    }

private:
    // Held by reference, so the request info must be declared before this guard and outlive it.
    CVRequestInfo& info_;
};

// The event type alone decides what eventData is cast to, so each case must name the record that
// belongs to its event. Events without a handler here are declined.
unsigned int dispatch(TSFilterContext* ctx, unsigned int eventType, void* eventData)
{
    switch (eventType) {
    case TS_NOTIFY_RAW_REQUEST:
        return RawRequest(ctx, static_cast<TSFilterRawRequest*>(eventData));
    case TS_NOTIFY_PARSED_REQUEST:
        return ParsedRequest(ctx, static_cast<TSFilterParsedRequest*>(eventData));
    case TS_NOTIFY_RESPONSE:
        return Response(ctx, static_cast<TSFilterResponse*>(eventData));
    case TS_NOTIFY_END_REQUEST:
        return EndRequest(ctx, static_cast<TSFilterEndRequest*>(eventData));
    case TS_NOTIFY_AUTHENTICATE:
    case TS_NOTIFY_USERNAME_LIST:
    case TS_NOTIFY_MAP_URL:
    default:
        return TUNDRA_NOT_HANDLED;
    }
}

}  // namespace

// Returns 0 when the host's functions can't be used, 1 when waiting, blocking calls and yielding
// go through the host, and 2 when the host also takes descriptor events and closings. filterInit
// turns these levels into init flags.
int tundraUseHostService(const TSHostService* hs)
{
    // Every member up to loopCount must be there; later ones only when the
    // host's record is large enough to have them.
    if (hs == nullptr || hs->size < offsetof(TSHostService, loopCount) + sizeof hs->loopCount || !hs->WaitFd ||
        !hs->RunBlocking || !hs->Yield) {
        // Every hook is reset, not just left alone, so nothing from an earlier call with a usable
        // host record stays installed. The loop count falls back to 1.
        rioSetWaitFunc(nullptr);
        schedSetHostFuncs(nullptr, nullptr);
        schedSetLoopFuncs(nullptr, 1);
        rioSetFdFuncs(nullptr, nullptr);
        return 0;
    }
    rioSetWaitFunc(hs->WaitFd);
    schedSetHostFuncs(hs->RunBlocking, hs->Yield);
    schedSetLoopFuncs(hs->LoopIndex, hs->loopCount);
    // The size test must come first: && stops there for a shorter record, so FdEvents and
    // FdClosing are not read past its end. The two functions are installed as a pair or not at
    // all.
    const bool fdFuncs =
        hs->size >= offsetof(TSHostService, FdClosing) + sizeof hs->FdClosing && hs->FdEvents && hs->FdClosing;
    rioSetFdFuncs(fdFuncs ? hs->FdEvents : nullptr, fdFuncs ? hs->FdClosing : nullptr);
    return fdFuncs ? 2 : 1;
}

namespace {

unsigned int filterInit(TSFilterInitData* init)
{
    // Log and callbacks are set before anything else, since the steps below already log through
    // cvLog.
    cvLog = &initialLog;
    cvCallbacks = &cv_callbacks;
    // A configuration that switches ARM on loads the agent through this.
    reqMetricsArmLoader = loadArmLibrary;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: FilterInit: Initializing filter\n");

    // Without an init record the host learns nothing about the filter, but the configuration is
    // still loaded and decides the result.
    if (init != nullptr) {
        // The host service exists only when the host has version 3 too.
        const TSHostService* hs = init->serverFilterVersion >= TS_FILTER_VERSION_HOST_SERVICE
            ? reinterpret_cast<TSFilterInitData3*>(init)->hostService
            : nullptr;
        // A null service is passed on purpose: it takes the branch that clears the hooks and gives
        // 0.
        const int use = tundraUseHostService(hs);
        // The levels build on each other, so 2 sets both flags. They are ORed in to keep bits
        // already present in initFlags.
        if (use >= 1) init->initFlags |= TS_INIT_FIBER_SAFE;
        if (use >= 2) init->initFlags |= TS_INIT_FD_CLOSE_NOTIFY;
        init->appFilterVersion = TS_FILTER_VERSION;
        init->eventFlags = TUNDRA_EVENT_FLAGS;
        // Cut to the size of filterDesc and terminated in any case.
        snprintf(init->filterDesc, sizeof init->filterDesc, "%s", TUNDRA_FILTER_DESC);
    }

    unsigned int result;
    char configFile[256];
    if (!corvidGetConfigFilename(configFile, sizeof configFile)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "tundra_plugin: FilterInit: Failed to get the config file");
        printf("Failed to get Config File name\n");
        result = TUNDRA_ERROR;
    } else {
        printf("\nCorvid FilterInit: CorvidPluginCfg = %s\n", configFile);
        CVInitInfo initInfo;
        // Points at the local buffer above, which is gone once this function returns.
        initInfo.filename = configFile;
        initInfo.cv_name = TUNDRA_WEBSERVER_NAME;
        if (corvidInit(&initInfo) != CV_RC_OK) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "tundra_plugin: FilterInit: Failed to initialize Corvid\n");
            printf("ERROR: Failed to initialize Corvid\n");
            result = TUNDRA_ERROR;
        } else {
            result = TUNDRA_EVENT_HANDLED;
        }
    }

    if (result == TUNDRA_ERROR) {
        printf("\nERROR: Corvid HTTP TSAPI filter initialization failed.  Return code = %x\n", result);
    } else {
        printf("\nCorvid HTTP TSAPI filter loaded\n");
        // Reached only after corvidInit has succeeded, so the ARM start-up can build on a loaded
        // configuration.
        arm_TundraInit();
    }
    fflush(stdout);
    return result;
}

}  // namespace

// Initialised by position, so the values must follow the order of CVLog's members. Output goes to
// tundraLogger, at error level.
CVLog initialLog = {nullptr, CV_LOG_ERROR, nullptr, tundraLogger, nullptr};

// Also filled by position. The last three slots stay null because this filter has no function for
// them.
CVWebserverCallbacks cv_callbacks = {
    cb_get_headers, cb_get_extended_info, cb_read_body, cb_write_headers, cb_write_body, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Entry points.  Nothing may unwind into the host: every one catches all.
// ---------------------------------------------------------------------------

extern "C" unsigned int FilterInit(TSFilterInitData* init)
{
    try {
        return filterInit(init);
    } catch (...) {
        // An exception skips the flush at the end of filterInit, so messages printed until then
        // are pushed out here.
        fflush(stdout);
        return TUNDRA_ERROR;
    }
}

extern "C" unsigned int HttpFilterProc(TSFilterContext* ctx, unsigned int eventType, void* eventData)
{
    try {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "tundra_plugin: HttpFilterProc: eventType = %d context = %lx", eventType,
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ctx)));
        return dispatch(ctx, eventType, eventData);
    } catch (...) {
        // By the time control gets here the guards in ParsedRequest have been unwound, so the URL
        // is whole again and the request's pool is released.
        return TUNDRA_ERROR;
    }
}

extern "C" unsigned int TerminateFilter(unsigned int /*reserved*/)
{
    try {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: TerminateFilter: In Terminate Filter");
        arm_TundraTerminate();
        printf("\nCorvid HTTP TSAPI filter unloaded\n");
        fflush(stdout);
    } catch (...) { }
    // The answer is the same whether or not the shutdown steps threw.
    return TUNDRA_EVENT_HANDLED;
}

// Only the status request looks at data; reload and reopening the logs ignore it, so it may be
// null for them.
extern "C" unsigned int FilterControl(unsigned int request, void* data)
{
    try {
        switch (request) {
        case TS_CONTROL_RELOAD:
            return corvidControlReload() == CV_RC_OK ? TUNDRA_EVENT_HANDLED : TUNDRA_ERROR;
        case TS_CONTROL_REOPEN_LOGS:
            return corvidControlReopenLogs() ? TUNDRA_EVENT_HANDLED : TUNDRA_ERROR;
        case TS_CONTROL_STATUS: {
            auto* status = static_cast<TSFilterStatus*>(data);
            if (status == nullptr || status->write == nullptr) return TUNDRA_ERROR;
            // Translates the host's format number into the pipeline's own. 0 marks a format
            // unknown here, which is declined as not handled and not reported as an error.
            int format = status->format == TS_STATUS_PROMETHEUS ? CV_STATUS_PROMETHEUS
                : status->format == TS_STATUS_HTML              ? CV_STATUS_HTML
                                                                : 0;
            if (format == 0) return TUNDRA_NOT_HANDLED;
            return corvidStatusWrite(format, status->write, status->hostData) ? TUNDRA_EVENT_HANDLED : TUNDRA_ERROR;
        }
        default:
            return TUNDRA_NOT_HANDLED;
        }
    } catch (...) {
        return TUNDRA_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

unsigned int RawRequest(TSFilterContext* ctx, TSFilterRawRequest* eventData)
{
    // Cleared before the ARM test, because the later handlers take any non-null value for an ARM
    // record. A leftover from an earlier request would otherwise be written to and destroyed.
    if (ctx != nullptr) ctx->privateContext = nullptr;
    if (!tundraArmEnabled()) return TUNDRA_NOT_HANDLED;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: RawRequest: Arm enabled");
    if (ctx == nullptr || eventData == nullptr || ctx->GetRequest == nullptr) return TUNDRA_EVENT_HANDLED;

    // The record now hangs on the context: ParsedRequest passes it to the pipeline, Response
    // stores the status in it and EndRequest destroys it.
    ctx->privateContext = tundra_armRawRequest(ctx, eventData);
    return TUNDRA_EVENT_HANDLED;
}

namespace {

// What atoi gives for the port variable (a few characters, so never out
// of range): leading white space, a sign and the digits that follow.
int portValue(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int n = 0;
    // The bound keeps n within int: the last digit is accepted at 99999999 at most, giving no more
    // than 999999999. " 8080x" gives 8080, and text without digits gives 0.
    for (; *p >= '0' && *p <= '9' && n < 100000000; ++p) n = n * 10 + (*p - '0');
    return negative ? -n : n;
}

}  // namespace

unsigned int ParsedRequest(TSFilterContext* ctx, TSFilterParsedRequest* eventData)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: ParsedRequest: Parse request");
    if (ctx == nullptr || eventData == nullptr || ctx->GetRequest == nullptr) return TUNDRA_ERROR;

    CVRequestInfo reqInfo;
    // Sets the starting values first; a variable that can't be read below leaves its field as set
    // here.
    requestInfoInit(&reqInfo);
    if (ctx->privateContext != nullptr) reqInfo.armArg = ctx->privateContext;

    TSRequestInfo tsInfo;
    // Zeroing the bytes gives vars null pointers and zero lengths until they are loaded.
    // TSRequestInfo must stay a plain struct for this to hold.
    memset(&tsInfo, 0, sizeof tsInfo);
    tsInfo.fContext = ctx;
    tsInfo.fParsedRequest = eventData;
    unsigned int err = 0;
    // A failure can return directly, since no pool exists yet and the URL is still uncut.
    if (!ctx->GetRequest(ctx, &tsInfo.fRequest, &err)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "tundra_plugin: ParsedRequest: GetRequest failed with error %u", err);
        return TUNDRA_ERROR;
    }
    tsInfo.total_read = 0;
    tsInfo.chunkedResponse = 0;
    // The variables of this event and of the extended information in one
    // host call, when the host offers it.
    tundraLoadVariables(&tsInfo);
    const TSRequestVariables& vars = tsInfo.vars;

    // reqInfo points into these three buffers or takes its values from them, so they must stay in
    // scope until corvidHandleRequest has returned.
    char hostname[256];
    char method[16];
    char port[8];
    if (tundraVariable(&tsInfo, vars.serverName, vars.serverNameLen, "SERVER_NAME", hostname, sizeof hostname))
        reqInfo.hostname = hostname;
    // A method too long for the variable's buffer is taken from the request
    // record rather than forwarded empty.
    if (tundraVariable(&tsInfo, vars.requestMethod, vars.requestMethodLen, "REQUEST_METHOD", method, sizeof method))
        reqInfo.method = method;
    else
        reqInfo.method = const_cast<char*>(tsInfo.fRequest.method);
    if (tundraVariable(&tsInfo, vars.serverPort, vars.serverPortLen, "SERVER_PORT", port, sizeof port)) {
        reqInfo.port = portValue(port);
        reqInfo.hostHdrPort = reqInfo.port;
    }

    reqInfo.pool = mpoolCreate();
    if (reqInfo.pool == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "tundra_plugin: ParsedRequest: unable to create mpool");
        return TUNDRA_ERROR;
    }
    // Created only once the pool exists. Declared after reqInfo and before split, so on an early
    // exit the URL is restored first, then the pool goes, then reqInfo.
    PoolRelease poolRelease(reqInfo);
    // The cut has to come before the lines below. With "/shop/a%20b?x=1", queryString is "x=1" and
    // encodedUri ends after "a%20b", so decodeURI sees the path alone.
    UrlQuerySplit split(tsInfo.fRequest.URL);
    reqInfo.queryString = split.query();
    reqInfo.encodedUri = tsInfo.fRequest.URL;
    if (reqInfo.encodedUri != nullptr) reqInfo.uri = decodeURI(reqInfo.pool, reqInfo.encodedUri);
    // tsInfo is on this stack frame, so the pointer is good only for the duration of this event.
    reqInfo.cbArg = &tsInfo;
    reqInfo.time = time(nullptr);

    int rc = corvidHandleRequest(&reqInfo);

    // Only an answer relayed completely is closed with the last chunk; after
    // a failure the client must see the body cut short.
    if (rc == CV_RC_OK && tsInfo.chunkedResponse) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: HttpExtensionProc: Writing zero length chunk");
        unsigned int werr = 0;
        // Five bytes: the size 0, its line end, and the empty line that closes a chunked body. The
        // outcome of the write doesn't change the verdict, which follows rc.
        if (ctx->WriteClient != nullptr) ctx->WriteClient(ctx, "0\r\n\r\n", 5, 0, &werr);
    }

    // Done explicitly so that URL and pool are settled before the result is mapped; the two
    // destructors then find nothing left to do.
    split.restore();
    poolRelease.release();
    return tundraMapResult(rc);
}

unsigned int Response(TSFilterContext* ctx, TSFilterResponse* eventData)
{
    if (ctx != nullptr && ctx->privateContext != nullptr && eventData != nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "tundra_plugin: Response : armEnabled : response is %d",
                     static_cast<int>(eventData->responseCode));
        // Kept for EndRequest, which passes it to armStop. Requests without an ARM record get the
        // same verdict and store nothing.
        static_cast<armReqArgs_t*>(ctx->privateContext)->tranStatus = static_cast<int>(eventData->responseCode);
    }
    return TUNDRA_REQ_HANDLED;
}

unsigned int EndRequest(TSFilterContext* ctx, TSFilterEndRequest* /*eventData*/)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: EndRequest");
    if (ctx == nullptr || ctx->privateContext == nullptr) return TUNDRA_NOT_HANDLED;
    auto* armReq = static_cast<armReqArgs_t*>(ctx->privateContext);
    // Detached before the record is used, so neither a repeated EndRequest nor an exception below
    // leaves the context pointing at a destroyed record.
    ctx->privateContext = nullptr;
    // Without a started transaction there is no handle to stop, but the record is destroyed either
    // way.
    if (armReq->tranStarted) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "EndRequest: startHandle = %.16llx", static_cast<unsigned long long>(armReq->startHandle));
        armStop(armReq->startHandle, armReq->tranStatus);
    }
    armReqDestroy(armReq);
    return TUNDRA_REQ_HANDLED;
}

unsigned int tundraMapResult(int rc)
{
    const char* msg;
    // Error is the starting verdict, so only the success and web server cases change it. A result
    // code added later ends as an error until it gets its own case.
    unsigned int result = TUNDRA_ERROR;
    switch (rc) {
    case CV_RC_OK:
        msg = "tundra_plugin: Service_Request: URI handled by CAS";
        result = TUNDRA_REQ_HANDLED;
        break;
    case CV_RC_NOT_HANDLED:
    case CV_RC_NO_ROUTE:
        // Both codes hand the request to the web server, but only a missing route is counted. The
        // count makes this more than a lookup: call it once per request.
        if (rc == CV_RC_NO_ROUTE) statsNoRoute();
        msg = "tundra_plugin: Service_Request: URI handled by webserver";
        result = TUNDRA_NOT_HANDLED;
        break;
    case CV_RC_SERVER_BUSY:
        msg = "tundra_plugin: Service_Request: URI not handled by CAS as it is busy";
        break;
    case CV_RC_POST_TOO_LARGE:
        msg = "tundra_plugin: Service_Request: URI not handled by CAS - POST limit exceeded";
        break;
    case CV_RC_SERVER_IO_ERROR:
        msg = "tundra_plugin: Service_Request: URI not handled - Error writing to or reading from application "
              "server";
        break;
    case CV_RC_UNTRUSTED_PROXY:
        msg = "tundra_plugin: Service_Request: URI not handled - Request did not pass through a designated proxy "
              "server";
        break;
    case CV_RC_TIMED_OUT:
    case CV_RC_TIMED_OUT_MARK_DOWN:
        msg = "tundra_plugin: Service_Request: URI not handled - Request timed out";
        break;
    default:
        msg = "tundra_plugin: Service_Request: URI not handled - filter error";
        break;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "%s", msg);
    return result;
}

// ---------------------------------------------------------------------------
// Piped logs are not supported by this host.
// ---------------------------------------------------------------------------

int pipedLogOpen(CVLog* log)
{
    static const char kMsg[] = "tundra5_plugin: logOpen: Piped logger not supported";
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kMsg);
    printf("%s\n", kMsg);
    fflush(stdout);
    fprintf(stderr, "%s\n", kMsg);
    // Together with the -1, leaves the log without a file to write to.
    if (log != nullptr) log->logFile = nullptr;
    return -1;
}

// Fails like pipedLogOpen and clears logFile too; since opening never yields a pipe, there is
// nothing to close.
int pipedLogClose(CVLog* log)
{
    static const char kMsg[] = "tundra5_plugin: logClose: Piped logger not supported";
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kMsg);
    printf("%s\n", kMsg);
    fflush(stdout);
    fprintf(stderr, "tundra5_plugin: logClosed: Piped logger not supported\n");
    if (log != nullptr) log->logFile = nullptr;
    return -1;
}
