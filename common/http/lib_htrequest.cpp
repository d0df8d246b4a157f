// lib_htrequest: the outgoing request object, its headers and cookies.
// The sending of request and body is in lib_htrequest_write.cpp.
#include "lib_htrequest.h"
#include "lib_htrequest_append.h"

#include <cstring>
#include <string>

#include "cv_log.h"
#include "lib_util.h"

namespace {

// Builds and edits an outgoing HTTP request whose strings and header records come mostly from one
// memory pool, so replaced text is dropped rather than freed here. The plain setters store a
// field, while the header calls work on one slot array that stays contiguous, null-terminated and
// in sending order. Set, replace and remove calls turn a name into a key first, and the lookups
// compare headers by name and key. Replacing removes the old headers before the new one is
// appended, which lets the new one reuse a freed slot. Cookies have their own calls on top of the
// same array, and their log lines go through a mask. Capacity is fixed at creation and grows only
// through htrequestReserveHeaders.
const char* errorName(int value)
{
    switch (value) {
    case HT_ERR_READ_FAILED:
        return "READ_FAILED";
    case HT_ERR_WRITE_FAILED:
        return "WRITE_FAILED";
    case HT_ERR_INVALID_FORMAT:
        return "INVALID_FORMAT";
    case HT_ERR_ALLOCATION_FAILURE:
        return "ALLOCATION_FAILURE";
    default:
        return "UNKNOWN";
    }
}

// Sets *field to a pool copy of text (null stays null); 1, or 0 on no memory.
int copyField(HTRequest* request, char** field, const char* text)
{
    if (text == nullptr) {
        *field = nullptr;
        return 1;
    }
    // The copy is made before the field is touched, so when memory runs out the field still holds
    // its earlier text.
    char* copy = mpoolStrdup(request->pool, text);
    if (copy == nullptr) return 0;
    *field = copy;
    return 1;
}

// "name=value; other=v" shown as "name=*****; other=*****" for a log line.
std::string maskedCookie(const char* text)
{
    std::string out;
    try {
        // Inside a value everything is swallowed up to the next ';' or ',', including further '='
        // signs: "a=b=c; d=1" comes out as "a=", the mask, "; d=" and the mask again. The mask is
        // written as soon as '=' is seen, so an empty value looks the same as a filled one.
        bool inValue = false;
        for (const char* p = text; *p != '\0'; ++p) {
            if (inValue) {
                if (*p == ';' || *p == ',') {
                    inValue = false;
                    out += *p;
                }
                continue;
            }
            out += *p;
            if (*p == '=') {
                inValue = true;
                out += HT_MASKED_VALUE;
            }
        }
    } catch (...) {
        // Growing the string may throw; the log line then shows an empty text instead of the
        // exception reaching the request code.
        out.clear();
    }
    return out;
}

// The slot array of a request: capacity + 1 entries, the used ones
// contiguous from the first and always followed by a null one.  Only that
// terminator is set here: the entries after it are never read, so the
// array is not cleared.
HTHeader** allocSlots(DVMemPool* pool, int capacity)
{
    // The extra entry holds the terminator when every slot is in use: a capacity of 0 still
    // allocates one entry, and a full array of 50 headers has its null in entry 50.
    HTHeader** slots = static_cast<HTHeader**>(
        mpoolAlloc(pool, static_cast<int32_t>(static_cast<size_t>(capacity + 1) * sizeof(HTHeader*))));
    if (slots != nullptr) slots[0] = nullptr;
    return slots;
}

// Worked out at compile time, so that tests for these names need no key computation per request.
constexpr uint64_t kKeyHost = htheaderNameKeyOf("Host");
constexpr uint64_t kKeyCookie = htheaderNameKeyOf("Cookie");
constexpr uint64_t kKeyContentLength = htheaderNameKeyOf("Content-Length");

// Drops every header named like `name` (any case), keeping the others
// contiguous and in order; the number dropped.
int removeKeyed(HTRequest* request, const char* name, uint64_t key)
{
    // The headers before the first match are left untouched; from there on the survivors move
    // down. Removing A from A, B, A, C puts B in slot 0 and C in slot 1, nulls slots 2 and 3 and
    // returns 2. The marks hostHeaderSet and mayHaveTransferEncoding are not changed here, so they
    // tell that such a header was added once, not that it is still present.
    HTHeader** slots = request->headers;
    const int n = request->numHeaders;
    int i = 0;
    while (i < n && !htheaderNameIs(slots[i], name, key)) ++i;
    if (i == n) return 0;
    int kept = i;
    for (++i; i < n; ++i) {
        HTHeader* h = slots[i];
        if (!htheaderNameIs(h, name, key)) slots[kept++] = h;
    }
    // The freed tail has to be nulled: walks such as the one in htrequestSetCookie stop at the
    // first null slot and would otherwise see stale headers.
    for (i = kept; i < n; ++i) slots[i] = nullptr;
    request->numHeaders = kept;
    return n - kept;
}

// The most replacements carved from one piece of the pool; a longer set
// takes a piece a header.
constexpr int kReplaceBatch = 32;

// Appends a new header at the end; 1, or 0 when no slot is free or memory
// runs out.
int appendKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value)
{
    // Measures value with strlen, so callers must have dealt with a null value, which means
    // removal, before coming here.
    return htrequestAddHeaderKeyed(request, name, nameLen, key, value, strlen(value));
}

