// Session affinity and server choice: where session IDs come from, how
// clone IDs are cut from them, the clone search with its fallbacks and the
// failover header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "cv_dwlm.h"
#include "lib_mpool.h"
#include "select_test_util.h"

using namespace seltest;

namespace {

class Affinity : public SelectTest { };

// A null list gives an empty vector, because corvidParseSessionID returns null rather than an
// empty list when it finds nothing.
std::vector<std::string> toStrings(CVList* l)
{
    std::vector<std::string> v;
    for (CVListElement* e = l ? l->head : nullptr; e; e = e->next) v.push_back(static_cast<const char*>(e->object));
    return v;
}

// The text before the first separator is the session part and is skipped, tag included. Each
// separator starts an ID, which runs to the next separator or to a '*'; what follows the '*' is
// dropped, so ":clone1*x:clone2" gives clone1 and clone2. Empty IDs are kept: "::" gives two. With
// the wrong separator the whole value is session part, and the list is empty yet not null.
TEST_F(Affinity, CloneIDsAreCutFromSessionIDs)
{
    struct Case {
        const char* value;
        char sep;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"0000ABCD:clone1:clone2", ':', {"clone1", "clone2"}},
        {"0000ABCD", ':', {}},
        {"0000ABCD:clone1*x:clone2", ':', {"clone1", "clone2"}},
        {"ABCD+c1+c2", '+', {"c1", "c2"}},
        {"0000X:c1", '+', {}},
        {"", ':', {}},
        {"::", ':', {"", ""}},
        {"jsessionid=0000X:c1", ':', {"c1"}},
    };
    DVMemPool* pool = mpoolCreate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CVList* l = corvidParseCloneIDs(pool, c.value, c.sep);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(toStrings(l), c.ids);
        listDestroy(l);
    }
    mpoolDestroy(pool);
}

// A value ends at the next ';' or at the end of the URL, not at '/', so "A:c1/b" keeps its path
// tail. The name has to match in case and be followed directly by '=': "jsessionidx=1" is passed
// over and the search goes on behind it.
TEST_F(Affinity, SessionIDsAreFoundInTheURL)
{
    struct Case {
        const char* url;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"/app;jsessionid=0000X:c1", {"jsessionid=0000X:c1"}},
        {"/app;jsessionid=0000X:c1;other=1", {"jsessionid=0000X:c1"}},
        {"/a;jsessionid=A:c1/b;jsessionid=B:c2", {"jsessionid=A:c1/b", "jsessionid=B:c2"}},
        {"/app;JSESSIONID=0000X:c1", {}},
        {"/app;jsessionidx=1;jsessionid=Y:c2", {"jsessionid=Y:c2"}},
        {"/app/jsessionid", {}},
        {"", {}},
    };
    DVMemPool* pool = mpoolCreate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char* copy = mpoolStrdup(pool, c.url);
        CVList* l = corvidParseSessionID(pool, copy, "jsessionid");
        EXPECT_EQ(toStrings(l), c.found);
        EXPECT_EQ(l == nullptr, c.found.empty());
        // l is null for the cases without a match, so this depends on listDestroy taking null.
        listDestroy(l);
    }
    mpoolDestroy(pool);
}

