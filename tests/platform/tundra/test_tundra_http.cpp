// The request head parser: where a header block ends, what it is taken to
// say, and which texts are refused.  Lengths around eight bytes matter: the
// scanners pass over words of eight bytes at once.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <string_view>

#include "tundra_http.h"

namespace {

using tundra::HeadScan;

// The scan's verdict for text fed whole and fed one byte at a time (the
// resumed scan must agree with the whole one).
HeadScan scan(const std::string& text, size_t* headLen, bool byteByByte)
{
    // The offset starts at zero and is handed to every call of one byte-by-byte run, so a scan
    // that stopped for want of input can go on from there instead of from the start.
    size_t from = 0;
    if (!byteByByte) return tundra::httpScanHead(text.data(), text.size(), from, headLen);
    HeadScan r = HeadScan::NeedMore;
    // The text grows by one byte a call until a verdict other than NeedMore comes. A pipelined
    // second request is thus never fed: in the row of two requests the loop ends at n = 27. A text
    // that runs out, or an empty one, leaves NeedMore standing.
    for (size_t n = 1; n <= text.size() && r == HeadScan::NeedMore; ++n)
        r = tundra::httpScanHead(text.data(), n, from, headLen);
    return r;
}

TEST(TundraHttpScan, FindsTheEndOrTheFirstBareLineEnd)
{
    // Thirteen is no multiple of eight, so the padded rows move the line ends to other places
    // within a word. The first CR stands at offset 14 without padding and at 5 + 13 + 9 = 27 with
    // it.
    const std::string pad(13, 'x');
    // A headLen of 0 in a Complete row means that the test works the length out from the text; in
    // the other rows the length is not looked at. In the first row the closing CR LF CR LF fills
    // offsets 23 to 26 and so straddles the word boundary at 24, and the head is 27 bytes long.
    struct Case {
        std::string text;
        HeadScan want;
        size_t headLen;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadScan::Complete, 27},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadScan::Complete, 27},
        {"GET /" + pad + " HTTP/1.1\r\nX-" + pad + ": " + pad + "\r\n\r\n", HeadScan::Complete, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::NeedMore, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", HeadScan::NeedMore, 0},
        {"GET / HTTP/1.1\nHost: a\r\n\r\n", HeadScan::Error, 0},
        {"GET /" + pad + " HTTP/1.1\r\nHost: a" + pad + "\n\r\n", HeadScan::Error, 0},
        {"GET /" + pad + "\r" + pad + " HTTP/1.1\r\n\r\n", HeadScan::Error, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", HeadScan::Error, 0},
    };
    for (const auto& c : cases) {
        for (bool bytes : {false, true}) {
            // Set back for each run, so that a length left by the whole scan cannot make the
            // byte-by-byte one pass.
            size_t len = 0;
            SCOPED_TRACE(::testing::Message() << (bytes ? "byte by byte: " : "whole: ") << c.text);
            EXPECT_EQ(scan(c.text, &len, bytes), c.want);
            if (c.want == HeadScan::Complete) {
                // The first blank line ends the head, its four bytes included. In the padded
                // Complete row it is found at 59, which gives 63, the whole text.
                size_t end = c.text.find("\r\n\r\n") + 4;
                EXPECT_EQ(len, c.headLen ? c.headLen : end);
            }
        }
    }
}

TEST(TundraHttpParse, StatusForEachBlock)
{
    // Status 0 means that the head is accepted; any other value is the HTTP status to refuse it
    // with. Host is required of HTTP/1.1 but not of 1.0, and a repeated Content-Length passes only
    // when its values agree: "5, 5" does, "5, 6" does not.
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"GET /a?b HTTP/1.1\r\nHost: example.org:8080\r\nX-Long-Name-Here: v1 \t\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 400},                                  // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},            // two
        {"GET / HTTP/1.1\r\nHost: a\r\n Folded: x\r\n\r\n", 400},         // obs-fold
        {"GET / HTTP/1.1\r\nHost: a\r\nNo colon\r\n\r\n", 400},           // blank in name
        {"GET / HTTP/1.1\r\nHost: a\r\n: empty name\r\n\r\n", 400},       // empty name
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400},            // bare CR in value
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\nb\r\n\r\n", 400},            // bare LF in value
        {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789\x7f\r\n\r\n", 400},  // DEL
        {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nExpect: other\r\n\r\n", 417},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: tail", 400},  // a line without its end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new head for each row, so that no field of an earlier row can sway the next verdict.
        tundra::HttpHead head;
        EXPECT_EQ(tundra::httpParseHead(c.text, head), c.status);
    }
}

