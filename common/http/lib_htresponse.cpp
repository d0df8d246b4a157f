// lib_htresponse: the response object, its fields and headers.  Reading
// the response from a stream is in lib_htresponse_read.cpp.
#include "lib_htresponse.h"

#include <cstring>
#include <strings.h>

#include "cv_log.h"

namespace {

// Serves the debug line of htresponseSetError only; a value without a case here, 0 and 2 among
// them, is logged as UNKNOWN but still stored as it was given.
const char* errorName(int value)
{
    switch (value) {
    case 1:
        return "READ_FAILED";
    case 3:
        return "INVALID_FORMAT";
    case 4:
        return "ALLOCATION_FAILURE";
    default:
        return "UNKNOWN";
    }
}

// Backs the text setters with a copy in the response's pool, so the caller may reuse its buffer
// afterwards. It is a template because some of the fields are const char* and others char*. Null
// text empties the field and counts as success.
template <typename Field> int copyField(HTResponse* response, Field** field, const char* text)
{
    if (text == nullptr) {
        *field = nullptr;
        return 1;
    }
    char* copy = mpoolStrdup(response->pool, text);
    // The field is assigned only after the copy succeeded, so a failed allocation leaves the
    // previous text in place.
    if (copy == nullptr) return 0;
    *field = copy;
    return 1;
}

}  // namespace

