// Response reader: status line, headers (folding, limits, framing
// headers), and the three kinds of body, including malformed answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "fake_backend.h"
#include "fake_callbacks.h"
#include "lib_htresponse.h"
#include "lib_stream.h"

namespace {

using corvidtest::FakeBackend;

// A response object reading from a socket pair whose peer plays `bytes`
// (from a thread, so that inputs larger than the socket buffer work) and
// then closes, unless keepOpen.
class Exchange {
public:
    // The writer thread starts last, after the stream and response exist. The 300 given to
    // htresponseCreate is the number of header slots, which the test with 310 headers relies on.
    explicit Exchange(std::string bytes, bool keepOpen = false)
    {
        pool_ = mpoolCreate();
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        peer_ = sv[1];
        int rtn = -1;
        stream = openStream(sv[0], 0, 5, nullptr, &rtn, nullptr);
        setnonblock(sv[0]);
        response = htresponseCreate(pool_, 300);
        // The thread takes its own copy of the text by move, since the constructor's parameter is
        // gone long before a large answer has been sent.
        writer_ = std::thread([this, bytes = std::move(bytes), keepOpen] {
            size_t off = 0;
            // send may take only part of the text when the socket buffer is full, so the loop goes
            // on from the offset reached. MSG_NOSIGNAL turns a write to a closed reader into an
            // error return; without it SIGPIPE would end the whole test program.
            while (off < bytes.size()) {
                ssize_t n = send(peer_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            // Shutting down the write side gives the reader its end of input while the descriptor
            // stays valid until the destructor closes it. With keepOpen the reader sees no end and
            // has to stop by the framing of the answer or by its timeout.
            if (!keepOpen) shutdown(peer_, SHUT_WR);
        });
    }
    ~Exchange()
    {
        // Close the reading side first: a writer still blocked on a full
        // socket buffer (the reader gave up early) then fails and ends.
        destroyStream(stream);
        // Join before closing peer_: the thread may still be sending on that descriptor, and its
        // number could be reused once closed. The pool goes last because the response was created
        // from it.
        writer_.join();
        close(peer_);
        mpoolDestroy(pool_);
    }

    // Returns 1 when a usable head was read and 0 when the read failed; the reason is then in
    // htresponseGetError and, for a 503, in the return code.
    int read() { return htresponseRead(response, stream); }

    // Reads the whole body; returns the final length (0 complete, -1 failed).
    int body(std::string* out, int chunkSize = 0, std::vector<int>* blocks = nullptr)
    {
        // The guard keeps a reader that never reports an end from hanging the test: after 100000
        // blocks the result is -2, which no caller expects.
        for (int guard = 0; guard < 100000; ++guard) {
            int len = 0;
            char* b = htresponseReadBody(response, stream, chunkSize, &len);
            // A null block ends the body, and only then is len a status instead of a size. Blocks
            // are appended by length, so NUL bytes in a body survive.
            if (b == nullptr) return len;
            if (blocks) blocks->push_back(len);
            out->append(b, static_cast<size_t>(len));
        }
        return -2;
    }

    // Public so that tests can call the C functions on them directly and look at fields such as
    // isChunked and hadError. The response has no release of its own here; it goes with the pool.
    HTResponse* response = nullptr;
    DVStream* stream = nullptr;

private:
    DVMemPool* pool_ = nullptr;
    int peer_ = -1;
    std::thread writer_;
};

// Status lines split into protocol, code and reason: the usual form and
// the ones around it that must take the general path.
TEST(HtHeaderStatusLine, Fields)
{
    const struct {
        const char* line;
        // Size passed for the protocol buffer, terminator included: with 4, "HTTP/1.1" is cut to
        // "HTT" while code and reason are still parsed in full.
        size_t protoSize;
        // Expected return value: 3 with a reason, 2 with a code but no reason, 1 when no valid
        // code follows the protocol, -1 for a blank or empty line. "2000" and "20x" are refused as
        // codes and give 1, yet the two digits of "20" are accepted and give 2.
        int fields;
        const char* proto;
        int code;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK", 64, 3, "HTTP/1.1", 200, "OK"},
        {"HTTP/1.1 404 Not Found", 64, 3, "HTTP/1.1", 404, "Not Found"},
        {"HTTP/1.1 204", 64, 2, "HTTP/1.1", 204, nullptr},
        {"HTTP/1.1 304 \t ", 64, 2, "HTTP/1.1", 304, nullptr},
        {"HTTP/1.1 200\tOK", 64, 3, "HTTP/1.1", 200, "OK"},
        {"HTTP/1.1  503  Busy", 64, 3, "HTTP/1.1", 503, "Busy"},
        {"  HTTP/1.1 500 Oops", 64, 3, "HTTP/1.1", 500, "Oops"},
        {"HTTP/1.0 302 Found", 64, 3, "HTTP/1.0", 302, "Found"},
        {"HTTP/1.1 2000 OK", 64, 1, "HTTP/1.1", 0, nullptr},
        {"HTTP/1.1 20x OK", 64, 1, "HTTP/1.1", 0, nullptr},
        {"HTTP/1.1 20", 64, 2, "HTTP/1.1", 20, nullptr},
        {"HTTP/1.1", 64, 1, "HTTP/1.1", 0, nullptr},
        {"HTTP/1.1 200 OK", 4, 3, "HTT", 200, "OK"},
        {"   ", 64, -1, "", 0, nullptr},
        {"", 64, -1, "", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char proto[64];
        // Both outputs start with values that no row expects, so a row passes only if the parser
        // writes them even when it fails: an empty line must still set code to 0 and reason to
        // null.
        int code = -1;
        const char* reason = "unset";
        EXPECT_EQ(htheaderParseStatusLine(c.line, proto, c.protoSize, &code, &reason), c.fields);
        EXPECT_STREQ(proto, c.proto);
        EXPECT_EQ(code, c.code);
        if (c.reason == nullptr)
            EXPECT_EQ(reason, nullptr);
        else
            EXPECT_STREQ(reason, c.reason);
    }
}

// The reason is everything after the code, inner blank included. A declared length of 0 is
// reported as 0, which differs from the -1 reported when there is no length.
TEST(HtResponseRead, StatusLineAndMessage)
{
    Exchange x("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(x.response), 404);
    EXPECT_STREQ(htresponseGetMessage(x.response), "Not Found");
    EXPECT_STREQ(htresponseGetProtocol(x.response), "HTTP/1.1");
    EXPECT_EQ(htresponseGetContentLength(x.response), 0);
}

// Malformed heads: each is a failed read of the given kind that leaves the
// connection marked as closing.
struct BadHead {
    // Becomes the last part of the test's name through the generator lambda below, so it must be
    // unique and made of letters, digits or underscores.
    const char* name;
    std::string bytes;
    // Expected htresponseGetError value: 1 when the peer closes without sending a byte, 3 when
    // something arrived but was refused.
    int errorType;
    // Text that the log must contain; an empty string skips that check.
    const char* logged;
};

class HtResponseBadHead : public ::testing::TestWithParam<BadHead> { };

TEST_P(HtResponseBadHead, FailsAndMarksClosing)
{
    // The capture must exist before the read, or the messages looked for below would already be
    // gone.
    corvidtest::LogCapture log(CV_LOG_TRACE);
    Exchange x(GetParam().bytes);
    EXPECT_EQ(x.read(), 0);
    EXPECT_EQ(htresponseGetError(x.response), GetParam().errorType);
    EXPECT_EQ(streamIsClosing(x.stream), 1);
    if (GetParam().logged[0] != '\0') {
        EXPECT_TRUE(log.contains(GetParam().logged)) << GetParam().logged;
    }
}

// The number ending the "Error occured in reading response" texts matches what
// htheaderParseStatusLine returns: 2 without a reason, 1 without a code, -1 for a blank line. So a
// bare "HTTP/1.1 200" parses but is still refused as an answer. The value of 409601 bytes is one
// more than LongHeaderUpToTheHardLimit accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtResponseBadHead,
    ::testing::Values(
        BadHead {"Empty", "", 1, ""},
        BadHead {"NoReason", "HTTP/1.1 200\r\n\r\n", 3,
                 "Response code 200 received. Error occured in reading response 2."},
        BadHead {"NoCode", "HTTP/1.1 OK\r\n\r\n", 3, "Response code 0 received. Error occured in reading response 1."},
        BadHead {"BlankLine", "\r\n", 3, "Error occured in reading response -1."},
        BadHead {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", 3, ""},
        BadHead {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 3, "Invalid Content-Length"},
        BadHead {"NonNumericLength", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 3, "Invalid Content-Length"},
        BadHead {"OverflowingLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 3,
                 "Invalid Content-Length"},
        BadHead {"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 3,
                 "Invalid Content-Length"},
        BadHead {"LengthAndChunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 3,
                 "both Content-Length and chunked"},
        BadHead {"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 3, "101"},
        BadHead {"HeaderOverHardLimit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(409601, 'v') + "\r\n\r\n", 3,
                 "Response header exceeds 409603 limit"},
        BadHead {"FoldedHeaderOverLimit",
                 "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8000, 'v') + "\r\n" +
                     [] {
                         std::string folds;
                         // Each line starts with a blank and so continues X-Big. No single line
                         // comes near the hard limit, but joined they make 8000 + 60 * 8001 =
                         // 488060 bytes, which the separate check on folded values must catch.
                         for (int i = 0; i < 60; ++i) folds += " " + std::string(8000, 'w') + "\r\n";
                         return folds;
                     }() +
                     "\r\n",
                 3, "Response header exceeds 100k limit"}),
    [](const ::testing::TestParamInfo<BadHead>& info) { return std::string(info.param.name); });

// The reader uses up the Connection header itself: "close" shows up as the closing mark on the
// stream, "keep-alive" leaves the stream open, and in neither case can a caller find the header in
// the response.
TEST(HtResponseRead, ConnectionHeaderIsNeverStored)
{
    Exchange a("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(streamIsClosing(a.stream), 1);
    EXPECT_EQ(htresponseGetHeader(a.response, "Connection"), nullptr);

    Exchange b("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(b.read(), 1);
    EXPECT_EQ(streamIsClosing(b.stream), 0);
    EXPECT_EQ(htresponseGetHeader(b.response, "Connection"), nullptr);
}

// The names the reader and its callers look for are found in any case.
TEST(HtResponseRead, NamesLookedAtAreFoundInAnyCase)
{
    // The last row sends "$CVPTX", which begins with the first name but is longer, so a match on
    // the prefix alone would fail the test.
    constexpr HTHeaderName kTable("$CVPT"), kVersion("_CV_HAPRT_WLMVERSION");
    const struct {
        const char* head;
        int closing;
        int64_t length;
        // Expected result of htresponseHasHeaderNamedEither: 1 if at least one of the two names is
        // present.
        int either;
    } cases[] = {
        {"connection: CLOSE\r\nCONTENT-LENGTH: 3\r\n$cvpt: x\r\n", 1, 3, 1},
        {"CONNECTION: keep-alive\r\ncontent-length: 2\r\nX-A: 1\r\n", 0, 2, 0},
        {"Content-length: 1\r\n_cv_haprt_wlmversion: 7\r\n", 0, 1, 1},
        {"transfer-ENCODING: chunked\r\n$CVPTX: 1\r\n", 0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Exchange x(std::string("HTTP/1.1 200 OK\r\n") + c.head + "\r\n");
        ASSERT_EQ(x.read(), 1);
        EXPECT_EQ(streamIsClosing(x.stream), c.closing);
        EXPECT_EQ(htresponseGetContentLength(x.response), c.length);
        // A negative length can stand for chunked here because the one row without a
        // Content-Length is the chunked one; it is no general rule, as a 304 also reports -1.
        EXPECT_EQ(x.response->isChunked, c.length < 0 ? 1 : 0);
        EXPECT_EQ(htresponseHasHeaderNamedEither(x.response, kTable, kVersion), c.either);
    }
}

// A 304 may state the length of a body it does not send. The reader drops the header and reports
// -1; if it kept the 12, reading the body would wait for bytes that never come.
TEST(HtResponseRead, ContentLengthAndNotModified)
{
    Exchange a("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello world!");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(htresponseGetContentLength(a.response), 12);

    Exchange b("HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n");
    ASSERT_EQ(b.read(), 1);
    EXPECT_EQ(htresponseGetHeader(b.response, "Content-Length"), nullptr);
    EXPECT_EQ(htresponseGetContentLength(b.response), -1);
    // Set to 7 so that the 0 below proves the call wrote the length, meaning a complete, empty
    // body.
    int len = 7;
    EXPECT_EQ(htresponseReadBody(b.response, b.stream, 0, &len), nullptr);
    EXPECT_EQ(len, 0);
}

// Letter case is ignored, but a list of codings that merely ends in chunked does not set the flag.
TEST(HtResponseRead, TransferEncodingMustBeExactlyChunked)
{
    Exchange a("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n");
    ASSERT_EQ(a.read(), 1);
    EXPECT_EQ(a.response->isChunked, 1);
    Exchange b("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
    ASSERT_EQ(b.read(), 1);
    EXPECT_EQ(b.response->isChunked, 0);
}

// Line ends and the blanks around them shrink to one space, however many blanks or tabs start the
// continuation, and the blanks after "three" are dropped. X-B shows that the line which ended the
// fold was not lost.
TEST(HtResponseRead, FoldedHeaderBecomesOneLineWithSingleSpaces)
{
    Exchange x("HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\t  three  \r\nX-B: b\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    EXPECT_STREQ(htresponseGetHeader(x.response, "X-A"), "one two three");
    EXPECT_STREQ(htresponseGetHeader(x.response, "X-B"), "b");
}

TEST(HtResponseRead, NoControlCharactersReachHeaderValues)
{
    // A lone CR or a NUL inside a value, and a line starting with a vertical
    // tab (not a fold: it has no colon, so the read fails).
    static const char kHead[] = "HTTP/1.1 200 OK\r\nX-A: a\rb\0c\r\nContent-Length: 0\r\n\r\n";
    // The length is passed explicitly because the text holds a NUL, at which a plain C string
    // would end; the 1 taken off is the literal's own terminator.
    Exchange a(std::string(kHead, sizeof kHead - 1));
    ASSERT_EQ(a.read(), 1);
    EXPECT_STREQ(htresponseGetHeader(a.response, "X-A"), "a b c");
    Exchange b("HTTP/1.1 200 OK\r\nX-A: a\r\n\vinjected\r\n\r\n");
    EXPECT_EQ(b.read(), 0);
}

// A NUL anywhere in a line, one or two of them, whatever the line's
// length around eight bytes, becomes a blank; a line without one is kept
// as it is.  All the lines of one answer are read where they lie.
TEST(HtResponseRead, NulsAtEveryPositionBecomeBlanks)
{
    for (size_t len = 1; len <= 19; ++len) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        std::vector<std::string> expected;
        // The last round, at == len, puts no NUL in the value and so covers the line that must
        // stay unchanged.
        for (size_t at = 0; at <= len; ++at) {
            std::string value(len, 'v');
            std::string shown = value;
            if (at < len) {
                value[at] = '\0';
                shown[at] = ' ';
                // A second NUL three places on, where it fits. For len 5 and at 1 the value is v,
                // NUL, v, v, NUL and is expected as "v vv ", with the blank at the end kept.
                if (at + 3 < len) {
                    value[at + 3] = '\0';
                    shown[at + 3] = ' ';
                }
            }
            // A NUL first in a value is taken as the blank before it.
            expected.push_back(at == 0 && len > 1 ? shown.substr(1) : shown);
            // The value is appended as a std::string, so its NULs reach the wire. The position in
            // the name lets every variant be looked up on its own.
            head += "X-" + std::to_string(at) + ": " + value + "\r\n";
        }
        head += "Content-Length: 0\r\n\r\n";
        SCOPED_TRACE(len);
        Exchange x(head);
        ASSERT_EQ(x.read(), 1);
        for (size_t at = 0; at <= len; ++at) {
            const char* got = htresponseGetHeader(x.response, ("X-" + std::to_string(at)).c_str());
            ASSERT_NE(got, nullptr) << at;
            // With len 1 and at 0 the whole value is one NUL, which is skipped as a leading blank,
            // so the result is an empty string and not the single space stored in expected.
            EXPECT_EQ(std::string(got), at == 0 && len == 1 ? "" : expected[at]) << at;
        }
    }
}

// Every header is stored with its name and value as sent, in order, for
// names short and long (around what is kept on the stack while the value
// is read) and values empty, blank-led, folded or with a colon.
TEST(HtResponseRead, HeadersKeepNamesValuesAndOrder)
{
    std::vector<std::pair<std::string, std::string>> sent;
    // The number added to keep names distinct also counts towards their length: the names sent are
    // 2, 64, 65, 66, 67 and 303 bytes long.
    for (size_t n : {1, 62, 63, 64, 65, 300})
        sent.emplace_back(std::string(n, 'N') + std::to_string(n), "v" + std::to_string(n));
    sent.emplace_back("X-Empty", "");
    sent.emplace_back("x-colon", "a: b");
    // The same name as X-Empty in another case. Both must be stored, and the lookup at the end
    // must return the first, whose value is empty.
    sent.emplace_back("X-EMPTY", "again");
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Two blanks follow the colon, and neither may end up in the stored value.
    for (const auto& [name, value] : sent) head += name + ":  " + value + "\r\n";
    Exchange x(head + "X-Fold: one\r\n two\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    // These two are added to the expected list after the head was built, since the fold is sent in
    // a form other than the one stored. Their place here must match their place on the wire.
    sent.emplace_back("X-Fold", "one two");
    sent.emplace_back("Content-Length", "0");
    ASSERT_EQ(x.response->numHeaders, static_cast<int>(sent.size()));
    for (size_t i = 0; i < sent.size(); ++i) {
        HTHeader* h = htresponseGetHeaderAtIndex(x.response, static_cast<int>(i));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->name, sent[i].first);
        EXPECT_EQ(h->value, sent[i].second);
        // The stored key must equal the one computed from the name as sent; keys are also what a
        // caller passes to htrequestAddHeaderRef.
        EXPECT_EQ(h->nameKey, htheaderNameKey(sent[i].first.c_str()));
    }
    EXPECT_STREQ(htresponseGetHeader(x.response, "x-empty"), "");
}

// The same answer read with the read buffer's end (4,096 bytes in) at
// every position of its status line, a folded header, the blank line and
// the chunk lines: a padding header of every length moves them across it,
// in the final head and in an interim answer before it.
TEST(HtResponseRead, LinesAcrossTheReadBufferEndReadAlike)
{
    // The tail also has a header with no blank after its colon and an extra empty line before the
    // second chunk size, both of which the reader accepts.
    const std::string tail =
        "X-A: one\r\n two\r\nX-B:b\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n\r\n2\r\nde\r\n0\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\nX-Pad: ";
    const std::string final = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* where;
        bool padInInterim;
    };
    for (const Case& c : {Case {"interim", true}, Case {"final", false}}) {
        // Bytes before the padding. The 7 is the length of "X-Pad: ", which the interim text
        // already includes.
        const size_t fixed = c.padInInterim ? interim.size() : final.size() + 7;
        // Bytes after the padding, so that fixed + pad + span reaches over the whole answer; the 4
        // stands for the two line ends closing the interim head.
        const size_t span = c.padInInterim ? final.size() + 4 + tail.size() : tail.size();
        // In the final case fixed is 24 and the tail 75 bytes, so pad runs from 3995 to 4074. At
        // 3995 the answer, with the line end after the padding, is exactly 4,096 bytes long; at
        // 4074 the padding itself ends two bytes past the buffer end. In between, the boundary
        // passes through every byte of the tail.
        for (size_t pad = 4096 - fixed - span - 2; pad <= 4096 - fixed + 2; ++pad) {
            SCOPED_TRACE(std::string(c.where) + " pad " + std::to_string(pad));
            const std::string padding(pad, 'p');
            std::string bytes = c.padInInterim ? interim + padding + "\r\n\r\n" + final + tail
                                               : final + "X-Pad: " + padding + "\r\n" + tail;
            Exchange x(bytes);
            ASSERT_EQ(x.read(), 1);
            EXPECT_EQ(htresponseGetReturnCode(x.response), 200);
            EXPECT_STREQ(htresponseGetMessage(x.response), "OK");
            // Headers of an interim answer are not kept, so X-Pad can be looked up only when the
            // final head carried it.
            if (!c.padInInterim) {
                EXPECT_EQ(htresponseGetHeader(x.response, "X-Pad"), padding);
            }
            EXPECT_STREQ(htresponseGetHeader(x.response, "X-A"), "one two");
            EXPECT_STREQ(htresponseGetHeader(x.response, "X-B"), "b");
            std::string body;
            EXPECT_EQ(x.body(&body), 0);
            EXPECT_EQ(body, "abcde");
        }
    }
}

// 409600 bytes is the largest value accepted; one more is refused in the HeaderOverHardLimit case.
// X-After shows that reading goes on at the right place after a value much larger than the read
// buffer.
TEST(HtResponseRead, LongHeaderUpToTheHardLimit)
{
    std::string value(409600, 'v');
    Exchange x("HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nX-After: 1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    ASSERT_NE(htresponseGetHeader(x.response, "X-Big"), nullptr);
    EXPECT_EQ(std::string(htresponseGetHeader(x.response, "X-Big")), value);
    EXPECT_STREQ(htresponseGetHeader(x.response, "X-After"), "1");
    // A value read in pieces loses the CRs before its line end as a short
    // one loses its last CR, whether or not a fold follows.
    const std::string longer(9000, 'w');
    Exchange y("HTTP/1.1 200 OK\r\nX-Long: " + longer + "\r\r\nX-Folded: " + longer + "\r\r\n more\r\n" +
               "X-Short: s\r\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(y.read(), 1);
    EXPECT_EQ(std::string(htresponseGetHeader(y.response, "X-Long")), longer);
    EXPECT_EQ(std::string(htresponseGetHeader(y.response, "X-Folded")), longer + " more");
    // The short value loses just the CR of its line end; the extra one becomes a blank, like a
    // lone CR inside a value.
    EXPECT_STREQ(htresponseGetHeader(y.response, "X-Short"), "s ");
}

// Nothing of the skipped answers may remain, neither their codes nor the Link header of the 103. A
// 101 is not skipped this way: it is refused as a bad head in the SwitchingProtocols case.
TEST(HtResponseRead, InterimAnswersAreSkipped)
{
    Exchange x("HTTP/1.1 100 Continue\r\n\r\n"
               "HTTP/1.1 102 Processing\r\n\r\n"
               "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
               "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(x.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(x.response), 201);
    EXPECT_EQ(htresponseGetHeader(x.response, "Link"), nullptr);
    std::string body;
    EXPECT_EQ(x.body(&body), 0);
    EXPECT_EQ(body, "ok");
}

// A return of 0 does not mean that nothing was received: for a 503 the code, headers and body are
// all available, so a caller can still pass on the answer if it does not retry.
TEST(HtResponseRead, ServiceUnavailableIsAFailedReadWithReadableBody)
{
    corvidtest::LogCapture log(CV_LOG_ERROR);
    Exchange x("HTTP/1.1 503 Service Unavailable\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nbusy");
    EXPECT_EQ(x.read(), 0);
    EXPECT_EQ(htresponseGetReturnCode(x.response), 503);
    EXPECT_STREQ(htresponseGetHeader(x.response, "X-A"), "1");
    EXPECT_TRUE(log.contains("lib_htresponse: htresponseRead: Response code 503 received; retrying"));
    std::string body;
    EXPECT_EQ(x.body(&body), 0);
    EXPECT_EQ(body, "busy");
}

// A back end that dies inside its header block gave no answer: a failed
// read, whatever was already received.
TEST(HtResponseRead, HeaderBlockCutByEndOfInputFails)
{
    // The input ends after a complete header line, after the status line, within a header, and
    // between the CR and LF of the empty line. Even when every line received is whole, the head
    // counts as cut until the empty line has arrived.
    for (const char* bytes : {"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\n", "HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 200 OK\r\nX-A: 1", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r"}) {
        Exchange x(bytes);
        EXPECT_EQ(x.read(), 0) << bytes;
        EXPECT_EQ(htresponseGetError(x.response), HT_ERR_READ_FAILED) << bytes;
        EXPECT_EQ(streamIsClosing(x.stream), 1) << bytes;
    }
}

// The whole header block is bounded in bytes and in lines, interim answers
// and folded lines included; the peer is not read past the limit.
TEST(HtResponseRead, HeaderBlockBeyondItsLimitFails)
{
    const std::string kb(1000, 'v');
    struct Case {
        const char* name;
        std::string head;
        // Expected return of read: 1 for the head exactly at the limit, 0 for those beyond it.
        int result;
    };
    std::string manyBytes = "HTTP/1.1 200 OK\r\n";
    while (manyBytes.size() <= HT_MAX_HEAD_BYTES) manyBytes += "X-Long: " + kb + "\r\n";
    std::string manyLines = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= HT_MAX_HEAD_LINES; ++i) manyLines += "X: 1\r\n";
    std::string atLines = "HTTP/1.1 200 OK\r\n";
    // Status line, these, Content-Length and the empty line: exactly the limit.
    for (int i = 0; i < HT_MAX_HEAD_LINES - 3; ++i) atLines += "X: 1\r\n";
    // One header with very many continuation lines: counting headers instead of lines would let it
    // pass.
    std::string folded = "HTTP/1.1 200 OK\r\nX-Fold: a\r\n";
    for (int i = 0; i <= HT_MAX_HEAD_LINES; ++i) folded += " b\r\n";
    // The excess lies wholly in an interim answer whose headers are thrown away, so they must be
    // counted even though they are not stored.
    std::string interim = "HTTP/1.1 103 Early Hints\r\n";
    while (interim.size() <= HT_MAX_HEAD_BYTES) interim += "Link: " + kb + "\r\n";
    interim += "\r\nHTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {"bytes", manyBytes, 0},    {"lines", manyLines, 0},        {"linesAtTheLimit", atLines, 1},
        {"foldedLines", folded, 0}, {"interimHeaders", interim, 0},
    };
    for (const Case& c : cases) {
        // Heads expected to fail are followed by another 1,000 bytes, so input is still waiting
        // when the reader gives up. The accepted head declares an empty body and gets none.
        Exchange x(c.head + "Content-Length: 0\r\n\r\n" + std::string(c.result ? "" : kb));
        EXPECT_EQ(x.read(), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(htresponseGetError(x.response), HT_ERR_INVALID_FORMAT) << c.name;
            EXPECT_EQ(streamIsClosing(x.stream), 1) << c.name;
        }
    }
}

// Too many headers do not fail the read: the first 300 fill the slots, X-0 to X-299, and later
// ones are left out.
TEST(HtResponseRead, ExcessHeadersAreDropped)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 310; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    Exchange x(head + "Content-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    EXPECT_EQ(x.response->numHeaders, 300);
    EXPECT_NE(htresponseGetHeader(x.response, "X-299"), nullptr);
    EXPECT_EQ(htresponseGetHeader(x.response, "X-300"), nullptr);
}

TEST(HtResponseRead, CredentialHeadersAreMaskedInTheLog)
{
    corvidtest::LogCapture log(CV_LOG_TRACE);
    // The second secret stands on a continuation line, so masking must cover folded parts as well
    // as the line with the header's name.
    Exchange x("HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=secret1\r\nSet-Cookie: a=b;\r\n secret2\r\n"
               "X-Plain: visible\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    EXPECT_STREQ(htresponseGetHeader(x.response, "Set-Cookie"), "JSESSIONID=secret1");
    EXPECT_FALSE(log.contains("secret1"));
    EXPECT_FALSE(log.contains("secret2"));
    // Shows that headers are in fact logged at this level; without it the two checks above would
    // also pass on an empty log.
    EXPECT_TRUE(log.contains("visible"));
}

TEST(HtResponseRead, ReadAgainStartsFresh)
{
    // Both answers are sent back to back. The first declares an empty body, so the second read
    // starts right at the next status line.
    Exchange x("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Nope\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    ASSERT_EQ(x.read(), 1);
    EXPECT_EQ(htresponseGetReturnCode(x.response), 404);
    EXPECT_EQ(htresponseGetHeader(x.response, "X-A"), nullptr);
    // The read counter belongs to the object and is not reset with the headers and status.
    EXPECT_EQ(x.response->numReads, 2);
}

// Besides plain chunks the body has an empty line before a size, a chunk extension and a trailer
// after the last chunk. None of these may show in the data, and each chunk comes back as a block
// of its own.
TEST(HtResponseBody, Chunked)
{
    Exchange x("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\n6;ext=1\r\n world\r\n0\r\nT: "
               "1\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    std::string body;
    std::vector<int> blocks;
    EXPECT_EQ(x.body(&body, 0, &blocks), 0);
    EXPECT_EQ(body, "hello world");
    EXPECT_EQ(blocks, (std::vector<int> {5, 6}));
    EXPECT_EQ(x.response->hadError, 0);
}

TEST(HtResponseBody, ChunkLargerThanTheBufferComesInPieces)
{
    std::string data = FakeBackend::patternBody(200000);
    // Hex 30d40 is 200000. Pieces hold at most 65536 bytes, so three full ones make 196608 and the
    // last has the remaining 3392.
    Exchange x("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + data + "\r\n0\r\n\r\n");
    ASSERT_EQ(x.read(), 1);
    std::string body;
    std::vector<int> blocks;
    EXPECT_EQ(x.body(&body, 0, &blocks), 0);
    EXPECT_EQ(body, data);
    EXPECT_EQ(blocks, (std::vector<int> {65536, 65536, 65536, 3392}));
    // After the short last piece this still gives the full piece size, not the length of the block
    // read last.
    EXPECT_EQ(htresponseGetChunkLength(x.response), 65536);
}

struct BadBody {
    const char* name;
    std::string bytes;
};

class HtResponseBadBody : public ::testing::TestWithParam<BadBody> { };

// The head is sound, so read succeeds; the fault appears while the body is read. The end status,
// error type and closing mark must all report it, since the position in the stream is no longer
// known.
TEST_P(HtResponseBadBody, FailsWithReadErrorAndClosing)
{
    Exchange x(GetParam().bytes);
    ASSERT_EQ(x.read(), 1);
    std::string body;
    EXPECT_EQ(x.body(&body), -1);
    EXPECT_EQ(htresponseGetError(x.response), 1);
    EXPECT_EQ(streamIsClosing(x.stream), 1);
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// OverflowingSize is 2 to the power of 64, one more than 64 bits can hold. ClosedInsideChunk
// promises ten bytes and sends three. ClosedBeforeSize delivers its chunk whole, but without the
// closing zero chunk the end of input counts as a failure, not as the end of the body.
INSTANTIATE_TEST_SUITE_P(Cases, HtResponseBadBody,
                         ::testing::Values(BadBody {"NotHex", kChunked + "zz\r\nabc\r\n0\r\n\r\n"},
                                           BadBody {"NegativeSize", kChunked + "-5\r\nabc\r\n0\r\n\r\n"},
                                           BadBody {"OverflowingSize", kChunked + "10000000000000000\r\nabc\r\n"},
                                           BadBody {"ClosedInsideChunk", kChunked + "a\r\nabc"},
                                           BadBody {"ClosedBeforeSize", kChunked + "3\r\nabc\r\n"},
                                           BadBody {"MissingCrlfAfterData", kChunked + "3\r\nabcXY0\r\n\r\n"},
                                           BadBody {"ShorterThanLength",
                                                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}),
                         [](const ::testing::TestParamInfo<BadBody>& info) { return std::string(info.param.name); });

// With neither a length nor chunks the body ends when the peer closes, so the stream is marked as
// closing as soon as the head is read. The last call gives -1 here too, although all the data
// arrived: hadError staying 0 is what sets this apart from a failed body.
TEST(HtResponseBody, ReadToCloseInDefaultBlocks)
{
    corvidtest::LogCapture log(CV_LOG_WARN);
    std::string data = FakeBackend::patternBody(100000);
    Exchange x("HTTP/1.1 200 OK\r\n\r\n" + data);
    ASSERT_EQ(x.read(), 1);
    EXPECT_EQ(streamIsClosing(x.stream), 1);
    std::string body;
    std::vector<int> blocks;
    EXPECT_EQ(x.body(&body, 0, &blocks), -1);
    EXPECT_EQ(body, data);
    // 100000 bytes make one full default block of 65536 and a rest of 34464, the same number as in
    // the warning below.
    EXPECT_EQ(blocks, (std::vector<int> {65536, 34464}));
    EXPECT_TRUE(log.contains("Read 34464; not expected length of 65536"));
    EXPECT_EQ(x.response->hadError, 0);
}

// A block size of 4 splits ten bytes into 4, 4 and 2. The reader stops at the declared length and
// returns 0 without waiting for the peer to close.
TEST(HtResponseBody, ContentLengthInConfiguredBlocks)
{
    Exchange x("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_EQ(x.read(), 1);
    std::string body;
    std::vector<int> blocks;
    EXPECT_EQ(x.body(&body, 4, &blocks), 0);
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(blocks, (std::vector<int> {4, 4, 2}));
}

// Neither answer states a length, yet the stream is not marked as closing, unlike a 200 without
// framing: the status alone says there is no body, so the connection can be used again.
TEST(HtResponseBody, NoBodyStatuses)
{
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        Exchange x(std::string("HTTP/1.1 ") + status + "\r\n\r\n");
        ASSERT_EQ(x.read(), 1);
        EXPECT_EQ(streamIsClosing(x.stream), 0) << status;
        int len = -5;
        EXPECT_EQ(htresponseReadBody(x.response, x.stream, 0, &len), nullptr);
        EXPECT_EQ(len, 0);
    }
}

TEST(HtResponseRead, SilentBackendTimesOutInAboutTheTimeout)
{
    FakeBackend backend("silent");
    backend.setMode(FakeBackend::Mode::Silent);
    ASSERT_TRUE(backend.start());
    int fd = backend.connectClient();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setnonblock(fd), 0);
    int rtn = -1;
    // The third argument is the timeout, 1 second here against 5 in Exchange; the bounds on the
    // elapsed time below depend on it.
    DVStream* stream = openStream(fd, 0, 1, nullptr, &rtn, nullptr);
    ASSERT_NE(stream, nullptr);
    DVMemPool* pool = mpoolCreate();
    HTResponse* response = htresponseCreate(pool, 100);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(htresponseRead(response, stream), 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the read really waited instead of failing at once; the upper one
    // leaves room for a slow machine but still catches a wait that does not end.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 4.0);
    // The response reports the same error type, 1, as for a peer that closes without answering, so
    // the flag on the stream's reader is what tells a timeout apart.
    EXPECT_NE(rerror(streamGetReader(stream)) & RIO_ERR_TIMEOUT, 0);
    EXPECT_EQ(htresponseGetError(response), 1);
    destroyStream(stream);
    mpoolDestroy(pool);
}

TEST(HtResponseObject, HeaderOperations)
{
    DVMemPool* pool = mpoolCreate();
    // Three slots, so the fourth name below is turned away with 0 and the stored ones are left
    // alone.
    HTResponse* r = htresponseCreate(pool, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(htresponseSetHeader(r, "Set-Cookie", "a=1"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "X", "x"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "set-cookie", "b=2"), 1);
    EXPECT_EQ(htresponseSetHeader(r, "Full", "f"), 0);
    // The values come back in the order they were set, matched in any letter case, with a null
    // pointer after the last. A name that is not present gives a null array, not an empty one.
    char** all = htresponseGetHeaders(r, "SET-COOKIE");
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all[0], "a=1");
    EXPECT_STREQ(all[1], "b=2");
    EXPECT_EQ(all[2], nullptr);
    EXPECT_EQ(htresponseGetHeaders(r, "None"), nullptr);
    // A null value removes every header of that name, and the 2 returned is the number removed.
    // The ones left move down, so X is now at index 0.
    EXPECT_EQ(htresponseSetHeader(r, "Set-Cookie", nullptr), 2);
    EXPECT_STREQ(htresponseGetHeaderAtIndex(r, 0)->name, "X");
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 1), nullptr);
    // Index 3 equals the number of slots and so lies just past the end; it must give null, as must
    // a negative index.
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 3), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, -1), nullptr);
    EXPECT_EQ(htresponseSetAuthType(r, 2), 0);
    EXPECT_EQ(htresponseClearHeaders(r), 1);
    EXPECT_EQ(htresponseGetHeader(r, "X"), nullptr);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 0), nullptr);
    // Slots freed by a removal or a clear read as empty when used again.
    EXPECT_EQ(htresponseSetHeader(r, "A", "1"), 1);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 1), nullptr);
    EXPECT_EQ(htresponseGetHeader(r, "a"), std::string("1"));
    // Starting the object afresh must drop stored headers just as clearing them does, both by
    // index and by name.
    EXPECT_EQ(htresponseInit(r), 1);
    EXPECT_EQ(htresponseGetHeaderAtIndex(r, 0), nullptr);
    EXPECT_EQ(htresponseGetHeader(r, "A"), nullptr);
    mpoolDestroy(pool);
}

}  // namespace