TEST(TundraHttpParse, FieldsAndFraming)
{
    tundra::HttpHead head;
    // The target is a full URL whose host differs from the Host field, which shows which of the
    // two wins: head.host must be h.example, and pathQuery what follows it. In Connection, close
    // stands second in the list and must still be found.
    ASSERT_EQ(tundra::httpParseHead("POST http://h.example/p?q HTTP/1.1\r\nHost: other\r\nX-Obs: caf\xc3\xa9\t!\r\n"
                                    "Transfer-Encoding: chunked\r\nConnection: keep-alive, close\r\n\r\n",
                                    head),
              0);
    // A fatal check, because the lines below index into fields and would read past the end of a
    // shorter list.
    ASSERT_EQ(head.fields.size(), 4u);
    EXPECT_EQ(head.fields[1].name, "X-Obs");
    EXPECT_EQ(head.fields[1].value, "caf\xc3\xa9\t!");
    EXPECT_TRUE(head.chunked);
    EXPECT_TRUE(head.connClose);
    EXPECT_TRUE(head.absoluteForm);
    EXPECT_EQ(head.host, "h.example");
    EXPECT_EQ(head.pathQuery, "/p?q");
}

TEST(TundraHttpChars, FieldValuesAtEveryPositionOfAWord)
{
    // A forbidden byte is found wherever it stands; a tab or obs-text is not.
    for (size_t len = 1; len <= 24; ++len) {
        // Lengths up to 24 cover three full words and each shorter tail, with the odd byte tried
        // at every offset of both.
        for (size_t at = 0; at < len; ++at) {
            std::string v(len, 'a');
            // 0x1f is the last control character before the space and 0x7f is DEL. The string
            // carries its own length, so the NUL counts as a byte of the value and does not end
            // it.
            for (char bad : {'\0', '\r', '\n', '\x1f', '\x7f'}) {
                v[at] = bad;
                EXPECT_FALSE(tundra::httpIsFieldValue(v)) << len << " " << at << " " << int(bad);
            }
            // The neighbours of the forbidden range: the space follows 0x1f and '~' precedes DEL,
            // while 0x80 and 0xff have the top bit set. Each overwrites the bad byte left at the
            // same place.
            for (char fine : {'\t', ' ', '\x80', '\xff', '~'}) {
                v[at] = fine;
                EXPECT_TRUE(tundra::httpIsFieldValue(v)) << len << " " << at << " " << int(fine);
            }
        }
    }
    EXPECT_TRUE(tundra::httpIsFieldValue(""));
    EXPECT_TRUE(tundra::httpIsValidHost("a-b.c_d~:65535"));
    EXPECT_FALSE(tundra::httpIsValidHost("a/b"));
    // The explicit length keeps the NUL inside the view; made from the bare literal, the view
    // would end after "a" and be a valid host.
    EXPECT_FALSE(tundra::httpIsValidHost(std::string_view("a\0b", 3)));
    EXPECT_FALSE(tundra::httpIsValidHost("a:123456"));
}

