// cv_esi: ESI's settings from the configuration's properties, the log
// level mapping, and the callbacks over real pipeline requests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cv_config.h"
#include "cv_esi.h"
#include "cv_property.h"
#include "cv_request.h"
#include "esi.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "fake_callbacks.h"
#include "lib_htclient.h"
#include "lib_stream.h"
#include "select_test_util.h"

namespace {

using Props = std::vector<std::pair<const char*, const char*>>;

// A configuration with the properties in file order.
struct ConfigWith {
    // Adds one property per pair in the given order, so a name listed twice becomes two separate
    // properties. The pointers are also kept in owned for the destructor.
    explicit ConfigWith(const Props& props)
    {
        config = configCreate();
        for (const auto& [n, v] : props) {
            CVProperty* p = propertyCreate();
            propertySetName(p, n);
            propertySetValue(p, v);
            configAddProperty(config, p);
            owned.push_back(p);
        }
    }
    // The config goes first, then the properties one by one from owned, so the test does not
    // depend on the config to release them.
    ~ConfigWith()
    {
        configDestroy(config, 0);
        for (CVProperty* p : owned) propertyDestroy(p);
    }
    CVConfig* config;
    std::vector<CVProperty*> owned;
};

// The defaults are the settings expected from an empty configuration, and a row of the table names
// just the fields that differ. Designated initializers must follow the order of declaration here,
// so reordering the fields breaks the rows.
struct Expect {
    bool enabled = true;
    const char* name = "CV-ESI";
    int depth = 10;
    // The property is given in units of 1024 bytes: 2048 becomes 2048 * 1024 = 2097152. The value
    // 3000000 would give 3072000000, above INT_MAX, so INT_MAX is expected instead.
    long cacheBytes = 1048576;
    int monitor = 0;
    int passCookies = 0;
    int cacheidFull = 0;
    int rulesEntries = ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES;
    // A null here means the log is not checked for that row, not that the log must be empty.
    const char* logged = nullptr;
};

// Runs esiInitialize over one configuration per row and reads the result back through the getters
// of the ESI modules. The settings outlive a row, so a row that expects defaults after one that
// changed them also shows that esiInitialize sets them anew: the name is "CV-ESI" again right
// after the "edge-1" row.
TEST(CvEsi, InitializeReadsTheProperties)
{
    // Property names match without regard to case, and so do the words true and false. Numbers are
    // read up to the first character that is not a digit, so "3x" gives 3 and "lots" gives 0.
    struct Case {
        Props props;
        Expect e;
    } cases[] = {
        {{}, {}},
        {{{"esiEnable", "TRUE"}}, {}},
        {{{"ESIENABLE", "false"}}, {.enabled = false}},
        {{{"esiEnable", "yes"}},
         {.enabled = false, .logged = "value for 'esiEnable' must be 'true' or 'false' ... ESI disabled"}},
        {{{"esiMaxCacheSize", "2048"}}, {.cacheBytes = 2097152}},
        {{{"esiMaxCacheSize", "lots"}}, {.cacheBytes = 0}},
        {{{"esiMaxCacheSize", "3000000"}},
         {.cacheBytes = INT_MAX, .logged = "cv_esi: esiInitialize: esiMaxCacheSize '3000000' is too large"}},
        {{{"esiMaxCacheSize", "99999999999999999999999"}}, {.cacheBytes = INT_MAX}},
        {{{"esiDeviceName", "edge-1"}, {"esiMaxIncludeDepth", "3x"}}, {.name = "edge-1", .depth = 3}},
        {{{"esiMaxIncludeDepth", "3"}, {"esiMaxIncludeDepth", "5"}}, {.depth = 5}},  // the last one wins
        {{{"esiInvalidationMonitor", "True"}, {"esiEnableToPassCookies", "TRUE"}, {"esiCacheidFull", "true"}},
         {.monitor = 1, .passCookies = 1, .cacheidFull = 1}},
        {{{"esiCacheidFull", "1"}}, {.logged = "esiCacheidFull defaulting to False"}},
        {{{"esiEnableToPassCookies", "on"}}, {.logged = "value for 'esiEnableToPassCookies' must be"}},
        {{{"esiInvalidationMonitor", "on"}}, {.logged = "disabling invalidation monitor"}},
        {{{"esiMaxRulesCacheEntries", "50"}}, {.rulesEntries = 50}},
        {{{"esiMaxRulesCacheEntries", "-3"}}, {.logged = "value for 'esiMaxRulesCacheEntries' must be"}},
    };
    for (const Case& c : cases) {
        // The capture has to exist before esiInitialize runs, because the messages are written
        // during that call.
        corvidtest::LogCapture log(CV_LOG_TRACE);
        ConfigWith cfg(c.props);
        // A null handler is how esiInitialize reports that ESI is disabled.
        CVRequestHandler h = esiInitialize(cfg.config, CV_LOG_ERROR);
        const std::string where = c.props.empty() ? "(none)" : std::string(c.props[0].first) + "=" + c.props[0].second;
        EXPECT_EQ(h != nullptr, c.e.enabled) << where;
        if (c.e.logged) {
            EXPECT_TRUE(log.contains(c.e.logged)) << where << "\n" << log.text();
        }
        // A row with ESI disabled ends here; its expected settings are just the defaults of Expect
        // and say nothing about the getters.
        if (!c.e.enabled) continue;
        EXPECT_STREQ(esiGetMyName(), c.e.name) << where;
        EXPECT_EQ(esiGetMaxIncludeDepth(), c.e.depth) << where;
        EXPECT_EQ(esiResponseGetMaxSize(), c.e.cacheBytes) << where;
        EXPECT_EQ(esiMonitorIsEnabled(), c.e.monitor) << where;
        EXPECT_EQ(esiResponseGetEnableToPassCookies(), c.e.passCookies) << where;
        EXPECT_EQ(esiCacheidUrlFull(), c.e.cacheidFull) << where;
        EXPECT_EQ(esiRulesGetCache()->maxEntries, c.e.rulesEntries) << where;
    }
}

// Checks the mapping function alone first, then its effect through esiInitialize on the stored
// level _esiLogLevel.
TEST(CvEsi, CoreLogLevelMapsToTheEsiLevel)
{
    // The last two rows are values outside the known levels: both fall back to 1, the level for
    // errors, and are reported as not valid.
    struct Case {
        int core;
        int esi;
        bool valid;
    } cases[] = {{CV_LOG_UNCOND, 1, true}, {CV_LOG_ERROR, 1, true},
                 {CV_LOG_WARN, 2, true},   {CV_LOG_STATS, 3, true},
                 {CV_LOG_DETAIL, 4, true}, {CV_LOG_DEBUG, 5, true},
                 {CV_LOG_TRACE, 6, true},  {CV_NO_LOG, 0, true},
                 {99, 1, false},           {0, 1, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails the check.
        bool valid = !c.valid;
        EXPECT_EQ(esiLogLevelFor(c.core, &valid), c.esi) << c.core;
        EXPECT_EQ(valid, c.valid) << c.core;
    }
    {
        // The inner block ends this capture and its configuration before the next pair is made.
        corvidtest::LogCapture log(CV_LOG_TRACE);
        ConfigWith cfg({});
        esiInitialize(cfg.config, static_cast<CVLogLevel>(99));
        EXPECT_TRUE(log.contains("cv_esi: esiInitialize: invalid log value 99 ... assuming ERROR"));
        EXPECT_EQ(_esiLogLevel.load(), 1);
    }
    // Level 42: ESI writes nothing at all, even to a log that takes everything.
    corvidtest::LogCapture log(CV_LOG_TRACE);
    ConfigWith cfg({});
    ASSERT_NE(esiInitialize(cfg.config, CV_NO_LOG), nullptr);
    EXPECT_EQ(_esiLogLevel.load(), 0);
    // Drops what esiInitialize itself may have written, so the check below covers just the two
    // calls that follow.
    log.clear();
    esiParseDate("not a date");
    esiRulesInit();
    EXPECT_EQ(log.text().find("ESI: "), std::string::npos) << log.text();
}

// A pipeline request with its own pool and HTTP client.
struct PipelineRequest {
    // The order matters: the pool must exist before the client, which is created from it. Zeroing
    // req makes pointers such as affinityCookie and pinnedServer start as null. Since req points
    // at the info member of the same object, a copied or moved PipelineRequest would refer to the
    // wrong info.
    PipelineRequest()
    {
        requestInfoInit(&info);
        info.pool = mpoolCreate();
        memset(&req, 0, sizeof req);
        req.reqInfo = &info;
        req.client = htclientCreate(info.pool, 64);
    }
    // Destroying the pool is the whole clean-up, so nothing taken from it, such as the client or a
    // duplicated cookie name, may be used after this object ends.
    ~PipelineRequest() { mpoolDestroy(info.pool); }
    HTRequest* out() { return htclientGetRequest(req.client); }
    CVRequestInfo info;
    CVRequest req;
};

// Fills one request with values that must be carried over and one header that must not, then
// compares the copy field by field.
TEST(CvEsi, CopyReqCopiesRoutingPrivateHeadersAndAffinityIntoTheCopy)
{
    corvidtest::LogCapture log(CV_LOG_ERROR);
    PipelineRequest src, dst;
    src.info.time = 12345;
    // Made-up addresses serve as group pointers: they are compared but must not be dereferenced,
    // so copyReq may copy just the pointer values.
    src.req.serverGroup = reinterpret_cast<CVServerGroup*>(0x10);
    src.req.vhostGroup = reinterpret_cast<CVVhostGroup*>(0x20);
    htrequestSetHeader(src.out(), "Host", "app.example");
    htrequestSetHeader(src.out(), "$CVRA", "10.0.0.1");
    htrequestSetHeader(src.out(), "_CV_HAPRT_WLMVERSION", "v7");
    htrequestSetHeader(src.out(), "X-Other", "not copied");
    src.req.affinityCookie = mpoolStrdup(src.info.pool, "JSESSIONID");
    ASSERT_EQ(copyReq(&src.req, &dst.req), 0);
    EXPECT_EQ(dst.info.time, 12345);
    EXPECT_EQ(dst.req.serverGroup, src.req.serverGroup);
    EXPECT_EQ(dst.req.vhostGroup, src.req.vhostGroup);
    EXPECT_STREQ(htrequestGetHeader(dst.out(), "Host"), "app.example");
    EXPECT_STREQ(htrequestGetHeader(dst.out(), "$CVRA"), "10.0.0.1");
    EXPECT_STREQ(htrequestGetHeader(dst.out(), "_CV_HAPRT_WLMVERSION"), "v7");
    EXPECT_EQ(htrequestGetHeader(dst.out(), "X-Other"), nullptr);
    // A private header missing from the source must stay missing in the copy, not appear with an
    // empty value.
    EXPECT_EQ(htrequestGetHeader(dst.out(), "$CVRH"), nullptr);
    ASSERT_NE(dst.req.affinityCookie, nullptr);
    EXPECT_NE(dst.req.affinityCookie, src.req.affinityCookie);  // its own copy
    EXPECT_STREQ(dst.req.affinityCookie, "JSESSIONID");
    // The source has no affinityURL, since its constructor zeroed it, and null must stay null in
    // the copy.
    EXPECT_EQ(dst.req.affinityURL, nullptr);
}

// Drives the callback table the way ESI does, with the pipeline request as the opaque first
// argument, and checks cookies, method, headers, response headers and body writing in turn.
TEST(CvEsi, CallbacksOverThePipelineRequest)
{
    ESI_CallBacks* cb = esiGetCallBacks();
    PipelineRequest p;
    htrequestSetHeader(p.out(), "Cookie", "user=ann; theme=dark");
    // A second Cookie header, with the name in other case, shows that lookups go over both headers
    // and ignore case: getCookie returns the first match, ann, while getCookieCount finds 2.
    htrequestSetHeader(p.out(), "Cookie", "USER=bob");
    EXPECT_STREQ(cb->request.getCookie(&p.req, "user"), "ann");
    EXPECT_STREQ(cb->request.getCookie(&p.req, "theme"), "dark");
    // A cookie name must match as a whole: "them" is a prefix of "theme" and still finds nothing.
    EXPECT_EQ(cb->request.getCookie(&p.req, "them"), nullptr);
    EXPECT_EQ(cb->request.getCookieCount(&p.req, "user"), 2);
    EXPECT_EQ(cb->request.getCookieCount(&p.req, "theme"), 1);
    EXPECT_EQ(cb->request.getCookieCount(&p.req, "the"), 0);

    EXPECT_EQ(cb->request.setMethod(&p.req, "POST"), 0);
    EXPECT_STREQ(cb->request.getMethod(&p.req), "POST");
    EXPECT_EQ(cb->request.setHeader(&p.req, "X-A", "1"), 0);
    EXPECT_STREQ(cb->request.getHeader(&p.req, "x-a"), "1");
    // A null value removes the header, which the following lookup confirms.
    EXPECT_EQ(cb->request.setHeader(&p.req, "X-A", nullptr), 0);
    EXPECT_EQ(cb->request.getHeader(&p.req, "X-A"), nullptr);

    HTResponse* resp = htclientGetResponse(p.req.client);
    htresponseSetHeader(resp, "A", "1");
    htresponseSetHeader(resp, "B", "2");
    const char* value = nullptr;
    // Indexes start at 0, so 1 is the second header, B, and 2 is past the end and gives null. The
    // name is returned and the value comes back through the pointer.
    EXPECT_STREQ(cb->response.getHeaderAtIndex(&p.req, 1, &value), "B");
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(cb->response.getHeaderAtIndex(&p.req, 2, &value), nullptr);

    // HEAD reads no body; no stream means nothing to kill.
    p.info.method = const_cast<char*>("head");
    // Starts at 99 so that the check after the call can tell an untouched length from one set to
    // 0. The method is given in lower case and must still count as HEAD.
    int len = 99;
    EXPECT_EQ(cb->response.readBody(&p.req, &len), nullptr);
    EXPECT_EQ(len, 99);
    EXPECT_EQ(cb->response.killsocket(&p.req), 0);

    // A client that cannot be written to is not an ESI failure.
    corvidtest::FakeHost host;
    p.info.cbArg = &host;
    // The host's code 7 is turned into 0, while the 3 set below is passed on unchanged.
    host.writeBodyRc = 7;
    EXPECT_EQ(cb->response.writeBody(&p.req, "x", 1), 0);
    host.writeBodyRc = 3;
    EXPECT_EQ(cb->response.writeBody(&p.req, "x", 1), 3);
    // The host would still return 3, so -1 shows that a negative length is refused by the callback
    // itself.
    EXPECT_EQ(cb->response.writeBody(&p.req, "x", -1), -1);
}

// The one-pass facts and the header added without a duplicate search give
// what the lookups by name and setHeader give, over the same headers.
TEST(CvEsi, FactsAndAddedHeaderAgreeWithLookupsByName)
{
    using Hs = std::vector<std::pair<const char*, const char*>>;
    // The rows mix upper and lower case, repeat a header name and add unrelated headers, so that
    // the single pass has to recognise the same names as the lookups do.
    const Hs cases[] = {
        {{"Host", "a"}, {"$CVRA", "1.2.3.4"}, {"Accept", "*/*"}},
        {{"transfer-encoding", "gzip"}, {"Transfer-Encoding", "chunked"}, {"If-Modified-Since", "x"}},
        {{"If-None-Match", "\"x\""}},
        {{"IF-MATCH", "\"y\""}, {"Transfer-Encoding", "chunked"}},
        {{"Surrogate-Capability", "other=\"ESI/1.0\""}, {"X-Long-Header-Name-Of-Twenty", "v"}},
    };
    ESI_CallBacks* cb = esiGetCallBacks();
    const char* caps = "CV-ESI=\"ESI/1.0+\"";
    for (const Hs& hs : cases) {
        SCOPED_TRACE(hs.front().first);
        // Two requests with the same headers: added goes through getRequestFacts and addHeader,
        // set through getHeader and setHeader, and the results are compared.
        PipelineRequest added, set;
        for (const auto& [n, v] : hs) {
            htrequestSetHeader(added.out(), n, v);
            htrequestSetHeader(set.out(), n, v);
        }
        added.info.encodedUri = const_cast<char*>("/p");
        added.info.queryString = const_cast<char*>("a=1");
        htrequestSetContentLength(added.out(), 7);
        ESI_RequestFacts f {};
        ASSERT_EQ(cb->request.getRequestFacts(&added.req, &f), 0);
        EXPECT_EQ(f.contentLength, 7);
        auto lookup = [&](const char* name) { return cb->request.getHeader(&set.req, name); };
        // The facts are treated as flags: whatever nonzero value is stored counts as true, and
        // either of the two conditional headers is enough.
        EXPECT_EQ(f.conditional != 0, lookup("If-Match") || lookup("If-None-Match"));
        EXPECT_EQ(f.transferEncoding != 0, lookup("Transfer-Encoding") != nullptr);
        EXPECT_EQ(f.capability != 0, lookup("Surrogate-Capability") != nullptr);
        // EXPECT_EQ on character pointers compares addresses, so the facts must hold the very
        // pointer that the callback returns, not a copy of the text.
        EXPECT_EQ(f.url, cb->request.getURL(&added.req));
        EXPECT_EQ(f.queryString, cb->request.getQueryString(&added.req));
        EXPECT_EQ(f.contentLength, cb->request.getContentLength(&added.req));
        EXPECT_EQ(f.hasStream, cb->request.hasStream(&added.req));
        // addHeader makes no search for duplicates, so it may be called just when the facts say
        // the header is not there yet.
        if (f.capability) continue;
        // The 20 is the length of "Surrogate-Capability" without its terminator: 9 + 1 + 10.
        ASSERT_EQ(cb->request.addHeader(&added.req, "Surrogate-Capability", 20, caps, strlen(caps)), 0);
        ASSERT_EQ(cb->request.setHeader(&set.req, "Surrogate-Capability", caps), 0);
        HTRequest* a = added.out();
        HTRequest* b = set.out();
        ASSERT_EQ(a->numHeaders, b->numHeaders);
        for (int i = 0; i < a->numHeaders; ++i) {
            EXPECT_STREQ(a->headers[i]->name, b->headers[i]->name);
            EXPECT_STREQ(a->headers[i]->value, b->headers[i]->value);
            // The stored key must agree too, or a header added this way could differ from one set
            // by name although its text is the same.
            EXPECT_EQ(a->headers[i]->nameKey, b->headers[i]->nameKey);
        }
    }
    // A request without room for another header refuses it, as setHeader does.
    PipelineRequest full;
    HTRequest* out = full.out();
    // Names built from the current count differ from one another, so each call brings a new header
    // and the loop reaches maxHeaders.
    while (out->numHeaders < out->maxHeaders)
        htrequestSetHeader(out, ("X-" + std::to_string(out->numHeaders)).c_str(), "v");
    EXPECT_NE(cb->request.addHeader(&full.req, "Surrogate-Capability", 20, caps, strlen(caps)), 0);
    // A refused header must leave no trace in the request.
    EXPECT_EQ(cb->request.getHeader(&full.req, "Surrogate-Capability"), nullptr);

    // The answer's Surrogate-Control, whatever its case.
    PipelineRequest p;
    HTResponse* resp = htclientGetResponse(p.req.client);
    ESI_ResponseFacts rf {};
    htresponseSetHeader(resp, "Content-Length", "5");
    ASSERT_EQ(cb->response.getResponseFacts(&p.req, &rf), 0);
    EXPECT_EQ(rf.surrogateControl, nullptr);
    htresponseSetHeader(resp, "surrogate-control", "content=\"ESI/1.0\"");
    ASSERT_EQ(cb->response.getResponseFacts(&p.req, &rf), 0);
    EXPECT_STREQ(rf.surrogateControl, "content=\"ESI/1.0\"");
}

// A back-end connection over a socket pair: the test writes the server's side.
struct BackendPair {
    // sv[0] is handed to the stream, and sv[1] stays with the test as the server's end.
    BackendPair()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int rtn = 0;
        stream = openStream(sv[0], 0, 2, nullptr, &rtn, nullptr);
    }
    ~BackendPair()
    {
        // Closes the test's end alone, and just when serve has not done so already; sv[0] was
        // given to the stream.
        if (sv[1] >= 0) close(sv[1]);
    }
    // Writes the answer in one go, and the optional close is what the reader sees as the end of
    // the connection. An ASSERT leaves just this function, not the calling test.
    void serve(const std::string& bytes, bool thenClose)
    {
        ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (thenClose) {
            close(sv[1]);
            // Marks the descriptor as closed. Its number may be reused by the system, and a second
            // close in the destructor could then hit something else.
            sv[1] = -1;
        }
    }
    int sv[2] = {-1, -1};
    DVStream* stream = nullptr;
};

// A body that breaks off is reported (length -1) and its connection is
// never pooled; a complete one ends with length 0.
TEST(CvEsi, ReadBodyReportsABodyThatBreaksOff)
{
    corvidtest::LogCapture log(CV_LOG_ERROR);
    ESI_CallBacks* cb = esiGetCallBacks();
    // In the first row 10 bytes are announced and 5 arrive, so the end is -1 and the client lets
    // go of its stream. With 5 announced, the same 5 bytes are a complete body.
    struct Case {
        const char* answer;
        const char* body;
        int endLen;
        bool keepsStream;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "hello", -1, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 0, true},
        {"HTTP/1.1 200 OK\r\n\r\nhello", "hello", 0, true},  // ends at close: complete, marked closing
    };
    for (const Case& c : cases) {
        PipelineRequest p;
        p.info.method = const_cast<char*>("GET");
        BackendPair b;
        htclientSetStream(p.req.client, b.stream);
        // The whole answer is written and the server's end closed before reading begins, so one
        // thread is enough and no read waits for more data.
        b.serve(c.answer, true);
        ASSERT_EQ(htresponseRead(htclientGetResponse(p.req.client), b.stream), 1);
        std::string body;
        // After the loop, len holds what the last call, the one returning null, reported: 0 for a
        // complete body or -1 for one that broke off.
        int len = 0;
        while (const char* piece = cb->response.readBody(&p.req, &len)) body.append(piece, static_cast<size_t>(len));
        // Bytes that arrived before the break are still delivered, so the body is compared in the
        // failing row as well.
        EXPECT_EQ(body, c.body) << c.answer;
        EXPECT_EQ(len, c.endLen) << c.answer;
        EXPECT_EQ(htclientGetStream(p.req.client) != nullptr, c.keepsStream) << c.answer;
        htclientSetStream(p.req.client, nullptr);
    }
}

