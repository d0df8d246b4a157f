// ESI cache: eviction order, refusal, replacement, expiry at lookup,
// groups, invalidation, scans, size accounting and entry bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "esiCache.h"
#include "esiHash.h"
#include "fake_esi.h"
#include "fake_esi_cache.h"

using corvidtest::CacheObj;

namespace {

// Runs the cache against fake objects that record their reference count and how often they were
// destroyed, and against a clock that moves by plain assignment. The fixture resets the clock,
// owns the objects built by make() and destroys the cache a test leaves in its member. A test
// creates a cache with the limits it needs, stores objects, then compares lookups, counters and
// reference counts. has() is itself a lookup, so it moves the hit, miss and expiry counters that
// some tests check.
ESI_Time now = 1000;
ESI_Time testClock() { return now; }

class EsiCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvidtest::fakeEsiInstall(6);
        now = 1000;
        esiSetClock(testClock);
    }
    void TearDown() override
    {
        // This runs before the fixture's members are destroyed, so the cache drops its references
        // while the objects in objs still exist. The pointer is null here when a test has already
        // destroyed its cache.
        esiCacheDestroy(cache);
        esiSetClock(nullptr);
    }
    // Objects of one-character keys: `size` is the whole entry (key included).
    CacheObj* make(const std::string& key, int size, ESI_Time exp, std::vector<std::string> groups = {})
    {
        // The cache adds the key length to the object's size, so it is taken off here: make("a",
        // 400, ...) builds an object of 399 that counts as 400.
        objs.push_back(std::make_unique<CacheObj>(key, size - static_cast<int>(key.size()), exp, std::move(groups)));
        return objs.back().get();
    }
    bool has(const std::string& key)
    {
        void* o = esiCacheObtainObj(cache, key.c_str());
        // An obtained object carries a reference; without this release later refcnt checks would
        // be one too high.
        if (o) esiCacheReleaseObj(cache, o);
        return o != nullptr;
    }
    ESI_Cache* cache = nullptr;
    std::vector<std::unique_ptr<CacheObj>> objs;
};

TEST_F(EsiCacheTest, StoreEvictsTheEntriesThatExpireSoonest)
{
    cache = corvidtest::cacheObjCacheCreate(1000);
    CacheObj* a = make("a", 400, now + 30);
    CacheObj* b = make("b", 400, now + 10);
    CacheObj* c = make("c", 400, now + 20);
    EXPECT_EQ(esiCacheStoreObj(cache, a), 0);
    EXPECT_EQ(esiCacheStoreObj(cache, b), 0);
    // The total would be 1200 against a limit of 1000, so one entry has to go: b, which expires at
    // 1010, before c at 1020 and a at 1030. The clock stays at 1000, so b is missing through
    // eviction and not through expiry.
    EXPECT_EQ(esiCacheStoreObj(cache, c), 0);
    EXPECT_FALSE(has("b"));
    EXPECT_TRUE(has("a"));
    EXPECT_TRUE(has("c"));
    EXPECT_EQ(b->refcnt, 1);  // back to the creator's reference
    EXPECT_EQ(esiCacheGetNumEvicts(cache), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache), 800);
}

TEST_F(EsiCacheTest, EqualExpirationsAreEvictedInStoreOrder)
{
    cache = corvidtest::cacheObjCacheCreate(1000);
    for (const char* k : {"a", "b", "c"}) esiCacheStoreObj(cache, make(k, 400, now + 10));
    EXPECT_FALSE(has("a"));
    EXPECT_TRUE(has("b"));
    // b and c hold 800, so 400 more needs another eviction, and b is now the one stored first.
    EXPECT_EQ(esiCacheStoreObj(cache, make("d", 400, now + 10)), 0);
    EXPECT_FALSE(has("b"));
    EXPECT_TRUE(has("c"));
}

