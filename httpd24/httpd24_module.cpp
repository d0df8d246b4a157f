// httpd24_module: the module record, the CorvidConfig directive, the
// per-child initialisation, the early hook that claims routed requests,
// the handler and the mapping of pipeline result codes to httpd's
// answers.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cv_arm.h"
#include "cv_arm_host.h"
#include "cv_common.h"
#include "cv_config_generation.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_reqmetrics.h"
#include "cv_request_info.h"
#include "cv_route_match.h"
#include "httpd24_module.h"
#include "lib_mpool.h"

// httpd.h comes first: the other httpd headers rely on its types.
#include "httpd.h"

#include "apr_buckets.h"
#include "apr_network_io.h"
#include "apr_portable.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"
#include "http_protocol.h"
#include "http_request.h"

extern "C" {
extern __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA corvid_module;
}

#ifdef APLOG_USE_MODULE
APLOG_USE_MODULE(corvid);
#endif

namespace {

// The configuration file named by CorvidConfig (kept in the process's
// configuration pool; re-read at every start and graceful restart).
const char* configuredFile = nullptr;
// The file resolved in the parent, used by every child it forks.
char resolvedFile[256];
// The main server, for the console log.
server_rec* mainServer = nullptr;
// Set in a child once the pipeline is initialised.
bool pipelineReady = false;

// Writes a log line of the pipeline to httpd's error log until the
// configuration opens a log file of its own.
void httpdLogger(CVLog* /*log*/, CVLogLevel level, const char* text)
{
    if (text == nullptr) return;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == 0) return;
    int aplevel = level == CV_LOG_ERROR ? APLOG_ERR : level == CV_LOG_WARN ? APLOG_WARNING : APLOG_NOTICE;
    ap_log_error(APLOG_MARK, aplevel | APLOG_NOERRNO, 0, mainServer, "%.*s", static_cast<int>(n), text);
}

CVLog initialLog = {nullptr, CV_LOG_ERROR, nullptr, httpdLogger, nullptr};

const char* setCorvidConfig(cmd_parms* cmd, void* /*dirConf*/, const char* arg)
{
    const char* err = ap_check_cmd_context(cmd, GLOBAL_ONLY);
    if (err != nullptr) return err;
    if (arg == nullptr || *arg == '\0') return "CorvidConfig needs the path of a plugin-cfg.xml file";
    configuredFile = ap_server_root_relative(cmd->pool, arg);
    if (configuredFile == nullptr) return apr_pstrcat(cmd->pool, "CorvidConfig: invalid path ", arg, nullptr);
    return nullptr;
}

// A fresh configuration pass starts without the directive of the last.
int preConfig(apr_pool_t* /*pconf*/, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/)
{
    configuredFile = nullptr;
    return OK;
}

// In the parent, at every start and graceful restart: the file must be
// there, else httpd does not start.  The children parse it.
int postConfig(apr_pool_t* /*pconf*/, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* s)
{
    mainServer = s;
    cvLog = &initialLog;
    resolvedFile[0] = '\0';
    bool ok;
    if (configuredFile != nullptr) {
        ok = strlen(configuredFile) < sizeof resolvedFile;
        if (ok) {
            snprintf(resolvedFile, sizeof resolvedFile, "%s", configuredFile);
            apr_finfo_t info;
            ok = apr_stat(&info, resolvedFile, APR_FINFO_TYPE, s->process->pool) == APR_SUCCESS;
        }
    } else {
        ok = corvidGetConfigFilename(resolvedFile, sizeof resolvedFile) != 0;
    }
    if (!ok) {
        ap_log_error(APLOG_MARK, APLOG_EMERG | APLOG_NOERRNO, 0, s,
                     "mod_corvid: cannot use the configuration file %s; set CorvidConfig or "
                     "CAS_PLUGIN_CONFIG_FILE. Corvid httpd module initialization failed.",
                     configuredFile != nullptr ? configuredFile : "(none found)");
        resolvedFile[0] = '\0';
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    // httpd reads its configuration twice at start-up; the file is named
    // once, on the pass that runs.
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG)
        ap_log_error(APLOG_MARK, APLOG_NOTICE | APLOG_NOERRNO, 0, s, "mod_corvid: CorvidPluginCfg = %s", resolvedFile);
    return OK;
}

