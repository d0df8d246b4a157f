// esiCache: the object cache, its elements and its dependency groups.
#include "esiCache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// Keeps reference-counted objects under string keys, within limits on bytes and entries, and can
// throw out whole dependency groups at once. Storing wraps an object in an element that is linked
// into the key table, an age list, its groups' member lists and, if it expires, a chain ordered by
// time; eleRemove undoes these links before it drops the cache's reference. One lock guards these
// structures, while atomic key counts let a cache without expiration times answer some misses
// without it. An obtained object has to be handed back with esiCacheReleaseObj.
int noSize(void*) { return 0; }

std::atomic<unsigned>& keySlot(ESI_Cache* cache, int hash)
{
    // The hash's low bits alone follow the keys' last letters.
    const unsigned mixed = static_cast<unsigned>(hash) * 0x9E3779B1u;
    // Shifting a 32-bit value right by 22 leaves ten bits, an index from 0 to 1023. Several keys
    // may share a slot, so a slot above 0 proves nothing about one key, but a slot at 0 rules out
    // all of its keys.
    return cache->keySlots[mixed >> 22];
}
static_assert(ESI_CACHE_KEY_SLOTS == 1024, "keySlot takes the top ten bits");

// The total goes up before a slot and down after it: whenever it reads 0,
// so do all the slots.
void keyEnters(ESI_CacheEle* ele)
{
    ele->cache->keyed.fetch_add(1, std::memory_order_release);
    keySlot(ele->cache, ele->hash).fetch_add(1, std::memory_order_release);
}
void keyLeaves(ESI_CacheEle* ele)
{
    keySlot(ele->cache, ele->hash).fetch_sub(1, std::memory_order_release);
    ele->cache->keyed.fetch_sub(1, std::memory_order_release);
}
// The hash tables do not own their values: eleDestroy frees elements and groupDestroy frees
// groups, both after the table entry is gone.
void noDestroy(void*) { }

// The shard is picked by the counting stack's address: threads (and
// fibers) run on stacks of their own, so that two counting at once rarely
// share one.
void countSureMiss(ESI_Cache* cache)
{
    const char here = 0;
    const auto page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here) >> 12);
    // The page number drops the low 12 address bits, and the shift by 28 leaves an index from 0 to
    // 15. Relaxed order is enough, since the shards are only summed for statistics.
    cache->sureMisses[(page * 0x9E3779B1u) >> 28].n.fetch_add(1, std::memory_order_relaxed);
}
static_assert(ESI_CACHE_MISS_SHARDS == 16, "countSureMiss takes the top four bits");

// --- groups (cache lock held) ---

void groupDestroy(ESI_Group* g)
{
    if (!g) return;
    esiListDestroy(g->members);
    free(g->name);
    free(g);
}

// Removes a group that nothing holds any more from its cache's table.
void groupDrop(ESI_Group* g)
{
    // refcnt counts the attached group references, plus a temporary hold by
    // esiCacheInvalidateGroup.
    if (g->refcnt >= 1) return;
    // The table entry is cleared first because the lookup needs the name that groupDestroy frees.
    esiHashPut(g->cache->groupHT, g->name, g->hash, nullptr);
    groupDestroy(g);
}

// A new group comes back with refcnt 0, so the caller must either attach a member to it or pass it
// to groupDrop.
ESI_Group* groupFindOrCreate(ESI_Cache* cache, const char* name)
{
    const int hash = esiHashCompute(name);
    ESI_Group* g = static_cast<ESI_Group*>(esiHashGet(cache->groupHT, name, hash));
    if (g) return g;
    g = static_cast<ESI_Group*>(calloc(1, sizeof(ESI_Group)));
    if (!g) return nullptr;
    g->name = esiStrDup(name);
    g->members = esiListCreate(nullptr, nullptr);
    g->hash = hash;
    g->cache = cache;
    // Starts as failed, so that a missing name or member list takes the same clean-up path as a
    // table that could not grow.
    int failed = 1;
    if (g->name && g->members) esiHashPutChecked(cache->groupHT, g->name, hash, g, &failed);
    if (failed) {
        groupDestroy(g);
        return nullptr;
    }
    return g;
}

// --- elements (cache lock held) ---

