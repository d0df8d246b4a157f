// cv_affinity_parse: cutting session texts out of a URL and clone IDs out
// of a session text, and the masked form of session IDs for log lines.
#include <cstring>

#include "cv_list.h"
#include "cv_log.h"
#include "cv_select.h"
#include "lib_mpool.h"

// Cuts session texts and clone IDs apart and hides session IDs in what is logged about them.
// corvidParseSessionID cuts its input in place and lists pointers into it, so that text must be
// writable and must outlive the list. corvidParseCloneIDs leaves its input alone and lists copies
// made in the pool. Both pass the incoming text through corvidMaskSessionText before logging it. A
// null result from the session parser can mean no match, null input or a failed allocation.
CVList* corvidParseSessionID(DVMemPool* pool, char* parseString, const char* tagValue)
{
    (void)pool;  // the texts stay in parseString, which the caller copied into the pool
    if (!parseString || !tagValue || !*tagValue) return nullptr;
    char masked[CV_LOG_ESCAPE_MAX];
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidParseSessionID: Parsing session id from '%s'",
                 corvidMaskSessionText(masked, sizeof masked, parseString, tagValue, ':'));
    size_t tagLen = strlen(tagValue);
    CVList* list = nullptr;
    char* p = parseString;
    while (p && *p) {
        char* occ = strstr(p, tagValue);
        if (!occ) break;
        char* eq = strchr(occ, '=');
        char* semi = strchr(occ, ';');
        // Only a tag with '=' right behind it counts; after any other occurrence the scan moves on
        // past the next ';'. With tag "sid", "sid=A1:c1;sid=B2:c2" gives "sid=A1:c1" and then
        // "sid=B2:c2".
        if (eq == occ + tagLen) {
            if (semi) *semi = '\0';
            if (!list) {
                list = listCreate();
                if (!list) {
                    if (CV_LOG_ON(CV_LOG_ERROR))
                        logError(cvLog,
                                 "lib_htrequest: htrequestGetCookieValue: failed to create "
                                 "list for %s sessions",
                                 tagValue);
                    return nullptr;
                }
            }
            if (!listAddToTail(list, occ)) {
                listDestroy(list);
                return nullptr;
            }
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidParseSessionID: Parsed session id '%s'",
                         corvidMaskSessionText(masked, sizeof masked, occ, tagValue, ':'));
        }
        if (!semi) break;
        p = semi + 1;
    }
    if (!list && CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidParseSessionID: No session found for %s", tagValue);
    return list;
}

// Each separator opens one clone ID that runs to the next separator or the end, so "0001:c1:c2*x"
// with ':' gives "c1" and "c2". Text without a separator gives an empty list, while null means
// null input or a failed allocation.
CVList* corvidParseCloneIDs(DVMemPool* pool, const char* parseString, char cloneSeparator)
{
    if (!parseString) return nullptr;
    char masked[CV_LOG_ESCAPE_MAX];
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidParseCloneID: Parsing clone ids from '%s'",
                 corvidMaskSessionText(masked, sizeof masked, parseString, nullptr, cloneSeparator));
    CVList* list = listCreate();
    if (!list) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: corvidParseCloneID: Failed to allocate space for clone id "
                     "from pool");
        return nullptr;
    }
    const char* sep = strchr(parseString, cloneSeparator);
    while (sep) {
        const char* start = sep + 1;
        const char* next = strchr(start, cloneSeparator);
        size_t len = next ? static_cast<size_t>(next - start) : strlen(start);
        // The star is looked for only within this piece: "c2*x" shrinks from 4 characters to 2.
        const char* star = static_cast<const char*>(memchr(start, '*', len));
        if (star) len = static_cast<size_t>(star - start);
        // The limit keeps len + 1 inside the int32_t that the pool takes; a longer piece is
        // handled like a failed allocation.
        char* id = len < 0x7ffffff0u ? static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(len + 1))) : nullptr;
        if (!id || !listAddToTail(list, id)) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_common: corvidParseCloneID: Failed to allocate space for clone "
                         "id from pool");
            listDestroy(list);
            return nullptr;
        }
        memcpy(id, start, len);
        id[len] = '\0';
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char esc[256];
            logDebug(cvLog, "cv_common: corvidParseCloneID: Adding clone id '%s'", logEscape(esc, sizeof esc, id));
        }
        sep = next;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidParseCloneID: Returning list of clone ids");
    return list;
}

namespace {

// Bounded writer into a fixed buffer; text beyond the end is dropped.
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;
    void put(char c)
    {
        // One byte stays free for the terminator that finish() writes.
        if (len + 1 < size) buf[len++] = c;
    }
    void put(const char* s, size_t n)
    {
        for (size_t i = 0; i < n; i++) put(s[i]);
    }
    void finish() { buf[len < size ? len : size - 1] = '\0'; }
};

// One session value [v, end): the session ID proper (up to the first
// separator) is hidden, the clone IDs after it are kept.
void maskValue(Out& out, const char* v, const char* end, char sep, bool trace)
{
    const char* idEnd = v;
    while (idEnd < end && *idEnd != sep) idEnd++;
    size_t idLen = static_cast<size_t>(idEnd - v);
    if (trace) {
        // At trace level a quarter of the ID is shown, at most 4 characters: an ID of 12 shows 3,
        // one of 40 shows 4, and one shorter than 4 shows none.
        size_t show = idLen / 4;
        if (show > 4) show = 4;
        out.put(v, show);
    }
    if (idLen > 0) out.put("***", 3);
    out.put(idEnd, static_cast<size_t>(end - idEnd));
}

}  // namespace

// Without a tag the whole text is one session value; with a tag only the values behind "tag=" are
// masked and the rest is copied. At trace level off, "sid=A1:c1;x=2" becomes "sid=***:c1;x=2".
const char* corvidMaskSessionText(char* buf, size_t size, const char* text, const char* tag, char cloneSeparator)
{
    if (!buf || size == 0) return "";
    if (!text) return logEscape(buf, size, nullptr);
    char tmp[CV_LOG_ESCAPE_MAX];
    Out out {tmp, sizeof tmp};
    bool trace = CV_LOG_ON(CV_LOG_TRACE);
    size_t textLen = strlen(text);
    if (!tag || !*tag) {
        maskValue(out, text, text + textLen, cloneSeparator, trace);
    } else {
        size_t tagLen = strlen(tag);
        const char* p = text;
        const char* end = text + textLen;
        while (p < end) {
            // The length test comes first so that p[tagLen] still lies inside the text.
            if (static_cast<size_t>(end - p) > tagLen && strncmp(p, tag, tagLen) == 0 && p[tagLen] == '=') {
                out.put(p, tagLen + 1);
                const char* v = p + tagLen + 1;
                const char* vEnd = v;
                while (vEnd < end && *vEnd != ';' && *vEnd != '?' && *vEnd != '&') vEnd++;
                maskValue(out, v, vEnd, cloneSeparator, trace);
                // The delimiter is left in place, and the next round copies it like ordinary text.
                p = vEnd;
            } else {
                out.put(*p++);
            }
        }
    }
    out.finish();
    return logEscape(buf, size, tmp);
}
