// tundra5_callbacks: the callbacks through which the pipeline reads the
// client's request from the host (headers, extended information, body)
// and writes the answer back (status and headers, body, chunk framing).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "cv_common_internal.h"
#include "cv_log.h"
#include "lib_sched.h"
#include "cv_rc.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htrequest_append.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "tundra5_plugin.h"

namespace {

// Moves one request and its answer between the host's filter interface and the pipeline's own
// records. The cb_ functions find their state through reqInfo->cbArg, a TSRequestInfo that holds
// the host context, the loaded variables, the read position in the body and the chunked flag.
// tundraLoadVariables has to run before cb_get_extended_info for the single-call path to be taken;
// otherwise variables are asked for one by one. cb_write_headers has to come before cb_write_body,
// because it decides whether the body is framed in chunks. Newer host operations are tested for
// and preferred, with the older calls as the way back.
TSRequestInfo* tsInfoOf(CVRequestInfo* reqInfo)
{
    return reqInfo != nullptr ? static_cast<TSRequestInfo*>(reqInfo->cbArg) : nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The largest server variable value taken into a request.
constexpr size_t kMaxVariable = 1024;

// A copy of a server variable in the request's pool, or null when the
// host has no value (or one too long to take).
char* poolVariable(TSRequestInfo* ts, DVMemPool* pool, const char* name)
{
    // The host writes into this stack buffer first, and only a value that is there costs pool
    // memory. tsapi_extract leaves the buffer empty when the host's call fails, so that case ends
    // as null too.
    char buffer[kMaxVariable];
    if (!tsapi_extract(ts->fContext, name, buffer, sizeof buffer)) return nullptr;
    return mpoolStrdup(pool, buffer);
}

// The record's values copied into one piece of the request's pool: the
// sizes are summed first, then each value is copied with its terminator.
// A value that is empty or too long to take gives null, as a missing one.
class VariableCopies {
public:
    // First pass: counts the bytes copy will need. The same values have to be passed to want and
    // copy, since copy does not check how much room is left in the block.
    void want(const char* value, unsigned int len)
    {
        if (takes(value, len)) total_ += len + 1;
    }
    bool allocate(DVMemPool* pool)
    {
        // With nothing wanted there is no block; at_ stays null and later copies give null, which
        // is not a failure.
        if (total_ == 0) return true;
        // mpoolAlloc takes a signed 32-bit size, so a larger sum must not reach the cast.
        if (total_ > INT32_MAX) return false;
        at_ = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(total_)));
        return at_ != nullptr;
    }
    char* copy(const char* value, unsigned int len)
    {
        // The same test as in want, so a value that was not counted is not copied either.
        if (!takes(value, len)) return nullptr;
        return copyText(value, len);
    }
    // The same for a text of any length (null: none).
    void wantText(const char* value, size_t len)
    {
        // Unlike want, this counts an empty text as well: it takes one byte and is copied as "",
        // not as null.
        if (value != nullptr) total_ += len + 1;
    }
    char* copyText(const char* value, size_t len)
    {
        // at_ is null before allocate and after a failed one. Each copy then gives null, so a
        // caller may go on without testing the result of allocate.
        if (at_ == nullptr || value == nullptr) return nullptr;
        char* out = at_;
        htheaderCopyText(out, value, len);
        out[len] = '\0';
        at_ += len + 1;
        return out;
    }

private:
    // The limit is strict so that the value and its terminator fit in kMaxVariable bytes, the same
    // size as the buffer in poolVariable: 1023 characters are taken, 1024 are not.
    static bool takes(const char* value, unsigned int len) { return value != nullptr && len > 0 && len < kMaxVariable; }
    size_t total_ = 0;
    // The next free byte of the block; each copy moves it past the terminator it wrote.
    char* at_ = nullptr;
};

// A record member's length, measured when the host left it unset.
void settleLength(const char* value, unsigned int& len)
{
    if (len != TS_VARIABLE_LENGTH_UNSET) return;
    size_t n = value != nullptr ? strlen(value) : 0;
    // The measured length is held one below the marker, so that a settled length can never be read
    // as unset again. A null value settles to 0.
    len = static_cast<unsigned int>(std::min<size_t>(n, TS_VARIABLE_LENGTH_UNSET - 1));
}

