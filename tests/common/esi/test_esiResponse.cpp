// ESI request and response processing through the request handler, over
// the fake site: assembly, the cache, includes and their failures, 304s,
// cookies, broken back ends and the connections they leave.
#include "esiResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi.h"
#include "esiCache.h"
#include "fake_esi_site.h"

using namespace corvidtest;

namespace {

// The controls ask for parsing, for parsing and caching under the URL, and for caching alone,
// where include markup stays text.
const char* const kParse = "content=\"ESI/1.0\"";
const char* const kParseCache = "content=\"ESI/1.0\", cacheid=\"URL\"";
const char* const kCache = "cacheid=\"URL\"";
// Sun, 06 Nov 1994 08:49:37 GMT and one day later.
const char* const kDay0 = "Sun, 06 Nov 1994 08:49:37 GMT";
// Together with kDay0 these give dates before, at and after a part's Last-Modified.
const char* const kDay1 = "Mon, 07 Nov 1994 08:49:37 GMT";
const char* const kDay2 = "Tue, 08 Nov 1994 08:49:37 GMT";

// A piece size of 0 hands the body over in one read; any other size splits it, so that markup or
// text runs across reads. Content-Length is the first header, which a test below relies on when it
// removes it.
EsiPage page(const std::string& body, const char* control, EsiHeaders extra = {}, size_t piece = 0)
{
    EsiPage p;
    p.headers = {{"Content-Length", std::to_string(body.size())}};
    if (control) p.headers.emplace_back("Surrogate-Control", control);
    for (auto& h : extra) p.headers.push_back(h);
    p.pieces = piece ? esiSplit(body, piece) : std::vector<std::string> {body};
    if (body.empty()) p.pieces.clear();
    return p;
}

// A GET with a Host header; the given headers follow it. Tests that need another method or a body
// change the fields afterwards.
EsiSiteRequest client(const std::string& url, EsiHeaders headers = {})
{
    EsiSiteRequest r;
    r.url = url;
    r.headers = {{"Host", "shop.example"}};
    for (auto& h : headers) r.headers.push_back(h);
    return r;
}

// Counts the response cache only; learned rules live in a cache of their own and do not show up
// here.
int entries() { return esiCacheGetNumEntries(esiResponseGetCache()); }

class EsiResponseTest : public ::testing::Test {
protected:
    // Each test starts from a newly initialised site. Tests that loop over cases or need other
    // limits call esiSiteInit again, and the reference below stays usable because the site is a
    // single shared object.
    void SetUp() override { ASSERT_EQ(esiSiteInit(), 0); }
    EsiSite& site = EsiSite::get();
};

// The page arrives in pieces of 7 bytes, shorter than an include tag, so every tag is split over
// several reads. The fragments "1", "22" and "333" between the letters A to D make "A1B22C333D",
// 10 bytes, which is the length the client must be told instead of the page's own.
TEST_F(EsiResponseTest, PageWithThreeIncludesIsAssembledInOrderThenServedFromTheCache)
{
    site.serve("/p",
               page("A<esi:include src=\"/f1\"/>B<esi:include src=\"/f2\"/>C<esi:include src=\"/f3\"/>D", kParseCache,
                    {{"X-Page", "yes"}}, 7));
    site.serve("/f1", page("1", kCache));
    site.serve("/f2", page("22", kCache, {}, 1));
    site.serve("/f3", page("333", kCache));

    // The first round fetches everything and the second must give the same answer from the cache.
    // That is why each target has exactly one hit after both rounds and the cache holds four
    // entries.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EsiSiteRequest c = client("/p");
        ASSERT_EQ(esiHandleRequest(&c), 0);
        EXPECT_EQ(c.written, "A1B22C333D");
        EXPECT_EQ(c.writtenStatus, 200);
        EXPECT_STREQ(c.writtenHeader("Content-Length"), "10");
        EXPECT_STREQ(c.writtenHeader("X-Page"), "yes");
        // The control header is meant for this processor and is taken out before the client sees
        // the page.
        EXPECT_EQ(c.writtenHeader("Surrogate-Control"), nullptr);
    }
    for (const char* t : {"/p", "/f1", "/f2", "/f3"}) EXPECT_EQ(site.hits(t), 1) << t;
    EXPECT_EQ(entries(), 4);
    ASSERT_FALSE(site.sent.empty());
    // Exchanges are listed in the order they were sent: the page first, then its first include.
    // Both announce what the processor can do.
    EXPECT_STREQ(site.sent[0].header("Surrogate-Capability"), "CV-ESI=\"ESI/1.0+\"");
    EXPECT_STREQ(site.sent[1].header("Surrogate-Capability"), "CV-ESI=\"ESI/1.0+\"");
}