// Called before the search, so the line is logged whether or not a header of that name exists.
void logRemoving(const char* name)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char en[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "lib_htrequest: htrequestSetHeader: removing the header name |%s|",
                 logEscape(en, sizeof en, name));
    }
}

// Escapes a text for a log line into its own buffer. One object serves one text at a time, so a
// line showing two texts needs two objects, and the object has to outlive the log call.
struct Esc {
    char buf[CV_LOG_ESCAPE_MAX];
    const char* operator()(const char* text) { return logEscape(buf, sizeof buf, text); }
};

}  // namespace

// Creates an empty GET request for HTTP/1.1 with room for maxheaders headers. Returns null when
// either the record or its slot array cannot be allocated.
HTRequest* htrequestCreate(DVMemPool* pool, int maxheaders)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_htrequest: htrequestCreate: Creating the request object");
    // Out-of-range capacities are clamped, not refused. A negative one becomes 0, and such a
    // request takes no header until htrequestReserveHeaders gives it room.
    if (maxheaders < 0) maxheaders = 0;
    if (maxheaders > HT_MAX_HEADERS) maxheaders = HT_MAX_HEADERS;
    // The zeroed record supplies every default not set below: no URL, no query, content length 0,
    // no headers and no error.
    HTRequest* request = static_cast<HTRequest*>(mpoolCalloc(pool, 1, sizeof(HTRequest)));
    HTHeader** headers = request ? allocSlots(pool, maxheaders) : nullptr;
    if (headers == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestCreate: Failed to create request object");
        return nullptr;
    }
    request->pool = pool;
    request->headers = headers;
    request->maxHeaders = maxheaders;
    // The defaults point at constants instead of copies: nothing writes
    // through them, and a setter puts a pool copy in their place.
    request->protocol = const_cast<char*>("HTTP/1.1");
    request->method = const_cast<char*>("GET");
    request->MightbeKeepalive = 1;
    // 0 and 1 are both real answers about the client's Transfer-Encoding, so "not written yet"
    // needs a value of its own.
    request->teWasChunked = -1;
    return request;
}

// Makes a shallow copy in the same pool. The duplicate gets its own slot array, so adding,
// removing or replacing headers in one request does not show in the other. The header records,
// strings and body pointers stay shared, so a write through one of those is seen by both. A null
// request gives null.
HTRequest* htrequestDup(HTRequest* request)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestDup: Duplicating the request object");
    HTRequest* dup = request ? static_cast<HTRequest*>(mpoolAlloc(request->pool, sizeof(HTRequest))) : nullptr;
    HTHeader** headers = dup ? allocSlots(request->pool, request->maxHeaders) : nullptr;
    if (headers == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestDup: Failed to duplicate request object");
        return nullptr;
    }
    *dup = *request;
    // Only the used slots are copied, because allocSlots leaves the entries after the terminator
    // unset; the terminator is then written behind them.
    memcpy(headers, request->headers, sizeof(HTHeader*) * static_cast<size_t>(request->numHeaders));
    headers[request->numHeaders] = nullptr;
    // Must follow the copy of the whole record, which has just put the original's array into this
    // field.
    dup->headers = headers;
    return dup;
}

