// The Surrogate-Control parser and the markup scanner, by tables of
// header values and bodies.
#include "esiControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esiCache.h"
#include "esiResponse.h"
#include "fake_esi_site.h"

using namespace corvidtest;

namespace {

// Checks two parsers: esiControlCreate, which turns a header value into a control object, and
// esiMarkupScan, which cuts a body into data and include elements. Each is driven by a table whose
// rows hold an input, the expected result and, where given, a line that must be logged. The site
// log is cleared before each row, so that a line left by an earlier row cannot satisfy a later
// one. The clock stands still at 1000000, which makes creation and expiration times exact.
ESI_Time fixedNow() { return 1000000; }

class EsiControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a site.
        ASSERT_EQ(esiSiteInit(), 0);
        esiSetClock(fixedNow);
    }
    void TearDown() override { esiSetClock(nullptr); }
};

// When ok is false, creation must return null and the fields from parse to deps are not looked at;
// logged is checked in either case.
struct ControlCase {
    const char* header;
    bool ok;
    bool parse;
    bool cache;
    long lifetime;  // expireTime - createTime
    const char* rules;
    std::vector<std::string> deps;
    const char* logged;  // a line that must be logged, or null
};

// Returns the names in list order, so the comparison with deps also checks that the order of the
// header is kept.
std::vector<std::string> depNames(const ESI_Control* c)
{
    std::vector<std::string> out;
    for (ESI_ListEle* e = esiListGetHead(c->dependencies); e; e = esiListGetNext(e))
        out.emplace_back(static_cast<ESI_GroupRef*>(esiListGetObj(e))->name);
    return out;
}

TEST_F(EsiControlTest, HeaderValues)
{
    // Caching needs a cacheid and no applicable no-store, parsing needs content, and the lifetime
    // is 86400 without an applicable max-age. A repeated cacheid replaces the earlier one, while
    // depid values add up. A directive aimed at another target is skipped, and targets are
    // compared with case: max-age=5;cv-esi leaves 86400. An unknown directive is ignored, but a
    // missing closing quote, or no value where one is needed, rejects the whole header.
    const ControlCase cases[] = {
        {"max-age=300, cacheid=\"URL\", content=\"ESI/1.0\"", true, true, true, 300, "URL", {}, nullptr},
        {"content=\"ESI/1.0\"", true, true, false, 86400, nullptr, {}, nullptr},
        {"cacheid=URL, no-store", true, false, false, 86400, "URL", {}, "ESI: esiControlCreate: no store"},
        {"cacheid=URL,max-age=60", true, false, true, 60, "URL", {}, nullptr},
        {"cacheid=URL , max-age = 0", true, false, true, 0, "URL", {}, nullptr},
        {"cacheid=a, cacheid=\"(b)\"", true, false, true, 86400, "(b)", {}, nullptr},
        {"no-store;CV-ESI, cacheid=URL", true, false, false, 86400, "URL", {}, nullptr},
        {"no-store;Other, cacheid=URL",
         true,
         false,
         true,
         86400,
         "URL",
         {},
         "ESI: esiControlCreate: skipping 'no-store'; targetted for 'Other'"},
        {"max-age=5;cv-esi, cacheid=URL", true, false, true, 86400, "URL", {}, nullptr},
        {"depid=one, depid=\"two words\", cacheid=URL", true, false, true, 86400, "URL", {"one", "two words"}, nullptr},
        {"cacheid=\"a\\\"b\"", true, false, true, 86400, "a\\\"b", {}, nullptr},
        {"serial, bogus=1, cacheid=URL",
         true,
         false,
         true,
         86400,
         "URL",
         {},
         "ESI: esiControlCreate: unknown directive: bogus"},
        {"", true, false, false, 86400, nullptr, {}, nullptr},
        {"cacheid=\"URL",
         false,
         false,
         false,
         0,
         nullptr,
         {},
         "ESI: esiControlCreate: no closing \" in Surrogate-Control header value"},
        {"cacheid", false, false, false, 0, nullptr, {}, "ESI: esiControlCreate: no value for 'cacheid'"},
        {"max-age, cacheid=URL", false, false, false, 0, nullptr, {}, "ESI: esiControlCreate: no value for 'max-age'"},
        {"content;CV-ESI", false, false, false, 0, nullptr, {}, "ESI: esiControlCreate: no value for 'content'"},
        {"depid", false, false, false, 0, nullptr, {}, "ESI: esiControlCreate: no value for 'depid'"},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.header);
        EsiSite::get().log.clear();
        ESI_Control* ctrl = esiControlCreate(nullptr, c.header);
        if (c.logged) {
            EXPECT_TRUE(esiSiteLogged(c.logged));
        }
        if (!c.ok) {
            EXPECT_EQ(ctrl, nullptr);
            continue;
        }
        ASSERT_NE(ctrl, nullptr);
        EXPECT_EQ(esiControlShouldParse(ctrl), c.parse);
        EXPECT_EQ(esiControlGetShouldCache(ctrl), c.cache);
        EXPECT_EQ(esiControlGetCreateTime(ctrl), 1000000);
        EXPECT_EQ(esiControlGetExpireTime(ctrl) - esiControlGetCreateTime(ctrl), c.lifetime);
        // EXPECT_STREQ takes two null pointers as equal, which covers the rows without a cacheid.
        EXPECT_STREQ(esiControlGetRules(ctrl), c.rules);
        EXPECT_EQ(depNames(ctrl), c.deps);
        esiControlDestroy(ctrl);
    }
}

