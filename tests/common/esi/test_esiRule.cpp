// Cache-ID rules: grammar, the IDs they give, values that cannot be made
// to collide, and the rules cache with its bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "esiRequest.h"
#include "esiRule.h"
#include "fake_esi.h"

using corvidtest::FakeEsiRequest;

namespace {

// SetUp resets the state that outlives a single test: the captured log, the switch that puts the
// host into IDs, and the rules cache. Counts such as the one miss expected in
// RulesCacheLearnsPerPathAndIsBounded rely on that fresh start.
class EsiRuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvidtest::fakeEsiInstall(6);
        corvidtest::fakeEsiLogClear();
        esiCacheidUrlFullInit(0);
        ASSERT_EQ(esiRulesInit(), 0);
    }
    // The cache ID of a request by a rules text ("(null)": none, "!": invalid text).
    static std::string idFor(const char* rules, FakeEsiRequest& fake)
    {
        ESI_List* list = esiRuleListCreate(rules);
        // An invalid text gives no list. It is told apart here from a valid list that yields no
        // ID, so a table row can expect either "!" or "(null)".
        if (!list) return "!";
        ESI_Request* r = esiRequestCreate(&fake);
        char* id = esiRuleListGetCacheId(r, list);
        std::string out = id ? id : "(null)";
        // The ID is the caller's to release with free(). It was copied into out first, and free()
        // accepts the null of a request without an ID.
        free(id);
        esiRequestDestroy(r);
        esiRuleListDestroy(list);
        return out;
    }
    // The request has something for the three groups of a rule, which are divided by commas and
    // read query parameters, then cookies, then headers. With it "(id lang,user)" finds id and
    // lang in the query and user in the Cookie header.
    static FakeEsiRequest shopRequest(const char* query = "id=7&lang=en")
    {
        FakeEsiRequest f;
        f.url = "/shop/item.jsp";
        f.withQuery(query).header("Host", "example.com").header("Cookie", "user=ann").header("Accept-Language", "de");
        return f;
    }
};

TEST_F(EsiRuleTest, RulesGiveTheirCacheIds)
{
    // An ID is the method, scheme and path, then '_' and the elements joined with ':'. For "(id
    // [page],<user>)" id gives "id=7", the absent page is skipped because brackets make it
    // optional, and <user> adds the name without its value, so the end reads "_id=7:user". In
    // "(id,vip)(id)" the first rule fails for want of a vip cookie and the second one decides.
    struct Case {
        const char* rules;
        const char* query;
        const char* id;
    } cases[] = {
        {"URL", "id=7&lang=en", "GET_http_/shop/item.jsp?id=7&lang=en"},
        {"()", "id=7&lang=en", "GET_http_/shop/item.jsp"},
        {"(id lang,user)", "id=7&lang=en", "GET_http_/shop/item.jsp_id=7:lang=en:user=ann"},
        {"(id [page],<user>)", "id=7&lang=en", "GET_http_/shop/item.jsp_id=7:user"},
        {"(id,vip)(id)", "id=7&lang=en", "GET_http_/shop/item.jsp_id=7"},
        {"(,user)", "id=7", "GET_http_/shop/item.jsp_user=ann"},
        {"(,,Accept-Language)", "id=7", "GET_http_/shop/item.jsp_Accept-Language=de"},
        {"([none] [other])", "id=7", "GET_http_/shop/item.jsp"},  // all absent but optional
        {"(id={1 2 3})", "id=2", "GET_http_/shop/item.jsp_id=2"},
        {"(id={1 2 3})", "id=7", "(null)"},
        {"(id!={0})", "id=7", "GET_http_/shop/item.jsp_id=7"},
        {"(id!={0})", "id=0", "(null)"},
        {"(id!={0})", "lang=en", "(null)"},
        {"([id={1 2}] lang)", "id=7&lang=en", "GET_http_/shop/item.jsp_lang=en"},  // mismatch, but optional
        {"(id,,,x)", "id=7", "(null)"},                                            // a fourth group has no source
        {"(id,,,[x])", "id=7", "GET_http_/shop/item.jsp_id=7"},
        {"(  )(id)", "id=7", "GET_http_/shop/item.jsp_id=7"},  // no elements: the next rule
        {"URL(id)", "id=7", "GET_http_/shop/item.jsp?id=7"},
        {"(*)", "b=2&a=1", "GET_http_/shop/item.jsp_*=b=2&a=1"},
        {"(lang={en fr} id)", "id=7&lang=fr", "GET_http_/shop/item.jsp_lang=fr:id=7"},
        {"", "id=7", "(null)"},
        {"URLx", "id=7", "!"},
        {"(id", "id=7", "!"},
        {"x", "id=7", "!"},
        {"(lang=en)", "lang=en", "!"},
        {"(lang={en)", "lang=en", "!"},
        {"(lang={en}x)", "lang=en", "!"},
        {"(lang<{en})", "lang=en", "!"},
        {"(<user)", "", "!"},
        {"([page)", "", "!"},
    };
    for (const Case& c : cases) {
        FakeEsiRequest f = shopRequest(c.query);
        EXPECT_EQ(idFor(c.rules, f), c.id) << c.rules << " ? " << c.query;
    }
}