// Refuses null, since a request always starts with a protocol; the constant set at creation is
// replaced by a pool copy.
int htrequestSetProtocol(HTRequest* request, const char* protocol)
{
    if (request == nullptr || protocol == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetProtocol: Setting the protocol |%s|", e(protocol));
    }
    return copyField(request, &request->protocol, protocol);
}

// Refuses null and keeps the earlier URL in that case; any other text is copied into the pool.
int htrequestSetURL(HTRequest* request, const char* url)
{
    if (request == nullptr || url == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetURL: Setting the url |%s|", e(url));
    }
    return copyField(request, &request->URL, url);
}

// Unlike the URL, a null query is valid: it clears the field, which means the request has no
// query.
int htrequestSetQueryString(HTRequest* request, const char* query)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetURL: Setting the query string |%s|", query ? e(query) : "null");
    }
    return copyField(request, &request->queryString, query);
}

// The comparison with "GET" is case-sensitive; "get" or any other method is stored as a pool copy
// exactly as given.
int htrequestSetMethod(HTRequest* request, const char* method)
{
    if (request == nullptr || method == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetMethod: Setting the method |%s|", e(method));
    }
    // The usual method points at the constant a new request starts with
    // instead of a copy: nothing writes through it.
    if (strcmp(method, "GET") == 0) {
        request->method = const_cast<char*>("GET");
        return 1;
    }
    return copyField(request, &request->method, method);
}

int htrequestSetUsername(HTRequest* request, const char* username)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetUsername: Setting the username |%s|", e(username));
    }
    return copyField(request, &request->username, username);
}

// The log line tells only that a password was set, never its text.
int htrequestSetPassword(HTRequest* request, const char* password)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetPassword: Setting the password");
    return copyField(request, &request->password, password);
}

// Stores the pointer as given, without a copy, so the content has to stay valid for as long as the
// request uses it.
int htrequestSetContent(HTRequest* request, void* content)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetContent: Setting the content");
    request->content = content;
    return 1;
}

// Sets the field only. No Content-Length header is added or changed, and
// htrequestParseContentLength reads the headers, not this field.
int htrequestSetContentLength(HTRequest* request, int64_t length)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestSetContentLength: Setting the content length |%lld|",
                 static_cast<long long>(length));
    request->contentLength = length;
    return 1;
}

int htrequestSetAuthType(HTRequest* request, int authType)
{
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestSetAuthType: Setting the auth type |%d|", authType);
    // Any value but 0 and 1 is refused, and the earlier type stays in force.
    if (authType != 0 && authType != 1) return 0;
    request->authType = authType;
    return 1;
}

int htrequestSetWaitForContinue(HTRequest* request, int flag)
{
    if (request == nullptr) return 0;
    request->waitForContinue = flag;
    return 1;
}

int htrequestSetExpectContent(HTRequest* request, int flag)
{
    if (request == nullptr) return 0;
    request->expectContent = flag;
    return 1;
}

// Hook and argument are set as a pair and kept as plain pointers; the hook object must outlive its
// use by the request. A null hook turns the reports off.
int htrequestSetHook(HTRequest* request, const HTExchangeHook* hook, void* arg)
{
    if (request == nullptr) return 0;
    request->hook = hook;
    request->arg = arg;
    return 1;
}