// The socket is shut down and closed once, through its stream, which the
// client no longer holds afterwards.
TEST(CvEsi, KillSocketShutsDownAndDetachesTheStream)
{
    PipelineRequest p;
    BackendPair b;
    htclientSetStream(p.req.client, b.stream);
    EXPECT_EQ(esiGetCallBacks()->response.killsocket(&p.req), 0);
    EXPECT_EQ(htclientGetStream(p.req.client), nullptr);
    char byte;
    // A read of 0 bytes means end of stream. Had the other side stayed open, this blocking read
    // would wait instead of returning.
    EXPECT_EQ(read(b.sv[1], &byte, 1), 0);  // the peer sees the end
}

// A monitor's request names its server: the listing gives the group's
// marked-up servers, and a pinned request gets its server alone, with no
// balancing step, no weight spent and no failover.
class CvEsiPin : public seltest::SelectTest { };

// Goes through the listing, an unknown name, repeated selection of a pinned server, a pinned
// server already tried, and one at its limit. The steps build on each other, since they share one
// request and one group.
TEST_F(CvEsiPin, APinnedRequestUsesItsServerAloneWithoutABalancingStep)
{
    seltest::QuietLog quiet;
    seltest::Group grp({{"a"}, {"b"}, {"c", nullptr, 1, 1}});
    // With b down, indexes count the marked-up servers alone: a is 0, c is 1 and 2 gives null.
    grp.down("b");
    seltest::Request req(grp.g);
    ESI_CallBacks* cb = esiGetCallBacks();
    EXPECT_STREQ(cb->request.getServerGroupMarkedUpServer(&req.r, 0), "a");
    EXPECT_STREQ(cb->request.getServerGroupMarkedUpServer(&req.r, 1), "c");
    EXPECT_EQ(cb->request.getServerGroupMarkedUpServer(&req.r, 2), nullptr);
    EXPECT_EQ(cb->request.getServerGroupNumberOfMarkedUpServers(&req.r), 2);
    EXPECT_EQ(cb->request.setServer(&req.r, "zz"), -1);
    // An unknown name must not leave the request pinned.
    EXPECT_EQ(req.r.pinnedServer, nullptr);

    EXPECT_NE(seltest::pickAndFinish(grp.g), "");  // the shared position exists
    // Position and weight are noted after an ordinary selection and compared again after the
    // pinned ones, which must leave both as they were.
    CVListElement* position = grp.g->curRoundRobinIterator;
    const int weightA = grp["a"]->wlbCurrentWt;
    ASSERT_EQ(cb->request.setServer(&req.r, "a"), 0);
    int status = -1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NewserverGroupSelectServer(grp.g, seltest::clockNow, &status, &req.r), grp["a"]);
    EXPECT_EQ(status, CV_SERVER_STATUS_OK);
    EXPECT_EQ(grp.g->curRoundRobinIterator, position);
    EXPECT_EQ(grp["a"]->wlbCurrentWt, weightA);

    // Once it was tried in an exchange loop, no other server stands in.
    requestAddTried(&req.r, grp["a"]);
    EXPECT_EQ(NewserverGroupSelectServer(grp.g, seltest::clockNow, &status, &req.r), nullptr);
    // Empties the tried list so that the next part starts from a request that has tried nothing.
    requestClearTried(&req.r);

    // A pinned server at its connection limit is busy: no other is taken.
    ASSERT_EQ(cb->request.setServer(&req.r, "c"), 0);
    // This selection is not finished, so it keeps the one connection c may have; the next call
    // finds the limit reached and returns null instead of falling back to a.
    EXPECT_EQ(NewserverGroupSelectServer(grp.g, seltest::clockNow, &status, &req.r), grp["c"]);
    EXPECT_EQ(NewserverGroupSelectServer(grp.g, seltest::clockNow, &status, &req.r), nullptr);
    EXPECT_EQ(status, CV_SERVER_STATUS_MAX_CONNECTIONS);
    EXPECT_EQ(grp.g->curRoundRobinIterator, position);
}

}  // namespace
