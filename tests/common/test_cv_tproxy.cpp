// Trusted proxies: names resolved at load time, and the check of a
// request's sender, which trusts addresses only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_tproxy.h"
#include "fake_callbacks.h"

namespace {

// Each test fills a configuration with groups of proxies and then asks
// checkIfRequestIsFromTrustedProxy about a request built by hand. addGroup creates the proxies,
// which resolve their names when the name is set, and hands the group to the configuration.
// checkFrom fills in the sender's address and host name and returns the result code of the check.
// The request points at the fixture's own info and configuration, so both stay alive until
// TearDown. Captured log text tells apart refusals that share one code.
class TproxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = configCreate();
        ASSERT_NE(config_, nullptr);
        request_.reqInfo = &info_;
        request_.config = config_;
    }

    void TearDown() override { configDestroy(config_, 0); }

    // A group of proxies with the given names, installed in the configuration.
    void addGroup(std::initializer_list<const char*> names)
    {
        CVTproxyGroup* group = tproxyGroupCreate();
        ASSERT_NE(group, nullptr);
        for (const char* name : names) {
            CVTproxy* p = tproxyCreate();
            // ASSERT_EQ returns from the enclosing function, which gtest allows only where that
            // function returns void; hence addGroup has no result.
            ASSERT_EQ(tproxySetHostname(p, name), 1) << name;
            tproxyGroupAddTproxy(group, p);
        }
        // From here on the test keeps no pointer to the group or its proxies and never destroys
        // them itself.
        configAddTproxyGroup(config_, group);
    }

    int checkFrom(const char* addr, const char* host)
    {
        // The request info holds plain char pointers, so the text is kept in members that outlive
        // the call. A null argument is passed on as a null pointer, not as an empty string.
        addr_ = addr ? addr : "";
        host_ = host ? host : "";
        info_.extReqInfo.remoteAddr = addr ? addr_.data() : nullptr;
        info_.extReqInfo.remoteHost = host ? host_.data() : nullptr;
        return checkIfRequestIsFromTrustedProxy(&request_);
    }

    bool logged(const std::string& fragment) const { return capture_.contains(fragment); }

    // Built before SetUp runs, so messages from configCreate are captured as well.
    corvidtest::LogCapture capture_ {CV_LOG_TRACE};
    CVConfig* config_ = nullptr;
    CVRequestInfo info_ {};
    CVRequest request_ {};
    std::string addr_, host_;
};

TEST_F(TproxyTest, NamesAreStoredWithoutBracketsAndResolved)
{
    struct {
        const char* name;
        const char* host;
        const char* addr;
    } cases[] = {
        {"[::1]", "::1", "::1"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"localhost", "localhost", nullptr},  // whatever the resolver lists first
    };
    for (const auto& c : cases) {
        CVTproxy* p = tproxyCreate();
        ASSERT_EQ(tproxySetHostname(p, c.name), 1) << c.name;
        EXPECT_STREQ(tproxyGetHostname(p), c.host);
        if (c.addr) {
            EXPECT_STREQ(tproxyGetAddress(p), c.addr);
        }
        EXPECT_GE(tproxyGetAddressCount(p), 1);
        // Index 0 of the address list and the single-address getter must agree, whichever address
        // the resolver put first.
        EXPECT_STREQ(tproxyGetAddressAt(p, 0), tproxyGetAddress(p));
        tproxyDestroy(p);
    }
    EXPECT_TRUE(logged("cv_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [[::1]] | [::1]"));
}

TEST_F(TproxyTest, BadNamesAreRefused)
{
    CVTproxy* p = tproxyCreate();
    // The missing closing bracket is reported as a format error, not as a failed lookup.
    EXPECT_EQ(tproxySetHostname(p, "[::1"), 0);
    EXPECT_TRUE(logged("cv_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|"));
    // The top-level domain "invalid" is reserved and never resolves. The same proxy object is used
    // again after the refusal before it.
    EXPECT_EQ(tproxySetHostname(p, "no-such-host.invalid"), 0);
    EXPECT_TRUE(logged("cv_trusted_proxy: tproxySetHostname: Failed to resolve address [no-such-host.invalid], error"));
    EXPECT_EQ(tproxySetHostname(p, nullptr), 0);
    tproxyDestroy(p);
}

TEST_F(TproxyTest, RequestIsTrustedByItsAddressOnly)
{
    addGroup({"[::1]", "localhost"});
    struct {
        const char* addr;
        const char* host;
        int rc;
    } cases[] = {
        {"::1", nullptr, CV_RC_OK},
        {"127.0.0.1", "whatever", CV_RC_OK},  // one of the addresses "localhost" resolves to
        // The reverse-DNS name alone never admits a request.
        {"192.0.2.7", "localhost", CV_RC_UNTRUSTED_PROXY},
        {nullptr, "localhost", CV_RC_UNTRUSTED_PROXY},
        // Exact text: another spelling of the same address does not match.
        {"127.000.000.001", nullptr, CV_RC_UNTRUSTED_PROXY},
        {"0:0:0:0:0:0:0:1", nullptr, CV_RC_UNTRUSTED_PROXY},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkFrom(c.addr, c.host), c.rc)
            << (c.addr ? c.addr : "(null)") << " " << (c.host ? c.host : "(null)");
    // The message shows the host name the request carried, although the address decided.
    EXPECT_TRUE(
        logged("cv_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |whatever|"));
}

TEST_F(TproxyTest, MissingSenderOrGroupIsRefused)
{
    // Must come before addGroup: this is the state with no group configured at all.
    EXPECT_EQ(checkFrom("127.0.0.1", nullptr), CV_RC_UNTRUSTED_PROXY);
    EXPECT_TRUE(logged("Configuration error. No Trusted Proxy Group is defined in plug-in configuration file, but "
                       "TrustedProxyEnable parameter is set to TRUE."));
    addGroup({});
    EXPECT_EQ(checkFrom("127.0.0.1", nullptr), CV_RC_UNTRUSTED_PROXY);  // an empty group trusts nobody
    EXPECT_EQ(checkFrom(nullptr, nullptr), CV_RC_UNTRUSTED_PROXY);
    EXPECT_TRUE(
        logged("cv_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected"));
}

TEST_F(TproxyTest, OnlyTheLastGroupOfTheFileCounts)
{
    addGroup({"127.0.0.1"});
    addGroup({"[::1]"});
    // The second group replaces the first instead of adding to it, so the address that only the
    // first group holds is refused below.
    EXPECT_EQ(checkFrom("::1", nullptr), CV_RC_OK);
    EXPECT_EQ(checkFrom("127.0.0.1", nullptr), CV_RC_UNTRUSTED_PROXY);
}

}  // namespace
