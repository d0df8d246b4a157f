// End to end: the private request headers as the application server
// receives them, and what becomes of client-supplied copies.
#include <gtest/gtest.h>

#include <string>

#include "cv_log.h"
#include "cv_rc.h"
#include "fake_callbacks.h"
#include "fake_backend.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::RecordedRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

class PrivateHeaders : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(backend_.start()); }

    // Sends one request through a configuration with the given attributes
    // and returns what the back end received.
    RecordedRequest send(HostRequest& r, const std::string& groupAttrs = "", const std::string& configAttrs = "",
                         const std::string& extra = "")
    {
        EXPECT_TRUE(host_.writeConfig(
            TestHost::clusterConfig({{"s1", backend_.port(), "", ""}}, groupAttrs, configAttrs, extra)));
        EXPECT_EQ(host_.init(), 0);
        const size_t before = backend_.requestCount();
        EXPECT_EQ(host_.handle(r), CV_RC_OK);
        EXPECT_TRUE(backend_.waitForRequests(before + 1, 2s));
        return backend_.request(before);
    }

    static HostRequest fullyDescribed()
    {
        HostRequest r;
        r.authType = "BASIC";
        r.clientCert = "MIIBcert";
        r.cipherSuite = "TLS_AES_128_GCM_SHA256";
        r.isSecure = "TRUE";
        r.protocol = "HTTP/1.1";
        r.remoteAddr = "10.1.2.3";
        r.remoteHost = "client.example";
        r.remoteUser = "alice";
        r.serverName = "www.example";
        r.serverPort = "8443";
        r.sslSessionID = "SESSION42";
        r.port = 8081;
        return r;
    }

    corvidtest::QuietLog quiet_;
    TestHost host_;
    FakeBackend backend_ {"b"};
};

TEST_F(PrivateHeaders, EveryHeaderCarriesTheExtendedInformation)
{
    HostRequest r = fullyDescribed();
    const RecordedRequest got = send(r);
    const std::pair<const char*, const char*> expected[] = {
        {"$CVAT", "BASIC"},
        {"$CVCC", "MIIBcert"},
        {"$CVCS", "TLS_AES_128_GCM_SHA256"},
        {"$CVIS", "TRUE"},
        {"$CVSC", "https"},
        {"$CVPR", "HTTP/1.1"},
        {"$CVRA", "10.1.2.3"},
        {"$CVRH", "client.example"},
        {"$CVRU", "alice"},
        {"$CVSN", "www.example"},
        {"$CVSP", "8443"},
        {"$CVSI", "SESSION42"},
        {"_CV_HAPRT_WLMVERSION", "-1"},
        {"Host", "localhost:8081"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(got.headerCount(name), 1u) << name;
        EXPECT_EQ(got.header(name), value) << name;
    }
    EXPECT_FALSE(got.hasHeader("rmcorrelator"));
    EXPECT_FALSE(got.hasHeader("$CVFO"));
}

TEST_F(PrivateHeaders, SchemeAndPortFollowTheSettings)
{
    HostRequest r = fullyDescribed();
    r.isSecure = "false";
    const RecordedRequest got = send(r, "", "AppServerPortPreference=\"webserverport\"");
    EXPECT_EQ(got.header("$CVSC"), "http");
    EXPECT_EQ(got.header("$CVSP"), "8081");
}

// With RemoveSpecialHeaders on the host drops every "$" header of the
// client; the plug-in's own headers are set from the host's values.
TEST_F(PrivateHeaders, ClientCopiesAreRemoved)
{
    HostRequest r = fullyDescribed();
    r.headers = {{"$CVRA", "6.6.6.6"}, {"$CVXX", "forged"}, {"Host", "www.example"}, {"X-Keep", "1"}};
    const RecordedRequest got = send(r);
    EXPECT_EQ(got.headerCount("$CVRA"), 1u);
    EXPECT_EQ(got.header("$CVRA"), "10.1.2.3");
    EXPECT_FALSE(got.hasHeader("$CVXX"));
    EXPECT_EQ(got.header("Host"), "www.example");
    EXPECT_EQ(got.header("X-Keep"), "1");
}

// With RemoveSpecialHeaders off other "$" headers pass, but the plug-in's
// own names are never the client's: they are replaced, or removed when
// the host has no value.
TEST_F(PrivateHeaders, PluginHeadersReplaceClientCopiesWhateverTheSetting)
{
    HostRequest r;
    r.remoteAddr = std::nullopt;
    r.remoteHost = "client.example";
    r.headers = {{"$CVRA", "6.6.6.6"},     {"$CVRH", "forged.example"}, {"$CVAT", "forged"},
                 {"$CVCC", "forged-cert"}, {"rmcorrelator", "forged"},  {"_CV_HAPRT_WLMVERSION", "99"},
                 {"$CVXX", "passes"}};
    const RecordedRequest got = send(r, "RemoveSpecialHeaders=\"false\"");
    EXPECT_FALSE(got.hasHeader("$CVRA"));
    EXPECT_EQ(got.headerCount("$CVRH"), 1u);
    EXPECT_EQ(got.header("$CVRH"), "client.example");
    EXPECT_FALSE(got.hasHeader("$CVAT"));
    EXPECT_FALSE(got.hasHeader("$CVCC"));
    EXPECT_FALSE(got.hasHeader("rmcorrelator"));
    EXPECT_EQ(got.headerCount("_CV_HAPRT_WLMVERSION"), 1u);
    EXPECT_EQ(got.header("_CV_HAPRT_WLMVERSION"), "-1");
    EXPECT_EQ(got.header("$CVXX"), "passes");
}

// A trusted proxy's own "$CVRA"/"$CVRH" survive; nothing else it sends
// under a plug-in name does.
TEST_F(PrivateHeaders, TrustedProxyKeepsItsClientAddress)
{
    HostRequest r;
    r.remoteAddr = "127.0.0.1";
    r.remoteHost = "proxy.local";
    r.headers = {{"$CVRA", "10.9.9.9"}, {"$CVRH", "behind.proxy"}, {"$CVRU", "mallory"}};
    const RecordedRequest got = send(r, "RemoveSpecialHeaders=\"false\"", "TrustedProxyEnable=\"true\"",
                                     "  <TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>\n");
    EXPECT_EQ(got.header("$CVRA"), "10.9.9.9");
    EXPECT_EQ(got.header("$CVRH"), "behind.proxy");
    EXPECT_FALSE(got.hasHeader("$CVRU"));
}

TEST_F(PrivateHeaders, RequestMetricsCorrelatorIsSent)
{
    HostRequest r;
    r.headers = {{"rmcorrelator", "forged"}};
    const RecordedRequest got =
        send(r, "", "", "  <RequestMetrics rmEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\"/>\n");
    EXPECT_EQ(got.headerCount("rmcorrelator"), 1u);
    EXPECT_NE(got.header("rmcorrelator"), "forged");
    EXPECT_FALSE(got.header("rmcorrelator").empty());
}

}  // namespace

