// A header added with the caller's own texts: looked up like any other,
// no copy made, the slot limit and the Host mark kept.
#include <gtest/gtest.h>

#include "fake_callbacks.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_htrequest_append.h"

namespace {

TEST(HtRequestAddHeaderRef, RefersToTheCallersTextsWithinTheLimit)
{
    corvidtest::FakeHost host;
    HTRequest* req = htrequestCreate(host.pool(), 2);
    ASSERT_NE(req, nullptr);
    char value[] = "00AB";
    EXPECT_EQ(htrequestAddHeaderRef(req, "x-ref", htheaderNameKeyOf("x-ref"), value), 1);
    EXPECT_EQ(req->headers[0]->value, value);
    EXPECT_STREQ(htrequestGetHeader(req, "X-Ref"), "00AB");
    EXPECT_EQ(htrequestHostHeaderIsSet(req), 0);
    EXPECT_EQ(htrequestAddHeaderRef(req, "host", htheaderNameKeyOf("host"), "h"), 1);
    EXPECT_EQ(htrequestHostHeaderIsSet(req), 1);
    EXPECT_EQ(htrequestAddHeaderRef(req, "B", htheaderNameKeyOf("B"), "1"), 0);
    EXPECT_EQ(htrequestGetNumHeaders(req), 2);
    EXPECT_EQ(req->headers[2], nullptr);
    EXPECT_EQ(htrequestAddHeaderRef(req, "B", htheaderNameKeyOf("B"), nullptr), 0);
    EXPECT_EQ(htrequestAddHeaderRef(nullptr, "B", htheaderNameKeyOf("B"), "1"), 0);
}

}  // namespace