ESI_CacheEle* eleCreate(ESI_Cache* cache, void* obj)
{
    const char* key = cache->getKey(obj);
    if (!key) return nullptr;
    ESI_CacheEle* ele = new (std::nothrow) ESI_CacheEle();
    if (!ele) return nullptr;
    ele->cache = cache;
    ele->obj = obj;
    // The key is borrowed from the object, not copied: it may be read only while the object lives,
    // and the object must not change it while it is cached.
    ele->key = key;
    ele->hash = esiHashCompute(key);
    const int objSize = cache->getSize(obj);
    // The key's length counts too: an object of 1000 bytes under "/a" weighs 1002. A negative size
    // counts as 0. The result is stored, so that removal subtracts exactly what was added.
    ele->size = (objSize > 0 ? objSize : 0) + static_cast<long>(strlen(key));
    // An expiration of 0 means that the element never expires and stays out of the expiry chain.
    ele->expiration = cache->getExpiration ? cache->getExpiration(obj) : 0;
    return ele;
}

void attachGroups(ESI_CacheEle* ele)
{
    ESI_Cache* cache = ele->cache;
    if (!cache->getGroups) return;
    ESI_List* refs = cache->getGroups(ele->obj);
    for (ESI_ListEle* le = esiListGetHead(refs); le; le = esiListGetNext(le)) {
        ESI_GroupRef* ref = static_cast<ESI_GroupRef*>(esiListGetObj(le));
        // A reference that already has a group is skipped, as attaching it again would count it
        // twice.
        if (!ref || !ref->name || ref->gr) continue;
        ESI_Group* g = groupFindOrCreate(cache, ref->name);
        if (!g) return;
        ESI_ListEle* member = esiListAddTail(g->members, ele);
        if (!member) {
            // This removes a group made just now for this element; one that has other members has
            // a refcnt of at least 1 and stays.
            groupDrop(g);
            return;
        }
        ++g->refcnt;
        // The reference remembers its group and its list node, so that esiGroupRefDestroy can
        // unlink it without a search.
        ref->gr = g;
        ref->ele = member;
    }
}

// Takes the element out of every table, chain and group, then drops the
// cache's reference on the object (which may destroy it).  Everything
// that points at the element is unlinked before the object's destructor
// runs, so no path can reach the element a second time.
void eleRemove(ESI_CacheEle* ele)
{
    if (!ele->inCache) return;
    ESI_Cache* cache = ele->cache;
    cache->curSize -= ele->size;
    // A replaced element has this flag cleared beforehand: the table already holds its successor
    // under the same key, and clearing the entry by key would remove the new element.
    if (ele->inObjHT) {
        esiHashPut(cache->objHT, ele->key, ele->hash, nullptr);
        ele->inObjHT = false;
        keyLeaves(ele);
    }
    if (ele->inChain) {
        cache->expireChain.erase(ele->expirationEle);
        ele->inChain = false;
    } else {
        // fixedSize is the part of curSize held by elements without an expiration time, so only
        // those are subtracted here.
        cache->fixedSize -= ele->size;
    }
    if (ele->olderEle)
        ele->olderEle->newerEle = ele->newerEle;
    else
        cache->oldestEle = ele->newerEle;
    if (ele->newerEle)
        ele->newerEle->olderEle = ele->olderEle;
    else
        cache->newestEle = ele->olderEle;
    ele->olderEle = ele->newerEle = nullptr;
    if (cache->getGroups) {
        // Destroying a reference also takes the element off that group's member list and drops the
        // group if this was its last member.
        ESI_List* refs = cache->getGroups(ele->obj);
        while (esiListGetCount(refs) > 0) esiGroupRefDestroy(static_cast<ESI_GroupRef*>(esiListRemoveHead(refs)));
    }
    ele->inCache = false;
    // The back pointer is cleared only if it still names this element; the object may have been
    // given another one since.
    if (cache->setObject && cache->getObject && cache->getObject(ele->obj) == ele) cache->setObject(ele->obj, nullptr);
    // This comes last because it may destroy the object, and the key with it.
    cache->decr(ele->obj);
}

void eleDestroy(ESI_CacheEle* ele)
{
    eleRemove(ele);
    delete ele;
}