// The getters accept a null request and answer null or 0, which cannot be told from an unset
// field. Returned texts are the request's own, not copies.
const char* htrequestGetProtocol(const HTRequest* r) { return r ? r->protocol : nullptr; }
const char* htrequestGetURL(const HTRequest* r) { return r ? r->URL : nullptr; }
const char* htrequestGetQueryString(const HTRequest* r) { return r ? r->queryString : nullptr; }
const char* htrequestGetMethod(const HTRequest* r) { return r ? r->method : nullptr; }
void* htrequestGetContent(const HTRequest* r) { return r ? r->content : nullptr; }
int64_t htrequestGetContentLength(const HTRequest* r) { return r ? r->contentLength : 0; }
const char* htrequestGetUsername(const HTRequest* r) { return r ? r->username : nullptr; }
const char* htrequestGetPassword(const HTRequest* r) { return r ? r->password : nullptr; }
int htrequestGetAuthType(const HTRequest* r) { return r ? r->authType : 0; }
int htrequestGetWaitForContinue(const HTRequest* r) { return r ? r->waitForContinue : 0; }
int htrequestGetExpectContent(const HTRequest* r) { return r ? r->expectContent : 0; }
int htrequestGetContentBuffered(const HTRequest* r) { return r ? r->contentBuffered : 0; }
// Hands out the live slot array. A pointer kept from before htrequestReserveHeaders refers to the
// old array and no longer follows the request.
HTHeader** htrequestGetHeaders(HTRequest* r) { return r ? r->headers : nullptr; }
int htrequestGetNumHeaders(const HTRequest* r) { return r ? r->numHeaders : 0; }
int htrequestGetError(const HTRequest* r) { return r ? r->errorType : 0; }
int htrequestHostHeaderIsSet(const HTRequest* r) { return r ? r->hostHeaderSet : 0; }
void* htrequestGetArg(const HTRequest* r) { return r ? r->arg : nullptr; }

// Records the latest error: a second call overwrites errorType, while hadError stays 1. The
// message is not stored or logged; the log line shows the name of the code and the line number
// passed in.
int htrequestSetError(HTRequest* request, int value, const char* message, int lineNumber)
{
    (void)message;
    if (request == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestSetError: Setting the error to: |%s|(%d, Line: %d)", errorName(value),
                 value, lineNumber);
    request->hadError = 1;
    request->errorType = value;
    return 1;
}

