// esiRequest: per-request ESI state and its URL stack.
#include "esiRequest.h"

#include <cstdlib>

#include "esiResponse.h"

namespace {

// A null URL, a null query string and an empty one all count as no query. Push and pop both decide
// who owns a URL by this test, so the two must keep using the same one.
bool hasQuery(const ESI_Url* url) { return url && url->queryString && *url->queryString; }

// Adapts esiResponseRelease to the void* destructor that the response list calls for its elements.
void releaseResponse(void* response) { esiResponseRelease(static_cast<ESI_Response*>(response)); }

// Takes the raw handle, not an ESI_Request, because esiRequestCreate reads headers before the
// request object exists.
const char* headerOf(void* cbArg, const char* name)
{
    ESI_CallBacks* cb = esiCb();
    return cb && cb->request.getHeader && cbArg ? cb->request.getHeader(cbArg, name) : nullptr;
}

}  // namespace

ESI_Request* esiRequestCreate(void* cbArg)
{
    esiDebug("ESI: esiRequestCreate");
    ESI_CallBacks* cb = esiCb();
    if (!cb || !cbArg) return nullptr;
    ESI_Url* url = esiUrlCreate(cb->request.getURL(cbArg), cb->request.getQueryString(cbArg), headerOf(cbArg, "Host"));
    if (!url) return nullptr;
    // Zeroed memory leaves cacheId, assembly, origCbArg and nestCbArg null, so esiRequestDestroy
    // can tell what was never set.
    ESI_Request* r = static_cast<ESI_Request*>(calloc(1, sizeof(ESI_Request)));
    if (!r) {
        esiError("ESI: esiRequestCreate: malloc failure");
        // No request owns the URL yet, so it is destroyed directly; later failures leave that to
        // esiRequestDestroy through origUrl.
        esiUrlDestroy(url);
        return nullptr;
    }
    r->byPassESI = 1;
    const char* ims = headerOf(cbArg, "If-Modified-Since");
    r->ifModSince = ims ? static_cast<time_t>(esiParseDate(ims)) : 0;
    // Only the presence of either header is recorded, not its value.
    r->ETagsPresent = headerOf(cbArg, "If-Match") || headerOf(cbArg, "If-None-Match");
    r->shouldCopyHeaders = 1;
    r->shouldSend304 = 0;
    r->origUrl = url;
    // The stack gets no destructor because its URLs have different owners: some belong to the
    // stack, others to whoever pushed them. esiRequestPopUrl sorts them out.
    r->urlStack = esiListCreate(nullptr, nullptr);
    r->responses = esiListCreate(nullptr, releaseResponse);
    r->cbArg = cbArg;
    // The client's URL is now both origUrl and the bottom of the stack, but it is destroyed only
    // through origUrl.
    if (!r->urlStack || !r->responses || !esiListAddHead(r->urlStack, url)) {
        esiRequestDestroy(r);
        return nullptr;
    }
    esiDebug("ESI: esiRequestCreate: success");
    return r;
}

void esiRequestDestroy(ESI_Request* request)
{
    if (!request) return;
    esiDebug("ESI: esiRequestUrlStackDestroy");
    while (esiListGetCount(request->urlStack) > 0) esiRequestPopUrl(request);
    // Must come after the pops: each pop reads the query string of the URL beneath, and the lowest
    // of those is origUrl.
    esiUrlDestroy(request->origUrl);
    esiListDestroy(request->urlStack);
    esiAssemblyDestroy(request->assembly);
    esiListDestroy(request->responses);
    free(request->cacheId);
    // Only the nested duplicate is ended here; cbArg and origCbArg are left alone.
    if (request->nestCbArg) {
        ESI_CallBacks* cb = esiCb();
        if (cb && cb->request.esiStreamEnd) cb->request.esiStreamEnd(request->nestCbArg);
    }
    free(request);
}

// Use the returned URL, which may not be the one passed in. Onto a container with query "a=1", an
// include with "b=2" is pushed as a new URL with "a=1&b=2", and the caller still owns its own.
// Without a container query the caller's URL itself goes on the stack, so it must outlive its stay
// there. On null the stack is unchanged.
ESI_Url* esiRequestPushUrl(ESI_Request* request, ESI_Url* url)
{
    if (!request || !url) return nullptr;
    ESI_Url* current = esiRequestGetUrl(request);
    ESI_Url* pushed = url;
    if (hasQuery(current)) {
        char* query = esiStrJoin(current->queryString, '&', url->queryString);
        pushed = query ? esiUrlCreate(url->path, query, url->host) : nullptr;
        free(query);
        if (!pushed) return nullptr;
        if (!esiListAddHead(request->urlStack, pushed)) {
            // Nothing else refers to the built URL, so it would leak if the list did not take it.
            esiUrlDestroy(pushed);
            return nullptr;
        }
    } else if (!esiListAddHead(request->urlStack, pushed)) {
        return nullptr;
    }
    ESI_Esc e;
    esiDetail("ESI: esiRequestPushUrl: '%s'", e(pushed->full));
    return pushed;
}

// Ownership is worked out after the removal, when the current URL is again the one that was
// current at the push. Its query string must therefore not change in between. Popping the last URL
// leaves no container, so origUrl is not destroyed here.
void esiRequestPopUrl(ESI_Request* request)
{
    if (!request || esiListGetCount(request->urlStack) == 0) return;
    ESI_Url* removed = static_cast<ESI_Url*>(esiListRemoveHead(request->urlStack));
    {
        ESI_Esc e;
        // Logged before the URL may be destroyed below.
        esiDetail("ESI: esiRequestPopUrl: '%s'", e(removed ? removed->full : nullptr));
    }
    // A URL pushed onto a container with a query string was built by the
    // push and belongs to the stack.
    if (hasQuery(esiRequestGetUrl(request))) esiUrlDestroy(removed);
}