HTResponse* htresponseCreate(DVMemPool* pool, int maxheaders)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_htresponse: htresponseCreate: Creating the response object");
    // With a negative count taken as 0, the array still gets one slot, which holds the terminator.
    // Such a response accepts no headers.
    if (maxheaders < 0) maxheaders = 0;
    // The cut is silent: a caller that asked for more finds the real limit in maxHeaders.
    if (maxheaders > HT_MAX_HEADERS) maxheaders = HT_MAX_HEADERS;
    // Every field is set here or by htresponseInit: the record is not
    // cleared first.
    HTResponse* response = static_cast<HTResponse*>(mpoolAlloc(pool, sizeof(HTResponse)));
    // Slots after the terminator at numHeaders are never read: the array
    // is not cleared.
    HTHeader** headers = response
        ? static_cast<HTHeader**>(
              mpoolAlloc(pool, static_cast<int32_t>(static_cast<size_t>(maxheaders + 1) * sizeof(HTHeader*))))
        : nullptr;
    // Catches both failures, since headers stays null when the record itself could not be
    // allocated.
    if (headers == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    // Set here and not in htresponseInit, because htresponseRead calls that function on each read
    // after the first. Were the count reset there, the third read would see 0 again, skip the
    // reset and keep the second answer's headers.
    response->numReads = 0;
    response->pool = pool;
    response->maxHeaders = maxheaders;
    response->headers = headers;
    // Must be set before htresponseInit, whose loop uses headers, maxHeaders and numHeaders while
    // emptying the slots.
    response->numHeaders = 0;
    if (!htresponseInit(response)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    return response;
}

// Returns the response to its state before a read but keeps the pool, the header array, its limit
// and numReads. It also drops the hook, its argument and a pending status line, so htresponseRead
// saves those before calling it and puts the hook and argument back.
int htresponseInit(HTResponse* response)
{
    if (response == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_htresponse: htresponseInit: initializing the response object");
    response->protocol = "HTTP/1.0";
    response->message = "OK";
    response->returnCode = 200;
    // -1 differs from 0: htresponseReadBody reads until the connection closes for -1, and returns
    // no body for 0.
    response->contentLength = -1;
    response->contentRemaining = -1;
    response->content = nullptr;
    response->username = nullptr;
    response->password = nullptr;
    response->authType = 0;
    response->errorType = 0;
    response->hadError = 0;
    response->isChunked = 0;
    response->chunkLength = 0;
    // The next body read allocates a new block sized for that read; a block handed out earlier
    // stays in the pool.
    response->chunk = nullptr;
    response->hook = nullptr;
    response->arg = nullptr;
    // A new response has no used slot yet (numHeaders 0 from
    // htresponseCreate); a reused one has its used slots emptied.
    for (int i = 0; i <= response->numHeaders && i <= response->maxHeaders; ++i) response->headers[i] = nullptr;
    // Comes after the loop, which needs the old count to know how many slots to empty.
    response->numHeaders = 0;
    response->chunkRemaining = 0;
    response->pendingStatusLine = nullptr;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "lib_htresponse: htresponseInit: done initializing the response object");
    return 1;
}

// Null is refused here, while copyField would accept it and empty the field; htresponseSetMessage
// does the same. Neither setter can therefore replace the default text with null.
int htresponseSetProtocol(HTResponse* r, const char* protocol)
{
    if (r == nullptr || protocol == nullptr) return 0;
    return copyField(r, &r->protocol, protocol);
}

int htresponseSetMessage(HTResponse* r, const char* message)
{
    if (r == nullptr || message == nullptr) return 0;
    return copyField(r, &r->message, message);
}

int htresponseSetReturnCode(HTResponse* r, int code)
{
    if (r == nullptr) return 0;
    r->returnCode = code;
    return 1;
}

// Keeps the pointer itself, without a copy, so the caller's data must live as long as it is used
// through the response. The body readers do not touch this field; they return their own block
// buffer.
int htresponseSetContent(HTResponse* r, void* content)
{
    if (r == nullptr) return 0;
    r->content = content;
    return 1;
}

// Changes the framing used by htresponseReadBody, not the header list: a Content-Length header
// already stored keeps its old value.
int htresponseSetContentLength(HTResponse* r, int64_t length)
{
    if (r == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htresponse: htresponseSetContentLength: Setting the content length |%lld|",
                 static_cast<long long>(length));
    r->contentLength = length;
    // This is the count that htresponseReadBody lowers with each block, so setting a length in the
    // middle of a body starts the count again.
    r->contentRemaining = length;
    return 1;
}

// Null is allowed and clears the username; htresponseSetPassword treats null the same way.
int htresponseSetUsername(HTResponse* r, const char* username)
{
    if (r == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char eb[512];
        logDebug(cvLog, "lib_htresponse: htresponseSetUsername: Setting the username |%s|",
                 logEscape(eb, sizeof eb, username));
    }
    return copyField(r, &r->username, username);
}

int htresponseSetPassword(HTResponse* r, const char* password)
{
    if (r == nullptr) return 0;
    // The password itself is kept out of the log, unlike the username above.
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htresponse: htresponseSetPassword: Setting the password");
    return copyField(r, &r->password, password);
}

int htresponseSetAuthType(HTResponse* r, int authType)
{
    if (r == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htresponse: htresponseSetAuthType: Setting the auth type |%d|", authType);
    // Any value but 0 and 1 is refused, and the earlier type stays.
    if (authType != 0 && authType != 1) return 0;
    r->authType = authType;
    return 1;
}

// The line serves one read: htresponseRead takes it and clears the field. A second call before
// that read replaces the first line, and a failed copy leaves null, so the read would then take
// its status line from the connection.
int htresponseSetStatusLine(HTResponse* response, const char* line)
{
    if (response == nullptr || line == nullptr) return 0;
    response->pendingStatusLine = mpoolStrdup(response->pool, line);
    return response->pendingStatusLine != nullptr ? 1 : 0;
}

// Both pointers are stored as they are and passed on during reads, so what they point to must
// outlive the last read.
int htresponseSetHook(HTResponse* r, const HTExchangeHook* hook, void* arg)
{
    if (r == nullptr) return 0;
    r->hook = hook;
    r->arg = arg;
    return 1;
}

const char* htresponseGetProtocol(const HTResponse* r) { return r ? r->protocol : nullptr; }
int htresponseGetReturnCode(const HTResponse* r) { return r ? r->returnCode : 0; }
const char* htresponseGetMessage(const HTResponse* r) { return r ? r->message : nullptr; }
void* htresponseGetContent(const HTResponse* r) { return r ? r->content : nullptr; }
// A null response gives the same -1 as an answer without a length.
int64_t htresponseGetContentLength(const HTResponse* r) { return r ? r->contentLength : -1; }
const char* htresponseGetUsername(const HTResponse* r) { return r ? r->username : nullptr; }
const char* htresponsGetPassword(const HTResponse* r) { return r ? r->password : nullptr; }
int htresponseGetAuthType(const HTResponse* r) { return r ? r->authType : 0; }
int htresponseGetError(const HTResponse* r) { return r ? r->errorType : 0; }
// This is the capacity of the block buffer, not the length of the current chunk or of the last
// block returned.
int htresponseGetChunkLength(const HTResponse* r) { return r ? r->chunkLength : 0; }
void* htresponseGetArg(const HTResponse* r) { return r ? r->arg : nullptr; }

// Returns 1 when the error was recorded, so the result says nothing about the read that failed. A
// later call overwrites the kind, and both fields stay set until htresponseInit.
int htresponseSetError(HTResponse* r, int value, const char* message, int lineNumber)
{
    (void)message;
    if (r == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htresponse: htresponseSetError: Setting the error to: |%s|(%d, Line: %d)",
                 errorName(value), value, lineNumber);
    r->hadError = 1;
    r->errorType = value;
    return 1;
}

// The key must be the one htheaderNameKey gives for this name, because the lookups and removals
// match headers through it.
int htresponseAddHeaderKeyed(HTResponse* r, const char* name, size_t nameLen, uint64_t key, const char* value,
                             size_t valueLen)
{
    if (r == nullptr || name == nullptr || value == nullptr) return 0;
    // A full response is turned away before a header is built, which saves pool memory. Passing
    // null is fine here: htresponseAppendHeader tests for a full array first, so it logs the limit
    // and returns 0.
    if (r->numHeaders >= r->maxHeaders) return htresponseAppendHeader(r, nullptr);
    HTHeader* header = htheaderCreateKeyedLen(name, nameLen, key, value, valueLen, r->pool);
    if (header == nullptr) return 0;
    return htresponseAppendHeader(r, header);
}

// Names are not compared, so repeated headers are all kept in the order they arrived.
int htresponseAppendHeader(HTResponse* r, HTHeader* header)
{
    if (r == nullptr) return 0;
    if (r->numHeaders >= r->maxHeaders) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been "
                     "reached. Ignoring the rest");
        return 0;
    }
    if (header == nullptr) return 0;
    r->headers[r->numHeaders++] = header;
    // The array has one slot more than maxHeaders for this. With a limit of 2 and one header
    // stored, the new one goes to slot 1 and the terminator to slot 2, the last.
    r->headers[r->numHeaders] = nullptr;
    return 1;
}

