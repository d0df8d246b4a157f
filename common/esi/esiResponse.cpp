// esiResponse: the response cache's administration.  The responses
// themselves are not built yet (see the header): no response exists, so
// the cache is never created and every operation on it is a no-op.
#include "esiResponse.h"

#include <atomic>

namespace {

std::atomic<ESI_Cache*> responseCache {nullptr};
std::atomic<long> responseCacheMaxSize {0};
std::atomic<int> enableToPassCookies {0};

ESI_Cache* cache() { return responseCache.load(std::memory_order_acquire); }

}  // namespace

int esiResponseInit(int maxSize, int passCookies)
{
    responseCacheMaxSize.store(maxSize, std::memory_order_relaxed);
    esiCacheSetMaxSize(cache(), maxSize);
    enableToPassCookies.store(passCookies ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

ESI_Response* esiResponseGet(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc)
{
    (void)request;
    (void)includeDepth;
    (void)hasAlt;
    if (rc) *rc = -1;
    return nullptr;
}

int esiResponseWrite(ESI_Request* request)
{
    (void)request;
    return -1;
}

void esiResponseRelease(ESI_Response* response) { esiCacheReleaseObj(cache(), response); }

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
