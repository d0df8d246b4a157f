// ESI end to end: tundra with the filter in front of an application server
// that serves ESI pages; every assembled page is compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "esi_backend.h"
#include "tundra_process.h"

using corvidtest::EsiBackend;
using corvidtest::EsiBackendPage;
using corvidtest::esiPage;

namespace {

// Runs tundra with the filter in front of a scripted EsiBackend and compares what clients receive
// with the page that ESI assembly should give. Each test builds an EsiInstance with its own
// properties, registers pages with serve(), fetches them with get() or head(), and then reads the
// back end's hit counts and recorded headers. The hit counts tell a cached answer from a fetched
// one, since both look alike to the client. Failures are checked both ways: the status, and that
// no piece of the page leaked.
const char* const kDay0 = corvidtest::kEsiDay0;
const char* const kDay1 = corvidtest::kEsiDay1;

// The attributes are pasted in as they are, so callers supply the quoting.
std::string inc(const std::string& attrs) { return "<esi:include " + attrs + "/>"; }

// One tundra with the filter, routing /esi/* and /hello to one server.
class EsiInstance {
public:
    // The back end must start first because its port is written into the configuration. If either
    // fails, ok stays false; tests assert it before using get(), which needs a running tundra.
    explicit EsiInstance(const std::string& properties) { ok = backend.start() && start(properties); }
    // tundra is stopped before its output is read, so that sanitizer reports printed at exit are
    // included. Any such report fails the test that owned the instance.
    ~EsiInstance()
    {
        if (tundra) tundra->stop();
        backend.stop();
        const std::string out = tundra ? tundra->out() : std::string();
        EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARNING: ThreadSanitizer"), std::string::npos) << out;
    }
    // Each extra header line must bring its own CRLF, as in "Cookie: mine=1\r\n".
    corvidtest::Response get(const std::string& target, const std::string& headers = "")
    {
        return corvidtest::getClosing(tundra->port(), target, headers);
    }
    corvidtest::Response head(const std::string& target)
    {
        return corvidtest::rawExchange(tundra->port(),
                                       "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    std::string log() const { return corvidtest::readFile(dir + "/plugin.log"); }

    EsiBackend backend;
    bool ok = false;

private:
    // Writes the configuration and launches tundra on an empty document root, so page content can
    // come from the back end alone. The properties are inserted as ready-made XML directly under
    // Config.
    bool start(const std::string& properties)
    {
        const std::string docroot = dir + "/docroot";
        mkdir(docroot.c_str(), 0755);
        std::string x = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\" ChunkedResponse=\"true\">\n";
        x += "  <Log LogLevel=\"Error\" Name=\"" + dir + "/plugin.log\"/>\n" + properties;
        x += "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
        x += "  <UriGroup Name=\"uris\"><Uri Name=\"/esi/*\"/><Uri Name=\"/hello\"/></UriGroup>\n";
        // With a retry interval of 0 a server that failed can be tried again at once; the test
        // with failing fragments depends on that, as there is a single server.
        x += "  <ServerGroup Name=\"g\" RetryInterval=\"0\">\n";
        x += "    <Server Name=\"s1\" ConnectTimeout=\"2\" ServerIOTimeout=\"5\">\n";
        x += "      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(backend.port()) +
            "\" Protocol=\"http\"/>\n    </Server>\n  </ServerGroup>\n";
        x += "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"g\"/>\n</Config>\n";
        corvidtest::writeFile(dir + "/plugin-cfg.xml", x);
        corvidtest::TundraProcess::CorvidOptions o;
        o.configFile = dir + "/plugin-cfg.xml";
        o.casHome = dir;
        o.docroot = docroot;
        tundra = corvidtest::TundraProcess::startCorvid(dir, o);
        if (!tundra) fprintf(stderr, "tundra did not start\n");
        return tundra != nullptr;
    }

    // tmp comes first because dir copies its path. Destruction runs in reverse, so the process
    // object goes before the directory it works in.
    corvidtest::TempDir tmp;
    std::string dir = tmp.path;
    std::unique_ptr<corvidtest::TundraProcess> tundra;
};

std::string prop(const std::string& name, const std::string& value)
{
    return "  <Property Name=\"" + name + "\" Value=\"" + value + "\"/>\n";
}

// The body as the client reads it: de-chunked when it came chunked.
std::string bodyOf(const corvidtest::Response& r)
{
    if (r.header("Transfer-Encoding") != "chunked") return r.body;
    std::string out;
    // A body with bad chunking becomes a marker text, which makes the comparison fail visibly
    // instead of passing on partial data.
    return corvidtest::dechunk(r.body, out) ? out : "<broken chunking>";
}

TEST(EsiE2E, PageWithThreeIncludesIsAssembledInOrderAndThenServedFromTheCache)
{
    EsiInstance t("");
    ASSERT_TRUE(t.ok);
    t.backend.serve("/esi/page",
                    esiPage("<html>" + inc("src=\"/esi/f1\"") + "<hr>" + inc("src=\"/esi/f2\"") + "<hr>" +
                            inc("src=\"/esi/f3?v=3\"") + "</html>\n"));
    t.backend.serve("/esi/f1", esiPage("one", "cacheid=\"URL\""));
    // The middle fragment arrives chunked, so its size is not announced and must be found by
    // reading it.
    EsiBackendPage two = esiPage(std::string(3000, '2'), "cacheid=\"URL\"");
    two.chunked = true;
    t.backend.serve("/esi/f2", two);
    t.backend.serve("/esi/f3", esiPage("three", "cacheid=\"URL\""));
    const std::string expected = "<html>one<hr>" + std::string(3000, '2') + "<hr>three</html>\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto r = t.get("/esi/page");
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
        EXPECT_EQ(bodyOf(r), expected);
        // The length is that of the assembled page: 13 bytes up to the first <hr>, 3000 of
        // fragment two and 17 after it make 3030. The page template's own length would be wrong.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
        EXPECT_EQ(r.headerCount("Surrogate-Control"), 0u);
    }
    // Three rounds but one hit each: rounds two and three were answered without the back end, for
    // the page as well as its fragments.
    for (const char* target : {"/esi/page", "/esi/f1", "/esi/f2", "/esi/f3?v=3"})
        EXPECT_EQ(t.backend.hits(target), 1) << target;
    const auto reqs = t.backend.requests();
    // One page and three fragments, each announced with the capability header.
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& q : reqs) EXPECT_EQ(q.header("Surrogate-Capability"), "CV-ESI=\"ESI/1.0+\"") << q.target;
}

TEST(EsiE2E, NestedIncludesDownToTheDepthLimitAndTheErrorOneLevelDeeper)
{
    EsiInstance t(prop("esiMaxIncludeDepth", "3"));
    ASSERT_TRUE(t.ok);
    // /esi/n0 includes n1 includes n2 includes n3: depth 3 is fetched.
    for (int i = 0; i < 3; ++i)
        t.backend.serve("/esi/n" + std::to_string(i),
                        esiPage(std::to_string(i) + "(" + inc("src=\"/esi/n" + std::to_string(i + 1) + "\"") + ")"));
    t.backend.serve("/esi/n3", esiPage("3"));
    auto ok = t.get("/esi/n0");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    // The limit is inclusive: with 3, the chain n0, n1, n2, n3 holds three nested includes and is
    // assembled in full.
    EXPECT_EQ(bodyOf(ok), "0(1(2(3)))");

    // A fourth level: the include inside depth 3 is never fetched and the page fails.
    for (int i = 0; i < 4; ++i)
        t.backend.serve("/esi/m" + std::to_string(i),
                        esiPage(std::to_string(i) + "(" + inc("src=\"/esi/m" + std::to_string(i + 1) + "\"") + ")"));
    t.backend.serve("/esi/m4", esiPage("4"));
    auto deep = t.get("/esi/m0");
    // m3 sits at depth 3 and includes m4, which would be depth 4. The whole page fails: the client
    // gets no text of m3, and m4 is not even requested.
    EXPECT_GE(deep.status, 500) << deep.raw;
    EXPECT_EQ(bodyOf(deep).find("3("), std::string::npos);
    EXPECT_EQ(t.backend.hits("/esi/m4"), 0);
    EXPECT_NE(t.log().find("ESI: esiResponseGet: maximum include depth exceeded: 3"), std::string::npos);
}

TEST(EsiE2E, FailingFragmentsContinueFallBackOrFailThePage)
{
    EsiInstance t("");
    ASSERT_TRUE(t.ok);
    EsiBackendPage error = esiPage("error page", "");
    error.status = 503;
    // This fault breaks the connection, unlike the 503 above, which is a complete answer with an
    // error status.
    EsiBackendPage reset;
    reset.fault = EsiBackendPage::Fault::Reset;
    t.backend.serve("/esi/bad", error);
    t.backend.serve("/esi/down", reset);
    t.backend.serve("/esi/alt", esiPage("ALT", ""));
    // Three outcomes in one page: an unregistered fragment, a 503 replaced by its alt, and a
    // broken connection skipped through onerror="continue". The brackets and bars show which place
    // each result fills.
    t.backend.serve("/esi/mix",
                    esiPage("[" + inc("src=\"/esi/none\" onerror=\"continue\"") + "|" +
                            inc("src=\"/esi/bad\" alt=\"/esi/alt\"") + "|" +
                            inc("src=\"/esi/down\" onerror=\"continue\"") + "]"));
    auto r = t.get("/esi/mix");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The missing one is a 404 with an empty body, included as it came.
    EXPECT_EQ(bodyOf(r), "[|ALT|]");

    t.backend.serve("/esi/strict", esiPage("[" + inc("src=\"/esi/down\"") + "]"));
    auto strict = t.get("/esi/strict");
    EXPECT_GE(strict.status, 500) << strict.raw;
    // '[' is the page's very first byte, so its absence proves that nothing was sent before the
    // fragment failed.
    EXPECT_EQ(bodyOf(strict).find('['), std::string::npos);
    // The server is usable again at once for the next page.
    auto after = t.get("/esi/mix");
    EXPECT_EQ(bodyOf(after), "[|ALT|]");
}

TEST(EsiE2E, SurrogateControlDecidesWhatIsCached)
{
    EsiInstance t("");
    ASSERT_TRUE(t.ok);
    struct Case {
        const char* path;
        const char* control;
        // After two identical requests, 1 means that the second came from the cache and 2 that it
        // was fetched again.
        int hitsAfterTwo;
    };
    // Caching needs a cacheid and is prevented by no-store or a max-age of 0. Dependency ids do
    // not prevent it, and a no-store addressed to another device does not apply here.
    const Case cases[] = {
        {"/esi/cached", "cacheid=\"URL\", max-age=300", 1},
        {"/esi/expired", "cacheid=\"URL\", max-age=0", 2},
        {"/esi/nostore", "cacheid=\"URL\", no-store", 2},
        {"/esi/noid", "content=\"ESI/1.0\"", 2},
        {"/esi/groups", "cacheid=\"URL\", depid=\"a\", depid=\"b\"", 1},
        {"/esi/elsewhere", "cacheid=\"URL\", no-store;OtherDevice", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        t.backend.serve(c.path, esiPage(std::string("body of ") + c.path, c.control));
        for (int i = 0; i < 2; ++i) {
            auto r = t.get(c.path);
            ASSERT_EQ(r.status, 200) << r.raw;
            EXPECT_EQ(bodyOf(r), std::string("body of ") + c.path);
        }
        EXPECT_EQ(t.backend.hits(c.path), c.hitsAfterTwo);
    }
}

TEST(EsiE2E, ConditionalRequestsAndHead)
{
    EsiInstance t("");
    ASSERT_TRUE(t.ok);
    // Page and fragment carry the same Last-Modified, so the assembled page has one date to
    // compare with.
    t.backend.serve("/esi/dated",
                    esiPage("dated " + inc("src=\"/esi/part\""), "content=\"ESI/1.0\", cacheid=\"URL\"",
                            {{"Last-Modified", kDay0}}));
    t.backend.serve("/esi/part", esiPage("part", "cacheid=\"URL\"", {{"Last-Modified", kDay0}}));
    auto full = t.get("/esi/dated");
    ASSERT_EQ(full.status, 200) << full.raw;
    EXPECT_EQ(bodyOf(full), "dated part");

    auto nm = t.get("/esi/dated", std::string("If-Modified-Since: ") + kDay1 + "\r\n");
    EXPECT_EQ(nm.status, 304) << nm.raw;
    EXPECT_EQ(nm.body, "");
    // A 304 has no body, so it must carry neither of the two headers that describe one.
    EXPECT_EQ(nm.headerCount("Content-Length") + nm.headerCount("Transfer-Encoding"), 0u) << nm.raw;
    // Still one hit: the 304 was decided from the cached page without asking the back end.
    EXPECT_EQ(t.backend.hits("/esi/dated"), 1);

    auto h = t.head("/esi/dated");
    EXPECT_EQ(h.status, 200) << h.raw;
    EXPECT_EQ(h.body, "");
    // /hello is routed but not registered in this test, so the back end's 404 has to come through
    // with no body.
    auto plainHead = t.head("/hello");
    EXPECT_EQ(plainHead.status, 404) << plainHead.raw;
    EXPECT_EQ(plainHead.body, "");
}

// The first fragment sets a cookie and the second is fetched after it, so the second request shows
// whether the cookie was passed on. The client's own cookie must arrive in both settings.
TEST(EsiE2E, CookiesOfFragmentsPassOnlyWhenEnabled)
{
    for (bool pass : {false, true}) {
        SCOPED_TRACE(pass);
        EsiInstance t(prop("esiEnableToPassCookies", pass ? "true" : "false"));
        ASSERT_TRUE(t.ok);
        t.backend.serve("/esi/cpage", esiPage(inc("src=\"/esi/c1\"") + inc("src=\"/esi/c2\""), "content=\"ESI/1.0\""));
        t.backend.serve("/esi/c1", esiPage("1", "", {{"Set-Cookie", "frag=abc; Path=/"}}));
        t.backend.serve("/esi/c2", esiPage("2", ""));
        auto r = t.get("/esi/cpage", "Cookie: mine=1\r\n");
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(bodyOf(r), "12");
        // Even with passing enabled, a fragment's Set-Cookie does not reach the client.
        EXPECT_EQ(r.headerCount("Set-Cookie"), 0u);
        // Joins the values of all Cookie headers, so the checks hold whether cookies arrive in one
        // header or several.
        std::string cookie;
        for (const auto& q : t.backend.requests())
            if (q.target == "/esi/c2")
                for (const auto& [name, value] : q.headers)
                    if (name == "Cookie") cookie += value + ";";
        EXPECT_NE(cookie.find("mine=1"), std::string::npos) << cookie;
        EXPECT_EQ(cookie.find("frag=abc") != std::string::npos, pass) << cookie;
        // Only name and value may be forwarded; attributes such as Path belong to Set-Cookie.
        EXPECT_EQ(cookie.find("Path"), std::string::npos) << cookie;
    }
}

// The names of the headers a request to /hello brought the back end, in
// order, with the capability header's value beside its name.
std::vector<std::string> helloHeaders(const EsiBackend& backend, size_t index)
{
    std::vector<std::string> names;
    size_t seen = 0;
    for (const auto& q : backend.requests()) {
        // seen is advanced for /hello requests alone, since the first condition short-circuits;
        // index 0 is therefore the first /hello, whatever else was requested in between. An index
        // beyond the last yields an empty list.
        if (q.target != "/hello" || seen++ != index) continue;
        for (const auto& [n, v] : q.headers) names.push_back(n == "Surrogate-Capability" ? n + ": " + v : n);
    }
    return names;
}

TEST(EsiE2E, PlainAnswersPassThroughAndEsiCanBeDisabled)
{
    const std::string big(300000, 'h');
    // What the back end receives for a plain page: with ESI on, the
    // headers it gets with ESI off and the capability header after the
    // plug-in's own, before those of the exchange (none for a conditional
    // request; besides the client's own one).
    const std::string caps = "Surrogate-Capability: CV-ESI=\"ESI/1.0+\"";
    const std::string clients = "Surrogate-Capability: other=\"ESI/1.0\"";
    // Indexed by the bool `enabled`: sent[1] is the run with ESI on, sent[0] the one with it off.
    std::vector<std::vector<std::string>> sent[2];
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        EsiInstance t(enabled ? "" : prop("esiEnable", "false"));
        ASSERT_TRUE(t.ok);
        EsiBackendPage hello = esiPage(big, "");
        hello.chunked = true;
        t.backend.serve("/hello", hello);
        t.backend.serve("/esi/raw", esiPage("a" + inc("src=\"/esi/x\"") + "b"));
        t.backend.serve("/esi/x", esiPage("X", ""));
        auto h = t.get("/hello");
        ASSERT_EQ(h.status, 200) << h.raw.substr(0, 300);
        EXPECT_EQ(bodyOf(h), big);
        auto raw = t.get("/esi/raw");
        ASSERT_EQ(raw.status, 200) << raw.raw;
        // With ESI off the include tag reaches the client as plain text, and Surrogate-Control is
        // left in the answer.
        EXPECT_EQ(bodyOf(raw), enabled ? "aXb" : "a" + inc("src=\"/esi/x\"") + "b");
        EXPECT_EQ(raw.headerCount("Surrogate-Control"), enabled ? 0u : 1u);
        EXPECT_EQ(t.get("/hello", "If-None-Match: \"x\"\r\n").status, 200);
        EXPECT_EQ(t.get("/hello", clients + "\r\n").status, 200);
        // Indices 0 to 2 are the plain, the conditional and the client-capability request, in the
        // order sent above.
        for (size_t i = 0; i < 3; ++i) sent[enabled].push_back(helloHeaders(t.backend, i));
    }
    const auto& on = sent[1];
    const auto& off = sent[0];
    ASSERT_EQ(on.size(), 3u);
    // Guards the comparisons below, which two empty lists would satisfy.
    ASSERT_FALSE(off[0].empty());
    // Takes the list by value, so the recorded one stays unchanged, and inserts the capability
    // header just before the named header. Comparing whole lists checks position as well as
    // presence.
    auto withCaps = [&](std::vector<std::string> names) {
        names.insert(std::find(names.begin(), names.end(), "_CV_HAPRT_WLMVERSION"), caps);
        return names;
    };
    EXPECT_EQ(on[0], withCaps(off[0]));
    // The conditional request gets no capability header, so both runs must send identical names.
    EXPECT_EQ(on[1], off[1]);
    EXPECT_EQ(on[2], withCaps(off[2]));
    EXPECT_NE(std::find(off[2].begin(), off[2].end(), clients), off[2].end());
}

TEST(EsiE2E, MisbehavingBackEndsNeverYieldACompleteOrCachedPage)
{
    EsiInstance t(prop("esiMaxBodySize", "4"));
    ASSERT_TRUE(t.ok);
    EsiBackendPage cut = esiPage(std::string(2000, 'c'));
    cut.fault = EsiBackendPage::Fault::Truncate;
    t.backend.serve("/esi/cut", cut);
    // The body is over the size limit set for this instance and comes chunked, so no
    // Content-Length gives its size away beforehand.
    EsiBackendPage huge = esiPage(std::string(8000, 'x') + inc("src=\"/esi/f\""));
    huge.chunked = true;
    t.backend.serve("/esi/huge", huge);
    for (const char* path : {"/esi/cut", "/esi/huge"}) {
        SCOPED_TRACE(path);
        auto r = t.get(path);
        EXPECT_GE(r.status, 500) << r.raw.substr(0, 300);
        // Neither filler may show up: an error status with part of the page behind it would also
        // fail.
        EXPECT_EQ(bodyOf(r).find("ccc"), std::string::npos);
        EXPECT_EQ(bodyOf(r).find("xxx"), std::string::npos);
    }
    // Nothing was cached: once sound, the page comes from the back end.
    t.backend.serve("/esi/cut", esiPage("sound"));
    auto fixed = t.get("/esi/cut");
    ASSERT_EQ(fixed.status, 200) << fixed.raw;
    EXPECT_EQ(bodyOf(fixed), "sound");
    // One hit for the truncated attempt and one for the sound page; a cached failure would have
    // left it at 1.
    EXPECT_EQ(t.backend.hits("/esi/cut"), 2);
}

}  // namespace
