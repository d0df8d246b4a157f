// The filter's callbacks and header parser against a scripted host
// context: header lines that must not reach the back end, the request
// body handed out in pieces, chunk framing and host write failures.
#include <gtest/gtest.h>

#include <cstddef>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cv_arm.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request_info.h"
#include "fake_callbacks.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_rio.h"
#include "lib_sched.h"
#include "test_host.h"
#include "tundra5_plugin.h"

namespace {

// A host context whose operations serve a body and record what is written.
struct FakeContext {
    // Zeroed first, so the list operations stay null until offerLists() sets them.
    TSFilterContext ctx {};
    TSFilterParsedRequest parsed {};
    std::string allHeaders;
    std::string body;
    // Makes GetRequestContents return -1, the way a body read reports failure here; an empty body
    // returns 0 instead.
    bool failContents = false;
    int failWriteAt = -1;  // index of the WriteClient call that fails
    // One entry per write call, failed ones included, so the size counts attempts and the split
    // into calls stays visible; written() joins the entries.
    std::vector<std::string> writes;
    // Makes both ways of sending response headers fail: ServerSupport and SendResponseHeaderList.
    bool failSupport = false;
    unsigned int status = 0;
    std::string reason;
    // Response headers as text. The list route rebuilds the same "name: value" lines, so results
    // from either kind of host can be compared directly.
    std::string headerText;