// With a value, adds a header next to others of the same name; to overwrite, use
// htrequestReplaceHeader. With a null value, removes all headers of the name and returns how many
// there were, so 0 then means that none was found. A connection header is passed over unless force
// is exactly 1, and that counts as success.
int htrequestSetHeaderExt(HTRequest* request, const char* name, const char* value, int force)
{
    if (name == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    if (request == nullptr) return 0;
    const size_t len = strlen(name);
    const uint64_t key = htheaderNameKey(name, len);
    // The connection to the back end is managed here, never by the client.
    if (force != 1 && htrequestIsConnectionHeader(name, key)) return 1;

    if (value != nullptr) {
        // A header that is already there counts as set: the caller gets 1 and no slot is used.
        if (isDuplicateHeaderKeyed(request, name, key, value)) return 1;
        return appendKeyed(request, name, len, key, value);
    }
    logRemoving(name);
    return removeKeyed(request, name, key);
}

// Works out length and key once and passes them on. There is no force flag on this path, so
// connection headers cannot be replaced through it.
int htrequestReplaceHeader(HTRequest* request, const char* name, const char* value)
{
    if (name == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    if (request == nullptr) return 0;
    const size_t len = strlen(name);
    return htrequestReplaceHeaderKeyed(request, name, len, htheaderNameKey(name, len), value);
}

namespace {

// Removes every header of the name, then adds the new one with add() when
// there is a value; a Connection header is left alone.  1, or 0 when the
// new header could not be added.
template <class Add> int replaceKeyed(HTRequest* request, const char* name, uint64_t key, const char* value, Add add)
{
    if (request == nullptr || name == nullptr) return 0;
    if (htrequestIsConnectionHeader(name, key)) return 1;
    logRemoving(name);
    // The removal comes first so that a full request can reuse the slot of the old header. It is
    // not undone: when add() fails, the result is 0 and the old headers are gone too.
    removeKeyed(request, name, key);
    // Every header of this name is gone, so the new one cannot be a
    // duplicate of another.
    return value == nullptr ? 1 : add();
}

}  // namespace

int htrequestReplaceHeaderKeyed(HTRequest* request, const char* name, size_t len, uint64_t key, const char* value)
{
    // The append is wrapped in a lambda so that it runs only after the removal, and not at all for
    // a null value.
    return replaceKeyed(request, name, key, value, [&] { return appendKeyed(request, name, len, key, value); });
}

int htrequestReplaceHeaderRef(HTRequest* request, const char* name, uint64_t key, const char* value)
{
    return replaceKeyed(request, name, key, value, [&] { return htrequestAddHeaderRef(request, name, key, value); });
}

int htrequestReplaceHeaders(HTRequest* request, const HTHeaderReplacement* set, int count)
{
    // An empty set is a success for a valid request, even when the set pointer is null; a negative
    // count, or a null set with entries promised, gives 0.
    if (request == nullptr || set == nullptr || count <= 0) return request != nullptr && count == 0 ? 1 : 0;
    if (count > kReplaceBatch) {
        // Too many to measure at once: one at a time, in order.
        int ok = 1;
        // A failed entry does not stop the loop: the rest are still replaced and the result is 0
        // at the end. Entries without a name are skipped, as in the measured path.
        for (int e = 0; e < count; ++e)
            if (set[e].name != nullptr &&
                !htrequestReplaceHeaderKeyed(request, set[e].name, set[e].nameLen, set[e].key, set[e].value))
                ok = 0;
        return ok;
    }
    // The caller's set is const, so the entries are copied here to fill in valueLen. Entries
    // without a name are left out, which makes n smaller than count; if none is left, the call
    // below treats it as an empty set and returns 1.
    HTHeaderReplacement measured[kReplaceBatch];
    HTHeaderReplacementMeasures measures;
    int n = 0;
    for (int e = 0; e < count; ++e) {
        if (set[e].name == nullptr) continue;
        HTHeaderReplacement& r = measured[n++];
        r = set[e];
        r.valueLen = r.value != nullptr ? strlen(r.value) : 0;
        measures.lengths |= htrequestNameLengthBit(r.nameLen);
        // Only entries with a value get a record, so pure removals add no bytes. This sum must use
        // the same formula that later advances through the block.
        if (r.value != nullptr) measures.bytes += htrequestReplacementBytes(r);
    }
    return htrequestReplaceMeasuredHeaders(request, measured, n, measures);
}

int htrequestReplaceMeasuredHeaders(HTRequest* request, const HTHeaderReplacement* set, int count,
                                    const HTHeaderReplacementMeasures& measures)
{
    if (request == nullptr || set == nullptr || count <= 0) return request != nullptr && count == 0 ? 1 : 0;
    // Most headers differ from all of the set in length and are kept
    // after one test.
    const uint64_t lengths = measures.lengths;
    // Tells whether a header is to be dropped. The tests go from cheap to exact: length bit, key,
    // then the name itself. Headers without a name are kept.
    auto replaced = [&](const HTHeader* h) {
        if (h == nullptr || h->name == nullptr) return false;
        // A record may carry no key yet, marked by 0; it is then computed from the name.
        const uint64_t key = h->nameKey != 0 ? h->nameKey : htheaderNameKey(h->name);
        // The name's length is read from the upper half of the key. A set of "Host" and "Cookie"
        // has bits 4 and 6, so lengths is 80. "Accept-Encoding", with 15 bytes, is kept at once,
        // while "Accept", with 6, passes this test and is told apart by its key below.
        if ((lengths & htrequestNameLengthBit(static_cast<size_t>((key >> 32) & 0x7fffffffu))) == 0) return false;
        for (int e = 0; e < count; ++e) {
            const HTHeaderReplacement& r = set[e];
            if (r.key != key) continue;
            // Connection headers survive even when the set names one, matching the loop below,
            // which adds none for them.
            if (htrequestIsConnectionHeader(r.name, r.key)) continue;
            if (htheaderNameIs(h, r.name, r.key)) return true;
        }
        return false;
    };
    HTHeader** slots = request->headers;
    const int n = request->numHeaders;
    // The survivors are packed in place: kept never runs ahead of i, so no slot is overwritten
    // before it has been looked at.
    int kept = 0;
    for (int i = 0; i < n; ++i)
        if (!replaced(slots[i])) slots[kept++] = slots[i];
    for (int i = kept; i < n; ++i) slots[i] = nullptr;
    request->numHeaders = kept;
    // Every header of these names is gone, so no new one can be a
    // duplicate of another.  The new records are carved from one piece of
    // the pool, each record followed by its name and value: one allocation
    // for the set instead of one a header.  One that finds no free slot
    // takes the path of a single header, which refuses it.
    unsigned char* mem = nullptr;
    // mpoolAlloc takes a 32-bit size, hence the upper bound. When the sum is too large or the
    // allocation fails, mem stays null and each header is added by itself instead.
    if (measures.bytes > 0 && measures.bytes < static_cast<size_t>(INT32_MAX))
        mem = static_cast<unsigned char*>(mpoolAlloc(request->pool, static_cast<int32_t>(measures.bytes)));
    int ok = 1;
    for (int e = 0; e < count; ++e) {
        const HTHeaderReplacement& r = set[e];
        if (htrequestIsConnectionHeader(r.name, r.key)) continue;
        logRemoving(r.name);
        if (r.value == nullptr) continue;
        if (mem == nullptr || request->numHeaders >= request->maxHeaders) {
            // This path copies into memory of its own and leaves mem where it is, so the entries
            // behind it still fit in the block.
            if (!htrequestAddHeaderKeyed(request, r.name, r.nameLen, r.key, r.value, r.valueLen)) ok = 0;
            continue;
        }
        htrequestLogSetHeader(r.name, r.value);
        HTHeader* header = reinterpret_cast<HTHeader*>(mem);
        char* text = reinterpret_cast<char*>(mem + sizeof(HTHeader));
        if (r.staticName) {
            // Nothing writes through a header's name.
            header->name = const_cast<char*>(r.name);
        } else {
            // nameLen is trusted as the length of the name, so it must match the nameLen from
            // which the size was measured; the terminator takes the one extra byte counted there.
            memcpy(text, r.name, r.nameLen);
            text[r.nameLen] = '\0';
            header->name = text;
            text += r.nameLen + 1;
        }
        header->nameKey = r.key;
        htheaderCopyText(text, r.value, r.valueLen);
        text[r.valueLen] = '\0';
        header->value = text;
        // Moves on by exactly the size that was summed for this entry, already rounded up to a
        // multiple of 8. A different step would misalign the next record or run past the block.
        mem += htrequestReplacementBytes(r);
        // What pushHeader in lib_htrequest_append.cpp does, written out:
        // the loop over the plug-in's headers is about a hundred
        // instructions a request shorter with it in place.
        if (r.key == kKeyHost && htheaderHasName(header, "Host")) request->hostHeaderSet = 1;
        htrequestNoteHeaderKey(request, r.key);
        request->headers[request->numHeaders++] = header;
        // There is always a place for this null: numHeaders was below maxHeaders before the add,
        // and the array has maxHeaders + 1 entries.
        request->headers[request->numHeaders] = nullptr;
    }
    return ok;
}

// Moves the slots to a larger array; the header records themselves stay where they are. With a
// capacity of 50 and extra 10 the new array has 61 entries, the last for the terminator. When
// memory runs out the request is unchanged.
int htrequestReserveHeaders(HTRequest* request, int extra)
{
    if (request == nullptr || extra < 0) return 0;
    const int capacity = request->maxHeaders + extra;
    HTHeader** headers = allocSlots(request->pool, capacity);
    if (headers == nullptr) return 0;
    for (int i = 0; i < request->numHeaders; ++i) headers[i] = request->headers[i];
    headers[request->numHeaders] = nullptr;
    request->headers = headers;
    request->maxHeaders = capacity;
    return 1;
}

// The normal setter: a connection header is ignored and still reported as set.
int htrequestSetHeader(HTRequest* request, const char* name, const char* value)
{
    return htrequestSetHeaderExt(request, name, value, 0);
}

// The one way among these setters to add or remove a connection header.
int htrequestSetHeaderForce(HTRequest* request, const char* name, const char* value)
{
    return htrequestSetHeaderExt(request, name, value, 1);
}

// Returns the value of the first header with that name, as a pointer into the record and not a
// copy. Later headers of the same name are not reported.
const char* htrequestGetHeader(HTRequest* request, const char* name)
{
    if (request == nullptr || name == nullptr) return nullptr;
    const uint64_t key = htheaderNameKey(name);
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (htheaderNameIs(h, name, key)) return h->value;
    }
    return nullptr;
}

const char* htrequestGetHeaderNamed(HTRequest* request, HTHeaderName name)
{
    if (request == nullptr) return nullptr;
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (htheaderNameIs(h, name.name, name.key)) return h->value;
    }
    return nullptr;
}

