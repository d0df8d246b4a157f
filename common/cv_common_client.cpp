// cv_common: building the outgoing request: the client's headers, the
// Host header, the private headers that describe the client and its
// connection to the application server, and the rules for a body.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_log.h"
#include "cv_request_info.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_util.h"

namespace {

// Holds a generation for the length of a call when the caller has none.
class ConfigRef {
public:
    // A generation passed in is only borrowed, so the caller must keep hold of it for as long as
    // this object lives. With null, the object takes a reference of its own.
    explicit ConfigRef(CVConfig* given) : config_(given), owned_(false)
    {
        if (!config_) {
            config_ = corvidGetConfig();
            // get() can still be null when there is no current generation. In that case nothing is
            // owned and the destructor has nothing to release.
            owned_ = config_ != nullptr;
        }
    }
    ~ConfigRef()
    {
        // Releasing a borrowed generation here would give back a reference that the caller still
        // relies on.
        if (owned_) corvidReleaseConfig(config_);
    }
    // A copy would release the same generation a second time.
    ConfigRef(const ConfigRef&) = delete;
    ConfigRef& operator=(const ConfigRef&) = delete;
    CVConfig* get() const { return config_; }

private:
    CVConfig* config_;
    bool owned_;
};

// The plug-in's headers replace every copy the client sent; without a
// value, the client's copies are removed.  They are gathered and replaced
// together, in order.  The names are written in the source: the compiler
// works out their keys and lengths, and each value is measured once, as
// it is added.
class Replacements {
public:
    explicit Replacements(HTRequest* htrequest) : htrequest_(htrequest) { }
    // Only the pointers are stored, so the value must stay valid at least until apply(). A null
    // value still takes a slot, because it asks for the client's copies to be removed.
    void add(HTHeaderName name, const char* value)
    {
        // A full batch is sent before the 17th entry is stored, which keeps the order and never
        // overruns the array.
        if (count_ == kMax) apply();
        // The slot is uninitialised or holds an entry from an earlier batch, so a field not set
        // here would carry stale content.
        HTHeaderReplacement& r = slots_.set[count_++];
        r.name = name.name;
        r.nameLen = name.len;
        r.key = name.key;
        r.value = value;
        r.staticName = true;
        r.valueLen = value != nullptr ? strlen(value) : 0;
        // The measures must describe exactly the entries now in slots_. The name's length counts
        // for a removal too, while bytes are added only for an entry with a value, and only once
        // valueLen is set.
        measures_.lengths |= htrequestNameLengthBit(name.len);
        if (value != nullptr) measures_.bytes += htrequestReplacementBytes(r);
    }
    // The destructor does not flush, so the caller must end with apply() or the last entries are
    // lost. An empty batch does nothing, which makes a repeated call harmless.
    void apply()
    {
        if (count_ > 0) htrequestReplaceMeasuredHeaders(htrequest_, slots_.set, count_, measures_);
        count_ = 0;
        measures_ = HTHeaderReplacementMeasures {};
    }

private:
    static constexpr int kMax = 16;
    HTRequest* htrequest_;
    // Entries are written as they are added: the array is not cleared.
    union Slots {
        Slots() { }
        HTHeaderReplacement set[kMax];
    } slots_;
    // Entries below count_ are filled in; those from count_ upwards must not be read.
    int count_ = 0;
    HTHeaderReplacementMeasures measures_;
};

// A null method counts as one without a body, so corvidCreateClient then refuses content unless
// AcceptAllContent is on.
bool methodTakesBody(const char* method)
{
    return method && (textIsWordNoCase(method, "POST") || textIsWordNoCase(method, "PUT"));
}

// Keeps a copy of "$CVRA"/"$CVRH" that a trusted proxy set; else replaces it.
void setProxyAwareHeader(Replacements& set, HTRequest* htrequest, HTHeaderName name, const char* value,
                         int enableTrustedProxy, const char* proxyName, const char* keptFmt)
{
    // Both conditions are needed. With trust off, a copy sent by the client is replaced, or
    // removed when the host supplies no value.
    if (enableTrustedProxy && htrequestGetHeader(htrequest, name.name)) {
        // What was gathered so far goes first, as it comes first.
        set.apply();
        if (CV_LOG_ON(CV_LOG_DETAIL)) {
            char ep[512];
            logDetail(cvLog, keptFmt, logEscape(ep, sizeof ep, proxyName));
        }
        return;
    }
    set.add(name, value);
}

}  // namespace

