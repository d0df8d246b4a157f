// ESI URLs: full form, path, query string and parameters, and the
// cache-ID form with the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esiUrl.h"
#include "fake_esi.h"

namespace {

// Names and values are read by pointer and length. The brackets and the bar make empty parts
// visible: "=v" gives "[|v]".
std::string parms(const ESI_Url* url)
{
    std::string out;
    for (ESI_ListEle* e = esiListGetHead(url->queryParms); e; e = esiListGetNext(e)) {
        const auto* p = static_cast<const ESI_QueryParm*>(e->object);
        out += "[" + std::string(p->name.ptr, static_cast<size_t>(p->name.len)) + "|" +
            std::string(p->value.ptr, static_cast<size_t>(p->value.len)) + "]";
    }
    return out;
}

TEST(EsiUrl, CreateSplitsPathAndQuery)
{
    corvidtest::fakeEsiInstall(6);
    // A parameter's name runs up to '=' and its value up to '&', so "a&b=1&c" gives the name "a&b"
    // with value 1, then c with an empty value. Escapes such as %41 and the '+' stay undecoded.
    struct Case {
        const char* url;
        const char* query;
        const char* full;
        const char* path;
        const char* queryString;  // null: none
        const char* parms;
    } cases[] = {
        {"/a/b.jsp", nullptr, "/a/b.jsp", "/a/b.jsp", nullptr, ""},
        {"/a", "x=1&y=2", "/a?x=1&y=2", "/a", "x=1&y=2", "[x|1][y|2]"},
        {"/a", "", "/a", "/a", nullptr, ""},
        {"/a?in=1", "out=2", "/a?in=1?out=2", "/a", "in=1", "[in|1]"},  // the URL's own query wins
        {"http://host", nullptr, "http://host", "", nullptr, ""},
        {"http://host?x=1", nullptr, "http://host?x=1", "", nullptr, ""},  // no path: no query either
        {"http://host/p/q?x=1", nullptr, "http://host/p/q?x=1", "/p/q", "x=1", "[x|1]"},
        {"/a", "a&b=1&c", "/a?a&b=1&c", "/a", "a&b=1&c", "[a&b|1][c|]"},
        {"/a", "x=%41+b&=v&y", "/a?x=%41+b&=v&y", "/a", "x=%41+b&=v&y", "[x|%41+b][|v][y|]"},
        {"/a?", nullptr, "/a?", "/a", "", ""},
    };
    for (const Case& c : cases) {
        ESI_Url* u = esiUrlCreate(c.url, c.query, nullptr);
        ASSERT_NE(u, nullptr) << c.url;
        EXPECT_STREQ(u->full, c.full) << c.url;
        EXPECT_STREQ(esiUrlGetPath(u), c.path) << c.url;
        // A null query string means that the URL has none; "/a?" has one that is empty, and the
        // two must stay distinct.
        if (c.queryString)
            EXPECT_STREQ(esiUrlGetQueryString(u), c.queryString) << c.url;
        else
            EXPECT_EQ(esiUrlGetQueryString(u), nullptr) << c.url;
        EXPECT_EQ(parms(u), c.parms) << c.url;
        esiUrlDestroy(u);
    }
    EXPECT_EQ(esiUrlCreate(nullptr, "x=1", nullptr), nullptr);
}

TEST(EsiUrl, QueryNamesMatchWithoutCaseAndDuplicatesAreCounted)
{
    ESI_Url* u = esiUrlCreate("/a", "Id=7&lang=en&ID=8", nullptr);
    EXPECT_STREQ(esiUrlGetQueryValue(u, "id"), "7");
    EXPECT_STREQ(esiUrlGetQueryValue(u, "LANG"), "en");
    EXPECT_EQ(esiUrlGetQueryValue(u, "none"), nullptr);
    int count = 0;
    EXPECT_STREQ(esiUrlGetQueryValueCount(u, "id", &count), "7");
    // The value comes from the first match, and the count of 2 tells the caller that Id and ID
    // both matched.
    EXPECT_EQ(count, 2);
    esiUrlDestroy(u);
}

TEST(EsiUrl, FullFormCarriesTheEncodedHostOnlyWhenAsked)
{
    ESI_Url* u = esiUrlCreate("/shop", "id=7", "example.com:8080");
    esiCacheidUrlFullInit(0);
    EXPECT_STREQ(esiUrlGetFull(u), "/shop?id=7");
    esiCacheidUrlFullInit(1);
    // The same URL object gave the short form above, so the switch counts when the full form is
    // asked for, not at creation. The port's ':' becomes %3A, which leaves the plain ':' to mark
    // the end of the host.
    EXPECT_STREQ(esiUrlGetFull(u), "example.com%3A8080:/shop?id=7");
    ESI_Url* noHost = esiUrlCreate("/inc", nullptr, nullptr);
    // A URL created without a host keeps its plain form even with the switch on.
    EXPECT_STREQ(esiUrlGetFull(noHost), "/inc");
    esiCacheidUrlFullInit(0);
    esiUrlDestroy(u);
    esiUrlDestroy(noHost);
}

}  // namespace
