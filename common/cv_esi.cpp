// cv_esi: the ESI callbacks over the pipeline's request, HTTP client and
// log, and ESI's initialisation from the configuration's properties.
#include "cv_esi.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cv_common.h"
#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_dwlm.h"
#include "cv_property.h"
#include "cv_reqmetrics.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_stats.h"
#include "esi.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "lib_htclient.h"
#include "lib_htrequest_append.h"
#include "lib_stream.h"

namespace {

// ESI handles requests as opaque pointers; this cast is the way back to the pipeline's type. A
// null pointer stays null.
CVRequest* R(void* req) { return static_cast<CVRequest*>(req); }
// Null when the request or its client is missing, so callers that look into the result must test
// it first.
HTRequest* outgoing(void* req) { return R(req) && R(req)->client ? R(req)->client->request : nullptr; }
HTResponse* incoming(void* req) { return R(req) && R(req)->client ? R(req)->client->response : nullptr; }
// The HTTP library's setters give non-zero for success, while the ESI callbacks give 0 for success
// and -1 for failure.
int zeroOnSuccess(int ok) { return ok ? 0 : -1; }

// --- log group ---

#define CV_ESI_LOG_FN(fnName, level)                                                                                   \
    void fnName(const char* fmt, ...)                                                                                  \
    {                                                                                                                  \
        if (!CV_LOG_ON(level)) return;                                                                                 \
        va_list ap;                                                                                                    \
        va_start(ap, fmt);                                                                                             \
        logLog(cvLog, level, fmt, ap);                                                                                 \
        va_end(ap);                                                                                                    \
    }
// Each use of the macro defines one printf-style callback bound to a level. The level is tested
// before the arguments are opened, so a level that is off does no formatting.
CV_ESI_LOG_FN(logErr, CV_LOG_ERROR)
CV_ESI_LOG_FN(logWarnCb, CV_LOG_WARN)
CV_ESI_LOG_FN(logStatsCb, CV_LOG_STATS)
CV_ESI_LOG_FN(logDetailCb, CV_LOG_DETAIL)
CV_ESI_LOG_FN(logDebugCb, CV_LOG_DEBUG)
CV_ESI_LOG_FN(logTraceCb, CV_LOG_TRACE)
#undef CV_ESI_LOG_FN

// --- request group ---

void* reqCreate() { return requestCreate(); }
void* reqCopy(void* req) { return myRequestCopy(R(req)); }
void* reqDup(void* req) { return myRequestDup(R(req)); }
void reqDestroy(void* req) { requestDestroy(R(req)); }

// A connection goes back to the idle queue only at a message boundary: one
// whose reader failed (a broken or timed-out body) is closed instead.
void requestStreamEnd(void* req)
{
    CVRequest* r = R(req);
    // Without a transport there is no connection to give back, so a repeated or early call does
    // nothing.
    if (!r || !r->transport) return;
    DVStream* stream = r->client ? htclientGetStream(r->client) : nullptr;
    RFILE* rf = stream ? streamGetReader(stream) : nullptr;
    // The mark must come before the release: once released, the connection may already be
    // available to other requests.
    if (rf && (rf->error & (RIO_ERR_READ | RIO_ERR_TIMEOUT | RIO_ERR_HARD)) != 0) setStreamIsClosing(stream, 1);
    corvidReleaseConnection(r, "cv_esi: requestStreamEnd");
}

const char* reqGetServerGroup(void* req) { return serverGroupGetName(R(req)->serverGroup); }

int reqSetServerGroup(void* req, const char* name)
{
    // The name is looked up in the request's own configuration, so the group belongs to the
    // generation the request uses. An unknown name gives -1 and leaves the current group in place.
    CVServerGroup* g = configGetServerGroup(R(req)->config, name);
    if (!g) return -1;
    R(req)->serverGroup = g;
    return 0;
}

int reqMarkedUp(void* req) { return serverGroupGetNumberOfMarkedUpServers(R(req)->serverGroup); }
const char* reqGetServer(void* req) { return serverGetName(R(req)->server); }
void* reqGetVHostGroup(void* req) { return R(req)->vhostGroup; }

int reqSetVHostGroup(void* req, void* group)
{
    R(req)->vhostGroup = static_cast<CVVhostGroup*>(group);
    return 0;
}

const char* reqGetMethod(void* req) { return R(req)->reqInfo->method; }

int reqSetMethod(void* req, const char* method)
{
    HTRequest* h = outgoing(req);
    if (!h || !htrequestSetMethod(h, method)) return -1;
    // The method is read back from the HTTP request instead of keeping the argument, so
    // reqGetMethod and the HEAD test in readResponseBody see the method that is really sent.
    R(req)->reqInfo->method = const_cast<char*>(htrequestGetMethod(h));
    return 0;
}

const char* reqGetScheme(void* req) { return R(req)->reqInfo->extReqInfo.scheme; }

int reqSetScheme(void* req, const char* scheme)
{
    // Just the pointer is stored, so the string must live as long as the request's information is
    // used.
    R(req)->reqInfo->extReqInfo.scheme = const_cast<char*>(scheme);
    return 0;
}

const char* reqGetURL(void* req) { return R(req)->reqInfo->encodedUri; }
// The setter works on the outgoing HTTP request, while reqGetURL reads the request's information.
// The query string pair is split the same way.
int reqSetURL(void* req, const char* url) { return zeroOnSuccess(htrequestSetURL(outgoing(req), url)); }
const char* reqGetQueryString(void* req) { return R(req)->reqInfo->queryString; }
int reqSetQueryString(void* req, const char* q) { return zeroOnSuccess(htrequestSetQueryString(outgoing(req), q)); }

int reqGetContentLength(void* req)
{
    const int64_t len = htrequestGetContentLength(outgoing(req));
    // ESI takes lengths as int, so larger ones are capped: 3221225472 bytes are reported as
    // 2147483647. Negative values pass through.
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

int reqSetContentLength(void* req, int len) { return zeroOnSuccess(htrequestSetContentLength(outgoing(req), len)); }
const char* reqGetHeader(void* req, const char* name) { return htrequestGetHeader(outgoing(req), name); }

int reqSetHeader(void* req, const char* name, const char* value)
{
    return zeroOnSuccess(htrequestSetHeader(outgoing(req), name, value));
}

// Gives the first value when the cookie occurs several times; reqGetCookieCount tells a caller
// whether there are more.
const char* reqGetCookie(void* req, const char* name)
{
    CVList* values = htrequestGetCookieValue(outgoing(req), name);
    if (!values) return nullptr;
    CVListIterator it;
    const char* first = static_cast<const char*>(listGetHead(values, &it));
    listDestroy(values);  // the values live in the request's pool
    return first;
}

// Counts the occurrences of a cookie over all Cookie headers, ignoring case: for the name "a", the
// header "a=1; b=2; A=3" gives 2. Missing input counts as 0.
int reqGetCookieCount(void* req, const char* name)
{
    HTRequest* h = outgoing(req);
    if (!h || !name) return 0;
    const size_t nameLen = strlen(name);
    int count = 0;
    for (int i = 0; i < h->numHeaders; ++i) {
        const HTHeader* hd = h->headers[i];
        if (!hd || !hd->name || !hd->value || strcasecmp(hd->name, "Cookie") != 0) continue;
        // The same cookie grammar as the HTTP client's cookie lookup.
        for (const char* p = hd->value; *p;) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            while (*p && *p != '=' && *p != ';' && *p != ',') ++p;
            // A piece without "=" is not counted. The length is compared first, so that "id" does
            // not match the start of "idx=5".
            if (*p == '=' && static_cast<size_t>(p - start) == nameLen && strncasecmp(start, name, nameLen) == 0)
                ++count;
            while (*p && *p != ';' && *p != ',') ++p;
            // Steps over the separator, but not over the terminating null, which must stay in
            // place to end the loop.
            if (*p) ++p;
        }
    }
    return count;
}

int reqHasStream(void* req) { return R(req) && R(req)->client && htclientGetStream(R(req)->client) ? 1 : 0; }

// A monitor's request outlives the client request it was copied from:
// no host callback may reach that client through it.
void reqDetachHost(void* req)
{
    if (R(req) && R(req)->reqInfo) R(req)->reqInfo->cbArg = nullptr;
}

int reqGetSocket(void* req)
{
    DVStream* stream = R(req) && R(req)->client ? htclientGetStream(R(req)->client) : nullptr;
    // -1 stands for no connection; 0 would be a valid descriptor.
    return stream ? streamGetSocket(stream) : -1;
}

// Unlimited waits for a monitor's long reads; the server's I/O time-out
// (kept by the reader) otherwise.
int reqSetReadWait(void* req, int unlimited)
{
    DVStream* stream = R(req) && R(req)->client ? htclientGetStream(R(req)->client) : nullptr;
    RFILE* rf = stream ? streamGetReader(stream) : nullptr;
    if (!rf) return -1;
    // A time-out of 0 means no limit. The server's own value stays in serverioTimeout, so a caller
    // can switch back and forth without saving anything.
    rf->ioTimeout = unlimited ? 0 : rf->serverioTimeout;
    return 0;
}

const char* reqGetMarkedUpServer(void* req, int index)
{
    return serverGetName(serverGroupGetMarkedUpServer(R(req)->serverGroup, index));
}

int reqSetServer(void* req, const char* name)
{
    CVServer* s = serverGroupFindRuntimeServer(R(req)->serverGroup, name);
    if (!s) return -1;
    // This sets the pin and not request->server, so reqGetServer does not show the new server
    // merely because of this call. An unknown name leaves an earlier pin unchanged.
    R(req)->pinnedServer = s;
    return 0;
}

// What the request's getters give, and one pass over the outgoing
// request's headers: each fact is what the first header of its name
// gives, as a lookup by name would.  Most names differ from all four in
// length, which the key carries: one test each.
int reqGetRequestFacts(void* req, ESI_RequestFacts* facts)
{
    CVRequest* r = R(req);
    HTRequest* h = outgoing(req);
    // The order of the tests matters: outgoing gives null for a null request or client, so once h
    // is known to be set, r and r->client can be read here and below. On -1 the facts are left
    // untouched.
    if (!h || !facts || !r->reqInfo) return -1;
    static constexpr HTHeaderName kIfMatch("If-Match"), kIfNoneMatch("If-None-Match"),
        kTransferEncoding("Transfer-Encoding"), kCapability("Surrogate-Capability");
    // One bit per name length of interest: 8, 13, 17 and 20. A name added to the comparisons below
    // needs its length here too, or its headers are skipped before they are compared.
    constexpr uint64_t kLengths = uint64_t {1} << kIfMatch.len | uint64_t {1} << kIfNoneMatch.len |
        uint64_t {1} << kTransferEncoding.len | uint64_t {1} << kCapability.len;
    const int64_t length = h->contentLength;
    *facts = ESI_RequestFacts {};
    // The URL and query string are borrowed from the request's information, not copied, so the
    // facts must not outlive them.
    facts->url = r->reqInfo->encodedUri;
    facts->queryString = r->reqInfo->queryString;
    facts->contentLength = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    facts->hasStream = r->client->stream ? 1 : 0;
    bool ifMatchSeen = false, ifNoneMatchSeen = false, teSeen = false;
    // The slots end with a null one.  A header without its key (0, whose
    // length bit is set here too) is keyed when it passes the test.
    const HTHeader* hd;
    // The walk relies on the null slot after the last header and does not consult numHeaders.
    for (HTHeader* const* p = h->headers; (hd = *p) != nullptr; ++p) {
        // The upper half of a key holds the name's length. "Accept" has length 6, whose bit is
        // clear, and is skipped at once; a name of 72 characters folds to 8, passes this test and
        // is then rejected by the key comparison. The added bit 0 lets headers without a key
        // through.
        uint64_t key = hd->nameKey;
        // A length past 63 folds onto a shorter one: the keys tell them apart.
        if ((((kLengths | 1) >> ((key >> 32) & 63)) & 1) == 0) continue;
        if (key == 0) {
            if (!hd->name) continue;
            // The computed key stays local; the header itself is not changed.
            key = htheaderNameKey(hd->name);
        }
        // Equal keys are confirmed against the name itself. The seen flag is set even when the
        // value is null, so a later If-Match header cannot change what the first one gave.
        if (key == kIfMatch.key && !ifMatchSeen && htheaderNameMatches(hd, kIfMatch.name, key)) {
            ifMatchSeen = true;
            if (hd->value) facts->conditional = 1;
        } else if (key == kIfNoneMatch.key && !ifNoneMatchSeen && htheaderNameMatches(hd, kIfNoneMatch.name, key)) {
            // If-None-Match has its own flag, as either of the two headers is enough to make the
            // request conditional.
            ifNoneMatchSeen = true;
            if (hd->value) facts->conditional = 1;
        } else if (key == kTransferEncoding.key && !teSeen && htheaderNameMatches(hd, kTransferEncoding.name, key)) {
            teSeen = true;
            // Records whether the first such header has a value; which encoding it names does not
            // matter here.
            facts->transferEncoding = hd->value != nullptr;
        } else if (key == kCapability.key && htheaderNameMatches(hd, kCapability.name, key)) {
            // Needs no seen flag: the fact is set whatever the value, so a repeated header changes
            // nothing.
            facts->capability = 1;
        }
    }
    return 0;
}

// The header is known to be missing: no duplicate to look for.  Name and
// value outlive the request, so its record refers to them: one piece of
// the pool and no copies.  "Connection" and "Host", which the request
// treats apart, and a request without room take the usual append.
int reqAddHeader(void* req, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    static constexpr HTHeaderName kCapability("Surrogate-Capability"), kHost("Host");
    HTRequest* h = outgoing(req);
    if (!h || !name || !value) return -1;
    // An exact match on the bytes allows the key built at compile time to be used. The same name
    // in another case takes the computed key instead.
    const bool capability = nameLen == kCapability.len && memcmp(name, kCapability.name, kCapability.len) == 0;
    const uint64_t key = capability ? kCapability.key : htheaderNameKey(name, nameLen);
    // The capability header is neither Host nor Connection, so those tests are skipped for it. The
    // capacity test applies to every header, because the branch below needs a free slot.
    if ((!capability && (key == kHost.key || htrequestIsConnectionHeader(name, key))) || h->numHeaders >= h->maxHeaders)
        return zeroOnSuccess(htrequestAppendHeaderKeyed(h, name, nameLen, key, value, valueLen));
    // This call receives neither length, so name and value must end with a null character, besides
    // outliving the request.
    return zeroOnSuccess(htrequestAddHeaderRef(h, name, key, value));
}

int reqSetCookie(void* req, const char* cookie) { return zeroOnSuccess(htrequestSetCookie(outgoing(req), cookie)); }

int reqSendAwaitResponse(void* req, long forcedTimeout, int useExistingStream)
{
    // The pipeline's result code is handed on unchanged; it is not reduced to 0 or -1 as in the
    // setters.
    return corvidWriteRequestReadResponse(R(req), forcedTimeout, useExistingStream);
}

int reqWriteBody(void* req, const char* bytes, int len)
{
    DVStream* stream = R(req)->client ? htclientGetStream(R(req)->client) : nullptr;
    // The body goes to a connection that is already attached to the client; none is opened here.
    if (!stream) return -1;
    return zeroOnSuccess(htrequestWriteBody(outgoing(req), stream, bytes, len));
}

// --- response group ---

int rspGetStatus(void* req) { return htresponseGetReturnCode(incoming(req)); }
int rspSetStatus(void* req, int status) { return zeroOnSuccess(htresponseSetReturnCode(incoming(req), status)); }

int rspGetContentLength(void* req)
{
    const int64_t len = htresponseGetContentLength(incoming(req));
    // Capped like the request's length in reqGetContentLength.
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

const char* rspGetMessage(void* req) { return htresponseGetMessage(incoming(req)); }
int rspSetMessage(void* req, const char* m) { return zeroOnSuccess(htresponseSetMessage(incoming(req), m)); }
const char* rspGetHeader(void* req, const char* name) { return htresponseGetHeader(incoming(req), name); }

int rspSetHeader(void* req, const char* name, const char* value)
{
    return zeroOnSuccess(htresponseSetHeader(incoming(req), name, value));
}

const char* rspGetHeaderAtIndex(void* req, int index, const char** value)
{
    HTResponse* r = incoming(req);
    // The index is checked here against the number of headers, so ESI can walk them from 0 until
    // it gets null. *value is written only when a header is found.
    if (!r || index < 0 || index >= r->numHeaders) return nullptr;
    const HTHeader* h = htresponseGetHeaderAtIndex(r, index);
    if (!h) return nullptr;
    if (value) *value = h->value;
    return h->name;
}

// The next piece of the back end's body; null at its end.  A body that
// breaks off gives null with *len -1, and its connection is never pooled.
const char* readResponseBody(void* req, int* len)
{
    CVRequest* r = R(req);
    // A HEAD response may state a Content-Length but carries no body, so a read would wait for
    // bytes that never come.
    if (r->reqInfo->method && strcasecmp(r->reqInfo->method, "HEAD") == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: readResponseBody: Head request so no body to read");
        return nullptr;
    }
    HTResponse* resp = incoming(req);
    DVStream* stream = r->client ? htclientGetStream(r->client) : nullptr;
    const int chunkSize = r->config ? configGetResponseChunkSize(r->config) : 0;
    int n = 0;
    // Without a response or a stream nothing is read and n stays 0, which is reported below as a
    // normal end.
    char* block = resp && stream ? htresponseReadBody(resp, stream, chunkSize, &n) : nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_esi: readResponseBody, len_p=%d", n);
    if (block && n > 0) {
        // Bytes are counted piece by piece as they are handed on, so a body that breaks off later
        // is counted up to that point.
        if (r->reqInfo->rmDetail) reqMetricsDetailAddBytesOut(r->reqInfo->rmDetail, n);
        *len = n;
        return block;
    }
    // An n of 0 is the regular end of the body. Any other value here means that reading stopped
    // early, unless the body had no framing.
    bool complete = n == 0;
    if (!complete && resp && stream && resp->contentLength < 0 && !resp->isChunked) {
        // A body without framing ends when the server closes: a clean end.
        RFILE* rf = streamGetReader(stream);
        // With neither a length nor chunks, a close by the server looks like a failed read. It
        // counts as the end only if neither the reader nor the response recorded an error.
        complete = (!rf || (rf->error & (RIO_ERR_READ | RIO_ERR_TIMEOUT | RIO_ERR_HARD)) == 0) && resp->hadError == 0;
        // The server has ended this connection, so it is marked before requestStreamEnd comes to
        // release it.
        if (complete) setStreamIsClosing(stream, 1);
    }
    if (!complete && r->client) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_esi: readResponseBody: the response body from the app server ended early");
        // With the stream detached, later callbacks such as reqHasStream and reqGetSocket report
        // that there is no connection.
        htclientSetStream(r->client, nullptr);
    }
    *len = complete ? 0 : -1;
    return nullptr;
}

int rspWriteHeaders(void* req)
{
    // Without a host callback no headers can be delivered, so this is reported as a client error.
    if (!cvCallbacks || !cvCallbacks->write_headers) return CV_RC_CLIENT_ERROR;
    return cvCallbacks->write_headers(R(req)->reqInfo, incoming(req));
}

int rspWriteBody(void* req, const char* bytes, int len)
{
    if (len < 0) return -1;
    // Without a body callback the bytes are dropped and the call still counts as a success, unlike
    // in rspWriteHeaders.
    if (!cvCallbacks || !cvCallbacks->write_body) return 0;
    const int rc = cvCallbacks->write_body(R(req)->reqInfo, bytes, len);
    // A client error while writing the body is reported to ESI as 0, so it does not look like a
    // failure there; other codes are passed on.
    return rc == CV_RC_CLIENT_ERROR ? 0 : rc;
}

// Shuts the back-end socket down in both directions (which also wakes a
// reader blocked on it) and closes it once, through its stream, which is
// then detached so that nothing closes the number again.
int killESISocket(void* req)
{
    CVRequest* r = R(req);
    DVStream* stream = r && r->client ? htclientGetStream(r->client) : nullptr;
    if (!stream) return 0;
    // The number is taken before the stream is detached, because the last log line still prints it
    // afterwards.
    const int fd = streamGetSocket(stream);
    // The shutdown has to come before the detach: it needs the descriptor while the stream still
    // keeps it open.
    const int src = shutdown(fd, SHUT_RDWR);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_esi: killESISocket: shutdown the socket =%d=  rc=%d=", fd, src);
    htclientSetStream(r->client, nullptr);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_esi: killESISocket: closed the socket =%d= rc=%d=", fd, 0);
    return 0;
}

int rspRelayResponse(void* req) { return corvidReplyToBrowser(R(req)); }

int rspGetResponseFacts(void* req, ESI_ResponseFacts* facts)
{
    HTResponse* r = incoming(req);
    if (!r || !facts) return -1;
    *facts = ESI_ResponseFacts {};
    static constexpr HTHeaderName kSurrogateControl("Surrogate-Control");
    // The first Surrogate-Control header wins. The value points into the response and is not
    // copied; it stays null when there is no such header, and the result is still 0.
    for (HTHeader *const *p = r->headers, *const *end = p + r->numHeaders; p < end; ++p) {
        const HTHeader* h = *p;
        if (htheaderNameIs(h, kSurrogateControl.name, kSurrogateControl.key)) {
            facts->surrogateControl = h->value;
            break;
        }
    }
    return 0;
}

// The entries are matched to the members of ESI_CallBacks by position alone. Many share a
// signature, such as reqGetURL and reqGetQueryString, so two swapped lines would compile and give
// wrong answers at run time.
ESI_CallBacks esiCallBacks = {
    {
        reqCreate,
        reqCopy,
        reqDup,
        reqDestroy,
        requestStreamEnd,
        reqGetServerGroup,
        reqSetServerGroup,
        reqMarkedUp,
        reqGetServer,
        reqGetVHostGroup,
        reqSetVHostGroup,
        reqGetMethod,
        reqSetMethod,
        reqGetScheme,
        reqSetScheme,
        reqGetURL,
        reqSetURL,
        reqGetQueryString,
        reqSetQueryString,
        reqGetContentLength,
        reqSetContentLength,
        reqGetHeader,
        reqSetHeader,
        reqGetCookie,
        reqSetCookie,
        reqSendAwaitResponse,
        reqWriteBody,
        reqGetCookieCount,
        reqHasStream,
        reqDetachHost,
        reqGetSocket,
        reqSetReadWait,
        reqGetMarkedUpServer,
        reqSetServer,
        reqGetRequestFacts,
        reqAddHeader,
    },
    {
        rspGetStatus,
        rspSetStatus,
        rspGetContentLength,
        rspGetMessage,
        rspSetMessage,
        rspGetHeader,
        rspSetHeader,
        rspGetHeaderAtIndex,
        readResponseBody,
        rspWriteHeaders,
        rspWriteBody,
        killESISocket,
        rspRelayResponse,
        rspGetResponseFacts,
    },
    {logErr, logWarnCb, logStatsCb, logDetailCb, logDebugCb, logTraceCb},
};

// The handler that esiInitialize returns to the pipeline when ESI is enabled.
int handleRequest(CVRequest* request) { return esiHandleRequest(request); }

// --- settings ---

// A boolean property: 1 for "true", 0 for "false", -1 for anything else.
int boolValue(const char* v)
{
    // Case is ignored. Null and words such as "yes" or "1" give -1, which lets the caller tell a
    // wrong value from a plain "false" and warn about it.
    if (v && strcasecmp(v, "true") == 0) return 1;
    if (v && strcasecmp(v, "false") == 0) return 0;
    return -1;
}

// Leading decimal digits (after blanks and a sign) as a 64-bit number,
// saturated; 0 when there are none.
long long numberValue(const char* v)
{
    if (!v) return 0;
    errno = 0;
    // Text after the digits is ignored, so "64k" gives 64. Callers that need a positive number
    // reject the 0 that text without digits gives.
    const long long n = strtoll(v, nullptr, 10);
    return n;
}

// A plain cast would typically keep just the low bits and turn 4294967297 into 1; this gives
// INT_MAX instead.
int clampInt(long long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

// The initial values are the defaults: a property that is absent from the configuration leaves its
// member as it is here. The strings are borrowed and not freed.
struct EsiSettings {
    bool enable = true;
    bool monitor = false;
    const char* deviceName = "CV-ESI";
    int maxIncludeDepth = 10;
    // Kept in 64 bits and in kilobytes as configured, so that cacheBytes can still see a value
    // that is too large.
    long long maxCacheSizeKb = 1024;
    // The configured text, kept so that cacheBytes can quote it in its message.
    const char* maxCacheSizeText = "1024";
    bool passCookies = false;
    bool cacheidFull = false;
    int rulesMaxEntries = ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES;
    // In kilobytes like the property; esiInitialize multiplies it by 1024 again.
    long long maxBodyKb = ESI_DEFAULT_MAX_BODY_SIZE / 1024;
};

void readSettings(CVConfig* config, EsiSettings* s)
{
    // The list holds the last property of the file first: the first
    // occurrence of a name met here is the one that wins.
    enum {
        ENABLE,
        MONITOR,
        NAME,
        DEPTH,
        SIZE,
        COOKIES,
        FULL,
        RULES,
        BODY,
        COUNT
    };
    // The names stand in the order of the enum above, because the index found here selects the
    // case below. A new property needs its entry at the same place in both.
    static const char* const kNames[COUNT] = {"esiEnable",          "esiInvalidationMonitor",  "esiDeviceName",
                                              "esiMaxIncludeDepth", "esiMaxCacheSize",         "esiEnableToPassCookies",
                                              "esiCacheidFull",     "esiMaxRulesCacheEntries", "esiMaxBodySize"};
    bool seen[COUNT] = {};
    void* it = nullptr;
    for (CVProperty* p = configGetFirstProperty(config, &it); p; p = configGetNextProperty(config, &it)) {
        const char* name = propertyGetName(p);
        const char* value = propertyGetValue(p);
        if (!name) continue;
        int which = -1;
        for (int i = 0; i < COUNT; ++i)
            if (strcasecmp(name, kNames[i]) == 0) which = i;
        // Properties of other components are passed over here. If the file sets esiMaxIncludeDepth
        // to 5 and further down to 8, the 8 is met first and the 5 is skipped.
        if (which < 0 || seen[which]) continue;
        // Marked before the value is checked, so a wrong value in the last occurrence is not
        // replaced by a valid one from earlier in the file.
        seen[which] = true;
        // Worked out for every property but used by the boolean cases alone; for the others it has
        // no meaning.
        const int b = boolValue(value);
        switch (which) {
        case ENABLE:
            // Just "true" enables ESI once the property is present. A value of "yes" gives -1 and
            // so disables it with a warning, although an absent property leaves it enabled.
            s->enable = b == 1;
            if (b < 0 && CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog,
                        "cv_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled");
            break;
        case MONITOR:
            s->monitor = b == 1;
            if (b < 0 && CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog,
                        "cv_esi: esiInitialize: value for 'esiInvalidationMonitor' must be 'true' or 'false' "
                        "... disabling invalidation monitor");
            break;
        case NAME:
            s->deviceName = value ? value : "";
            break;
        case DEPTH:
            // Text without digits gives a depth of 0, not the default of 10; there is no warning
            // for it.
            s->maxIncludeDepth = clampInt(numberValue(value));
            break;
        case SIZE:
            // Not limited here: cacheBytes handles values that are too large, zero or negative.
            s->maxCacheSizeKb = numberValue(value);
            s->maxCacheSizeText = value ? value : "";
            break;
        case COOKIES:
            s->passCookies = b == 1;
            if (b < 0 && CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog,
                        "cv_esi: esiInitialize: value for 'esiEnableToPassCookies' must be 'true' or 'false' "
                        "... cookies of included fragments are not passed");
            break;
        case FULL:
            s->cacheidFull = b == 1;
            // The trace line is written for valid values alone; a wrong one gets the warning
            // instead.
            if (b < 0) {
                if (CV_LOG_ON(CV_LOG_WARN))
                    logWarn(cvLog,
                            "cv_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... "
                            "esiCacheidFull defaulting to False");
            } else if (CV_LOG_ON(CV_LOG_TRACE)) {
                logTrace(cvLog, "cv_esi: esiInitialize: setting esiCacheidFull to %d", b);
            }
            break;
        case RULES: {
            const long long n = numberValue(value);
            // A wrong number leaves the default in place, unlike a wrong boolean, which switches
            // its feature off. The upper bound also makes the cast to int below exact.
            if (n <= 0 || n > INT_MAX) {
                if (CV_LOG_ON(CV_LOG_WARN)) {
                    // The value comes straight from the configuration, so it is escaped into this
                    // buffer before it is logged.
                    char ev[256];
                    logWarn(cvLog,
                            "cv_esi: esiInitialize: value for 'esiMaxRulesCacheEntries' must be a positive number: "
                            "'%s' ... using %d",
                            logEscape(ev, sizeof ev, value), ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES);
                }
            } else {
                s->rulesMaxEntries = static_cast<int>(n);
            }
            break;
        }
        case BODY: {
            const long long n = numberValue(value);
            // With at most INT_MAX kilobytes, the later multiplication by 1024 gives at most
            // 2199023254528, far inside 64 bits.
            if (n <= 0 || n > INT_MAX) {
                if (CV_LOG_ON(CV_LOG_WARN)) {
                    char ev[256];
                    logWarn(cvLog,
                            "cv_esi: esiInitialize: value for 'esiMaxBodySize' must be a positive number of "
                            "kilobytes: '%s' ... using %lld",
                            logEscape(ev, sizeof ev, value), ESI_DEFAULT_MAX_BODY_SIZE / 1024);
                }
            } else {
                s->maxBodyKb = n;
            }
            break;
        }
        default:
            break;
        }
    }
}

// The capacity in bytes: kilobytes times 1024, computed in 64 bits and
// clamped to what an int holds.
int cacheBytes(const EsiSettings& s)
{
    const long long kb = s.maxCacheSizeKb;
    // Dividing the limit avoids overflowing the product, even for a saturated number. The largest
    // size accepted is 2097151 KB, or 2147482624 bytes; 2097152 KB would be exactly one more than
    // an int holds.
    if (kb > INT_MAX / 1024) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            char ev[256];
            logError(cvLog, "cv_esi: esiInitialize: esiMaxCacheSize '%s' is too large; using %d bytes",
                     logEscape(ev, sizeof ev, s.maxCacheSizeText), INT_MAX);
        }
        return INT_MAX;
    }
    // 0 or less means no limit.
    return kb <= 0 ? 0 : static_cast<int>(kb * 1024);
}

}  // namespace

