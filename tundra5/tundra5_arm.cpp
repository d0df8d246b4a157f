// tundra5_arm: the ARM work of the filter's events: the process's
// registration (at start-up, or by the first request once a configuration
// switches ARM on), the transaction started when the raw request arrives
// (continuing the client's "arm_correlator"), the header that passes this
// transaction's correlator to the back end, and the stop with the
// response status when the request ends.
//
// The raw request event runs for every request while ARM is on, so its
// work stays on the stack: no memory pool, each server variable asked
// once, the URI decoded into a bounded buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "cv_arm.h"
#include "cv_arm_host.h"
#include "cv_log.h"
#include "cv_request_info.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htrequest_append.h"
#include "lib_util.h"
#include "tundra5_plugin.h"

namespace {

// The leading decimal digits of a port variable as a number (what atoi
// gives for the host's digits, without its locale work).
int portNumber(const char* text)
{
    int n = 0;
    for (const char* p = text; n < 100000; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned {'0'};
        if (digit > 9) break;
        n = n * 10 + static_cast<int>(digit);
    }
    return n;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of url (up to pathEnd, its '?' or its end) with its %XX
// escapes decoded into out, cut at size - 1 bytes; the agent cuts a longer
// URI anyway, and one byte past its bound lets it say so.  "" for a path the pipeline refuses too
// (an escape cut short, not hexadecimal, or a NUL).
const char* decodePathInto(char* out, size_t size, const char* url, const char* pathEnd)
{
    // A path without escapes, as nearly all are, goes over in one copy.
    const size_t len = static_cast<size_t>(pathEnd - url);
    if (memchr(url, '%', len) == nullptr) {
        const size_t n = len < size ? len : size - 1;
        memcpy(out, url, n);
        out[n] = '\0';
        return out;
    }
    size_t n = 0;
    for (const char* p = url; *p != '\0' && *p != '?'; ++p) {
        char c = *p;
        if (c == '%') {
            const int hi = hexDigit(p[1]);
            const int lo = hi < 0 ? -1 : hexDigit(p[2]);
            if (lo < 0 || (hi | lo) == 0) {
                out[0] = '\0';
                return out;
            }
            c = static_cast<char>(hi * 16 + lo);
            p += 2;
        }
        if (n + 1 < size) out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

// A server variable for the transaction: the host's own string from the
// request's variable record (valid until the request ends, its length
// given with it) when the host gave one, else a copy in buffer; null when
// empty or size bytes or more.
const char* variable(TSRequestInfo* ts, const char* recordValue, unsigned int recordLen, const char* name, char* buffer,
                     unsigned int size)
{
    if (!ts->haveVars) return tsapi_extract(ts->fContext, name, buffer, size) ? buffer : nullptr;
    if (recordValue == nullptr || recordLen == 0 || recordLen >= size) return nullptr;
    return recordValue;
}

// Whether a header name of 14 bytes is "arm_correlator" in any case: its
// first and last eight bytes, folded to lower case, compared as words.
bool isCorrelatorName(const char* name)
{
    static_assert(sizeof CV_ARM_CORRELATOR_HEADER - 1 == 14);
    constexpr uint64_t kHead = htheaderNameWord(CV_ARM_CORRELATOR_HEADER, 8);
    constexpr uint64_t kTail = htheaderNameWord(&CV_ARM_CORRELATOR_HEADER[6], 8);
    uint64_t head, tail;
    memcpy(&head, name, 8);
    memcpy(&tail, name + 6, 8);
    return htheaderNameLower(head) == kHead && htheaderNameLower(tail) == kTail;
}

// The client's "arm_correlator" (at most size - 1 characters, else none),
// or null.  From the host's header list when it offers one: the value is
// the host's own, with no copy.  Several headers of the name are joined
// by the host, so then (and from an older host) GetHeader gives it, in
// buffer.
const char* incomingCorrelator(TSFilterContext* ctx, TSFilterRawRequest* eventData, char* buffer, unsigned int size)
{
    unsigned int err = 0;
    if (TUNDRA_HOST_HAS(ctx, GetHeaderList)) {
        const TSHeaderField* fields = nullptr;
        unsigned int count = 0;
        if (ctx->GetHeaderList(ctx, &fields, &count, &err) && (fields != nullptr || count == 0)) {
            const TSHeaderField* hit = nullptr;
            int hits = 0;
            for (unsigned int i = 0; i < count; ++i) {
                if (fields[i].nameLen != sizeof CV_ARM_CORRELATOR_HEADER - 1 || !isCorrelatorName(fields[i].name))
                    continue;
                hit = &fields[i];
                ++hits;
            }
            if (hits == 0) return nullptr;
            if (hits == 1) return hit->valueLen >= 1 && hit->valueLen < size ? hit->value : nullptr;
        }
        err = 0;
    }
    buffer[0] = '\0';
    const bool found = eventData->GetHeader != nullptr &&
        eventData->GetHeader(ctx, CV_ARM_CORRELATOR_HEADER, buffer, size, &err) >= 1 && buffer[0] != '\0';
    return found ? buffer : nullptr;
}

}  // namespace

bool tundraArmEnabled() { return isArmEnabled() != 0; }

armInitArgs_t* tundraArmInitArgs() { return armHostInitArgs(TUNDRA_WEBSERVER_NAME); }

void arm_TundraInit()
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "tundra_plugin: arm_TundraInit pid= %08X", static_cast<unsigned int>(getpid()));
    if (!tundraArmEnabled() || armHostCurrentInitArgs() != nullptr) return;
    tundraArmInitArgs();
}

void arm_TundraTerminate() { armHostTerminate(); }

void tundra_armStart(CVRequestInfo* reqInfo, TSFilterRawRequest* eventData)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: tundra_armStart");
    auto* ts = static_cast<TSRequestInfo*>(reqInfo->cbArg);
    TSFilterContext* ctx = ts->fContext;
    CVExtendedRequestInfo* ext = &reqInfo->extReqInfo;
    ext->protocol = const_cast<char*>(ts->fRequest.version);
    // The variables come from the record the raw request event loaded in
    // one host call (or, from an older host, one call each).
    const TSRequestVariables& vars = ts->vars;
    char remoteAddr[1024], remoteUser[1024], serverName[1024], https[16];
    ext->remoteAddr = const_cast<char*>(
        variable(ts, vars.remoteAddr, vars.remoteAddrLen, "REMOTE_ADDR", remoteAddr, sizeof remoteAddr));
    ext->remoteUser = const_cast<char*>(
        variable(ts, vars.remoteUser, vars.remoteUserLen, "REMOTE_USER", remoteUser, sizeof remoteUser));
    // The host name of the request is the same server variable; it is
    // asked again only when it did not fit the request's buffer.
    ext->serverName = reqInfo->hostname;
    if (ext->serverName == nullptr)
        ext->serverName = const_cast<char*>(
            variable(ts, vars.serverName, vars.serverNameLen, "SERVER_NAME", serverName, sizeof serverName));
    const char* on = variable(ts, vars.https, vars.httpsLen, "HTTPS", https, sizeof https);
    ext->scheme = const_cast<char*>(on != nullptr && on[0] == 'O' && on[1] == 'N' && on[2] == '\0' ? "HTTPS" : "HTTP");