// Without the control header the page is neither parsed nor stored: the include stays text, /f is
// never asked for, and the second round goes to the back end again.
TEST_F(EsiResponseTest, PageWithoutSurrogateControlPassesThroughUnchanged)
{
    const std::string body = "<esi:include src=\"/f\"/> as text";
    site.serve("/plain", page(body, nullptr, {{"X-Other", "1"}}, 5));
    for (int round = 0; round < 2; ++round) {
        EsiSiteRequest c = client("/plain");
        ASSERT_EQ(esiHandleRequest(&c), 0);
        EXPECT_EQ(c.written, body);
        EXPECT_STREQ(c.writtenHeader("Content-Length"), std::to_string(body.size()).c_str());
        EXPECT_STREQ(c.writtenHeader("X-Other"), "1");
    }
    EXPECT_EQ(site.hits("/plain"), 2);
    EXPECT_EQ(site.hits("/f"), 0);
    EXPECT_EQ(entries(), 0);
}

TEST_F(EsiResponseTest, ControlledPagesWithoutIncludes)
{
    // Not parsed: markup stays text; the length is recomputed all the same.
    site.serve("/raw", page("<esi:include src=\"/f\"/>", kCache));
    EsiSiteRequest raw = client("/raw");
    ASSERT_EQ(esiHandleRequest(&raw), 0);
    EXPECT_EQ(raw.written, "<esi:include src=\"/f\"/>");
    EXPECT_EQ(site.hits("/f"), 0);

    // A page assembled to nothing says so: a stale length would desynchronise the client.
    site.serve("/empty", page("<esi:include src=\"/nothing\"/>", kParse));
    // The fragment is fetched successfully and has no bytes, so this is an empty result and not a
    // failed include.
    site.serve("/nothing", page("", nullptr));
    EsiSiteRequest empty = client("/empty");
    ASSERT_EQ(esiHandleRequest(&empty), 0);
    EXPECT_EQ(empty.written, "");
    EXPECT_STREQ(empty.writtenHeader("Content-Length"), "0");
}

// One include with its attributes, the answer of its target, and the text the client should get.
struct IncludeCase {
    const char* name;
    const char* attrs;
    EsiPage bad;
    const char* expected;  // null: the page fails
};