TEST_F(EsiRuleTest, FullUrlRuleCarriesTheHostWhenAsked)
{
    esiCacheidUrlFullInit(1);
    FakeEsiRequest f = shopRequest();
    // The host goes in front of the path with a ':' after it; the rest equals the ID this request
    // gets with the switch off.
    EXPECT_EQ(idFor("URL", f), "GET_http_example.com:/shop/item.jsp?id=7&lang=en");
    esiCacheidUrlFullInit(0);
}

TEST_F(EsiRuleTest, InvalidStartIsReportedWithTheRestOfTheText)
{
    FakeEsiRequest f = shopRequest();
    EXPECT_EQ(idFor("URLx", f), "!");
    // "URL" is read as a complete rule, so the reader stands at 'x', which cannot begin another
    // one; the message quotes the text from there.
    EXPECT_TRUE(corvidtest::fakeEsiLogContains("ESI: ruleListCreate: invalid start of rule at 'x'"));
}

// Values are encoded before they are joined: a value holding ':' cannot
// pose as two elements, nor '%' as an encoded ':'.
TEST_F(EsiRuleTest, ValuesCannotForgeAnotherRequestsId)
{
    FakeEsiRequest honest = shopRequest("id=7&lang=en");
    FakeEsiRequest forged = shopRequest("id=7:lang=en");
    FakeEsiRequest forged2 = shopRequest("id=7%3Alang=en");
    const std::string a = idFor("(id [lang])", honest);
    const std::string b = idFor("(id [lang])", forged);
    const std::string c = idFor("(id [lang])", forged2);
    EXPECT_EQ(a, "GET_http_/shop/item.jsp_id=7:lang=en");
    EXPECT_EQ(b, "GET_http_/shop/item.jsp_id=7%3Alang=en");
    EXPECT_EQ(c, "GET_http_/shop/item.jsp_id=7%253Alang=en");

    // Without encoding, both cookies would end in the same text "id=7:user=ann:x=1": once as a
    // single user value holding ':', once as two cookies. Copying the request and then replacing
    // its headers keeps URL and query equal, so the IDs can differ through the cookie alone.
    FakeEsiRequest cookieForged;
    cookieForged.url = "/shop/item.jsp";
    cookieForged.withQuery("id=7").header("Cookie", "user=ann:x=1");
    FakeEsiRequest cookieHonest = cookieForged;
    cookieHonest.headers = {{"Cookie", "user=ann; x=1"}};
    EXPECT_NE(idFor("(id,user [x])", cookieForged), idFor("(id,user [x])", cookieHonest));
}

