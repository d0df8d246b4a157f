// httpd24_arm: the ARM work of the module.  Each child registers when a
// configuration has ARM on (at its start, or with the first request after
// a reload switched it on) and unregisters when it exits.  A transaction
// starts when a request arrives, continuing the client's
// "arm_correlator"; the header toward the back end then carries this
// transaction's correlator; the transaction stops with the request's
// final status when the request's pool goes, after the answer is out.
#include <cstring>

#include "cv_arm.h"
#include "cv_arm_host.h"
#include "cv_log.h"
#include "cv_request_info.h"
#include "httpd24_module.h"

// httpd.h comes first: the other httpd headers rely on its types.
#include "httpd.h"

#include "apr_pools.h"
#include "apr_tables.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_ssl.h"

namespace {

apr_status_t childExit(void* /*data*/)
{
    armHostTerminate();
    return APR_SUCCESS;
}

// Stops the request's transaction with the status of the last request of
// an internal redirect chain, and frees its record.
apr_status_t requestEnd(void* data)
{
    auto* r = static_cast<request_rec*>(data);
    HDRequestState* st = httpd24RequestState(r, false);
    armReqArgs_t* a = st != nullptr ? st->arm : nullptr;
    if (a == nullptr) return APR_SUCCESS;
    st->arm = nullptr;
    const request_rec* last = r;
    while (last->next != nullptr) last = last->next;
    if (last->status > 0) a->tranStatus = last->status;
    if (a->tranStarted) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "httpd24_plugin: EndRequest: startHandle = %.16llx, status %d",
                     static_cast<unsigned long long>(a->startHandle), a->tranStatus);
        armStop(a->startHandle, a->tranStatus);
    }
    armReqDestroy(a);
    return APR_SUCCESS;
}

}  // namespace

void httpd24ArmChildInit(apr_pool_t* pchild)
{
    // Registered whatever the configuration says now: a reload may switch
    // ARM on later.
    apr_pool_cleanup_register(pchild, nullptr, childExit, apr_pool_cleanup_null);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "httpd24_plugin: arm init pid= %08X", static_cast<unsigned>(armGetPID()));
    if (isArmEnabled()) armHostInitArgs(CORVID_WEBSERVER_NAME);
}

int httpd24ArmPostReadRequest(request_rec* r)
{
    if (!httpd24PipelineReady() || r->main != nullptr || r->prev != nullptr) return DECLINED;
    try {
        if (!isArmEnabled()) return DECLINED;
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: post_read_request: Arm enabled");
        armInitArgs_t* init = armHostInitArgs(CORVID_WEBSERVER_NAME);
        if (init == nullptr) return DECLINED;
        armReqArgs_t* a = armReqCreate();
        if (a == nullptr) return DECLINED;
        if (!a->arrivalValid) {
            armReqDestroy(a);
            return DECLINED;
        }

        // What the transaction records of the request, all from httpd's
        // request record (its strings outlive the call).
        CVRequestInfo reqInfo;
        httpd24RequestInfoInit(&reqInfo, r);
        reqInfo.queryString = r->args;
        reqInfo.armInit = init;
        reqInfo.armArg = a;
        CVExtendedRequestInfo* ext = &reqInfo.extReqInfo;
        ext->protocol = const_cast<char*>(r->protocol);
        ext->remoteAddr = const_cast<char*>(r->useragent_ip);
        ext->remoteUser = const_cast<char*>(r->user);
        ext->serverName = const_cast<char*>(ap_get_server_name(r));
        ext->scheme = const_cast<char*>(ap_ssl_conn_is_ssl(r->connection) ? "HTTPS" : "HTTP");

        const char* incoming = apr_table_get(r->headers_in, CV_ARM_CORRELATOR_HEADER);
        if (incoming != nullptr && *incoming == '\0') incoming = nullptr;
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            if (incoming != nullptr) {
                char esc[CV_ARM_CORR_STRING_SIZE + 64];
                logDebug(cvLog, "httpd24_plugin: armStart: incoming arm_correlator header found. arm_correlator : %s",
                         logEscape(esc, sizeof esc, incoming));
            } else {
                logDebug(cvLog, "httpd24_plugin: armStart: incoming arm_correlator header not found");
            }
        }
        armStart(&reqInfo, incoming);
        // A start that failed has freed the record and cleared armArg.
        a = static_cast<armReqArgs_t*>(reqInfo.armArg);
        if (a == nullptr) return DECLINED;
        if (a->tranStarted && a->curCorrString[0] != '\0') {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "httpd24_plugin: armStart: Adding header arm_correlator : %s", a->curCorrString);
            apr_table_set(r->headers_in, CV_ARM_CORRELATOR_HEADER, a->curCorrString);
        }
        httpd24RequestState(r, true)->arm = a;
        apr_pool_cleanup_register(r->pool, r, requestEnd, apr_pool_cleanup_null);
    } catch (...) { }
    return DECLINED;
}