// Whether a header's name, of the same key as `lower` (so of its length),
// is `lower` ignoring ASCII case: a short loop instead of a call, as one
// header of most answers (Server) gets past the key.
bool nameLettersAre(const HTHeader* h, uint64_t key, const char* lower, size_t len)
{
    // A key of 0 means that the header carries none, so nothing about its length is known yet and
    // the loop below could run past the name. The general comparison is used instead.
    if (h->nameKey == 0) return htheaderNameIs(h, lower, key) != 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(h->name[i]);
        // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case one, as 'S' (0x53)
        // into 's' (0x73). The range test keeps other characters unchanged.
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        if (c != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}
inline bool nameIsLower(const HTHeader* h, uint64_t key, const char* lower, size_t len)
{
    // A different non-zero key settles the matter without looking at the letters. len has to be
    // the length of lower, and lower has to be in lower case already.
    return (h->nameKey == 0 || h->nameKey == key) && nameLettersAre(h, key, lower, len);
}

// Sends bytes to the client; 0 on success, else the host's error (never 0).
unsigned int writeClient(TSFilterContext* ctx, const void* bytes, unsigned int length)
{
    unsigned int err = 0;
    if (ctx == nullptr || ctx->WriteClient == nullptr) return TS_ERR_INVALID_PARAMETER;
    int ok = ctx->WriteClient(ctx, bytes, length, 0, &err);
    // A host that fails without giving a reason would otherwise look like a success to callers,
    // which test only the returned number. An error number set by the host counts as a failure
    // even when the call itself reported success.
    if (!ok && err == 0) err = TS_ERR_IO;
    return err;
}

// Sends the pieces to the client in one host call; as writeClient.
unsigned int writeClientV(TSFilterContext* ctx, const TSBuffer* pieces, unsigned int count)
{
    unsigned int err = 0;
    // The caller has to have tested that the host offers WriteClientV, as cb_write_body does;
    // there is no fallback here.
    int ok = ctx->WriteClientV(ctx, pieces, count, &err);
    if (!ok && err == 0) err = TS_ERR_IO;
    return err;
}

// Traces an entry of the host's header list that is dropped, its value
// masked for the names that carry credentials.
void logSkippedField(const TSHeaderField& f)
{
    char escName[256];
    char escValue[CV_LOG_ESCAPE_MAX];
    // Either pointer may be null here, since that is one of the reasons an entry is dropped. A
    // null one is shown as empty text, whatever its length says.
    std::string_view name(f.name != nullptr ? f.name : "", f.name != nullptr ? f.nameLen : 0);
    std::string_view value(f.value != nullptr ? f.value : "", f.value != nullptr ? f.valueLen : 0);
    // The pieces are cut at a terminator for the log: the line is dropped.
    char nameBuf[256];
    // The entry may lack terminators, and the log helpers take terminated strings. The copies are
    // cut to the buffer size less one to leave room for the terminator.
    size_t nl = std::min(name.size(), sizeof nameBuf - 1);
    memcpy(nameBuf, name.data(), nl);
    nameBuf[nl] = '\0';
    char valueBuf[CV_LOG_ESCAPE_MAX];
    size_t vl = std::min(value.size(), sizeof valueBuf - 1);
    memcpy(valueBuf, value.data(), vl);
    valueBuf[vl] = '\0';
    logDebug(cvLog, "tundra_plugin: tundra_parse_headers: Skipping malformed header line '%s: %s'",
             logEscape(escName, sizeof escName, nameBuf),
             htheaderLogValue(nameBuf, valueBuf, escValue, sizeof escValue));
}

// Adds one entry of the host's header list.  Only what a line of the
// header text would give is taken: a name without blanks, colons, line
// ends or terminators, a value without line ends or terminators.
void addHeaderField(const TSHeaderField& f, HTRequest* htrequest, int removeSpecialHeaders)
{
    // The byte just past each length is read too, so the host has to provide it. It must be a
    // terminator because the code below uses name and value as C strings. An empty value is
    // accepted, an empty name is not.
    bool good = f.name != nullptr && f.nameLen > 0 && f.value != nullptr && f.name[f.nameLen] == '\0' &&
        f.value[f.valueLen] == '\0';
    if (good) {
        for (unsigned int i = 0; i < f.nameLen && good; ++i) {
            char c = f.name[i];
            good = c != ':' && c != '\r' && c != '\n' && c != '\0' && !isBlank(c);
        }
        // A line end inside the value would start a new header once the request is written out as
        // text, and a terminator would make the text shorter than its stated length.
        good = good && memchr(f.value, '\r', f.valueLen) == nullptr && memchr(f.value, '\n', f.valueLen) == nullptr &&
            memchr(f.value, '\0', f.valueLen) == nullptr;
    }
    if (!good) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logSkippedField(f);
        return;
    }
    // With removeSpecialHeaders set, a client cannot send a header whose name begins with a dollar
    // sign; with it clear, such a header is passed on like the others.
    if (f.name[0] == '$' && removeSpecialHeaders) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char esc[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog,
                     "tundra_plugin: tundra_parse_headers: Skipping header name '%s'; This is a restricted "
                     "Corvid header",
                     logEscape(esc, sizeof esc, f.name));
        }
        return;
    }
    // Only leading blanks go, and the length shrinks with them: "  abc" of length 5 becomes "abc"
    // of length 3. The terminator checked above stops the loop when the value is all blanks, which
    // leaves length 0.
    const char* value = f.value;
    while (isBlank(*value)) ++value;
    htrequestSetHeaderLen(htrequest, f.name, f.nameLen, value, f.valueLen - static_cast<size_t>(value - f.value));
}

