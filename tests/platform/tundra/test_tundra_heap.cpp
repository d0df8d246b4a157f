// Heap trimming after a burst: the pages of the freed-chunk cache that a
// plain trim cannot return.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tundra_heap.h"

namespace {

[[maybe_unused]] long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(TundraHeap, TrimReturnsPagesPinnedByCachedChunks)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the allocator is not glibc's";
#else
    if (residentKiB() < 0) GTEST_SKIP() << "no /proc/self/statm";
    // A burst: 60,000 small blocks of every cached size (about 30 MB),
    // freed in a shuffled order, so that the last ones freed of each size
    // (the ones the thread's cache keeps) lie all over the area.
    std::vector<void*> blocks;
    blocks.reserve(60000);
    for (size_t i = 0; i < 60000; ++i) {
        void* p = std::malloc(24 + 16 * (i % 64));
        ASSERT_NE(p, nullptr);
        static_cast<char*>(p)[0] = 1;
        blocks.push_back(p);
    }
    std::mt19937 rng(7);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (void* p : blocks) std::free(p);
    std::vector<void*>().swap(blocks);

    ::malloc_trim(0);
    const long plainTrim = residentKiB();
    tundra::heapTrim();
    const long fullTrim = residentKiB();
    // The cache holds 448 blocks, nearly each on a page of its own: well
    // over a megabyte that only heapTrim gives back.
    EXPECT_GT(plainTrim - fullTrim, 700) << "after malloc_trim " << plainTrim << " KiB, after heapTrim " << fullTrim
                                         << " KiB";
    // Allocation still works from the rearranged cache.
    for (size_t i = 0; i < 64; ++i) {
        void* p = std::malloc(24 + 16 * i);
        ASSERT_NE(p, nullptr);
        std::free(p);
    }
#endif
}

}  // namespace