namespace {

// Drops every header named like `name`; the number dropped.
int removeKeyed(HTResponse* r, const char* name, uint64_t key)
{
    int kept = 0;
    int removed = 0;
    for (int i = 0; i < r->numHeaders; ++i) {
        HTHeader* h = r->headers[i];
        if (htheaderNameIs(h, name, key)) {
            ++removed;
            continue;
        }
        // kept never passes i, so this write cannot overwrite a header that is still to be
        // examined.
        r->headers[kept++] = h;
    }
    // Runs before the count is lowered, since the old count marks where the stale pointers end.
    for (int i = kept; i < r->numHeaders; ++i) r->headers[i] = nullptr;
    r->numHeaders = kept;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char eb[512];
        logDebug(cvLog, "lib_htresponse: htresponseSetHeader: removing header name |%s| from response |%lx|",
                 logEscape(eb, sizeof eb, name), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(r)));
    }
    return removed;
}

}  // namespace

// A value is added beside headers of the same name, not in place of them; to replace one, call
// this with null first. With null the result is the number removed, so 0 may just mean that there
// was none.
int htresponseSetHeader(HTResponse* r, const char* name, const char* value)
{
    if (r == nullptr || name == nullptr) return 0;
    const size_t nameLen = strlen(name);
    const uint64_t key = htheaderNameKey(name, nameLen);
    if (value != nullptr) return htresponseAddHeaderKeyed(r, name, nameLen, key, value, strlen(value));
    return removeKeyed(r, name, key);
}