// Reads all Content-Length headers and compares the parsed numbers. Two headers of 5 give 1 and a
// length of 5; 5 and 7 give -1. *out is written only when the result is 1, and may be null when
// only the state is wanted.
int htrequestParseContentLength(HTRequest* request, int64_t* out)
{
    if (request == nullptr) return 0;
    int found = 0;
    int64_t value = 0;
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (!htheaderNameIs(h, "Content-Length", kKeyContentLength)) continue;
        int64_t v = 0;
        if (!htheaderParseContentLength(h->value, &v)) return -1;
        if (found && v != value) return -1;
        value = v;
        found = 1;
    }
    if (found && out != nullptr) *out = value;
    return found;
}

// Gathers in one walk what would otherwise take three lookups. It does not stop at a bad length as
// htrequestParseContentLength does, because a Host or Transfer-Encoding header may still follow. A
// null request gives the defaults: nothing found.
HTRequestFraming htrequestGetFraming(HTRequest* request)
{
    HTRequestFraming out;
    if (request == nullptr) return out;
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (!out.hasHost && htheaderHasName(h, "Host")) {
            out.hasHost = true;
        } else if (htheaderHasName(h, "Transfer-Encoding")) {
            out.hasTransferEncoding = true;
        } else if (out.lengthState >= 0 && htheaderHasName(h, "Content-Length")) {
            // Once lengthState is -1 the condition above keeps this branch from running again, so
            // a later valid header cannot undo the verdict. The first valid length has nothing to
            // be compared with, since lengthState is still 0.
            int64_t v = 0;
            if (!htheaderParseContentLength(h->value, &v) || (out.lengthState > 0 && v != out.length)) {
                out.lengthState = -1;
                out.length = 0;
                continue;
            }
            out.length = v;
            out.lengthState = 1;
        }
    }
    return out;
}

