/*
 * Checks small helpers for URIs, Host and authorization headers, text search, dates, elapsed time
 * and random values, mostly with tables of inputs and expected results. The LibUtil fixture gives
 * each test a fresh memory pool for the URI functions and redirects the process-wide cvLog to
 * gLines, so a failure can be checked by its return value and by its message. gLines keeps growing
 * within a test; the decoding table clears it before each case, or an earlier line could satisfy a
 * later check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sys/time.h>

#include "cv_log.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "lib_util.h"

namespace {

std::vector<std::string> gLines;

void captureLine(CVLog*, CVLogLevel, const char* text) { gLines.emplace_back(text); }

// Sends the process log to gLines at trace level for the test's lifetime.
class LibUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        gLines.clear();
        // saved_ is set ahead of the first ASSERT because gtest runs TearDown even when SetUp
        // fails; the old cvLog is then still put back.
        saved_ = cvLog;
        log_ = logCreate();
        ASSERT_NE(log_, nullptr);
        logSetLevel(log_, CV_LOG_TRACE);
        logSetLogFunc(log_, captureLine);
        cvLog = log_;
        pool_ = mpoolCreate();
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override
    {
        // cvLog must stop pointing at log_ before that log is closed, and the callback is detached
        // first so that nothing written while closing lands in gLines.
        cvLog = saved_;
        mpoolDestroy(pool_);
        logSetLogFunc(log_, nullptr);
        logClose(log_);
    }
    // Matches a substring, because a logged line holds more than the message, for example the
    // level name that one test looks for as "WARN". It searches every line since gLines was last
    // cleared.
    bool logged(const std::string& text) const
    {
        for (const auto& l : gLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    CVLog* saved_ = nullptr;
    CVLog* log_ = nullptr;
    DVMemPool* pool_ = nullptr;
};

}  // namespace

// An escape needs two characters after the percent sign, so "a%2" and "100%" run off the end,
// while "%zz1" is long enough and fails on its digits. Lower-case digits are accepted, and the
// message shows the pair in upper case: "%4g" is reported as '%4G'. A plus sign stays a plus and
// does not become a space.
TEST_F(LibUtil, DecodeURI)
{
    struct Case {
        const char* in;
        const char* out;      // null: fails
        const char* message;  // expected log text on failure
    } cases[] = {
        {"a%2fb", "a/b", nullptr},
        {"%41%42c", "ABc", nullptr},
        {"a+b", "a+b", nullptr},
        {"%e9", "\xE9", nullptr},
        {"plain", "plain", nullptr},
        {"a%2", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
        {"100%", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
        {"%", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
        {"%zz1", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%ZZ'"},
        {"%4g", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%4G'"},
        {"", nullptr, "lib_util: decodeURI: Zero length URI."},
        // A decoded NUL would truncate the path: refused.
        {"/a%00.jsp", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%00'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        gLines.clear();
        char* got = decodeURI(pool_, c.in);
        if (c.out) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.out);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_TRUE(logged(c.message));
        }
    }
    EXPECT_EQ(decodeURI(pool_, nullptr), nullptr);
    EXPECT_TRUE(logged("lib_util: decodeURI: Null URI."));
    EXPECT_EQ(decodeURI(nullptr, "x"), nullptr);
    EXPECT_TRUE(logged("lib_util: decodeURI: Null memory pool."));
}

TEST_F(LibUtil, DecodeURILogsControlCharactersEscaped)
{
    // The two characters after the percent sign are CR and LF. Copied raw into the message, they
    // would split one log entry over several lines.
    EXPECT_EQ(decodeURI(pool_, "/x%\r\nforged"), nullptr);
    for (const auto& l : gLines) {
        std::string body = l.substr(0, l.size() - 1);  // the line's own end
        EXPECT_EQ(body.find('\n'), std::string::npos) << l;
        EXPECT_EQ(body.find('\r'), std::string::npos) << l;
    }
    EXPECT_TRUE(logged("Invalid escape sequence: '%\\r\\n'"));
}

// The question mark becomes %3F, so a query passed along with the path would lose its separator.
// Unlike decodeURI, which refuses a zero-length URI, encodeURI turns "" into "".
TEST_F(LibUtil, EncodeURI)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b?c", "a%20b%3Fc"},
        {"/x-y_z.~", "/x-y_z.~"},
        {"\xE9", "%E9"},
        {"", ""},
        {"!$&'()*+,-./:;=_~@", "!$&'()*+,-./:;=_~@"},
        {"\"#%<>[\\]^`{|}\x7F\x01", "%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7F%01"},
    };
    for (const auto& c : cases) {
        char* got = encodeURI(pool_, c.in);
        ASSERT_NE(got, nullptr) << c.in;
        EXPECT_STREQ(got, c.out);
    }
    EXPECT_EQ(encodeURI(nullptr, "x"), nullptr);
    EXPECT_EQ(encodeURI(pool_, nullptr), nullptr);
    EXPECT_TRUE(logged("lib_util: encodeURI: Null memory pool or uri ("));
}

TEST_F(LibUtil, CharEncodeTableEscapesExactly175Bytes)
{
    // 62 letters and digits plus 18 punctuation marks make 80 kept bytes; of the values 1 to 255
    // that leaves 255 - 80 = 175 to escape.
    const std::string keep = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!$&'()*+,-./:;=_~@";
    int escaped = 0;
    for (int c = 1; c < 256; ++c) {
        bool kept = keep.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(char_encode[c], kept ? 0 : 1) << "byte " << c;
        escaped += char_encode[c];
    }
    EXPECT_EQ(escaped, 175);
}

TEST_F(LibUtil, EncodeThenDecodeRoundTrips)
{
    std::string all;
    // Starts at 1 because a NUL would end the C string, and decodeURI refuses %00. The encoded
    // form is 80 + 175 * 3 = 605 characters long.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    char* enc = encodeURI(pool_, all.c_str());
    ASSERT_NE(enc, nullptr);
    char* dec = decodeURI(pool_, enc);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(std::string(dec), all);
}

// With a query the input stays as it was and the result is a separate string; without one the very
// same pointer comes back, so a caller must not take the result for a private copy. An empty path
// before the '?' gives null.
TEST_F(LibUtil, UriTrimQuery)
{
    const char* uri = "/a/b?x=1";
    const char* got = uriTrimQuery(pool_, uri);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "/a/b");
    EXPECT_STREQ(uri, "/a/b?x=1");

    const char* plain = "/a";
    EXPECT_EQ(uriTrimQuery(pool_, plain), plain);
    EXPECT_TRUE(logged("lib_util: uriTrimQuery: No query in '/a' to be trimmed."));

    EXPECT_EQ(uriTrimQuery(pool_, "?x"), nullptr);
    EXPECT_TRUE(logged("lib_util: uriTrimQuery: Zero length uri."));
    EXPECT_EQ(uriTrimQuery(nullptr, "/a"), nullptr);
    EXPECT_EQ(uriTrimQuery(pool_, nullptr), nullptr);
}

// A port missing from the header comes from the scheme: 443 for https in either case, otherwise
// 80, even for ftp. A port that is present but unusable (0, negative, no digits, above 65535)
// falls back to the caller's 7777 instead. Leading digits are enough, so "81x" is 81. A null
// header takes both defaults. Brackets are stripped from an IPv6 host, and a missing ']' fails the
// call with port left untouched.
TEST_F(LibUtil, ParseHostHeader)
{
    struct Case {
        const char* hdr;
        const char* scheme;
        int ok;
        const char* host;
        int port;
    } cases[] = {
        {"[::1]:8443", "http", 1, "::1", 8443},
        {"[::1]", "https", 1, "::1", 443},
        {"[::1]", "HTTP", 1, "::1", 80},
        {"host:0", "http", 1, "host", 7777},
        {"host:-5", "http", 1, "host", 7777},
        {"host:abc", "http", 1, "host", 7777},
        {"host:81x", "http", 1, "host", 81},
        {"host:65535", "http", 1, "host", 65535},
        // Ports that are no TCP port, and text that would overflow an int.
        {"host:65536", "http", 1, "host", 7777},
        {"host:99999999999999999999", "http", 1, "host", 7777},
        {"host", "ftp", 1, "host", 80},
        {"host", "HTTPS", 1, "host", 443},
        {":8080", "http", 1, "", 8080},
        {"[::1", "http", 0, nullptr, 0},
        {nullptr, "http", 1, "defhost", 7777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hdr ? c.hdr : "(null)");
        char buf[64] = "unchanged";
        int port = -1;
        int ok = parseHostHeader(c.hdr, c.scheme, buf, sizeof buf, &port, "defhost", 7777);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_STREQ(buf, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(port, -1);
        }
    }
}

TEST_F(LibUtil, ParseHostHeaderMessagesAndLimits)
{
    char buf[8];
    int port = 0;
    gLines.clear();
    EXPECT_EQ(parseHostHeader("h", "gopher", buf, sizeof buf, &port, "d", 1), 1);
    EXPECT_TRUE(logged("lib_util: parseHostHeader: Defaulting port for scheme 'gopher'"));
    EXPECT_TRUE(logged("WARN"));
    EXPECT_TRUE(logged("lib_util: parseHostHeader: Unrecognized scheme 'gopher'"));
    EXPECT_TRUE(logged("lib_util: parseHostHeader: Host: 'h', port 80"));

    EXPECT_EQ(parseHostHeader("[::1", "http", buf, sizeof buf, &port, "d", 1), 0);
    EXPECT_TRUE(logged("lib_util: parseHostHeader: invalid IPv6 format |[::1|"));

    // The host is cut to the buffer and always terminated.
    EXPECT_EQ(parseHostHeader("averylonghostname:90", "http", buf, sizeof buf, &port, "d", 1), 1);
    EXPECT_STREQ(buf, "averylo");
    // The port is read from the header, not from the shortened host, so the cut does not affect
    // it.
    EXPECT_EQ(port, 90);

    // Headers longer than the 511-character work copy lose their tail.
    std::string longHost(600, 'h');
    longHost += ":99";
    char big[1024];
    // The header has 600 + 3 characters; the cut at 511 falls inside the host and drops ":99", so
    // the port comes from the https scheme.
    EXPECT_EQ(parseHostHeader(longHost.c_str(), "https", big, sizeof big, &port, "d", 1), 1);
    EXPECT_EQ(std::strlen(big), 511u);
    EXPECT_EQ(port, 443);

    EXPECT_EQ(parseHostHeader("h", nullptr, buf, sizeof buf, &port, "d", 1), 0);
    EXPECT_TRUE(logged("lib_util: parseHostHeader: Null pointer ("));
    EXPECT_EQ(parseHostHeader("h", "http", buf, sizeof buf, nullptr, "d", 1), 0);
    EXPECT_EQ(parseHostHeader("h", "http", buf, 0, &port, "d", 1), 0);
}

TEST_F(LibUtil, Base64Encode)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) {
        char out[32];
        int n = encode(c.in, static_cast<int>(std::strlen(c.in)), out);
        EXPECT_STREQ(out, c.out);
        // The returned length counts the terminator: "a" gives "YQ==" and 5.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)) + 1);
    }
    // Input is taken by length, so a zero byte does not end it: FF FE 00 splits into the 6-bit
    // values 63, 63, 56 and 0, which are '/', '/', '4' and 'A'.
    const unsigned char bin[] = {0xFF, 0xFE, 0x00};
    char out[8];
    encode(bin, 3, out);
    EXPECT_STREQ(out, "//4A");
}

TEST_F(LibUtil, SetAuthString)
{
    char buf[4096];
    EXPECT_EQ(setAuthString("user", "pass", buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "Authorization: Basic dXNlcjpwYXNz\r\n");

    // user ":" password of 2047 characters fits, 2048 does not.
    std::string user(1000, 'u');
    std::string pw(1046, 'p');
    EXPECT_EQ(setAuthString(user.c_str(), pw.c_str(), buf, sizeof buf), buf);
    EXPECT_EQ(std::strncmp(buf, "Authorization: Basic ", 21), 0);
    pw.push_back('p');
    gLines.clear();
    EXPECT_EQ(setAuthString(user.c_str(), pw.c_str(), buf, sizeof buf), nullptr);
    EXPECT_TRUE(logged("lib_util: setAuthString: Buffer overflow. (2048:2048)"));
    EXPECT_FALSE(logged(pw));

    char small[16];
    gLines.clear();
    // Truncation still returns buf, holding the 15 characters that fit beside the terminator, so a
    // null check alone does not detect it; the shortage shows in the log.
    EXPECT_EQ(setAuthString("user", "pass", small, sizeof small), small);
    EXPECT_STREQ(small, "Authorization: ");
    EXPECT_TRUE(logged("lib_util: setAuthString: authentication header truncated."));
    EXPECT_FALSE(logged("pass"));
}

TEST_F(LibUtil, StrcasestrAndWhiteSpace)
{
    const char* src = "Content-TYPE";
    EXPECT_EQ(PLG_strcasestr(src, "type"), src + 8);
    EXPECT_EQ(PLG_strcasestr(src, "content-type"), src);
    EXPECT_EQ(PLG_strcasestr(src, "typex"), nullptr);
    EXPECT_EQ(PLG_strcasestr("", "x"), nullptr);
    // An empty source gives null even for an empty search text, while an empty search text matches
    // at the start of a non-empty source.
    EXPECT_EQ(PLG_strcasestr("", ""), nullptr);
    EXPECT_EQ(PLG_strcasestr(src, ""), src);
    // A partial match does not hide the next position.
    const char* rep = "aaAb";
    EXPECT_EQ(PLG_strcasestr(rep, "AB"), rep + 2);
    // Only ASCII letters fold; other bytes compare as they are.
    const char* high = "\xC9t\xE9";
    EXPECT_EQ(PLG_strcasestr(high, "\xC9T\xE9"), high);
    EXPECT_EQ(PLG_strcasestr(high, "\xE9T\xE9"), nullptr);

    EXPECT_EQ(isempty(" \t\r\n"), 1);
    EXPECT_EQ(isempty(""), 1);
    EXPECT_EQ(isempty(" a"), 0);
    const char* ws = "  x";
    EXPECT_EQ(skipWS(ws), ws + 2);
    const char* allws = " \t\r\n";
    EXPECT_EQ(skipWS(allws), allws + 4);
}

TEST_F(LibUtil, DateFieldsAndHexDigits)
{
    struct {
        const char* in;
        int index;
        const char* after;
    } months[] = {{"jan", 0, "Jan"}, {"DEC", 11, "Dec"}, {"sEp", 8, "Sep"},
                  {"xyz", 0, "Xyz"}, {"Ma", 0, "Ma"},    {"", 0, ""}};
    for (const auto& m : months) {
        char buf[8];
        std::strcpy(buf, m.in);
        // makeMonth corrects the letter case of its argument in place, so it needs a writable
        // buffer. Unknown names return 0, the same as January, and a caller cannot tell the two
        // apart by the result.
        EXPECT_EQ(makeMonth(buf), m.index) << m.in;
        EXPECT_STREQ(buf, m.after);
    }
    EXPECT_EQ(makeNum("42"), 42);
    EXPECT_EQ(makeNum("07"), 7);
    EXPECT_EQ(makeNum(" 7"), 7);

    for (int c = 0; c < 128; ++c) {
        // Lower-case a to f do not count as digits here, so a caller has to fold the case first. A
        // digit's value is its position in hex_digit_tab.
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(is_hex_digit(static_cast<char>(c)), hex ? 1 : 0) << c;
        if (hex) {
            EXPECT_EQ(hex_value(static_cast<char>(c)), static_cast<int>(std::strchr(hex_digit_tab, c) - hex_digit_tab));
        }
    }
}

TEST_F(LibUtil, IsDuplicateHeader)
{
    // "X-AB" and "X-B!" have the same string hash (0x41 * 33 + 0x42 ==
    // 0x42 * 33 + 0x21), so only the names themselves tell them apart.
    HTHeader h1 {const_cast<char*>("X-AB"), const_cast<char*>("v")};
    HTHeader h2 {const_cast<char*>("Accept"), const_cast<char*>("text/html")};
    HTHeader* slots[4] = {&h1, &h2, nullptr, nullptr};
    HTRequest req {};
    req.headers = slots;
    // numHeaders stays at 2 even after a third header goes into slots[2] below, and that header is
    // still found: the walk goes by the null slot, so the array is one slot longer than
    // maxHeaders.
    req.numHeaders = 2;
    req.maxHeaders = 3;

    EXPECT_EQ(isDuplicateHeader(&req, "X-AB", "v"), 1);
    EXPECT_TRUE(logged("lib_util: isDuplicateHeader: Key X-AB already exists with same value"));
    EXPECT_EQ(isDuplicateHeader(&req, "X-B!", "v"), 0);
    EXPECT_EQ(isDuplicateHeader(&req, "Accept", "text/html"), 1);
    EXPECT_EQ(isDuplicateHeader(&req, "Accept", "text/plain"), 0);
    // Names and values are compared with their case.
    EXPECT_EQ(isDuplicateHeader(&req, "accept", "text/html"), 0);
    EXPECT_EQ(isDuplicateHeader(&req, "Accept", "TEXT/HTML"), 0);
    EXPECT_EQ(isDuplicateHeader(&req, "X-AB", "w"), 0);
    EXPECT_EQ(isDuplicateHeader(nullptr, "X-AB", "v"), 0);

    // Values colliding the same way are told apart too.
    HTHeader h3 {const_cast<char*>("X-V"), const_cast<char*>("AB")};
    slots[2] = &h3;
    EXPECT_EQ(isDuplicateHeader(&req, "X-V", "B!"), 0);
    EXPECT_EQ(isDuplicateHeader(&req, "X-V", "AB"), 1);

    // The walk stops at the first empty slot.
    slots[1] = nullptr;
    EXPECT_EQ(isDuplicateHeader(&req, "X-V", "AB"), 0);
}

TEST_F(LibUtil, TimeDifferenceBorrowsAcrossSecond)
{
    struct timeval now;
    ASSERT_EQ(getStartTime(&now), 1);
    // A start in the previous second with more microseconds than now: the
    // difference must borrow a second (1.999999 -> 2.usec is usec + 1 us).
    struct timeval start;
    start.tv_sec = now.tv_sec - 1;
    start.tv_usec = 999999;
    // With now.tv_usec at 500000 the gap is 500001 us, so at least 500 ms. The upper bound leaves
    // a second for the time that passes between the two clock readings.
    long expected = (static_cast<long>(now.tv_usec) + 1) / 1000;
    long ms = timeDifference(&start);
    EXPECT_GE(ms, expected);
    EXPECT_LT(ms, expected + 1000);

    // A start 2 s ago without a borrow.
    start.tv_sec = now.tv_sec - 2;
    start.tv_usec = now.tv_usec;
    ms = timeDifference(&start);
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 3000);
}

// Both ranges exclude their upper end. A limit of 0 or less still gives 0, which a caller must not
// take for an index into something empty.
TEST_F(LibUtil, RandomValuesStayInRange)
{
    for (int i = 0; i < 200; ++i) {
        int p = getRandomPercent();
        EXPECT_GE(p, 0);
        EXPECT_LT(p, 100);
        int v = getRandomValue(7);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 7);
    }
    EXPECT_EQ(getRandomValue(1), 0);
    EXPECT_EQ(getRandomValue(0), 0);
    EXPECT_EQ(getRandomValue(-3), 0);
}

// Whole words only, any case of the text's letters, nothing past its end.
TEST(LibUtilText, IsWordNoCase)
{
    // textIsWordNoCase takes neither a pool nor a log, so these checks run without the LibUtil
    // fixture.
    const struct {
        const char* text;
        bool post;
    } cases[] = {{"POST", true}, {"post", true},  {"PoSt", true},   {"POS", false},   {"POSTS", false},
                 {"", false},    {"P0ST", false}, {"POST ", false}, {" POST", false}, {"p\xd0st", false}};
    for (const auto& c : cases) EXPECT_EQ(textIsWordNoCase(c.text, "POST"), c.post) << c.text;
    EXPECT_TRUE(textIsWordNoCase("true", "TRUE"));
    EXPECT_FALSE(textIsWordNoCase("false", "TRUE"));
}
