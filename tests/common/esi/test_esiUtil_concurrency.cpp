// Request threads read the device name and capability string while
// reloads change them: every string read stays whole and valid, and stays
// so after the reloads (a request's header refers to it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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
    // Each reader keeps some of the texts it read, with a copy of each.
    std::vector<std::vector<std::pair<ESI_Text, std::string>>> kept(4);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const char* caps = esiGetMyCapabilities();
                const char* name = esiGetMyName();
                const ESI_Text text = esiGetMyCapabilitiesText();
                const size_t n = strlen(caps);
                if (n < 11 || strcmp(caps + n - 11, "=\"ESI/1.0+\"") != 0 || !*name) bad.fetch_add(1);
                if (!text.text || strlen(text.text) != text.len) bad.fetch_add(1);
                if (i % 64 == 0 && kept[t].size() < 500) kept[t].emplace_back(text, std::string(text.text, text.len));
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i)
        esiUtilInit(i % 2 ? "edge-a" : "edge-bb", 10, 0, corvidtest::fakeEsiCallBacks());
    stop.store(true);
    for (std::thread& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    for (const auto& texts : kept)
        for (const auto& [text, copy] : texts) ASSERT_EQ(std::string(text.text, text.len), copy);
    esiUtilInit("CV-ESI", 10, 0, corvidtest::fakeEsiCallBacks());
}

}  // namespace