// Two kinds of failure are told apart. A down server gives no answer at all, while the error page
// is an answer with status 500. An alt is tried after either; without one, the down server fails
// the page but the error page's body is used.
TEST_F(EsiResponseTest, IncludeFailuresAltAndContinue)
{
    EsiPage down;
    down.sendRc = 2;
    EsiPage error = page("boom", nullptr);
    error.status = 500;
    const IncludeCase cases[] = {
        {"continue, server down", "onerror=\"continue\"", down, "[]"},
        {"alt, server down", "alt=\"/good\"", down, "[good]"},
        {"alt, bad status", "alt=\"/good\"", error, "[good]"},
        {"alt also failing, continue", "alt=\"/missing-too\" onerror=\"continue\"", down, "[]"},
        {"no alt, server down", "", down, nullptr},
        {"no alt, bad status is used as it came", "", error, "[boom]"},
    };
    for (const IncludeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(esiSiteInit(), 0);
        // The brackets stay in the output when the include gives nothing, so "[]" shows that the
        // page went on without it.
        site.serve("/p", page(std::string("[<esi:include src=\"/bad\" ") + c.attrs + "/>]", kParse));
        site.serve("/bad", c.bad);
        site.serve("/good", page("good", nullptr));
        EsiPage missing;
        missing.sendRc = 2;
        site.serve("/missing-too", missing);
        EsiSiteRequest cl = client("/p");
        const int rc = esiHandleRequest(&cl);
        // A page that fails must do so before any header goes out, since a status already sent to
        // the client could not be taken back.
        if (!c.expected) {
            EXPECT_NE(rc, 0);
            EXPECT_FALSE(cl.headersWritten);
            EXPECT_TRUE(esiSiteLogged("ESI: esiResponseGet: failed ... aborting"));
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(cl.written, c.expected);
        EXPECT_STREQ(cl.writtenHeader("Content-Length"), std::to_string(strlen(c.expected)).c_str());
    }
}

// The 503 body is left unread, so its connection cannot be used for another exchange: the next
// answer would start in the middle of the old one. It is killed, and the alternative is then
// fetched through the same duplicated request.
TEST_F(EsiResponseTest, BadStatusBeforeAnAltGivesItsConnectionUp)
{
    EsiPage error = page("a long error body that is never read", nullptr);
    error.status = 503;
    site.serve("/p", page("<esi:include src=\"/bad\" alt=\"/good\"/>", kParse));
    site.serve("/bad", error);
    site.serve("/good", page("ok", nullptr));
    EsiSiteRequest c = client("/p");
    ASSERT_EQ(esiHandleRequest(&c), 0);
    EXPECT_EQ(c.written, "ok");
    // One duplicate serves both attempts, which is why the kill and the stream end are counted on
    // the same object.
    ASSERT_EQ(site.dups.size(), 1u);
    EXPECT_EQ(site.dups[0]->kills, 1);
    EXPECT_EQ(site.dups[0]->streamEnds, 1);  // the good one's, given back at the end
}

TEST_F(EsiResponseTest, NestedIncludesStopAtTheDepthLimit)
{
    // With a limit of 2, /p may include /d1 and /d1 may include /d2. An include inside /d2 would
    // be the third level.
    ASSERT_EQ(esiSiteInit(2), 0);
    site.serve("/p", page("p(<esi:include src=\"/d1\"/>)", kParse));
    site.serve("/d1", page("1(<esi:include src=\"/d2\"/>)", kParse));
    site.serve("/d2", page("2", kParse));
    EsiSiteRequest ok = client("/p");
    ASSERT_EQ(esiHandleRequest(&ok), 0);
    EXPECT_EQ(ok.written, "p(1(2))");

    // Serving /d2 again replaces its page. The controls here have no cacheid, so the next request
    // gets the new text from the site and not an old copy.
    site.serve("/d2", page("2(<esi:include src=\"/d3\"/>)", kParse));
    site.serve("/d3", page("3", kParse));
    EsiSiteRequest deep = client("/p");
    // The limit is checked before the fetch: /d3 has no hits, and the whole page fails instead of
    // going out with a gap.
    EXPECT_NE(esiHandleRequest(&deep), 0);
    EXPECT_TRUE(esiSiteLogged("ESI: esiResponseGet: maximum include depth exceeded: 2"));
    EXPECT_EQ(site.hits("/d3"), 0);
    EXPECT_FALSE(deep.headersWritten);
}

// The client's conditions and its Expect apply to the page it asked for, not to the fragments. A
// fragment answered with 304 would leave nothing to put into the page. Other client headers, such
// as X-Mine, travel along.
TEST_F(EsiResponseTest, IncludeRequestsCarryNoClientConditionsAndNoStaleQuery)
{
    site.serve("/p", page("<esi:include src=\"/a?x=1\"/><esi:include src=\"/b\"/>", kParse));
    site.serve("/a?x=1", page("a", nullptr));
    site.serve("/b", page("b", nullptr));
    EsiSiteRequest c = client("/p", {{"If-Modified-Since", kDay0}, {"Expect", "100-continue"}, {"X-Mine", "kept"}});
    ASSERT_EQ(esiHandleRequest(&c), 0);
    EXPECT_EQ(c.written, "ab");
    ASSERT_EQ(site.sent.size(), 3u);
    // The first include has a query and the second has none. The second target must be plain "/b",
    // with nothing of "x=1" left over.
    EXPECT_EQ(site.sent[1].target, "/a?x=1");
    EXPECT_EQ(site.sent[2].target, "/b");
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(site.sent[i].header("If-Modified-Since"), nullptr);
        EXPECT_EQ(site.sent[i].header("Expect"), nullptr);
        EXPECT_STREQ(site.sent[i].header("X-Mine"), "kept");
        EXPECT_STREQ(site.sent[i].header("Surrogate-Capability"), "CV-ESI=\"ESI/1.0+\"");
    }
    // The page's own request keeps the client's condition.
    EXPECT_STREQ(site.sent[0].header("If-Modified-Since"), kDay0);
}