// Traces a header line that is dropped.  The line may still carry a
// credential (a cookie or an authorization cut by a stray character), so
// for those names only the name is shown.
void logSkippedLine(char* line, char* end, const char* colon)
{
    char name[64];
    size_t nameLen = 0;
    if (colon != nullptr) {
        // Blanks before the colon are cut from the name, so that "Cookie : x" is still recognized
        // as a sensitive header.
        const char* nameEnd = colon;
        while (nameEnd > line && isBlank(nameEnd[-1])) --nameEnd;
        nameLen = static_cast<size_t>(nameEnd - line);
    }
    char esc[CV_LOG_ESCAPE_MAX];
    if (nameLen > 0 && nameLen < sizeof name) {
        memcpy(name, line, nameLen);
        name[nameLen] = '\0';
        if (htheaderIsSensitive(name)) {
            logDebug(cvLog, "tundra_plugin: tundra_parse_headers: Skipping malformed header line '%s: %s'",
                     logEscape(esc, sizeof esc, name), HT_MASKED_VALUE);
            return;
        }
    }
    // The line is terminated in place for the log call, and the byte is put back because the text
    // after it has yet to be parsed.
    char save = *end;
    *end = '\0';
    logDebug(cvLog, "tundra_plugin: tundra_parse_headers: Skipping malformed header line '%s'",
             logEscape(esc, sizeof esc, line));
    *end = save;
}

// Adds one header line [line, end) (line feed excluded) of the scratch
// copy to the request.  A line that could carry a second header or a
// terminator inside its name or value is dropped whole, so that no text
// can slip a header past the dollar-sign test.
void parseHeaderLine(char* line, char* end, HTRequest* htrequest, int removeSpecialHeaders)
{
    // Carriage return and leading blanks go before the dollar-sign test, so " $Name: x" is seen
    // with '$' as its first character. A line with nothing left, such as the one that ends the
    // headers, adds nothing.
    if (end > line && end[-1] == '\r') --end;
    while (line < end && isBlank(*line)) ++line;
    if (line == end) return;
    size_t len = static_cast<size_t>(end - line);
    char* colon = static_cast<char*>(memchr(line, ':', len));
    if (memchr(line, '\0', len) != nullptr || memchr(line, '\r', len) != nullptr || colon == nullptr || colon == line) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logSkippedLine(line, end, colon);
        return;
    }
    char* value = colon + 1;
    while (value < end && isBlank(*value)) ++value;

    // Name and value are terminated in place while the header is handed over. For "Host: a\r\n",
    // end is moved back to the carriage return, the colon is at 4 and the value at 6, which gives
    // lengths 4 and 1. Both bytes are restored afterwards.
    char savedEnd = *end;
    *colon = '\0';
    *end = '\0';
    if (line[0] == '$' && removeSpecialHeaders) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char esc[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog,
                     "tundra_plugin: tundra_parse_headers: Skipping header name '%s'; This is a restricted "
                     "Corvid header",
                     logEscape(esc, sizeof esc, line));
        }
    } else {
        htrequestSetHeaderLen(htrequest, line, static_cast<size_t>(colon - line), value,
                              static_cast<size_t>(end - value));
    }
    *colon = ':';
    *end = savedEnd;
}

}  // namespace

// Gives 1 only for a value that is not empty. With a usable buffer the text is always terminated,
// and it is "" whenever the result is 0, so callers may read the buffer without looking at the
// result.
int tsapi_extract(TSFilterContext* ctx, const char* name, char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (ctx == nullptr || ctx->GetServerVariable == nullptr) return 0;
    // The host is told the buffer's capacity through this variable. The length it may write back
    // is not used; the first byte decides whether there is a value.
    unsigned int have = size;
    unsigned int err = 0;
    if (!ctx->GetServerVariable(ctx, name, buffer, &have, &err)) buffer[0] = '\0';
    // Covers a host that fills the whole buffer without a terminator.
    buffer[size - 1] = '\0';
    return buffer[0] != '\0' ? 1 : 0;
}