// In each child, after the fork: every process has its own pipeline.  A
// child that cannot load the configuration ends the server rather than
// serve the routed URIs from disk.
void childInit(apr_pool_t* pchild, server_rec* s)
{
    mainServer = s;
    cvLog = &initialLog;
    cvCallbacks = &hd_callbacks;
    // A configuration that switches ARM on loads the agent through this.
    reqMetricsArmLoader = loadArmLibrary;
    if (resolvedFile[0] == '\0') return;
    CVInitInfo initInfo;
    initInfo.filename = resolvedFile;
    initInfo.cv_name = CORVID_WEBSERVER_NAME;
    int rc;
    try {
        rc = corvidInit(&initInfo);
    } catch (...) {
        rc = CV_RC_INTERNAL_ERROR;
    }
    if (rc != CV_RC_OK) {
        ap_log_error(APLOG_MARK, APLOG_EMERG | APLOG_NOERRNO, 0, s,
                     "mod_corvid: ERROR: Corvid httpd module initialization failed.  Return code = %d (%s)", rc,
                     resolvedFile);
        exit(APEXIT_CHILDFATAL);
    }
    pipelineReady = true;
    httpd24ArmChildInit(pchild);
}

// The path of the request line as the client sent it (still
// percent-encoded; httpd decodes its own copies in place) and its query,
// from the target in origin or absolute form.
void rawTarget(request_rec* r, char** path, char** query)
{
    *path = nullptr;
    *query = nullptr;
    if (r->unparsed_uri == nullptr) return;
    char* target = apr_pstrdup(r->pool, r->unparsed_uri);
    char* q = strchr(target, '?');
    if (q != nullptr) {
        *q = '\0';
        *query = q + 1;
    }
    char* p = target;
    if (*p != '/') {
        char* scheme = strstr(p, "://");
        if (scheme != nullptr) {
            char* slash = strchr(scheme + 3, '/');
            p = slash != nullptr ? slash : apr_pstrdup(r->pool, "/");
        }
    }
    *path = p;
}

// The route decision, as early as the URI is mapped: a routed request
// gets the module's handler and no file name from the document root.
int translateName(request_rec* r)
{
    if (!pipelineReady || r->main != nullptr || r->prev != nullptr || r->uri == nullptr) return DECLINED;
    try {
        // The decision needs the host, the port and the decoded path only;
        // a request no route takes costs nothing more.
        CVRequestInfo info;
        httpd24RequestInfoInit(&info, r);
        info.time = static_cast<time_t>(apr_time_sec(r->request_time));
        if (corvidShouldHandleRequest(&info) != CV_RC_OK) return DECLINED;
    } catch (...) {
        return DECLINED;
    }
    // The state, not only the handler name, marks the request as routed:
    // a handler that the configuration sets later for the path (by file
    // extension, say) must not take it from the cluster.  The handler
    // uses the target split here.
    HDRequestState* st = httpd24RequestState(r, true);
    st->routed = 1;
    rawTarget(r, &st->encodedUri, &st->queryString);
    r->handler = CORVID_HANDLER_NAME;
    static const char kPrefix[] = "corvid:";
    const size_t n = strlen(r->uri) + 1;
    char* filename = static_cast<char*>(apr_palloc(r->pool, sizeof kPrefix - 1 + n));
    memcpy(filename, kPrefix, sizeof kPrefix - 1);
    memcpy(filename + sizeof kPrefix - 1, r->uri, n);
    r->filename = filename;
    return OK;
}

