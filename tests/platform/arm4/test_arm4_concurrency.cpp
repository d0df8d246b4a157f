// Many request threads, more than the agent has rings, start and stop
// transactions side by side while its writer thread drains the rings:
// every transaction comes out as exactly one whole line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arm4.h"
#include "arm4_report.h"

namespace {

std::string armFile()
{
    static const std::string f = "/tmp/corvid-test-arm4-concurrency-" + std::to_string(getpid()) + ".jsonl";
    return f;
}

struct ArmEnvironment {
    ArmEnvironment() { setenv(ARM4_FILE_ENV, armFile().c_str(), 1); }
    ~ArmEnvironment() { unlink(armFile().c_str()); }
} armEnvironment;

TEST(Arm4Concurrency, EveryTransactionIsOneWholeLine)
{
    const char* names[] = {"A"};
    arm_subbuffer_tran_identity_t ti {};
    ti.header.format = ARM_SUBBUFFER_TRAN_IDENTITY;
    ti.context_name_count = 1;
    ti.context_name_array = names;
    arm_subbuffer_t* idSubs[] = {&ti.header};
    arm_buffer4_t idBuf = {1, idSubs};
    arm_id_t app, tran;
    arm_app_start_handle_t appHandle = 0;
    ASSERT_EQ(0, arm_register_application("concurrency", nullptr, 0, nullptr, &app));
    ASSERT_EQ(0, arm_start_application(&app, "g", "i", 0, nullptr, &appHandle));
    ASSERT_EQ(0, arm_register_transaction(&app, "T", nullptr, 0, &idBuf, &tran));

    constexpr int kThreads = 40;
    constexpr int kTransactions = 150;
    std::atomic<int> failures {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Values of several lengths, so that records wrap at different places.
            const std::string value(static_cast<size_t>(t * 7 % 200), 'v');
            const std::string uri = "/t" + std::to_string(t) + std::string(static_cast<size_t>(t * 13 % 300), 'u');
            for (int i = 0; i < kTransactions; ++i) {
                const char* values[] = {value.c_str()};
                arm_subbuffer_tran_context_t tc {};
                tc.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
                tc.context_value_count = 1;
                tc.context_value_array = values;
                tc.uri = uri.c_str();
                arm_subbuffer_t* subs[] = {&tc.header};
                arm_buffer4_t buf = {1, subs};
                arm_tran_start_handle_t h = 0;
                arm_correlator_t corr;
                if (arm_start_transaction(appHandle, &tran, nullptr, 0, &buf, &h, &corr) != 0 ||
                    arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr) != 0)
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    // Destroying the application waits until its lines are in the file.
    ASSERT_EQ(0, arm_destroy_application(&app, 0, nullptr));

    std::ifstream in(armFile());
    std::string line;
    std::set<std::string> correlators;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ArmRecord r;
        ASSERT_EQ(ARM_LINE_TRANSACTION, armParseLine(line, r, nullptr)) << line.substr(0, 200);
        EXPECT_EQ("concurrency", r.app);
        // The URI is whole: its thread's number and that thread's length.
        const int t = atoi(r.uri.c_str() + 2);
        EXPECT_EQ("/t" + std::to_string(t) + std::string(static_cast<size_t>(t * 13 % 300), 'u'), r.uri);
        correlators.insert(r.correlator);
    }
    EXPECT_EQ(kThreads * kTransactions, lines);
    EXPECT_EQ(static_cast<size_t>(kThreads * kTransactions), correlators.size());
}

}  // namespace
