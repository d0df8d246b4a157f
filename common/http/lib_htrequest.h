// lib_htrequest: the request sent to a back-end server: request line,
// headers in sending order, and the state that sends the body (100
// Continue wait, kept copy of the body for a resend, chunked forwarding of
// bodies without a length).  Everything lives in the request's pool.
#pragma once
#include <cstdint>

#include "cv_list.h"
#include "lib_htheader.h"
#include "lib_mpool.h"

struct DVStream;
struct HTExchangeHook;

// Size of the transfer buffer of htrequestWrite, and the largest piece of
// a chunked body sent.
#define HT_TRANSFER_BUFSIZE 65536
#define HT_MAX_CHUNK 65535

struct HTRequest {
    char* protocol;
    char* URL;
    char* queryString;  // null: no query
    char* method;
    void* content;
    char* username;
    char* password;
    int authType;
    int64_t contentLength;  // from the client's Content-Length; 0 if none
    int hadError;
    int errorType;
    int waitForContinue;
    DVMemPool* pool;
    HTHeader** headers;  // maxHeaders + 1 slots; always null-terminated
    int numHeaders;
    int hostHeaderSet;
    int isChunked;
    const HTExchangeHook* hook;  // the owner's reports; null: none
    void* arg;                   // passed to every hook call
    int expectContent;
    char* contentBuf;
    int64_t contentBufSize;
    int contentBuffered;
    int maxHeaders;
    int MightbeKeepalive;
    // -1 until the first write; then 1 when the client's Transfer-Encoding
    // began with "chunked", else 0 (the header is rewritten to "chunked").
    int teWasChunked;
    // Body bytes read from the client over all attempts.
    int64_t contentConsumed;
    // Set by htrequestWrite when the back end answered with a final status
    // instead of 100 Continue: that status line (line end removed).  The
    // body was not sent and the write reports success; the response, whose
    // headers follow on the connection, is read starting from this line
    // (htresponseSetStatusLine).  Null otherwise.
    char* earlyAnswer;
    // Headers that could not be added because every slot was in use: a
    // request with such a loss is not the client's request any more.
    int headersRefused;
    // 1 once a header keyed like Transfer-Encoding has been added (kept
    // where hostHeaderSet is; never cleared): while 0 a write need not
    // look for one.
    int mayHaveTransferEncoding;
};

// Notes a header added with that key (htheaderNameKey of its name).
inline void htrequestNoteHeaderKey(HTRequest* request, uint64_t key)
{
    if (key == htheaderNameKeyOf("Transfer-Encoding")) request->mayHaveTransferEncoding = 1;
}

HTRequest* htrequestCreate(DVMemPool* pool, int maxheaders);
HTRequest* htrequestDup(HTRequest* request);

int htrequestSetProtocol(HTRequest* request, const char* protocol);
int htrequestSetURL(HTRequest* request, const char* url);
int htrequestSetQueryString(HTRequest* request, const char* query);
int htrequestSetMethod(HTRequest* request, const char* method);
int htrequestSetUsername(HTRequest* request, const char* username);
int htrequestSetPassword(HTRequest* request, const char* password);
int htrequestSetContent(HTRequest* request, void* content);
int htrequestSetContentLength(HTRequest* request, int64_t length);
int htrequestSetAuthType(HTRequest* request, int authType);
int htrequestSetWaitForContinue(HTRequest* request, int flag);
int htrequestSetExpectContent(HTRequest* request, int flag);
int htrequestSetHook(HTRequest* request, const HTExchangeHook* hook, void* arg);

const char* htrequestGetProtocol(const HTRequest* request);
const char* htrequestGetURL(const HTRequest* request);
const char* htrequestGetQueryString(const HTRequest* request);
const char* htrequestGetMethod(const HTRequest* request);
void* htrequestGetContent(const HTRequest* request);
int64_t htrequestGetContentLength(const HTRequest* request);
const char* htrequestGetUsername(const HTRequest* request);
const char* htrequestGetPassword(const HTRequest* request);
int htrequestGetAuthType(const HTRequest* request);
int htrequestGetWaitForContinue(const HTRequest* request);
int htrequestGetExpectContent(const HTRequest* request);
int htrequestGetContentBuffered(const HTRequest* request);
HTHeader** htrequestGetHeaders(HTRequest* request);
int htrequestGetNumHeaders(const HTRequest* request);
int htrequestGetError(const HTRequest* request);
int htrequestHostHeaderIsSet(const HTRequest* request);
void* htrequestGetArg(const HTRequest* request);

[[gnu::cold]] int htrequestSetError(HTRequest* request, int value, const char* message, int lineNumber);