bool isRouted(request_rec* r)
{
    const HDRequestState* st = httpd24RequestState(r, false);
    return st != nullptr && st->routed;
}

// A routed request has no file behind it: no directory or file walk.
int mapToStorage(request_rec* r) { return isRouted(r) ? OK : DECLINED; }

// Ends the client's connection so that it sees the answer cut: no last
// chunk, no clean close, a reset instead.
void abortConnection(HDRequestInfo& hd)
{
    request_rec* r = hd.r;
    conn_rec* c = r->connection;
    if (!c->aborted) {
        apr_bucket_brigade* bb = hd.bb;
        apr_brigade_cleanup(bb);
        APR_BRIGADE_INSERT_TAIL(bb, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, c->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
        ap_pass_brigade(r->output_filters, bb);
        apr_brigade_cleanup(bb);
    }
    c->keepalive = AP_CONN_CLOSE;
    apr_socket_t* sock = ap_get_conn_socket(c);
    apr_os_sock_t fd;
    if (sock != nullptr && apr_os_sock_get(&fd, sock) == APR_SUCCESS) {
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    c->aborted = 1;
}

// The answer for a pipeline result code when nothing was sent yet.
int mapResult(int rc)
{
    const char* msg;
    int status = HTTP_INTERNAL_SERVER_ERROR;
    switch (rc) {
    case CV_RC_OK:
        msg = "httpd24_plugin: Service_Request: URI handled by CAS";
        status = OK;
        break;
    case CV_RC_SERVER_BUSY:
        msg = "httpd24_plugin: Service_Request: URI not handled by CAS as it is busy";
        break;
    case CV_RC_POST_TOO_LARGE:
        msg = "httpd24_plugin: Service_Request: URI not handled by CAS - POST limit exceeded";
        break;
    case CV_RC_SERVER_IO_ERROR:
        msg = "httpd24_plugin: Service_Request: URI not handled - Error writing to or reading from application "
              "server";
        break;
    case CV_RC_UNTRUSTED_PROXY:
        msg = "httpd24_plugin: Service_Request: URI not handled - Request did not pass through a designated proxy "
              "server";
        break;
    case CV_RC_TIMED_OUT:
    case CV_RC_TIMED_OUT_MARK_DOWN:
        msg = "httpd24_plugin: Service_Request: URI not handled - Request timed out";
        break;
    default:
        msg = "httpd24_plugin: Service_Request: URI not handled - filter error";
        break;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "%s", msg);
    return status;
}

int handleRequest(request_rec* r, HDRequestState* st)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: handler: Handling request");
    HDRequestInfo hd;
    memset(&hd, 0, sizeof hd);
    hd.r = r;
    hd.declared = -1;
    hd.bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);

    CVRequestInfo reqInfo;
    httpd24RequestInfoInit(&reqInfo, r);
    reqInfo.encodedUri = st->encodedUri != nullptr ? st->encodedUri : r->uri;
    reqInfo.queryString = st->queryString;
    reqInfo.time = static_cast<time_t>(apr_time_sec(r->request_time));
    // The transaction started when the request arrived is blocked while a
    // back end works on it.
    if (st->arm != nullptr) {
        reqInfo.armArg = st->arm;
        reqInfo.armInit = armHostCurrentInitArgs();
    }
    reqInfo.cbArg = &hd;
    // Only a debug line shows the client's port.
    if (CV_LOG_ON(CV_LOG_DEBUG))
        reqInfo.client_port_printable = apr_itoa(r->pool, r->useragent_addr != nullptr ? r->useragent_addr->port : 0);
    reqInfo.pool = mpoolCreate();
    if (reqInfo.pool == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "httpd24_plugin: handler: unable to create mpool");
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    int rc = corvidHandleRequest(&reqInfo);
    if (reqInfo.pool != nullptr) mpoolDestroy(reqInfo.pool);
    reqInfo.pool = nullptr;

    if (rc == CV_RC_NOT_HANDLED || rc == CV_RC_NO_ROUTE) {
        // The route went away with a reload since the early hook: httpd
        // maps and serves the request itself.
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: Service_Request: URI handled by webserver");
        if (!hd.passed && !hd.bodySetUp) {
            ap_internal_redirect(apr_pstrdup(r->pool, r->unparsed_uri), r);
            return OK;
        }
        rc = CV_RC_INTERNAL_ERROR;
    }
    // The whole answer went out: whatever the pipeline reports after it,
    // the client has a complete answer and keeps its connection.
    if (hd.eosSent && rc != CV_RC_OK) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "httpd24_plugin: Service_Request: answer complete, rc = %d after it", rc);
        rc = CV_RC_OK;
    }
    // httpd reads what is left of the request body when it finishes the
    // request.
    int status = mapResult(rc);
    if (status == OK) return OK;
    if (hd.passed) {
        // Part of the answer is out: the client must see it cut.
        abortConnection(hd);
        return OK;
    }
    apr_table_clear(r->headers_out);
    r->content_type = nullptr;
    r->status_line = nullptr;
    r->status = HTTP_OK;
    if (rc == CV_RC_CLIENT_ERROR) r->connection->keepalive = AP_CONN_CLOSE;
    return status;
}

