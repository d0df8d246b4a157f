// End to end: the request lifecycle around the exchange: requests that
// fail early, the configuration reference a request holds, route misses,
// transport choice failures and reloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "fake_backend.h"
#include "lib_htclient.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(a_.start());
        ASSERT_TRUE(b_.start());
    }
    void load(const std::string& serverAttrs = "", const std::string& configAttrs = "", int port = 0)
    {
        ASSERT_TRUE(host_.writeConfig(
            TestHost::clusterConfig({{"s1", port ? port : a_.port(), serverAttrs, ""}}, "", configAttrs)));
        ASSERT_EQ(host_.init(), 0);
    }
    int references()
    {
        CVConfig* c = corvidGetConfig();
        const int n = configGetReferenceCount(c) - 1;
        corvidReleaseConfig(c);
        return n;
    }

    corvidtest::QuietLog quiet_;
    TestHost host_;
    FakeBackend a_ {"a"};
    FakeBackend b_ {"b"};
};

// A request refused before it took a configuration reference must not
// give one back: the reference held by someone else survives.
TEST_F(Lifecycle, EarlyFailureReleasesOnlyWhatItHolds)
{
    load();
    CVConfig* held = corvidGetConfig();
    ASSERT_EQ(configGetReferenceCount(held), 1);
    HostRequest r;
    r.nullUri = true;
    EXPECT_EQ(host_.handle(r), CV_RC_BAD_REQUEST);
    EXPECT_EQ(configGetReferenceCount(held), 1);
    HostRequest ok;
    EXPECT_EQ(host_.handle(ok), CV_RC_OK);
    EXPECT_EQ(configGetReferenceCount(held), 1);
    corvidReleaseConfig(held);
}

TEST_F(Lifecycle, NoRouteLeavesTheRequestToTheHost)
{
    load();
    HostRequest r;
    r.uri = "/elsewhere";
    r.extendedInfoRc = 99;  // would surface if the host were asked
    EXPECT_EQ(host_.handle(r), CV_RC_NO_ROUTE);
    EXPECT_FALSE(r.headersWritten);
    EXPECT_EQ(a_.requestCount(), 0u);
    EXPECT_EQ(references(), 0);
}

// The host hears each stage of a forwarded request in order, from the
// HTTP library's writer and reader as well as from the exchange.
TEST_F(Lifecycle, HostHearsEveryStageOfTheExchange)
{
    load();
    for (bool withBody : {false, true}) {
        HostRequest r;
        if (withBody) {
            r.method = "POST";
            r.body = "hello";
            r.headers = {{"Content-Length", "5"}};
        }
        EXPECT_EQ(host_.handle(r), CV_RC_OK);
        std::vector<int> expected = {CV_STATUS_EXCHANGE, CV_STATUS_WRITE_REQUEST};
        if (withBody) expected.push_back(CV_STATUS_WRITE_BODY);
        expected.insert(
            expected.end(),
            {CV_STATUS_READ_RESPONSE, CV_STATUS_READ_HEADERS, CV_STATUS_DONE, CV_STATUS_WRITE_CLIENT, CV_STATUS_DONE});
        EXPECT_EQ(r.statuses, expected) << r.method;
        EXPECT_EQ(a_.request(a_.requestCount() - 1).body, r.body);
    }
}

TEST_F(Lifecycle, ExtendedInformationFailureEndsTheRequest)
{
    load();
    HostRequest r;
    r.extendedInfoRc = CV_RC_INTERNAL_ERROR;
    EXPECT_EQ(host_.handle(r), CV_RC_INTERNAL_ERROR);
    EXPECT_EQ(a_.requestCount(), 0u);
    EXPECT_EQ(references(), 0);
}

TEST_F(Lifecycle, MissingHostNameIsLocalhost)
{
    load();
    HostRequest r;
    r.hostname = std::nullopt;
    r.port = 81;
    ASSERT_EQ(host_.handle(r), CV_RC_OK);
    ASSERT_TRUE(a_.waitForRequests(1, 2s));
    EXPECT_EQ(a_.request(0).header("Host"), "localhost:81");
}

// An inbound HTTPS request to a server with only a plain transport fails
// before any exchange; the server's pending count is given back each
// time, so its connection limit never fills with phantom connections.
TEST_F(Lifecycle, TransportFailureGivesThePickBack)
{
    load("MaxConnections=\"1\"");
    for (int i = 0; i < 3; ++i) {
        HostRequest r;
        r.scheme = "HTTPS";
        EXPECT_EQ(host_.handle(r), CV_RC_NOT_FOUND);
        EXPECT_EQ(corvidtest::serverStates()["s1"].pending, 0);
    }
    HostRequest plain;
    EXPECT_EQ(host_.handle(plain), CV_RC_OK);
    EXPECT_EQ(corvidtest::serverStates()["s1"].pending, 0);
    EXPECT_EQ(corvidtest::serverStates()["s1"].retrying, 0);
}

TEST_F(Lifecycle, UseInsecureLetsHttpsUseThePlainTransport)
{
    load("", "UseInsecure=\"true\"");
    HostRequest r;
    r.scheme = "https";
    EXPECT_EQ(host_.handle(r), CV_RC_OK);
    EXPECT_EQ(a_.requestCount(), 1u);
}

// A changed file is loaded by the first request after the refresh
// interval; a broken one keeps the old generation in service.
TEST_F(Lifecycle, ReloadOnChangeAndKeepOldOnFailure)
{
    auto config = [](int port) {
        std::string xml = TestHost::clusterConfig({{"s1", port, "", ""}});
        const std::string from = "RefreshInterval=\"-1\"";
        return xml.replace(xml.find(from), from.size(), "RefreshInterval=\"0\"");
    };
    ASSERT_TRUE(host_.writeConfig(config(a_.port())));
    ASSERT_EQ(host_.init(), 0);
    HostRequest first;
    ASSERT_EQ(host_.handle(first), CV_RC_OK);
    EXPECT_EQ(first.responseHeader("X-Fake-Server"), "a");

    ASSERT_TRUE(host_.writeConfig(config(b_.port())));
    HostRequest second;
    second.timeOffset = 5;
    ASSERT_EQ(host_.handle(second), CV_RC_OK);
    EXPECT_EQ(second.responseHeader("X-Fake-Server"), "b");

    ASSERT_TRUE(host_.writeConfig("<Config><Broken"));
    HostRequest third;
    third.timeOffset = 10;
    ASSERT_EQ(host_.handle(third), CV_RC_OK);
    EXPECT_EQ(third.responseHeader("X-Fake-Server"), "b");
    EXPECT_EQ(references(), 0);
}

// Requests of the ESI processor: a created request holds a reference of
// its own; a duplicate shares it and is released with the pool.
TEST_F(Lifecycle, CreatedRequestHoldsAReferenceUntilDestroyed)
{
    load();
    CVRequest* r = requestCreate();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(references(), 1);
    ASSERT_NE(r->client, nullptr);
    CVRequest* dup = requestDup(r);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->config, r->config);
    EXPECT_EQ(dup->reqInfo, r->reqInfo);
    EXPECT_NE(dup->client, r->client);
    EXPECT_EQ(references(), 1);
    requestDestroy(r);
    EXPECT_EQ(references(), 0);
}

}  // namespace