// 0, or -1 when memory ran out (nothing changed then).
int eleAdd(ESI_CacheEle* ele)
{
    if (ele->inCache) return 0;
    ESI_Cache* cache = ele->cache;
    // The two steps that can fail, the chain and the table, come first; once both have succeeded,
    // the counts, sizes and age list can be updated with nothing to undo.
    if (ele->expiration != 0) {
        try {
            ele->expirationEle = cache->expireChain.emplace(ele->expiration, ele);
        } catch (...) {
            return -1;
        }
        ele->inChain = true;
    }
    int failed = 0;
    ESI_CacheEle* old = static_cast<ESI_CacheEle*>(esiHashPutChecked(cache->objHT, ele->key, ele->hash, ele, &failed));
    if (failed) {
        if (ele->inChain) cache->expireChain.erase(ele->expirationEle);
        ele->inChain = false;
        return -1;
    }
    // The new reference is taken before a replaced element gives up its own, so an object stored
    // again under its key does not fall to zero references in between.
    cache->incr(ele->obj);
    ele->inCache = true;
    ele->inObjHT = true;
    // On a replacement the new key enters before the old one leaves. Both use the same slot, which
    // goes from 1 to 2 and back to 1, so a lookup without the lock never sees 0 for a key that is
    // present throughout.
    keyEnters(ele);
    cache->curSize += ele->size;
    if (!ele->inChain) cache->fixedSize += ele->size;
    ele->olderEle = cache->newestEle;
    if (cache->newestEle)
        cache->newestEle->newerEle = ele;
    else
        cache->oldestEle = ele;
    cache->newestEle = ele;
    if (old) {
        ESI_Esc e;
        esiDebug("ESI: esiCacheEleAddToObjHT: replacing '%s'", e(old->key));
        // The table already holds the new element.
        old->inObjHT = false;
        keyLeaves(old);
        eleDestroy(old);
    }
    attachGroups(ele);
    if (cache->setObject) cache->setObject(ele->obj, ele);
    return 0;
}

void removeExpired(ESI_Cache* cache, ESI_Time now)
{
    // The chain is sorted by time, so the scan ends at the first element still valid. With times
    // 100, 105 and 110 and now at 105, the first two go: an element expires at its time, not after
    // it.
    while (!cache->expireChain.empty()) {
        auto it = cache->expireChain.begin();
        if (it->first > now) break;
        ESI_CacheEle* ele = it->second;
        ESI_Esc e;
        esiDebug("ESI: esiCacheRemoveExpiredObjs: '%s' expired", e(ele->key));
        cache->counters.expires.fetch_add(1, std::memory_order_relaxed);
        eleDestroy(ele);
    }
}

// The entry to give up for room: the one expiring soonest, else (when
// `anyEntry`) the oldest stored.
ESI_CacheEle* victim(ESI_Cache* cache, bool anyEntry)
{
    // Elements that expire are given up first, even when an element without an expiration time is
    // older.
    if (!cache->expireChain.empty()) return cache->expireChain.begin()->second;
    return anyEntry ? cache->oldestEle : nullptr;
}

void evict(ESI_Cache* cache, ESI_CacheEle* ele)
{
    ESI_Esc e;
    esiDebug("ESI: esiCacheStoreObj: evicting '%s'", e(ele->key));
    cache->counters.evicts.fetch_add(1, std::memory_order_relaxed);
    eleDestroy(ele);
}

ESI_Counter counter(ESI_Cache* cache, std::atomic<long> ESI_CacheCounters::*field)
{
    return cache ? static_cast<ESI_Counter>((cache->counters.*field).load(std::memory_order_relaxed)) : 0;
}

}  // namespace

ESI_Cache* esiCacheCreate(const char* name, ESI_GetKeyFcn getKey, ESI_GetSizeFcn getSize, ESI_GetGroupsFcn getGroups,
                          ESI_GetExpirationFcn getExpiration, ESI_IncrFcn incr, ESI_DecrFcn decr,
                          ESI_GetObjectFcn getObject, ESI_SetObjectFcn setObject, long maxSize)
{
    // Without a key function and both reference functions the cache cannot work; the other
    // callbacks are optional.
    if (!getKey || !incr || !decr) return nullptr;
    ESI_Cache* cache = new (std::nothrow) ESI_Cache();
    if (!cache) {
        esiError("ESI: esiCacheCreate: malloc failure");
        return nullptr;
    }
    cache->name = esiStrDup(name ? name : "cache");
    cache->lock = esiLockCreate(cache->name);
    cache->objHT = esiHashTableCreate(noDestroy);
    cache->groupHT = esiHashTableCreate(noDestroy);
    if (!cache->name || !cache->lock || !cache->objHT || !cache->groupHT) {
        // esiCacheDestroy copes with a half-built cache. No callbacks are set yet, but with no
        // elements none is called.
        esiCacheDestroy(cache);
        return nullptr;
    }
    cache->getKey = getKey;
    cache->getSize = getSize ? getSize : noSize;
    cache->getGroups = getGroups;
    cache->getExpiration = getExpiration;
    cache->incr = incr;
    cache->decr = decr;
    cache->getObject = getObject;
    cache->setObject = setObject;
    cache->maxSize = maxSize;
    return cache;
}

