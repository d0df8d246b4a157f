// Outgoing request: headers and cookies, and the writer's body logic
// (100 Continue, kept body for a resend, chunked forwarding, failures).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "fake_callbacks.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htrequest_append.h"
#include "lib_stream.h"

namespace {

using corvidtest::FakeHost;

// Gives the names in slot order with their original case, so a test can check the order and
// spelling of what is left, not just the count.
std::vector<std::string> headerNames(HTRequest* r)
{
    std::vector<std::string> names;
    for (int i = 0; i < r->numHeaders; ++i) names.emplace_back(r->headers[i]->name);
    return names;
}

// The request is made from the pool of host, which is a member here, so the tests release no
// request or header themselves. The 300 slots are just enough for ManyHeadersKeepTheirOrder; tests
// about a full request create a smaller one.
class HtRequestObject : public ::testing::Test {
protected:
    void SetUp() override { req = htrequestCreate(host.pool(), 300); }
    FakeHost host;
    HTRequest* req = nullptr;
};

TEST_F(HtRequestObject, Defaults)
{
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(htrequestGetProtocol(req), "HTTP/1.1");
    EXPECT_STREQ(htrequestGetMethod(req), "GET");
    EXPECT_EQ(req->MightbeKeepalive, 1);
    EXPECT_EQ(htrequestGetNumHeaders(req), 0);
    // The return tells whether the type was taken: 2 is refused with 0, 1 is accepted with 1.
    EXPECT_EQ(htrequestSetAuthType(req, 2), 0);
    EXPECT_EQ(htrequestSetAuthType(req, 1), 1);
}

TEST_F(HtRequestObject, SetHeaderRules)
{
    EXPECT_EQ(htrequestSetHeader(req, nullptr, "x"), 0);
    // A plain add of "Connection" reports success but stores nothing, as the count of 0 shows.
    // Code that really wants the header has to use the Force variant, which stores it in the next
    // step.
    EXPECT_EQ(htrequestSetHeader(req, "Connection", "close"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(req), 0);
    EXPECT_EQ(htrequestSetHeaderForce(req, "connection", "close"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(req), 1);
    EXPECT_EQ(htrequestSetHeader(req, "A", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(req, "A", "1"), 1);  // duplicate kept once
    EXPECT_EQ(htrequestSetHeader(req, "A", "2"), 1);  // same name, new value: added
    // The three are the forced connection header, "A: 1" and "A: 2"; the second "A: 1" reported
    // success without taking a slot.
    EXPECT_EQ(htrequestGetNumHeaders(req), 3);
    EXPECT_EQ(htrequestSetHeader(req, "host", "h"), 1);
    // The flag is raised by a name in small letters too, so the comparison behind it ignores case.
    EXPECT_EQ(htrequestHostHeaderIsSet(req), 1);
    EXPECT_STREQ(htrequestGetHeader(req, "HOST"), "h");
}

TEST_F(HtRequestObject, RemovingKeepsOrderAndCountsRemoved)
{
    for (const char* n : {"A", "X-A", "B", "x-a", "C"}) htrequestSetHeader(req, n, "v");
    // With a null value the call removes, and the return is then the number of headers removed,
    // not a success flag: X-A and x-a make 2.
    EXPECT_EQ(htrequestSetHeader(req, "X-A", nullptr), 2);
    EXPECT_EQ(headerNames(req), (std::vector<std::string> {"A", "B", "C"}));
    // The slot after the last header must be null again after a removal, since the array is also
    // read up to its null.
    EXPECT_EQ(req->headers[3], nullptr);
}

TEST_F(HtRequestObject, CapacityIsEnforced)
{
    HTRequest* small = htrequestCreate(host.pool(), 2);
    EXPECT_EQ(htrequestSetHeader(small, "A", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(small, "B", "1"), 1);
    EXPECT_EQ(htrequestSetHeader(small, "C", "1"), 0);
    // A cookie that matches no existing header needs a slot of its own, so a full request refuses
    // it like any other add.
    EXPECT_EQ(htrequestSetCookie(small, "x=1"), 0);
    // A capacity above the upper bound is not an error; 5000 is cut down to HT_MAX_HEADERS.
    EXPECT_EQ(htrequestCreate(host.pool(), 5000)->maxHeaders, HT_MAX_HEADERS);
}

// Names are found ignoring case, never by a prefix, a longer name or a
// name of the same length with other letters; the first match wins.
TEST_F(HtRequestObject, LookupsMatchWholeNamesIgnoringCase)
{
    // Each header carries its own name as value, so the value returned by a lookup tells exactly
    // which entry was matched.
    for (const char* n : {"X-Ab", "X-A", "X-Abc", "X-Ac", "x-ab", "Y-AB"}) htrequestSetHeader(req, n, n);
    const struct {
        const char* query;
        const char* found;  // value of the first match, null for none
        int removed;
    } cases[] = {
        {"X-AB", "X-Ab", 2}, {"x-a", "X-A", 1},   {"X-ABC", "X-Abc", 1},  {"X-AD", nullptr, 0}, {"X-", nullptr, 0},
        {"", nullptr, 0},    {"Y-ab", "Y-AB", 1}, {"X-Abcd", nullptr, 0}, {"X-aC", "X-Ac", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const char* got = htrequestGetHeader(req, c.query);
        if (c.found == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.found);
    }
    // The removals run in a second loop because they change what a lookup finds. Their counts add
    // up to 2 + 1 + 1 + 1 + 1 = 6, the number of headers added, which is why none may be left
    // afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(htrequestSetHeader(req, c.query, nullptr), c.removed);
    }
    EXPECT_EQ(htrequestGetNumHeaders(req), 0);
    EXPECT_EQ(req->headers[0], nullptr);
}

// Keys are taken and letters compared a word at a time: a capital in any position of any word
// (and of the short last one) keys like its small letter, the same at
// compile time and at run time; the bytes beside the capitals, and bytes
// above 127 whose low bits spell one, are never folded.
TEST(HtHeaderKey, FoldsOnlyAsciiCapitalsInEveryPosition)
{
    // Being constexpr, these keys are worked out by the compiler. The texts in runtime spell the
    // same names in other case, so equal keys prove both that the two computations agree and that
    // case is ignored.
    constexpr uint64_t kCompiled[] = {htheaderNameKeyOf("X"),         htheaderNameKeyOf("Xy"),
                                      htheaderNameKeyOf("X-y"),       htheaderNameKeyOf("X-yZ"),
                                      htheaderNameKeyOf("X-yZw"),     htheaderNameKeyOf("X-Forwarded"),
                                      htheaderNameKeyOf("X-Forward"), htheaderNameKeyOf("X-Forwarded-For-Client")};
    const char* runtime[] = {"x", "XY", "x-Y", "x-Yz", "x-YzW", "x-fORWARDED", "x-fORWARD", "x-fORWARDED-fOR-cLIENT"};
    for (size_t i = 0; i < std::size(runtime); ++i) EXPECT_EQ(kCompiled[i], htheaderNameKey(runtime[i])) << runtime[i];
    const char* base = "abcdefghijklmnopqrstuvwxyz-0123456789";
    // The two characters of a pair differ by 0x20, just like a capital and its small letter, so a
    // careless fold would merge them. '@' and '[' lie directly beside 'A' and 'Z'; 0xC1 and 0xDA
    // are 'A' and 'Z' with the top bit set.
    const std::pair<char, char> unfolded[] = {{'@', '`'}, {'[', '{'}, {'\xC1', '\xE1'}, {'\xDA', '\xFA'}};
    for (size_t len = 1; len <= 24; ++len) {
        const std::string lower(base, len);
        for (size_t at = 0; at < len; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << len << " position " << at);
            std::string upper = lower;
            if (upper[at] >= 'a' && upper[at] <= 'z') upper[at] = static_cast<char>(upper[at] - 'a' + 'A');
            EXPECT_EQ(htheaderNameKey(upper.c_str()), htheaderNameKey(lower.c_str()));
            // The letters compared a word at a time tell the same apart.
            EXPECT_TRUE(htheaderSameLetters(upper.c_str(), lower.c_str(), len));
            // Built by hand with the key stored, as htheaderNameIs takes the header's key and the
            // caller's key as well as the names.
            HTHeader same {upper.data(), nullptr, htheaderNameKey(upper.c_str())};
            EXPECT_EQ(htheaderNameIs(&same, lower.c_str(), htheaderNameKey(lower.c_str())), 1);
            std::string changed = upper;
            // One other character at this position must be noticed, wherever in a word it falls.
            changed[at] = changed[at] == '-' ? '_' : '-';
            EXPECT_FALSE(htheaderSameLetters(changed.c_str(), lower.c_str(), len));
            for (const auto& [a, b] : unfolded) {
                std::string one = lower, other = lower;
                one[at] = a;
                other[at] = b;
                EXPECT_NE(htheaderNameKey(one.c_str()), htheaderNameKey(other.c_str()));
                HTHeader h {one.data(), nullptr, htheaderNameKey(one.c_str())};
                // Checked three ways, by key, by header and by letters, because a fold in any one
                // of them would let a different name pass there.
                EXPECT_EQ(htheaderNameIs(&h, other.c_str(), htheaderNameKey(other.c_str())), 0);
                EXPECT_FALSE(htheaderSameLetters(one.c_str(), other.c_str(), len));
            }
        }
    }
}

// A name written in the source against headers keyed or not, of other
// lengths and other letters.
TEST(HtHeaderKey, HasNameComparesTheWholeName)
{
    const struct {
        const char* name;
        bool keyed;
        int expected;
    } cases[] = {{"HOST", true, 1}, {"host", false, 1}, {"Hos", true, 0},           {"Hostx", true, 0},
                 {"Hosu", true, 0}, {"hosu", false, 0}, {"Content-Length", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Key 0 stands for a header whose key was not taken. The row "host" without a key still
        // has to match, so a key of 0 may not be treated as a mismatch; the letters decide.
        HTHeader h {const_cast<char*>(c.name), nullptr, c.keyed ? htheaderNameKey(c.name) : 0};
        EXPECT_EQ(htheaderHasName(&h, "Host"), c.expected);
        // The short form for a name written in the source must agree with the general comparison
        // given the same name and key.
        EXPECT_EQ(htheaderHasName(&h, "Host"), htheaderNameIs(&h, "Host", htheaderNameKeyOf("Host")));
    }
    HTHeader cl {const_cast<char*>("content-LENGTH"), nullptr, htheaderNameKey("content-LENGTH")};
    EXPECT_EQ(htheaderHasName(&cl, "Content-Length"), 1);
    // A null header has no name and simply does not match, so callers need no test of their own.
    EXPECT_EQ(htheaderHasName(nullptr, "Host"), 0);
}

// Replacing a set of headers together, or one by one with the new headers
// referring to the texts, leaves the same headers in the same order, with
// the same log lines, as replacing them one after the other:
// copies in any case and any position go, other names (also of the same
// length) stay, "Connection" is left alone, a null value only removes.
TEST(HtRequestReplaceSet, SameAsOneAfterTheOther)
{
    struct Entry {
        const char* name;
        const char* value;
    };
    // A null value stands for a removal without an add. "$cvis" differs in case from the "$CVIS"
    // of a client below, and "Connection" is in the set to show that it is passed over.
    const std::vector<Entry> shortSet = {{"$CVAT", nullptr},  {"$cvis", "false"},    {"$CVPR", "HTTP/1.1"},
                                         {"Connection", "x"}, {"rmcorrelator", "c"}, {"$CVRA", "10.0.0.1"}};
    // More entries than are measured at once.
    std::vector<std::string> longNames;
    std::vector<Entry> longSet = shortSet;
    // The names are completed before the next loop takes their c_str(): a vector that grows moves
    // its strings, and pointers into short ones would then be left dangling.
    for (int i = 0; i < 34; ++i) longNames.push_back("$ZZQA" + std::to_string(i));
    // Every third entry, 0 to 33, only removes, which makes 12 removals and 22 adds on top of the
    // six entries of shortSet.
    for (int i = 0; i < 34; ++i) longSet.push_back({longNames[i].c_str(), i % 3 == 0 ? nullptr : "v"});
    // The client sets range from empty to one with repeated copies. "$zzqa4" meets "$ZZQA4" of the
    // long set, while "$CVXX" and "$CVRH" have the length of names in the set but must stay.
    const std::vector<std::vector<Entry>> clients = {
        {},
        {{"Host", "h"}, {"Accept", "*/*"}},
        {{"$CVIS", "true"}, {"Host", "h"}, {"$cvIS", "true"}, {"$CVXX", "kept"}, {"$CVAT", "forged"}, {"$zzqa4", "x"}},
        {{"connection", "keep-alive"},
         {"RMCORRELATOR", "old"},
         {"$CVRH", "kept"},
         {"$CVRA", "6.6.6.6"},
         {"X-Much-Longer-Name-Than-Any-Of-The-Set-Has", "v"}},
    };
    // The names, values and order are put into one text, and a missing null after the last header
    // shows as "unterminated", so one comparison covers them together.
    auto dump = [](HTRequest* r) {
        std::string out;
        for (int i = 0; i < r->numHeaders; ++i)
            out += std::string(r->headers[i]->name) + "=" + r->headers[i]->value + ";";
        return out + (r->headers[r->numHeaders] == nullptr ? "" : "unterminated");
    };
    // The log's lines without their time stamps.
    auto messages = [](const std::string& text) {
        std::string out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const size_t mark = text.find(" - ", at);
            // The part after " - " is taken only if the mark lies within this line; otherwise it
            // belongs to a later line, and the current one is kept whole.
            const size_t from = mark != std::string::npos && mark < end ? mark + 3 : at;
            out += text.substr(from, end - from) + "\n";
            at = end + 1;
        }
        return out;
    };
    // Room for every header, and room for only some of the new ones: the
    // rest are refused in order, with the log lines of a refusal.
    for (const std::vector<Entry>* chosen : std::vector<const std::vector<Entry>*> {&shortSet, &longSet})
        for (const int capacity : {20, 7})
            for (size_t c = 0; c < clients.size(); ++c) {
                const std::vector<Entry>& set = *chosen;
                SCOPED_TRACE(std::to_string(set.size()) + "/" + std::to_string(capacity) + "/" + std::to_string(c));
                FakeHost host;
                HTRequest* one = htrequestCreate(host.pool(), capacity);
                HTRequest* together = htrequestCreate(host.pool(), capacity);
                for (const Entry& e : clients[c]) {
                    // The Force variant is needed to get a client's "connection" header in, which
                    // a plain add would skip. The requests start with equal headers, so a later
                    // difference comes from the replacing.
                    htrequestSetHeaderForce(one, e.name, e.value);
                    htrequestSetHeaderForce(together, e.name, e.value);
                }
                std::string logOne, logTogether;
                // The batch call has a single return, so the single calls are folded into one: a
                // refusal of any entry makes it 0.
                int okOne = 1;
                {
                    corvidtest::LogCapture log(CV_LOG_TRACE);
                    for (const Entry& e : set)
                        if (!htrequestReplaceHeader(one, e.name, e.value)) okOne = 0;
                    logOne = messages(log.text());
                }
                std::vector<HTHeaderReplacement> list;
                // The caller hands in the length and the key with the name; both must belong to
                // exactly this text, since they are used in place of measuring it again.
                for (const Entry& e : set) list.push_back({e.name, strlen(e.name), htheaderNameKey(e.name), e.value});
                {
                    corvidtest::LogCapture log(CV_LOG_TRACE);
                    EXPECT_EQ(htrequestReplaceHeaders(together, list.data(), static_cast<int>(list.size())), okOne);
                    logTogether = messages(log.text());
                }
                EXPECT_EQ(dump(together), dump(one));
                EXPECT_EQ(together->headersRefused, one->headersRefused);
                EXPECT_EQ(logTogether, logOne);
                // One at a time with the new headers referring to the texts.
                HTRequest* byRef = htrequestCreate(host.pool(), capacity);
                for (const Entry& e : clients[c]) htrequestSetHeaderForce(byRef, e.name, e.value);
                int okRef = 1;
                {
                    corvidtest::LogCapture log(CV_LOG_TRACE);
                    for (const Entry& e : set)
                        if (!htrequestReplaceHeaderRef(byRef, e.name, htheaderNameKey(e.name), e.value)) okRef = 0;
                    EXPECT_EQ(messages(log.text()), logOne);
                }
                EXPECT_EQ(okRef, okOne);
                EXPECT_EQ(dump(byRef), dump(one));
                EXPECT_EQ(byRef->headersRefused, one->headersRefused);
                // The same with the log off, where no line is formatted, and
                // with the names (literals here) pointed at instead of copied.
                HTRequest* quiet = htrequestCreate(host.pool(), capacity);
                for (const Entry& e : clients[c]) htrequestSetHeaderForce(quiet, e.name, e.value);
                // staticName lets the new header point at the name instead of copying it, so the
                // text has to outlive the request's use. That holds here: the literals last, and
                // longNames is declared outside the loops.
                for (HTHeaderReplacement& r : list) r.staticName = true;
                EXPECT_EQ(htrequestReplaceHeaders(quiet, list.data(), static_cast<int>(list.size())), okOne);
                EXPECT_EQ(dump(quiet), dump(one));
                for (int i = 0; i < quiet->numHeaders; ++i)
                    EXPECT_EQ(quiet->headers[i]->nameKey, htheaderNameKey(quiet->headers[i]->name));
            }
}

// Adding with the lengths given does what the plain add does: the same
// returns, headers, refusals, Host flag and log lines, including the
// "Connection" rule and the duplicate test.
TEST(HtRequestSetHeaderLen, SameAsThePlainAdd)
{
    // Of the twelve adds two are exact copies of "A: 1" and two are a Connection header, so 8
    // headers remain when there is room for 20. With 6 slots D and E find no place, which
    // exercises the refusal.
    const std::vector<std::pair<const char*, const char*>> adds = {
        {"Host", "h"},           {"A", "1"},          {"A", "1"}, {"a", "1"},
        {"Connection", "close"}, {"CONNECTION", "x"}, {"A", "2"}, {"B", ""},
        {"C ", "v w"},           {"D", "4"},          {"E", "5"}, {"A", "1"}};
    auto dump = [](HTRequest* r) {
        std::string out;
        for (int i = 0; i < r->numHeaders; ++i) {
            out += std::string(r->headers[i]->name) + "=" + r->headers[i]->value + ";";
            EXPECT_EQ(r->headers[i]->nameKey, htheaderNameKey(r->headers[i]->name));
        }
        return out + (r->headers[r->numHeaders] == nullptr ? "" : "unterminated");
    };
    for (const int capacity : {20, 6}) {
        SCOPED_TRACE(capacity);
        FakeHost host;
        HTRequest* plain = htrequestCreate(host.pool(), capacity);
        HTRequest* sized = htrequestCreate(host.pool(), capacity);
        std::vector<int> rcPlain, rcSized;
        std::string logPlain, logSized;
        {
            corvidtest::LogCapture log(CV_LOG_TRACE);
            // The returns are collected one by one, so a difference shows at the very add that
            // caused it and not just in the final state.
            for (const auto& [n, v] : adds) rcPlain.push_back(htrequestSetHeader(plain, n, v));
            logPlain = log.text();
        }
        {
            corvidtest::LogCapture log(CV_LOG_TRACE);
            // The lengths are those of the texts without their terminator.
            for (const auto& [n, v] : adds) rcSized.push_back(htrequestSetHeaderLen(sized, n, strlen(n), v, strlen(v)));
            logSized = log.text();
        }
        EXPECT_EQ(rcSized, rcPlain);
        EXPECT_EQ(dump(sized), dump(plain));
        EXPECT_EQ(sized->headersRefused, plain->headersRefused);
        EXPECT_EQ(sized->hostHeaderSet, 1);
        // Stamps aside, the same lines in the same order.
        auto lines = [](const std::string& t) {
            std::vector<std::string> out;
            for (size_t at = 0; at < t.size();) {
                size_t end = t.find('\n', at);
                if (end == std::string::npos) end = t.size();
                const size_t mark = t.find(" - ", at);
                // If no mark is found its position is npos, which is not below end, so the line is
                // kept from its start.
                out.push_back(t.substr(mark < end ? mark : at, end - (mark < end ? mark : at)));
                at = end + 1;
            }
            return out;
        };
        EXPECT_EQ(lines(logSized), lines(logPlain));
        // Two empty logs would be equal as well; this makes sure that there was something to
        // compare.
        EXPECT_FALSE(lines(logPlain).empty());
    }
    FakeHost host;
    HTRequest* r = htrequestCreate(host.pool(), 4);
    EXPECT_EQ(htrequestSetHeaderLen(r, nullptr, 0, "v", 1), 0);
    EXPECT_EQ(htrequestSetHeaderLen(nullptr, "A", 1, "v", 1), 0);
}

// The duplicate test of an add compares name and value with their case:
// only an exact copy is dropped.
TEST_F(HtRequestObject, OnlyAnExactCopyIsADuplicate)
{
    htrequestSetHeader(req, "X-Id", "v");
    const struct {
        const char* name;
        const char* value;
        int added;
    } cases[] = {
        {"X-Id", "v", 0}, {"x-id", "v", 1}, {"X-Id", "V", 1}, {"X-Id", "v ", 1}, {"X-I", "v", 1}, {"X-Id", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The rows share one request, so the count is taken again before each add. The return
        // cannot be used for this: it is 1 whether the header was stored or dropped as a copy.
        const int before = htrequestGetNumHeaders(req);
        EXPECT_EQ(htrequestSetHeader(req, c.name, c.value), 1);
        EXPECT_EQ(htrequestGetNumHeaders(req) - before, c.added);
    }
}

// A replace is a remove of every copy followed by an add at the end.
TEST_F(HtRequestObject, ReplaceRemovesEveryCopyAndAppends)
{
    for (const char* n : {"A", "$ZZQA", "B", "$zzqa", "C"}) htrequestSetHeader(req, n, "client");
    // Both "$ZZQA" and "$zzqa" from the client go, and the new header stands behind C rather than
    // in the place of the first copy.
    EXPECT_EQ(htrequestReplaceHeader(req, "$ZZQA", "ours"), 1);
    EXPECT_EQ(headerNames(req), (std::vector<std::string> {"A", "B", "C", "$ZZQA"}));
    EXPECT_STREQ(htrequestGetHeader(req, "$zzqa"), "ours");
    // Replacing with the same value again still leaves exactly one copy.
    EXPECT_EQ(htrequestReplaceHeader(req, "$ZZQA", "ours"), 1);
    EXPECT_EQ(headerNames(req), (std::vector<std::string> {"A", "B", "C", "$ZZQA"}));
    // No value: only the removal.
    EXPECT_EQ(htrequestReplaceHeader(req, "$zzqa", nullptr), 1);
    EXPECT_EQ(headerNames(req), (std::vector<std::string> {"A", "B", "C"}));
    EXPECT_EQ(req->headers[3], nullptr);
    // The client's Connection header is not the plug-in's to replace.
    htrequestSetHeaderForce(req, "Connection", "keep-alive");
    EXPECT_EQ(htrequestReplaceHeader(req, "connection", "close"), 1);
    EXPECT_STREQ(htrequestGetHeader(req, "Connection"), "keep-alive");
    EXPECT_EQ(htrequestReplaceHeader(req, nullptr, "x"), 0);
    // With every slot in use the add is refused and counted.
    HTRequest* small = htrequestCreate(host.pool(), 2);
    htrequestSetHeader(small, "A", "1");
    htrequestSetHeader(small, "B", "1");
    EXPECT_EQ(htrequestReplaceHeader(small, "A", "2"), 1);  // its own slot was freed first
    EXPECT_EQ(htrequestReplaceHeader(small, "C", "1"), 0);
    EXPECT_EQ(small->headersRefused, 1);
    // The refused C left the request as it was. A was replaced, so it now follows B.
    EXPECT_EQ(headerNames(small), (std::vector<std::string> {"B", "A"}));
}

// Many headers: removals in the middle keep the rest in order and the
// array terminated, and later adds go to the end.
TEST_F(HtRequestObject, ManyHeadersKeepTheirOrder)
{
    std::vector<std::string> expect;
    for (int i = 0; i < 300; ++i) {
        const std::string name = (i % 3 == 0 ? "X-Drop-" : "X-Keep-") + std::to_string(i % 7);
        // The loop number as value makes each header different, so the duplicate test drops none
        // although the names repeat after a while. The 300 adds fill the request to its capacity.
        ASSERT_EQ(htrequestSetHeader(req, name.c_str(), std::to_string(i).c_str()), 1);
        if (i % 3 != 0) expect.push_back(name);
    }
    // The names are given in small letters against "X-Drop-" headers. The seven calls remove the
    // 100 headers with i divisible by 3, and 200 stay.
    for (int k = 0; k < 7; ++k) htrequestSetHeader(req, ("x-drop-" + std::to_string(k)).c_str(), nullptr);
    EXPECT_EQ(headerNames(req), expect);
    EXPECT_EQ(req->headers[req->numHeaders], nullptr);
    // Room for two more is promised here; the add that follows uses it and must land at the end.
    ASSERT_EQ(htrequestReserveHeaders(req, 2), 1);
    EXPECT_EQ(htrequestSetHeader(req, "Late", "1"), 1);
    EXPECT_EQ(headerNames(req).back(), "Late");
    EXPECT_EQ(req->headers[req->numHeaders], nullptr);
    HTRequest* dup = htrequestDup(req);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(headerNames(dup), headerNames(req));
    EXPECT_EQ(dup->headers[dup->numHeaders], nullptr);
}

TEST_F(HtRequestObject, DupCopiesTheSlotArray)
{
    htrequestSetHeader(req, "A", "1");
    HTRequest* dup = htrequestDup(req);
    ASSERT_NE(dup, nullptr);
    htrequestSetHeader(dup, "B", "2");
    EXPECT_EQ(htrequestGetNumHeaders(req), 1);
    EXPECT_EQ(htrequestGetHeader(req, "B"), nullptr);
    // These are pointers: the copy has its own slot array, which is why B stayed out of the
    // original, but both arrays point to the same entries. Changing an entry in place would
    // therefore show in both requests.
    EXPECT_EQ(dup->headers[0], req->headers[0]);  // entries are shared
}

TEST_F(HtRequestObject, ContentLengthHeaders)
{
    int64_t v = -1;
    // The three answers are 0 for no such header, 1 for a usable length and -1 for a value that is
    // malformed or contradicts another one.
    EXPECT_EQ(htrequestParseContentLength(req, &v), 0);
    htrequestSetHeader(req, "Content-Length", "123456789012");
    // The name differs in case, so this is no exact copy and both headers are stored. Two equal
    // lengths agree and count as one; the value also needs more than 32 bits.
    htrequestSetHeader(req, "content-length", "123456789012");
    EXPECT_EQ(htrequestParseContentLength(req, &v), 1);
    EXPECT_EQ(v, 123456789012LL);
    // The first four are not usable lengths: a sign, a trailing letter, nothing, and a number
    // beyond the 64-bit range. "7" is a good number but disagrees with the 5 already there.
    for (const char* bad : {"-1", "12x", "", "99999999999999999999", "7"}) {
        HTRequest* r = htrequestCreate(host.pool(), 10);
        htrequestSetHeader(r, "Content-Length", "5");
        if (std::string(bad) != "7") htrequestSetHeader(r, "Content-Length", "5");
        htrequestSetHeader(r, "Content-Length", bad);
        EXPECT_EQ(htrequestParseContentLength(r, &v), -1) << bad;
    }
}

// The framing found in one walk is what the separate lookups find.
TEST_F(HtRequestObject, FramingIsWhatTheSeparateLookupsFind)
{
    // The sets cover a missing head, repeated equal lengths, a length that is no number before a
    // good one, two different lengths, and names that are one letter longer than the real ones and
    // must not be found.
    const std::vector<std::vector<std::pair<const char*, const char*>>> heads = {
        {},
        {{"host", "h"}, {"Content-Length", "12"}, {"CONTENT-LENGTH", "12"}},
        {{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}, {"Host", "a"}, {"Host", "b"}},
        {{"Content-Length", "x"}, {"transfer-encoding", "gzip"}, {"Content-Length", "3"}},
        {{"Content-Length", "3"}, {"Content-Length", "4"}, {"Host", "h"}},
        {{"Content-Lengths", "3"}, {"Hosts", "h"}, {"Transfer-Encodings", "chunked"}},
    };
    for (size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(i);
        HTRequest* r = htrequestCreate(host.pool(), 10);
        for (const auto& [name, value] : heads[i]) htrequestSetHeaderForce(r, name, value);
        int64_t length = 0;
        const int state = htrequestParseContentLength(r, &length);
        const HTRequestFraming f = htrequestGetFraming(r);
        EXPECT_EQ(f.hasHost, htrequestGetHeaderNamed(r, "Host") != nullptr);
        EXPECT_EQ(f.hasTransferEncoding, htrequestGetHeaderNamed(r, "Transfer-Encoding") != nullptr);
        EXPECT_EQ(f.lengthState, state);
        // The length has a meaning only in state 1, so it is not compared for a missing or refused
        // one.
        if (state == 1) {
            EXPECT_EQ(f.length, length);
        }
    }
}

TEST_F(HtRequestObject, SetCookieReplacesOnlyALeadingMatch)
{
    htrequestSetHeader(req, "Cookie", "JSESSIONID=1");
    htrequestSetHeader(req, "Cookie", "a=1; JSESSIONID=1");
    // A cookie text without '=' has no name to look for and is refused.
    EXPECT_EQ(htrequestSetCookie(req, "noequals"), 0);
    // Header 0 begins with "JSESSIONID=" and gets the new text. Header 1 also holds that cookie,
    // but behind another one, and stays as it is.
    EXPECT_EQ(htrequestSetCookie(req, "JSESSIONID=2"), 1);
    EXPECT_STREQ(req->headers[0]->value, "JSESSIONID=2");
    EXPECT_STREQ(req->headers[1]->value, "a=1; JSESSIONID=1");
    EXPECT_EQ(htrequestGetNumHeaders(req), 2);
    EXPECT_EQ(htrequestSetCookie(req, "a=2"), 1);  // "a=" prefix of header 1
    // The whole value was replaced, not just the one cookie: "a=1; JSESSIONID=1" became "a=2".
    EXPECT_STREQ(req->headers[1]->value, "a=2");
    // No Cookie header begins with "new=", so a third one is added.
    EXPECT_EQ(htrequestSetCookie(req, "new=1"), 1);
    EXPECT_EQ(htrequestGetNumHeaders(req), 3);
}

TEST_F(HtRequestObject, CookieLookups)
{
    htrequestSetHeader(req, "Cookie", "a=1; JSESSIONID=x1");
    htrequestSetHeader(req, "Cookie", "JSESSIONID=x2,b=3; flag; JSESSIONID=\"q\" ");
    // This lookup takes any text found within a Cookie header and returns the whole header value,
    // not the value of a single cookie.
    EXPECT_STREQ(htrequestGetCookie(req, "b=3"), "JSESSIONID=x2,b=3; flag; JSESSIONID=\"q\" ");
    EXPECT_EQ(htrequestGetCookie(req, "zzz"), nullptr);
    // The values are gathered over both headers in order. Comma and semicolon both end a cookie,
    // the bare word flag is passed over, and quotes and the trailing blank stay part of the value.
    CVList* list = htrequestGetCookieValue(req, "JSESSIONID");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> values;
    CVListIterator it = nullptr;
    for (void* v = listGetHead(list, &it); v != nullptr; v = listGetNext(list, &it))
        values.emplace_back(static_cast<char*>(v));
    EXPECT_EQ(values, (std::vector<std::string> {"x1", "x2", "\"q\" "}));
    // The list goes back to the caller to destroy; the values were copied into strings before
    // that.
    listDestroy(list);
    // The name has to match in full: JSESSION is merely the beginning of JSESSIONID.
    EXPECT_EQ(htrequestGetCookieValue(req, "JSESSION"), nullptr);
}

TEST_F(HtRequestObject, CookieValuesAreNotLogged)
{
    corvidtest::LogCapture log(CV_LOG_TRACE);
    htrequestSetHeader(req, "Cookie", "JSESSIONID=topsecret");
    htrequestSetHeader(req, "Authorization", "Basic c2VjcmV0");
    htrequestSetCookie(req, "JSESSIONID=newsecret");
    htrequestGetCookie(req, "JSESSIONID");
    CVList* list = htrequestGetCookieValue(req, "JSESSIONID");
    listDestroy(list);
    // The name in the log proves that these calls did write lines, so the missing values below are
    // not the result of a silent log.
    EXPECT_TRUE(log.contains("JSESSIONID"));
    EXPECT_FALSE(log.contains("topsecret"));
    EXPECT_FALSE(log.contains("newsecret"));
    EXPECT_FALSE(log.contains("c2VjcmV0"));
}

// ---- writing ----

// A request writer over a socket pair; the test plays the back end on the
// peer side (data sent before the write waits in the socket buffer).
class HtRequestWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        req = htrequestCreate(host.pool(), 300);
        htrequestSetHook(req, &requestInfoExchangeHook, host.info());
        htrequestSetMethod(req, "POST");
        htrequestSetURL(req, "/app/post");
        htrequestSetHeader(req, "Host", "backend");
        connect();
    }
    void TearDown() override
    {
        if (stream) destroyStream(stream);
        if (peer >= 0) close(peer);
    }
    // May be called again within a test: it drops the old pair and gives the same request a new
    // connection, which is how a resend is played.
    void connect()
    {
        if (stream) destroyStream(stream);
        if (peer >= 0) close(peer);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The writer's end is set to not block, while the test's end stays as it was created and
        // is read with MSG_DONTWAIT instead.
        setnonblock(sv[0]);
        int rtn = -1;
        // The 5 becomes the reader's timeout; ContinueTimeoutSetsBitsAndRestoresTheTimeout expects
        // to find it again after the shorter wait.
        stream = openStream(sv[0], 1, 5, nullptr, &rtn, nullptr);
        peer = sv[1];
    }
    void peerSend(const std::string& s)
    {
        ASSERT_EQ(send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    void closePeer()
    {
        close(peer);
        // Without this, TearDown and connect() would close the same descriptor number twice, and
        // received() would read from it.
        peer = -1;
    }
    // Takes what has already arrived and does not wait for more, so it belongs after the write has
    // returned. With the peer closed it gives an empty text.
    std::string received()
    {
        std::string out;
        char buf[65536];
        for (ssize_t n; peer >= 0 && (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // The body begins behind the first blank line, since the head cannot contain one; without a
    // complete head the result is empty.
    static std::string bodyOf(const std::string& wire)
    {
        size_t at = wire.find("\r\n\r\n");
        return at == std::string::npos ? "" : wire.substr(at + 4);
    }
    // Without a declared length the body's size is unknown to the writer; the tests of chunked
    // bodies use that and add a Transfer-Encoding header.
    void withBody(const std::string& body, bool declareLength = true)
    {
        host.body = body;
        htrequestSetExpectContent(req, 1);
        if (declareLength) htrequestSetContentLength(req, static_cast<int64_t>(body.size()));
    }

    FakeHost host;
    HTRequest* req = nullptr;
    DVStream* stream = nullptr;
    int peer = -1;
};

// The extra header line makes the reader go on to the blank line; if it stopped after the status
// line, "X-I: 1" would be taken for the next answer.
const std::string kContinue = "HTTP/1.1 100 Continue\r\nX-I: 1\r\n\r\n";

TEST_F(HtRequestWrite, ContinueThenBodyThenResendFromKeptCopy)
{
    withBody("0123456789");
    peerSend(kContinue);
    // Closing at this point places the failure after the head was sent and the answer read, but
    // before the body goes out.
    host.onRead = [&] { closePeer(); };  // the back end dies as the body is read
    // The 10 bytes fit the 65536 that may be kept, so the body can be sent again and the result
    // allows another try.
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_RETRY_ELSEWHERE);
    EXPECT_EQ(req->contentBuffered, 1);
    EXPECT_EQ(req->contentBufSize, 10);
    EXPECT_EQ(req->MightbeKeepalive, 0);
    EXPECT_EQ(htrequestGetError(req), HT_ERR_WRITE_FAILED);

    host.onRead = nullptr;
    // Remembered to show that the second write does not ask the host for the body, which has
    // already been read from the client.
    int calls = host.readCalls;
    connect();
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    EXPECT_EQ(host.readCalls, calls);  // everything came from the kept copy
    std::string wire = received();
    EXPECT_EQ(bodyOf(wire), "0123456789");
    // First and last occurrence are the same place, so the second write of this request did not
    // add another Expect line.
    EXPECT_EQ(wire.find("Expect: 100-Continue\r\n"), wire.rfind("Expect: 100-Continue\r\n"));
}

TEST_F(HtRequestWrite, UnkeptBodyFailureIsNotRepeatable)
{
    // 100000 bytes exceed the 65536 that may be kept. After the first read part of the body is
    // gone from the client, so the failure is final, in contrast to the small body above.
    withBody(std::string(100000, 'b'));
    peerSend(kContinue);
    host.onRead = [&] { closePeer(); };
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_SERVER_IO_ERROR);
    EXPECT_EQ(req->contentBuffered, 0);
    connect();
    host.onRead = nullptr;
    // Even on a new, working connection the write is refused at once, because a body sent now
    // would lack its beginning.
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_SERVER_IO_ERROR);
    EXPECT_EQ(received(), "");  // nothing is sent again
}

TEST_F(HtRequestWrite, HeadFailureLeavesTheBodyUnread)
{
    withBody("abc");
    closePeer();
    // No byte of the body was taken from the client, so another attempt can start from scratch
    // although nothing was kept.
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_RETRY_ELSEWHERE);
    EXPECT_EQ(host.readCalls, 0);
    EXPECT_EQ(req->MightbeKeepalive, 1);
}

// One answer of the back end and what the write makes of it: the return code, a text the log must
// hold, and the status line kept as earlyAnswer if the answer is final.
struct Interim {
    const char* name;
    std::string answer;
    int rc;
    const char* logged;
    const char* early = nullptr;  // a final answer in place of 100 Continue
};

// Lets the test framework print a failing case by its name instead of its raw bytes.
void PrintTo(const Interim& c, std::ostream* os) { *os << c.name; }

class HtRequestInterim : public HtRequestWrite, public ::testing::WithParamInterface<Interim> { };

TEST_P(HtRequestInterim, Outcome)
{
    corvidtest::LogCapture log(CV_LOG_TRACE);
    withBody("abc");
    // The answer waits in the socket buffer before the write starts, so a single thread can play
    // both sides.
    peerSend(GetParam().answer);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), GetParam().rc);
    // A refused answer and an early final one have this in common: the client's body is not
    // touched, and nothing follows the head on the wire.
    if (GetParam().rc != 0 || GetParam().early) {
        EXPECT_EQ(host.readCalls, 0);
        EXPECT_EQ(bodyOf(received()), "");
    }
    if (GetParam().early) {
        EXPECT_STREQ(req->earlyAnswer, GetParam().early);
    } else {
        EXPECT_EQ(req->earlyAnswer, nullptr);
    }
    EXPECT_TRUE(log.contains(GetParam().logged)) << GetParam().logged;
}

// Answers 102 and 103 are passed over until 100 arrives, after which the body is sent. 101, a
// status of 600 and a 100 without a reason text all fail with code 10, and earlyAnswer stays null
// for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtRequestInterim,
    ::testing::Values(
        // A final answer ends the write with success: the response is read
        // from that status line on, the body stays unread.
        Interim {"ExpectationFailed", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", 0,
                 "Read 417; not sending the post content", "HTTP/1.1 417 Expectation Failed"},
        Interim {"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied", 0,
                 "Read 403; not sending the post content", "HTTP/1.1 403 Forbidden"},
        Interim {"FinalOk", "HTTP/1.1 200 OK\r\n\r\n", 0, "Read 200; not sending the post content", "HTTP/1.1 200 OK"},
        Interim {"StatusOutOfRange", "HTTP/1.1 600 Odd\r\n\r\n", 10, "Read 600; not sending the post content"},
        Interim {"NoReason", "HTTP/1.1 100\r\n\r\n", 10, "Failed to read correct number of args for continue response"},
        Interim {"SwitchingProtocols", "HTTP/1.1 101 Switching\r\n\r\n", 10, "Read 101; not sending the post content"},
        Interim {"ProcessingThenContinue",
                 "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n" + kContinue, 0,
                 "Done reading content with a contentLength 3"}),
    [](const ::testing::TestParamInfo<Interim>& info) { return std::string(info.param.name); });

TEST_F(HtRequestWrite, BackendClosingBeforeTheInterimAnswerIsRepeatable)
{
    corvidtest::LogCapture log(CV_LOG_DEBUG);
    withBody("abc");
    // Only the sending half is shut, so the head can still be written without an error. The writer
    // then meets the end of the stream where it expects the status line, which is the failure
    // wanted here.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_RETRY_ELSEWHERE);
    EXPECT_TRUE(log.contains("Failed to read the first line of the continue response"));
    EXPECT_EQ(host.readCalls, 0);
}

TEST_F(HtRequestWrite, ContinueTimeoutSetsBitsAndRestoresTheTimeout)
{
    withBody("abc");
    // Makes the wait for the interim answer about one second instead of the stream's 5, so an
    // elapsed time below 4 seconds proves that the shorter limit was used.
    host.info()->use_short_timeouts = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_SERVER_FAILED);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 4.0);
    RFILE* r = streamGetReader(stream);
    // Both bits have to be set: the general one for a timeout, and the one that tells a timeout in
    // this wait from others.
    EXPECT_EQ(rerror(r) & (RIO_ERR_TIMEOUT | RIO_ERR_CONTINUE_TIMEOUT), RIO_ERR_TIMEOUT | RIO_ERR_CONTINUE_TIMEOUT);
    EXPECT_EQ(r->ioTimeout, 5);
    EXPECT_EQ(host.readCalls, 0);
    // Only the head went out: the body waits for the interim answer.
    std::string wire = received();
    EXPECT_NE(wire.find("Expect: 100-Continue\r\n\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(wire), "");
}

TEST_F(HtRequestWrite, ChunkedForwardingOfABodyWithoutLength)
{
    withBody(std::string(10, 'a') + std::string(20, 'b') + std::string(5, 'c'), false);
    // The host hands out the body in reads of 10, 20 and 5 bytes. Each read becomes one chunk with
    // its size in hexadecimal, so 20 is written as 14.
    host.pieces = {10, 20, 5};
    htrequestSetHeader(req, "Transfer-Encoding", "chunked");
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    EXPECT_EQ(bodyOf(received()),
              "A\r\n" + std::string(10, 'a') + "\r\n14\r\n" + std::string(20, 'b') + "\r\n5\r\n" + std::string(5, 'c') +
                  "\r\n0\r\n\r\n");
    EXPECT_EQ(host.info()->chunkedRequestContent, 1);
    EXPECT_EQ(req->isChunked, 1);
    EXPECT_EQ(req->contentBuffered, 1);
    // The kept copy holds the plain data without chunk sizes: 10 + 20 + 5 = 35.
    EXPECT_EQ(req->contentBufSize, 35);
}

TEST_F(HtRequestWrite, TransferEncodingWinsOverContentLength)
{
    withBody("hello");  // declares Content-Length 5 as well
    htrequestSetHeader(req, "Content-Length", "5");
    // The client's list of codings is not passed on. One line with plain "chunked" takes its
    // place, which describes what the writer itself does with the body.
    htrequestSetHeader(req, "Transfer-Encoding", "gzip, Chunked");
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    std::string wire = received();
    EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
    EXPECT_NE(wire.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(wire.find("Transfer-Encoding: gzip"), std::string::npos);
    EXPECT_EQ(bodyOf(wire), "5\r\nhello\r\n0\r\n\r\n");
    // The flag stays 0 here, where a length was declared, but is 1 in
    // ChunkedForwardingOfABodyWithoutLength.
    EXPECT_EQ(host.info()->chunkedRequestContent, 0);
}

// However the Transfer-Encoding header got into the request (any case,
// any of the ways a header is added, a copy of the request), the write
// finds it: the request goes chunked and the Content-Length goes.
TEST_F(HtRequestWrite, TransferEncodingIsFoundWhicheverWayItWasAdded)
{
    constexpr HTHeaderName kTe("Transfer-Encoding");
    // Each way returns the request to send, because the last one sends a copy and not the request
    // it was given.
    const std::vector<std::pair<const char*, std::function<HTRequest*(HTRequest*)>>> ways = {
        {"set, small letters",
         [](HTRequest* r) {
             htrequestSetHeader(r, "transfer-encoding", "gzip");
             return r;
         }},
        {"replaced in a set",
         [&](HTRequest* r) {
             const HTHeaderReplacement set[] = {{"X-A", 3, htheaderNameKeyOf("X-A"), "1"},
                                                {kTe.name, kTe.len, kTe.key, "gzip"}};
             htrequestReplaceHeaders(r, set, 2);
             return r;
         }},
        {"added by reference",
         [&](HTRequest* r) {
             htrequestAddHeaderRef(r, kTe.name, kTe.key, "gzip");
             return r;
         }},
        {"appended",
         [&](HTRequest* r) {
             htrequestAppendHeaderKeyed(r, kTe.name, kTe.len, kTe.key, "gzip", 4);
             return r;
         }},
        {"set, then the request copied",
         [](HTRequest* r) {
             htrequestSetHeader(r, "Transfer-Encoding", "gzip");
             return htrequestDup(r);
         }},
    };
    for (const auto& [what, add] : ways) {
        SCOPED_TRACE(what);
        // Called by hand to give each way a new request and a new connection; otherwise a header
        // added in an earlier round would hide a miss in a later one.
        SetUp();
        withBody("hello");
        htrequestSetHeader(req, "Content-Length", "5");
        HTRequest* sent = add(req);
        ASSERT_NE(sent, nullptr);
        peerSend(kContinue);
        EXPECT_EQ(htrequestWrite(sent, stream, -1, 65536), CV_RC_OK);
        const std::string wire = received();
        EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
        EXPECT_NE(wire.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
        EXPECT_EQ(sent->isChunked, 1);
        TearDown();
        // TearDown releases the stream and the peer but leaves the members as they are. Clearing
        // them keeps the next SetUp, or the framework's own TearDown, from releasing them a second
        // time.
        stream = nullptr;
        peer = -1;
    }
}

TEST_F(HtRequestWrite, PostSizeLimitStopsBeforeWritingThePiece)
{
    withBody(std::string(150, 'x'), false);
    htrequestSetHeader(req, "Transfer-Encoding", "chunked");
    peerSend(kContinue);
    // The limit is 100 and the 150 bytes come in one read. The check comes before the write, so
    // not even a chunk size reaches the back end.
    EXPECT_EQ(htrequestWrite(req, stream, 100, 65536), CV_RC_POST_TOO_LARGE);
    EXPECT_EQ(bodyOf(received()), "");
}

TEST_F(HtRequestWrite, OutgrownKeptBodyMakesALaterFailureFinal)
{
    withBody(std::string(10, 'a') + std::string(20, 'b') + std::string(5, 'c'), false);
    host.pieces = {10, 20, 5};
    htrequestSetHeader(req, "Transfer-Encoding", "chunked");
    peerSend(kContinue);
    // The fourth read comes after the pieces of 10, 20 and 5 bytes, so the connection breaks when
    // the kept copy has already been given up.
    host.onRead = [&] {
        if (host.readCalls == 4) closePeer();
    };
    // The room for the kept copy is 30: 10 + 20 fill it exactly and the last 5 no longer fit. The
    // copy then no longer counts as complete, and the failure cannot be answered with another try.
    EXPECT_EQ(htrequestWrite(req, stream, -1, 30), CV_RC_SERVER_IO_ERROR);
    EXPECT_EQ(req->contentBuffered, 0);
    EXPECT_EQ(req->contentBufSize, 30);
}

TEST_F(HtRequestWrite, ClientFailureInChunkedBodyNeverEndsTheBody)
{
    withBody(std::string(100, 'x'), false);
    host.pieces = {40};
    // Two reads of 40 bytes succeed and the next one fails, so chunks are already on the wire when
    // the client fails.
    host.failAfterBytes = 80;
    htrequestSetHeader(req, "Transfer-Encoding", "chunked");
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_CLIENT_ERROR);
    std::string body = bodyOf(received());
    // The closing chunk would tell the back end that the shortened body is complete. Leaving it
    // out and closing the connection is the one way to show the break in a chunked body.
    EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(streamIsClosing(stream), 1);
    EXPECT_EQ(htrequestGetError(req), HT_ERR_READ_FAILED);
}

TEST_F(HtRequestWrite, NegativeCountInChunkedBodyIsAClientError)
{
    withBody("abc", false);
    host.negativeCountAtEnd = true;
    htrequestSetHeader(req, "Transfer-Encoding", "chunked");
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_CLIENT_ERROR);
    // A negative count must not be taken for the normal end of the body, which would write the
    // closing chunk.
    EXPECT_EQ(bodyOf(received()).find("0\r\n\r\n"), std::string::npos);
}

TEST_F(HtRequestWrite, ClientBodyShorterThanDeclaredEndsTheAttempt)
{
    withBody("abcd");
    // Overrides the length of 4 that withBody declared, so the client delivers 6 bytes fewer than
    // promised.
    htrequestSetContentLength(req, 10);
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_CLIENT_ERROR);
    // The writer has to stop at the early end instead of asking again and again for the missing
    // bytes.
    EXPECT_LE(host.readCalls, 2);
}

