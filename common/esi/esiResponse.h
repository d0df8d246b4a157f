// esiResponse: the responses of the ESI processor and the response cache.
//
// A response is fetched from the back end (or found in the cache), its
// Surrogate-Control header parsed (esiControl), its headers stored when it
// may be cached, its body read whole and cut into data pieces and include
// elements; includes are resolved recursively up to the configured depth
// and the answer is written to the client: the assembled pieces with a
// recomputed Content-Length, a 304, or, when no response needed ESI, the
// back end's answer streamed straight through.
//
// A response is reference counted: one reference for the request that
// fetched it, one for the cache while cached, one for each request that
// obtained it from the cache.  Every count change runs under the cache's
// lock.  A response is never modified once it may be shared (stored or
// obtained); requests keep their own state in their ESI_Request.
#pragma once
#include <cstdint>
#include <ctime>

#include "esiCache.h"
#include "esiControl.h"
#include "esiUtil.h"

struct ESI_Request;

struct ESI_Hdr {
    char* name;   // owned
    char* value;  // owned
};

// The status, reason phrase and headers stored with a cacheable response.
struct ESI_HdrInfo {
    int status;
    char* message;   // owned
    ESI_List* hdrs;  // ESI_Hdr*, in the order received
};

// Body bytes: len bytes and a terminating zero byte follow the record in
// the same allocation.
struct ESI_Chunk {
    int64_t len;
    ESI_Chunk* next;
};
inline char* esiChunkData(ESI_Chunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

struct ESI_Response {
    int refcnt;            // guarded by the response cache's lock
    char* cacheId;         // owned; set when stored
    int64_t size;          // total length of the data pieces
    time_t lastMod;        // Last-Modified: 0 absent, -1 unparsable
    ESI_Control* ctrl;     // owned; null without Surrogate-Control
    ESI_HdrInfo* hdrInfo;  // owned; only for a response that was to be cached
    ESI_Chunk* body;       // owned
    ESI_boolean hasEsiInclude;
    ESI_List* eles;        // ESI_ResponseEle*, in document order (owned)
    ESI_CacheEle* object;  // the cache entry holding it (set by the cache)
    ESI_boolean bodyRead;  // the body was read (a HEAD answer has none)
};

enum ESI_SetCookieAction {
    SCA_NORMAL = 0,
    SCA_IGNORE = 1,
    SCA_DONT_CACHE = 2,
    SCA_ERROR = 3
};

// The default ceiling of a body held in memory: 10 MiB.
#define ESI_DEFAULT_MAX_BODY_SIZE (10LL * 1024 * 1024)

// Creates the response cache with maxSize bytes, or changes only the
// capacity of the existing one; stores the cookie setting.  0 or -1.
int esiResponseInit(int maxSize, int enableToPassCookies);
// The largest body ESI reads into memory (bytes; 0 or less: the default).
// A page known to be larger that asks for no parsing is passed through;
// any other larger body fails its response.
void esiResponseSetMaxBodySize(int64_t maxBytes);
int64_t esiResponseGetMaxBodySize();

// The top-level (includeDepth 0) or an include's response, with its
// includes resolved, or null with a result code in *rc (0: none).
ESI_Response* esiResponseGet(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc);
// Serves a page that no cache-ID rule names and whose answer carries no
// Surrogate-Control without a state record: 1 when it served the request
// (*result: what esiHandleRequest returns), 0 when it did nothing and the
// request takes the usual path.  An answer that does carry
// Surrogate-Control is processed as usual from where it stands.
int esiResponseServePlain(void* cbArg, int* result);
// Writes the assembled answer to the client: 0 or a result code.
int esiResponseWrite(ESI_Request* request);
// Gives back one reference to a response.
void esiResponseRelease(ESI_Response* response);

const char* esiResponseGetCacheId(const ESI_Response* response);
ESI_Control* esiResponseGetControl(const ESI_Response* response);
time_t esiResponseGetLastMod(const ESI_Response* response);
void esiResponseSetLastMod(ESI_Response* response, time_t lastMod);

// Records a response obtained for the request (the 304 decision is made
// here).  0 or -1.
int esiRequestAddResponse(ESI_Request* request, ESI_Response* response);

// The per-request pairing of include elements with the responses obtained
// for them; freed with the request.
struct ESI_Assembly;
void esiAssemblyDestroy(ESI_Assembly* assembly);

// The response cache (null until created) and its administration.
ESI_Cache* esiResponseGetCache();
// The capacity set by the last esiResponseInit (bytes; 0 or less: no limit).
long esiResponseGetMaxSize();
int esiResponseGetEnableToPassCookies();
void esiResponseCacheInvalidate();
void esiResponseCacheInvalidateGroup(const char* name);
void esiResponseCacheScan(ESI_CacheScanFcn fcn, void* arg);
ESI_Counter esiResponseCacheGetNumHits();
ESI_Counter esiResponseCacheGetNumMisses();
ESI_Counter esiResponseCacheGetNumExpires();
ESI_Counter esiResponseCacheGetNumEvicts();
ESI_Counter esiResponseCacheGetNumInvReqs();
ESI_Counter esiResponseCacheGetNumInvEles();
ESI_Counter esiResponseCacheGetNumInvMisses();
void esiResponseCacheResetCounters();