int handler(request_rec* r)
{
    HDRequestState* st = httpd24RequestState(r, false);
    if (st == nullptr || !st->routed) return DECLINED;
    try {
        return handleRequest(r, st);
    } catch (...) {
        r->connection->keepalive = AP_CONN_CLOSE;
        return HTTP_INTERNAL_SERVER_ERROR;
    }
}

void registerHooks(apr_pool_t* /*p*/)
{
    ap_hook_pre_config(preConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(postConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(childInit, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_read_request(httpd24ArmPostReadRequest, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_translate_name(translateName, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_map_to_storage(mapToStorage, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_FIRST);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
const command_rec corvidCommands[] = {
    AP_INIT_TAKE1("CorvidConfig", reinterpret_cast<cmd_func>(setCorvidConfig), nullptr, RSRC_CONF,
                  "the routing configuration file (plugin-cfg.xml) of the Corvid module"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr}};
#pragma GCC diagnostic pop

}  // namespace

HDRequestState* httpd24RequestState(request_rec* r, bool create)
{
    auto* st = static_cast<HDRequestState*>(ap_get_module_config(r->request_config, &corvid_module));
    if (st == nullptr && create) {
        st = static_cast<HDRequestState*>(apr_pcalloc(r->pool, sizeof(HDRequestState)));
        ap_set_module_config(r->request_config, &corvid_module, st);
    }
    return st;
}

bool httpd24PipelineReady() { return pipelineReady; }

void httpd24RequestInfoInit(CVRequestInfo* info, request_rec* r)
{
    requestInfoInit(info);
    info->hostname = const_cast<char*>(r->hostname != nullptr ? r->hostname : ap_get_server_name(r));
    info->port = r->connection->local_addr->port;
    info->hostHdrPort = info->port;
    info->method = const_cast<char*>(r->method);
    info->uri = r->uri;
}

// Piped logs are not supported by this host either.
int pipedLogOpen(CVLog* log)
{
    static const char kMsg[] = "httpd24_plugin: logOpen: Piped logger not supported";
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kMsg);
    fprintf(stderr, "%s\n", kMsg);
    if (log != nullptr) log->logFile = nullptr;
    return -1;
}

int pipedLogClose(CVLog* log)
{
    static const char kMsg[] = "httpd24_plugin: logClose: Piped logger not supported";
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", kMsg);
    fprintf(stderr, "%s\n", kMsg);
    if (log != nullptr) log->logFile = nullptr;
    return -1;
}

module AP_MODULE_DECLARE_DATA corvid_module = {STANDARD20_MODULE_STUFF, nullptr,       nullptr, nullptr, nullptr,
                                               corvidCommands,          registerHooks, 0};