int tundraLoadVariables(TSRequestInfo* ts)
{
    // Cleared first, so that each early return leaves readers on the path of one host call per
    // variable. They must look at haveVars before using vars, which a failed call may have left
    // partly filled.
    ts->haveVars = 0;
    TSFilterContext* ctx = ts->fContext;
    if (!TUNDRA_HOST_HAS(ctx, GetRequestVariables)) return 0;
    TSRequestVariables& v = ts->vars;
    memset(&v, 0, sizeof v);
    // The record carries its own size for the host. The lengths start at the marker, so one the
    // host did not write can be told from a true length of 0.
    v.size = sizeof v;
    v.serverNameLen = v.serverPortLen = v.requestMethodLen = v.remoteAddrLen = v.remoteHostLen = v.remoteUserLen =
        v.authTypeLen = v.httpsLen = TS_VARIABLE_LENGTH_UNSET;
    unsigned int err = 0;
    if (!ctx->GetRequestVariables(ctx, &v, &err)) return 0;
    // A host that predates the lengths left them unset.
    settleLength(v.serverName, v.serverNameLen);
    settleLength(v.serverPort, v.serverPortLen);
    settleLength(v.requestMethod, v.requestMethodLen);
    settleLength(v.remoteAddr, v.remoteAddrLen);
    settleLength(v.remoteHost, v.remoteHostLen);
    settleLength(v.remoteUser, v.remoteUserLen);
    settleLength(v.authType, v.authTypeLen);
    settleLength(v.https, v.httpsLen);
    ts->haveVars = 1;
    return 1;
}

// Entries are judged one at a time: a malformed or restricted one is dropped and the rest still go
// in. The result is 0 only when there is no request to fill. fields may be null if count is 0.
int tundra_add_header_list(const TSHeaderField* fields, unsigned int count, HTRequest* htrequest,
                           int removeSpecialHeaders)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: tundra_parse_headers: Parsing the request headers");
    if (htrequest == nullptr) return 0;
    for (unsigned int i = 0; i < count; ++i) addHeaderField(fields[i], htrequest, removeSpecialHeaders);
    return 1;
}

int tundra_parse_headers(const char* text, int length, HTRequest* htrequest, int removeSpecialHeaders)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: tundra_parse_headers: Parsing the request headers");
    if (length <= 0 || text == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "tundra_plugin: tundra_parse_headers: Can't parse headers with length 0");
        return 0;
    }
    if (htrequest == nullptr) return 0;
    // The parsing works on a copy because parseHeaderLine writes terminators into the text, which
    // belongs to the caller. The extra byte holds the final terminator.
    char* copy = static_cast<char*>(mpoolAlloc(htrequest->pool, length + 1));
    if (copy == nullptr) return 0;
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';

    char* end = copy + length;
    // The first line is passed over without a look, so a text that starts directly with a header
    // would lose it. A text with no line feed has no headers and still counts as parsed.
    char* p = static_cast<char*>(memchr(copy, '\n', static_cast<size_t>(length)));  // skip the request line
    if (p == nullptr) return 1;
    ++p;
    // Only lines ended by a line feed are complete headers.
    while (p < end) {
        // For "GET / HTTP/1.1\r\nHost: a\r\nX: b" the Host line is added and "X: b" is not, as no
        // line feed follows it.
        char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) break;
        parseHeaderLine(p, nl, htrequest, removeSpecialHeaders);
        p = nl + 1;
    }
    return 1;
}

