// esi: initialisation and clean-up through the fake callbacks, and the
// handler's failure path.
#include <gtest/gtest.h>

#include <cstdlib>

#include "esi.h"
#include "esiRequest.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "fake_esi.h"

using corvidtest::fakeEsiCallBacks;
using corvidtest::fakeEsiLogContains;
using corvidtest::FakeEsiRequest;

namespace {

// Runs first: nothing was initialised in this process yet.
TEST(Esi, CleanAcceptsTheUninitialisedState)
{
    esiClean();
    EXPECT_EQ(esiRulesGetCache(), nullptr);
    EXPECT_EQ(esiRulesGetCacheId(nullptr), nullptr);
}

TEST(Esi, InitSetsEveryPartAndAReloadRetunesIt)
{
    ASSERT_EQ(esiInit("CV-ESI", 10, 4096, 1, 6, 1, fakeEsiCallBacks(), 1), 0);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiInit: successful initialization"));
    ESI_Cache* rules = esiRulesGetCache();
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(esiResponseGetMaxSize(), 4096);
    EXPECT_EQ(esiMonitorIsEnabled(), 1);
    EXPECT_EQ(esiResponseGetEnableToPassCookies(), 1);
    EXPECT_EQ(esiCacheidUrlFull(), 1);

    FakeEsiRequest f;
    f.url = "/p";
    ESI_Request* r = esiRequestCreate(&f);
    free(esiRulesAddAndGetCacheId(r, "()"));
    esiRequestDestroy(r);
    EXPECT_EQ(esiCacheGetNumEntries(rules), 1);

    // A reload keeps the caches but forgets the learned rules.
    ASSERT_EQ(esiInit("other", 3, 0, 0, 1, 0, fakeEsiCallBacks(), 0), 0);
    EXPECT_EQ(esiRulesGetCache(), rules);
    EXPECT_EQ(esiCacheGetNumEntries(rules), 0);
    EXPECT_STREQ(esiGetMyName(), "other");
    EXPECT_EQ(esiGetMaxIncludeDepth(), 3);
    EXPECT_EQ(esiCacheidUrlFull(), 0);
    esiClean();
}

TEST(Esi, HandlerDestroysItsRequestAndReportsAFailedResponse)
{
    ASSERT_EQ(esiInit("CV-ESI", 10, 0, 0, 6, 0, fakeEsiCallBacks(), 0), 0);
    FakeEsiRequest f;
    f.url = "/page";
    // A Surrogate-Control header that cannot be parsed fails the page.
    f.responseHeaders = {{"Surrogate-Control", "cacheid=\"unclosed"}};
    EXPECT_EQ(esiHandleRequest(&f), -1);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiHandleRequest: failed to get response"));
    EXPECT_EQ(esiHandleRequest(nullptr), -1);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiHandleRequest: failed to create request"));
}

}  // namespace