// The newest part decides. The page is dated kDay0 and the fragment kDay1, so a client copy from
// kDay1 is current and gets 304, while a copy from kDay0 is older than the fragment and gets the
// full page.
TEST_F(EsiResponseTest, NotModifiedOnlyWhenEveryPartIsKnownAndOldEnough)
{
    site.serve("/p", page("<esi:include src=\"/f\"/>", kParseCache, {{"Last-Modified", kDay0}}));
    site.serve("/f", page("f", kCache, {{"Last-Modified", kDay1}}));

    EsiSiteRequest notModified = client("/p", {{"If-Modified-Since", kDay1}});
    ASSERT_EQ(esiHandleRequest(&notModified), 0);
    EXPECT_EQ(notModified.writtenStatus, 304);
    EXPECT_EQ(notModified.written, "");
    // A 304 has no body, so the length or transfer coding of the page must not go out with it.
    EXPECT_EQ(notModified.writtenHeader("Content-Length"), nullptr);
    EXPECT_EQ(notModified.writtenHeader("Transfer-Encoding"), nullptr);

    // The fragment is newer than the client's copy: the whole page.
    EsiSiteRequest modified = client("/p", {{"If-Modified-Since", kDay0}});
    ASSERT_EQ(esiHandleRequest(&modified), 0);
    EXPECT_EQ(modified.writtenStatus, 200);
    EXPECT_EQ(modified.written, "f");
    // The first request stored the page although its own answer was a 304, so the second one did
    // not have to fetch it.
    EXPECT_EQ(site.hits("/p"), 1);
}

// Scan callback that notes the date of each cached response. It must return ESI_SCAN_CONTINUE, or
// the scan would not go on to the following entries.
int collectLastMod(void* obj, void* arg)
{
    static_cast<std::vector<time_t>*>(arg)->push_back(static_cast<ESI_Response*>(obj)->lastMod);
    return ESI_SCAN_CONTINUE;
}

// Without Last-Modified the page's age is unknown, so even a condition two days after kDay0 gets
// the full page.
TEST_F(EsiResponseTest, CachedPageWithoutADateNeverAnswers304AndIsNotWritten)
{
    site.serve("/p", page("body", kCache));
    EsiSiteRequest first = client("/p");
    ASSERT_EQ(esiHandleRequest(&first), 0);
    for (const char* ims : {kDay2, kDay0}) {
        SCOPED_TRACE(ims);
        EsiSiteRequest c = client("/p", {{"If-Modified-Since", ims}});
        ASSERT_EQ(esiHandleRequest(&c), 0);
        EXPECT_EQ(c.writtenStatus, 200);
        EXPECT_EQ(c.written, "body");
    }
    EXPECT_EQ(site.hits("/p"), 1);
    // The cached entry is shared between requests. One entry whose date is still 0 shows that the
    // conditional requests wrote nothing into it.
    std::vector<time_t> dates;
    esiResponseCacheScan(collectLastMod, &dates);
    EXPECT_EQ(dates, std::vector<time_t> {0});
}

