// cv_request_info: operations on the records exchanged with the host.
#include "cv_request_info.h"

#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "lib_hthook.h"

// Creates, clears and destroys request records, and connects them to the host's callbacks and to
// the HTTP exchange code. The exchange code sees only a table of hook functions and an opaque
// argument; each hook casts that argument back to the request record, then calls the host through
// cvCallbacks or updates the record. The callback table starts out null, so the functions that use
// it test both the table and the entry they need. The getters at the end tolerate a null record
// and return pointers that the record still holds.
CVWebserverCallbacks* cvCallbacks = nullptr;

void requestInfoSetStatus(CVRequestInfo* info, int state)
{
    // The host is called only when the record carries a callback argument; otherwise the status is
    // dropped silently.
    if (cvCallbacks != nullptr && cvCallbacks->set_status != nullptr && info != nullptr && info->cbArg != nullptr)
        cvCallbacks->set_status(info, state);
}

namespace {

void hookSetStatus(void* arg, int state) { requestInfoSetStatus(static_cast<CVRequestInfo*>(arg), state); }

int hookReadBody(void* arg, char* buf, int len, int* got)
{
    // Without a body reader the hook reports a client error and leaves *got untouched, so the
    // caller must check the return code first.
    if (cvCallbacks == nullptr || cvCallbacks->read_body == nullptr) return CV_RC_CLIENT_ERROR;
    return cvCallbacks->read_body(static_cast<CVRequestInfo*>(arg), buf, len, got);
}

void hookBodyBytesRead(void* arg, long n)
{
    CVRequestInfo* info = static_cast<CVRequestInfo*>(arg);
    // The detail exists only for measured requests; for others the bytes go uncounted.
    if (info->rmDetail != nullptr) reqMetricsDetailAddBytesIn(info->rmDetail, n);
}

void hookChunkedBody(void* arg, int chunked) { static_cast<CVRequestInfo*>(arg)->chunkedRequestContent = chunked; }

int hookShortTimeouts(void* arg) { return static_cast<CVRequestInfo*>(arg)->use_short_timeouts; }

}  // namespace

// The entries are matched by position, so their order must follow the member order of
// HTExchangeHook. The argument passed with this table must be a CVRequestInfo, as the hooks cast
// it unchecked.
const HTExchangeHook requestInfoExchangeHook = {hookSetStatus, hookReadBody, hookBodyBytesRead, hookChunkedBody,
                                                hookShortTimeouts};

int requestInfoInit(CVRequestInfo* info)
{
    if (info == nullptr) return 0;
    // This wipes the pool pointer too, so a record that already has a pool would lose it.
    memset(info, 0, sizeof *info);
    // Must come after the memset, as this default is not zero.
    info->dwlmStatus = 20;
    return 1;
}

CVRequestInfo* requestInfoCreate()
{
    CVRequestInfo* info = static_cast<CVRequestInfo*>(malloc(sizeof(CVRequestInfo)));
    if (info == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_request_info: requestInfoCreate: malloc failed");
        return nullptr;
    }
    // Initialisation comes before the pool is created, because it would clear the pointer.
    requestInfoInit(info);
    info->pool = mpoolCreate();
    if (info->pool == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_request_info: requestInfoCreate: unable to create mpool");
        // The half-built record is released, so callers get either a record with a pool or null.
        free(info);
        return nullptr;
    }
    return info;
}

void requestInfoDestroy(CVRequestInfo* info)
{
    if (info == nullptr) return;
    // The pool goes first, since its pointer is stored in the record. Everything allocated from
    // it, such as the metrics detail, becomes invalid here.
    if (info->pool != nullptr) mpoolDestroy(info->pool);
    // Matches the malloc in requestInfoCreate, so records on the stack must not be passed in.
    free(info);
}

int extRequestInfoInit(CVExtendedRequestInfo* ext)
{
    if (ext == nullptr) return 0;
    memset(ext, 0, sizeof *ext);
    return 1;
}

const char* requestInfoGetHostname(const CVRequestInfo* i) { return i ? i->hostname : nullptr; }
const char* requestInfoGetEncodedUri(const CVRequestInfo* i) { return i ? i->encodedUri : nullptr; }
int requestInfoGetPort(const CVRequestInfo* i) { return i ? i->port : 0; }
const char* requestInfoGetMethod(const CVRequestInfo* i) { return i ? i->method : nullptr; }
const char* requestInfoGetUri(const CVRequestInfo* i) { return i ? i->uri : nullptr; }
const char* requestInfoGetQueryString(const CVRequestInfo* i) { return i ? i->queryString : nullptr; }
time_t requestInfoGetTime(const CVRequestInfo* i) { return i ? i->time : 0; }
void* requestInfoGetCallbackArg(const CVRequestInfo* i) { return i ? i->cbArg : nullptr; }
// Returns the address of a struct embedded in the record, so it is valid only as long as the
// record and must not be freed.
CVExtendedRequestInfo* requestInfoGetExtRequestInfo(CVRequestInfo* i) { return i ? &i->extReqInfo : nullptr; }
ReqMetricsDetail* requestInfoGetReqMetricsDetail(const CVRequestInfo* i) { return i ? i->rmDetail : nullptr; }

const char* extRequestInfoGetAuthType(const CVExtendedRequestInfo* e) { return e ? e->authType : nullptr; }
const char* extRequestInfoGetClientCert(const CVExtendedRequestInfo* e) { return e ? e->clientCert : nullptr; }
const char* extRequestInfoGetCipherSuite(const CVExtendedRequestInfo* e) { return e ? e->cipherSuite : nullptr; }
const char* extRequestInfoGetIsSecure(const CVExtendedRequestInfo* e) { return e ? e->isSecure : nullptr; }
const char* extRequestInfoGetProtocol(const CVExtendedRequestInfo* e) { return e ? e->protocol : nullptr; }
const char* extRequestInfoGetRemoteAddr(const CVExtendedRequestInfo* e) { return e ? e->remoteAddr : nullptr; }
const char* extRequestInfoGetRemoteHost(const CVExtendedRequestInfo* e) { return e ? e->remoteHost : nullptr; }
const char* extRequestInfoGetRemoteUser(const CVExtendedRequestInfo* e) { return e ? e->remoteUser : nullptr; }
const char* extRequestInfoGetServerName(const CVExtendedRequestInfo* e) { return e ? e->serverName : nullptr; }
const char* extRequestInfoGetServerPort(const CVExtendedRequestInfo* e) { return e ? e->serverPort : nullptr; }
const char* extRequestInfoGetScheme(const CVExtendedRequestInfo* e) { return e ? e->scheme : nullptr; }
const char* extRequestInfoGetSSLSessionID(const CVExtendedRequestInfo* e) { return e ? e->sslSessionID : nullptr; }
const char* extRequestInfoGetPmirmCorrelator(const CVExtendedRequestInfo* e)
{
    return e ? e->pmirmCorrelator : nullptr;
}