ESI_CallBacks* esiGetCallBacks() { return &esiCallBacks; }

// Maps the core's log levels to ESI's scale from 0 (none) to 6 (trace). Unconditional and error
// messages share level 1. An unknown level is treated as error and reported through valid, which
// may be null.
int esiLogLevelFor(int coreLevel, bool* valid)
{
    if (valid) *valid = true;
    switch (coreLevel) {
    case CV_LOG_UNCOND:
    case CV_LOG_ERROR:
        return 1;
    case CV_LOG_WARN:
        return 2;
    case CV_LOG_STATS:
        return 3;
    case CV_LOG_DETAIL:
        return 4;
    case CV_LOG_DEBUG:
        return 5;
    case CV_LOG_TRACE:
        return 6;
    case CV_NO_LOG:
        return 0;
    default:
        if (valid) *valid = false;
        return 1;
    }
}

namespace {

// The response cache's figures for the status page and the metrics; no
// lines while no cache exists.  The cache lives until the process ends once
// it is made, and its getters take its lock.
int readEsiCacheStats(CVEsiCacheStats* out)
{
    ESI_Cache* cache = esiResponseGetCache();
    // A result of 0 means there are no figures, and *out is left untouched.
    if (!cache || !out) return 0;
    // A negative figure becomes 0; cast directly, -1 would show up as 18446744073709551615.
    const auto nonNegative = [](long long v) { return static_cast<uint64_t>(v > 0 ? v : 0); };
    // Each getter takes the cache's lock separately, so under load the six figures need not belong
    // to the same instant.
    out->entries = nonNegative(esiCacheGetNumEntries(cache));
    out->bytes = nonNegative(esiCacheGetCurSize(cache));
    out->hits = nonNegative(esiCacheGetNumHits(cache));
    out->misses = nonNegative(esiCacheGetNumMisses(cache));
    out->evictions = nonNegative(esiCacheGetNumEvicts(cache));
    out->invalidations = nonNegative(esiCacheGetNumInvEles(cache));
    return 1;
}

}  // namespace