// The body as "D[text]" and "I[src|alt|c]" elements.
std::string scan(const std::string& body, bool parse, int* rc)
{
    // The list destroys its elements, so their text has to be copied into out before
    // esiListDestroy.
    ESI_List* eles = esiListCreate(nullptr, esiResponseEleDestroy);
    int64_t size = 0;
    ESI_boolean inc = 0;
    *rc = esiMarkupScan(body.data(), static_cast<int64_t>(body.size()), parse, eles, &size, &inc);
    std::string out;
    int64_t data = 0;
    for (ESI_ListEle* e = esiListGetHead(eles); e; e = esiListGetNext(e)) {
        const ESI_ResponseEle* ele = static_cast<const ESI_ResponseEle*>(esiListGetObj(e));
        if (ele->type == EsiBufEle) {
            // Built from pointer and length, so a NUL byte inside the data is not taken for its
            // end.
            out += "D[" + std::string(ele->buf.ptr, static_cast<size_t>(ele->buf.len)) + "]";
            data += ele->buf.len;
        } else {
            out += std::string("I[") + ele->include.src->full + "|" + (ele->include.alt ? ele->include.alt->full : "") +
                "|" + (ele->include.cont ? "c" : "") + "]";
        }
    }
    // This runs for failed bodies too: the size reported must match the data elements added up to
    // then.
    EXPECT_EQ(size, data);
    // The flag is compared with the rendered text, so a test body must not contain "I[" as plain
    // text.
    EXPECT_EQ(inc != 0, out.find("I[") != std::string::npos);
    esiListDestroy(eles);
    return out;
}