// Fills htrequest from the host's header list, or from the header text when the list is not
// offered or the call for it fails. On both paths tundra_armAddCorrelator runs last, because it
// replaces the client's headers of that name and would find none to replace if it ran earlier.
int cb_get_headers(CVRequestInfo* reqInfo, HTRequest* htrequest, int removeSpecialHeaders)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_get_headers: In the get headers callback");
    TSRequestInfo* ts = tsInfoOf(reqInfo);
    if (ts == nullptr) return CV_RC_CLIENT_ERROR;
    unsigned int err = 0;
    // The host's own list, without a text to format and parse again.
    if (TUNDRA_HOST_HAS(ts->fContext, GetHeaderList)) {
        const TSHeaderField* fields = nullptr;
        unsigned int count = 0;
        // A null list is accepted only together with a count of 0, which means a request without
        // headers. Otherwise the answer is taken as a failure and the text is asked for.
        if (ts->fContext->GetHeaderList(ts->fContext, &fields, &count, &err) && (fields != nullptr || count == 0)) {
            tundra_add_header_list(fields, count, htrequest, removeSpecialHeaders);
            tundra_armAddCorrelator(reqInfo, htrequest);
            return CV_RC_OK;
        }
        err = 0;
    }
    if (ts->fParsedRequest == nullptr || ts->fParsedRequest->GetAllHeaders == nullptr) return CV_RC_CLIENT_ERROR;
    char* text = nullptr;
    int length = ts->fParsedRequest->GetAllHeaders(ts->fContext, &text, &err);
    // Forwarding the request without the client's headers (its body length,
    // cookies) would be a different request: a host failure ends it.
    if (length <= 0 && err != 0) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "tundra_plugin: cb_get_headers: GetAllHeaders failed with error %u", err);
        return CV_RC_CLIENT_ERROR;
    }
    tundra_parse_headers(text, length, htrequest, removeSpecialHeaders);
    tundra_armAddCorrelator(reqInfo, htrequest);
    return CV_RC_OK;
}

// Fills extReqInfo from the variable record when it was loaded, and by single host calls when not.
// The strings are placed in the request's pool, so they live as long as it does. A value that
// cannot be had becomes null and does not make the call fail.
int cb_get_extended_info(CVRequestInfo* reqInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_get_extended_info: in cb_get_extended_info");
    TSRequestInfo* ts = tsInfoOf(reqInfo);
    if (ts == nullptr) return CV_RC_INTERNAL_ERROR;
    DVMemPool* pool = reqInfo->pool;
    CVExtendedRequestInfo* ext = &reqInfo->extReqInfo;

    const TSRequestVariables& v = ts->vars;
    char https[16];
    tundraVariable(ts, v.https, v.httpsLen, "HTTPS", https, sizeof https);
    // Only the exact text "ON" counts as secure. Any other value gives scheme "HTTP" and isSecure
    // "false", and skips the client certificate.
    const bool secure = strcmp(https, "ON") == 0;
    const std::string_view isSecure = secure ? "true" : "false";
    const std::string_view scheme = secure ? "HTTPS" : "HTTP";
    const char* protocol = ts->fRequest.version;
    const size_t protocolLen = protocol != nullptr ? strlen(protocol) : 0;
    if (ts->haveVars) {
        // A missing REMOTE_HOST takes a copy of REMOTE_ADDR.
        const bool hostFromAddr = v.remoteHost == nullptr || v.remoteHostLen == 0 || v.remoteHostLen >= kMaxVariable;
        // A REMOTE_HOST of 1024 bytes or more is replaced by the address as well. The choice is
        // made before the sizes are summed, so both passes below see the same value.
        const char* hostValue = hostFromAddr ? v.remoteAddr : v.remoteHost;
        const unsigned int hostLen = hostFromAddr ? v.remoteAddrLen : v.remoteHostLen;
        VariableCopies copies;
        // The calls up to allocate have to name the same values as the copies after it. With the
        // protocol "HTTP/1.1", scheme "HTTP" and isSecure "false" these three alone take 9 + 5 + 6
        // = 20 bytes.
        copies.wantText(protocol, protocolLen);
        copies.want(v.authType, v.authTypeLen);
        copies.want(v.remoteAddr, v.remoteAddrLen);
        copies.want(hostValue, hostLen);
        copies.want(v.remoteUser, v.remoteUserLen);
        copies.want(v.serverName, v.serverNameLen);
        copies.want(v.serverPort, v.serverPortLen);
        copies.wantText(isSecure.data(), isSecure.size());
        copies.wantText(scheme.data(), scheme.size());
        // The result is not tested: after a failure the copies below all give null, and the
        // callback still returns CV_RC_OK.
        copies.allocate(pool);
        ext->protocol = copies.copyText(protocol, protocolLen);
        ext->authType = copies.copy(v.authType, v.authTypeLen);
        ext->remoteAddr = copies.copy(v.remoteAddr, v.remoteAddrLen);
        ext->remoteHost = copies.copy(hostValue, hostLen);
        ext->remoteUser = copies.copy(v.remoteUser, v.remoteUserLen);
        ext->serverName = copies.copy(v.serverName, v.serverNameLen);
        ext->serverPort = copies.copy(v.serverPort, v.serverPortLen);
        ext->isSecure = copies.copyText(isSecure.data(), isSecure.size());
        ext->scheme = copies.copyText(scheme.data(), scheme.size());
    } else {
        ext->protocol = protocol != nullptr ? mpoolStrdup(pool, protocol) : nullptr;
        ext->authType = poolVariable(ts, pool, "AUTH_TYPE");
        ext->remoteAddr = poolVariable(ts, pool, "REMOTE_ADDR");
        ext->remoteHost = poolVariable(ts, pool, "REMOTE_HOST");
        if (ext->remoteHost == nullptr && ext->remoteAddr != nullptr)
            ext->remoteHost = mpoolStrdup(pool, ext->remoteAddr);
        ext->remoteUser = poolVariable(ts, pool, "REMOTE_USER");
        ext->serverName = poolVariable(ts, pool, "SERVER_NAME");
        ext->serverPort = poolVariable(ts, pool, "SERVER_PORT");
        // Passing data() of a string_view where a terminated string is wanted works here because
        // both views cover whole literals.
        ext->isSecure = mpoolStrdup(pool, isSecure.data());
        ext->scheme = mpoolStrdup(pool, scheme.data());
    }

    ext->cipherSuite = nullptr;
    ext->clientCert = nullptr;
    if (secure) {
        const unsigned char* cert = ts->fRequest.clientCert;
        unsigned int certLen = ts->fRequest.clientCertLen;
        // The upper bound keeps the size computed next, at most 357913941, within a signed 32-bit
        // number.
        if (cert != nullptr && certLen > 0 && certLen < (1u << 28)) {
            // Four characters for each started group of three bytes, plus the terminator. A
            // certificate of 100 bytes has 34 groups, which takes 136 + 1 = 137 bytes.
            int32_t size = static_cast<int32_t>(4 * ((certLen + 2) / 3) + 1);
            char* coded = static_cast<char*>(mpoolAlloc(pool, size));
            if (coded != nullptr) {
                encode(cert, static_cast<int>(certLen), coded);
                ext->clientCert = coded;
            }
        }
    }
    ext->sslSessionID = nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_get_extended_info: Leaving cb_get_extended_info");
    return CV_RC_OK;
}