void esiCacheDestroy(ESI_Cache* cache)
{
    if (!cache) return;
    // Emptying the cache needs the lock and both tables, any of which may be missing after a
    // failed creation. It has to come before the tables are destroyed, since they do not free what
    // they hold.
    if (cache->objHT && cache->groupHT && cache->lock) esiCacheInvalidate(cache);
    esiHashTableDestroy(cache->objHT);
    esiHashTableDestroy(cache->groupHT);
    esiLockDestroy(cache->lock);
    free(cache->name);
    delete cache;
}

int esiCacheStoreObj(ESI_Cache* cache, void* obj)
{
    if (!cache || !obj) return -1;
    // The element is built before the lock is taken, which keeps the key, size and expiration
    // callbacks out of the locked section.
    ESI_CacheEle* ele = eleCreate(cache, obj);
    if (!ele) return -1;
    int rc = 0;
    {
        ESI_LockGuard guard(cache->lock, "esiCacheStoreObj");
        const long maxSize = cache->maxSize;
        if (maxSize > 0) {
            // What the entry replaces does not count against it.
            const ESI_CacheEle* same = static_cast<ESI_CacheEle*>(esiHashGet(cache->objHT, ele->key, ele->hash));
            // With a limit of 1000, 700 fixed bytes and a new element of 500 that replaces a fixed
            // one of 300, the check below sees 700 - 300 + 500 = 900 and accepts it.
            const long replacedFixed = same && !same->inChain ? same->size : 0;
            if (ele->size > maxSize) {
                ESI_Esc e;
                esiDebug("ESI: esiCacheStoreObj: object '%s' too big for cache: %ld > %ld", e(ele->key), ele->size,
                         maxSize);
                rc = -1;
            } else if (cache->fixedSize - replacedFixed + ele->size > maxSize) {
                // Only entries without an expiration time are left to make
                // room, and they cannot be evicted: refuse rather than grow
                // past the limit.
                ESI_Esc e;
                esiDebug("ESI: esiCacheStoreObj: no room for object '%s': %ld bytes cannot be evicted", e(ele->key),
                         cache->fixedSize);
                rc = -1;
            } else {
                while (cache->curSize + ele->size > maxSize) {
                    ESI_CacheEle* v = victim(cache, false);
                    // Running out of victims is no failure here: what is still over the limit is
                    // the fixed element about to be replaced, and eleAdd removes that one.
                    if (!v) break;
                    evict(cache, v);
                }
            }
        }
        // A replacement does not raise the number of entries, so it needs no room. The key is
        // looked up again because the evictions above may have removed and freed the element found
        // earlier.
        if (rc == 0 && cache->maxEntries > 0 && !esiHashGet(cache->objHT, ele->key, ele->hash)) {
            while (esiHashGetCount(cache->objHT) >= cache->maxEntries) {
                // Unlike the byte limit, the entry limit may also push out elements without an
                // expiration time, oldest first.
                ESI_CacheEle* v = victim(cache, true);
                if (!v) break;
                evict(cache, v);
            }
        }
        // On success the cache holds a reference of its own; the caller's reference is left as it
        // was.
        if (rc == 0) rc = eleAdd(ele);
    }
    // A refused element never held a reference: only the record goes.
    if (rc != 0) delete ele;
    return rc;
}

bool esiCacheSurelyMisses(ESI_Cache* cache, int hash)
{
    // With expiration times a lookup also removes expired elements, so it cannot be skipped. False
    // therefore means "not known", not "present".
    if (!cache || cache->getExpiration) return false;
    if (keySlot(cache, hash).load(std::memory_order_acquire) != 0) return false;
    // The miss is counted here, so a caller that gets true must not count it again or repeat the
    // lookup. The hash has to come from esiHashCompute, as the stored ones do.
    countSureMiss(cache);
    return true;
}

bool esiCacheLooksEmpty(const ESI_Cache* cache)
{
    // Only looks and counts nothing; a caller that then skips its lookup reports the miss through
    // esiCacheCountMiss.
    return cache && !cache->getExpiration && cache->keyed.load(std::memory_order_acquire) == 0;
}

void esiCacheCountMiss(ESI_Cache* cache)
{
    if (cache) countSureMiss(cache);
}

