/*
 * Tests a pool allocator through its calls and by reading the fields of its blocks, since
 * placement and reserved sizes show only there. A pool is a chain of blocks: the pointer from
 * mpoolCreate is the first block, and next leads to those added later. The tests follow a request
 * from the size it reserves, through the block that takes it, to the reuse of blocks after a pool
 * is destroyed. Checks that depend on this layout are skipped in sanitizer builds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "lib_mpool.h"

namespace {

#ifdef CORVID_ASAN
constexpr bool kPassThrough = true;
#else
constexpr bool kPassThrough = false;
#endif

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test body.
#define SKIP_IF_PASS_THROUGH()                                                                                         \
    if (kPassThrough) GTEST_SKIP() << "allocations pass through to the heap in sanitizer builds"

// Destroys the pool at the end of the scope, also when a failed ASSERT leaves the test early.
struct Pool {
    DVMemPool* p = mpoolCreate();
    ~Pool() { mpoolDestroy(p); }
};

int chainLength(const DVMemPool* p)
{
    int n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

bool inBlock(const DVMemPool* b, const void* ptr)
{
    auto* c = static_cast<const unsigned char*>(ptr);
    // Half-open range: the address just past the last byte is already outside the block.
    return c >= b->baseAddress && c < b->baseAddress + b->size;
}

}  // namespace

TEST(LibMpool, NewPoolHasOneFullBlock)
{
    SKIP_IF_PASS_THROUGH();
    Pool pool;
    ASSERT_NE(pool.p, nullptr);
    EXPECT_EQ(pool.p->size, CV_MPOOL_BLOCK_SIZE);
    EXPECT_EQ(pool.p->free, CV_MPOOL_BLOCK_SIZE);
    EXPECT_EQ(pool.p->currentAddress, pool.p->baseAddress);
    EXPECT_EQ(pool.p->next, nullptr);
}

TEST(LibMpool, ReservationIsNextMultipleOfEightAboveSize)
{
    SKIP_IF_PASS_THROUGH();
    const struct {
        int32_t size, reserved;
    } cases[] = {
        {0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}, {100, 104},
    };
    // The reservation is (size / 8 + 1) * 8, so an exact multiple still gains 8 bytes: 8 gives 16,
    // and 100 gives 13 * 8 = 104. Each case takes a new pool, so the counters show one allocation
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Pool pool;
        void* p = mpoolAlloc(pool.p, c.size);
        ASSERT_EQ(p, pool.p->baseAddress);
        EXPECT_EQ(CV_MPOOL_BLOCK_SIZE - pool.p->free, c.reserved);
        EXPECT_EQ(pool.p->currentAddress - pool.p->baseAddress, c.reserved);
    }
    Pool pool;
    auto* a = static_cast<unsigned char*>(mpoolAlloc(pool.p, 8));
    auto* b = static_cast<unsigned char*>(mpoolAlloc(pool.p, 8));
    EXPECT_EQ(b - a, 16);
}

TEST(LibMpool, DataAreaSuitsAnyType)
{
    Pool pool;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.p->baseAddress) % alignof(std::max_align_t), 0u);
    // 40000 does not fit a standard block, so alignment is checked in a block made for one request
    // too. The memset touches every requested byte, which lets a sanitizer build notice an area
    // that is too short.
    for (int32_t size : {1, 3, 8, 13, 40000}) {
        void* p = mpoolAlloc(pool.p, size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        memset(p, 0x5a, static_cast<size_t>(size));
    }
}

TEST(LibMpool, FirstFitOverTheChain)
{
    SKIP_IF_PASS_THROUGH();
    Pool pool;
    // Larger than a block: a block of exactly its reservation at the end.
    void* big = mpoolAlloc(pool.p, 20000);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(chainLength(pool.p), 2);
    // 20000 / 8 + 1 = 2501 units of 8 bytes, which is 20008.
    EXPECT_EQ(pool.p->next->size, 20008);
    EXPECT_EQ(pool.p->next->free, 0);
    EXPECT_EQ(big, pool.p->next->baseAddress);

    // Small requests still come from the first block.
    void* small = mpoolAlloc(pool.p, 100);
    EXPECT_TRUE(inBlock(pool.p, small));

    // Too big for what is left of the first block and for the full second:
    // a standard block is appended at the end.
    int32_t left = pool.p->free;
    void* more = mpoolAlloc(pool.p, left);  // reservation exceeds what is left
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(chainLength(pool.p), 3);
    EXPECT_EQ(pool.p->next->next->size, CV_MPOOL_BLOCK_SIZE);
    EXPECT_TRUE(inBlock(pool.p->next->next, more));

    // And the first block keeps serving what fits in it.
    void* tiny = mpoolAlloc(pool.p, 0);
    EXPECT_TRUE(inBlock(pool.p, tiny));
    EXPECT_EQ(pool.p->free, left - 8);
}

// Blocks of a released pool serve the next pool made on the thread: they
// come back reset, and a large one only for an allocation of its size.
TEST(LibMpool, ReleasedBlocksComeBackReset)
{
    SKIP_IF_PASS_THROUGH();
    {
        // Leaves two blocks behind when the scope ends: a standard one with used bytes and one of
        // 65544.
        Pool first;
        memset(mpoolAlloc(first.p, 100), 'x', 100);
        ASSERT_NE(mpoolAlloc(first.p, 65536), nullptr);
    }
    Pool pool;
    EXPECT_EQ(pool.p->free, CV_MPOOL_BLOCK_SIZE);
    EXPECT_EQ(pool.p->currentAddress, pool.p->baseAddress);
    EXPECT_EQ(pool.p->next, nullptr);
    // The released block of 65544 would be large enough, but this request must get a block of
    // exactly 20008; only the 65536 request below may end in one of 65544.
    void* big = mpoolAlloc(pool.p, 20000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.p->next->size, 20008);
    void* buffer = mpoolAlloc(pool.p, 65536);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(chainLength(pool.p), 3);
    EXPECT_EQ(pool.p->next->next->size, 65544);
    EXPECT_EQ(pool.p->next->next->free, 0);
    EXPECT_EQ(pool.p->next->next->next, nullptr);
    EXPECT_TRUE(inBlock(pool.p, mpoolCalloc(pool.p, 1, 16)));
}

TEST(LibMpool, Strdup)
{
    Pool pool;
    // A null source gives null, while an empty string gives a real allocation holding just the
    // terminator.
    EXPECT_EQ(mpoolStrdup(pool.p, nullptr), nullptr);
    char* empty = mpoolStrdup(pool.p, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    char src[] = "hello, pool";
    char* copy = mpoolStrdup(pool.p, src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_STREQ(copy, "hello, pool");
}

TEST(LibMpool, CallocZeroes)
{
    Pool pool;
    auto* p = static_cast<unsigned char*>(mpoolCalloc(pool.p, 7, 9));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(LibMpool, RefusesNegativeAndOverflowingSizes)
{
    Pool pool;
    // A refused request must leave the pool as it was: no bytes taken and no block appended.
    int32_t freeBefore = pool.p->free;
    EXPECT_EQ(mpoolAlloc(pool.p, -1), nullptr);
    EXPECT_EQ(mpoolAlloc(pool.p, INT32_MIN), nullptr);
    // Reservations past the signed 32-bit range.
    EXPECT_EQ(mpoolAlloc(pool.p, INT32_MAX), nullptr);
    // The smallest size that overflows: 2147483640 is a multiple of 8, so its reservation would be
    // 2147483648, one above INT32_MAX.
    EXPECT_EQ(mpoolAlloc(pool.p, INT32_MAX - 7), nullptr);
    // count * size overflows 32 bits (65536 * 65536 wraps to 0).
    EXPECT_EQ(mpoolCalloc(pool.p, 65536, 65536), nullptr);
    EXPECT_EQ(mpoolCalloc(pool.p, INT32_MAX, 2), nullptr);
    EXPECT_EQ(mpoolCalloc(pool.p, -1, 8), nullptr);
    EXPECT_EQ(mpoolCalloc(pool.p, 8, -1), nullptr);
    EXPECT_EQ(pool.p->free, freeBefore);
    EXPECT_EQ(chainLength(pool.p), 1);

    EXPECT_EQ(mpoolAlloc(nullptr, 8), nullptr);
    EXPECT_EQ(mpoolCalloc(nullptr, 1, 8), nullptr);
    EXPECT_EQ(mpoolStrdup(nullptr, "x"), nullptr);
    mpoolDestroy(nullptr);
}

#ifdef CORVID_ASAN
// A pool block would reserve 16 bytes for a request of 10, and p[10] would fall in the slack
// unnoticed. With each allocation on the heap the sanitizer sees the exact end. The volatile
// pointer keeps the store from being optimized away.
TEST(LibMpoolDeathTest, WritePastAnAllocationIsDetected)
{
    EXPECT_DEATH(
        {
            DVMemPool* pool = mpoolCreate();
            volatile char* p = static_cast<char*>(mpoolAlloc(pool, 10));
            p[10] = 'x';
            mpoolDestroy(pool);
        },
        "heap-buffer-overflow");
}
#endif