// The page has a cacheid, yet its cookie keeps it out of the cache, so both rounds fetch it. The
// client gets the full Set-Cookie value, while the fragment request gets only "s=1" as its Cookie.
TEST_F(EsiResponseTest, CookiesOfPagesAndFragments)
{
    // A cacheable page that sets a cookie is not cached; the cookie
    // (without its attributes) rides on the includes of this request.
    site.serve("/p", page("<esi:include src=\"/f\"/>", kParseCache, {{"Set-Cookie", "s=1; Path=/; HttpOnly"}}));
    site.serve("/f", page("f", nullptr));
    for (int round = 0; round < 2; ++round) {
        EsiSiteRequest c = client("/p");
        ASSERT_EQ(esiHandleRequest(&c), 0);
        EXPECT_STREQ(c.writtenHeader("Set-Cookie"), "s=1; Path=/; HttpOnly");
    }
    EXPECT_EQ(site.hits("/p"), 2);
    // Two rounds of page and fragment make four exchanges; index 1 is the fragment of the first
    // round.
    ASSERT_EQ(site.sent.size(), 4u);
    EXPECT_STREQ(site.sent[1].header("Cookie"), "s=1");
    EXPECT_FALSE(esiSiteLogged("s=1"));  // the value is never logged
}

// Here the Cache-control header names Set-Cookie as the part not to be cached, so the page may be
// stored without it. The client that caused the fetch gets the cookie, and a later one gets the
// same text without it. This holds whether or not fragment cookies are passed on.
TEST_F(EsiResponseTest, ACachedPageNeverReplaysItsCookie)
{
    for (bool pass : {false, true}) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(esiSiteInit(10, 1 << 20, pass), 0);
        site.serve("/p",
                   page("<esi:include src=\"/f1\"/><esi:include src=\"/f2\"/>", kParseCache,
                        {{"Cache-control", "no-cache=\"Set-Cookie\""}, {"Set-Cookie", "user=alice"}}));
        site.serve("/f1", page("1", nullptr, {{"Set-Cookie", "frag=9; Path=/"}}));
        site.serve("/f2", page("2", nullptr));
        EsiSiteRequest alice = client("/p");
        ASSERT_EQ(esiHandleRequest(&alice), 0);
        EXPECT_STREQ(alice.writtenHeader("Set-Cookie"), "user=alice");
        EXPECT_EQ(alice.written, "12");
        // The fragment's cookie reaches the next include only when passing is on.
        ASSERT_EQ(site.sent.size(), 3u);
        // Index 2 is the request for /f2, sent after /f1 has set its cookie. The header may be
        // missing altogether, so it is checked for null before a string is made from it.
        const char* cookie = site.sent[2].header("Cookie");
        EXPECT_EQ(cookie != nullptr && std::string(cookie).find("frag=9") != std::string::npos, pass);

        EsiSiteRequest bob = client("/p");
        ASSERT_EQ(esiHandleRequest(&bob), 0);
        // Still one hit: the second client was served from the cache, so the missing cookie shows
        // what the entry holds and not what the back end sent.
        EXPECT_EQ(site.hits("/p"), 1);
        EXPECT_EQ(bob.writtenHeader("Set-Cookie"), nullptr);
        EXPECT_EQ(bob.written, "12");
    }
}