// The inputs users send, through corvidFindServer on a group with a primary
// list and FailoverToNext (so that failover is deterministic).  An
// expected server of "*" means "chosen by load balancing".
TEST_F(Affinity, ServerChoiceForTheInputsUsersSend)
{
    struct Case {
        const char* what;
        std::vector<std::string> cookies;
        const char* url;
        const char* down;
        int altSeparator;
        bool clientSendsFailover;
        const char* expect;
        bool failoverHeader;
    };
    // The failover header shows that a session ID was sent but its server could not be used: an
    // unknown, missing or down clone sets it, while a request without any session is balanced
    // without it. The SSL cookie goes ahead of JSESSIONID, and a cookie ahead of the URL.
    const Case cases[] = {
        {"cookie names its server", {"JSESSIONID=0000A:c2"}, nullptr, nullptr, 0, false, "S2", false},
        {"cookie in the middle", {"a=1; JSESSIONID=0000A:c2; b=2"}, nullptr, nullptr, 0, false, "S2", false},
        {"second Cookie header", {"a=1", "JSESSIONID=0000A:c3"}, nullptr, nullptr, 0, false, "S3", false},
        {"several clone IDs, first unknown", {"JSESSIONID=0000A:zz:c3"}, nullptr, nullptr, 0, false, "S3", false},
        {"clone ID ended by *", {"JSESSIONID=0000A:c1*junk"}, nullptr, nullptr, 0, false, "S1", false},
        {"unknown clone ID", {"JSESSIONID=0000A:zz"}, nullptr, nullptr, 0, false, "*", true},
        {"clone down: next primary", {"JSESSIONID=0000A:c2"}, nullptr, "S2", 0, false, "S3", true},
        {"last primary down wraps", {"JSESSIONID=0000A:c3"}, nullptr, "S3", 0, false, "S1", true},
        {"URL path parameter", {}, "/app;jsessionid=0000A:c1", nullptr, 0, false, "S1", false},
        {"URL identifier is case-sensitive", {}, "/app;JSESSIONID=0000A:c1", nullptr, 0, false, "*", false},
        {"cookie wins over URL", {"JSESSIONID=0000A:c2"}, "/app;jsessionid=0000A:c1", nullptr, 0, false, "S2", false},
        {"SSL cookie wins", {"JSESSIONID=0000A:c2; SSLJSESSION=0000B:c3"}, nullptr, nullptr, 0, false, "S3", false},
        {"empty session ID", {"JSESSIONID="}, nullptr, nullptr, 0, false, "*", true},
        {"session ID without clone", {"JSESSIONID=0000A"}, nullptr, nullptr, 0, false, "*", true},
        {"malformed session ID", {"JSESSIONID=:::*"}, nullptr, nullptr, 0, false, "*", true},
        {"alternate separator ignores ':'", {"JSESSIONID=0000A:c1"}, nullptr, nullptr, 1, false, "*", true},
        {"alternate separator", {"JSESSIONID=0000A+c1"}, nullptr, nullptr, 1, false, "S1", false},
        {"client $CVFO removed", {"JSESSIONID=0000A:c2"}, nullptr, nullptr, 0, true, "S2", false},
        {"client $CVFO kept once on failover", {"JSESSIONID=0000A:zz"}, nullptr, nullptr, 0, true, "*", true},
        {"no session at all", {}, nullptr, nullptr, 0, false, "*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own group, because a pick raises connection counts and down() alters
        // a server, and both would carry over into the next case.
        Group grp({{"S1", "c1", 5}, {"S2", "c2", 5}, {"S3", "c3", 5}});
        grp.primary({"S1", "S2", "S3"});
        // With this set, a down clone is replaced by the primary after it in list order: S2 by S3,
        // and S3 by S1.
        serverGroupSetFailoverToNext(grp.g, 1);
        serverGroupSetUseAlternateCloneSeparator(grp.g, c.altSeparator);
        if (c.down) grp.down(c.down);
        Request req(grp.g);
        for (const std::string& ck : c.cookies) req.header("Cookie", ck.c_str());
        if (c.url) htrequestSetURL(req.ht(), c.url);
        if (c.clientSendsFailover) req.header("$CVFO", "TRUE");

        ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
        ASSERT_NE(req.r.server, nullptr);
        if (std::string(c.expect) == "*") {
            // The "*" cases have no down server, so this compares with "" and checks that a named
            // server was picked.
            EXPECT_NE(req.serverName(), c.down ? c.down : "");
        } else {
            EXPECT_EQ(req.serverName(), c.expect);
        }
        EXPECT_EQ(req.failoverHeader() != nullptr, c.failoverHeader);
        if (c.failoverHeader) {
            EXPECT_STREQ(req.failoverHeader(), "TRUE");
        }
        // Counted over the whole header list, because a lookup by name returns one header and
        // would hide a second copy, such as the client's own $CVFO beside an added one.
        int fo = 0;
        for (int i = 0; i < htrequestGetNumHeaders(req.ht()); i++)
            fo += strcasecmp(htrequestGetHeaders(req.ht())[i]->name, "$CVFO") == 0;
        EXPECT_LE(fo, 1);
        // Exactly one pick was counted.
        EXPECT_EQ(req.r.server->currentConnectionsCount, 1);
    }
}

TEST_F(Affinity, AffinityWeightUseFollowsIgnoreAffinityRequests)
{
    for (int ignore : {1, 0}) {
        SCOPED_TRACE(ignore);
        Group grp({{"S1", "c1", 3}, {"S2", "c2", 3}});
        serverGroupSetIgnoreAffinityRequests(grp.g, ignore);
        {
            // assureWeightsValid is called with the load-balance lock held, and the inner block
            // releases it before corvidFindServer runs. From a weight of 3, S1 drops to 2 when
            // affinity picks are charged and stays at 3 when they are ignored; the affinity count
            // rises either way.
            DVMutexGuard guard(grp.g->loadBalanceLock);
            assureWeightsValid(grp.g);
        }
        Request req(grp.g);
        req.header("Cookie", "JSESSIONID=0000A:c1");
        ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
        EXPECT_EQ(req.serverName(), "S1");
        EXPECT_EQ(grp["S1"]->wlbCurrentWt, ignore ? 3 : 2);
        EXPECT_EQ(grp["S1"]->totalAffinityConnectionsCount, 1u);
    }
}

// Without a primary list there is no order to fail over in, so load balancing picks among the
// servers that are up, which leaves S2. The request still carries the failover header, and a
// warning names the missing tag.
TEST_F(Affinity, GroupWithoutPrimaryListBalancesWhenTheCloneIsDown)
{
    Group grp({{"S1", "c1"}, {"S2", "c2"}});
    grp.down("S1");
    Request req(grp.g);
    req.header("Cookie", "JSESSIONID=0000A:c1");
    LogCapture log(CV_LOG_WARN);
    ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
    EXPECT_EQ(req.serverName(), "S2");
    EXPECT_STREQ(req.failoverHeader(), "TRUE");
    EXPECT_TRUE(log.contains("PrimaryServer tag missing from config"));
}

TEST_F(Affinity, FallbacksWhenEveryPrimaryIsDown)
{
    // The session's own server is a backup: it is used without failover.
    {
        Group grp({{"P1", "p1"}, {"P2", "p2"}, {"B1", "b1"}, {"B2", "b2"}});
        grp.primary({"P1", "P2"});
        grp.backup({"B1", "B2"});
        grp.down("P1");
        grp.down("P2");
        Request req(grp.g);
        // b2 is the second backup, so getting B2 shows that the session decided and not the order
        // of the backup list.
        req.header("Cookie", "JSESSIONID=0000A:b2");
        ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
        EXPECT_EQ(req.serverName(), "B2");
        EXPECT_EQ(req.failoverHeader(), nullptr);
    }
    // The session's primary is down and so is every other: first backup.
    {
        Group grp({{"P1", "p1"}, {"P2", "p2"}, {"B1", "b1"}});
        grp.primary({"P1", "P2"});
        grp.backup({"B1"});
        grp.down("P1");
        grp.down("P2");
        Request req(grp.g);
        req.header("Cookie", "JSESSIONID=0000A:p1");
        ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
        EXPECT_EQ(req.serverName(), "B1");
        EXPECT_STREQ(req.failoverHeader(), "TRUE");
    }
    // Nothing usable at all: not found, and the counts stay clean.
    {
        Group grp({{"P1", "p1"}, {"P2", "p2"}});
        grp.primary({"P1", "P2"});
        grp.down("P1");
        grp.down("P2");
        Request req(grp.g);
        req.header("Cookie", "JSESSIONID=0000A:p1");
        EXPECT_EQ(corvidFindServer(&req.r), CV_RC_NOT_FOUND);
        // A failed search must not leave a connection counted, since no exchange follows that
        // could take it off again.
        EXPECT_EQ(grp["P1"]->currentConnectionsCount, 0);
        EXPECT_EQ(grp["P2"]->currentConnectionsCount, 0);
    }
}

TEST_F(Affinity, UnusedRetryClaimIsGivenBack)
{
    // S1 is due for retry; the unknown clone ID makes the clone search look
    // for any usable primary, which claims S1's retry, then gives it back
    // because load balancing does the choosing.
    Group grp({{"S1", "c1"}, {"S2", "c2"}});
    grp.primary({"S1", "S2"});
    // Sets failedAt to 1000000 - 120 = 999880, far enough back for S1 to be due for retry.
    grp.down("S1", 120);
    Request req(grp.g);
    req.header("Cookie", "JSESSIONID=0000A:zz");
    int status = 0, failOver = 0;
    CVList* ids = corvidParseCloneIDs(req.info->pool, "0000A:zz", ':');
    // Called directly, since corvidFindServer would go on to load balancing and hide the null
    // result. failOver tells the caller that the session's own server was not used.
    EXPECT_EQ(serverGroupFindClone(grp.g, ids, clockNow, &status, &failOver), nullptr);
    // The search empties the list, so the IDs serve one search; the list object stays with the
    // caller, who destroys it.
    EXPECT_EQ(ids->head, nullptr);  // consumed
    listDestroy(ids);
    EXPECT_EQ(failOver, 1);
    // A claim left set would mark a retry that no request is making.
    EXPECT_EQ(grp["S1"]->retrying, 0);
}

TEST_F(Affinity, ClusterAddressAfterAffinityAndBusyWhenFull)
{
    {
        Group grp({{"S1", "c1"}, {"S2", "c2"}});
        CVServer* ca = serverCreate();
        serverSetName(ca, "cluster-address");
        // The cluster address takes requests without a session even though S1 and S2 are up; a
        // usable clone ID goes ahead of it.
        serverGroupSetClusterAddrServer(grp.g, ca);
        Request withSession(grp.g);
        withSession.header("Cookie", "JSESSIONID=0000A:c2");
        ASSERT_EQ(corvidFindServer(&withSession.r), CV_RC_OK);
        EXPECT_EQ(withSession.serverName(), "S2");
        Request without(grp.g);
        ASSERT_EQ(corvidFindServer(&without.r), CV_RC_OK);
        EXPECT_EQ(without.serverName(), "cluster-address");
    }
    {
        // One connection allowed and one in use makes both servers full, while neither is down.
        // That gives the busy code, distinct from the not-found code when every server is down.
        Group grp({{"S1", nullptr, 1, 1}, {"S2", nullptr, 1, 1}});
        grp["S1"]->currentConnectionsCount = 1;
        grp["S2"]->currentConnectionsCount = 1;
        Request req(grp.g);
        LogCapture log(CV_LOG_WARN);
        EXPECT_EQ(corvidFindServer(&req.r), CV_RC_SERVER_BUSY);
        EXPECT_TRUE(log.contains("cv_common: corvidFindServer: Application servers have reached "
                                 "maximum connection limit"));
    }
}

TEST_F(Affinity, SessionIDsNeverReachTheLogInTheClear)
{
    // The URL and both cookies carry this same text at the start of their IDs, so one search of
    // the log covers all three.
    const char* secret = "S3GH5RGIAJYAFQDDRK10";
    std::string cookie = std::string("JSESSIONID=") + secret + ":c2";
    std::string url = std::string("/app;jsessionid=") + secret + "X:zz";
    for (CVLogLevel level : {CV_LOG_DEBUG, CV_LOG_TRACE}) {
        SCOPED_TRACE(level);
        Group grp({{"S1", "c1"}, {"S2", "c2"}});
        Request req(grp.g);
        htrequestSetURL(req.ht(), url.c_str());
        req.header("Cookie", cookie.c_str());
        req.header("Cookie", (std::string("SSLJSESSION=") + secret + "Y").c_str());
        LogCapture log(level);
        ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
        std::string text = log.text();
        EXPECT_TRUE(log.contains("Checking the JSESSIONID in cookie"));
        // Searches for ten characters rather than the full value, which also catches a shortened
        // ID. The first four alone are expected in the log at trace level.
        EXPECT_EQ(text.find("S3CR3TSESS"), std::string::npos);
        EXPECT_TRUE(log.contains(":c2")) << "clone IDs stay visible";
        if (level == CV_LOG_TRACE) {
            EXPECT_TRUE(log.contains("S3CR***:c2"));
        } else {
            EXPECT_TRUE(log.contains("cookie: ***:c2"));
        }
    }
}

TEST_F(Affinity, MaskKeepsTagsAndCloneIDs)
{
    char buf[256];
    // The masked form depends on the log level: the test above expects four readable characters at
    // trace level, so debug level is set here to get a plain "***".
    LogCapture log(CV_LOG_DEBUG);
    EXPECT_STREQ(corvidMaskSessionText(buf, sizeof buf, "/a;jsessionid=ABCDEFGH:c1;x=1", "jsessionid", ':'),
                 "/a;jsessionid=***:c1;x=1");
    // Without a tag name the whole text is taken as a session ID. The line break before the
    // separator vanishes with the masked part, and the one after it is printed as a backslash and
    // an n, so the result stays on one line.
    EXPECT_STREQ(corvidMaskSessionText(buf, sizeof buf, "ABCD\r\nEVIL:c1\nX", nullptr, ':'), "***:c1\\nX");
    EXPECT_STREQ(corvidMaskSessionText(buf, sizeof buf, "", nullptr, ':'), "");
    char tiny[4];
    // The text is longer than the buffer; the check is that the result ends within its 4 bytes,
    // not how the cut text reads.
    corvidMaskSessionText(tiny, sizeof tiny, "SECRET:clone", nullptr, ':');
    EXPECT_LT(strlen(tiny), sizeof tiny);
}

}  // namespace