TEST_F(EsiCacheTest, SizeLimitsRefuseOrNot)
{
    // An entry exactly as large as the limit fits and one more is refused; a limit of 0 or -1
    // means no limit.
    struct Case {
        long maxSize;
        int size;
        int rc;
    } cases[] = {{1000, 1001, -1}, {1000, 1000, 0}, {0, 5000000, 0}, {-1, 5000000, 0}};
    for (const Case& c : cases) {
        cache = corvidtest::cacheObjCacheCreate(c.maxSize);
        CacheObj* o = make("k", c.size, now + 10);
        EXPECT_EQ(esiCacheStoreObj(cache, o), c.rc) << c.maxSize << " " << c.size;
        // A stored object has the creator's reference and the cache's; a refused one keeps the
        // creator's alone.
        EXPECT_EQ(o->refcnt, c.rc == 0 ? 2 : 1);
        esiCacheDestroy(cache);
        cache = nullptr;
        EXPECT_EQ(o->refcnt, 1);
    }
    // With no limit nothing is evicted.
    cache = corvidtest::cacheObjCacheCreate(0);
    // Putting i in the key makes 50 distinct keys, such as "3x13", so no store replaces another.
    // The first entry expires at now, yet it is still counted, because no lookup has touched it.
    for (int i = 0; i < 50; ++i)
        esiCacheStoreObj(cache, make(std::to_string(i % 10) + "x" + std::to_string(i), 100000, now + i));
    EXPECT_EQ(esiCacheGetNumEvicts(cache), 0u);
    EXPECT_EQ(esiCacheGetNumEntries(cache), 50);
}

TEST_F(EsiCacheTest, SizeCountsTheKeyToo)
{
    cache = corvidtest::cacheObjCacheCreate(100);
    auto o = std::make_unique<CacheObj>(std::string(60, 'k'), 50, now + 10);
    EXPECT_EQ(esiCacheStoreObj(cache, o.get()), -1);  // 50 + 60 > 100
    o->size = 40;
    EXPECT_EQ(esiCacheStoreObj(cache, o.get()), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache), 100);
    // The object is local to this test, so the cache has to release it before o goes out of scope;
    // TearDown would come too late.
    esiCacheDestroy(cache);
    cache = nullptr;
}

// Entries without an expiration cannot be evicted: a store that would
// need them gone is refused instead of growing past the limit.
TEST_F(EsiCacheTest, StoreIsRefusedWhenOnlyEntriesWithoutExpirationStand)
{
    cache = corvidtest::cacheObjCacheCreate(1000);
    EXPECT_EQ(esiCacheStoreObj(cache, make("a", 600, 0)), 0);
    EXPECT_EQ(esiCacheStoreObj(cache, make("b", 300, now + 5)), 0);
    // Evicting b would still leave 600 + 500 = 1100, over the limit, so the refusal has to be
    // decided before anything is evicted.
    EXPECT_EQ(esiCacheStoreObj(cache, make("c", 500, now + 5)), -1);
    EXPECT_TRUE(has("b"));                                     // nothing was evicted for a store that cannot fit
    // Without the old a there are 300 in use, and 300 + 700 = 1000 just fits.
    EXPECT_EQ(esiCacheStoreObj(cache, make("a", 700, 0)), 0);  // the entry it replaces does not count
    EXPECT_LE(esiCacheGetCurSize(cache), 1000);
}

TEST_F(EsiCacheTest, SameKeyReplacesAndTheOldObjectLosesTheCacheReference)
{
    cache = corvidtest::cacheObjCacheCreate(0);
    CacheObj* first = make("k", 10, now + 10);
    CacheObj* second = make("k", 20, now + 20);
    esiCacheStoreObj(cache, first);
    esiCacheStoreObj(cache, second);
    EXPECT_EQ(first->refcnt, 1);
    // The object's pointer to its cache element must be cleared too, as that element no longer
    // stands for it.
    EXPECT_EQ(first->ele, nullptr);
    EXPECT_EQ(second->refcnt, 2);
    void* got = esiCacheObtainObj(cache, "k");
    EXPECT_EQ(got, second);
    esiCacheReleaseObj(cache, got);
    EXPECT_EQ(esiCacheGetNumEntries(cache), 1);
    EXPECT_EQ(esiCacheGetCurSize(cache), 20);
}

TEST_F(EsiCacheTest, EntryExpiringNowIsRemovedByTheNextLookup)
{
    cache = corvidtest::cacheObjCacheCreate(0);
    esiCacheStoreObj(cache, make("now", 10, now));
    esiCacheStoreObj(cache, make("later", 10, now + 1));
    EXPECT_FALSE(has("now"));
    EXPECT_EQ(esiCacheGetNumExpires(cache), 1u);
    EXPECT_TRUE(has("later"));
    // The clock reaches 1001, the expiration of "later"; an expiration equal to the clock already
    // counts as expired.
    now += 1;
    EXPECT_FALSE(has("later"));
    EXPECT_EQ(esiCacheGetNumExpires(cache), 2u);
    // A lookup that finds an expired entry counts as a miss as well as an expiry. The one hit is
    // the lookup of "later" before the clock moved.
    EXPECT_EQ(esiCacheGetNumMisses(cache), 2u);
    EXPECT_EQ(esiCacheGetNumHits(cache), 1u);
}

