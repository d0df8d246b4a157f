// httpd24_callbacks: the callbacks through which the pipeline reads the
// client's request from httpd (headers, extended information, body) and
// writes the answer back through httpd's output filters.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cv_log.h"
#include "cv_rc.h"
#include "httpd24_module.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"

// httpd.h comes first: the other httpd headers rely on its types.
#include "httpd.h"

#include "apr_buckets.h"
#include "apr_strings.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_ssl.h"

namespace {

HDRequestInfo* hdInfoOf(CVRequestInfo* reqInfo)
{
    return reqInfo != nullptr ? static_cast<HDRequestInfo*>(reqInfo->cbArg) : nullptr;
}

// A value of httpd's, or null when it is empty.  The pipeline only reads
// the extended information.
char* orNull(const char* s) { return s != nullptr && *s != '\0' ? const_cast<char*>(s) : nullptr; }

// A copy in pool of a name and its value, both in one allocation.
void poolPair(apr_pool_t* pool, const char* name, const char* value, char** nameCopy, char** valueCopy)
{
    const size_t n = strlen(name) + 1;
    const size_t v = strlen(value) + 1;
    char* p = static_cast<char*>(apr_palloc(pool, n + v));
    memcpy(p, name, n);
    memcpy(p + n, value, v);
    *nameCopy = p;
    *valueCopy = p + n;
}

// The status line "NNN reason" in pool (the status has three digits).
char* statusLine(apr_pool_t* pool, int status, const char* reason)
{
    const size_t n = strlen(reason);
    char* p = static_cast<char*>(apr_palloc(pool, n + 5));
    p[0] = static_cast<char>('0' + status / 100);
    p[1] = static_cast<char>('0' + status / 10 % 10);
    p[2] = static_cast<char>('0' + status % 10);
    p[3] = ' ';
    memcpy(p + 4, reason, n + 1);
    return p;
}

// A Content-Length value as a number: digits only, else -1.
long long declaredLength(const char* v)
{
    while (*v == ' ' || *v == '\t') ++v;
    if (*v < '0' || *v > '9') return -1;
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        if (n > (LLONG_MAX - 9) / 10) return -1;
        n = n * 10 + (*v - '0');
    }
    while (*v == ' ' || *v == '\t') ++v;
    return *v == '\0' ? n : -1;
}

// A reason phrase that can stand in a status line: visible characters,
// blanks and tabs only.
bool cleanReason(const char* s)
{
    if (s == nullptr || *s == '\0') return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return false;
    return true;
}

}  // namespace

bool httpd24SkipResponseHeader(const char* name)
{
    // httpd sends its own Server and frames the answer and the connection
    // itself.  Most names differ in their first letter: one comparison.
    switch (name[0] | 0x20) {
    case 's':
        return strcasecmp(name, "server") == 0;
    case 'c':
        return strcasecmp(name, "connection") == 0;
    case 'k':
        return strcasecmp(name, "keep-alive") == 0;
    case 't':
        return strcasecmp(name, "transfer-encoding") == 0;
    default:
        return false;
    }
}

char* httpd24PemToBase64(DVMemPool* pool, const char* pem)
{
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    if (pem == nullptr) return nullptr;
    const char* begin = strstr(pem, kBegin);
    if (begin == nullptr) return nullptr;
    begin += sizeof kBegin - 1;
    const char* end = strstr(begin, kEnd);
    if (end == nullptr) return nullptr;
    char* out = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(end - begin + 1)));
    if (out == nullptr) return nullptr;
    char* o = out;
    for (const char* p = begin; p < end; ++p)
        if (*p != '\r' && *p != '\n' && *p != ' ' && *p != '\t') *o++ = *p;
    *o = '\0';
    return o != out ? out : nullptr;
}

int hd_get_headers(CVRequestInfo* reqInfo, HTRequest* htrequest, int removeSpecialHeaders)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_get_headers: In the get headers callback");
    HDRequestInfo* hd = hdInfoOf(reqInfo);
    if (hd == nullptr || htrequest == nullptr) return CV_RC_CLIENT_ERROR;
    request_rec* r = hd->r;
    // An absolute-form target names the host the request is for; httpd
    // routed by it, and the back end must see the same.
    const char* authority = r->parsed_uri.hostinfo;
    bool hostSent = false;
    const apr_array_header_t* arr = apr_table_elts(r->headers_in);
    const apr_table_entry_t* elts = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i) {
        const char* name = elts[i].key;
        const char* value = elts[i].val;
        if (name == nullptr || *name == '\0' || value == nullptr) continue;
        if (name[0] == '$' && removeSpecialHeaders) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char esc[CV_LOG_ESCAPE_MAX];
                logDebug(cvLog,
                         "httpd24_plugin: hd_get_headers: Skipping header name '%s'; This is a restricted Corvid "
                         "header",
                         logEscape(esc, sizeof esc, name));
            }
            continue;
        }
        if (authority != nullptr && strcasecmp(name, "Host") == 0) {
            if (hostSent) continue;
            value = authority;
            hostSent = true;
        }
        htrequestSetHeader(htrequest, name, value);
    }
    if (authority != nullptr && !hostSent) htrequestSetHeader(htrequest, "Host", authority);
    return CV_RC_OK;
}