    // At most 1025 characters: a longer value is not a correlator.
    char buffer[CV_ARM_CORR_STRING_SIZE + 1];
    const char* incoming = incomingCorrelator(ctx, eventData, buffer, sizeof buffer);
    const bool found = incoming != nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        if (found) {
            char esc[CV_ARM_CORR_STRING_SIZE + 64];
            logDebug(cvLog, "tundra_plugin: tundra_armStart: incoming arm_correlator header found. arm_correlator : %s",
                     logEscape(esc, sizeof esc, incoming));
        } else {
            logDebug(cvLog, "tundra_plugin: tundra_armStart: incoming arm_correlator header not found");
        }
    }
    armStart(reqInfo, incoming);

    // The correlator goes into the request toward the back end when its
    // headers are copied (tundra_armAddCorrelator), where it takes the
    // place the host's own header would: every client header of that name
    // is dropped and this one comes after the client's headers.
    auto* r = static_cast<armReqArgs_t*>(reqInfo->armArg);
    if (r == nullptr || !r->tranStarted || r->curCorrString[0] == '\0') return;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "tundra_plugin: tundra_armStart: Adding header arm_correlator : %s", r->curCorrString);
}

void tundra_armAddCorrelator(CVRequestInfo* reqInfo, HTRequest* htrequest)
{
    if (reqInfo == nullptr || htrequest == nullptr) return;
    auto* r = static_cast<armReqArgs_t*>(reqInfo->armArg);
    if (r == nullptr || !r->tranStarted || r->curCorrString[0] == '\0') return;
    static constexpr uint64_t kKey = htheaderNameKeyOf(CV_ARM_CORRELATOR_HEADER);
    // Every client header of the name goes; the new one refers to the
    // transaction's own text, which lives in the ARM record until the
    // request ends, after the request's pool is gone.
    htrequestReplaceHeaderKeyed(htrequest, CV_ARM_CORRELATOR_HEADER, sizeof CV_ARM_CORRELATOR_HEADER - 1, kKey,
                                nullptr);
    if (!htrequestAddHeaderRef(htrequest, CV_ARM_CORRELATOR_HEADER, kKey, r->curCorrString) && CV_LOG_ON(CV_LOG_WARN))
        logWarn(cvLog, "tundra_plugin: tundra_armStart: setting the arm_correlator header failed");
}