TEST_F(EsiControlTest, MarkupScanning)
{
    struct Case {
        const char* body;
        const char* elements;  // null: the body fails
        const char* logged;
    };
    // Markup inside an HTML comment stays data. Attribute values may be quoted or bare, with
    // blanks around the equals sign. An unknown attribute is logged and skipped, but an unknown
    // tag, a missing src, an unknown onerror value, or a tag, quote or comment left open fails the
    // whole body.
    const Case cases[] = {
        {"plain text", "D[plain text]", nullptr},
        {"a<esi:include src=\"/x\"/>b", "D[a]I[/x||]D[b]", nullptr},
        {"<esi:include src=\"/x\"/>", "I[/x||]", nullptr},
        {"<esi:include src=\"/a\" alt=\"/b\" onerror=\"continue\"/>", "I[/a|/b|c]", nullptr},
        {"<esi:include src = \"/a?q=1\"  onerror= continue />", "I[/a?q=1||c]", nullptr},
        {"<esi:include\n  src=/u\n/>x", "I[/u||]D[x]", nullptr},
        {"<!-- <esi:include src=\"/a\"/> -->", "D[<!-- <esi:include src=\"/a\"/> -->]", nullptr},
        {"<!--c--><esi:include src=\"/a\"/><!--d-->", "D[<!--c-->]I[/a||]D[<!--d-->]", nullptr},
        {"<esi:include src=\"/a\" color=\"red\"/>", "I[/a||]",
         "ESI: responseAddEsiTag: unknown tag name, 'color'; ignoring ..."},
        {"x<esi:include/>", nullptr, "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:include"},
        {"<esi:remove src=\"/a\"/>", nullptr, "ESI: esiResponseAddEsiTag: unsupported ESI tag: <esi:remove"},
        {"<esi:include src=\"/a\">", nullptr, "ESI: esiResponseProcessBody: no closing '/>': <esi:include"},
        {"<!-- <esi:include src=\"/a\"/>", nullptr, "ESI: esiResponseProcessBody: non-terminated HTML comment: <!--"},
        {"<esi:include alt=\"/b\"/>", nullptr, "ESI: responseAddEsiTag: 'src' was not found in include tag"},
        {"<esi:include src/>", nullptr, "ESI: esiResponseAddEsiTag: no value for 'src'"},
        {"<esi:include src=/>", nullptr, "ESI: esiResponseAddEsiTag: no value found for 'src='"},
        {"<esi:include src=\"/a/>", nullptr, "ESI: esiResponseAddEsiTag: no closing \" for value"},
        {"<esi:include src=/a,b/>", nullptr, "ESI: esiResponseAddEsiTag: no value for 'src"},
        {"<esi:include src=\"/a\" onerror=\"abort\"/>", nullptr,
         "ESI: responseAddEsiTag: unknown 'onerror' value: 'abort'"},
        // Bytes that would split the request sent to the back end.
        {"<esi:include src=\"/a\r\nX-Evil: 1\"/>", nullptr, "ESI: esiUrlCreate: failed to create URL"},
        {"<esi:include src=\"/a b\"/>", nullptr, nullptr},
        {"<esi:include src=\"/a\x7f\"/>", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EsiSite::get().log.clear();
        int rc = 0;
        const std::string got = scan(c.body, true, &rc);
        if (c.elements) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, c.elements);
        } else {
            // Elements collected before the failure are not compared; the nonzero result is what
            // counts.
            EXPECT_NE(rc, 0);
        }
        if (c.logged) {
            EXPECT_TRUE(esiSiteLogged(c.logged));
        }
    }
}

TEST_F(EsiControlTest, UnparsedBodyIsOnePieceAndNulBytesAreKept)
{
    int rc = 0;
    EXPECT_EQ(scan("<esi:include src=\"/a\"/>", false, &rc), "D[<esi:include src=\"/a\"/>]");
    EXPECT_EQ(rc, 0);
    // The length is given because construction from the bare literal would stop at the NUL: 3
    // bytes before the tag, 23 for the tag and 1 after it make 27.
    const std::string withNul("a\0b<esi:include src=\"/x\"/>c", 27);
    // The three rendered pieces take 6 + 7 + 4 = 17 bytes, the NUL included.
    EXPECT_EQ(scan(withNul, true, &rc), std::string("D[a\0b]I[/x||]D[c]", 17));
    // An empty body gives no element at all, not an empty data element.
    EXPECT_EQ(scan("", true, &rc), "");
}

}  // namespace