TEST_F(EsiCacheTest, GroupInvalidationRemovesMembersThenTheGroup)
{
    cache = corvidtest::cacheObjCacheCreate(0);
    CacheObj* a = make("a", 10, now + 10, {"g1"});
    CacheObj* b = make("b", 10, now + 10, {"g1", "g2"});
    CacheObj* c = make("c", 10, now + 10, {"g2"});
    for (CacheObj* o : {a, b, c}) esiCacheStoreObj(cache, o);
    esiCacheInvalidateGroup(cache, "g1");
    EXPECT_FALSE(has("a"));
    EXPECT_FALSE(has("b"));
    EXPECT_TRUE(has("c"));
    EXPECT_EQ(esiCacheGetNumInvReqs(cache), 1u);
    EXPECT_EQ(esiCacheGetNumInvEles(cache), 2u);
    // b left g2 as well; its dependency list is empty after removal.
    EXPECT_EQ(esiListGetCount(b->groups), 0);
    // g1 went with its members a and b; g2 stays because c is still in it.
    EXPECT_EQ(esiHashGetCount(cache->groupHT), 1);
    esiCacheInvalidateGroup(cache, "g1");
    EXPECT_EQ(esiCacheGetNumInvMisses(cache), 1u);
    esiCacheInvalidateGroup(cache, "g2");
    EXPECT_FALSE(has("c"));
    EXPECT_EQ(esiHashGetCount(cache->groupHT), 0);  // a group goes with its last member
    for (CacheObj* o : {a, b, c}) {
        // The cache gave back its own references, and the creator's reference keeps the objects
        // from being destroyed.
        EXPECT_EQ(o->refcnt, 1);
        EXPECT_EQ(o->destroyed, 0);
    }
    esiCacheInvalidateGroup(nullptr, "g");
}

// Each element leaves its groups and the table before the object goes:
// invalidating everything destroys each object exactly once.
TEST_F(EsiCacheTest, InvalidateEmptiesTheCacheOnceAndKeepsTheCounters)
{
    cache = corvidtest::cacheObjCacheCreate(0);
    std::vector<CacheObj*> stored;
    for (int i = 0; i < 20; ++i) {
        // One object in three has no expiration, so the invalidation must reach both kinds. Each
        // object is in two groups, "all" and one of g0 to g3, and has to leave both.
        CacheObj* o = make("k" + std::to_string(i), 10, i % 3 ? now + i : 0, {"g" + std::to_string(i % 4), "all"});
        esiCacheStoreObj(cache, o);
        // Hand the creator's reference to the cache: its release destroys.
        --o->refcnt;
        stored.push_back(o);
    }
    has("k1");
    has("missing");
    esiCacheInvalidate(cache);
    // objs still owns the memory, so an object can be read here after the cache has destroyed it;
    // destruction shows as a count.
    for (CacheObj* o : stored) EXPECT_EQ(o->destroyed, 1) << o->key;
    EXPECT_EQ(esiCacheGetNumEntries(cache), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache), 0);
    EXPECT_EQ(esiHashGetCount(cache->groupHT), 0);
    EXPECT_EQ(esiCacheGetNumHits(cache), 1u);
    EXPECT_EQ(esiCacheGetNumMisses(cache), 1u);
    esiCacheResetCounters(cache);
    EXPECT_EQ(esiCacheGetNumHits(cache), 0u);
    esiCacheInvalidate(nullptr);
}

TEST_F(EsiCacheTest, ScanFollowsTheResultBits)
{
    // The two bits act independently: without ESI_SCAN_CONTINUE the scan stops after the current
    // entry, and ESI_SCAN_REMOVE takes that entry out. ESI_SCAN_REMOVE alone thus visits one of
    // three entries and leaves two.
    struct Case {
        int action;
        int visits;
        int left;
    } cases[] = {
        {ESI_SCAN_CONTINUE, 3, 3}, {ESI_SCAN_CONTINUE | ESI_SCAN_REMOVE, 3, 0}, {0, 1, 3}, {ESI_SCAN_REMOVE, 1, 2}};
    for (const Case& c : cases) {
        cache = corvidtest::cacheObjCacheCreate(0);
        for (const char* k : {"x", "y", "z"}) esiCacheStoreObj(cache, make(k, 10, now + 10));
        struct Arg {
            int action;
            int visits;
        } arg {c.action, 0};
        // The callback captures nothing so that it can convert to a plain function pointer; its
        // state travels through the last argument.
        esiCacheScan(
            cache,
            [](void*, void* p) {
                Arg* a = static_cast<Arg*>(p);
                ++a->visits;
                return a->action;
            },
            &arg);
        EXPECT_EQ(arg.visits, c.visits) << c.action;
        EXPECT_EQ(esiCacheGetNumEntries(cache), c.left) << c.action;
        esiCacheDestroy(cache);
        cache = nullptr;
    }
    esiCacheScan(
        nullptr, [](void*, void*) { return 0; }, nullptr);
}