// The result may be null, which makes Replacements remove the port header. Without a configuration
// the host's own serverPort string is used.
const char* corvidGetPortForAppServerCfg(CVRequestInfo* reqInfo, CVConfig* config)
{
    if (!reqInfo) return nullptr;
    if (config && configGetAppserverPortPref(config) == USE_WEB_PORT) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", reqInfo->port);
        // buf ends with this call, so the text is copied into the request's pool, where it is
        // still valid when the gathered headers are applied.
        return mpoolStrdup(reqInfo->pool, buf);
    }
    return reqInfo->extReqInfo.serverPort;
}

const char* corvidGetPortForAppServer(CVRequestInfo* reqInfo)
{
    // The generation may be released on return because the result points into the request's data
    // or its pool, not into the configuration.
    ConfigRef ref(nullptr);
    return corvidGetPortForAppServerCfg(reqInfo, ref.get());
}

// The return value is 0 in every case. A header that found no room shows only in
// htrequest->headersRefused, which corvidCreateClient checks after the call.
int corvidAddSpecialHeaders(CVRequestInfo* reqInfo, HTRequest* htrequest, int enableTrustedProxy, CVConfig* config)
{
    if (!reqInfo || !htrequest) return 0;
    ConfigRef ref(config);
    const CVExtendedRequestInfo& ext = reqInfo->extReqInfo;

    // At most 13 entries are added below, so they fit into one batch of 16 unless a kept proxy
    // header splits them.
    Replacements set(htrequest);
    set.add(CV_HDR_AUTH_TYPE, ext.authType);
    set.add(CV_HDR_CLIENT_CERT, ext.clientCert);
    set.add(CV_HDR_CIPHER_SUITE, ext.cipherSuite);
    set.add(CV_HDR_IS_SECURE, ext.isSecure);
    const char* scheme = nullptr;
    // "true" in any case gives https and any other value gives http. When isSecure is null the
    // scheme stays null, and the client's copies of that header are removed as well.
    if (ext.isSecure) scheme = textIsWordNoCase(ext.isSecure, "TRUE") ? "https" : "http";
    set.add(CV_HDR_SCHEME, scheme);
    set.add(CV_HDR_PROTOCOL, ext.protocol);

    setProxyAwareHeader(set, htrequest, CV_HDR_REMOTE_ADDR, ext.remoteAddr, enableTrustedProxy, ext.remoteHost,
                        "cv_common: corvidAddSpecialHeaders: Request passed through a designated proxy server. REMOTE "
                        "ADDRESS $CVRA header already set by proxy server |%s|");
    setProxyAwareHeader(set, htrequest, CV_HDR_REMOTE_HOST, ext.remoteHost, enableTrustedProxy, ext.remoteHost,
                        "cv_common: corvidAddSpecialHeaders: Request passed through a designated proxy server. REMOTE "
                        "HOSTNAME $CVRH header already set by proxy server |%s|");

    set.add(CV_HDR_REMOTE_USER, ext.remoteUser);
    set.add(CV_HDR_SERVER_NAME, ext.serverName);
    set.add(CV_HDR_SERVER_PORT, corvidGetPortForAppServerCfg(reqInfo, ref.get()));
    set.add(CV_HDR_SSL_SESSION, ext.sslSessionID);
    set.add(CV_HDR_RM_CORRELATOR, ext.pmirmCorrelator);
    set.apply();
    return 0;
}

int corvidAddSpecialHeaders(CVRequestInfo* reqInfo, HTRequest* htrequest, int enableTrustedProxy)
{
    return corvidAddSpecialHeaders(reqInfo, htrequest, enableTrustedProxy, nullptr);
}