    // The callbacks are plain function pointers, so these lambdas capture nothing and find their
    // object through serverContext. That pointer is `this`, so a FakeContext must stay at the
    // address where it was built; a copy's callbacks would still act on the original.
    FakeContext()
    {
        // The full size is claimed even while the list operations are null. A filter that looked
        // at contextSize alone would call a null pointer on the plain text host, so the pointers
        // have to be tested too.
        ctx.contextSize = sizeof ctx;
        ctx.serverContext = this;
        // Hands out the whole body at once, as a pointer into `body` with its length as the return
        // value. Cutting it into pieces is left to cb_read_body.
        ctx.GetRequestContents = [](TSFilterContext* c, char** contents, unsigned int* err) -> int {
            FakeContext* f = self(c);
            if (f->failContents) {
                *err = TS_ERR_IO;
                return -1;
            }
            *err = 0;
            *contents = f->body.data();
            return static_cast<int>(f->body.size());
        };
        ctx.WriteClient = [](TSFilterContext* c, const void* buf, unsigned int len, unsigned int,
                             unsigned int* err) -> int {
            FakeContext* f = self(c);
            // The number of calls recorded so far is the index of this one: with failWriteAt 1 the
            // first call succeeds and the second fails.
            if (static_cast<int>(f->writes.size()) == f->failWriteAt) {
                // The empty entry keeps the failed attempt in the count. Later calls get a higher
                // index and would succeed, so a caller that goes on writing after a failure shows
                // up as extra entries.
                f->writes.emplace_back();
                *err = TS_ERR_IO;
                return 0;
            }
            f->writes.emplace_back(static_cast<const char*>(buf), len);
            *err = 0;
            return 1;
        };
        ctx.ServerSupport = [](TSFilterContext* c, unsigned int type, void* data, unsigned long, unsigned long,
                               unsigned int* err) -> int {
            FakeContext* f = self(c);
            auto* h = static_cast<TSResponseHeaders*>(data);
            // Sending the response headers is the one request type supported; others fail just as
            // failSupport does.
            if (f->failSupport || type != TS_REQ_SEND_RESPONSE_HEADER) {
                *err = TS_ERR_IO;
                return 0;
            }
            f->status = h->responseCode;
            // The host may be given no reason or header text; building a std::string from a null
            // pointer is undefined, so null becomes empty.
            f->reason = h->reasonText ? h->reasonText : "";
            f->headerText = h->headerText ? h->headerText : "";
            *err = 0;
            return 1;
        };
        ctx.GetServerVariable = [](TSFilterContext* c, const char* name, void* buffer, unsigned int* size,
                                   unsigned int* err) -> int {
            FakeContext* f = self(c);
            auto it = f->vars.find(name);
            char* out = static_cast<char*>(buffer);
            // The buffer holds an empty string on failure as well, so it must have room for at
            // least one byte.
            out[0] = '\0';
            // The terminating NUL needs room too: a value of 1100 characters takes a buffer of
            // 1101 bytes. The error code tells an unknown name from a value that does not fit.
            if (it == f->vars.end() || it->second.size() + 1 > *size) {
                *err = it == f->vars.end() ? TS_ERR_INVALID_INDEX : TS_ERR_INSUFFICIENT_BUFFER;
                return 0;
            }
            memcpy(out, it->second.c_str(), it->second.size() + 1);
            *err = 0;
            return 1;
        };
        // The text is lent, not copied, and its length is the return value, so embedded NUL bytes
        // reach the parser intact.
        parsed.GetAllHeaders = [](TSFilterContext* c, char** text, unsigned int* err) -> int {
            FakeContext* f = self(c);
            *text = f->allHeaders.data();
            *err = 0;
            return static_cast<int>(f->allHeaders.size());
        };
    }
    // The list operations of a version 3 host.  A host built before them
    // has a context that ends at GetHeaderList: contextSize says so, and
    // whatever lies beyond must not be used.
    std::vector<std::pair<std::string, std::string>> fields;
    // Backing store of the list lent out by GetHeaderList. Each call rebuilds it, which ends the
    // life of the list returned before.
    std::vector<TSHeaderField> fieldList;
    // Server variables by name, the common source for GetServerVariable and GetRequestVariables.
    std::map<std::string, std::string> vars;
    TSRequestVariables record {};
    // Calls made to any of the four list operations; it must stay 0 when the context is declared
    // to end before them.
    int listCalls = 0;
    // Installs the list operations. With inContext false the pointers are set all the same but lie
    // beyond the declared end, so a filter that ignores contextSize would call them and give
    // itself away through listCalls.
    void offerLists(bool inContext)
    {
        // offsetof gives the number of bytes before GetHeaderList, which is the size of a context
        // that ends just ahead of that member.
        ctx.contextSize = inContext ? sizeof ctx : offsetof(TSFilterContext, GetHeaderList);
        ctx.GetHeaderList = [](TSFilterContext* c, const TSHeaderField** out, unsigned int* count,
                               unsigned int* err) -> int {
            FakeContext* f = self(c);
            ++f->listCalls;
            f->fieldList.clear();
            // Bound by reference because the entries keep pointers into these strings; with a copy
            // they would dangle after each round.
            for (const auto& [n, v] : f->fields)
                f->fieldList.push_back(
                    {n.c_str(), static_cast<unsigned int>(n.size()), v.c_str(), static_cast<unsigned int>(v.size())});
            *out = f->fieldList.data();
            *count = static_cast<unsigned int>(f->fieldList.size());
            *err = 0;
            return 1;
        };
        ctx.GetRequestVariables = [](TSFilterContext* c, TSRequestVariables* v, unsigned int* err) -> int {
            FakeContext* f = self(c);
            ++f->listCalls;
            // operator[] adds an empty string for an unknown name, so the filter gets "" and not
            // null. Adding to a std::map does not move its other elements, so pointers taken
            // earlier in this call stay valid.
            auto var = [f](const char* n) { return f->vars[n].c_str(); };
            v->serverName = var("SERVER_NAME");
            v->serverPort = var("SERVER_PORT");
            v->requestMethod = var("REQUEST_METHOD");
            v->remoteAddr = var("REMOTE_ADDR");
            v->remoteHost = var("REMOTE_HOST");
            v->remoteUser = var("REMOTE_USER");
            v->authType = var("AUTH_TYPE");
            v->https = var("HTTPS");
            *err = 0;
            return 1;
        };
        ctx.SendResponseHeaderList = [](TSFilterContext* c, unsigned int code, const char* reason,
                                        const TSHeaderField* list, unsigned int count, unsigned int* err) -> int {
            FakeContext* f = self(c);
            ++f->listCalls;
            if (f->failSupport) {
                *err = TS_ERR_IO;
                return 0;
            }
            f->status = code;
            f->reason = reason ? reason : "";
            f->headerText.clear();
            // Names and values are copied by their stated lengths, as the entries need not end in
            // a NUL.
            for (unsigned int i = 0; i < count; ++i)
                f->headerText += std::string(list[i].name, list[i].nameLen) + ": " +
                    std::string(list[i].value, list[i].valueLen) + "\r\n";
            f->headerText += "\r\n";
            *err = 0;
            return 1;
        };
        // Gathers all pieces into one entry of `writes`, so a chunk with its framing counts as one
        // write here, against three through WriteClient. failWriteAt then counts whole gathered
        // calls.
        ctx.WriteClientV = [](TSFilterContext* c, const TSBuffer* pieces, unsigned int count,
                              unsigned int* err) -> int {
            FakeContext* f = self(c);
            ++f->listCalls;
            std::string all;
            for (unsigned int i = 0; i < count; ++i)
                all.append(static_cast<const char*>(pieces[i].data), pieces[i].length);
            if (static_cast<int>(f->writes.size()) == f->failWriteAt) {
                f->writes.emplace_back();
                *err = TS_ERR_IO;
                return 0;
            }
            f->writes.push_back(all);
            *err = 0;
            return 1;
        };
    }
    static FakeContext* self(TSFilterContext* c) { return static_cast<FakeContext*>(c->serverContext); }
    std::string written() const
    {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
};

// A request as the pipeline holds it while the callbacks run.
struct Request {
    // The structures below point into this object and into each other, so a Request must not be
    // copied or moved; a copy would also destroy the same pool a second time.
    FakeContext host;
    TSRequestInfo ts {};
    CVRequestInfo info {};
    // The version is kept as a pointer, so the caller's string has to outlive the request; a
    // literal does.
    Request(const char* version = "HTTP/1.1")
    {
        requestInfoInit(&info);
        // The request owns its pool. Header tables that the tests create from info.pool go away
        // with it and need no release of their own.
        info.pool = mpoolCreate();
        ts.fContext = &host.ctx;
        ts.fParsedRequest = &host.parsed;
        ts.fRequest.version = version;
        // The callbacks receive just the CVRequestInfo; cbArg leads them back to the host side of
        // the request.
        info.cbArg = &ts;
    }
    ~Request() { mpoolDestroy(info.pool); }
};

// Copies names and values in table order, so the result stays usable after the pool is gone and
// comparisons also check the order.
std::vector<std::pair<std::string, std::string>> headersOf(HTRequest* r)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < r->numHeaders; ++i) out.emplace_back(r->headers[i]->name, r->headers[i]->value);
    return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A line that cannot be taken whole is dropped whole: nothing after a stray carriage return or NUL
// may turn up as a header of its own. The `remove` flag decides separately whether well-formed
// names starting with a dollar sign are kept.
TEST(TundraParseHeaders, KeepsWellFormedLinesAndDropsWhatCouldSmuggleAHeader)
{
    struct Case {
        const char* what;
        std::string text;
        int remove;
        Headers expected;
    };
    const std::string rl = "GET /app HTTP/1.1\r\n";
    // In the first case blanks before the name and before the value go, while the one after "b c"
    // stays. In the "Bogus" case the line without a colon ends at its own line feed, so the next
    // line is judged by itself and falls to the dollar rule. Texts with a NUL are built with an
    // explicit length, since construction from a plain literal would stop there.
    const std::vector<Case> cases = {
        {"plain lines, blanks around the value start",
         rl + "Host: a\r\n  X-A:\t b c \r\nX-Empty:\r\n",
         1,
         {{"Host", "a"}, {"X-A", "b c "}, {"X-Empty", ""}}},
        {"bare line feeds", rl + "A: 1\nB: 2\n", 1, {{"A", "1"}, {"B", "2"}}},
        {"dollar headers dropped when asked", rl + "$CVRA: 6.6.6.6\r\nX: y\r\n  $ZZQA: z\r\n", 1, {{"X", "y"}}},
        {"dollar headers kept otherwise", rl + "$CVRA: 6.6.6.6\r\n", 0, {{"$CVRA", "6.6.6.6"}}},
        {"a line without colon cannot swallow the next one",
         rl + "Bogus\r\n$CVRA: 6.6.6.6\r\nX: y\r\n",
         1,
         {{"X", "y"}}},
        {"a carriage return inside a line", rl + "X-A: b\r$CVRA: 6.6.6.6\r\nX: y\r\n", 1, {{"X", "y"}}},
        {"a carriage return inside a name", rl + "X\r$CVRA: 6.6.6.6\r\n", 1, {}},
        {"a NUL inside a value", rl + std::string("X-A: b\0$CVRA: 6\r\nX: y\r\n", 24), 1, {{"X", "y"}}},
        {"a NUL before a dollar name", rl + std::string("\0$CVRA: 6\r\n", 11), 1, {}},
        {"empty name", rl + ": v\r\nX: y\r\n", 1, {{"X", "y"}}},
        {"last line without line feed is incomplete", rl + "A: 1\r\nB: 2", 1, {{"A", "1"}}},
        {"request line only", rl, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DVMemPool* pool = mpoolCreate();
        HTRequest* r = htrequestCreate(pool, 50);
        ASSERT_NE(r, nullptr);
        // Dropped lines do not make the parse fail: the result is 1 even when no header is left.
        EXPECT_EQ(tundra_parse_headers(c.text.data(), static_cast<int>(c.text.size()), r, c.remove), 1);
        EXPECT_EQ(headersOf(r), c.expected);
        mpoolDestroy(pool);
    }
}

TEST(TundraParseHeaders, ADroppedLineNeverShowsACredentialInTheLog)
{
    // Two reasons to drop the Cookie line meet here: a blank before the colon and a carriage
    // return inside. The name must still be recognised as a credential header, or its value would
    // be logged.
    const std::string text = "GET / HTTP/1.1\r\nCookie : JSESSIONID=topsecret\rX: 1\r\n"
                             "Authorization: Basic c2VjcmV0\r\n";
    // 49 is the full length of the literal: 37 bytes up to the end of the first line, NUL
    // included, and 12 for the X-Odd line. Without it the string would end at the NUL.
    const std::string withNul = text + std::string("Proxy-Authorization: Basic\0cHJveHk=\r\nX-Odd: a\rb\r\n", 49);
    DVMemPool* pool = mpoolCreate();
    HTRequest* r = htrequestCreate(pool, 10);
    // Captures at debug level, so that the messages about skipped lines are there to be checked.
    corvidtest::LogCapture log(CV_LOG_DEBUG);
    EXPECT_EQ(tundra_parse_headers(withNul.data(), static_cast<int>(withNul.size()), r, 1), 1);
    // Masking concerns the log alone: the well-formed Authorization header is forwarded with its
    // value unchanged.
    EXPECT_EQ(headersOf(r), (Headers {{"Authorization", "Basic c2VjcmV0"}}));
    EXPECT_TRUE(log.contains("Skipping malformed header line 'Cookie: *****'"));
    EXPECT_TRUE(log.contains("Skipping malformed header line 'Proxy-Authorization: *****'"));
    EXPECT_FALSE(log.contains("topsecret"));
    // The part behind the NUL must not leak either, although text printed as a C string would end
    // before it.
    EXPECT_FALSE(log.contains("cHJveHk"));
    // Other dropped lines are shown, escaped, to explain the drop.
    EXPECT_TRUE(log.contains("Skipping malformed header line 'X-Odd: a"));
    mpoolDestroy(pool);
}

TEST(TundraParseHeaders, EmptyTextIsAFailure)
{
    DVMemPool* pool = mpoolCreate();
    HTRequest* r = htrequestCreate(pool, 10);
    {
        // The quiet scope covers just the call that is expected to complain.
        corvidtest::QuietLog quiet;
        EXPECT_EQ(tundra_parse_headers("", 0, r, 1), 0);
    }
    EXPECT_EQ(r->numHeaders, 0);
    mpoolDestroy(pool);
}

// Runs the parser through the callback, with the text coming from GetAllHeaders; the last argument
// 1 asks for the dollar headers to be dropped.
TEST(TundraCallbacks, GetHeadersForwardsTheClientHeaders)
{
    Request rq;
    rq.host.allHeaders = "GET / HTTP/1.1\r\nHost: h\r\n$CVRA: x\r\n";
    HTRequest* r = htrequestCreate(rq.info.pool, 10);
    EXPECT_EQ(cb_get_headers(&rq.info, r, 1), CV_RC_OK);
    EXPECT_EQ(headersOf(r), (Headers {{"Host", "h"}}));
}

// The transaction's correlator reaches the back end where the host's own
// header would have put it: after the client's headers, in place of any
// the client sent; without a started transaction the client's passes.
TEST(TundraCallbacks, GetHeadersCarryTheTransactionsCorrelatorInPlaceOfTheClients)
{
    // A replaced correlator moves to the end, whereas one that passes keeps the client's place
    // between Host and Cookie. The last two cases show that a started transaction and a non-empty
    // correlator are both needed for the replacement.
    const struct {
        const char* name;
        bool list, started;
        const char* corr;
        Headers forwarded;
    } cases[] = {
        {"text host", false, true, "00AB", {{"Host", "h"}, {"Cookie", "a=1"}, {"arm_correlator", "00AB"}}},
        {"list host", true, true, "00AB", {{"Host", "h"}, {"Cookie", "a=1"}, {"arm_correlator", "00AB"}}},
        {"not started", true, false, "00AB", {{"Host", "h"}, {"arm_correlator", "11"}, {"Cookie", "a=1"}}},
        {"no correlator", false, true, "", {{"Host", "h"}, {"arm_correlator", "11"}, {"Cookie", "a=1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request rq;
        rq.host.allHeaders = "GET / HTTP/1.1\r\nHost: h\r\narm_correlator: 11\r\nCookie: a=1\r\n";
        // The same headers are offered as text and as a list, so the expected result does not
        // depend on which route the filter takes.
        rq.host.fields = {{"Host", "h"}, {"arm_correlator", "11"}, {"Cookie", "a=1"}};
        if (c.list) rq.host.offerLists(true);
        armReqArgs_t* arm = armReqCreate();
        ASSERT_NE(arm, nullptr);
        // Set by hand in place of starting a real transaction: the callback is steered by this
        // flag and the correlator string.
        arm->tranStarted = c.started ? 1 : 0;
        snprintf(arm->curCorrString, sizeof arm->curCorrString, "%s", c.corr);
        rq.info.armArg = arm;
        HTRequest* r = htrequestCreate(rq.info.pool, 10);
        EXPECT_EQ(cb_get_headers(&rq.info, r, 1), CV_RC_OK);
        EXPECT_EQ(headersOf(r), c.forwarded);
        // Not taken from the request's pool, so it needs its own release; info.armArg must not be
        // used after this.
        armReqDestroy(arm);
    }
}

// The read position is carried from call to call within the request. Ten bytes through a four byte
// buffer give 4, 4 and 2, and then 0 with CV_RC_OK, which marks the end of the body.
TEST(TundraCallbacks, ReadBodyHandsOutTheBodyInPieces)
{
    Request rq;
    rq.host.body = "0123456789";
    std::vector<int> got;
    std::string all;
    char buf[4];
    for (int i = 0; i < 4; ++i) {
        int n = -1;
        ASSERT_EQ(cb_read_body(&rq.info, buf, sizeof buf, &n), CV_RC_OK);
        got.push_back(n);
        all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, (std::vector<int> {4, 4, 2, 0}));
    EXPECT_EQ(all, "0123456789");

    Request failing;
    failing.host.failContents = true;
    // Starts at -1 to show that the callback sets the count to 0 on failure too, so a caller does
    // not add stale bytes.
    int n = -1;
    corvidtest::QuietLog quiet;
    EXPECT_EQ(cb_read_body(&failing.info, buf, sizeof buf, &n), CV_RC_CLIENT_ERROR);
    EXPECT_EQ(n, 0);
}

TEST(TundraCallbacks, WriteBodyFramesChunksOnlyForChunkedAnswers)
{
    Request plain;
    EXPECT_EQ(cb_write_body(&plain.info, "hello", 5), CV_RC_OK);
    // An empty write succeeds and adds nothing to the output.
    EXPECT_EQ(cb_write_body(&plain.info, "", 0), CV_RC_OK);
    EXPECT_EQ(plain.host.written(), "hello");

    Request chunked;
    chunked.ts.chunkedResponse = 1;
    std::string big(300, 'x');
    EXPECT_EQ(cb_write_body(&chunked.info, "hello", 5), CV_RC_OK);
    EXPECT_EQ(cb_write_body(&chunked.info, big.data(), static_cast<int>(big.size())), CV_RC_OK);
    // The chunk size is in hexadecimal: 300 = 1*256 + 2*16 + 12, hence 12C. No closing zero-length
    // chunk is expected, as these calls write data only.
    EXPECT_EQ(chunked.host.written(), "5\r\nhello\r\n12C\r\n" + big + "\r\n");
}

TEST(TundraCallbacks, WriteBodyReportsAFailureOfAnyPartOfAChunk)
{
    corvidtest::QuietLog quiet;
    // Without a gathering write a chunk takes three calls, so each index makes a different one of
    // them fail.
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        Request rq;
        rq.ts.chunkedResponse = 1;
        rq.host.failWriteAt = failAt;
        EXPECT_EQ(cb_write_body(&rq.info, "hello", 5), CV_RC_CLIENT_ERROR);
        // Nothing is written after the failing piece.
        EXPECT_EQ(static_cast<int>(rq.host.writes.size()), failAt + 1);
    }
    Request plain;
    plain.host.failWriteAt = 0;
    EXPECT_EQ(cb_write_body(&plain.info, "x", 1), CV_RC_CLIENT_ERROR);
}

TEST(TundraCallbacks, WriteHeadersDropsServerAndUnwantedChunking)
{
    // Without a configuration chunked answers are not allowed: the
    // transfer coding is dropped and the body will go out unframed.
    Request rq;
    HTResponse* resp = htresponseCreate(rq.info.pool, 10);
    htresponseSetReturnCode(resp, 201);
    htresponseSetMessage(resp, "Created");
    htresponseSetHeader(resp, "Server", "backend/1.0");
    htresponseSetHeader(resp, "Content-Type", "text/plain");
    htresponseSetHeader(resp, "Transfer-Encoding", "chunked");
    htresponseSetHeader(resp, "Set-Cookie", "JSESSIONID=0000a:c1");
    EXPECT_EQ(cb_write_headers(&rq.info, resp), CV_RC_OK);
    EXPECT_EQ(rq.host.status, 201u);
    EXPECT_EQ(rq.host.reason, "Created");
    // The remaining headers keep their order, and an empty line ends the block. Server and
    // Transfer-Encoding are both gone.
    EXPECT_EQ(rq.host.headerText, "Content-Type: text/plain\r\nSet-Cookie: JSESSIONID=0000a:c1\r\n\r\n");
    // The flag has to agree with the headers sent: with Transfer-Encoding dropped, framed chunks
    // would reach the client as part of the body.
    EXPECT_EQ(rq.ts.chunkedResponse, 0);

    Request failing;
    // A host that refuses the headers is reported as a client error, like a failed body write.
    failing.host.failSupport = true;
    HTResponse* r2 = htresponseCreate(failing.info.pool, 10);
    htresponseSetReturnCode(r2, 200);
    corvidtest::QuietLog quiet;
    EXPECT_EQ(cb_write_headers(&failing.info, r2), CV_RC_CLIENT_ERROR);
}

// The same request and answer through a host without the list operations,
// a host whose context ends before them (anything beyond must be left
// alone) and a host with them: the back end and the client see the same.
TEST(TundraListHost, ListsAreUsedOnlyWhenTheHostsContextHasThemAndChangeNothing)
{
    // With 1100 characters REMOTE_USER must come out as missing, not cut short, whichever way the
    // variables are fetched; a shortened name could be that of another user.
    const std::string longValue(1100, 'u');  // longer than a variable is taken
    // What the back end and the client would see, copied into strings because the request and its
    // pool end with each round.
    struct Outcome {
        Headers forwarded;
        std::string headerText;
        std::string body;
        std::string remoteAddr, serverName, scheme;
        bool remoteUser;
    };
    const struct {
        const char* name;
        // `offer` installs the list operations; `inContext` says whether the declared context size
        // covers them. The middle host has the pointers but must be treated like the first.
        bool offer, inContext;
    } hosts[] = {{"text host", false, false}, {"host built before the lists", true, false}, {"list host", true, true}};
    std::vector<Outcome> outcomes;
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.name);
        Request rq;
        rq.host.allHeaders = "GET / HTTP/1.1\r\nHost: h\r\n$CVRA: x\r\nCookie: a=1\r\n";
        rq.host.fields = {{"Host", "h"}, {"$CVRA", "x"}, {"Cookie", "a=1"}};
        rq.host.vars = {{"REMOTE_ADDR", "10.1.2.3"}, {"REMOTE_HOST", ""},      {"SERVER_NAME", "www.example"},
                        {"SERVER_PORT", "8080"},     {"HTTPS", "ON"},          {"REMOTE_USER", longValue},
                        {"AUTH_TYPE", ""},           {"REQUEST_METHOD", "GET"}};
        if (h.offer) rq.host.offerLists(h.inContext);
        // The host side comes first: variables and list operations are in place before the filter
        // loads them, and cb_get_extended_info follows.
        tundraLoadVariables(&rq.ts);

        Outcome o;
        HTRequest* r = htrequestCreate(rq.info.pool, 10);
        ASSERT_EQ(cb_get_headers(&rq.info, r, 1), CV_RC_OK);
        o.forwarded = headersOf(r);
        ASSERT_EQ(cb_get_extended_info(&rq.info), CV_RC_OK);
        const CVExtendedRequestInfo& ext = rq.info.extReqInfo;
        o.remoteAddr = ext.remoteAddr ? ext.remoteAddr : "(null)";
        o.serverName = ext.serverName ? ext.serverName : "(null)";
        o.scheme = ext.scheme ? ext.scheme : "(null)";
        o.remoteUser = ext.remoteUser != nullptr;
        // REMOTE_HOST is empty in this setup, so the client's address takes its place.
        EXPECT_STREQ(ext.remoteHost, "10.1.2.3");

        HTResponse* resp = htresponseCreate(rq.info.pool, 50);
        htresponseSetReturnCode(resp, 200);
        htresponseSetMessage(resp, "OK");
        htresponseSetHeader(resp, "Server", "backend/1.0");
        for (int i = 0; i < 40; ++i)  // more than fit the filter's stack list
            htresponseSetHeader(resp, ("X-R" + std::to_string(i)).c_str(), "v");
        ASSERT_EQ(cb_write_headers(&rq.info, resp), CV_RC_OK);
        o.headerText = rq.host.headerText;
        // Set by hand, as cb_write_headers does not allow chunking without a configuration; the
        // body write below is then framed.
        rq.ts.chunkedResponse = 1;
        ASSERT_EQ(cb_write_body(&rq.info, "hello", 5), CV_RC_OK);
        o.body = rq.host.written();
        // One write for a chunk with its framing where the host gathers.
        EXPECT_EQ(rq.host.writes.size(), h.inContext ? 1u : 3u);
        // The middle host is the telling one: its list operations would work if called, so a count
        // of 0 shows that the context size was respected.
        EXPECT_EQ(rq.host.listCalls > 0, h.inContext);
        outcomes.push_back(o);
    }
    // An ASSERT inside the loop would leave the test early; past this point all three indexes
    // exist.
    ASSERT_EQ(outcomes.size(), 3u);
    // The text host is checked against fixed values and then serves as the reference for the other
    // two, so that all three cannot agree on a wrong result unnoticed.
    EXPECT_EQ(outcomes[0].forwarded, (Headers {{"Host", "h"}, {"Cookie", "a=1"}}));
    EXPECT_EQ(outcomes[0].remoteAddr, "10.1.2.3");
    EXPECT_EQ(outcomes[0].serverName, "www.example");
    EXPECT_EQ(outcomes[0].scheme, "HTTPS");
    EXPECT_FALSE(outcomes[0].remoteUser);
    EXPECT_EQ(outcomes[0].headerText.find("Server:"), std::string::npos);
    EXPECT_EQ(outcomes[0].body, "5\r\nhello\r\n");
    for (size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(hosts[i].name);
        EXPECT_EQ(outcomes[i].forwarded, outcomes[0].forwarded);
        EXPECT_EQ(outcomes[i].headerText, outcomes[0].headerText);
        EXPECT_EQ(outcomes[i].body, outcomes[0].body);
        EXPECT_EQ(outcomes[i].remoteAddr, outcomes[0].remoteAddr);
        EXPECT_EQ(outcomes[i].serverName, outcomes[0].serverName);
        EXPECT_EQ(outcomes[i].scheme, outcomes[0].scheme);
        EXPECT_EQ(outcomes[i].remoteUser, outcomes[0].remoteUser);
    }
}

// Entries of the host's list are held to what a header line could carry:
// nothing in a name or value may end it early or start another header.
TEST(TundraListHost, EntriesThatCouldCarryASecondHeaderAreDropped)
{
    // Lengths are passed explicitly because some entries contain NUL bytes, which strlen would
    // take for the end.
    auto field = [](const char* name, size_t nameLen, const char* value, size_t valueLen) {
        return TSHeaderField {name, static_cast<unsigned int>(nameLen), value, static_cast<unsigned int>(valueLen)};
    };
    // An array and not a pointer, so that sizeof counts the bytes behind the NUL; the -1 below
    // leaves out the terminator.
    const char nulName[] = "X\0$CVRA";
    const char nulValue[] = "b\0$CVRA: 6";
    // A colon inside a name is refused as well: written out as a line, "Bad:Name" would read as a
    // header named "Bad". The last entry shows that a value's leading blanks go and trailing ones
    // stay, as with parsed lines.
    const std::vector<TSHeaderField> list = {
        field("Host", 4, "h", 1),
        field("X-A", 3, "b\r\n$CVRA: 6", 11),
        field("X\n$CVRA", 7, "6", 1),
        field(nulName, sizeof nulName - 1, "6", 1),
        field("X-B", 3, nulValue, sizeof nulValue - 1),
        field("Bad:Name", 8, "v", 1),
        field("", 0, "v", 1),
        field("$ZZQA", 5, "z", 1),
        field("Cookie", 6, "JSESSIONID=topsecret\r", 21),
        field("X-C", 3, "  c ", 4),
    };
    DVMemPool* pool = mpoolCreate();
    HTRequest* r = htrequestCreate(pool, 20);
    corvidtest::LogCapture log(CV_LOG_DEBUG);
    EXPECT_EQ(tundra_add_header_list(list.data(), static_cast<unsigned int>(list.size()), r, 1), 1);
    EXPECT_EQ(headersOf(r), (Headers {{"Host", "h"}, {"X-C", "c "}}));
    EXPECT_TRUE(log.contains("Skipping malformed header line 'Cookie: *****'"));
    EXPECT_FALSE(log.contains("topsecret"));
    // The dollar name is well formed and goes because removal was asked for, so it is logged with
    // a different message from the malformed ones.
    EXPECT_TRUE(log.contains("Skipping header name '$ZZQA'"));
    mpoolDestroy(pool);
}

TEST(TundraCallbacks, ResultCodesMapToHostVerdicts)
{
    // Three verdicts are used: 1 for success, 0 for the two codes where the filter did not take
    // the request, and 3 for every failure listed.
    const std::vector<std::pair<int, unsigned int>> cases = {
        {CV_RC_OK, 1},
        {CV_RC_NOT_HANDLED, 0},
        {CV_RC_NO_ROUTE, 0},
        {CV_RC_SERVER_BUSY, 3},
        {CV_RC_POST_TOO_LARGE, 3},
        {CV_RC_SERVER_IO_ERROR, 3},
        {CV_RC_UNTRUSTED_PROXY, 3},
        {CV_RC_TIMED_OUT, 3},
        {CV_RC_TIMED_OUT_MARK_DOWN, 3},
        {CV_RC_CLIENT_ERROR, 3},
        {CV_RC_SERVER_FAILED, 3},
        {CV_RC_BAD_REQUEST, 3},
    };
    for (const auto& [rc, verdict] : cases) EXPECT_EQ(tundraMapResult(rc), verdict) << "rc " << rc;
}

TEST(TundraCallbacks, EventsOutsideTheRequestPathLeaveTheRequestAlone)
{
    TSFilterContext ctx {};
    int marker = 0;
    // Points at a local variable, so the filter must merely clear the pointer for a raw request;
    // releasing what it points to would break here.
    ctx.privateContext = &marker;
    EXPECT_EQ(HttpFilterProc(&ctx, TS_NOTIFY_RAW_REQUEST, nullptr), 0u);
    EXPECT_EQ(ctx.privateContext, nullptr);
    // 64 stands in this list as a plain number next to the named events, and it is passed over in
    // the same way.
    for (unsigned int ev : {TS_NOTIFY_AUTHENTICATE, TS_NOTIFY_USERNAME_LIST, TS_NOTIFY_MAP_URL, 64u})
        EXPECT_EQ(HttpFilterProc(&ctx, ev, nullptr), 0u) << ev;
    // The private context is null by now, so the end of a request has to cope with there being no
    // request data.
    EXPECT_EQ(HttpFilterProc(&ctx, TS_NOTIFY_END_REQUEST, nullptr), 0u);
}

// The host service of a version 3 host: taken only when complete; the
// pipeline's waits, blocking work and yields then go through it, and an
// unusable one restores the defaults.
int serviceWaits = 0, serviceRuns = 0, serviceYields = 0, serviceCloses = 0;
TSHostService fullService()
{
    TSHostService hs {};
    hs.size = sizeof hs;
    hs.WaitFd = [](int fd, int events, long ms) {
        ++serviceWaits;
        // Polls directly. rioWaitFd goes through the installed service, so calling it here would
        // lead back into this function without end.
        return rioPollFd(fd, events, ms);
    };
    hs.RunBlocking = [](int (*fn)(void*), void* arg) {
        ++serviceRuns;
        return fn(arg);
    };
    hs.Yield = [] { ++serviceYields; };
    // One loop with index 0, in keeping with loopCount 1.
    hs.LoopIndex = [] { return 0; };
    hs.loopCount = 1;
    // 0 says that no event is latched, which differs from the -1 that rioFdEvents gives when the
    // host has no such function.
    hs.FdEvents = [](int) { return 0; };
    hs.FdClosing = [](int) { ++serviceCloses; };
    return hs;
}

TEST(TundraHostService, TakenOnlyWhenComplete)
{
    TSHostService full = fullService();
    TSHostService shortRecord = full;
    // Ends just before loopCount, so the record is refused although the functions ahead of that
    // member are set.
    shortRecord.size = offsetof(TSHostService, loopCount);
    // A host that has the service without the descriptor members.
    TSHostService olderHost = full;
    olderHost.size = offsetof(TSHostService, FdEvents);
    TSHostService noYield = full;
    // The size is right but one required function is missing: size and pointers are both checked.
    noYield.Yield = nullptr;
    const struct {
        const char* name;
        const TSHostService* hs;
        // Expected return value: 0 for refused, 1 for taken without the descriptor members, 2 for
        // taken with them.
        int taken;
    } cases[] = {{"none", nullptr, 0},
                 {"short", &shortRecord, 0},
                 {"no yield", &noYield, 0},
                 {"older host", &olderHost, 1},
                 {"full", &full, 2}};
    // A fresh socket pair is writable at once, so the wait below returns POLLOUT without using its
    // 100 ms, with or without the service.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serviceWaits = serviceRuns = serviceYields = serviceCloses = 0;
        EXPECT_EQ(tundraUseHostService(c.hs), c.taken);
        EXPECT_EQ(rioWaitFd(sv[0], POLLOUT, 100), POLLOUT);
        // Getting sv[1] back shows that both the argument and the function's result pass through
        // unchanged on either route.
        EXPECT_EQ(schedRunBlocking([](void* a) { return *static_cast<int*>(a); }, &sv[1]), sv[1]);
        schedYield();
        // Both taken results, 1 and 2, use the service for waits, blocking work and yields; the
        // cases differ only in the descriptor members.
        const int used = c.taken > 0 ? 1 : 0;
        EXPECT_EQ(serviceWaits, used);
        EXPECT_EQ(serviceRuns, used);
        EXPECT_EQ(serviceYields, used);
        // Latched readiness and close notices only from a host that has them.
        EXPECT_EQ(rioFdEvents(sv[0]), c.taken == 2 ? 0 : -1);
        // rioCloseFd really closes its descriptor, so a duplicate is given up and sv[0] stays open
        // for the next case.
        int spare = dup(sv[0]);
        ASSERT_GE(spare, 0);
        EXPECT_EQ(rioCloseFd(spare), 0);
        EXPECT_EQ(serviceCloses, c.taken == 2 ? 1 : 0);
    }
    // The service is set for the whole process, not per request; without this, tests that run
    // later would still go through the counting functions.
    tundraUseHostService(nullptr);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
