// esiRequest: the ESI processor's state of one client request: the stack
// of URLs being fetched (the page at the bottom, each include above the
// URL that contains it), the conditional-request state, the cache ID of
// the last lookup, the core request handles and the responses obtained.
// It belongs to the thread that serves the request; nothing in it is
// shared.
#pragma once
#include <ctime>

#include "esiList.h"
#include "esiUrl.h"
#include "esiUtil.h"

struct ESI_Response;
struct ESI_Assembly;

struct ESI_Request {
    ESI_boolean byPassESI;  // the answer is passed through unchanged
    time_t ifModSince;      // If-Modified-Since: 0 absent, -1 unparsable
    ESI_boolean shouldCopyHeaders;
    ESI_boolean shouldSend304;
    ESI_Url* origUrl;          // the client's URL (owned)
    ESI_List* urlStack;        // ESI_Url*, the current one at the head
    ESI_List* responses;       // ESI_Response*, in the order obtained; released with the request
    char* cacheId;             // owned; from the last cache lookup
    void* cbArg;               // the core request used for exchanges now
    void* origCbArg;           // the client's request, once an include replaced cbArg
    void* nestCbArg;           // the duplicate used for nested includes
    ESI_boolean ETagsPresent;  // If-Match or If-None-Match was sent
    ESI_Assembly* assembly;    // the pairing of includes with their responses (owned)
};

ESI_Request* esiRequestCreate(void* cbArg);
void esiRequestDestroy(ESI_Request* request);

// Pushes an include's URL; when the current URL has a query string the
// include inherits it (the container's parameters first) through a new
// URL owned by the stack.  The URL now current, or null.
ESI_Url* esiRequestPushUrl(ESI_Request* request, ESI_Url* url);
void esiRequestPopUrl(ESI_Request* request);

ESI_Url* esiRequestGetUrl(const ESI_Request* request);
const char* esiRequestGetFullUrl(const ESI_Request* request);
const char* esiRequestGetUrlPath(const ESI_Request* request);
const char* esiRequestGetQueryString(const ESI_Request* request);
const char* esiRequestGetQueryValue(const ESI_Request* request, const char* name);

// Through the request callbacks on the current handle (cbArg).
const char* esiRequestGetHeader(const ESI_Request* request, const char* name);
const char* esiRequestGetCookie(const ESI_Request* request, const char* name);
// Cookies of that name, compared without case (0 without the callback).
int esiRequestGetCookieCount(const ESI_Request* request, const char* name);
const char* esiRequestGetMethod(const ESI_Request* request);
const char* esiRequestGetScheme(const ESI_Request* request);

// Takes ownership of id and frees the previous one.
void esiRequestPutCacheId(ESI_Request* request, char* id);
// Hands the cache ID to the caller and clears the field.
char* esiRequestTakeCacheId(ESI_Request* request);
const char* esiRequestGetCacheId(const ESI_Request* request);

ESI_boolean esiRequestGetByPassESI(const ESI_Request* request);
void esiRequestSetByPassESI(ESI_Request* request, ESI_boolean value);
ESI_boolean esiRequestGetShouldCopyHeaders(const ESI_Request* request);
void esiRequestSetShouldCopyHeaders(ESI_Request* request, ESI_boolean value);
ESI_boolean esiRequestGetShouldSend304(const ESI_Request* request);
void esiRequestSetShouldSend304(ESI_Request* request, ESI_boolean value);
ESI_boolean esiRequestGetETagsPresent(const ESI_Request* request);
time_t esiRequestGetIfModSince(const ESI_Request* request);
void* esiRequestGetCbArg(const ESI_Request* request);
void esiRequestSetCbArg(ESI_Request* request, void* cbArg);
void* esiRequestGetOrigCbArg(const ESI_Request* request);
void esiRequestSetOrigCbArg(ESI_Request* request, void* cbArg);
void* esiRequestGetNestCbArg(const ESI_Request* request);
void esiRequestSetNestCbArg(ESI_Request* request, void* cbArg);

// The recorded responses in order; the iterator is the caller's.
ESI_List* esiRequestGetResponses(ESI_Request* request);
ESI_Response* esiRequestGetFirstResponse(ESI_Request* request, void** iterator);
ESI_Response* esiRequestGetNextResponse(ESI_Request* request, void** iterator);
