// ESI request state: creation from the core request, conditional state,
// the URL stack with inherited query strings, cache-ID ownership.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "esiRequest.h"
#include "fake_esi.h"

using corvidtest::FakeEsiRequest;

namespace {

// The request functions reach the core through the callback table, so the fake one is installed
// before each test creates a request.
class EsiRequestTest : public ::testing::Test {
protected:
    void SetUp() override { corvidtest::fakeEsiInstall(6); }
};

TEST_F(EsiRequestTest, CreateReadsUrlHostAndConditionalHeaders)
{
    // The expected time has three forms: 0 when the header is absent, -1 when its value is not a
    // date, and otherwise seconds since 1970. ETag conditions leave it at 0 and set only their own
    // flag.
    struct Case {
        const char* header;
        const char* value;
        time_t ifModSince;
        bool etags;
    } cases[] = {
        {nullptr, nullptr, 0, false},
        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777, false},
        {"If-Modified-Since", "yesterday", -1, false},
        {"If-None-Match", "\"x\"", 0, true},
        {"If-Match", "*", 0, true},
    };
    for (const Case& c : cases) {
        FakeEsiRequest fake;
        fake.url = "/page";
        fake.withQuery("a=1").header("Host", "h.example");
        if (c.header) fake.header(c.header, c.value);
        ESI_Request* r = esiRequestCreate(&fake);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(esiRequestGetIfModSince(r), c.ifModSince);
        EXPECT_EQ(esiRequestGetETagsPresent(r) != 0, c.etags);
        // These three start the same whatever the client's conditions are; processing changes them
        // later.
        EXPECT_TRUE(esiRequestGetByPassESI(r));
        EXPECT_TRUE(esiRequestGetShouldCopyHeaders(r));
        EXPECT_FALSE(esiRequestGetShouldSend304(r));
        EXPECT_STREQ(esiRequestGetUrlPath(r), "/page");
        // The query says "a=1" and the lookup asks for "A": names match without regard to case.
        EXPECT_STREQ(esiRequestGetQueryValue(r, "A"), "1");
        EXPECT_STREQ(esiUrlGetHost(esiRequestGetUrl(r)), "h.example");
        EXPECT_EQ(esiRequestGetCbArg(r), &fake);
        esiRequestDestroy(r);
    }
}

// Each pushed URL takes the query of the URL below it on the stack and puts its own after it. With
// "a=1" at the bottom, "/frag2?b=2" becomes "/frag2?a=1&b=2", and "/frag" pushed on top of that
// becomes "/frag?a=1&b=2".
TEST_F(EsiRequestTest, IncludesInheritTheContainersQueryFirst)
{
    FakeEsiRequest fake;
    fake.url = "/page";
    fake.withQuery("a=1");
    ESI_Request* r = esiRequestCreate(&fake);
    ESI_Url* plain = esiUrlCreate("/frag", nullptr, nullptr);
    ESI_Url* withQuery = esiUrlCreate("/frag2?b=2", nullptr, nullptr);

    ESI_Url* cur = esiRequestPushUrl(r, plain);
    ASSERT_NE(cur, nullptr);
    EXPECT_NE(cur, plain);  // built with the inherited query
    EXPECT_STREQ(cur->full, "/frag?a=1");
    // Without this pop the next include would be nested in this one instead of being its sibling.
    esiRequestPopUrl(r);
    cur = esiRequestPushUrl(r, withQuery);
    EXPECT_STREQ(cur->full, "/frag2?a=1&b=2");
    // Lookups go to the URL on top of the stack, so the include sees the inherited value as well
    // as its own.
    EXPECT_STREQ(esiRequestGetQueryValue(r, "a"), "1");
    EXPECT_STREQ(esiRequestGetQueryValue(r, "b"), "2");
    // Nested: the include's own query passes on to its includes.
    cur = esiRequestPushUrl(r, plain);
    EXPECT_STREQ(cur->full, "/frag?a=1&b=2");
    esiRequestPopUrl(r);
    esiRequestPopUrl(r);
    EXPECT_STREQ(esiRequestGetUrlPath(r), "/page");
    esiRequestDestroy(r);  // the include URLs stay the caller's

    FakeEsiRequest bare;
    bare.url = "/p";
    r = esiRequestCreate(&bare);
    EXPECT_EQ(esiRequestPushUrl(r, plain), plain);  // nothing to inherit: pushed as it is
    EXPECT_STREQ(esiRequestGetFullUrl(r), "/frag");
    esiRequestDestroy(r);  // pops without destroying plain
    EXPECT_STREQ(plain->full, "/frag");
    esiUrlDestroy(plain);
    esiUrlDestroy(withQuery);
}

TEST_F(EsiRequestTest, CacheIdOwnershipAndNestedStreamEnd)
{
    FakeEsiRequest fake, nest;
    ESI_Request* r = esiRequestCreate(&fake);
    // The request takes over the string and releases it with free, so it has to come from malloc,
    // as strdup's does.
    esiRequestPutCacheId(r, strdup("one"));
    esiRequestPutCacheId(r, strdup("two"));  // frees "one"
    // Taking the ID hands it to the caller and leaves null behind, so the request will not free it
    // again and the caller must.
    char* id = esiRequestTakeCacheId(r);
    EXPECT_STREQ(id, "two");
    EXPECT_EQ(esiRequestGetCacheId(r), nullptr);
    free(id);
    // With a nested request set, destroying the state ends that request's stream and leaves the
    // client's own alone.
    esiRequestSetNestCbArg(r, &nest);
    esiRequestDestroy(r);
    EXPECT_EQ(nest.streamEnds, 1);
    EXPECT_EQ(fake.streamEnds, 0);
}

}  // namespace
