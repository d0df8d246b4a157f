// esiUrl: one parsed URL of the ESI processor: the page's URL or an
// include's.  The path and the query parameters point into working copies
// owned by the URL; nothing is percent-decoded.  A URL is not changed
// after creation, so the URLs of a cached response's includes can be read
// by many requests at once.
#pragma once
#include "esiList.h"

struct ESI_String {
    int len;
    char* ptr;
};

struct ESI_QueryParm {
    ESI_String name;
    ESI_String value;
};

struct ESI_Url {
    char* full;         // the URL, then "?" and the separate query string when one was given
    char* path;         // into urlWork: without query and, for "http://" URLs, without scheme and authority
    char* queryString;  // owned copy, or null
    int queryStringLen;
    ESI_List* queryParms;  // ESI_QueryParm*, in order
    char* urlWork;
    char* queryWork;
    const char* host;  // not owned; null for include URLs
    char* hostFull;    // host (with '%' and ':' encoded), ':' and full; null without a host
};

// Null (with an error) for a null URL or on failure.  queryString is used
// only when the URL carries no '?'.
ESI_Url* esiUrlCreate(const char* URL, const char* queryString, const char* Host);
void esiUrlDestroy(ESI_Url* url);

// The full URL as the cache-ID rules see it: with esiCacheidFull the host,
// a colon and the full URL (just the full URL without a host).
const char* esiUrlGetFull(const ESI_Url* url);
const char* esiUrlGetPath(const ESI_Url* url);
const char* esiUrlGetQueryString(const ESI_Url* url);
int esiUrlGetQueryStringLen(const ESI_Url* url);
const char* esiUrlGetHost(const ESI_Url* url);
// The value of the first parameter whose name equals `name` without regard
// to case, or null.
const char* esiUrlGetQueryValue(const ESI_Url* url, const char* name);
// As esiUrlGetQueryValue; *count receives the number of parameters of
// that name (compared without case).
const char* esiUrlGetQueryValueCount(const ESI_Url* url, const char* name, int* count);

// True for a URL that esiUrlCreate takes as a path as it stands: it
// begins with '/', carries no '?' and no byte that it refuses.  *hash
// (when true and hash is not null) receives esiHashCompute of it, worked
// out on the way.
bool esiUrlIsPlainPath(const char* url, int* hash);
// True for a separate query string that esiUrlCreate accepts (null too).
bool esiUrlQueryValid(const char* queryString);

// Sets whether full URLs in cache IDs carry the host.  0.
int esiCacheidUrlFullInit(int flag);
int esiCacheidUrlFull();
