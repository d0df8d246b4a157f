// Partition tables: parsing and installing, refusal of malformed tables,
// the lookup and the dwlmStatus moves of partition routing, and the
// explicit table request against a fake back end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cv_common_internal.h"
#include "cv_dwlm.h"
#include "cv_server.h"
#include "cv_transport.h"
#include "lib_htclient.h"
#include "fake_backend.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "select_test_util.h"

using namespace seltest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The fixture adds nothing to SelectTest. It only gives these tests a suite name of their own.
class Dwlm : public SelectTest { };

// Copies the pairs in list order into owned strings, so comparing with == also checks order and
// duplicates. A null list gives an empty result, just as an empty table does; a caller that must
// tell the two apart has to test the pointer as well.
Pairs pairsOf(CVList* l)
{
    Pairs v;
    for (CVListElement* e = l ? l->head : nullptr; e; e = e->next) {
        PCPair* p = static_cast<PCPair*>(e->object);
        v.emplace_back(p->partitionID, p->cloneID);
    }
    return v;
}

std::string storedVersion(CVServerGroup* g)
{
    DVMemPool* pool = mpoolCreate();
    char* v = serverGroupCopyDWLMTableVersion(g, pool);
    std::string s = v ? v : "<none>";
    mpoolDestroy(pool);
    return s;
}