TEST_F(EsiCacheTest, EntryBoundEvictsSoonestExpiringThenOldest)
{
    cache = corvidtest::cacheObjCacheCreate(0, false);
    esiCacheSetMaxEntries(cache, 3);
    // None of these has an expiration, so age decides: the fourth store drops a, the first one
    // stored.
    for (const char* k : {"a", "b", "c", "d"}) EXPECT_EQ(esiCacheStoreObj(cache, make(k, 1, 0)), 0);
    EXPECT_EQ(esiCacheGetNumEntries(cache), 3);
    EXPECT_FALSE(has("a"));
    EXPECT_EQ(esiCacheStoreObj(cache, make("d", 1, 0)), 0);  // a replacement needs no room
    EXPECT_TRUE(has("b"));
}

TEST_F(EsiCacheTest, NewLimitAppliesAtTheNextStore)
{
    cache = corvidtest::cacheObjCacheCreate(0);
    for (const char* k : {"a", "b", "c"}) esiCacheStoreObj(cache, make(k, 400, now + 10));
    // Lowering the limit evicts nothing by itself: 1200 stay stored against a limit of 500.
    esiCacheSetMaxSize(cache, 500);
    EXPECT_EQ(esiCacheGetMaxSize(cache), 500);
    EXPECT_EQ(esiCacheGetNumEntries(cache), 3);
    // To fit 100 more under 500, the old entries must shrink from 1200 to 400, so two go and one
    // stays beside d.
    esiCacheStoreObj(cache, make("d", 100, now + 20));
    EXPECT_EQ(esiCacheGetNumEntries(cache), 2);
    EXPECT_LE(esiCacheGetCurSize(cache), 500);
}

}  // namespace

// A cache without expiration times answers "surely not here" without its
// lock: for one key by its slot, for every key while it holds nothing.
// Each such answer counts the miss a lookup would count.
TEST_F(EsiCacheTest, SureMissesFollowWhatIsStored)
{
    cache = corvidtest::cacheObjCacheCreate(0, false);
    const int hashA = esiHashCompute("a");
    EXPECT_TRUE(esiCacheLooksEmpty(cache));
    EXPECT_TRUE(esiCacheSurelyEmpty(cache));
    EXPECT_TRUE(esiCacheSurelyMisses(cache, hashA));
    // esiCacheSurelyEmpty and esiCacheSurelyMisses count one miss each when they answer true;
    // esiCacheLooksEmpty counts nothing.
    EXPECT_EQ(esiCacheGetNumMisses(cache), 2u);
    CacheObj* a = make("a", 10, 0);
    CacheObj* a2 = make("a", 12, 0);
    esiCacheStoreObj(cache, a);
    esiCacheStoreObj(cache, a2);  // replaces a: still one key
    EXPECT_FALSE(esiCacheLooksEmpty(cache));
    EXPECT_FALSE(esiCacheSurelyEmpty(cache));
    EXPECT_FALSE(esiCacheSurelyMisses(cache, hashA));
    // The false answers above leave the counter alone.
    EXPECT_EQ(esiCacheGetNumMisses(cache), 2u);
    esiCacheInvalidate(cache);
    EXPECT_TRUE(esiCacheSurelyEmpty(cache));
    EXPECT_EQ(esiCacheGetNumMisses(cache), 3u);
    // Lookups of a cache with expiration times also expire entries: never sure.
    ESI_Cache* timed = corvidtest::cacheObjCacheCreate(0);
    EXPECT_FALSE(esiCacheLooksEmpty(timed));
    EXPECT_FALSE(esiCacheSurelyEmpty(timed));
    // This cache is not the fixture's member, so TearDown would not destroy it.
    esiCacheDestroy(timed);
}