// The order matters: the client's headers come first, then the check that none was refused, then
// Host and the plug-in's own headers, and last the rules for the body. A failure after the client
// is attached leaves it on the request.
int corvidCreateClient(CVRequest* request, int removeSpecialHeaders, int postSizeLimit)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_common: corvidCreateClient: Creating the client");
    CVRequestInfo* reqInfo = request ? request->reqInfo : nullptr;
    CVConfig* config = request ? request->config : nullptr;
    HTClient* client = nullptr;
    if (reqInfo && config) client = htclientCreate(reqInfo->pool, configGetMaximumHeaders(config));
    if (!client) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidCreateClient: Failed to create the client");
        return CV_RC_INTERNAL_ERROR;
    }
    // Attached before the steps that can fail, since corvidReplyHeadersTooMany needs this client's
    // response object to answer a refusal.
    request->client = client;
    HTRequest* htreq = htclientGetRequest(client);
    htrequestSetHook(htreq, &requestInfoExchangeHook, reqInfo);
    htresponseSetHook(htclientGetResponse(client), &requestInfoExchangeHook, reqInfo);

    if (!htrequestSetMethod(htreq, reqInfo->method) || !htrequestSetURL(htreq, reqInfo->encodedUri) ||
        (reqInfo->queryString && !htrequestSetQueryString(htreq, reqInfo->queryString))) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidCreateClient: Failed to create the client");
        return CV_RC_INTERNAL_ERROR;
    }

    if (cvCallbacks && cvCallbacks->get_headers) {
        const int rc = cvCallbacks->get_headers(reqInfo, htreq, removeSpecialHeaders);
        if (rc != CV_RC_OK) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidCreateClient: Failed to get the headers");
            return rc;
        }
    }
    // A request missing some of its headers is another request: it is
    // refused whole, never forwarded cut.
    if (htreq->headersRefused > 0) {
        if (CV_LOG_ON(CV_LOG_WARN)) {
            char eu[CV_LOG_ESCAPE_MAX];
            // The count logged is what the client sent: 50 headers kept and 3 refused are reported
            // as 53.
            logWarn(cvLog,
                    "cv_common: corvidCreateClient: The request for %s has %d headers, more than MaximumHeaders %d; "
                    "refusing it",
                    logEscape(eu, sizeof eu, reqInfo->uri ? reqInfo->uri : ""),
                    htreq->numHeaders + htreq->headersRefused, configGetMaximumHeaders(config));
        }
        return CV_RC_HEADERS_TOO_MANY;
    }
    if (!htrequestReserveHeaders(htreq, CV_PLUGIN_HEADER_RESERVE)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_common: corvidCreateClient: Failed to create the client");
        return CV_RC_INTERNAL_ERROR;
    }

    // Host, Transfer-Encoding and Content-Length are not among the plug-in's
    // own headers: one look before those are added serves for all three.
    const HTRequestFraming framing = htrequestGetFraming(htreq);
    if (!framing.hasHost) {
        char host[1024];
        // The port is always written, even a default one: without a hostname, port 80 gives
        // "localhost:80".
        snprintf(host, sizeof host, "%s%c%d", reqInfo->hostname ? reqInfo->hostname : "localhost", ':', reqInfo->port);
        htrequestSetHeader(htreq, "Host", host);
    }
    // The request's own generation is passed on, so the trust setting and the port preference come
    // from the same configuration even if a newer one is installed meanwhile.
    corvidAddSpecialHeaders(reqInfo, htreq, configGetTrustedProxyEnable(config), config);
    // The counter was 0 after the client's headers, so a refusal seen here comes from Host or the
    // plug-in's headers.
    if (htreq->headersRefused > 0) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog,
                    "cv_common: corvidCreateClient: No room for the plug-in's own headers (MaximumHeaders %d); "
                    "refusing the request",
                    configGetMaximumHeaders(config));
        return CV_RC_HEADERS_TOO_MANY;
    }

    // The body's length must be unambiguous: a host or proxy in front of
    // us may have framed it differently, and a back end that reads it
    // otherwise would take the rest as another request.
    const int64_t length = framing.length;
    // Negative means unusable, 0 means no Content-Length, and positive means that length holds a
    // valid value, which may be 0.
    const int lengthState = framing.lengthState;
    const bool hasTransferEncoding = framing.hasTransferEncoding;
    if (lengthState < 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: corvidCreateClient: Invalid or conflicting Content-Length headers; refusing the "
                     "request");
        return CV_RC_BAD_REQUEST;
    }
    // The state is tested rather than the length, so "Content-Length: 0" beside Transfer-Encoding
    // is refused too.
    if (lengthState > 0 && hasTransferEncoding) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: corvidCreateClient: Both Content-Length and Transfer-Encoding present; refusing "
                     "the request");
        return CV_RC_BAD_REQUEST;
    }

    // With AcceptAllContent off, a GET with Content-Length 0 passes and one with 5 is refused.
    // Such a request returns here, before the size limit and without a body being announced.
    if (!methodTakesBody(reqInfo->method) && !configGetAcceptAllContent(config)) {
        if ((lengthState > 0 && length > 0) || hasTransferEncoding) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "Returning error, content found and AcceptAllContent set to FALSE");
            return CV_RC_BAD_REQUEST;
        }
        return CV_RC_OK;
    }

    if (lengthState > 0) {
        // A negative limit means no limit, and the limit itself is allowed: with 1000, a body of
        // 1000 bytes passes and one of 1001 is refused.
        if (postSizeLimit >= 0 && length > postSizeLimit) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_common: corvidCreateClient: POST (request content) greater than the size limit; please "
                         "adjust PostSizeLimit attribute for this server group if you wish to allow for this. %" PRId64
                         " > %d.",
                         length, postSizeLimit);
            return CV_RC_POST_TOO_LARGE;
        }
        htrequestSetContentLength(htreq, length);
        // A length of 0 is recorded above, but no content is announced for it.
        if (length > 0) htrequestSetExpectContent(htreq, 1);
    } else if (hasTransferEncoding) {
        htrequestSetExpectContent(htreq, 1);
        htreq->isChunked = 1;
    }
    return CV_RC_OK;
}