CVRequestHandler esiInitialize(CVConfig* config, CVLogLevel logLevel)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_esi: esiInitialize");
    // Installed once, at the first load (before the host starts any reader
    // of the counters); loads are serialised.
    static bool statsHooked = false;
    if (!statsHooked) {
        // Hooked before the settings are read, so it is in place even if this load disables ESI;
        // the reader itself copes with a missing cache.
        statsEsiCacheRead = readEsiCacheStats;
        statsHooked = true;
    }
    EsiSettings s;
    // Without a configuration the defaults apply, and so ESI is enabled.
    if (config) readSettings(config, &s);
    if (!s.enable) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_esi: esiInitialize: ESI processor disabled");
        // A reload may turn ESI off after an earlier load had it running, so the cleanup is done
        // on this path too. The null result tells the caller that there is no handler.
        esiClean();
        return nullptr;
    }
    bool valid = true;
    // An unknown level does not stop the initialisation: the mapping supplies the error level, and
    // the warning below reports it.
    const int esiLevel = esiLogLevelFor(logLevel, &valid);
    if (!valid && CV_LOG_ON(CV_LOG_WARN))
        logWarn(cvLog, "cv_esi: esiInitialize: invalid log value %d ... assuming ERROR", static_cast<int>(logLevel));
    // Both limits are set before esiInit, so that they already apply when ESI starts.
    esiRulesSetMaxEntries(s.rulesMaxEntries);
    esiResponseSetMaxBodySize(static_cast<int64_t>(s.maxBodyKb) * 1024);
    // The callback table is passed by address and must stay valid while ESI runs, which its static
    // lifetime ensures.
    const int rc = esiInit(s.deviceName, s.maxIncludeDepth, cacheBytes(s), s.monitor ? 1 : 0, esiLevel,
                           s.passCookies ? 1 : 0, &esiCallBacks, s.cacheidFull ? 1 : 0);
    if (rc != 0) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "cv_esi: esiInitialize: failed to initialize ESI processor ... ESI disabled");
        return nullptr;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_esi: esiInitialize: ESI processor enabled");
    return handleRequest;
}