bool esiCacheSurelyEmpty(ESI_Cache* cache)
{
    if (!esiCacheLooksEmpty(cache)) return false;
    esiCacheCountMiss(cache);
    return true;
}

void* esiCacheObtainObj(ESI_Cache* cache, const char* key)
{
    if (!cache || !key) return nullptr;
    const int hash = esiHashCompute(key);
    // Without expiration times a lookup changes nothing but the counters:
    // a key whose slot is empty is a miss without the lock.
    if (!cache->getExpiration && keySlot(cache, hash).load(std::memory_order_acquire) == 0) {
        countSureMiss(cache);
        return nullptr;
    }
    if (cache->getExpiration) esiUpdateCurTime();
    ESI_LockGuard guard(cache->lock, "esiCacheObtainObj");
    // Expired elements go before the lookup, so it cannot return one of them.
    if (cache->getExpiration) removeExpired(cache, esiGetCurTime());
    ESI_CacheEle* ele = static_cast<ESI_CacheEle*>(esiHashGet(cache->objHT, key, hash));
    if (!ele) {
        cache->counters.misses.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // The reference is taken under the lock, so the object cannot be destroyed between being found
    // and being handed out.
    cache->incr(ele->obj);
    cache->counters.hits.fetch_add(1, std::memory_order_relaxed);
    return ele->obj;
}

void esiCacheReleaseObj(ESI_Cache* cache, void* obj)
{
    if (!cache || !obj) return;
    ESI_LockGuard guard(cache->lock, "esiCacheReleaseObj");
    // The object may have left the cache in the meantime; then this can be the last reference. The
    // count is changed under the same lock as in esiCacheObtainObj.
    cache->decr(obj);
}

void esiCacheInvalidate(ESI_Cache* cache)
{
    if (!cache) return;
    ESI_LockGuard guard(cache->lock, "esiCacheInvalidate");
    // Each element leaves every table, chain and group before it is freed.
    while (cache->oldestEle) eleDestroy(cache->oldestEle);
    esiHashTableClean(cache->objHT);
    // Groups exist only while they have members; none can be left.
    ESI_HashIterator it;
    esiHashIteratorStart(&it, cache->groupHT);
    while (esiHashNext(&it)) groupDestroy(static_cast<ESI_Group*>(esiHashThisVal(&it)));
    esiHashTableClean(cache->groupHT);
    cache->expireChain.clear();
    cache->curSize = 0;
    cache->fixedSize = 0;
}

void esiCacheInvalidateGroup(ESI_Cache* cache, const char* groupName)
{
    if (!cache || !groupName) return;
    ESI_Esc e;
    esiDebug("ESI: esiCacheInvalidateGroup: invalidating '%s' ...", e(groupName));
    bool found = false;
    {
        ESI_LockGuard guard(cache->lock, "esiCacheInvalidateGroup");
        cache->counters.invReqs.fetch_add(1, std::memory_order_relaxed);
        ESI_Group* g = static_cast<ESI_Group*>(esiHashGet(cache->groupHT, groupName, esiHashCompute(groupName)));
        if (g) {
            found = true;
            // Without this hold the last member's departure would free the group while the loop
            // still reads its list. With two members refcnt goes from 2 to 3, falls to 1 in the
            // loop and reaches 0 just before groupDrop.
            ++g->refcnt;  // held while its members go
            while (esiListGetCount(g->members) > 0) {
                ESI_CacheEle* ele = static_cast<ESI_CacheEle*>(esiListGetObj(esiListGetHead(g->members)));
                cache->counters.invEles.fetch_add(1, std::memory_order_relaxed);
                // Destroying the element unlinks it from this member list as well, which is what
                // makes the loop end.
                eleDestroy(ele);
            }
            --g->refcnt;
            groupDrop(g);
        } else {
            cache->counters.invMisses.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (found)
        esiDebug("ESI: esiCacheInvalidateGroup: done invalidating '%s'", e(groupName));
    else
        esiDebug("ESI: esiCacheInvalidateGroup: '%s' not found", e(groupName));
}

void esiCacheScan(ESI_Cache* cache, ESI_CacheScanFcn fcn, void* arg)
{
    if (!cache || !fcn) return;
    esiDebug("ESI: esiCacheScan: beginning scan ...");
    {
        ESI_LockGuard guard(cache->lock, "esiCacheScan");
        // Only elements with an expiration time are in the chain, so the scan passes over the
        // others; it visits the soonest to expire first.
        auto it = cache->expireChain.begin();
        while (it != cache->expireChain.end()) {
            // The next position is taken before the callback's answer is carried out, because
            // removing the element invalidates its own iterator but not the others.
            auto next = std::next(it);
            ESI_CacheEle* ele = it->second;
            // The callback runs with the cache lock held. Its two answer bits are independent: it
            // can remove the element and stop, or keep it and go on.
            const int action = fcn(ele->obj, arg);
            if (action & ESI_SCAN_REMOVE) eleDestroy(ele);
            if (!(action & ESI_SCAN_CONTINUE)) break;
            it = next;
        }
    }
    esiDebug("ESI: esiCacheScan: completed scan");
}

long esiCacheGetMaxSize(ESI_Cache* cache)
{
    if (!cache) return 0;
    ESI_LockGuard guard(cache->lock, "esiCacheGetMaxSize");
    return cache->maxSize;
}

void esiCacheSetMaxSize(ESI_Cache* cache, long maxSize)
{
    if (!cache) return;
    ESI_LockGuard guard(cache->lock, "esiCacheSetMaxSize");
    // Nothing is evicted here: after a cut the cache may stay above its limit until the next store
    // makes room. A limit of 0 or less means none.
    cache->maxSize = maxSize;
}

void esiCacheSetMaxEntries(ESI_Cache* cache, int maxEntries)
{
    if (!cache) return;
    ESI_LockGuard guard(cache->lock, "esiCacheSetMaxEntries");
    cache->maxEntries = maxEntries;
}

long esiCacheGetCurSize(ESI_Cache* cache)
{
    if (!cache) return 0;
    ESI_LockGuard guard(cache->lock, "esiCacheGetCurSize");
    return cache->curSize;
}

int esiCacheGetNumEntries(ESI_Cache* cache)
{
    if (!cache) return 0;
    ESI_LockGuard guard(cache->lock, "esiCacheGetNumEntries");
    return esiHashGetCount(cache->objHT);
}

ESI_Counter esiCacheGetNumHits(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::hits); }
ESI_Counter esiCacheGetNumMisses(ESI_Cache* cache)
{
    if (!cache) return 0;
    long n = cache->counters.misses.load(std::memory_order_relaxed);
    // Misses found under the lock and those found without it are counted apart, so the total needs
    // both. While other threads count, the sum is only approximate.
    for (const ESI_MissShard& s : cache->sureMisses) n += s.n.load(std::memory_order_relaxed);
    return static_cast<ESI_Counter>(n);
}
ESI_Counter esiCacheGetNumExpires(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::expires); }
ESI_Counter esiCacheGetNumEvicts(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::evicts); }
ESI_Counter esiCacheGetNumInvReqs(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::invReqs); }
ESI_Counter esiCacheGetNumInvEles(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::invEles); }
ESI_Counter esiCacheGetNumInvMisses(ESI_Cache* cache) { return counter(cache, &ESI_CacheCounters::invMisses); }

