// fake_esi_cache: a reference-counted test object for ESI_Cache with a
// key, a size, an expiration time and dependency groups, and a cache
// built over it.  The owner keeps the objects; the cache's last release
// only counts the destruction, so tests can see an object destroyed twice.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "esiCache.h"

namespace corvidtest {

struct CacheObj {
    std::string key;
    int size = 0;
    ESI_Time expiration = 0;
    int refcnt = 1;  // the creator's reference
    int destroyed = 0;
    ESI_List* groups = nullptr;  // ESI_GroupRef*
    ESI_CacheEle* ele = nullptr;

    CacheObj(std::string k, int s, ESI_Time e, std::vector<std::string> groupNames = {})
        : key(std::move(k)), size(s), expiration(e)
    {
        groups = esiListCreate(nullptr, [](void* r) { esiGroupRefDestroy(static_cast<ESI_GroupRef*>(r)); });
        for (const std::string& g : groupNames) esiListAddTail(groups, esiGroupRefCreate(g.c_str()));
    }
    ~CacheObj() { esiListDestroy(groups); }
    CacheObj(const CacheObj&) = delete;
    CacheObj& operator=(const CacheObj&) = delete;
};

inline CacheObj* asObj(void* o) { return static_cast<CacheObj*>(o); }

// A cache over CacheObj (size limit maxSize, 0: none).
inline ESI_Cache* cacheObjCacheCreate(long maxSize, bool withExpiration = true)
{
    return esiCacheCreate(
        "testCache", [](void* o) -> const char* { return asObj(o)->key.c_str(); },
        [](void* o) { return asObj(o)->size; }, [](void* o) { return asObj(o)->groups; },
        withExpiration ? [](void* o) { return asObj(o)->expiration; } : ESI_GetExpirationFcn(nullptr),
        [](void* o) { ++asObj(o)->refcnt; },
        [](void* o) {
            if (--asObj(o)->refcnt < 1) ++asObj(o)->destroyed;
        },
        [](void* o) { return asObj(o)->ele; }, [](void* o, ESI_CacheEle* e) { asObj(o)->ele = e; }, maxSize);
}

}  // namespace corvidtest
