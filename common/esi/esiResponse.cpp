// esiResponse: fetching, caching, assembling and writing responses.
#include "esiResponse.h"

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiRule.h"

// One response as this request uses it: the include elements of a shared
// (possibly cached) response are paired with the responses obtained for
// them here, never in the response itself.
struct ESI_AssemblyNode {
    // Borrowed: destroying a node leaves its response alone. The reference belongs to the
    // request's list of responses, so that list must outlive any use of the node.
    ESI_Response* response;
    // Indexed by include elements alone, in element order. With the elements buffer, include A,
    // buffer, include B, parts[0] belongs to A and parts[1] to B.
    std::vector<ESI_AssemblyNode*> parts;  // one per include element; null: failed with onerror="continue"
};

struct ESI_Assembly {
    // Owns the nodes; root and the parts vectors only point at them. Each node has its own
    // allocation, so those pointers stay valid when this vector grows during recursion. A node
    // whose includes failed also stays here until the assembly goes.
    std::vector<std::unique_ptr<ESI_AssemblyNode>> nodes;
    ESI_AssemblyNode* root = nullptr;
    // A request with a body, or a HEAD request, neither looks up nor
    // stores: a POST must reach the back end, a HEAD answer has no body.
    bool noLookup = false;
    bool noStore = false;
    // Besides barring the store, this keeps a body from being read from the back end or written to
    // the client.
    bool head = false;
};

