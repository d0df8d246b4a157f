// The host adapter's ARM registration: first callers racing on several
// threads get one record, named as asked, which shut-down removes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cv_arm_host.h"

TEST(ArmHostRegistration, RacingFirstCallersShareOneRecordUntilShutDown)
{
    ASSERT_EQ(armHostCurrentInitArgs(), nullptr);
    constexpr int kThreads = 8;
    std::vector<armInitArgs_t*> got(kThreads, nullptr);
    std::atomic<bool> go {false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[static_cast<size_t>(i)] = armHostInitArgs("Racer");
        });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (armInitArgs_t* a : got) EXPECT_EQ(a, got[0]);
    EXPECT_EQ(armHostCurrentInitArgs(), got[0]);
    EXPECT_STREQ(got[0]->instanceName, "Racer");
    // The instance is the process id as ten digits.
    char pid[16];
    snprintf(pid, sizeof pid, "%.10d", armGetPID());
    EXPECT_STREQ(got[0]->instanceID, pid);

    armHostTerminate();
    EXPECT_EQ(armHostCurrentInitArgs(), nullptr);
    armHostTerminate();  // nothing left to remove
    // A later first caller registers anew.
    armInitArgs_t* again = armHostInitArgs("Again");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->instanceName, "Again");
    armHostTerminate();
}