// The fragment is the part at fault wherever cached is 1. The page was stored before its include
// failed, and stays stored.
struct BrokenCase {
    const char* name;
    EsiPage pageAnswer;
    EsiPage fragment;
    long ceiling;
    int cached;  // the page itself is sound and cached; its fragment is not
};

TEST_F(EsiResponseTest, BrokenBackEndsNeverGiveACompleteAnswerOrACacheEntry)
{
    // The header still gives the full length while the body ends early, so the break can be
    // noticed by comparing the two.
    EsiPage truncatedPage = page("<esi:include src=\"/f\"/> and more", kParseCache, {}, 4);
    truncatedPage.truncated = true;
    EsiPage truncatedFragment = page("frag", kCache, {}, 2);
    truncatedFragment.truncated = true;
    // Chunked fragment: no length known in advance.
    EsiPage bigChunked = page(std::string(3000, 'x'), kCache, {}, 1000);
    // page() puts Content-Length first, so erasing the first header leaves a body of unknown
    // length. Its size is then known only by counting: the 1000-byte pieces pass 2048 with the
    // third.
    bigChunked.headers.erase(bigChunked.headers.begin());
    EsiPage bigPage = page(std::string(3000, 'x') + "<esi:include src=\"/f\"/>", kParseCache);
    const BrokenCase cases[] = {
        {"truncated page", truncatedPage, page("f", kCache), 0, 0},
        {"truncated fragment", page("<esi:include src=\"/f\"/>", kParseCache), truncatedFragment, 0, 1},
        {"fragment over the ceiling", page("<esi:include src=\"/f\"/>", kParseCache), bigChunked, 2048, 1},
        {"page to parse over the ceiling", bigPage, page("f", kCache), 2048, 0},
        {"bad Surrogate-Control", page("x", "cacheid=\"URL"), page("f", kCache), 0, 0},
        {"bad Last-Modified", page("<esi:include src=\"/f\"/>", kParseCache),
         page("f", kCache, {{"Last-Modified", "yesterday"}}), 0, 1},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(esiSiteInit(), 0);
        // The cases that are not about size set the ceiling to 0, and their bodies are read
        // without hitting a limit.
        esiResponseSetMaxBodySize(c.ceiling);
        site.serve("/p", c.pageAnswer);
        site.serve("/f", c.fragment);
        EsiSiteRequest cl = client("/p");
        EXPECT_NE(esiHandleRequest(&cl), 0);
        // Neither headers nor body may reach the client, because a partial page under a success
        // status would look complete.
        EXPECT_FALSE(cl.headersWritten);
        EXPECT_EQ(cl.written, "");
        EXPECT_EQ(entries(), c.cached);
        // No connection with unread bytes is kept: the page's was read to
        // its end or given up, a fragment's never goes back to the pool.
        EXPECT_FALSE(cl.hasStream && cl.nextPiece < cl.pieces.size());
        // An ended stream goes back for reuse, so that is allowed only after the last piece was
        // read. A duplicate with pieces left must not have had its stream ended.
        for (auto& d : site.dups) EXPECT_EQ(d->streamEnds > 0 && d->nextPiece < d->pieces.size(), false);
    }
}

// The body is 5000 bytes against a ceiling of 2048. As nothing has to be parsed, it need not be
// held in memory and is relayed as it comes, with its control header still in place and no cache
// entry.
TEST_F(EsiResponseTest, LargePageThatAsksForNoParsingIsPassedThrough)
{
    esiResponseSetMaxBodySize(2048);
    const std::string body(5000, 'z');
    site.serve("/big", page(body, kCache, {}, 1024));
    EsiSiteRequest c = client("/big");
    ASSERT_EQ(esiHandleRequest(&c), 0);
    EXPECT_EQ(c.written, body);
    EXPECT_STREQ(c.writtenHeader("Surrogate-Control"), kCache);
    EXPECT_EQ(entries(), 0);
}

