// lib_htrequest_append: a header added with its lengths known.
#include "lib_htrequest_append.h"

#include <strings.h>

#include "cv_log.h"
#include "lib_htheader.h"
#include "lib_mpool.h"
#include "lib_util.h"

namespace {

// Worked out at compile time, so that pushHeader can rule out nearly all other names with one
// integer compare before it looks at the text.
constexpr uint64_t kKeyHost = htheaderNameKeyOf("Host");

}  // namespace

// Second half of htrequestIsConnectionHeader: the key has matched by then, and this confirms the
// text, in any case.
bool htrequestIsConnectionHeaderText(const char* name) { return strcasecmp(name, "Connection") == 0; }

void htrequestLogSetHeader(const char* name, const char* value)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char en[CV_LOG_ESCAPE_MAX];
        char vb[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "Set header |%s| to |%s|", logEscape(en, sizeof en, name),
                 htheaderLogValue(name, value, vb, sizeof vb));
    }
}

namespace {

// Whether the request has room for one more header; a full one counts the
// refusal and says so at debug level.
bool roomForHeader(HTRequest* request)
{
    // With maxHeaders 2, the headers at index 0 and 1 go in and a third is refused.
    if (request->numHeaders < request->maxHeaders) return true;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been "
                 "reached.");
    ++request->headersRefused;
    return false;
}

// Appends a header made for the request (room checked); returns 1.
int pushHeader(HTRequest* request, HTHeader* header, uint64_t key)
{
    // The key is compared first as the cheap test; the name itself then confirms the match.
    if (key == kKeyHost && htheaderHasName(header, "Host")) request->hostHeaderSet = 1;
    htrequestNoteHeaderKey(request, key);
    request->headers[request->numHeaders++] = header;
    // Keeps the list null-terminated. After the increment the index can equal maxHeaders, so the
    // array needs maxHeaders + 1 slots.
    request->headers[request->numHeaders] = nullptr;
    return 1;
}

}  // namespace

// Does not test its arguments for null, so callers must do that first. The log line comes before
// the room check, so a refused header is logged as well.
int htrequestAddHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value,
                            size_t valueLen)
{
    htrequestLogSetHeader(name, value);
    if (!roomForHeader(request)) return 0;
    HTHeader* header = htheaderCreateKeyedLen(name, nameLen, key, value, valueLen, request->pool);
    if (header == nullptr) return 0;
    return pushHeader(request, header, key);
}

int htrequestAddHeaderRef(HTRequest* request, const char* name, uint64_t key, const char* value)
{
    if (request == nullptr || name == nullptr || value == nullptr) return 0;
    htrequestLogSetHeader(name, value);
    if (!roomForHeader(request)) return 0;
    auto* header = static_cast<HTHeader*>(mpoolAlloc(request->pool, sizeof(HTHeader)));
    if (header == nullptr) return 0;
    // Nothing writes through a header's texts; a setter puts a pool copy
    // in their place.
    header->name = const_cast<char*>(name);
    header->value = const_cast<char*>(value);
    // The key must belong to this very name: the request writer takes the name's length from a
    // nonzero key instead of measuring it.
    header->nameKey = key;
    return pushHeader(request, header, key);
}

int htrequestAppendHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value,
                               size_t valueLen)
{
    if (request == nullptr || name == nullptr || value == nullptr) return 0;
    // Reports success although nothing is added, so a result of 1 does not prove that the header
    // is in the list.
    if (htrequestIsConnectionHeader(name, key)) return 1;
    return htrequestAddHeaderKeyed(request, name, nameLen, key, value, valueLen);
}

int htrequestSetHeaderLen(HTRequest* request, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    if (name == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    if (request == nullptr || value == nullptr) return 0;
    // Computed once and shared by the "Connection" rule, the duplicate test and the new header.
    const uint64_t key = htheaderNameKey(name, nameLen);
    if (htrequestIsConnectionHeader(name, key)) return 1;
    // A duplicate also counts as success; it returns before the log line and before the room
    // check, so it works on a full request too.
    if (isDuplicateHeaderKeyed(request, name, key, value)) return 1;
    return htrequestAddHeaderKeyed(request, name, nameLen, key, value, valueLen);
}