int htrequestSetHeaderExt(HTRequest* request, const char* name, const char* value, int force);
int htrequestSetHeader(HTRequest* request, const char* name, const char* value);
int htrequestSetHeaderForce(HTRequest* request, const char* name, const char* value);
// Removes every header of that name (any case) and, with a value, adds the
// new one at the end: htrequestSetHeader(name, null) followed by
// htrequestSetHeader(name, value), in one pass.  "Connection" is left
// alone.  1, or 0 when the new header could not be added.
int htrequestReplaceHeader(HTRequest* request, const char* name, const char* value);
// The same with the name's length and key (htheaderNameKey) known.
int htrequestReplaceHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value);
// The same with the new header referring to name and value instead of
// copies of them: both must live as long as the request (a name written
// in the source, a value in the request's pool or a constant).
int htrequestReplaceHeaderRef(HTRequest* request, const char* name, uint64_t key, const char* value);
// One header of a set replaced together.
struct HTHeaderReplacement {
    const char* name;
    size_t nameLen;
    uint64_t key;       // htheaderNameKey(name, nameLen)
    const char* value;  // null: the copies are removed, none is added
    // The name lives as long as the program (a name written in the
    // source): the new header points at it instead of a copy.
    bool staticName = false;
    size_t valueLen = 0;  // strlen(value), for htrequestReplaceMeasuredHeaders
};
// What a set of replacements needs beyond its entries, worked out while
// the set is gathered: the lengths of its names as bits (bit n for a name
// of n bytes, bit 63 for 63 or more) and the bytes of its new records
// (htrequestReplacementBytes of each entry with a value).
struct HTHeaderReplacementMeasures {
    uint64_t lengths = 0;
    size_t bytes = 0;
};
constexpr uint64_t htrequestNameLengthBit(size_t len) { return len < 63 ? uint64_t {1} << len : uint64_t {1} << 63; }
// The room the record of a new header takes: the record, its value and
// (unless static) its name, kept a multiple of 8 so that the next record
// of a batch stays aligned.
constexpr size_t htrequestReplacementBytes(const HTHeaderReplacement& r)
{
    return (sizeof(HTHeader) + (r.staticName ? 0 : r.nameLen + 1) + r.valueLen + 1 + 7) & ~size_t {7};
}
// htrequestReplaceHeaderKeyed for each entry in turn: the same headers in
// the same order and the same log lines, with one pass over the request's
// headers for all the removals.  The names of a set differ from each
// other.  1, or 0 when a new header could not be added.
int htrequestReplaceHeaders(HTRequest* request, const HTHeaderReplacement* set, int count);
// The same for a set whose entries all have a name and their valueLen,
// measured as it was gathered.
int htrequestReplaceMeasuredHeaders(HTRequest* request, const HTHeaderReplacement* set, int count,
                                    const HTHeaderReplacementMeasures& measures);
// Adds room for `extra` more headers beyond the capacity given at creation
// (the headers the plug-in adds itself); 1, or 0 when memory runs out.
int htrequestReserveHeaders(HTRequest* request, int extra);
const char* htrequestGetHeader(HTRequest* request, const char* name);
// The same for a name written in the source (its key known at compile time).
const char* htrequestGetHeaderNamed(HTRequest* request, HTHeaderName name);

// The body length declared by the request's Content-Length headers:
// 1 with *out set when there is at least one and all are valid and equal,
// 0 when there is none, -1 when one is malformed or they disagree.
int htrequestParseContentLength(HTRequest* request, int64_t* out);
// What one walk over the headers tells of the request's framing.
struct HTRequestFraming {
    bool hasHost = false;
    bool hasTransferEncoding = false;
    int lengthState = 0;  // as htrequestParseContentLength returns it
    int64_t length = 0;   // the length when lengthState is 1
};
HTRequestFraming htrequestGetFraming(HTRequest* request);

int htrequestSetCookie(HTRequest* request, const char* hdrVal);
const char* htrequestGetCookie(HTRequest* request, const char* cookieName);
CVList* htrequestGetCookieValue(HTRequest* request, const char* cookieName);

int htrequestWriteRequestLine(HTRequest* request, DVStream* stream);
int htrequestWriteHeaders(HTRequest* request, DVStream* stream);
// Result code: CV_RC_OK, CV_RC_SERVER_FAILED, CV_RC_INTERNAL_ERROR,
// CV_RC_BAD_REQUEST, CV_RC_CLIENT_ERROR, CV_RC_POST_TOO_LARGE,
// CV_RC_RETRY_ELSEWHERE or CV_RC_SERVER_IO_ERROR (see the .cpp).
int htrequestWrite(HTRequest* request, DVStream* stream, int64_t postSizeLimit, int64_t postBufferSize);
int htrequestWriteBody(HTRequest* request, DVStream* stream, const char* ptr, int lenToWrite);

#define HTREQUEST_SET_ERROR(req, v, msg) htrequestSetError((req), (v), (msg), __LINE__)
