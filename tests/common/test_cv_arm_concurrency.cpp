// Request threads that find the process not yet registered with the
// agent register it together (one at a time, the flag set last), and then
// run transactions side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cv_arm.h"
#include "cv_reqmetrics.h"
#include "test_host.h"

namespace {

// Threads held at a common gate each push their requests through start, block, unblock, stop and
// destroy against one shared init record, while atomic counters tally what succeeded for the
// checks after the join.
TEST(CvArmConcurrency, FirstRequestsRegisterOnceAndRunTogether)
{
    setenv(CV_ARM_LIBRARY_ENV, CORVID_ARM4_LIB, 1);
    ASSERT_EQ(1, loadArmLibrary());
    armInitArgs_t* init = armCreate();
    ASSERT_NE(nullptr, init);
    init->instanceName = strdup("Tundra");
    init->instanceID = strdup("0000000001");
    // _armInitialize is not called here, so registration is left to the first armStart calls.
    ASSERT_EQ(0, init->AppRegistered.load());

    constexpr int kThreads = 8;
    constexpr int kRequests = 300;
    std::atomic<int> started {0}, blocked {0};
    // Without this gate an early thread could finish registering before the later ones exist, and
    // nothing would race.
    std::atomic<bool> go {false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            ReqMetricsCorrelator corr {};
            // armBlock returns 1 only for a correlator that passed the filters.
            corr.version = RM_CORRELATOR_VERSION;
            for (int i = 0; i < kRequests; ++i) {
                CVRequestInfo info;
                requestInfoInit(&info);
                info.hostname = const_cast<char*>("host");
                info.uri = const_cast<char*>("/app/x");
                info.rmCorrelator = &corr;
                info.armInit = init;
                info.armArg = armReqCreate();
                armStart(&info, nullptr);
                auto* r = static_cast<armReqArgs_t*>(info.armArg);
                if (r == nullptr || !r->tranStarted) continue;
                ++started;
                if (armBlock(&info) && armUnBlock(&info)) ++blocked;
                // The handle lives in r, so the stop must precede armReqDestroy.
                armStop(r->startHandle, 200);
                armReqDestroy(r);
            }
        });
    }
    go = true;
    // The threads use init and the counters by reference, so all must end first.
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, init->AppRegistered.load());
    // 8 * 300 = 2400; one failed start leaves the count short.
    EXPECT_EQ(kThreads * kRequests, started.load());
    EXPECT_EQ(kThreads * kRequests, blocked.load());
    _armUnInitialize(init);
    armDestroy(init);
}

}  // namespace