int hd_get_extended_info(CVRequestInfo* reqInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_get_extended_info: in hd_get_extended_info");
    HDRequestInfo* hd = hdInfoOf(reqInfo);
    if (hd == nullptr) return CV_RC_INTERNAL_ERROR;
    request_rec* r = hd->r;
    conn_rec* c = r->connection;
    CVExtendedRequestInfo* ext = &reqInfo->extReqInfo;

    // httpd's strings live in the request's or the connection's pool,
    // which outlive the pipeline's request: they are used as they are.
    ext->authType = orNull(r->ap_auth_type);
    ext->protocol = orNull(r->protocol);
    ext->remoteAddr = orNull(r->useragent_ip);
    ext->remoteHost = orNull(ap_get_useragent_host(r, REMOTE_NAME, nullptr));
    if (ext->remoteHost == nullptr) ext->remoteHost = ext->remoteAddr;
    ext->remoteUser = orNull(r->user);
    ext->serverName = orNull(ap_get_server_name(r));
    ext->serverPort = apr_itoa(r->pool, static_cast<int>(ap_get_server_port(r)));

    ext->cipherSuite = nullptr;
    ext->clientCert = nullptr;
    ext->sslSessionID = nullptr;
    if (ap_ssl_conn_is_ssl(c)) {
        ext->isSecure = const_cast<char*>("true");
        ext->scheme = const_cast<char*>("HTTPS");
        ext->cipherSuite = orNull(ap_ssl_var_lookup(r->pool, r->server, c, r, "SSL_CIPHER"));
        ext->sslSessionID = orNull(ap_ssl_var_lookup(r->pool, r->server, c, r, "SSL_SESSION_ID"));
        ext->clientCert =
            httpd24PemToBase64(reqInfo->pool, ap_ssl_var_lookup(r->pool, r->server, c, r, "SSL_CLIENT_CERT"));
    } else {
        ext->isSecure = const_cast<char*>("false");
        ext->scheme = const_cast<char*>("HTTP");
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_get_extended_info: Leaving hd_get_extended_info");
    return CV_RC_OK;
}

int hd_read_body(CVRequestInfo* reqInfo, char* buffer, int length, int* just_read)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_read_body: In hd_read_body");
    if (just_read != nullptr) *just_read = 0;
    HDRequestInfo* hd = hdInfoOf(reqInfo);
    if (hd == nullptr) return CV_RC_CLIENT_ERROR;
    request_rec* r = hd->r;
    if (!hd->bodySetUp) {
        hd->bodySetUp = 1;
        // The input filters remove a chunked coding and enforce httpd's
        // body limits; asking for the body sends "100 Continue" when the
        // client waits for it.
        int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) {
            if (CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog, "httpd24_plugin: hd_read_body: the request body cannot be read, status %d", rc);
            hd->bodyDone = 1;
            return CV_RC_CLIENT_ERROR;
        }
        if (!ap_should_client_block(r)) hd->bodyDone = 1;
    }
    if (hd->bodyDone || buffer == nullptr || length <= 0) return CV_RC_OK;
    long n = ap_get_client_block(r, buffer, static_cast<apr_size_t>(length));
    if (n < 0) {
        hd->bodyDone = 1;
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "httpd24_plugin: hd_read_body: reading the request body failed");
        return CV_RC_CLIENT_ERROR;
    }
    if (n == 0) hd->bodyDone = 1;
    if (just_read != nullptr) *just_read = static_cast<int>(n);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_read_body: read %ld bytes", n);
    return CV_RC_OK;
}