TEST(TundraHttpChars, NamesCompareIgnoringCaseAndNothingElse)
{
    // Every length either side of a word, a difference at every place:
    // letters match their capitals, and no other pair does (0x40 and 0x60
    // differ by the same bit as 'A' and 'a').
    for (size_t len = 1; len <= 20; ++len) {
        std::string a(len, 'k');
        // The pattern has sixteen characters, so the modulo never reaches the literal's closing
        // NUL. The hyphen and the colon put bytes without a capital among the letters.
        for (size_t i = 0; i < len; ++i) a[i] = static_cast<char>("content-length:x"[i % 16]);
        for (size_t at = 0; at < len; ++at) {
            std::string b = a;
            b[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(b[at])));
            EXPECT_TRUE(tundra::httpEqualsNoCase(a, b)) << a << " " << b;
            // Except for 'a' and 'b', the two bytes of each pair differ by 0x20 alone. Only Z and
            // z are a letter and its capital; 0xc1 and 0xe1 lie outside ASCII and must stay
            // different.
            for (auto [x, y] : {std::pair {'@', '`'}, {'[', '{'}, {'Z', 'z'}, {'a', 'b'}, {'\xc1', '\xe1'}}) {
                std::string p = a, q = a;
                p[at] = x;
                q[at] = y;
                EXPECT_EQ(tundra::httpEqualsNoCase(p, q), x == 'Z') << len << " " << at << " " << int(x);
            }
        }
    }
    EXPECT_FALSE(tundra::httpEqualsNoCase("date", "dates"));
    EXPECT_TRUE(tundra::httpEqualsNoCase("", ""));
}

TEST(TundraHttpChars, TokensRefuseASeparatorAnywhere)
{
    for (size_t len = 1; len <= 20; ++len) {
        std::string name(len, 'x');
        EXPECT_TRUE(tundra::httpIsToken(name)) << len;
        for (size_t at = 0; at < len; ++at) {
            // Separators, both ends of the control characters and a byte with the top bit set.
            // 0x80 is allowed in a field value but not in a name.
            for (char bad : {' ', ':', '\0', '\x7f', '\x80', '"', '{'}) {
                std::string n = name;
                n[at] = bad;
                EXPECT_FALSE(tundra::httpIsToken(n)) << len << " " << at << " " << int(bad);
            }
        }
    }
    // Unlike a field value, a token needs at least one character.
    EXPECT_FALSE(tundra::httpIsToken(""));
}

TEST(TundraHttpChars, ResponseNamesTheHostFramesBy)
{
    using K = tundra::HttpRespName;
    const std::pair<std::string, K> names[] = {
        {"date", K::Date},
        {"server", K::Server},
        {"connection", K::Connection},
        {"keep-alive", K::KeepAlive},
        {"content-length", K::ContentLength},
        {"transfer-encoding", K::TransferEncoding},
    };
    for (const auto& [lower, kind] : names) {
        std::string upper = lower;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(tundra::httpRespNameOf(lower), kind) << lower;
        EXPECT_EQ(tundra::httpRespNameOf(upper), kind) << upper;
        // A name one byte too long, as "dates", and one without its first letter, as "ate", must
        // not match on the part they share.
        EXPECT_EQ(tundra::httpRespNameOf(lower + "s"), K::Other) << lower;
        EXPECT_EQ(tundra::httpRespNameOf(std::string_view(lower).substr(1)), K::Other) << lower;
        // One byte off at any place, also the one bit that tells '-' from
        // '\r' or '@' from '`', is another name.
        for (size_t at = 0; at < lower.size(); ++at) {
            for (char other : {'\0', '`', '@', 'q'}) {
                // A byte replaced by itself would leave the name as it was, and Other would be the
                // wrong answer to expect.
                if (other == lower[at]) continue;
                std::string n = lower;
                n[at] = other;
                EXPECT_EQ(tundra::httpRespNameOf(n), K::Other) << n;
            }
            // Flipping 0x20 in a letter only changes its case, which is still the same name. In a
            // hyphen it turns 0x2d into 0x0d, a carriage return, which must not match.
            if (std::isalpha(static_cast<unsigned char>(lower[at]))) continue;
            std::string flipped = lower;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
            EXPECT_EQ(tundra::httpRespNameOf(flipped), K::Other) << flipped;
        }
    }
    EXPECT_EQ(tundra::httpRespNameOf(""), K::Other);
    // Shares its first eight characters with Content-Length and is still none of the names in the
    // table.
    EXPECT_EQ(tundra::httpRespNameOf("Content-Type"), K::Other);
}

}  // namespace
