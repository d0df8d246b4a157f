// lib_mutex: the wrapper's held count and where its mutexes live.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib_mutex.h"

namespace {

// Mutexes made one after the other (a pool's shards, one per event loop)
// never share a cache line: locking one must not pull the line of another.
TEST(LibMutex, EachMutexHasACacheLineOfItsOwn)
{
    std::vector<DVMutex*> made;
    for (int i = 0; i < 8; ++i) {
        DVMutex* m = mutexCreate();
        ASSERT_NE(m, nullptr);
        made.push_back(m);
    }
    for (size_t i = 0; i < made.size(); ++i) {
        const auto at = reinterpret_cast<uintptr_t>(made[i]);
        EXPECT_EQ(at % 64, 0u) << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(at / 64, reinterpret_cast<uintptr_t>(made[j]) / 64) << i << " " << j;
    }
    EXPECT_EQ(mutexHeldCount(), 0);
    {
        DVMutexGuard a(made[0]);
        DVMutexGuard b(made[1]);
        EXPECT_EQ(mutexHeldCount(), 2);
    }
    EXPECT_EQ(mutexHeldCount(), 0);
    for (DVMutex* m : made) mutexDestroy(m);
}

}  // namespace