int hd_write_headers(CVRequestInfo* reqInfo, HTResponse* response)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_write_headers: In hd_write_headers");
    HDRequestInfo* hd = hdInfoOf(reqInfo);
    if (hd == nullptr || response == nullptr) return CV_RC_CLIENT_ERROR;
    request_rec* r = hd->r;
    if (hd->passed) return CV_RC_CLIENT_ERROR;  // the head is already on its way
    int status = htresponseGetReturnCode(response);
    if (status < 100 || status > 999) return CV_RC_INTERNAL_ERROR;

    // Everything is copied into the request's pool: httpd sends the head
    // with the first piece of the body, or after the handler for an answer
    // without one, when the pipeline's pool is gone.
    apr_table_clear(r->headers_out);
    // -2: no Content-Length yet; -1: none usable (two, or not a number).
    long long declared = -2;
    bool hasTransferEncoding = false;
    for (int i = 0; i < response->numHeaders; ++i) {
        HTHeader* h = htresponseGetHeaderAtIndex(response, i);
        if (h != nullptr && h->name != nullptr && (h->name[0] | 0x20) == 't' &&
            strcasecmp(h->name, "transfer-encoding") == 0)
            hasTransferEncoding = true;
    }
    for (int i = 0; i < response->numHeaders; ++i) {
        HTHeader* h = htresponseGetHeaderAtIndex(response, i);
        if (h == nullptr || h->name == nullptr || h->value == nullptr) continue;
        const bool c = (h->name[0] | 0x20) == 'c';
        bool skip = httpd24SkipResponseHeader(h->name) ||
            (hasTransferEncoding && c && strcasecmp(h->name, "content-length") == 0);
        if (skip) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char esc[256];
                logDebug(cvLog, "httpd24_plugin: hd_write_headers: Skipping header %s",
                         logEscape(esc, sizeof esc, h->name));
            }
            continue;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char escName[256];
            char escValue[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog, "httpd24_plugin: hd_write_headers: Adding header %s with value %s",
                     logEscape(escName, sizeof escName, h->name),
                     htheaderLogValue(h->name, h->value, escValue, sizeof escValue));
        }
        char* name;
        char* value;
        poolPair(r->pool, h->name, h->value, &name, &value);
        if (c) {
            if (strcasecmp(name, "content-type") == 0) {
                ap_set_content_type(r, value);
                continue;
            }
            // The body ends with its declared length: its last piece goes
            // with the end of the answer.
            if (strcasecmp(name, "content-length") == 0) declared = declared == -2 ? declaredLength(value) : -1;
        }
        apr_table_addn(r->headers_out, name, value);
    }
    r->status = status;
    const char* reason = htresponseGetMessage(response);
    r->status_line = cleanReason(reason) ? statusLine(r->pool, status, reason) : nullptr;
    hd->declared = declared < 0 ? -1 : declared;
    hd->headersSet = 1;
    return CV_RC_OK;
}

int hd_write_body(CVRequestInfo* reqInfo, const char* bytes, int length)
{
    if (length <= 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_write_body: Nothing to write 0 length");
        return CV_RC_OK;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_write_body: in hd_write_body");
    HDRequestInfo* hd = hdInfoOf(reqInfo);
    if (hd == nullptr || bytes == nullptr) return CV_RC_CLIENT_ERROR;
    request_rec* r = hd->r;
    conn_rec* c = r->connection;
    if (c->aborted) return CV_RC_CLIENT_ERROR;
    // Nothing follows the end of the answer.
    if (hd->eosSent) return CV_RC_CLIENT_ERROR;
    // A transient bucket is set aside by any filter that keeps it.  Each
    // piece is flushed on at once, so that large answers stream; the piece
    // that completes the declared length goes with the end of the answer
    // instead, and httpd sends it with the head in one write and finishes
    // the answer without holding the thread for it.
    apr_bucket* b = apr_bucket_transient_create(bytes, static_cast<apr_size_t>(length), c->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(hd->bb, b);
    hd->written += length;
    const bool last = hd->declared >= 0 && hd->written == hd->declared;
    if (last)
        APR_BRIGADE_INSERT_TAIL(hd->bb, apr_bucket_eos_create(c->bucket_alloc));
    else
        APR_BRIGADE_INSERT_TAIL(hd->bb, apr_bucket_flush_create(c->bucket_alloc));
    hd->passed = 1;
    apr_status_t rv = ap_pass_brigade(r->output_filters, hd->bb);
    apr_brigade_cleanup(hd->bb);
    if (last && rv == APR_SUCCESS) hd->eosSent = 1;
    if (rv != APR_SUCCESS || c->aborted) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "httpd24_plugin: hd_write_body: returned error %d", rv);
        return CV_RC_CLIENT_ERROR;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "httpd24_plugin: hd_write_body:  wrote %d bytes", length);
    return CV_RC_OK;
}

CVWebserverCallbacks hd_callbacks = {
    hd_get_headers, hd_get_extended_info, hd_read_body, hd_write_headers, hd_write_body, nullptr, nullptr, nullptr};
