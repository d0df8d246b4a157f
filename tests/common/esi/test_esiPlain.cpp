// Requests served below the detail log level, where a page that needs no
// processing goes out without a state record: every outcome must be the
// one the usual path gives at the trace level.  Each scenario runs at both
// levels and everything observable is compared: what the client got, what
// each exchange sent (headers in order), the connections, both caches.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "esi.h"
#include "esiCache.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "fake_esi_site.h"

using namespace corvidtest;

namespace {

// The two dates lie one day apart. A page dated kDay0 that is asked for with If-Modified-Since
// kDay1 is older than the client's copy, so such a call exercises the 304 path at both levels.
const char* const kDay0 = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const kDay1 = "Mon, 07 Nov 1994 08:49:37 GMT";

// Content-Length comes first and is taken from the body, then the control header if there is one,
// then the extras, so the header order is fixed for each page. An empty body leaves pieces empty
// instead of holding one empty piece.
EsiPage page(const std::string& body, const char* control, EsiHeaders extra = {})
{
    EsiPage p;
    p.headers = {{"Content-Length", std::to_string(body.size())}};
    if (control) p.headers.emplace_back("Surrogate-Control", control);
    for (auto& h : extra) p.headers.push_back(h);
    if (!body.empty()) p.pieces = {body};
    return p;
}

// One client request. The query is kept apart from the URL, and null means that the client sent
// none; a URL that carries its own "?" is a different input, and both forms have a scenario.
struct Call {
    std::string url;
    EsiHeaders headers;
    std::string method = "GET";
    int contentLength = 0;
    const char* query = nullptr;
};

// Keeps the scenario table short: a plain GET needs the URL alone, and only a call with a body or
// a query spells out the later arguments.
Call C(std::string url, EsiHeaders headers = {}, std::string method = "GET", int contentLength = 0,
       const char* query = nullptr)
{
    return Call {std::move(url), std::move(headers), std::move(method), contentLength, query};
}

// The calls run in order against one site, so a later call can find what an earlier one left in
// the caches. That is why many scenarios ask for the same URL twice.
struct Scenario {
    const char* name;
    std::vector<std::pair<std::string, EsiPage>> pages;
    std::vector<Call> calls;
    bool plain;  // the first call goes out without a state record below detail
};

// Keeps the order and repeats of the headers, so two runs that send the same headers in a
// different order give different text and fail the comparison.
std::string dump(const EsiHeaders& hs)
{
    std::string out;
    for (const auto& [n, v] : hs) out += n + ": " + v + "\n";
    return out;
}

// Everything observable of the scenario's calls, as text.
std::string run(const Scenario& s, int level, int* factReads)
{
    EXPECT_EQ(esiSiteInit(10, 1 << 20, false, level), 0);
    EsiSite& site = EsiSite::get();
    for (const auto& [target, p] : s.pages) site.serve(target, p);
    // The counters are read before the first call and reported as differences at the end, so the
    // counts of an earlier run cannot make the two texts differ.
    const ESI_Counter rulesMisses = esiRulesCacheGetNumMisses();
    const ESI_Counter hits = esiResponseCacheGetNumHits(), misses = esiResponseCacheGetNumMisses();
    std::ostringstream out;
    for (const Call& call : s.calls) {
        EsiSiteRequest c;
        c.url = call.url;
        c.method = call.method;
        c.contentLength = call.contentLength;
        // hasQuery is set together with the query: "/q" with the query "a=1" must reach the page
        // that the site serves as "/q?a=1".
        if (call.query) {
            c.query = call.query;
            c.hasQuery = true;
        }
        c.headers = {{"Host", "shop.example"}};
        for (const auto& h : call.headers) c.headers.push_back(h);
        // The site's list of exchanges grows over the whole run. Starting from its size before the
        // call puts each exchange under the call that caused it.
        const size_t sentBefore = site.sent.size();
        const int rc = esiHandleRequest(&c);
        out << "rc " << rc << " status " << c.writtenStatus << " written '" << c.written << "' kills " << c.kills
            << " ends " << c.streamEnds << " stream " << c.hasStream << "\n"
            << dump(c.writtenHeaders);
        for (size_t i = sentBefore; i < site.sent.size(); ++i)
            out << "sent " << site.sent[i].method << " " << site.sent[i].target << "\n" << dump(site.sent[i].headers);
    }
    // The state of both caches after the last call is part of the text, so a path that gives the
    // client the right answer but stores or counts something differently still fails.
    out << "entries " << esiCacheGetNumEntries(esiResponseGetCache()) << " hits " << esiResponseCacheGetNumHits() - hits
        << " misses " << esiResponseCacheGetNumMisses() - misses << " rules "
        << esiCacheGetNumEntries(esiRulesGetCache()) << " rules misses " << esiRulesCacheGetNumMisses() - rulesMisses
        << "\n";
    *factReads = site.factReads;
    return out.str();
}

class EsiPlainTest : public ::testing::TestWithParam<Scenario> { };

// Runs the scenario twice, at the error level and then at the trace level, and compares the two
// texts as a whole. No expected output is written down, so a behaviour that changes in the same
// way on both paths passes here and has to be caught by the tests of the single outcomes.
TEST_P(EsiPlainTest, BelowDetailTheOutcomeIsTheUsualPaths)
{
    const Scenario& s = GetParam();
    int plainReads = 0, usualReads = 0;
    const std::string plain = run(s, ESI_LEVEL_ERROR, &plainReads);
    const std::string usual = run(s, ESI_LEVEL_TRACE, &usualReads);
    EXPECT_EQ(plain, usual);
    // The count of fact reads tells the two paths apart. It has to stay zero at the trace level;
    // otherwise the comparison would not be against the usual path.
    EXPECT_EQ(usualReads, 0);
    // Equal texts alone would also result if both runs took the usual path, so a scenario marked
    // plain must show at least one fact read. For the others the count is left open.
    if (s.plain) {
        EXPECT_GT(plainReads, 0);
    }
}

// The three kinds of control: parse the page, parse and cache it under its URL, or cache it as it
// came with its markup left as text.
const char* const kParse = "content=\"ESI/1.0\"";
const char* const kParseCache = "content=\"ESI/1.0\", cacheid=\"URL\"";
const char* const kCache = "cacheid=\"URL\"";

// Each scenario becomes a test named after it. In WholePageCachedThenServedFromTheCache, for
// example, the first call fetches and stores /w, the second is served from the cache, and the
// third asks with kDay1 about a page dated kDay0, so a cached entry is also tried with a
// condition.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsiPlainTest,
    ::testing::Values(
        Scenario {
            "PlainPageTwice", {{"/hello", page("hello", nullptr, {{"X-A", "1"}})}}, {C("/hello"), C("/hello")}, true},
        Scenario {"PlainPageWithAQuery", {{"/q?a=1", page("q", nullptr)}}, {C("/q", {}, "GET", 0, "a=1")}, true},
        Scenario {"UrlWithItsOwnQueryTakesTheUsualPath", {{"/q?a=1", page("q", nullptr)}}, {C("/q?a=1")}, false},
        Scenario {"ConditionalClientGetsNoCapability",
                  {{"/hello", page("hello", nullptr)}},
                  {C("/hello", {{"If-None-Match", "\"x\""}}), C("/hello", {{"If-Match", "\"y\""}})},
                  true},
        Scenario {"ClientsOwnCapabilityHeader",
                  {{"/hello", page("hello", nullptr)}},
                  {C("/hello", {{"Surrogate-Capability", "CV-ESI=\"ESI/1.0+\""}}),
                   C("/hello", {{"surrogate-capability", "other=\"ESI/1.0\""}})},
                  true},
        Scenario {"RequestsWithABody",
                  {{"/hello", page("hello", nullptr)}, {"/w", page("whole", kParseCache)}},
                  {C("/hello", {{"Content-Length", "3"}}, "POST", 3),
                   C("/hello", {{"Transfer-Encoding", "chunked"}}, "POST"),
                   C("/w", {{"Content-Length", "3"}}, "POST", 3)},
                  true},
        Scenario {"BackEndDown",
                  {{"/down",
                    [] {
                        // A nonzero sendRc makes the exchange itself fail, so there is no status,
                        // header or body to relay. Both levels must report this to the client in
                        // the same way.
                        EsiPage p;
                        p.sendRc = 2;
                        return p;
                    }()}},
                  {C("/down")},
                  true},
        Scenario {"PageWithIncludesThenFromTheCache",
                  {{"/p", page("A<esi:include src=\"/f\"/>B", kParse)}, {"/f", page("frag", kCache)}},
                  {C("/p"), C("/p")},
                  true},
        Scenario {"PlainPagesBesideLearnedRules",
                  {{"/hello", page("hello", nullptr)}, {"/w", page("whole", kParseCache)}},
                  {C("/hello"), C("/w"), C("/hello"), C("/w")},
                  true},
        Scenario {"WholePageCachedThenServedFromTheCache",
                  {{"/w", page("whole", kParseCache, {{"Last-Modified", kDay0}})}},
                  {C("/w"), C("/w"), C("/w", {{"If-Modified-Since", kDay1}})},
                  true},
        Scenario {"NotModifiedFromTheBackEndsPage",
                  {{"/d", page("dated", kParse, {{"Last-Modified", kDay0}})}},
                  {C("/d", {{"If-Modified-Since", kDay1}}), C("/d", {{"If-Modified-Since", "garbage"}})},
                  true},
        Scenario {"ControlledPageWithBadDateAndCookie",
                  {{"/b", page("bad", kParse, {{"Last-Modified", "garbage"}})},
                   {"/c", page("cookie", kParseCache, {{"Set-Cookie", "s=1; Path=/"}})}},
                  {C("/b"), C("/c"), C("/c")},
                  true},
        Scenario {"HeadOfAControlledPage", {{"/w", page("whole", kParseCache)}}, {C("/w", {}, "HEAD"), C("/w")}, true},
        Scenario {"MalformedControlFailsThePage",
                  {{"/m", page("m", "content=\"ESI/1.0")}, {"/t", page("<esi:bogus/>", kParse)}},
                  {C("/m"), C("/t")},
                  true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
