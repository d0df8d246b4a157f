// Many requests at once share cached pages and fragments: each one is
// assembled whole, and the shared responses are only read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "esi.h"
#include "esiCache.h"
#include "esiResponse.h"
#include "fake_esi_site.h"

using namespace corvidtest;

namespace {

EsiPage esiPage(const std::string& body, const char* control)
{
    EsiPage p;
    p.headers = {{"Content-Length", std::to_string(body.size())}, {"Surrogate-Control", control}};
    p.pieces = {body};
    return p;
}

TEST(EsiResponseConcurrency, SharedCachedPagesAssembleWholeOnEveryThread)
{
    ASSERT_EQ(esiSiteInit(10, 1 << 20, false, 0), 0);
    EsiSite& site = EsiSite::get();
    site.serve("/p",
               esiPage("<esi:include src=\"/a\"/>-<esi:include src=\"/b\"/>-<esi:include src=\"/c\"/>",
                       "content=\"ESI/1.0\", cacheid=\"URL\""));
    // /b is never cached: every request fetches it while sharing /p, /a and /c.
    site.serve("/a", esiPage("aaa", "cacheid=\"URL\""));
    site.serve("/b", esiPage("bb", "content=\"ESI/1.0\""));
    site.serve("/c", esiPage("c", "cacheid=\"URL\", max-age=0"));
    constexpr int kThreads = 8;
    constexpr int kRequests = 200;
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                EsiSiteRequest c;
                c.url = "/p";
                c.headers = {{"Host", "h"}};
                if (esiHandleRequest(&c) != 0 || c.written != "aaa-bb-c") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(site.hits("/b"), kThreads * kRequests);
    EXPECT_LE(site.hits("/a"), kThreads);
    esiResponseCacheInvalidate();
    EXPECT_EQ(esiCacheGetNumEntries(esiResponseGetCache()), 0);
}

// Plain pages, which go out without a state record, and pages that the
// rules name, while reloads change the cache's capacity and empty both
// caches: every answer stays whole, and the plain one is never cached.
TEST(EsiResponseConcurrency, PlainAndCachedPagesDuringReloads)
{
    ASSERT_EQ(esiSiteInit(10, 1 << 20, false, 0), 0);
    EsiSite& site = EsiSite::get();
    EsiPage plain;
    plain.headers = {{"Content-Length", "5"}};
    plain.pieces = {"hello"};
    site.serve("/hello", plain);
    site.serve("/w", esiPage("whole", "content=\"ESI/1.0\", cacheid=\"URL\""));
    constexpr int kThreads = 6;
    constexpr int kRequests = 300;
    std::atomic<int> wrong {0};
    std::atomic<bool> done {false};
    std::thread reloader([&] {
        // Bounded: as many reloads as the requests leave time for, at most 2000.
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            if (i % 3 == 0) esiClean();
            if (esiInit("CV-ESI", 10, (i % 2) ? 1 << 20 : 64 << 10, 0, 0, 0, esiSiteCallBacks(), 0) != 0) ++wrong;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const bool cached = (i + t) % 2 == 0;
                EsiSiteRequest c;
                c.url = cached ? "/w" : "/hello";
                c.headers = {{"Host", "h"}};
                if (esiHandleRequest(&c) != 0 || c.written != (cached ? "whole" : "hello")) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    reloader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(site.hits("/hello"), kThreads * kRequests / 2);
    EXPECT_LE(esiCacheGetNumEntries(esiResponseGetCache()), 1);
    esiResponseCacheInvalidate();
}

}  // namespace