// --- copies of requests ---

int copyReq(CVRequest* src, CVRequest* dst)
{
    struct Hdr {
        const char* name;
        const char* failure;
    };
    // The headers carried over to a copy, each with its own failure message. Other headers of the
    // source are not copied here; a header that included requests also need has to be added to
    // this list.
    static const Hdr kHeaders[] = {
        {"Host", "ESI: copyReq: failed to copy host header"},
        {CV_HDR_AUTH_TYPE, "ESI: copyReq: failed to copy PRIVATE_HDR_AUTH_TYPE header"},
        {CV_HDR_CLIENT_CERT, "ESI: copyReq: failed to copy PRIVATE_HDR_CLIENT_CERTIFICATE header"},
        {CV_HDR_CIPHER_SUITE, "ESI: copyReq: failed to copy PRIVATE_HDR_CIPHER_SUITE header"},
        {CV_HDR_IS_SECURE, "ESI: copyReq: failed to copy PRIVATE_HDR_IS_SECURE header"},
        {CV_HDR_SCHEME, "ESI: copyReq: failed to copy PRIVATE_HDR_SCHEME header"},
        {CV_HDR_PROTOCOL, "ESI: copyReq: failed to copy PRIVATE_HDR_PROTOCOL header"},
        {CV_HDR_REMOTE_ADDR, "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_ADDR header"},
        {CV_HDR_REMOTE_HOST, "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_HOST header"},
        {CV_HDR_REMOTE_USER, "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_USER header"},
        {CV_HDR_SERVER_NAME, "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_NAME header"},
        {CV_HDR_SERVER_PORT, "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_PORT header"},
        {CV_HDR_SSL_SESSION, "ESI: copyReq: failed to copy PRIVATE_HDR_SSL_SESSION_ID header"},
        {CV_HDR_RM_CORRELATOR, "ESI: copyReq: failed to copy PRIVATE_HDR_PMIRM_CORRELATOR header"},
        {CV_DWLM_VERSION_HEADER, "ESI: copyReq: failed to copy PRIVATE_HDR_PARTITION_VERSION header"},
    };
    if (!src || !dst || !src->reqInfo || !dst->reqInfo) return -1;
    // Server selection works from this time, as in getPartitionTableForServerGroup, so the copy
    // judges servers by the same moment as its source.
    dst->reqInfo->time = src->reqInfo->time;
    // Group and virtual host are shared with the source, not duplicated, which is why
    // myRequestCopy takes hold of the configuration before it calls this.
    if (!requestSetServerGroup(dst, src->serverGroup)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: copyReq: failed to copy server group");
        return -1;
    }
    if (!requestSetVhostGroup(dst, src->vhostGroup)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: copyReq: failed to copy virtual host");
        return -1;
    }
    HTRequest* from = outgoing(src);
    HTRequest* to = outgoing(dst);
    for (const Hdr& h : kHeaders) {
        const char* value = from ? htrequestGetHeader(from, h.name) : nullptr;
        // A header the source lacks is no error. A destination without an HTTP request therefore
        // fails only if there is something to copy.
        if (!value) continue;
        if (!to || !htrequestSetHeader(to, h.name, value)) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", h.failure);
            return -1;
        }
    }
    // Strings of the source live in its pool: the copy keeps its own.
    DVMemPool* pool = dst->reqInfo->pool;
    // A null result can mean that the source has no cookie or that the pool is out of memory. The
    // test below separates the two by looking at the source again; the affinity URL is treated the
    // same way.
    char* cookie = src->affinityCookie ? mpoolStrdup(pool, src->affinityCookie) : nullptr;
    if ((src->affinityCookie && !cookie) || !requestSetAffinityCookie(dst, cookie)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: copyReq: failed to copy affinity cookie");
        return -1;
    }
    char* url = src->affinityURL ? mpoolStrdup(pool, src->affinityURL) : nullptr;
    if ((src->affinityURL && !url) || !requestSetAffinityURL(dst, url)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: copyReq: failed to copy affinity URL");
        return -1;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: copyReq: success");
    return 0;
}

