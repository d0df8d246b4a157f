// esiCache: the generic, thread-safe object cache behind the response
// cache and the rules cache.  It does not know what it stores: the
// functions given at creation tell it each object's key, size, dependency
// groups and expiration time, and keep the object alive through its own
// reference count.  It bounds its total size (and, when asked, its number
// of entries), evicts the entries that expire soonest to make room, drops
// expired entries lazily at lookup, and invalidates everything or one
// dependency group.
//
// lock guards every field of the cache, of its elements and groups, and
// every reference-count change of the cached objects: incr, decr and so
// the objects' destruction run under it, and must not call back into the
// same cache.  No cache operation calls another cache while locked.  The
// counters are atomic words, readable and resettable without the lock.
#pragma once
#include <atomic>
#include <map>

#include "esiHash.h"
#include "esiList.h"
#include "esiLock.h"
#include "esiUtil.h"

struct ESI_Cache;
struct ESI_CacheEle;

typedef const char* (*ESI_GetKeyFcn)(void* obj);
typedef int (*ESI_GetSizeFcn)(void* obj);
typedef ESI_List* (*ESI_GetGroupsFcn)(void* obj);  // of ESI_GroupRef*
typedef ESI_Time (*ESI_GetExpirationFcn)(void* obj);
typedef void (*ESI_IncrFcn)(void* obj);
typedef void (*ESI_DecrFcn)(void* obj);
typedef ESI_CacheEle* (*ESI_GetObjectFcn)(void* obj);
typedef void (*ESI_SetObjectFcn)(void* obj, ESI_CacheEle* ele);
// Scan callback: bit 0 of the result removes the entry, bit 1 goes on.
typedef int (*ESI_CacheScanFcn)(void* obj, void* arg);
#define ESI_SCAN_REMOVE 1
#define ESI_SCAN_CONTINUE 2

// Elements with an expiration time, soonest first; equal times keep the
// order in which they were stored.
typedef std::multimap<ESI_Time, ESI_CacheEle*> ESI_ExpireChain;

struct ESI_CacheEle {
    ESI_Cache* cache;
    void* obj;
    const char* key;  // the object's own string
    int hash;
    long size;                                // getSize(obj) plus the key's length
    ESI_Time expiration;                      // 0: none
    ESI_ExpireChain::iterator expirationEle;  // valid while inChain
    bool inChain;
    bool inObjHT;
    bool inCache;
    ESI_CacheEle* olderEle;  // the cache's elements in the order stored
    ESI_CacheEle* newerEle;
};

// A dependency group: the elements whose objects name it.
struct ESI_Group {
    char* name;  // owned
    int hash;
    ESI_Cache* cache;
    int refcnt;         // one per member plus temporary holds
    ESI_List* members;  // ESI_CacheEle*
};

// One dependency of one object, owned by the object's dependency list.
struct ESI_GroupRef {
    char* name;        // owned
    ESI_Group* gr;     // null while the object is not cached
    ESI_ListEle* ele;  // the object's element in gr->members
};

struct ESI_CacheCounters {
    std::atomic<long> hits {0};
    std::atomic<long> misses {0};
    std::atomic<long> expires {0};
    std::atomic<long> evicts {0};
    std::atomic<long> invReqs {0};
    std::atomic<long> invEles {0};
    std::atomic<long> invMisses {0};
};

// Misses decided without the lock, spread over lines of their own so that
// threads counting at once do not take one line from each other: the
// number of misses is `misses` plus the sum of these.
#define ESI_CACHE_MISS_SHARDS 16
struct alignas(64) ESI_MissShard {
    std::atomic<long> n {0};
};

// How many keys of the cache fall into each slot of a key's hash: a
// lookup whose slot is empty is a miss decided without the lock.  Written
// under the lock as keys enter and leave objHT; read without it.
#define ESI_CACHE_KEY_SLOTS 1024

