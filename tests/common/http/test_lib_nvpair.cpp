#include <gtest/gtest.h>

#include "lib_nvpair.h"

TEST(LibNvpair, SettersCopyAndReplace)
{
    NVPair* p = nvpairCreate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nvpairGetName(p), nullptr);
    EXPECT_EQ(nvpairGetValue(p), nullptr);

    char name[] = "href";
    EXPECT_EQ(nvpairSetName(p, name), 1);
    name[0] = 'X';  // the pair holds its own copy
    EXPECT_STREQ(nvpairGetName(p), "href");

    // The second value replaces the first (the leak checker sees a lost copy).
    EXPECT_EQ(nvpairSetValue(p, "first"), 1);
    EXPECT_EQ(nvpairSetValue(p, "second"), 1);
    EXPECT_STREQ(nvpairGetValue(p), "second");

    // Nothing to copy: refused, the stored value stays.
    EXPECT_EQ(nvpairSetValue(p, nullptr), 0);
    EXPECT_STREQ(nvpairGetValue(p), "second");

    EXPECT_EQ(nvpairDestroy(p), 1);
    EXPECT_EQ(nvpairDestroy(nullptr), 1);
    EXPECT_EQ(nvpairSetName(nullptr, "x"), 0);
}