// Hands out the body piece by piece from the buffer in which the host holds it; total_read
// remembers the position between calls. A body of 10 bytes read with length 4 gives 4, 4, 2 and
// then 0. The end is therefore CV_RC_OK with *just_read at 0, not an error code.
int cb_read_body(CVRequestInfo* reqInfo, char* buffer, int length, int* just_read)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_read_body: In cb_read_body");
    TSRequestInfo* ts = tsInfoOf(reqInfo);
    if (just_read != nullptr) *just_read = 0;
    if (ts == nullptr || ts->fContext == nullptr || ts->fContext->GetRequestContents == nullptr)
        return CV_RC_CLIENT_ERROR;
    char* contents = nullptr;
    unsigned int err = 0;
    int total = ts->fContext->GetRequestContents(ts->fContext, &contents, &err);
    // A total of 0 without an error is simply an empty body. A positive total without a buffer is
    // refused, as the copy below would read through a null pointer.
    if (total < 0 || err != 0 || (total > 0 && contents == nullptr)) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "tundra_plugin: cb_read_body: cb_read_body() failed with return code %d",
                    static_cast<int>(err));
        return CV_RC_CLIENT_ERROR;
    }
    int n = 0;
    if (ts->total_read < total && buffer != nullptr && length > 0) {
        n = total - ts->total_read;
        if (n > length) n = length;
        memcpy(buffer, contents + ts->total_read, static_cast<size_t>(n));
        ts->total_read += n;
    }
    if (just_read != nullptr) *just_read = n;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_read_body: read %d bytes", n);
    return CV_RC_OK;
}