// Cookie values are session credentials: the log shows cookie names only.
int htrequestSetCookie(HTRequest* request, const char* hdrVal)
{
    if (request == nullptr || hdrVal == nullptr) return 0;
    const char* eq = strchr(hdrVal, '=');
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        Esc e;
        logDebug(cvLog, "lib_htrequest: htrequestSetCookie: setting cookie header to |%s|",
                 e(maskedCookie(hdrVal).c_str()));
    }
    if (eq == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            Esc e;
            logError(cvLog, "lib_htrequest: htrequestSetCookie: no '=' in cookie: |%s|", e(hdrVal));
        }
        return 0;
    }
    // The record is created before the slots are searched, so a failed allocation leaves the
    // headers as they were.
    HTHeader* header = htheaderCreate("Cookie", hdrVal, request->pool);
    if (header == nullptr) return 0;
    // The prefix includes the '=' so that a longer name does not match: for "sid=1" the first 4
    // bytes "sid=" are compared, and "sid2=1" is a different cookie. The comparison is
    // case-sensitive and looks only at the start of each Cookie header.
    const size_t prefix = static_cast<size_t>(eq - hdrVal) + 1;
    for (int i = 0; i < request->maxHeaders && request->headers[i] != nullptr; ++i) {
        HTHeader* h = request->headers[i];
        if (htheaderNameIs(h, "Cookie", kKeyCookie) && h->value != nullptr && strncmp(h->value, hdrVal, prefix) == 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                // Two escapers, because both texts must exist at the same time when the line is
                // written.
                Esc e1, e2;
                logDebug(cvLog, "lib_htrequest: htrequestSetCookie: replacing |%s| with |%s|",
                         e1(maskedCookie(h->value).c_str()), e2(maskedCookie(hdrVal).c_str()));
            }
            // The new record takes the slot of the old one, so the order and the number of headers
            // stay the same and a full request can still change a cookie.
            request->headers[i] = header;
            return 1;
        }
    }
    if (request->numHeaders >= request->maxHeaders) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestSetCookie: too many headers");
        // Counted so that the loss can be noticed later, not only by the caller that gets the 0.
        ++request->headersRefused;
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetCookie: adding new cookie");
    // Stores into the slots directly, without noting the key: a Cookie header is neither Host nor
    // Transfer-Encoding, so no mark depends on it.
    request->headers[request->numHeaders++] = header;
    request->headers[request->numHeaders] = nullptr;
    return 1;
}

