// esiUrl: URL parsing for the ESI processor.
#include "esiUrl.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "esiUtil.h"

namespace {

// Turns a URL and an optional separate query string into an ESI_Url whose path and parameters
// point into private working copies, which parsing cuts up with terminators. esiUrlCreate checks
// the bytes, builds the full strings, then finds the path and fills the parameter list; the
// getters only read the result. The one piece of shared state is the process-wide flag below,
// which esiUrlGetFull reads on each call, so a change also affects URLs that already exist.
std::atomic<int> cacheidFull {0};

// Frees the record alone: its name and value pointers lead into urlWork or queryWork, which
// esiUrlDestroy frees itself.
void parmDestroy(void* p) { free(p); }

// Splits text (modified in place) into parameters: the name runs to the
// next '=', the value to the next '&'.
bool parseQuery(ESI_Url* url, char* text)
{
    char* p = text;
    while (*p) {
        ESI_QueryParm* parm = static_cast<ESI_QueryParm*>(esiMalloc(sizeof(ESI_QueryParm)));
        if (!parm) return false;
        parm->name.ptr = p;
        // The search does not stop at '&', so "a&b=1" yields a single parameter named "a&b" with
        // the value "1".
        char* eq = strchr(p, '=');
        if (!eq) {
            // Without another '=' the rest of the text is the name, and the value points at its
            // terminator: an empty string, not null.
            parm->name.len = static_cast<int>(strlen(p));
            p += parm->name.len;
            parm->value.ptr = p;
            parm->value.len = 0;
        } else {
            *eq = '\0';
            parm->name.len = static_cast<int>(eq - p);
            char* value = eq + 1;
            char* amp = strchr(value, '&');
            if (amp) {
                *amp = '\0';
                // After a trailing '&', as in "a=1&", p stands on the terminator and the loop ends
                // without adding an empty parameter.
                p = amp + 1;
            } else {
                p = value + strlen(value);
            }
            parm->value.ptr = value;
            parm->value.len = static_cast<int>(strlen(value));
        }
        if (!esiListAddTail(url->queryParms, parm)) return false;
    }
    return true;
}

bool urlBytesValid(const char* text)
{
    // The bytes are compared as unsigned, so that 0x80 and above pass; as signed values they would
    // be negative and count as control bytes.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

bool setQuery(ESI_Url* url, const char* query)
{
    url->queryString = esiStrDup(query);
    if (!url->queryString) return false;
    url->queryStringLen = static_cast<int>(strlen(query));
    return true;
}

}  // namespace

ESI_Url* esiUrlCreate(const char* URL, const char* queryString, const char* Host)
{
    if (!URL) {
        esiError("ESI: esiUrlCreate: null URL");
        return nullptr;
    }
    {
        ESI_Esc eu, eq;
        esiDebug("ESI: esiUrlCreate: URL='%s'; query string='%s'", eu(URL), eq(queryString));
    }
    // A URL becomes part of a request line sent to a back end: blanks and
    // control bytes would split or extend that request.
    if (!urlBytesValid(URL) || (queryString && !urlBytesValid(queryString))) {
        esiError("ESI: esiUrlCreate: failed to create URL");
        return nullptr;
    }
    // Zeroed memory lets esiUrlDestroy clean up a half-built URL, because strings not yet created
    // are null.
    ESI_Url* url = static_cast<ESI_Url*>(calloc(1, sizeof(ESI_Url)));
    if (!url) {
        esiError("ESI: esiUrlCreate: failed to create URL");
        return nullptr;
    }
    bool ok = true;
    url->full = esiStrJoin(URL, '?', queryString && *queryString ? queryString : nullptr);
    url->urlWork = esiStrDup(URL);
    url->queryParms = esiListCreate(nullptr, parmDestroy);
    // Only the pointer is kept, so the caller's string must outlive the URL.
    url->host = Host;
    {
        ESI_Esc eh;
        esiDebug("ESI: esiUrlCreate: url->host= %s", Host ? eh(Host) : "NULL");
    }
    if (!url->full || !url->urlWork || !url->queryParms) ok = false;
    if (ok && Host) {
        // Encoding the host keeps its own colons apart from the joining one: host "h:80" and full
        // "/p" give "h%3A80:/p".
        char* host = esiCacheIdEncode(Host);
        url->hostFull = host ? esiStrJoin(host, ':', url->full) : nullptr;
        free(host);
        if (!url->hostFull) ok = false;
    }
    if (ok) {
        char* path = url->urlWork;
        bool complete = false;
        if (strncmp(path, "http://", 7) == 0) {
            char* slash = strchr(path + 7, '/');
            if (!slash) {
                // With no slash after the authority the path is the empty string at the end of
                // urlWork, and the query step is skipped.
                path += strlen(path);
                esiDebug("ESI: esiUrlCreate: empty path");
                complete = true;
            } else {
                path = slash;
            }
        }
        url->path = path;
        if (!complete) {
            char* q = strchr(path, '?');
            if (q) {
                *q = '\0';
                // setQuery has to copy the text before parseQuery writes terminators into it; in
                // the other order queryString would end at the first '='. For "/a?" queryString is
                // empty but not null, and there are no parameters.
                ok = setQuery(url, q + 1) && parseQuery(url, q + 1);
            } else if (queryString && *queryString) {
                // parseQuery writes into its text and the parameters keep pointing there, so the
                // caller's const string needs a copy that lives as long as the URL.
                url->queryWork = esiStrDup(queryString);
                ok = url->queryWork && setQuery(url, queryString) && parseQuery(url, url->queryWork);
            }
        }
    }
    if (!ok) {
        esiError("ESI: esiUrlCreate: failed to create URL");
        esiUrlDestroy(url);
        return nullptr;
    }
    esiDebug("ESI: esiUrlCreate: success");
    return url;
}

void esiUrlDestroy(ESI_Url* url)
{
    if (!url) return;
    {
        ESI_Esc e;
        esiDebug("ESI: esiUrlDestroy: '%s'", e(url->full));
    }
    esiListDestroy(url->queryParms);
    free(url->full);
    free(url->hostFull);
    free(url->queryString);
    free(url->urlWork);
    free(url->queryWork);
    free(url);
}

const char* esiUrlGetFull(const ESI_Url* url)
{
    if (!url) return nullptr;
    // The string returned belongs to the URL and is valid until esiUrlDestroy.
    const char* full = cacheidFull.load(std::memory_order_relaxed) && url->hostFull ? url->hostFull : url->full;
    ESI_Esc e;
    esiDebug("ESI: cacheURL: '%s'", e(full));
    return full;
}

const char* esiUrlGetPath(const ESI_Url* url) { return url ? url->path : nullptr; }
const char* esiUrlGetQueryString(const ESI_Url* url) { return url ? url->queryString : nullptr; }
int esiUrlGetQueryStringLen(const ESI_Url* url) { return url ? url->queryStringLen : 0; }
const char* esiUrlGetHost(const ESI_Url* url) { return url ? url->host : nullptr; }

// With a count the whole list is walked, without one the walk stops at the first match; either way
// the first value is returned. For "id=1&ID=2" and the name "id" that is "1" with a count of 2.
const char* esiUrlGetQueryValueCount(const ESI_Url* url, const char* name, int* count)
{
    if (count) *count = 0;
    if (!url || !name) return nullptr;
    const char* value = nullptr;
    for (ESI_ListEle* e = esiListGetHead(url->queryParms); e; e = esiListGetNext(e)) {
        const ESI_QueryParm* p = static_cast<const ESI_QueryParm*>(esiListGetObj(e));
        // Names are C strings here, since parseQuery put a terminator where the '=' stood or let
        // the name run to the end of the text.
        if (strcasecmp(p->name.ptr, name) != 0) continue;
        if (!value) value = p->value.ptr;
        if (!count) break;
        ++*count;
    }
    return value;
}

const char* esiUrlGetQueryValue(const ESI_Url* url, const char* name)
{
    return esiUrlGetQueryValueCount(url, name, nullptr);
}

bool esiUrlIsPlainPath(const char* url, int* hash)
{
    // The bytes that end the scan: the terminator, blanks and control
    // bytes, DEL and '?'.
    static constexpr auto kStop = [] {
        // The table is built at compile time and includes byte 0, so one lookup per byte also
        // detects the end of the string.
        std::array<bool, 256> stop {};
        for (int c = 0; c <= 0x20; ++c) stop[static_cast<size_t>(c)] = true;
        stop[0x7F] = true;
        stop['?'] = true;
        return stop;
    }();
    if (!url || *url != '/') return false;
    const char* p = url;
    if (!hash) {
        while (!kStop[static_cast<unsigned char>(*p)]) ++p;
        return *p == '\0';
    }
    // Unsigned arithmetic wraps on overflow, and the signed char cast gives the same hash whether
    // plain char is signed or not. The result must stay equal to esiHashCompute. For "/a" it is 47
    // * 33 + 97 = 1648.
    unsigned int h = 0;
    for (; !kStop[static_cast<unsigned char>(*p)]; ++p)
        h = h * 33u + static_cast<unsigned int>(static_cast<signed char>(*p));
    // On a refused URL *hash is left untouched.
    if (*p != '\0') return false;
    *hash = static_cast<int>(h);
    return true;
}

bool esiUrlQueryValid(const char* queryString) { return !queryString || urlBytesValid(queryString); }

int esiCacheidUrlFullInit(int flag)
{
    esiDebug("ESI: esiCacheidFullInit");
    // Relaxed order is enough, as the flag publishes no other data.
    cacheidFull.store(flag ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

int esiCacheidUrlFull() { return cacheidFull.load(std::memory_order_relaxed); }
