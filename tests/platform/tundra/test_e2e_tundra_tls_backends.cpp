// The real tundra process with the Corvid filter in front of a TLS back
// end: requests go over pooled TLS connections, in both of tundra's modes.
#include <gtest/gtest.h>

#include <string>

#include "tls_backend.h"
#include "tundra_process.h"

using namespace corvidtest;

namespace {

// Requests one after another, each on a new client connection, reuse the
// back-end connection they find idle: the back end sees every request and
// hardly any new TLS connection.
TEST(TundraTlsBackends, RequestsGoOverPooledTlsConnections)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    const std::string keyring = pki.makeKeyring("keys.p12", "Bench-Pa55");
    const std::string stash = pki.makeStash("keys.sth", "Bench-Pa55");
    ASSERT_FALSE(keyring.empty());
    ASSERT_FALSE(stash.empty());
    TlsBackend be(pki.serverCert, pki.serverKey);
    ASSERT_TRUE(be.ok());
    TempDir tmp;
    const std::string cfg = tmp.path + "/plugin-cfg.xml";
    ASSERT_TRUE(writeFile(cfg,
                          "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n"
                          "  <Log LogLevel=\"Error\" Name=\"" +
                              tmp.path +
                              "/corvid.log\"/>\n"
                              "  <Property Name=\"PluginInstallRoot\" Value=\"" CORVID_BINARY_DIR "\"/>\n"
                              "  <Property Name=\"esiEnable\" Value=\"false\"/>\n"
                              "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                              "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
                              "  <ServerGroup Name=\"cluster\">\n"
                              "    <Server Name=\"s1\"><Transport Hostname=\"localhost\" Port=\"" +
                              std::to_string(be.port()) +
                              "\" Protocol=\"https\">\n"
                              "      <Property Name=\"Keyring\" Value=\"" +
                              keyring + "\"/>\n      <Property Name=\"Stashfile\" Value=\"" + stash +
                              "\"/>\n"
                              "    </Transport></Server>\n"
                              "  </ServerGroup>\n"
                              "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"cluster\"/>\n"
                              "</Config>\n"));
    TundraProcess::CorvidOptions o;
    o.configFile = cfg;
    auto p = TundraProcess::startCorvid(tmp.path, o);
    ASSERT_NE(p, nullptr);
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        Response r = fetch(p->port(), get("/app/x" + std::to_string(i)));
        ASSERT_TRUE(r.ok) << i << "\n" << p->out();
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "ok") << i;
    }
    EXPECT_EQ(be.requests(), kRequests);
    // One connection per event loop at most (the loops keep their own idle
    // connections and take another's when they have none).
    EXPECT_LE(be.fullHandshakes() + be.resumedHandshakes(), 2);
}

}  // namespace