void esiCacheResetCounters(ESI_Cache* cache)
{
    if (!cache) return;
    // Each counter is cleared on its own and without the lock, so a count made meanwhile may
    // survive or be lost. Sizes and entries are untouched.
    for (std::atomic<long>* c :
         {&cache->counters.hits, &cache->counters.misses, &cache->counters.expires, &cache->counters.evicts,
          &cache->counters.invReqs, &cache->counters.invEles, &cache->counters.invMisses})
        c->store(0, std::memory_order_relaxed);
    for (ESI_MissShard& s : cache->sureMisses) s.n.store(0, std::memory_order_relaxed);
}

ESI_GroupRef* esiGroupRefCreate(const char* name)
{
    if (!name) return nullptr;
    ESI_GroupRef* ref = static_cast<ESI_GroupRef*>(esiMalloc(sizeof(ESI_GroupRef)));
    if (!ref) return nullptr;
    ref->name = esiStrDup(name);
    if (!ref->name) {
        free(ref);
        return nullptr;
    }
    // A null group marks the reference as unattached; attachGroups fills both fields when the
    // object is stored.
    ref->gr = nullptr;
    ref->ele = nullptr;
    return ref;
}

void esiGroupRefDestroy(ESI_GroupRef* ref)
{
    if (!ref) return;
    // An attached reference changes the group's list and count, so it has to be destroyed with the
    // cache lock held; an unattached one only frees its own memory.
    if (ESI_Group* g = ref->gr) {
        esiListRemove(g->members, ref->ele);
        --g->refcnt;
        groupDrop(g);
    }
    free(ref->name);
    free(ref);
}