TEST_F(HtRequestWrite, HostReadFailureCodes)
{
    withBody("abcd");
    // The very first read fails. The host's code 413 is turned into CV_RC_BAD_REQUEST, where the
    // failure in ClientFailureInChunkedBodyNeverEndsTheBody gives CV_RC_CLIENT_ERROR.
    host.failAfterBytes = 0;
    host.failRc = 413;
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_BAD_REQUEST);
}

TEST_F(HtRequestWrite, ClientExpectOnRequestWithoutBodyIsNotForwarded)
{
    htrequestSetMethod(req, "GET");
    htrequestSetHeader(req, "Expect", "100-continue");
    // No interim answer was queued: if the header were forwarded and waited for, this write would
    // time out instead of succeeding.
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    EXPECT_EQ(received().find("Expect"), std::string::npos);
    EXPECT_EQ(req->waitForContinue, 0);
}

TEST_F(HtRequestWrite, ConfiguredWaitForContinueAppliesWithoutBody)
{
    htrequestSetMethod(req, "GET");
    htrequestSetHeader(req, "Expect", "100-continue");
    // Asks for the interim answer even without a body. The writer then sends an Expect line
    // itself, so the client's own line has to be dropped to keep it single.
    htrequestSetWaitForContinue(req, 1);
    peerSend(kContinue);
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    std::string wire = received();
    size_t first = wire.find("Expect:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(wire.find("Expect:", first + 1), std::string::npos);  // sent once
    EXPECT_EQ(req->MightbeKeepalive, 0);                            // the interim answer was read
}

TEST_F(HtRequestWrite, RequestLineWithQueryAndMaskedHeaderLog)
{
    corvidtest::LogCapture log(CV_LOG_TRACE);
    htrequestSetMethod(req, "GET");
    htrequestSetQueryString(req, "a=1&b=2");
    htrequestSetHeader(req, "Authorization", "Basic c2VjcmV0");
    htrequestSetHeader(req, "Cookie", "JSESSIONID=topsecret");
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    std::string wire = received();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // request line opens the head.
    EXPECT_EQ(wire.rfind("GET /app/post?a=1&b=2 HTTP/1.1\r\n", 0), 0u);
    // The mask belongs to the log alone; the back end must receive the real value.
    EXPECT_NE(wire.find("Authorization: Basic c2VjcmV0\r\n"), std::string::npos);
    EXPECT_TRUE(log.contains("   Authorization: *****"));
    EXPECT_FALSE(log.contains("c2VjcmV0"));
    EXPECT_FALSE(log.contains("topsecret"));
}

// The head on the wire is the request line and each header line in
// order, byte for byte, whether a line fits the room left in the output
// buffer, straddles it, or is longer than the whole buffer.
struct HeadCase {
    const char* label;
    std::string url;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Used by the test framework to print a failing case as its label instead of thousands of header
// bytes.
std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.label; }

class HtRequestHead : public HtRequestWrite, public ::testing::WithParamInterface<HeadCase> { };

TEST_P(HtRequestHead, BytesOnTheWire)
{
    const HeadCase& c = GetParam();
    htrequestSetMethod(req, "GET");
    htrequestSetURL(req, c.url.c_str());
    if (c.query) htrequestSetQueryString(req, c.query);
    // The Host line comes first because SetUp added that header before the ones of the case.
    std::string expected =
        "GET " + c.url + (c.query ? std::string("?") + c.query : "") + " HTTP/1.1\r\nHost: backend\r\n";
    for (const auto& [name, value] : c.headers) {
        // The Force variant skips the rule for Connection, and the return is checked, so a header
        // missing on the wire is the writer's doing.
        ASSERT_EQ(htrequestSetHeaderForce(req, name.c_str(), value.c_str()), 1);
        expected += name + ": " + value + "\r\n";
    }
    expected += "\r\n";
    EXPECT_EQ(htrequestWrite(req, stream, -1, 65536), CV_RC_OK);
    EXPECT_EQ(received(), expected);
}

// The value lengths vary by up to 6 bytes, so the lines end at shifting places relative to the
// buffer's end, and the changing letter would reveal a line that is repeated or out of order.
std::vector<std::pair<std::string, std::string>> manyHeaders(int count, size_t valueLen)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back("X-H" + std::to_string(i), std::string(valueLen + static_cast<size_t>(i % 7), 'a' + i % 26));
    return out;
}