TEST_F(Dwlm, ParsesWellFormedTablesAndRefusesMalformedOnes)
{
    struct Case {
        const char* text;
        bool ok;
        Pairs pairs;
    };
    // Empty entries are skipped, at the end as well as in the middle, and empty text is a valid
    // table with no pairs. An entry that is not exactly one non-empty partition ID, one colon and
    // one non-empty clone ID refuses the whole text, even when the pairs before it were good.
    const Case cases[] = {
        {"p1:c1;p2:c2", true, {{"p1", "c1"}, {"p2", "c2"}}},
        {"p1:c1", true, {{"p1", "c1"}}},
        {"p1:c1;", true, {{"p1", "c1"}}},
        {"p1:c1;;p2:c2", true, {{"p1", "c1"}, {"p2", "c2"}}},
        {"", true, {}},
        {"p1:c1;p2", false, {}},   // truncated
        {"p1:c1;p2:", false, {}},  // truncated after the colon
        {":c1", false, {}},
        {"p1:c1:c2", false, {}},
        {"garbage", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CVList* l = ParsePartitionIDs(c.text);
        // The pointer tells success from refusal: "" must give a list without pairs and "garbage"
        // no list, yet pairsOf returns the same empty result for both.
        EXPECT_EQ(l != nullptr, c.ok);
        EXPECT_EQ(pairsOf(l), c.pairs);
        listDestroy(l);
    }
    EXPECT_EQ(ParsePartitionIDs(nullptr), nullptr);
}

TEST_F(Dwlm, RefusedTablesLeaveTheCurrentOneInPlace)
{
    Group grp({{"S1", "c1"}});
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1;p2:c2", "7"), 1);
    const Pairs installed = {{"p1", "c1"}, {"p2", "c2"}};
    struct Bad {
        const char* what;
        const char* table;
        std::string version;
    };
    // Each row spoils either the table or the version and pairs it with new values such as c9 or
    // "8", so a partial install would show in one of the two checks below. The line break matters
    // because corvidGetDWLMTable writes the version into a request header, where CR LF would begin
    // another header line.
    const Bad bad[] = {
        {"truncated table", "p1:c9;p2", "8"},
        {"bad pair", "p1:c9:c8", "8"},
        {"overlong version", "p1:c9", std::string(CV_DWLM_VERSION_MAX + 1, 'v')},
        {"version with line break", "p1:c9", "8\r\nX-Injected: 1"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(dwlmUpdateTable(grp.g, b.table, b.version.c_str()), 0);
        EXPECT_EQ(pairsOf(grp.g->dwlmPairList), installed);
        EXPECT_EQ(storedVersion(grp.g), "7");
    }
    // The longest accepted version is kept whole.
    std::string longest(CV_DWLM_VERSION_MAX, 'w');
    // With the overlong row above this pins the limit from both sides: CV_DWLM_VERSION_MAX
    // characters are accepted, one more is refused.
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p3:c1", longest.c_str()), 1);
    EXPECT_EQ(storedVersion(grp.g), longest);
    // A table without a version is stored with an empty one.
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p4:c1", nullptr), 1);
    EXPECT_EQ(storedVersion(grp.g), "");
    // A null version compares equal to the stored empty one, matching how the install treated
    // null.
    EXPECT_EQ(serverGroupDWLMVersionEquals(grp.g, nullptr), 1);
}

TEST_F(Dwlm, ResponsesInstallNewVersionsOnlyAndLoseTheirTableHeaders)
{
    Group grp({{"S1", "c1"}});
    DVMemPool* pool = mpoolCreate();
    // Sends one response through dwlmHandleResponseTable and returns its result. A null argument
    // leaves that header out. Whatever the result, both table headers must be gone afterwards,
    // while an unrelated header stays for the client.
    auto respond = [&](const char* table, const char* version) {
        HTResponse* r = htresponseCreate(pool, 16);
        htresponseSetHeader(r, "X-Other", "1");
        if (table) htresponseSetHeader(r, "$CVPT", table);
        if (version) htresponseSetHeader(r, "_CV_HAPRT_WLMVERSION", version);
        int had = dwlmHandleResponseTable(grp.g, r);
        EXPECT_EQ(htresponseGetHeader(r, "$CVPT"), nullptr);
        EXPECT_EQ(htresponseGetHeader(r, "_CV_HAPRT_WLMVERSION"), nullptr);
        EXPECT_STREQ(htresponseGetHeader(r, "X-Other"), "1");
        return had;
    };
    EXPECT_EQ(respond(nullptr, nullptr), 0);
    EXPECT_FALSE(serverGroupHasDWLMTable(grp.g));
    // The result says that the response carried a table, not that it was installed: the next call
    // also returns 1, although its "p1:c9" is dropped because version "1" is already stored.
    EXPECT_EQ(respond("p1:c1", "1"), 1);
    EXPECT_EQ(pairsOf(grp.g->dwlmPairList), (Pairs {{"p1", "c1"}}));
    // Same version: the stored table is not replaced.
    EXPECT_EQ(respond("p1:c9", "1"), 1);
    EXPECT_EQ(pairsOf(grp.g->dwlmPairList), (Pairs {{"p1", "c1"}}));
    EXPECT_EQ(respond("p1:c2", "2"), 1);
    EXPECT_EQ(pairsOf(grp.g->dwlmPairList), (Pairs {{"p1", "c2"}}));
    EXPECT_EQ(storedVersion(grp.g), "2");
    // A version header alone is not a table and is left alone.
    HTResponse* r = htresponseCreate(pool, 8);
    htresponseSetHeader(r, "_CV_HAPRT_WLMVERSION", "3");
    EXPECT_EQ(dwlmHandleResponseTable(grp.g, r), 0);
    EXPECT_EQ(storedVersion(grp.g), "2");
    mpoolDestroy(pool);
}

TEST_F(Dwlm, VersionCopiesOutliveTheTableTheyCameFrom)
{
    Group grp({{"S1", "c1"}});
    DVMemPool* pool = mpoolCreate();
    // Before the first install there is no version to copy and the result is null, not an empty
    // string.
    EXPECT_EQ(serverGroupCopyDWLMTableVersion(grp.g, pool), nullptr);
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1", "first"), 1);
    char* copy = serverGroupCopyDWLMTableVersion(grp.g, pool);
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1", "second"), 1);  // frees "first"
    // The copy belongs to the pool, so it stays readable after the second install but must be read
    // before mpoolDestroy.
    EXPECT_STREQ(copy, "first");
    EXPECT_EQ(serverGroupDWLMVersionEquals(grp.g, "second"), 1);
    EXPECT_EQ(serverGroupDWLMVersionEquals(grp.g, "first"), 0);
    mpoolDestroy(pool);
}

TEST_F(Dwlm, LookupConsumesIDsUntilOneIsKnown)
{
    Group grp({{"S1", "c1"}, {"S2", "c2"}, {"B1", "cb"}});
    grp.primary({"S1", "S2"});
    grp.backup({"B1"});
    // "px:nobody" names a clone that no server of the group has. The install still succeeds, so
    // clone IDs are not checked against the servers at that point.
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1;p2:c2;pb:cb;px:nobody", "1"), 1);
    DVMemPool* pool = mpoolCreate();
    CVList* ids = corvidParseCloneIDs(pool, "0000X:zz:p2:p1", ':');
    {
        // The lookups and the checks of their results run with the group's lock held; the inner
        // scope releases it before the list and the pool are destroyed.
        DVMutexGuard guard(grp.g->loadBalanceLock);
        // Each call uses up IDs from the front of the list. The first passes over "zz", which the
        // table lacks, and answers c2 for p2; the second goes on with p1 and answers c1; the third
        // finds the list used up and returns null.
        EXPECT_STREQ(serverGroupMatchPartitionID(grp.g, ids), "c2");
        EXPECT_STREQ(serverGroupMatchPartitionID(grp.g, ids), "c1");
        EXPECT_EQ(serverGroupMatchPartitionID(grp.g, ids), nullptr);
        EXPECT_EQ(serverGroupGetServerByID(grp.g, "c2"), grp["S2"]);
        // The search by clone ID covers backup servers as well as primary ones.
        EXPECT_EQ(serverGroupGetServerByID(grp.g, "cb"), grp["B1"]);
        EXPECT_EQ(serverGroupGetServerByID(grp.g, "C2"), nullptr);  // case-sensitive
    }
    listDestroy(ids);
    mpoolDestroy(pool);
}

// Partition routing through corvidFindServer: clone-ID affinity finds
// nothing (the session carries partition IDs), the table decides.
TEST_F(Dwlm, PartitionRoutingMovesThroughItsStates)
{
    struct Case {
        const char* what;
        int dwlmBefore;
        bool ownerDown;
        bool allDown;
        int rc;
        int dwlmAfter;
        const char* server;  // "" none, "*" not the owner
    };
    // The session names p2, which the table gives to c2 and so to S2. With S2 down, the status
    // before decides: 20 moves to 22, asking for a newer table, while 23 means that table has just
    // arrived, so the request is balanced to another server and ends at 26.
    const Case cases[] = {
        {"owner usable", 20, false, false, CV_RC_OK, 21, "S2"},
        {"owner down: fetch from next", 20, true, false, CV_RC_OK, 22, "*"},
        {"fresh table, owner down", 23, true, false, CV_RC_OK, 26, "*"},
        {"fresh table, owner usable", 23, false, false, CV_RC_OK, 21, "S2"},
        {"fetch failed: balance", 24, false, false, CV_RC_OK, 26, "*"},
        {"looked up before: fetch", 21, false, false, CV_RC_OK, 22, "*"},
        {"rerouted stays rerouted", 26, false, false, CV_RC_OK, 26, "*"},
        {"nothing usable", 20, true, true, CV_RC_SERVER_FAILED, 25, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new group for each case keeps servers marked down and the balancing state from
        // reaching the next one.
        Group grp({{"S1", "c1", 50}, {"S2", "c2", 50}, {"S3", "c3", 50}});
        ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1;p2:c2;p3:c3", "1"), 1);
        if (c.ownerDown) grp.down("S2");
        if (c.allDown) {
            grp.down("S1");
            grp.down("S3");
        }
        Request req(grp.g);
        req.info->dwlmStatus = c.dwlmBefore;
        req.header("Cookie", "JSESSIONID=0000X:p2");
        EXPECT_EQ(corvidFindServer(&req.r), c.rc);
        EXPECT_EQ(req.info->dwlmStatus, c.dwlmAfter);
        std::string expect = c.server;
        if (expect == "*") {
            // For "*" some server must have been chosen. S2 is ruled out only when it is down,
            // since plain balancing may pick a usable owner by chance. An empty expectation leaves
            // just the result code and the status to check.
            EXPECT_NE(req.serverName(), "");
            if (c.ownerDown) {
                EXPECT_NE(req.serverName(), "S2");
            }
        } else if (!expect.empty()) {
            EXPECT_EQ(req.serverName(), expect);
        }
        // Partition routing is not a failover for the back end.
        if (c.rc == CV_RC_OK) {
            EXPECT_EQ(req.failoverHeader(), nullptr);
        }
    }
}

TEST_F(Dwlm, UnknownPartitionFallsBackToBalancingWithFailover)
{
    Group grp({{"S1", "c1"}, {"S2", "c2"}});
    ASSERT_EQ(dwlmUpdateTable(grp.g, "p1:c1", "1"), 1);
    Request req(grp.g);
    req.header("Cookie", "JSESSIONID=0000X:p9");
    ASSERT_EQ(corvidFindServer(&req.r), CV_RC_OK);
    // p9 is not in the table, so the request ends in the initial state and is balanced. Unlike the
    // moves for a known partition, this one does tell the back end of a failover.
    EXPECT_EQ(req.info->dwlmStatus, CV_DWLM_INITIAL);
    EXPECT_STREQ(req.failoverHeader(), "TRUE");
}

TEST_F(Dwlm, TableRequestGoesOutExactlyAndItsAnswerIsUsed)
{
    corvidtest::FakeBackend be("pt");
    be.addResponseHeader("$CVPT", "p1:c1;p2:c2");
    be.addResponseHeader("_CV_HAPRT_WLMVERSION", "42");
    ASSERT_TRUE(be.start());
    const std::string head = "GET /_CV/PT HTTP/1.1\r\nHost: _CV_HAPART_WLMUPD:\r\n_CV_HAPRT_WLMVERSION: ";
    const std::string longVersion(200, 'L');  // far beyond any small buffer
    struct Case {
        const char* version;
        std::string sent;
    };
    // A null version is sent as "-1". The long one must arrive whole, since the raw bytes are
    // compared.
    const Case cases[] = {
        {"17", "17"},
        {nullptr, "-1"},
        {longVersion.c_str(), longVersion},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 10));
        int fd = be.connectClient();
        ASSERT_GE(fd, 0);
        int rtn = -1;
        DVStream* stream = openStream(fd, 5, 5, nullptr, &rtn, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(corvidGetDWLMTable(stream, c.version), CV_RC_OK);
        // A successful return only means that the request was written; the back end records it on
        // its own time. n counts requests over all cases, so the current one is at n - 1.
        ASSERT_TRUE(be.waitForRequests(++n, std::chrono::seconds(5)));
        EXPECT_EQ(be.request(n - 1).raw, head + c.sent + "\r\n\r\n");

        DVMemPool* pool = mpoolCreate();
        HTResponse* resp = htresponseCreate(pool, 32);
        ASSERT_EQ(htresponseRead(resp, stream), 1);
        Group grp({{"S1", "c1"}, {"S2", "c2"}});
        EXPECT_EQ(dwlmHandleResponseTable(grp.g, resp), 1);
        EXPECT_EQ(pairsOf(grp.g->dwlmPairList), (Pairs {{"p1", "c1"}, {"p2", "c2"}}));
        EXPECT_EQ(storedVersion(grp.g), "42");
        mpoolDestroy(pool);
        destroyStream(stream);
    }
    be.stop();
}

// The fetch on the request's own initiative: a server that answers without
// "$CVPT" is logged and passed over, the next one's table is installed and
// its connection stays with the request's client.
TEST_F(Dwlm, FetchSkipsAServerWithoutATableAndUsesTheNext)
{
    corvidtest::FakeBackend plain("no-table");
    corvidtest::FakeBackend withTable("table");
    withTable.addResponseHeader("$CVPT", "p1:c1;p2:c2");
    withTable.addResponseHeader("_CV_HAPRT_WLMVERSION", "7");
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(withTable.start());
    // Referenced here so that the connection code is linked into this program.
    static auto* volatile getStream = &corvidGetStream;
    // The volatile pointers must really be read, so the compiler cannot settle the checks below in
    // advance and drop the references.
    static auto* volatile findTransport = &corvidFindTransport;
    ASSERT_NE(getStream, nullptr);
    ASSERT_NE(findTransport, nullptr);
    Group grp({{"S1", "c1"}, {"S2", "c2"}});
    struct Binding {
        const char* server;
        corvidtest::FakeBackend* backend;
    };
    for (const Binding& b : {Binding {"S1", &plain}, Binding {"S2", &withTable}}) {
        CVTransport* t = transportCreate();
        transportSetHostname(t, "127.0.0.1");
        transportSetPort(t, b.backend->port());
        transportSetProtocol(t, "HTTP");
        ASSERT_EQ(serverAddTransport(grp[b.server], t, nullptr, 0, nullptr, nullptr, 0, 0, 1, 1), 1);
    }
    // The round-robin start is random: every start position is tried.
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(serverGroupGetServerIterator(grp.g, start), 1);
        // The count runs on over both rounds, so only a rise within this round shows that the
        // server without a table was asked.
        const size_t before = plain.requestCount();
        Request req(grp.g);
        LogCapture log(CV_LOG_ERROR);
        getPartitionTableForServerGroup(&req.r);
        EXPECT_EQ(pairsOf(grp.g->dwlmPairList), (Pairs {{"p1", "c1"}, {"p2", "c2"}}));
        EXPECT_EQ(storedVersion(grp.g), "7");
        EXPECT_EQ(req.serverName(), "S2");
        EXPECT_NE(htclientGetStream(req.client), nullptr);
        // Which server a start position leads to first is not assumed. The error must be logged
        // exactly when the server without a table was asked.
        const bool askedPlain = plain.requestCount() > before;
        EXPECT_EQ(log.contains("No table version found in partition table update. Requesting from "
                               "another server."),
                  askedPlain);
        if (askedPlain) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(plain.request(plain.requestCount() - 1).raw.rfind("GET /_CV/PT HTTP/1.1\r\n", 0), 0u);
        }
        htclientSetStream(req.client, nullptr);
    }
    // At least one of the two start positions must have led through the server without a table, or
    // the skipping was never exercised.
    EXPECT_GE(plain.requestCount(), 1u);
    plain.stop();
    withTable.stop();
}

TEST_F(Dwlm, TableRequestOnADeadConnectionAsksToRetryElsewhere)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With its peer closed, a Unix socket fails on the first write. A TCP connection could still
    // accept that write and report the error later.
    close(sv[1]);
    int rtn = -1;
    DVStream* stream = openStream(sv[0], 1, 1, nullptr, &rtn, nullptr);
    ASSERT_NE(stream, nullptr);
    LogCapture log(CV_LOG_ERROR);
    EXPECT_EQ(corvidGetDWLMTable(stream, "1"), CV_RC_RETRY_ELSEWHERE);
    EXPECT_TRUE(log.contains("cv_common: corvidGetDWLMTable: Failed writing the partition table "
                             "request"));
    destroyStream(stream);
    // A null stream gets the same answer as a failed write, so callers have one case to handle.
    EXPECT_EQ(corvidGetDWLMTable(nullptr, "1"), CV_RC_RETRY_ELSEWHERE);
}

}  // namespace