ESI_Url* esiRequestGetUrl(const ESI_Request* request)
{
    return request ? static_cast<ESI_Url*>(esiListGetObj(esiListGetHead(request->urlStack))) : nullptr;
}

// These getters follow the top of the stack, so while an include is pushed they describe the
// include and not the client's page.
const char* esiRequestGetFullUrl(const ESI_Request* request) { return esiUrlGetFull(esiRequestGetUrl(request)); }
const char* esiRequestGetUrlPath(const ESI_Request* request) { return esiUrlGetPath(esiRequestGetUrl(request)); }
const char* esiRequestGetQueryString(const ESI_Request* request)
{
    return esiUrlGetQueryString(esiRequestGetUrl(request));
}
const char* esiRequestGetQueryValue(const ESI_Request* request, const char* name)
{
    return esiUrlGetQueryValue(esiRequestGetUrl(request), name);
}

// Reads through cbArg, so after esiRequestSetCbArg the answer comes from the new handle.
const char* esiRequestGetHeader(const ESI_Request* request, const char* name)
{
    return request ? headerOf(request->cbArg, name) : nullptr;
}

const char* esiRequestGetCookie(const ESI_Request* request, const char* name)
{
    ESI_CallBacks* cb = esiCb();
    return request && cb && cb->request.getCookie ? cb->request.getCookie(request->cbArg, name) : nullptr;
}

int esiRequestGetCookieCount(const ESI_Request* request, const char* name)
{
    ESI_CallBacks* cb = esiCb();
    return request && cb && cb->request.getCookieCount ? cb->request.getCookieCount(request->cbArg, name) : 0;
}

const char* esiRequestGetMethod(const ESI_Request* request)
{
    ESI_CallBacks* cb = esiCb();
    return request && cb && cb->request.getMethod ? cb->request.getMethod(request->cbArg) : nullptr;
}

const char* esiRequestGetScheme(const ESI_Request* request)
{
    ESI_CallBacks* cb = esiCb();
    return request && cb && cb->request.getScheme ? cb->request.getScheme(request->cbArg) : nullptr;
}

// The caller gives up id in every case, even with a null request. It must not be the string
// already stored, which is freed first.
void esiRequestPutCacheId(ESI_Request* request, char* id)
{
    if (!request) {
        free(id);
        return;
    }
    free(request->cacheId);
    request->cacheId = id;
}

char* esiRequestTakeCacheId(ESI_Request* request)
{
    if (!request) return nullptr;
    char* id = request->cacheId;
    // Cleared so that neither a later put nor esiRequestDestroy frees the string the caller now
    // has to free.
    request->cacheId = nullptr;
    return id;
}

// The string is borrowed: the next put or esiRequestDestroy frees it.
const char* esiRequestGetCacheId(const ESI_Request* request) { return request ? request->cacheId : nullptr; }

// Generates a getter that gives zero or null for a null request and a setter that ignores one. The
// setters only assign: a handle that is replaced is not ended, and esiRequestDestroy ends just the
// nestCbArg it finds at that time.
#define ESI_REQUEST_FIELD(Type, getter, setter, field)                                                                 \
    Type getter(const ESI_Request* r) { return r ? r->field : static_cast<Type>(0); }                                  \
    void setter(ESI_Request* r, Type v)                                                                                \
    {                                                                                                                  \
        if (r) r->field = v;                                                                                           \
    }

ESI_REQUEST_FIELD(ESI_boolean, esiRequestGetByPassESI, esiRequestSetByPassESI, byPassESI)
ESI_REQUEST_FIELD(ESI_boolean, esiRequestGetShouldCopyHeaders, esiRequestSetShouldCopyHeaders, shouldCopyHeaders)
ESI_REQUEST_FIELD(ESI_boolean, esiRequestGetShouldSend304, esiRequestSetShouldSend304, shouldSend304)
ESI_REQUEST_FIELD(void*, esiRequestGetCbArg, esiRequestSetCbArg, cbArg)
ESI_REQUEST_FIELD(void*, esiRequestGetOrigCbArg, esiRequestSetOrigCbArg, origCbArg)
ESI_REQUEST_FIELD(void*, esiRequestGetNestCbArg, esiRequestSetNestCbArg, nestCbArg)

#undef ESI_REQUEST_FIELD

ESI_boolean esiRequestGetETagsPresent(const ESI_Request* request) { return request ? request->ETagsPresent : 0; }
// A null request gives 0, the same as an absent header.
time_t esiRequestGetIfModSince(const ESI_Request* request) { return request ? request->ifModSince : 0; }

ESI_List* esiRequestGetResponses(ESI_Request* request) { return request ? request->responses : nullptr; }

// The iterator holds the current list element, so that element must stay in the list until the
// next call has moved on from it.
ESI_Response* esiRequestGetFirstResponse(ESI_Request* request, void** iterator)
{
    if (!request || !iterator) return nullptr;
    ESI_ListEle* e = esiListGetHead(request->responses);
    *iterator = e;
    return static_cast<ESI_Response*>(esiListGetObj(e));
}

ESI_Response* esiRequestGetNextResponse(ESI_Request* request, void** iterator)
{
    // A null iterator marks the end, so calling again after the last response keeps returning
    // null.
    if (!request || !iterator || !*iterator) return nullptr;
    ESI_ListEle* e = esiListGetNext(static_cast<ESI_ListEle*>(*iterator));
    *iterator = e;
    return static_cast<ESI_Response*>(esiListGetObj(e));
}