namespace {

// The core's result codes used here.
constexpr int kClientError = 7;
// Returned when the back end's body breaks off during a pass-through, after the headers have
// already gone out.
constexpr int kServerIoError = 11;
// The longest slice handed to one body write.
constexpr int64_t kMaxWrite = 1 << 30;

// Null until esiResponseInit has run. The release store there pairs with the acquire load in
// cache(), so a thread that sees the pointer also sees the finished cache behind it.
std::atomic<ESI_Cache*> responseCache {nullptr};
std::atomic<int> enableToPassCookies {0};
// The last configured size, kept for esiResponseGetMaxSize; freeRoom asks the cache itself.
std::atomic<long> responseCacheMaxSize {0};
std::atomic<int64_t> maxBodySize {ESI_DEFAULT_MAX_BODY_SIZE};

ESI_Cache* cache() { return responseCache.load(std::memory_order_acquire); }
ESI_Response* R(void* obj) { return static_cast<ESI_Response*>(obj); }

// Copes with a half-filled header: processHeaders allocates it zeroed, and free() accepts the null
// left where a string copy failed.
void hdrDestroy(void* p)
{
    ESI_Hdr* h = static_cast<ESI_Hdr*>(p);
    if (!h) return;
    free(h->name);
    free(h->value);
    free(h);
}

void hdrInfoDestroy(ESI_HdrInfo* info)
{
    if (!info) return;
    free(info->message);
    esiListDestroy(info->hdrs);
    free(info);
}

void chunksDestroy(ESI_Chunk* c)
{
    // The link must be read before the chunk holding it is freed. The chunk's text lies in the
    // same allocation and goes with it.
    while (c) {
        ESI_Chunk* next = c->next;
        free(c);
        c = next;
    }
}

// Frees at once, without looking at refcnt. Call it directly only for a response that is not yet
// recorded with a request; anything recorded or cached may have other holders and goes through
// esiResponseRelease.
void responseDestroy(ESI_Response* r)
{
    esiDebug("ESI: esiResponseDestroy");
    free(r->cacheId);
    esiControlDestroy(r->ctrl);
    hdrInfoDestroy(r->hdrInfo);
    chunksDestroy(r->body);
    esiListDestroy(r->eles);
    free(r);
}

// --- the response cache's view of a response ---

const char* cacheKey(void* o) { return R(o)->cacheId; }
// Clamped because the cache counts in int: a size of 3000000000 is reported as 2147483647 instead
// of wrapping to a negative number.
int cacheSize(void* o) { return R(o)->size > INT_MAX ? INT_MAX : static_cast<int>(R(o)->size); }
ESI_List* cacheGroups(void* o) { return esiControlGetDependencies(R(o)->ctrl); }
ESI_Time cacheExpiration(void* o) { return static_cast<ESI_Time>(esiControlGetExpireTime(R(o)->ctrl)); }
void cacheIncr(void* o) { ++R(o)->refcnt; }
void cacheDecr(void* o)
{
    // A response starts with a count of 1 for the request that created it. If the cache adds one,
    // the count is 2, and the response lives until both have let go.
    if (--R(o)->refcnt < 1) responseDestroy(R(o));
}
ESI_CacheEle* cacheGetObject(void* o) { return R(o)->object; }
void cacheSetObject(void* o, ESI_CacheEle* ele) { R(o)->object = ele; }

// The cache's free room: maximum size minus current size.
long freeRoom()
{
    ESI_Cache* c = cache();
    // A snapshot only: it is taken before the response is stored, and the cache may fill or empty
    // in between. Without a cache there is no room at all.
    return c ? esiCacheGetMaxSize(c) - esiCacheGetCurSize(c) : 0;
}

// Gives 0 when no headers were kept, which is the case for a response that was not cacheable when
// its headers were processed. The callers here ask only about cache hits.
int statusOf(const ESI_Response* r) { return r && r->hdrInfo ? r->hdrInfo->status : 0; }

ESI_Assembly* assemblyOf(ESI_Request* request)
{
    // Created on first use and then kept with the request, so later calls for its includes share
    // the same nodes and flags. Null means that memory ran out.
    if (!request->assembly) request->assembly = new (std::nothrow) ESI_Assembly;
    return request->assembly;
}

// What the client's request allows: a lookup and a store of its page.
void assemblyInit(ESI_Request* request, ESI_Assembly* assembly)
{
    ESI_CallBacks* cb = esiCb();
    void* cbArg = request->cbArg;
    const char* method = cb->request.getMethod(cbArg);
    assembly->head = method && strcasecmp(method, "HEAD") == 0;
    const int length = cb->request.getContentLength ? cb->request.getContentLength(cbArg) : 0;
    // A chunked body announces no length, so the Transfer-Encoding header counts as a body too. A
    // POST of 12 bytes sets both flags; a plain HEAD leaves noLookup false and sets only noStore,
    // so it can still be answered from a cached page.
    assembly->noLookup = length > 0 || cb->request.getHeader(cbArg, "Transfer-Encoding") != nullptr;
    assembly->noStore = assembly->noLookup || assembly->head;
}

// Gives the handle's back-end connection up: its body was not read to the
// end, so it is not at a message boundary and must never be reused.
void dropConnection(void* cbArg)
{
    ESI_CallBacks* cb = esiCb();
    // The callback is optional; a core without it gets no notice here.
    if (cb && cb->response.killsocket) cb->response.killsocket(cbArg);
}

// Includes are fetched without the client's conditions and expectations:
// a fragment's 304 or 412 has no body to assemble, and an Expect would
// ride on a request without a body.
const char* const kIncludeStrippedHeaders[] = {
    "Content-Length", "Transfer-Encoding",   "If-Modified-Since", "If-None-Match",
    "If-Match",       "If-Unmodified-Since", "If-Range",          "Expect"};

// --- headers ---

// Cache-control carries no-cache="Set-Cookie": the page's cookie may not
// be cached.
bool setCookieNotCached(const char* cc)
{
    // The equals sign is part of the search, so a bare no-cache directive, which names no header,
    // does not match.
    const char* p = strcasestr(cc, "no-cache=");
    if (!p) return false;
    for (const char* s = strcasestr(p, "Set-cookie"); s; s = strcasestr(s + 1, "Set-cookie")) {
        // "Set-cookie" has ten letters, so s[10] is the character after the match, at worst the
        // terminating null. It must end the name: in no-cache="Set-Cookie" it is the quote and the
        // answer is true, while in "Set-Cookie2" it is '2' and the search goes on.
        const char c = s[10];
        if (c == ',' || c == '"' || c == ' ') return true;
    }
    return false;
}

int putCookieInRequest(void* cbArg, const char* value)
{
    // Attributes belong to the response side and are cut off at the first semicolon: "sid=42;
    // Path=/" becomes "sid=42". A value without a semicolon is taken whole.
    const char* semi = strchr(value, ';');
    const size_t len = semi ? static_cast<size_t>(semi - value) : strlen(value);
    std::unique_ptr<char, decltype(&free)> cookie(static_cast<char*>(esiMalloc(len + 1)), free);
    if (!cookie) return -1;
    memcpy(cookie.get(), value, len);
    cookie.get()[len] = '\0';
    if (esiLogOn(ESI_LEVEL_DEBUG)) {
        // The cookie's value is one user's secret: only its name is shown.
        const char* eq = strchr(cookie.get(), '=');
        const std::string name(cookie.get(), eq ? static_cast<size_t>(eq - cookie.get()) : strlen(cookie.get()));
        ESI_Esc e;
        esiDebug("ESI: esiResponsePutCookieInRequest: Cookie: '%s=%s'", e(name.c_str()), ESI_MASKED_VALUE);
    }
    return esiCb()->request.setCookie(cbArg, cookie.get()) != 0 ? -1 : 0;
}

// Walks the back end's headers once for two purposes: copying them into the response for later
// cache hits, when storeHeaders is set, and handling each Set-Cookie as the action says. On -1 the
// partly filled hdrInfo stays with the response and is freed with it.
int processHeaders(ESI_Request* request, ESI_Response* response, bool storeHeaders, ESI_SetCookieAction action)
{
    ESI_CallBacks* cb = esiCb();
    void* cbArg = request->cbArg;
    if (storeHeaders) {
        const char* message = cb->response.getMessage(cbArg);
        if (!message) {
            esiError("ESI: esiHdrInfoCreate: null response message");
            return -1;
        }
        ESI_HdrInfo* info = static_cast<ESI_HdrInfo*>(calloc(1, sizeof(ESI_HdrInfo)));
        if (!info) return -1;
        // Attached before it is filled, so that the early returns below leave it to
        // responseDestroy instead of losing it.
        response->hdrInfo = info;
        info->status = cb->response.getStatus(cbArg);
        info->message = esiStrDup(message);
        info->hdrs = esiListCreate(nullptr, hdrDestroy);
        if (!info->message || !info->hdrs) return -1;
    }
    // Read once, so that a change of the setting halfway cannot treat two cookies of one response
    // differently.
    const bool passCookies = enableToPassCookies.load(std::memory_order_relaxed) != 0;
    for (int i = 0;; ++i) {
        const char* value = nullptr;
        const char* name = cb->response.getHeaderAtIndex(cbArg, i, &value);
        if (!name) break;
        if (!value) value = "";
        // Already parsed into response->ctrl by responseAfterSend, so a cached copy of the header
        // is not needed.
        if (strcasecmp(name, "Surrogate-Control") == 0) continue;
        if (strcasecmp(name, "Set-Cookie") == 0) {
            bool keep = true;
            switch (action) {
            // Used for includes, and for a page whose Cache-control keeps the cookie out of the
            // cache. The cookie is dropped unless passing cookies is enabled; either way the
            // response stays cacheable.
            case SCA_IGNORE:
                if (!passCookies) {
                    esiDebug("ESI: esiResponseProcessHeaders: ignoring 'Set-Cookie: %s' in include response",
                             ESI_MASKED_VALUE);
                    keep = false;
                } else {
                    esiDebug("ESI: esiResponseProcessHeaders: placing 'Set-Cookie: %s' in include response",
                             ESI_MASKED_VALUE);
                }
                break;
            case SCA_DONT_CACHE:
                // The first cookie ends the copying for the rest of the loop. With the headers A,
                // Set-Cookie, B, only A has been copied, which does no harm because the cleared
                // flag also keeps the response out of the cache.
                storeHeaders = false;
                esiControlSetShouldCache(response->ctrl, 0);
                break;
            case SCA_ERROR:
                esiWarn("ESI: esiResponseProcessHeaders: found 'Set-Cookie: %s'", ESI_MASKED_VALUE);
                return -1;
            case SCA_NORMAL:
                break;
            }
            // The cookie goes onto the current handle. For the page this happens before
            // prepareInclude duplicates that handle for the first include, so the order of these
            // steps matters to the includes.
            if (keep && putCookieInRequest(cbArg, value) != 0) return -1;
            // A cookie is one user's: it is never stored with a response
            // that other users may be served from the cache.
            continue;
        }
        if (!storeHeaders) continue;
        ESI_Hdr* h = static_cast<ESI_Hdr*>(calloc(1, sizeof(ESI_Hdr)));
        if (!h) return -1;
        h->name = esiStrDup(name);
        h->value = esiStrDup(value);
        if (!h->name || !h->value) {
            // Not in the list yet, so nothing else would free it.
            hdrDestroy(h);
            return -1;
        }
        if (!esiListAddTail(response->hdrInfo->hdrs, h)) return -1;
    }
    return 0;
}

// --- body ---

// Reads the back end's body whole into one chunk.  0, or -1 when it broke
// off or grew past the ceiling (its connection is then given up).
int readBody(ESI_Response* response, void* cbArg)
{
    esiDebug("ESI: responseReadBody");
    ESI_CallBacks* cb = esiCb();
    const int64_t ceiling = esiResponseGetMaxBodySize();
    int64_t cap = 0;
    const int known = cb->response.getContentLength ? cb->response.getContentLength(cbArg) : -1;
    // Only a preset for the allocation. A missing, zero or too large length leaves cap at 0 and
    // the buffer grows as data arrives, so the announced length alone cannot cause an allocation
    // beyond the ceiling.
    if (known > 0 && known <= ceiling) cap = known;
    // Header and text share one block; the extra byte is for the terminating null and is not part
    // of cap.
    ESI_Chunk* chunk = static_cast<ESI_Chunk*>(malloc(sizeof(ESI_Chunk) + static_cast<size_t>(cap) + 1));
    if (!chunk) return -1;
    chunk->len = 0;
    chunk->next = nullptr;
    int pieces = 0;
    for (;;) {
        int n = 0;
        const char* piece = cb->response.readBody(cbArg, &n);
        if (!piece || n < 1) {
            // The callback's ending has two forms: a negative n is a body that broke off, while
            // null or 0 with no negative n is its regular end.
            if (n < 0) {
                esiError("ESI: esiResponseReadBody: the response body from the app server ended early");
                free(chunk);
                return -1;
            }
            break;
        }
        ++pieces;
        // Written as a subtraction so that it cannot overflow; chunk->len never exceeds the
        // ceiling. With a ceiling of 100 and 90 bytes read, a piece of 20 is refused because only
        // 10 are left.
        if (n > ceiling - chunk->len) {
            esiError("ESI: esiResponseReadBody: response body larger than %lld bytes; not processed",
                     static_cast<long long>(ceiling));
            free(chunk);
            dropConnection(cbArg);
            return -1;
        }
        if (chunk->len + n > cap) {
            // Doubling keeps the number of reallocations low. From cap 0 a first piece of 5000
            // bytes gives 4096, then 8192; from cap 1000, full, a further 500 bytes give 2000.
            int64_t want = cap > 0 ? cap : 4096;
            while (want < chunk->len + n) want *= 2;
            // Still large enough after the cut, since the test above has shown that the text
            // including this piece fits the ceiling.
            if (want > ceiling) want = ceiling;
            ESI_Chunk* grown =
                static_cast<ESI_Chunk*>(realloc(chunk, sizeof(ESI_Chunk) + static_cast<size_t>(want) + 1));
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            if (!grown) {
                esiError("ESI: esiResponseReadBody: malloc failure");
                free(chunk);
                dropConnection(cbArg);
                return -1;
            }
            // The block may have moved; the old pointer must not be used after this.
            chunk = grown;
            cap = want;
        }
        memcpy(esiChunkData(chunk) + chunk->len, piece, static_cast<size_t>(n));
        chunk->len += n;
    }
    // The null lies just past the text and is not counted in len.
    esiChunkData(chunk)[chunk->len] = '\0';
    response->body = chunk;
    // Set for an empty body too. It tells "read, and empty" from "not read", as with a HEAD, and
    // both processing and the length calculation depend on it.
    response->bodyRead = 1;
    // Catches bodies whose size was not known beforehand and which arrived in several pieces. They
    // are still assembled and sent, just not stored.
    if (pieces > 1 && chunk->len > freeRoom()) {
        esiDebug("ESI: esiResponseReadBody: response is too big to get cached |%lld|",
                 static_cast<long long>(chunk->len));
        esiControlSetShouldCache(response->ctrl, 0);
    }
    esiDebug("ESI: esiResponseReadBody: success");
    return 0;
}

int storeResponseToCache(ESI_Request* request, ESI_Response* response)
{
    esiDebug("ESI: storeResponseToCache");
    // Normally left on the request by the lookup that missed, and now taken over from it. Without
    // one, the rules in the response's Surrogate-Control are learned and yield the id.
    char* id = esiRequestTakeCacheId(request);
    if (!id) id = esiRulesAddAndGetCacheId(request, esiControlGetRules(response->ctrl));
    if (!id) {
        esiError("ESI: storeResponseToCache: unable to determine cache id");
        return -1;
    }
    free(response->cacheId);
    // Must be set before the store, because the cache reads its key from here through cacheKey.
    // The response owns the id from now on.
    response->cacheId = id;
    esiCacheStoreObj(cache(), response);
    esiDebug("ESI: storeResponseToCache: done");
    return 0;
}

ESI_Response* getResponseFromCache(ESI_Request* request)
{
    // The id is handed to the request even when the lookup goes on to miss, so that
    // storeResponseToCache can use it for the response fetched instead. No id means that no rule
    // covers this URL, and the cache is not asked.
    char* id = esiRulesGetCacheId(request);
    esiRequestPutCacheId(request, id);
    if (!id) return nullptr;
    // A hit comes with a reference. Each rejection below has to release it; on success it passes
    // to the request's list of responses.
    ESI_Response* response = R(esiCacheObtainObj(cache(), id));
    ESI_Esc e;
    if (!response) {
        esiDetail("ESI: getResponseFromCache: cache miss; cache id = '%s'", e(id));
        return nullptr;
    }
    // Two values are special: 0 means that the client sent no date, -1 that its date could not be
    // read.
    const time_t ims = request->ifModSince;
    if (ims == -1) {
        esiError("ESI: getResponseFromCache: invalid If-Modified-Since header value: 0x%x", static_cast<unsigned>(ims));
        esiResponseRelease(response);
        return nullptr;
    }
    if (ims != 0) {
        // An unknown date stays unknown: it takes no 304 (the recording
        // below sees lastMod 0), and a shared response is never written.
        if (response->lastMod > ims) {
            esiDebug("ESI: getResponseFromCache: 0x%lx > 0x%lx", static_cast<unsigned long>(response->lastMod),
                     static_cast<unsigned long>(ims));
            // The cached copy is newer than the client's: with a client date of 1000 and a lastMod
            // of 2000 the hit is given up and the caller fetches from the back end.
            esiResponseRelease(response);
            return nullptr;
        }
    } else if (statusOf(response) == 304) {
        // A cached 304 has no body, so it is of no use to a client that did not ask conditionally.
        esiDebug("ESI: getResponseFromCache: cache miss: no If-Modified-Since request header and response is 304");
        esiResponseRelease(response);
        return nullptr;
    }
    // On failure the list has not taken the reference, so it is still ours to release.
    if (esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    esiDetail("ESI: getResponseFromCache: cache hit; cache id = '%s'", e(id));
    return response;
}

int setCapability(void* cbArg)
{
    esiDebug("ESI: esiResponseCreate: adding Surrogate-Capability header");
    if (esiCb()->request.setHeader(cbArg, "Surrogate-Capability", esiGetMyCapabilities()) != 0) {
        esiError("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
        return -1;
    }
    return 0;
}

// Prepares the request that carries the include fetches: the first include
// duplicates the client's request, later ones reuse that duplicate.
bool prepareInclude(ESI_Request* request)
{
    ESI_CallBacks* cb = esiCb();
    // origCbArg doubles as the "already duplicated" mark. From here on request->cbArg is the
    // duplicate, until esiResponseWrite puts the client's handle back.
    if (!request->origCbArg) {
        void* dup = cb->request.dup(request->cbArg);
        if (!dup) return false;
        // The request is changed only after the duplication succeeded, so a failure leaves its
        // handles as they were.
        request->origCbArg = request->cbArg;
        request->cbArg = dup;
        request->nestCbArg = dup;
        esiDebug("ESI: esiResponseCreate: saved the nested request");
        for (const char* name : kIncludeStrippedHeaders) {
            if (!cb->request.getHeader(dup, name)) continue;
            if (strcmp(name, "Content-Length") == 0)
                esiDebug("ESI: esiResponseCreate: removing Content-Length for POSTed include");
            else if (strcmp(name, "Transfer-Encoding") == 0)
                esiDebug("ESI: esiResponseCreate: removing Transfer-Encoding for POSTed include");
            cb->request.setHeader(dup, name, nullptr);
        }
        if (cb->request.setContentLength(dup, 0) != 0) {
            esiError("ESI: esiResponseCreate: unable to remove Transfer-Encoding");
            return false;
        }
        if (!request->ETagsPresent) {
            if (setCapability(dup) != 0) return false;
        } else {
            esiTrace("ESI: esiResponseCreate: nested eTags found, going to bypassing caching");
        }
    }
    void* cbArg = request->cbArg;
    // Needed for each include, not just the first: the duplicate still carries the previous one's
    // URL and query. nodeFor has pushed the new URL before this runs, so the request's getters
    // return it.
    if (cb->request.setURL(cbArg, esiRequestGetUrlPath(request)) != 0) {
        esiError("ESI: esiResponseCreate: unable to set URL");
        return false;
    }
    if (cb->request.setQueryString(cbArg, esiRequestGetQueryString(request)) != 0) {
        esiError("ESI: esiResponseCreate: unable to set query string");
        return false;
    }
    return true;
}

// Starts the invalidation monitor when it is due, sends the request and
// reads the answer head: 0, or the core's result code.
// `useExisting` says whether the request's client holds a connection.
inline __attribute__((always_inline)) int sendAwaitOn(ESI_CallBacks* cb, void* cbArg, int useExisting)
{
    // A monitor that does not start is logged and nothing more; the request is still sent.
    if (esiMonitorStartIfNotStarted(cbArg) != 0)
        esiError("ESI: esiResponseCreate: unable to start the invalidation monitor.");
    esiDebug("ESI: esiResponseCreate: sending request and awaiting response");
    const int rc = cb->request.sendAwaitResponse(cbArg, -1, useExisting);
    // The client error code is returned like the others but not logged as an error.
    if (rc != 0 && rc != kClientError) esiError("ESI: getResponse: failed to get response: rc = %d", rc);
    return rc;
}

int sendAwait(void* cbArg)
{
    ESI_CallBacks* cb = esiCb();
    // The callback is optional; without it the core is told that no connection is held.
    return sendAwaitOn(cb, cbArg, cb->request.hasStream ? cb->request.hasStream(cbArg) : 0);
}

ESI_Response* responseAfterSend(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc);

// Can return null with *rc still 0, for example when preparing an include fails, so callers must
// test the pointer and not the code.
ESI_Response* responseCreate(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc)
{
    esiDebug("ESI: esiResponseCreate: creating new response");
    if (includeDepth > 0) {
        if (!prepareInclude(request)) return nullptr;
    } else {
        if (!request->ETagsPresent) {
            if (setCapability(request->cbArg) != 0) return nullptr;
        } else {
            esiTrace("ESI: esiResponseCreate: Top level eTags found, going to bypassing caching");
        }
        // The page comes straight from the back end, so its status and headers are already in the
        // handle and esiResponseWrite need not copy them from hdrInfo.
        request->shouldCopyHeaders = 0;
    }
    *rc = sendAwait(request->cbArg);
    if (*rc != 0) return nullptr;
    return responseAfterSend(request, includeDepth, hasAlt, rc);
}

// The rest of esiResponseCreate, once the back end's answer head is in.
ESI_Response* responseAfterSend(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc)
{
    ESI_CallBacks* cb = esiCb();
    ESI_Assembly* assembly = request->assembly;
    void* cbArg = request->cbArg;
    const int status = cb->response.getStatus(cbArg);
    // Returning null makes nodeFor try the alternative. A 404 is thus replaced when the include
    // has an alt; without one it is accepted and its body goes into the page.
    if (hasAlt && status != 200 && status != 304) {
        esiDebug("ESI: esiResponseCreate: bad status: %d", status);
        dropConnection(cbArg);
        return nullptr;
    }

    ESI_Response* response = static_cast<ESI_Response*>(calloc(1, sizeof(ESI_Response)));
    if (!response) {
        dropConnection(cbArg);
        return nullptr;
    }
    // This one reference is the request's, given back through esiResponseRelease.
    response->refcnt = 1;
    const char* lastModified = cb->response.getHeader(cbArg, "Last-Modified");
    response->lastMod = static_cast<time_t>(esiParseDate(lastModified));
    const char* sc = cb->response.getHeader(cbArg, "Surrogate-Control");
    if (sc) {
        // Has to come before esiRequestAddResponse, which looks at ctrl to decide whether the
        // request's bypass ends.
        response->ctrl = esiControlCreate(response, sc);
        if (!response->ctrl) {
            responseDestroy(response);
            dropConnection(cbArg);
            return nullptr;
        }
    } else {
        esiDebug("ESI: esiResponseCreate: no Surrogate-Control header found");
    }
    // A page without Surrogate-Control is passed through as the back end
    // sent it, whatever its dates.  Any other response whose date cannot
    // be read takes no part in the answer: its body is never read.
    if (response->lastMod == -1 && (response->ctrl || !request->byPassESI)) {
        esiError("ESI: esiResponseCreate: invalid Last-Modified header value: 0x%x",
                 static_cast<unsigned>(response->lastMod));
        responseDestroy(response);
        dropConnection(cbArg);
        return nullptr;
    }
    // Zero stands for an unknown date. It merely cancels a 304, whereas -1 could make
    // esiRequestAddResponse refuse the response.
    if (response->lastMod == -1) response->lastMod = 0;
    *rc = esiRequestAddResponse(request, response);
    if (*rc != 0) {
        // Not recorded, so no list holds the response and it can be destroyed directly.
        responseDestroy(response);
        dropConnection(cbArg);
        return nullptr;
    }
    // From here the response is recorded and released with the request.

    if (!request->byPassESI) {
        const int length = cb->response.getContentLength(cbArg);
        const bool overCeiling = length > esiResponseGetMaxBodySize();
        // With 300 bytes of room and a ceiling of 1000: a 500-byte page that needs no parsing is
        // passed through; one that needs it is processed but not stored; a 2000-byte one that
        // needs it fails. Includes cannot be passed through and go the same two ways as a parsed
        // page.
        if (length > freeRoom() || overCeiling) {
            esiWarn("ESI: esiResponseCreate: response is too big to get cached |%d|", length);
            if (includeDepth == 0 && !esiControlShouldParse(response->ctrl)) {
                esiDebug("ESI: esiResponseCreate: big first response - ESI is bypassed.");
                // Still possible here because the body has not been touched; esiResponseWrite will
                // relay it from the connection.
                request->byPassESI = 1;
            } else if (overCeiling) {
                esiError("ESI: esiResponseCreate: response body larger than %lld bytes; not processed",
                         static_cast<long long>(esiResponseGetMaxBodySize()));
                dropConnection(cbArg);
                return nullptr;
            } else {
                esiDebug("ESI: esiResponseCreate: processing nested include - ESI can not be bypassed.");
                esiControlSetShouldCache(response->ctrl, 0);
            }
        }
    }
    if (request->byPassESI) {
        esiDebug("ESI: esiResponseCreate: bypassing ESI");
        // The response has neither elements nor a body at this point. hasEsiInclude is still 0, so
        // nodeFor resolves nothing.
        return response;
    }

    response->eles = esiListCreate(nullptr, esiResponseEleDestroy);
    if (!response->eles) {
        dropConnection(cbArg);
        return nullptr;
    }
    bool cookieNote = false;
    if (includeDepth == 0) {
        const char* cc = cb->response.getHeader(cbArg, "Cache-control");
        if (!cc) {
            esiDebug("ESI: esiResponseCreate: no Cache-control header found");
        } else if (setCookieNotCached(cc)) {
            esiDebug("ESI: esiResponseCreate: Set-Cookie header will not be cached");
            // Leaves the action at SCA_IGNORE, so the cookie does not stop the page itself from
            // being cached.
            cookieNote = true;
        }
    }
    // Must precede the reading of shouldCache below, which decides both whether headers are copied
    // and how cookies are treated.
    if (assembly && assembly->noStore) esiControlSetShouldCache(response->ctrl, 0);
    const bool shouldCache = esiControlGetShouldCache(response->ctrl) != 0;
    ESI_SetCookieAction action = SCA_IGNORE;
    if (includeDepth == 0 && !cookieNote) {
        action = shouldCache ? SCA_DONT_CACHE : SCA_NORMAL;
        if (response->ctrl && cb->response.setHeader(cbArg, "Surrogate-Control", nullptr) != 0) {
            dropConnection(cbArg);
            return nullptr;
        }
    }
    esiDebug("ESI: esiResponseCreate: Set-Cookie Action is %d", static_cast<int>(action));
    if ((*rc = processHeaders(request, response, shouldCache, action)) != 0) {
        dropConnection(cbArg);
        return nullptr;
    }
    // For a HEAD nothing is read and bodyRead stays 0, so the processing step is skipped as well
    // and no includes are found.
    if (!(assembly && assembly->head) && (*rc = readBody(response, cbArg)) != 0) return nullptr;
    if (response->bodyRead && (*rc = esiResponseProcessBody(response)) != 0) return nullptr;
    // Asked afresh instead of using shouldCache, since a cookie in processHeaders or the size
    // found in readBody may have cleared it. A failed store is ignored: the response can still be
    // served.
    if (esiControlGetShouldCache(response->ctrl)) storeResponseToCache(request, response);
    return response;
}

// Takes the most recently recorded response back off the request.
void unrecordLast(ESI_Request* request, ESI_Response* response)
{
    ESI_ListEle* tail = esiListGetTail(request->responses);
    // Only the tail is checked, which is where getResponseFromCache has just added the hit.
    if (tail && esiListGetObj(tail) == response) {
        esiListRemove(request->responses, tail);
        esiResponseRelease(response);
    }
}

// Declared ahead because getNode and nodeFor call each other, once per include level.
ESI_AssemblyNode* nodeFor(ESI_Request* request, ESI_Response* response, int includeDepth, int* rc);

ESI_AssemblyNode* getNode(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc)
{
    esiDebug("ESI: esiResponseGet");
    ESI_Assembly* assembly = request->assembly;
    // A request body bars the lookup for the page only. Includes are sent without that body, so
    // they may come from the cache even under a POST.
    ESI_Response* response = assembly->noLookup && includeDepth == 0 ? nullptr : getResponseFromCache(request);
    if (response) {
        // The same status rule that responseAfterSend applies to a fresh answer, so a cached error
        // also gives way to the alternative.
        if (hasAlt && statusOf(response) != 200 && statusOf(response) != 304) {
            unrecordLast(request, response);
            return nullptr;
        }
    } else {
        response = responseCreate(request, includeDepth, hasAlt, rc);
        if (!response) return nullptr;
    }
    return nodeFor(request, response, includeDepth, rc);
}

// The response's place in this request's answer, its includes resolved.
ESI_AssemblyNode* nodeFor(ESI_Request* request, ESI_Response* response, int includeDepth, int* rc)
{
    ESI_Assembly* assembly = request->assembly;
    auto owned = std::unique_ptr<ESI_AssemblyNode>(new (std::nothrow) ESI_AssemblyNode {response, {}});
    if (!owned) return nullptr;
    // Taken before the move, which leaves owned empty. If push_back throws instead, owned still
    // frees the node.
    ESI_AssemblyNode* node = owned.get();
    assembly->nodes.push_back(std::move(owned));
    if (!response->hasEsiInclude) {
        esiDebug("ESI: esiResponseGet: success");
        return node;
    }
    esiDebug("ESI: esiResponseGet: resolving nested ESI includes");
    // Depth first, in element order: an include's own includes are resolved before its next
    // sibling is fetched.
    for (ESI_ListEle* e = esiListGetHead(response->eles); e; e = esiListGetNext(e)) {
        const ESI_ResponseEle* ele = static_cast<const ESI_ResponseEle*>(esiListGetObj(e));
        if (ele->type != EsiIncludeEle) continue;
        // The page has depth 0. With a maximum of 3, responses down to depth 3 are fetched, but
        // one at depth 3 that has includes itself fails. That failure goes to its parent, whose
        // alt or onerror may still absorb it.
        if (includeDepth >= esiGetMaxIncludeDepth()) {
            esiError("ESI: esiResponseGet: maximum include depth exceeded: %d", includeDepth);
            return nullptr;
        }
        const ESI_Include& inc = ele->include;
        ESI_AssemblyNode* part = nullptr;
        ESI_Esc es;
        esiDetail("ESI: esiResponseGet: including src: '%s'", es(inc.src->full));
        if (esiRequestPushUrl(request, inc.src)) {
            esiDebug("ESI: esiResponseGet: including src: '%s'", es(inc.src->full));
            part = getNode(request, includeDepth + 1, inc.alt != nullptr, rc);
            // Popped whether or not the fetch worked, but only after a successful push, so that
            // the alternative and the next sibling start from the same URL level.
            esiRequestPopUrl(request);
        }
        if (!part && inc.alt) {
            ESI_Esc ea;
            esiDebug("ESI: esiResponseGet: including alt: '%s'", ea(inc.alt->full));
            if (esiRequestPushUrl(request, inc.alt)) {
                // There is no further fallback, so hasAlt is 0 and an answer with an error status
                // is accepted too.
                part = getNode(request, includeDepth + 1, 0, rc);
                esiRequestPopUrl(request);
            }
        }
        if (!part) {
            if (!inc.cont) {
                esiError("ESI: esiResponseGet: failed ... aborting");
                // The null travels up level by level, and each enclosing include may still use its
                // alt or continue.
                return nullptr;
            }
            esiWarn("ESI: esiResponseGet: failed ... continuing");
        }
        // A null is recorded as well: left out, it would shift the later parts to the wrong
        // include elements.
        node->parts.push_back(part);
    }
    esiDebug("ESI: esiResponseGet: nested ESI includes are resolved");
    esiDebug("ESI: esiResponseGet: success");
    return node;
}

// --- writing ---

int64_t nodeLength(const ESI_AssemblyNode* node)
{
    // Has to walk elements and parts just as writeNode does, or the announced length would differ
    // from the bytes sent. Buffers of 100 and 50 around an include of 30 give 180; a failed
    // include adds nothing.
    int64_t total = 0;
    size_t part = 0;
    for (ESI_ListEle* e = esiListGetHead(node->response->eles); e; e = esiListGetNext(e)) {
        const ESI_ResponseEle* ele = static_cast<const ESI_ResponseEle*>(esiListGetObj(e));
        if (ele->type == EsiBufEle) {
            total += ele->buf.len;
        } else {
            const ESI_AssemblyNode* p = part < node->parts.size() ? node->parts[part] : nullptr;
            // Advances for a missing part too, keeping the index in step with the include
            // elements.
            ++part;
            if (p) total += nodeLength(p);
        }
    }
    esiDebug("ESI: esiResponseGetContentLength: length= %lld", static_cast<long long>(total));
    return total;
}

int writeBytes(void* cbArg, const char* p, int64_t len)
{
    ESI_CallBacks* cb = esiCb();
    while (len > 0) {
        // The callback takes an int, so longer text goes out in slices: 2.5 GiB becomes two writes
        // of 1 GiB and one of half that. A length of 0 writes nothing.
        const int n = static_cast<int>(len > kMaxWrite ? kMaxWrite : len);
        const int rc = cb->response.writeBody(cbArg, p, n);
        if (rc != 0) return rc;
        p += n;
        len -= n;
    }
    return 0;
}

int writeNode(void* cbArg, const ESI_AssemblyNode* node, int* count)
{
    // Numbers the nodes in the order they are entered, the page being 1. It serves only the debug
    // lines; the counter is shared by the whole recursion.
    const int mine = ++*count;
    size_t part = 0;
    for (ESI_ListEle* e = esiListGetHead(node->response->eles); e; e = esiListGetNext(e)) {
        const ESI_ResponseEle* ele = static_cast<const ESI_ResponseEle*>(esiListGetObj(e));
        int rc = 0;
        if (ele->type == EsiBufEle) {
            esiDebug("ESI: esiResponseWriteBody (%d): writing %lld characters", mine,
                     static_cast<long long>(ele->buf.len));
            rc = writeBytes(cbArg, ele->buf.ptr, ele->buf.len);
        } else {
            const ESI_AssemblyNode* p = part < node->parts.size() ? node->parts[part] : nullptr;
            ++part;
            if (p) rc = writeNode(cbArg, p, count);
        }
        // The first failed write stops the whole tree, as each level returns the code to the one
        // above.
        if (rc != 0) return rc;
    }
    return 0;
}

// Replays a stored head onto the client's answer, for a page taken from the cache. It stops at the
// first failure, which may leave the head partly set.
int copyHeaders(void* cbArg, const ESI_HdrInfo* info)
{
    ESI_CallBacks* cb = esiCb();
    int rc = cb->response.setStatus(cbArg, info->status);
    if (rc != 0) {
        esiError("ESI: esiHdrInfoCopy: failed to set status");
        return rc;
    }
    if ((rc = cb->response.setMessage(cbArg, info->message)) != 0) {
        esiError("ESI: esiHdrInfoCopy: failed to set message");
        return rc;
    }
    for (ESI_ListEle* e = esiListGetHead(info->hdrs); e; e = esiListGetNext(e)) {
        const ESI_Hdr* h = static_cast<const ESI_Hdr*>(esiListGetObj(e));
        if ((rc = cb->response.setHeader(cbArg, h->name, h->value)) != 0) {
            esiError("ESI: esiHdrInfoCopy: failed to set header");
            return rc;
        }
    }
    return 0;
}

int send304(void* cbArg, const char* who)
{
    ESI_CallBacks* cb = esiCb();
    esiDetail("ESI: %s: sending 304 (Not Modified)", who);
    const int rc = cb->response.setStatus(cbArg, 304);
    if (rc != 0) {
        esiError("ESI: %s: failed to set status to 304: rc = %d", who, rc);
        return rc;
    }
    // Both headers describe a body, and none follows a 304.
    if (cb->response.getHeader(cbArg, "Content-Length")) cb->response.setHeader(cbArg, "Content-Length", nullptr);
    if (cb->response.getHeader(cbArg, "Transfer-Encoding")) cb->response.setHeader(cbArg, "Transfer-Encoding", nullptr);
    return cb->response.writeHeaders(cbArg);
}

int passThruPieces(ESI_CallBacks* cb, void* cbArg);

// The answer passed through as it came, without a 304.
inline __attribute__((always_inline)) int passThruWhole(ESI_CallBacks* cb, void* cbArg)
{
    if (!cb->response.relayResponse) return passThruPieces(cb, cbArg);
    // The core's own relay: streamed, and stopped (its connection dropped)
    // when the client goes away or the body breaks off.
    const int rc = cb->response.relayResponse(cbArg);
    // A client that went away is not the relay's failure: kClientError falls through to the
    // success return, and callers see 0.
    if (rc != 0 && rc != kClientError) {
        esiError("ESI: esiResponsePassThru: failed to relay the response: rc = %d", rc);
        return rc;
    }
    esiDebug("ESI: esiResponsePassThru: success");
    return 0;
}

int passThru(bool shouldSend304, void* cbArg)
{
    esiDebug("ESI: esiResponsePassThru");
    ESI_CallBacks* cb = esiCb();
    if (shouldSend304) {
        // The back end's body is not relayed: its connection is spent.
        dropConnection(cbArg);
        return send304(cbArg, "esiResponsePassThru");
    }
    return passThruWhole(cb, cbArg);
}

// The relay through readBody and writeBody, for a core without its own.
__attribute__((noinline)) int passThruPieces(ESI_CallBacks* cb, void* cbArg)
{
    int rc = cb->response.writeHeaders(cbArg);
    if (rc != 0) {
        esiError("ESI: esiResponsePassThru: failed to write headers: rc = %d", rc);
        // Nothing of the body has been read yet, so the connection cannot serve another request.
        dropConnection(cbArg);
        return rc;
    }
    for (;;) {
        int n = 0;
        const char* piece = cb->response.readBody(cbArg, &n);
        if (!piece || n < 1) {
            if (n < 0) {
                esiError("ESI: esiResponsePassThru: the response body from the app server ended early");
                // The headers are out already, so the status can no longer change; the code is all
                // that tells the caller of the cut.
                return kServerIoError;
            }
            break;
        }
        if ((rc = cb->response.writeBody(cbArg, piece, n)) != 0) {
            esiError("ESI: esiResponsePassThru: failed to write body: rc = %d", rc);
            // The rest of the back end's body is still on the connection.
            dropConnection(cbArg);
            return rc;
        }
    }
    esiDebug("ESI: esiResponsePassThru: success");
    return 0;
}

// The page's answer came with Surrogate-Control: the request gets its
// state record after all, as it would have had from the start, and the
// answer is processed and written as usual.
int processAfterPlainSend(void* cbArg, bool noLookup)
{
    // Entered after the exchange, with the body unread. It continues at responseAfterSend, so the
    // request is neither looked up nor sent a second time.
    ESI_Request* request = esiRequestCreate(cbArg);
    if (!request) {
        esiError("ESI: esiHandleRequest: failed to create request");
        dropConnection(cbArg);
        return -1;
    }
    int rc = 0;
    ESI_AssemblyNode* node = nullptr;
    ESI_Assembly* assembly = assemblyOf(request);
    if (assembly) {
        assemblyInit(request, assembly);
        // What the request was before the exchange decides, as it would have.
        assembly->noLookup = noLookup;
        assembly->noStore = noLookup || assembly->head;
        request->shouldCopyHeaders = 0;
        try {
            ESI_Response* response = responseAfterSend(request, 0, 0, &rc);
            // An include may be fetched in here, so rc can carry a code even when a node is
            // returned; the node decides.
            node = response ? nodeFor(request, response, 0, &rc) : nullptr;
        } catch (...) {
            esiError("ESI: esiResponseGet: malloc failure");
            node = nullptr;
        }
    } else {
        // The answer's body is still unread: its connection cannot be reused.
        dropConnection(cbArg);
    }
    if (!node) {
        esiDebug("ESI: esiHandleRequest: failed to get response");
        esiRequestDestroy(request);
        // Some failures set no code; -1 keeps them from looking like success.
        return rc != 0 ? rc : -1;
    }
    // esiResponseWrite starts from root, so it has to be in place before that call.
    assembly->root = node;
    rc = esiResponseWrite(request);
    if (rc != 0 && rc != kClientError) esiError("ESI: esiHandleRequest: failed to write response");
    esiRequestDestroy(request);
    if (rc == 0) esiDebug("ESI: esiHandleRequest: success");
    return rc;
}

}  // namespace

// Frees the nodes but not the responses they point at. Deleting null is allowed, so a request that
// never got an assembly is fine.
void esiAssemblyDestroy(ESI_Assembly* assembly) { delete assembly; }

int esiResponseInit(int maxSize, int passCookies)
{
    responseCacheMaxSize.store(maxSize, std::memory_order_relaxed);
    ESI_Cache* c = cache();
    // May be called again to change the settings: the existing cache is kept and only resized. The
    // test and the store below are separate steps, so the first call must finish before another
    // one starts.
    if (!c) {
        c = esiCacheCreate("responseCache", cacheKey, cacheSize, cacheGroups, cacheExpiration, cacheIncr, cacheDecr,
                           cacheGetObject, cacheSetObject, maxSize);
        if (!c) return -1;
        responseCache.store(c, std::memory_order_release);
    } else {
        esiCacheSetMaxSize(c, maxSize);
    }
    enableToPassCookies.store(passCookies ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

void esiResponseSetMaxBodySize(int64_t maxBytes)
{
    // Zero and negative values select the default, so the ceiling is always positive.
    maxBodySize.store(maxBytes > 0 ? maxBytes : ESI_DEFAULT_MAX_BODY_SIZE, std::memory_order_relaxed);
}

int64_t esiResponseGetMaxBodySize() { return maxBodySize.load(std::memory_order_relaxed); }

int esiRequestAddResponse(ESI_Request* request, ESI_Response* response)
{
    if (!request || !response) return -1;
    if (request->byPassESI && response->ctrl) {
        // A control on the response ends the bypass. Whether a 304 is possible was left open until
        // now, so it is set here from the client's date and then tested against this response
        // below.
        request->byPassESI = 0;
        if (request->ifModSince == -1)
            esiWarn("ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0x%x",
                    static_cast<unsigned>(request->ifModSince));
        else if (request->ifModSince != 0)
            request->shouldSend304 = 1;
    }
    // The flag starts as a hope that each recorded response can cancel. With a client date of
    // 1000, a page of 900 keeps it and an include of 1100 clears it, so a change in one fragment
    // is enough for a full answer.
    if (request->shouldSend304) {
        if (response->lastMod == -1) {
            esiError("ESI: esiRequestAddResponse: invalid Last-Modified header value: 0x%x",
                     static_cast<unsigned>(response->lastMod));
            return -1;
        }
        if (response->lastMod == 0) {
            esiDebug("ESI: getResponseFromCache: unknown response date");
            request->shouldSend304 = 0;
        } else if (response->lastMod > request->ifModSince) {
            esiDebug("ESI: getResponseFromCache: 0x%lx > 0x%lx", static_cast<unsigned long>(response->lastMod),
                     static_cast<unsigned long>(request->ifModSince));
            request->shouldSend304 = 0;
        }
    }
    // From success on, the list holds the caller's reference. On -1 it stays with the caller, who
    // must release or destroy the response.
    return esiListAddTail(request->responses, response) ? 0 : -1;
}

ESI_Response* esiResponseGet(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc)
{
    int dummy = 0;
    // Lets the functions below write through rc without testing it.
    if (!rc) rc = &dummy;
    *rc = 0;
    if (!request || !esiCb() || !cache()) return nullptr;
    ESI_Assembly* assembly = assemblyOf(request);
    if (!assembly) return nullptr;
    // Done once for the page. Its includes reuse the flags, since by then request->cbArg may be
    // the stripped duplicate, which no longer shows the client's body headers.
    if (includeDepth == 0 && !assembly->root) assemblyInit(request, assembly);
    ESI_AssemblyNode* node = nullptr;
    try {
        // The node vectors can throw when they grow; the exception must not leave this function,
        // so it ends as a null result.
        node = getNode(request, includeDepth, hasAlt, rc);
    } catch (...) {
        // Only memory can run out here; the request fails like any other.
        esiError("ESI: esiResponseGet: malloc failure");
        node = nullptr;
    }
    if (!node) return nullptr;
    if (includeDepth == 0) assembly->root = node;
    return node->response;
}

int esiResponseWrite(ESI_Request* request)
{
    if (!request || !esiCb()) return -1;
    ESI_CallBacks* cb = esiCb();
    // The include fetches worked on the duplicate; the answer has to go out on the client's own
    // handle.
    if (request->origCbArg) request->cbArg = request->origCbArg;
    void* cbArg = request->cbArg;
    // Comes before the tree is looked at, because a bypassed response has no elements: its body is
    // still on the connection.
    if (request->byPassESI) return passThru(request->shouldSend304 != 0, cbArg);
    esiDebug("ESI: esiResponseWrite");
    const ESI_Assembly* assembly = request->assembly;
    const ESI_AssemblyNode* root = assembly ? assembly->root : nullptr;
    if (!root) return -1;
    int rc = 0;
    if (request->shouldCopyHeaders && root->response->hdrInfo &&
        (rc = copyHeaders(cbArg, root->response->hdrInfo)) != 0)
        return rc;
    // After copyHeaders, so that the 304 replaces the stored status and not the other way round.
    if (request->shouldSend304) return send304(cbArg, "esiResponseWrite");
    // Corrected only when present: the back end's figure counts the unassembled page. Without the
    // header none is added and the tree is not measured.
    if (cb->response.getHeader(cbArg, "Content-Length")) {
        cb->response.setHeader(cbArg, "Content-Length", nullptr);
        // A HEAD fetched from the back end brought no body to measure.
        if (!(assembly->head && !root->response->bodyRead)) {
            const int64_t total = nodeLength(root);
            esiDetail("ESI: esiResponseWrite: Total response size %lld", static_cast<long long>(total));
            // Enough for a 64-bit number: at most 19 digits, a sign and the null.
            char text[24];
            snprintf(text, sizeof text, "%lld", static_cast<long long>(total));
            if ((rc = cb->response.setHeader(cbArg, "Content-Length", text)) != 0) return rc;
        }
    }
    if ((rc = cb->response.writeHeaders(cbArg)) != 0) {
        esiDebug("ESI: esiResponseWrite: failed to write headers: rc = %d", rc);
        return rc;
    }
    // A HEAD served from the cache has had its length measured above, but still gets the headers
    // only.
    if (!assembly->head) {
        int count = 0;
        if ((rc = writeNode(cbArg, root, &count)) != 0) {
            esiDebug("ESI: esiResponseWrite: failed to write body");
            return rc;
        }
    }
    esiDebug("ESI: esiResponseWrite: success");
    return 0;
}

void esiResponseRelease(ESI_Response* response)
{
    // With a cache the release goes through it; without one, the same countdown that the cache was
    // given as a callback is run directly.
    if (!response) return;
    ESI_Cache* c = cache();
    if (c)
        esiCacheReleaseObj(c, response);
    else
        cacheDecr(response);
}

const char* esiResponseGetCacheId(const ESI_Response* response) { return response ? response->cacheId : nullptr; }
ESI_Control* esiResponseGetControl(const ESI_Response* response) { return response ? response->ctrl : nullptr; }
// Null gives 0, the same value as an unknown date.
time_t esiResponseGetLastMod(const ESI_Response* response) { return response ? response->lastMod : 0; }
void esiResponseSetLastMod(ESI_Response* response, time_t lastMod)
{
    if (response) response->lastMod = lastMod;
}

ESI_Cache* esiResponseGetCache() { return cache(); }
long esiResponseGetMaxSize() { return responseCacheMaxSize.load(std::memory_order_relaxed); }
int esiResponseGetEnableToPassCookies() { return enableToPassCookies.load(std::memory_order_relaxed); }
void esiResponseCacheInvalidate() { esiCacheInvalidate(cache()); }
void esiResponseCacheInvalidateGroup(const char* name) { esiCacheInvalidateGroup(cache(), name); }
void esiResponseCacheScan(ESI_CacheScanFcn fcn, void* arg) { esiCacheScan(cache(), fcn, arg); }
ESI_Counter esiResponseCacheGetNumHits() { return esiCacheGetNumHits(cache()); }
ESI_Counter esiResponseCacheGetNumMisses() { return esiCacheGetNumMisses(cache()); }
ESI_Counter esiResponseCacheGetNumExpires() { return esiCacheGetNumExpires(cache()); }
ESI_Counter esiResponseCacheGetNumEvicts() { return esiCacheGetNumEvicts(cache()); }
ESI_Counter esiResponseCacheGetNumInvReqs() { return esiCacheGetNumInvReqs(cache()); }
ESI_Counter esiResponseCacheGetNumInvEles() { return esiCacheGetNumInvEles(cache()); }
ESI_Counter esiResponseCacheGetNumInvMisses() { return esiCacheGetNumInvMisses(cache()); }
void esiResponseCacheResetCounters() { esiCacheResetCounters(cache()); }

// A shortcut for pages that will most likely be passed through. Returns 0 when it has sent nothing
// and the caller must take the usual path, or 1 when the request is dealt with and *result holds
// the outcome. Once the Surrogate-Capability step is reached, 0 is no longer returned, since the
// request may have been changed or sent.
int esiResponseServePlain(void* cbArg, int* result)
{
    // Only where the usual path would write nothing but what is written
    // here too: below detail, and with every callback this needs.
    ESI_CallBacks* cb = esiCb();
    if (esiLogOn(ESI_LEVEL_DETAIL) || !cb || !cbArg || !cache() || !cb->request.getRequestFacts ||
        !cb->request.addHeader || !cb->response.getResponseFacts)
        return 0;
    const ESI_Text caps = esiGetMyCapabilitiesText();
    if (!caps.text) return 0;
    ESI_RequestFacts facts;  // filled whole by the callback
    if (cb->request.getRequestFacts(cbArg, &facts) != 0) return 0;
    // A request with a body looks nothing up; any other looks its path up
    // in the rules, and a path that may have rules takes the usual path.
    // While no rules are known at all the path's hash is not needed.
    const bool noLookup = facts.contentLength > 0 || facts.transferEncoding;
    // Three cases follow: with a body there is no lookup to account for; with no rules known the
    // miss is counted without a hash; otherwise the path's hash is checked against the rules.
    const bool byHash = !noLookup && !esiRulesLookEmpty();
    // The page's URL must be one that its state record would take as it
    // stands, so that nothing fails later that would have failed first.
    int pathHash = 0;
    // The hash is worked out along with the check, and only when asked for; a null pointer skips
    // it.
    if (!esiUrlIsPlainPath(facts.url, byHash ? &pathHash : nullptr) || !esiUrlQueryValid(facts.queryString)) return 0;
    // The lookup is a sure miss, counted as such (a rule learned since
    // the look above comes too late for this request, as it would a
    // moment later).
    if (byHash) {
        if (!esiRulesSurelyUnknown(pathHash)) return 0;
    } else if (!noLookup) {
        esiRulesCountSureMiss();
    }

    // A conditional request goes out without the capability header, matching what responseCreate
    // does when ETags are present.
    if (!facts.conditional) {
        esiDebug("ESI: esiResponseCreate: adding Surrogate-Capability header");
        static constexpr char kName[] = "Surrogate-Capability";
        // The client's own header of that name decides, as setHeader
        // does, whether ours is a duplicate.  Both texts live until the
        // process ends.
        const int set = facts.capability ? cb->request.setHeader(cbArg, kName, caps.text)
                                         : cb->request.addHeader(cbArg, kName, sizeof kName - 1, caps.text, caps.len);
        if (set != 0) {
            esiError("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
            *result = -1;
            // Reported as handled, not passed to the usual path, which would try to set the same
            // header again.
            return 1;
        }
    }
    int rc = sendAwaitOn(cb, cbArg, facts.hasStream);
    if (rc != 0) {
        *result = rc;
        return 1;
    }
    ESI_ResponseFacts answer {};
    // If the facts cannot be had, a Surrogate-Control cannot be ruled out, so this case takes the
    // full processing too. That continues with the answer already received.
    if (cb->response.getResponseFacts(cbArg, &answer) != 0 || answer.surrogateControl) {
        *result = processAfterPlainSend(cbArg, noLookup);
        return 1;
    }
    esiDebug("ESI: esiResponsePassThru");
    rc = passThruWhole(cb, cbArg);
    // Logged here because the usual path's caller, which would do so, is not involved.
    if (rc != 0 && rc != kClientError) esiError("ESI: esiHandleRequest: failed to write response");
    *result = rc;
    return 1;
}