// The client's headers against MaximumHeaders: up to the limit the request
// goes whole, private headers and all (they never take a client header's
// slot); beyond it the request is refused with 431, logged at WARN, and
// nothing reaches the back end.
TEST_F(PrivateHeaders, MoreHeadersThanTheMaximumAreRefusedWhole)
{
    struct Case {
        int maximum;  // 0: the default (300)
        int clientHeaders;
        bool forwarded;
    };
    const Case cases[] = {{10, 10, true}, {10, 11, false}, {0, 300, true}, {0, 301, false}, {0, 400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximum) + " / " + std::to_string(c.clientHeaders));
        ASSERT_TRUE(host_.writeConfig(TestHost::clusterConfig(
            {{"s1", backend_.port(), "", ""}}, "",
            c.maximum ? "HTTPMaxHeaders=\"" + std::to_string(c.maximum) + "\"" : std::string())));
        ASSERT_EQ(host_.init(), 0);
        HostRequest r = fullyDescribed();
        for (int i = 0; i < c.clientHeaders; ++i) r.headers.push_back({"X-H" + std::to_string(i), "v"});
        const size_t before = backend_.requestCount();
        corvidtest::LogCapture log(CV_LOG_WARN);
        EXPECT_EQ(host_.handle(r), CV_RC_OK);
        if (c.forwarded) {
            ASSERT_TRUE(backend_.waitForRequests(before + 1, 2s));
            const RecordedRequest got = backend_.request(before);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(got.hasHeader("X-H" + std::to_string(c.clientHeaders - 1)));
            for (const char* name : {"$CVRA", "$CVRH", "$CVSN", "$CVSP", "$CVSI", "$CVAT", "$CVPR", "Host"})
                EXPECT_EQ(got.headerCount(name), 1u) << name;
            EXPECT_FALSE(log.contains("refusing"));
        } else {
            EXPECT_EQ(r.status, 431);
            EXPECT_EQ(r.responseBody, "Request header fields too large\n");
            EXPECT_TRUE(log.contains("WARN"));
            EXPECT_TRUE(log.contains("more than MaximumHeaders")) << log.text();
            EXPECT_EQ(backend_.requestCount(), before);
        }
    }
}
