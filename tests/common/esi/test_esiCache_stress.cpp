// ESI cache under 8 threads that obtain, store, invalidate groups and
// invalidate everything on one cache: at the end every reference count,
// destruction count and curSize must agree with the entries still held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "esiCache.h"
#include "esiHash.h"
#include "fake_esi.h"
#include "fake_esi_cache.h"

using corvidtest::CacheObj;

namespace {

// Runs two randomized multithreaded tests and checks the outcome after the threads have joined.
// The threads pick operations by a random percentage over a small set of keys, so that they
// collide on the same entries. Each thread keeps the objects it made in its own vector until the
// end of the test, which lets the final checks read even the destroyed ones. The clock is atomic
// because threads read it while others advance it.
std::atomic<ESI_Time> clockNow {1000};
ESI_Time stressClock() { return clockNow.load(); }

TEST(EsiCacheStress, EightThreadsKeepCountsAndSizeExact)
{
    corvidtest::fakeEsiInstall(0);
    esiSetClock(stressClock);
    ESI_Cache* cache = corvidtest::cacheObjCacheCreate(20000);
    constexpr int kThreads = 8;
    constexpr int kOps = 4000;
    // The outer vector gets its full size before the threads start, so each thread can append to
    // its own made[t] without a lock.
    std::vector<std::vector<std::unique_ptr<CacheObj>>> made(kThreads);
    // A slow machine ends its loops early; the checks after the join do not depend on how many
    // operations ran, apart from the minimum number of objects.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The seed depends on t alone, so each thread draws the same sequence in every run,
            // while the interleaving still varies.
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
            for (int i = 0; i < kOps && std::chrono::steady_clock::now() < deadline; ++i) {
                const int op = static_cast<int>(rng() % 100);
                // Entries average about 555, so 64 of them would need some 35,500 against the
                // limit of 20000, and stores are pushed into evicting.
                const std::string key = "key" + std::to_string(rng() % 64);
                if (op < 50) {
                    void* o = esiCacheObtainObj(cache, key.c_str());
                    if (o) esiCacheReleaseObj(cache, o);
                } else if (op < 85) {
                    std::vector<std::string> groups;
                    // The bound is drawn anew at each pass, so an object gets zero, one or two
                    // groups; a third would need rng() % 3 to exceed 2.
                    for (int g = 0; g < static_cast<int>(rng() % 3); ++g)
                        groups.push_back("g" + std::to_string(rng() % 8));
                    // An offset of 0 gives an entry that already counts as expired at its first
                    // lookup.
                    const ESI_Time exp = clockNow.load() + static_cast<ESI_Time>(rng() % 50);
                    made[t].push_back(
                        std::make_unique<CacheObj>(key, static_cast<int>(100 + rng() % 900), exp, groups));
                    CacheObj* obj = made[t].back().get();
                    esiCacheStoreObj(cache, obj);
                    // Another thread may have evicted or replaced the object since the store; this
                    // release can then be the last one and destroy it.
                    esiCacheReleaseObj(cache, obj);  // the creator's reference
                } else if (op < 98) {
                    esiCacheInvalidateGroup(cache, ("g" + std::to_string(rng() % 8)).c_str());
                } else if (op < 99) {
                    esiCacheInvalidate(cache);
                } else {
                    clockNow.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();

    // Single-threaded from here: read the cache's own tables.
    std::set<CacheObj*> cached;
    long size = 0;
    ESI_HashIterator it;
    esiHashIteratorStart(&it, cache->objHT);
    while (esiHashNext(&it)) {
        auto* ele = static_cast<ESI_CacheEle*>(esiHashThisVal(&it));
        cached.insert(static_cast<CacheObj*>(ele->obj));
        size += ele->size;
        // Element and object must point at each other.
        EXPECT_EQ(static_cast<CacheObj*>(ele->obj)->ele, ele);
    }
    EXPECT_EQ(esiCacheGetCurSize(cache), size);
    EXPECT_LE(size, 20000);
    size_t objects = 0;
    for (auto& v : made) {
        for (auto& o : v) {
            ++objects;
            const bool in = cached.count(o.get()) != 0;
            // The threads have released what they created and obtained, so a reference still left
            // must be the cache's, and an object outside the cache must have been destroyed
            // exactly once.
            ASSERT_EQ(o->refcnt, in ? 1 : 0) << o->key;
            ASSERT_EQ(o->destroyed, in ? 0 : 1) << o->key;
            if (!in) {
                EXPECT_EQ(o->ele, nullptr);
                EXPECT_EQ(esiListGetCount(o->groups), 0);
            }
        }
    }
    // About 35 of 100 operations make an object, some 11,200 in a full run; the minimum rejects a
    // run that was cut too short to show anything.
    EXPECT_GT(objects, 1000u);
    // Every group member is a cached element, counted once.
    int memberships = 0;
    esiHashIteratorStart(&it, cache->groupHT);
    while (esiHashNext(&it)) {
        auto* g = static_cast<ESI_Group*>(esiHashThisVal(&it));
        EXPECT_EQ(g->refcnt, esiListGetCount(g->members));
        for (ESI_ListEle* m = esiListGetHead(g->members); m; m = esiListGetNext(m))
            EXPECT_TRUE(cached.count(static_cast<CacheObj*>(static_cast<ESI_CacheEle*>(m->object)->obj)));
        memberships += esiListGetCount(g->members);
    }
    int refs = 0;
    for (CacheObj* o : cached) refs += esiListGetCount(o->groups);
    // The same links are counted from both ends, group to member and object to group. A link
    // dropped on one side alone would make the sums differ.
    EXPECT_EQ(memberships, refs);

    esiCacheDestroy(cache);
    // The entries still cached are destroyed now, and those that went earlier must not be
    // destroyed a second time.
    for (auto& v : made)
        for (auto& o : v) EXPECT_EQ(o->destroyed, 1);
    esiSetClock(nullptr);
}

// A cache without expiration times answers most misses without its lock,
// counted apart per stack: under 8 threads storing, invalidating and
// looking up, every answer is counted once, and an emptied cache is known
// to be empty.
TEST(EsiCacheStress, LockFreeMissesAreCountedOnceEach)
{
    corvidtest::fakeEsiInstall(0);
    ESI_Cache* cache = corvidtest::cacheObjCacheCreate(0, false);
    constexpr int kThreads = 8;
    constexpr int kOps = 4000;
    std::vector<std::vector<std::unique_ptr<CacheObj>>> made(kThreads);
    std::atomic<long> hits {0}, misses {0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 104729u + 3);
            for (int i = 0; i < kOps && std::chrono::steady_clock::now() < deadline; ++i) {
                const int op = static_cast<int>(rng() % 100);
                const std::string key = "key" + std::to_string(rng() % 32);
                if (op < 40) {
                    void* o = esiCacheObtainObj(cache, key.c_str());
                    (o ? hits : misses).fetch_add(1);
                    if (o) esiCacheReleaseObj(cache, o);
                } else if (op < 60) {
                    // A false answer means undecided and not a hit, so it is left out of both
                    // expected counts.
                    if (esiCacheSurelyMisses(cache, esiHashCompute(key.c_str()))) misses.fetch_add(1);
                } else if (op < 80) {
                    if (esiCacheSurelyEmpty(cache)) misses.fetch_add(1);
                } else if (op < 98) {
                    made[t].push_back(std::make_unique<CacheObj>(key, 10, 0, std::vector<std::string> {}));
                    CacheObj* obj = made[t].back().get();
                    esiCacheStoreObj(cache, obj);
                    esiCacheReleaseObj(cache, obj);
                } else {
                    esiCacheInvalidate(cache);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(esiCacheGetNumHits(cache), static_cast<ESI_Counter>(hits.load()));
    EXPECT_EQ(esiCacheGetNumMisses(cache), static_cast<ESI_Counter>(misses.load()));
    // Asks for more than 3200 misses, so that the equal counts above cannot come from a run that
    // barely looked anything up.
    EXPECT_GT(misses.load(), kThreads * kOps / 10);
    esiCacheInvalidate(cache);
    EXPECT_TRUE(esiCacheLooksEmpty(cache));
    esiCacheResetCounters(cache);
    // The reset must also clear the misses that were counted without the lock.
    EXPECT_EQ(esiCacheGetNumMisses(cache), 0u);
    esiCacheDestroy(cache);
}

}  // namespace