// A rule's parameter or cookie given twice (names compared without case)
// gives the request no ID at all: neither cached nor served from the cache.
TEST_F(EsiRuleTest, RepeatedParameterOrCookieGivesNoId)
{
    // Neither the brackets of an optional element nor a later rule that would match by itself,
    // such as "()" or "URL", rescues a request with a repeated name.
    struct Case {
        const char* rules;
        const char* query;
        const char* cookie;
    } cases[] = {
        {"(id)", "id=7&ID=8", "user=ann"},
        {"([id])()", "id=7&id=7", "user=ann"},
        {"(,user)URL", "id=7", "user=ann; USER=bob"},
        {"(,[user])", "id=7", "user=ann; user=bob"},
    };
    for (const Case& c : cases) {
        FakeEsiRequest f;
        f.url = "/shop/item.jsp";
        f.withQuery(c.query).header("Cookie", c.cookie);
        EXPECT_EQ(idFor(c.rules, f), "(null)") << c.rules << " " << c.query << " " << c.cookie;
    }
    // Two Cookie headers count together.
    FakeEsiRequest f = shopRequest();
    f.header("Cookie", "User=eve");
    EXPECT_EQ(idFor("(,user)", f), "(null)");
}

TEST_F(EsiRuleTest, CookieValuesStayOutOfTheLog)
{
    FakeEsiRequest f = shopRequest();
    f.headers.push_back({"Authorization", "Basic c2VjcmV0"});
    ASSERT_EQ(esiRulesInit(), 0);
    ESI_Request* r = esiRequestCreate(&f);
    char* id = esiRulesAddAndGetCacheId(r, "(id,user,Authorization)");
    ASSERT_NE(id, nullptr);
    // The ID does hold the cookie value, so its absence from the log below is not due to a rule
    // that found nothing.
    EXPECT_NE(std::string(id).find("user=ann"), std::string::npos);
    free(id);
    // This call goes through the rule learned above, so the log covers learning as well as lookup.
    id = esiRulesGetCacheId(r);
    EXPECT_NE(id, nullptr);
    free(id);
    esiRequestDestroy(r);
    for (const std::string& line : corvidtest::fakeEsiLogLines()) {
        EXPECT_EQ(line.find("ann"), std::string::npos) << line;
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    }
}

TEST_F(EsiRuleTest, RulesCacheLearnsPerPathAndIsBounded)
{
    FakeEsiRequest f = shopRequest();
    ESI_Request* r = esiRequestCreate(&f);
    EXPECT_EQ(esiRulesGetCacheId(r), nullptr);  // nothing learned: a miss
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 1u);
    EXPECT_EQ(esiRulesAddAndGetCacheId(r, "URLx"), nullptr);
    char* learned = esiRulesAddAndGetCacheId(r, "(id)");
    EXPECT_STREQ(learned, "GET_http_/shop/item.jsp_id=7");
    // No rules text is passed here: the rule learned for this path is applied again, and the
    // result is a separate string with its own free().
    char* again = esiRulesGetCacheId(r);
    EXPECT_STREQ(again, learned);
    free(learned);
    free(again);
    esiRequestDestroy(r);

    esiRulesSetMaxEntries(2);
    for (const char* path : {"/p1", "/p2", "/p3"}) {
        FakeEsiRequest p;
        p.url = path;
        ESI_Request* pr = esiRequestCreate(&p);
        free(esiRulesAddAndGetCacheId(pr, "()"));
        esiRequestDestroy(pr);
    }
    // Four paths were learned, the shop page and then /p1 to /p3, but the bound leaves two
    // entries.
    EXPECT_EQ(esiCacheGetNumEntries(esiRulesGetCache()), 2);
    FakeEsiRequest p1;
    p1.url = "/p1";
    ESI_Request* pr = esiRequestCreate(&p1);
    EXPECT_EQ(esiRulesGetCacheId(pr), nullptr);  // the oldest learned was forgotten
    esiRequestDestroy(pr);
    esiRulesSetMaxEntries(0);  // back to the default
    EXPECT_EQ(esiRulesGetCache()->maxEntries, ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES);

    // A new initialisation forgets every rule.
    ASSERT_EQ(esiRulesInit(), 0);
    EXPECT_EQ(esiCacheGetNumEntries(esiRulesGetCache()), 0);
}

}  // namespace
