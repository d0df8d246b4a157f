// Request threads read the device name and capability string while
// reloads change them: every string read stays whole and valid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "esiUtil.h"
#include "fake_esi.h"

namespace {

TEST(EsiUtilConcurrency, NamesStayReadableAcrossReloads)
{
    ASSERT_EQ(esiUtilInit("CV-ESI", 10, 0, corvidtest::fakeEsiCallBacks()), 0);
    std::atomic<bool> stop {false};
    std::atomic<long> bad {0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char* caps = esiGetMyCapabilities();
                const char* name = esiGetMyName();
                const size_t n = strlen(caps);
                if (n < 11 || strcmp(caps + n - 11, "=\"ESI/1.0+\"") != 0 || !*name) bad.fetch_add(1);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i)
        esiUtilInit(i % 2 ? "edge-a" : "edge-bb", 10, 0, corvidtest::fakeEsiCallBacks());
    stop.store(true);
    for (std::thread& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    esiUtilInit("CV-ESI", 10, 0, corvidtest::fakeEsiCallBacks());
}

}  // namespace