int htresponseRemoveHeaderNamed(HTResponse* r, HTHeaderName name)
{
    return r != nullptr ? removeKeyed(r, name.name, name.key) : 0;
}

// The first match wins. The result is the header's own text, not a copy, so writing to the
// header's value changes what the caller sees.
const char* htresponseGetHeaderNamed(HTResponse* r, HTHeaderName name)
{
    if (r == nullptr) return nullptr;
    for (int i = 0; i < r->numHeaders; ++i) {
        HTHeader* h = r->headers[i];
        if (htheaderNameIs(h, name.name, name.key)) return h->value;
    }
    return nullptr;
}

int htresponseHasHeaderNamedEither(HTResponse* r, HTHeaderName a, HTHeaderName b)
{
    if (r == nullptr) return 0;
    for (int i = 0; i < r->numHeaders; ++i) {
        HTHeader* h = r->headers[i];
        if (h == nullptr) continue;
        // Most headers differ from both in their key.
        const uint64_t key = h->nameKey;
        // A key of 0 rules nothing out, so such a header goes on to the full name comparison
        // below.
        if (key != 0 && key != a.key && key != b.key) continue;
        if (htheaderNameIs(h, a.name, a.key) || htheaderNameIs(h, b.name, b.key)) return 1;
    }
    return 0;
}

const char* htresponseGetHeader(HTResponse* r, const char* name)
{
    if (r == nullptr || name == nullptr) return nullptr;
    const uint64_t key = htheaderNameKey(name);
    for (int i = 0; i < r->numHeaders; ++i) {
        HTHeader* h = r->headers[i];
        if (htheaderNameIs(h, name, key)) return h->value;
    }
    return nullptr;
}

// Counts the matches first, then fills an array of exactly that size plus a terminator. Array and
// texts are copies in the response's pool. Null means no match or a failed allocation, and the
// caller cannot tell which.
char** htresponseGetHeaders(HTResponse* r, const char* name)
{
    if (r == nullptr || name == nullptr) return nullptr;
    const uint64_t key = htheaderNameKey(name);
    int count = 0;
    for (int i = 0; i < r->numHeaders; ++i)
        if (htheaderNameIs(r->headers[i], name, key)) ++count;
    if (count == 0) return nullptr;
    // The zeroed memory supplies the final null: two matches give three slots, and the last is
    // never written.
    char** values = static_cast<char**>(mpoolCalloc(r->pool, count + 1, sizeof(char*)));
    if (values == nullptr) return nullptr;
    int n = 0;
    for (int i = 0; i < r->numHeaders; ++i) {
        HTHeader* h = r->headers[i];
        if (htheaderNameIs(h, name, key)) {
            // A missing value becomes empty text, because a null entry would end the list early
            // for the caller.
            values[n] = mpoolStrdup(r->pool, h->value ? h->value : "");
            if (values[n] == nullptr) return nullptr;
            ++n;
        }
    }
    return values;
}

// Returns the stored header itself, so changes made through it show in later lookups. Removing a
// header shifts those behind it, and an index held across a removal may then name another header.
HTHeader* htresponseGetHeaderAtIndex(HTResponse* r, int index)
{
    // The slots after the used ones are empty.
    if (r == nullptr || index < 0 || index > r->maxHeaders - 1 || index >= r->numHeaders) return nullptr;
    return r->headers[index];
}

// Empties the list only: a length or chunked mark taken from those headers stays in force for the
// body, and the header records remain in the pool.
int htresponseClearHeaders(HTResponse* r)
{
    if (r == nullptr) return 0;
    for (int i = 0; i <= r->numHeaders && i <= r->maxHeaders; ++i) r->headers[i] = nullptr;
    r->numHeaders = 0;
    return 1;
}