void* tundra_armRawRequest(TSFilterContext* ctx, TSFilterRawRequest* eventData)
{
    TSRequestInfo tsInfo;
    memset(&tsInfo, 0, sizeof tsInfo);
    tsInfo.fContext = ctx;
    unsigned int err = 0;
    if (!ctx->GetRequest(ctx, &tsInfo.fRequest, &err)) return nullptr;

    CVRequestInfo reqInfo;
    requestInfoInit(&reqInfo);
    // Only what the transaction records is asked of the host: the method
    // is not among it, so the request record's method stands in for the
    // server variable.
    // The variables of this event and of the transaction in one host call,
    // when the host offers it.
    tundraLoadVariables(&tsInfo);
    char hostname[256];
    char port[8];
    reqInfo.hostname = const_cast<char*>(
        variable(&tsInfo, tsInfo.vars.serverName, tsInfo.vars.serverNameLen, "SERVER_NAME", hostname, sizeof hostname));
    reqInfo.method = const_cast<char*>(tsInfo.fRequest.method);
    if (const char* text =
            variable(&tsInfo, tsInfo.vars.serverPort, tsInfo.vars.serverPortLen, "SERVER_PORT", port, sizeof port)) {
        reqInfo.port = portNumber(text);
        reqInfo.hostHdrPort = reqInfo.port;
    }
    char uri[ARM_URI_MAX_CHARS + 2];
    char* url = tsInfo.fRequest.URL;
    if (url != nullptr) {
        char* mark = strchrnul(url, '?');
        reqInfo.queryString = *mark == '?' ? mark + 1 : nullptr;
        reqInfo.uri = const_cast<char*>(decodePathInto(uri, sizeof uri, url, mark));
    }
    reqInfo.cbArg = &tsInfo;
    reqInfo.time = time(nullptr);

    reqInfo.armInit = tundraArmInitArgs();
    armReqArgs_t* armReq = reqInfo.armInit != nullptr ? armReqCreate() : nullptr;
    reqInfo.armArg = armReq;
    if (armReq != nullptr && armReq->arrivalValid) tundra_armStart(&reqInfo, eventData);
    // A start that failed has freed the record and cleared armArg.
    return reqInfo.armArg;
}
