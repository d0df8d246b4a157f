// ESI lock: it counts among the mutexes the calling thread holds, so that
// a wait for I/O made while one is held is caught at the wait point.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "esiLock.h"
#include "lib_rio.h"

namespace {

TEST(EsiLock, HeldLocksCountForTheHoldingThreadOnly)
{
    ESI_Lock* a = esiLockCreate("a");
    ESI_Lock* b = esiLockCreate("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mutexHeldCount(), 0);
    {
        ESI_LockGuard ga(a, "test");
        EXPECT_EQ(mutexHeldCount(), 1);
        {
            // Beside a DVMutex (the log's, say) both count.
            DVMutex* m = mutexCreate();
            {
                DVMutexGuard gm(m);
                EXPECT_EQ(mutexHeldCount(), 2);
                std::thread([] { EXPECT_EQ(mutexHeldCount(), 0); }).join();
            }
            mutexDestroy(m);
        }
        EXPECT_EQ(mutexHeldCount(), 1);
    }
    EXPECT_EQ(mutexHeldCount(), 0);
    {
        // Another thread may take the lock once it is free again.
        ESI_LockGuard gb(b, "test");
        std::thread([a] {
            ESI_LockGuard g(a, "other");
            EXPECT_EQ(mutexHeldCount(), 1);
        }).join();
        EXPECT_EQ(mutexHeldCount(), 1);
    }
    {
        ESI_LockGuard none(nullptr, "test");
        EXPECT_EQ(mutexHeldCount(), 0);
    }
    esiLockDestroy(a);
    esiLockDestroy(b);
}

#ifndef NDEBUG
TEST(EsiLockDeathTest, WaitingWithAnEsiLockHeldAsserts)
{
    ESI_Lock* lock = esiLockCreate("cache");
    ASSERT_NE(lock, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Released again, the same wait is fine.
    {
        ESI_LockGuard g(lock, "test");
    }
    EXPECT_EQ(rioWaitFd(sv[0], POLLIN, 10), 0);
    EXPECT_DEATH(
        {
            ESI_LockGuard g(lock, "test");
            rioWaitFd(sv[0], POLLIN, 10);
        },
        "mutexHeldCount");
    close(sv[0]);
    close(sv[1]);
    esiLockDestroy(lock);
}
#endif

}  // namespace