const char* htrequestGetCookie(HTRequest* request, const char* cookieName)
{
    if (request == nullptr || cookieName == nullptr) return nullptr;
    Esc e;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestGetCookie: Looking for cookie: '%s'", e(cookieName));
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (!htheaderNameIs(h, "Cookie", kKeyCookie) || h->value == nullptr) continue;
        if (strstr(h->value, cookieName) != nullptr) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_htrequest: htrequestGetCookie: Returning cookie value: '%s'", HT_MASKED_VALUE);
            // This is the whole value of the Cookie header, with every cookie in it, and it
            // belongs to the request; htrequestGetCookieValue takes out single values.
            return h->value;
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestGetCookie: No cookie found for: '%s'", e(cookieName));
    return nullptr;
}

// Collects the values of every cookie with exactly that name, over all Cookie headers and in their
// order. For "a=1; sid=x, sid=y" and the name "sid" the list holds "x" and "y". Returns null, not
// an empty list, when there is none, and also when memory runs out.
CVList* htrequestGetCookieValue(HTRequest* request, const char* cookieName)
{
    if (request == nullptr || cookieName == nullptr) return nullptr;
    Esc e;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestGetCookieValue: Looking for cookie: '%s'", e(cookieName));
    const size_t nameLen = strlen(cookieName);
    CVList* list = nullptr;
    for (int i = 0; i < request->numHeaders; ++i) {
        HTHeader* h = request->headers[i];
        if (!htheaderNameIs(h, "Cookie", kKeyCookie) || h->value == nullptr) continue;
        const char* p = h->value;
        for (;;) {
            p = skipWS(p);
            if (*p == '\0') break;
            const char* name = p;
            while (*p != '\0' && *p != '=' && *p != ';' && *p != ',') ++p;
            // A name that runs to the end of the text without '=' has no value and ends this
            // header.
            if (*p == '\0') break;
            // A piece without '=' is skipped up to its separator: in "flag; sid=x" the scan goes
            // on with "sid".
            if (*p != '=') {
                ++p;
                continue;
            }
            const size_t len = static_cast<size_t>(p - name);
            const char* value = ++p;
            while (*p != '\0' && *p != ';' && *p != ',') ++p;
            // Length and bytes must both match and case counts. Blanks before a name were skipped,
            // but one before the '=' is part of the name, so "sid =x" does not match "sid".
            if (len == nameLen && strncmp(name, cookieName, len) == 0) {
                const size_t vlen = static_cast<size_t>(p - value);
                char* copy = static_cast<char*>(mpoolAlloc(request->pool, static_cast<int32_t>(vlen + 1)));
                // The list is created at the first match, which is how a null result comes to mean
                // that nothing was found.
                if (list == nullptr) list = listCreate();
                if (list == nullptr || copy == nullptr) {
                    if (CV_LOG_ON(CV_LOG_ERROR))
                        logError(cvLog, "lib_htrequest: htrequestGetCookieValue: failed to create list for %s cookie",
                                 e(cookieName));
                    // Values gathered so far are given up with the list, so the caller never gets
                    // a partial result.
                    if (list != nullptr) listDestroy(list);
                    return nullptr;
                }
                // The copies come from the request's pool while the list does not, so the texts in
                // the list are usable only as long as that pool.
                memcpy(copy, value, vlen);
                copy[vlen] = '\0';
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "lib_htrequest: htrequestGetCookieValue: name='%s', value='%s'", e(cookieName),
                             HT_MASKED_VALUE);
                listAddToTail(list, copy);
            }
            // The end of the text must be tested before stepping over the separator, or the scan
            // would go past the terminator.
            if (*p == '\0') break;
            ++p;
        }
    }
    if (list == nullptr && CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestGetCookieValue: No cookie found for: '%s'", e(cookieName));
    return list;
}