// The 500-byte body does not fit into a cache of 100 bytes. The 304 goes out while the body is
// still unread, so the connection must be killed and not reused.
TEST_F(EsiResponseTest, PassedThroughNotModifiedGivesTheUnreadBodysConnectionUp)
{
    // Bigger than the cache's free room and not parsed: passed through;
    // the client's copy is current, so the body is never relayed.
    ASSERT_EQ(esiSiteInit(10, 100), 0);
    site.serve("/big", page(std::string(500, 'b'), kCache, {{"Last-Modified", kDay0}}));
    EsiSiteRequest c = client("/big", {{"If-Modified-Since", kDay1}});
    ASSERT_EQ(esiHandleRequest(&c), 0);
    EXPECT_EQ(c.writtenStatus, 304);
    EXPECT_EQ(c.written, "");
    EXPECT_EQ(c.kills, 1);
}

// The cache key is the URL, which says nothing about a posted body. An answer to one form must not
// be stored for others, nor a stored page be given as the answer to a form.
TEST_F(EsiResponseTest, RequestsWithABodyNeitherLookUpNorStore)
{
    site.serve("/form", page("answer", kCache));
    EsiSiteRequest post = client("/form", {{"Content-Length", "5"}});
    post.method = "POST";
    post.contentLength = 5;
    ASSERT_EQ(esiHandleRequest(&post), 0);
    EXPECT_EQ(entries(), 0);

    EsiSiteRequest get = client("/form");
    ASSERT_EQ(esiHandleRequest(&get), 0);
    EXPECT_EQ(entries(), 1);
    // The copy brings along what the first answer wrote, so the written state is cleared. A third
    // hit then shows that the entry the GET stored was not used for the POST.
    EsiSiteRequest again = post;
    again.headersWritten = false;
    again.written.clear();
    ASSERT_EQ(esiHandleRequest(&again), 0);
    EXPECT_EQ(site.hits("/form"), 3);
    EXPECT_EQ(again.written, "answer");
}

// Both rounds go to the back end, since a stored entry without a body would later be served to a
// GET as an empty page.
TEST_F(EsiResponseTest, HeadWritesNoBodyAndStoresNothing)
{
    // A HEAD answer brings no body: nothing to assemble, measure or cache.
    site.serve("/p", page("<esi:include src=\"/f\"/>!", kParseCache));
    site.serve("/f", page("f", kCache));
    for (int round = 0; round < 2; ++round) {
        EsiSiteRequest head = client("/p");
        head.method = "HEAD";
        ASSERT_EQ(esiHandleRequest(&head), 0);
        EXPECT_EQ(head.writtenStatus, 200);
        EXPECT_EQ(head.written, "");
        // The page's own length counts the include tag and not the fragment, so it would be wrong
        // for the assembled page and is left out.
        EXPECT_EQ(head.writtenHeader("Content-Length"), nullptr);
    }
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(site.hits("/p"), 2);
    EXPECT_EQ(site.hits("/f"), 0);
}

// The cached page is shared, so what became of an include belongs to the request. The first client
// sees "[]" because /f is down; the second uses the same cached page, fetches /f anew and gets
// "[f]".
TEST_F(EsiResponseTest, IncludesArePairedPerRequestNotInTheSharedPage)
{
    site.serve("/p", page("[<esi:include src=\"/f\" onerror=\"continue\"/>]", kParseCache));
    EsiPage down;
    down.sendRc = 2;
    site.serve("/f", down);
    EsiSiteRequest first = client("/p");
    ASSERT_EQ(esiHandleRequest(&first), 0);
    EXPECT_EQ(first.written, "[]");

    site.serve("/f", page("f", nullptr));
    EsiSiteRequest second = client("/p");
    ASSERT_EQ(esiHandleRequest(&second), 0);
    EXPECT_EQ(second.written, "[f]");
    // One hit confirms that both answers came from the same stored page, with only the fragment
    // asked for again.
    EXPECT_EQ(site.hits("/p"), 1);
}

}  // namespace