// Passes status and headers to the host, either as an array of fields or as one text block, with
// the same filtering for both. Along the way it sets ts->chunkedResponse, on which cb_write_body
// depends. Null header slots are passed over in each loop.
int cb_write_headers(CVRequestInfo* reqInfo, HTResponse* response)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_write_headers: In cb_write_headers");
    TSRequestInfo* ts = tsInfoOf(reqInfo);
    if (ts == nullptr || response == nullptr || ts->fContext == nullptr) return CV_RC_CLIENT_ERROR;
    TSFilterContext* ctx = ts->fContext;
    // A host with the list operation takes the headers as they are;
    // otherwise they go as one block of text.
    const bool asList = TUNDRA_HOST_HAS(ctx, SendResponseHeaderList);
    if (!asList && ctx->ServerSupport == nullptr) return CV_RC_CLIENT_ERROR;

    const int numHeaders = response->numHeaders;
    constexpr int kStackFields = 32;
    // Up to 32 headers need no allocation. A larger answer takes an array from the pool, sized for
    // all headers even though some may be dropped below.
    TSHeaderField stackFields[kStackFields];
    TSHeaderField* fields = stackFields;
    unsigned int numFields = 0;
    char* block = nullptr;
    char* out = nullptr;
    if (asList) {
        if (numHeaders > kStackFields) {
            fields = static_cast<TSHeaderField*>(mpoolAlloc(
                reqInfo->pool, static_cast<int32_t>(sizeof(TSHeaderField) * static_cast<size_t>(numHeaders))));
            if (fields == nullptr) return CV_RC_INTERNAL_ERROR;
        }
    } else {
        // The starting 20 bytes cover the closing CRLF and the terminator, which need 3. Each
        // header adds 4 for ": " and its CRLF, so "Date: x" counts 4 + 1 + 4 = 9. Headers dropped
        // later are counted too, which only makes the block larger than needed.
        int64_t size = 20;
        for (int i = 0; i < numHeaders; ++i) {
            HTHeader* h = htresponseGetHeaderAtIndex(response, i);
            if (h == nullptr || h->name == nullptr || h->value == nullptr) continue;
            size += static_cast<int64_t>(strlen(h->name) + strlen(h->value) + 4);
        }
        // The sum is kept in 64 bits so that it can be compared before it is narrowed for
        // mpoolAlloc.
        if (size > INT32_MAX) return CV_RC_INTERNAL_ERROR;
        block = static_cast<char*>(mpoolAlloc(reqInfo->pool, static_cast<int32_t>(size)));
        if (block == nullptr) return CV_RC_INTERNAL_ERROR;
        out = block;
    }

    constexpr uint64_t kServerKey = htheaderNameKeyOf("server");
    constexpr uint64_t kTransferEncodingKey = htheaderNameKeyOf("transfer-encoding");
    const char* protocol = ts->fRequest.version;
    bool chunkedAllowed = false;
    bool chunkedKnown = false;
    // The used slots, as htresponseGetHeaderAtIndex gives them.
    HTHeader* const* slots = response->headers;
    const int used = slots != nullptr ? std::min(numHeaders, response->maxHeaders) : 0;
    for (int i = 0; i < used; ++i) {
        HTHeader* h = slots[i];
        if (h == nullptr || h->name == nullptr || h->value == nullptr) continue;
        bool skip = false;
        // The name's key holds its length: most names are told apart by
        // one comparison, and need no strlen.
        const uint64_t key = h->nameKey != 0 ? h->nameKey : htheaderNameKey(h->name);
        if (nameIsLower(h, kServerKey, "server", 6)) {
            skip = true;  // the host sends its own
        } else if (nameIsLower(h, kTransferEncodingKey, "transfer-encoding", 17)) {
            // The setting is asked for at most once per answer, and only when the back end sent
            // such a header at all.
            if (!chunkedKnown) {
                chunkedAllowed = corvidGetChunkedResponse() != 0;
                chunkedKnown = true;
            }
            // The header is passed on only if chunked answers are switched on, the client did not
            // speak HTTP/1.0, and the value is just "chunked". Header and flag have to go
            // together: in the other cases the header is dropped and the flag is not set, so the
            // client is not promised framing that cb_write_body would not add. An unknown protocol
            // does not count as HTTP/1.0.
            if (chunkedAllowed && (protocol == nullptr || strcasecmp(protocol, "HTTP/1.0") != 0) &&
                strcasecmp(h->value, "chunked") == 0)
                ts->chunkedResponse = 1;
            else
                skip = true;
        }
        if (skip) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char esc[256];
                logDebug(cvLog, "tundra_plugin: cb_write_headers: Skipping header %s",
                         logEscape(esc, sizeof esc, h->name));
            }
            continue;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char escName[256];
            char escValue[CV_LOG_ESCAPE_MAX];
            logDebug(cvLog, "tundra_plugin: cb_write_headers: Adding header %s with value %s",
                     logEscape(escName, sizeof escName, h->name),
                     htheaderLogValue(h->name, h->value, escValue, sizeof escValue));
        }
        // Bits 32 to 62 of the key are the name's length, so "Host" gives 4.
        const size_t nl = static_cast<size_t>((key >> 32) & 0x7fffffffu);
        const size_t vl = strlen(h->value);
        if (asList) {
            TSHeaderField& f = fields[numFields++];
            // The fields point at the response's own strings without copying them, so the response
            // has to stay unchanged until the host call below returns.
            f.name = h->name;
            f.nameLen = static_cast<unsigned int>(nl);
            f.value = h->value;
            f.valueLen = static_cast<unsigned int>(vl);
            continue;
        }
        memcpy(out, h->name, nl);
        out += nl;
        *out++ = ':';
        *out++ = ' ';
        memcpy(out, h->value, vl);
        out += vl;
        *out++ = '\r';
        *out++ = '\n';
    }

    const unsigned int code = static_cast<unsigned int>(htresponseGetReturnCode(response));
    const char* reason = htresponseGetMessage(response);
    unsigned int err = 0;
    int ok;
    if (asList) {
        ok = ctx->SendResponseHeaderList(ctx, code, reason, fields, numFields, &err);
    } else {
        *out++ = '\r';
        *out++ = '\n';
        *out = '\0';
        // The block now ends with an empty line, which closes the header section, and a
        // terminator, because headerText is passed without a length.
        TSResponseHeaders headers;
        headers.responseCode = code;
        headers.reasonText = reason;
        headers.headerText = block;
        ok = ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &headers, 0, 0, &err);
    }
    int rc = CV_RC_OK;
    // Either sign is enough for a failure: a false result, or an error number that is not 0. A
    // failure without a number is reported as TS_ERR_IO.
    if (!ok || err != 0) {
        if (!ok && err == 0) err = TS_ERR_IO;
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "tundra_plugin: cb_write_headers: Failed writing the response headers, rc = %d",
                    static_cast<int>(err));
        rc = CV_RC_CLIENT_ERROR;
    }
    // The host's error value is traced whatever the outcome.
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "tundra_plugin: cb_write_headers: ServerSupport call rc = %d", static_cast<int>(err));
    return rc;
}