CVRequest* myRequestCopy(CVRequest* src)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: myRequestCopy");
    // Without its reqInfo the source offers nothing to copy from, so this is refused before a new
    // request is created.
    if (!src || !src->reqInfo) return nullptr;
    CVRequest* copy = requestCreate();
    if (!copy) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: myRequestCopy: requestCreate failed");
        return nullptr;
    }
    // The copy's server group and virtual host belong to the source's
    // generation: the copy holds that generation, so that a reload cannot
    // free them while the copy lives.
    if (src->config && copy->config != src->config) {
        mutexLock(configMutex);
        // The reference is counted under configMutex and before the copy's own configuration is
        // let go, so the copy is never left pointing at one it does not hold.
        configIncReferenceCount(src->config);
        mutexUnlock(configMutex);
        corvidReleaseConfig(copy->config);
        copy->config = src->config;
    }
    if (copyReq(src, copy) != 0) {
        // The configuration was exchanged before copyReq, so destroying the half-filled copy gives
        // back the reference just taken and not the one already released.
        requestDestroy(copy);
        return nullptr;
    }
    // The hooks get the copy's own reqInfo, so they work on the copy's record and not on the
    // source's.
    htrequestSetHook(htclientGetRequest(copy->client), &requestInfoExchangeHook, copy->reqInfo);
    htresponseSetHook(htclientGetResponse(copy->client), &requestInfoExchangeHook, copy->reqInfo);
    // Host callbacks made through the copy reach the same client as the source. A copy that
    // outlives the client request must have this cleared by reqDetachHost.
    copy->reqInfo->cbArg = src->reqInfo->cbArg;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: myRequestCopy: success");
    return copy;
}

// Unlike myRequestCopy, this takes no reference on the configuration and sets neither hooks nor
// cbArg itself. The duplicate depends on its source and must not be used after it.
CVRequest* myRequestDup(CVRequest* src)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: myRequestDup");
    CVRequest* dup = requestDup(src);
    if (!dup) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "ESI: myRequestDup: requestDup failed");
        return nullptr;
    }
    // A duplicate lives in the source's pool and goes with it.
    if (copyReq(src, dup) != 0) return nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "ESI: myRequestDup: success");
    return dup;
}