// Answers the client directly through the host's callbacks, using the response of the client that
// corvidCreateClient attached. Without that client or a write_headers callback no reply can be
// made.
int corvidReplyHeadersTooMany(CVRequest* request)
{
    static const char kBody[] = "Request header fields too large\n";
    HTClient* client = request ? request->client : nullptr;
    HTResponse* resp = client ? htclientGetResponse(client) : nullptr;
    if (!resp || !cvCallbacks || !cvCallbacks->write_headers) return CV_RC_INTERNAL_ERROR;
    char length[16];
    // The terminating NUL is not part of the body: the array has 33 bytes, so the length sent is
    // 32.
    snprintf(length, sizeof length, "%d", static_cast<int>(sizeof kBody - 1));
    // Headers already in the response must not mix with the two set below.
    htresponseClearHeaders(resp);
    if (!htresponseSetProtocol(resp, "HTTP/1.1") || !htresponseSetMessage(resp, "Request Header Fields Too Large") ||
        !htresponseSetHeader(resp, "Content-Type", "text/plain") ||
        !htresponseSetHeader(resp, "Content-Length", length))
        return CV_RC_INTERNAL_ERROR;
    htresponseSetReturnCode(resp, 431);
    int rc = cvCallbacks->write_headers(request->reqInfo, resp);
    // A reply to HEAD carries the same headers, Content-Length included, but must have no body.
    const bool head = request->reqInfo->method && strcasecmp(request->reqInfo->method, "HEAD") == 0;
    // The body follows only when the headers were written; otherwise their error code is returned
    // unchanged.
    if (rc == CV_RC_OK && !head && cvCallbacks->write_body)
        rc = cvCallbacks->write_body(request->reqInfo, kBody, static_cast<int>(sizeof kBody - 1));
    return rc;
}