// The "plain" case repeats Accept in different case and must go out unmerged. The later cases grow
// from many short lines to a single value of 9000 bytes and a URL of 5000, with short headers
// around them to show that the order survives.
INSTANTIATE_TEST_SUITE_P(
    Heads, HtRequestHead,
    ::testing::Values(
        HeadCase {"plain", "/a", nullptr, {{"Accept", "*/*"}, {"accept", "text/html"}, {"ACCEPT", "*/*"}}},
        HeadCase {"emptyValueAndQuery", "/a", "x=1", {{"X-Empty", ""}, {"X-Odd", " spaced \t "}}},
        HeadCase {"manyStraddlingTheBuffer", "/a", nullptr, manyHeaders(120, 50)},
        HeadCase {"fewFillingTheBuffer", "/a", nullptr, manyHeaders(60, 60)},
        HeadCase {"fewOverflowingTheBuffer", "/a", nullptr, manyHeaders(40, 300)},
        HeadCase {
            "valueLongerThanTheBuffer", "/a", nullptr, {{"X-A", "1"}, {"X-Big", std::string(9000, 'b')}, {"X-Z", "2"}}},
        HeadCase {"urlLongerThanTheBuffer", "/" + std::string(5000, 'u'), "q", {{"X-A", "1"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HtRequestWrite, WriteBodyPieces)
{
    req->isChunked = 1;
    EXPECT_EQ(htrequestWriteBody(req, stream, "hello", 5), 1);
    EXPECT_EQ(htrequestWriteBody(req, stream, nullptr, 0), 1);
    // An empty piece writes the closing "0" line but not the blank line after it; in a full
    // htrequestWrite the body ends with both.
    EXPECT_EQ(received(), "5\r\nhello\r\n0\r\n");
    closePeer();
    // With the peer gone the piece cannot be written: the return is 0 and the error says that
    // writing, not reading, failed.
    EXPECT_EQ(htrequestWriteBody(req, stream, "x", 1), 0);
    EXPECT_EQ(htrequestGetError(req), HT_ERR_WRITE_FAILED);
}

TEST(HtClient, RetryBudget)
{
    FakeHost host;
    HTClient* c = htclientCreate(host.pool(), 50);
    ASSERT_NE(c, nullptr);
    // A limit of -1 means no limit, so five counted retries still leave another one allowed.
    EXPECT_EQ(htclientGetRetryLimit(c), -1);
    for (int i = 0; i < 5; ++i) htclientIncrementRetryCount(c);
    EXPECT_EQ(htclientRetryAllowed(c), 1);
    htclientSetRetryLimit(c, 0);
    EXPECT_EQ(htclientRetryAllowed(c), 0);
    HTClient* d = htclientDup(c);
    ASSERT_NE(d, nullptr);
    // The copy starts its own count at 0 although five retries were counted on c.
    EXPECT_EQ(htclientGetRetryCount(d), 0);
    htclientSetRetryLimit(d, 2);
    EXPECT_EQ(htclientRetryAllowed(d), 1);
    htclientIncrementRetryCount(d);
    // With a limit of 2 one more try is allowed after the first; the next increment returns the
    // new count, 2, and uses up the budget.
    EXPECT_EQ(htclientRetryAllowed(d), 1);
    EXPECT_EQ(htclientIncrementRetryCount(d), 2);
    EXPECT_EQ(htclientRetryAllowed(d), 0);
    // Without a client there is no limit to apply, so the answer is yes.
    EXPECT_EQ(htclientRetryAllowed(nullptr), 1);
    // The copy needs a response of its own, or an answer read for one client would show in the
    // other; the capacity of 50 is carried over.
    EXPECT_NE(htclientGetResponse(d), htclientGetResponse(c));
    EXPECT_EQ(htclientGetRequest(d)->maxHeaders, 50);
    EXPECT_EQ(htclientSetStream(nullptr, nullptr), 0);
}

}  // namespace

// The short-text copy moves exactly n bytes for every length around its
// word sizes, and nothing beside them.
TEST(HtHeaderCopyText, EveryLengthMovesExactlyItsBytes)
{
    std::string from(48, '\0');
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('a' + i % 26);
    for (size_t n = 0; n <= 40; ++n) {
        // The target is filled with '#' and the copy starts at index 1, so one guard byte lies in
        // front and 49 - n behind. A copy that writes a full word where fewer bytes are left would
        // overwrite a guard.
        std::string to(50, '#');
        htheaderCopyText(to.data() + 1, from.data(), n);
        EXPECT_EQ(to, "#" + from.substr(0, n) + std::string(49 - n, '#')) << n;
    }
}
