// ESI end to end through each host, written once: an application server
// serves ESI pages; a page is assembled from its fragments and then served
// from the cache, conditional requests are answered from it, and a page
// that arrives cut is never served whole nor cached.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_scenario.h"
#include "esi_backend.h"

using corvide2e::HostKind;
using corvide2e::Instance;
using corvidtest::EsiBackend;
using corvidtest::EsiBackendPage;
using corvidtest::esiPage;

namespace {

// The conditional request test answers 304 only if kDay1 is not earlier than kDay0, the
// Last-Modified of its pages.
const char* const kDay0 = corvidtest::kEsiDay0;
const char* const kDay1 = corvidtest::kEsiDay1;

std::string inc(const std::string& src) { return "<esi:include src=\"" + src + "\"/>"; }

// The body as the client reads it: de-chunked when it came chunked.
std::string bodyOf(const corvide2e::HttpReply& r)
{
    if (r.header("Transfer-Encoding") != "chunked") return r.body;
    std::string out;
    // Bad chunk framing yields a marker instead of partial text, so a comparison with an expected
    // page fails visibly.
    return corvide2e::dechunk(r.body, out) ? out : "<broken chunking>";
}

// Each test registers its pages on the back end, then calls start(), which writes the
// configuration and launches the host in front of it.
class EsiScenario : public ::testing::TestWithParam<HostKind> {
protected:
    void SetUp() override
    {
        std::string why;
        // A skip leaves SetUp here, yet TearDown still runs, with inst null and the back end not
        // started.
        if (!corvide2e::hostAvailable(GetParam(), &why)) GTEST_SKIP() << why;
        ASSERT_TRUE(backend.start());
        inst = std::make_unique<Instance>(GetParam());
    }
    void TearDown() override
    {
        // The instance goes before the server it forwards to.
        inst.reset();
        backend.stop();
    }
    // The host in front of the ESI server for /esi/*, with ESI on.
    bool start(const std::string& properties = "")
    {
        const std::string x =
            "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n  <Log LogLevel=\"Error\" Name=\"" +
            inst->dir.path() + "/plugin.log\"/>\n" + properties +
            "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"uris\"><Uri Name=\"/esi/*\"/></UriGroup>\n"
            "  <ServerGroup Name=\"g\" RetryInterval=\"0\">\n"
            "    <Server Name=\"s1\" ConnectTimeout=\"2\" ServerIOTimeout=\"5\">\n"
            "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(backend.port()) +
            "\" Protocol=\"http\"/>\n    </Server>\n  </ServerGroup>\n"
            "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"g\"/>\n</Config>\n";
        corvide2e::writeFile(inst->configFile(), x);
        return inst->launch();
    }
    corvide2e::HttpReply head(const std::string& target)
    {
        // A HEAD reply may announce a length with no body after it, so closing the connection
        // marks its end.
        return corvide2e::rawExchange(inst->port(),
                                      "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    EsiBackend backend;
    std::unique_ptr<Instance> inst;
};

TEST_P(EsiScenario, PageIsAssembledFromItsIncludesThenServedFromTheCache)
{
    backend.serve("/esi/page", esiPage("<html>" + inc("/esi/f1") + "<hr>" + inc("/esi/f2?v=2") + "</html>\n"));
    backend.serve("/esi/f1", esiPage("one", "cacheid=\"URL\""));
    EsiBackendPage two = esiPage(std::string(30000, '2'), "cacheid=\"URL\"");
    two.chunked = true;
    // Registered by path alone, while the include asks for it with ?v=2 and hits() is queried with
    // the full target.
    backend.serve("/esi/f2", two);
    ASSERT_TRUE(start());
    const std::string expected = "<html>one<hr>" + std::string(30000, '2') + "</html>\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto r = corvide2e::get(inst->port(), "/esi/page");
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
        // Compared inside EXPECT_TRUE so that a failure prints a size, not the bodies; a match has
        // 6 + 3 + 4 + 30000 + 8 = 30021 bytes.
        EXPECT_TRUE(bodyOf(r) == expected) << bodyOf(r).size() << " bytes";
        // This header is meant for the surrogate, here the host, and must not reach the client
        // from a fresh or a cached page.
        EXPECT_EQ(r.headerCount("Surrogate-Control"), 0u);
    }
    // Three rounds without a cache would cost three hits per target; one each shows that page and
    // fragments were all stored.
    for (const char* target : {"/esi/page", "/esi/f1", "/esi/f2?v=2"}) EXPECT_EQ(backend.hits(target), 1) << target;
    // The back end was told what the surrogate can do.
    for (const auto& req : backend.requests()) EXPECT_TRUE(req.has("Surrogate-Capability")) << req.target;
}

TEST_P(EsiScenario, ConditionalRequestIsAnsweredFromTheCacheAndHeadHasNoBody)
{
    backend.serve(
        "/esi/dated",
        esiPage("dated " + inc("/esi/part"), "content=\"ESI/1.0\", cacheid=\"URL\"", {{"Last-Modified", kDay0}}));
    // The fragment carries the page's date, so no part of the result is newer than kDay1.
    backend.serve("/esi/part", esiPage("part", "cacheid=\"URL\"", {{"Last-Modified", kDay0}}));
    ASSERT_TRUE(start());
    auto full = corvide2e::get(inst->port(), "/esi/dated");
    ASSERT_EQ(full.status, 200) << full.raw;
    EXPECT_EQ(bodyOf(full), "dated part");

    auto nm = corvide2e::get(inst->port(), "/esi/dated", std::string("If-Modified-Since: ") + kDay1 + "\r\n");
    EXPECT_EQ(nm.status, 304) << nm.raw;
    EXPECT_EQ(nm.body, "");
    // The counts are unsigned, so a sum of zero means that neither header is present.
    EXPECT_EQ(nm.headerCount("Content-Length") + nm.headerCount("Transfer-Encoding"), 0u) << nm.raw;
    // Still the one hit of the first GET: the 304 was decided without asking the back end again.
    EXPECT_EQ(backend.hits("/esi/dated"), 1);
    auto h = head("/esi/dated");
    EXPECT_EQ(h.status, 200) << h.raw;
    EXPECT_EQ(h.body, "");
}

TEST_P(EsiScenario, CutPageIsNeitherServedWholeNorCached)
{
    EsiBackendPage cut = esiPage(std::string(2000, 'c'));
    cut.fault = EsiBackendPage::Fault::Truncate;
    backend.serve("/esi/cut", cut);
    ASSERT_TRUE(start());
    auto r = corvide2e::get(inst->port(), "/esi/cut");
    // An error status is possible only if the host notices the cut before it has sent the client a
    // 200.
    EXPECT_GE(r.status, 500) << r.raw.substr(0, 300);
    EXPECT_EQ(bodyOf(r).find("ccc"), std::string::npos);
    // Once sound, the page comes from the back end.
    backend.serve("/esi/cut", esiPage("sound"));
    auto fixed = corvide2e::get(inst->port(), "/esi/cut");
    ASSERT_EQ(fixed.status, 200) << fixed.raw;
    EXPECT_EQ(bodyOf(fixed), "sound");
    // One hit for the cut page and one for the sound one; a cached cut page would have left the
    // count at 1.
    EXPECT_EQ(backend.hits("/esi/cut"), 2);
}

INSTANTIATE_TEST_SUITE_P(Hosts, EsiScenario,
                         ::testing::Values(HostKind::Tundra, HostKind::HttpdEvent, HostKind::HttpdPrefork),
                         [](const ::testing::TestParamInfo<HostKind>& info) {
                             // The host's name becomes part of the test's name, so it must be
                             // unique and made of characters GoogleTest accepts there.
                             return std::string(corvide2e::hostKindName(info.param));
                         });

}  // namespace