int cb_write_body(CVRequestInfo* reqInfo, const char* bytes, int length)
{
    // Nothing may be written for an empty piece: in chunked framing a size line of 0 means the end
    // of the body, which would cut the answer short.
    if (length <= 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_write_body: Nothing to write 0 length");
        return CV_RC_OK;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_write_body: in cb_write_body");
    TSRequestInfo* ts = tsInfoOf(reqInfo);
    if (ts == nullptr || bytes == nullptr) return CV_RC_CLIENT_ERROR;
    TSFilterContext* ctx = ts->fContext;

    unsigned int err;
    if (ts->chunkedResponse) {
        char sizeLine[24];
        // Two bytes are held back for the CRLF. An unsigned 32-bit length has at most 8
        // hexadecimal digits, so the conversion always fits. A length of 300 becomes "12c", then
        // "12C\r\n", and n is 5.
        auto r = std::to_chars(sizeLine, sizeLine + sizeof sizeLine - 2, static_cast<unsigned int>(length), 16);
        for (char* p = sizeLine; p < r.ptr; ++p)
            if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        const unsigned int n = static_cast<unsigned int>(r.ptr - sizeLine);
        if (TUNDRA_HOST_HAS(ctx, WriteClientV)) {
            // Size line, data and line end in one write.
            const TSBuffer pieces[3] = {{sizeLine, n}, {bytes, static_cast<unsigned int>(length)}, {"\r\n", 2}};
            err = writeClientV(ctx, pieces, 3);
            if (err != 0 && CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "tundra_plugin: cb_write_body:  Writing of chunked response failed");
        } else if ((err = writeClient(ctx, sizeLine, n)) == 0) {
            // Without WriteClientV the chunk takes three writes in a fixed order. Each runs only
            // if the one before succeeded, and err keeps the first failure for the common test
            // below.
            err = writeClient(ctx, bytes, static_cast<unsigned int>(length));
            if (err != 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "tundra_plugin: cb_write_body:  Writing of chunked response failed");
            } else {
                err = writeClient(ctx, "\r\n", 2);
            }
        } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
            logDebug(cvLog, "tundra_plugin: cb_write_body:  Writing of chunked length failed");
        }
    } else {
        err = writeClient(ctx, bytes, static_cast<unsigned int>(length));
    }
    // Both ways of writing meet here. After a failed chunk the client may hold part of it, so the
    // framing cannot be resumed with another piece.
    if (err != 0) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "tundra_plugin: cb_write_body: returned error %d", static_cast<int>(err));
        return CV_RC_CLIENT_ERROR;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: cb_write_body:  wrote %d bytes", length);
    // A long answer lets the other requests of the thread run now and then.
    ts->sinceYield += static_cast<unsigned long long>(length);
    // The counter lives in the request record and adds up over calls, so many small pieces lead to
    // a yield just as one large piece does. It counts body bytes only, not size lines, and starts
    // again from 0 after each yield.
    if (ts->sinceYield >= SCHED_YIELD_BYTES) {
        ts->sinceYield = 0;
        schedYield();
    }
    return CV_RC_OK;
}