struct ESI_Cache {
    char* name;  // owned label
    ESI_Lock* lock;
    ESI_HashTable* objHT;    // key -> ESI_CacheEle*
    ESI_HashTable* groupHT;  // group name -> ESI_Group*
    ESI_ExpireChain expireChain;
    ESI_CacheEle* oldestEle;  // every element, oldest stored first
    ESI_CacheEle* newestEle;
    ESI_GetKeyFcn getKey;
    ESI_GetSizeFcn getSize;
    ESI_GetGroupsFcn getGroups;          // may be null
    ESI_GetExpirationFcn getExpiration;  // may be null
    ESI_IncrFcn incr;
    ESI_DecrFcn decr;
    ESI_GetObjectFcn getObject;
    ESI_SetObjectFcn setObject;
    long curSize;    // sum of the element sizes
    long maxSize;    // 0 or less: no limit
    long fixedSize;  // the part of curSize held by elements without expiration
    int maxEntries;  // 0 or less: no limit
    ESI_CacheCounters counters;
    std::atomic<unsigned> keySlots[ESI_CACHE_KEY_SLOTS] = {};
    std::atomic<unsigned> keyed {0};  // the sum of keySlots
    ESI_MissShard sureMisses[ESI_CACHE_MISS_SHARDS];
};

// Null on failure (everything created is freed).  getSize null counts
// only the keys; maxSize in the unit of getSize.
ESI_Cache* esiCacheCreate(const char* name, ESI_GetKeyFcn getKey, ESI_GetSizeFcn getSize, ESI_GetGroupsFcn getGroups,
                          ESI_GetExpirationFcn getExpiration, ESI_IncrFcn incr, ESI_DecrFcn decr,
                          ESI_GetObjectFcn getObject, ESI_SetObjectFcn setObject, long maxSize);
void esiCacheDestroy(ESI_Cache* cache);

// 0 when stored (the cache then holds one reference), -1 when refused: too
// big for the cache, no room left once every entry that can be evicted
// is gone, or out of memory.  An entry of the same key is replaced.
int esiCacheStoreObj(ESI_Cache* cache, void* obj);
// The object of that key with one more reference, or null.
void* esiCacheObtainObj(ESI_Cache* cache, const char* key);
// True when the cache surely holds no object of a key whose
// esiHashCompute is `hash` (a cache without
// expiration times only, whose lookups have no other effect): the miss is
// then counted as esiCacheObtainObj counts it, without taking the lock.
// False when it may hold one: nothing is counted.
bool esiCacheSurelyMisses(ESI_Cache* cache, int hash);
// The same for any key, true while the cache surely holds no object at
// all (no key's hash needed then).
bool esiCacheSurelyEmpty(ESI_Cache* cache);
// Whether esiCacheSurelyEmpty would be true now, with nothing counted.
bool esiCacheLooksEmpty(const ESI_Cache* cache);
// Counts a miss as a lookup does: for a lookup answered by the above.
void esiCacheCountMiss(ESI_Cache* cache);
// Gives back one reference taken by esiCacheObtainObj (or the creator's).
void esiCacheReleaseObj(ESI_Cache* cache, void* obj);
void esiCacheInvalidate(ESI_Cache* cache);
void esiCacheInvalidateGroup(ESI_Cache* cache, const char* groupName);
// Calls fcn(obj, arg) for the entries with an expiration time, soonest
// first, under the lock.
void esiCacheScan(ESI_Cache* cache, ESI_CacheScanFcn fcn, void* arg);

long esiCacheGetMaxSize(ESI_Cache* cache);
// Applied at the next store; nothing is evicted at once.
void esiCacheSetMaxSize(ESI_Cache* cache, long maxSize);
// Bounds the number of entries (0 or less: no limit); at a store that
// would exceed it the entry expiring soonest goes, else the oldest.
void esiCacheSetMaxEntries(ESI_Cache* cache, int maxEntries);
long esiCacheGetCurSize(ESI_Cache* cache);
int esiCacheGetNumEntries(ESI_Cache* cache);
ESI_Counter esiCacheGetNumHits(ESI_Cache* cache);
ESI_Counter esiCacheGetNumMisses(ESI_Cache* cache);
ESI_Counter esiCacheGetNumExpires(ESI_Cache* cache);
ESI_Counter esiCacheGetNumEvicts(ESI_Cache* cache);
ESI_Counter esiCacheGetNumInvReqs(ESI_Cache* cache);
ESI_Counter esiCacheGetNumInvEles(ESI_Cache* cache);
ESI_Counter esiCacheGetNumInvMisses(ESI_Cache* cache);
void esiCacheResetCounters(ESI_Cache* cache);

// A dependency reference for an object's dependency list; null on failure.
ESI_GroupRef* esiGroupRefCreate(const char* name);
// When attached to a group, takes the object out of it first (a group left
// without members is removed).  Called by a cache under its lock, or on a
// reference that is not attached.
void esiGroupRefDestroy(ESI_GroupRef* ref);
