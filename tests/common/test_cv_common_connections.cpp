// Connections: the choice of a transport among a server's plain and
// secure ones, the walk over every resolved address, the closed-by-peer
// test, opening on an event loop instead of taking another loop's idle
// connection, and a partition-table attempt of the exchange.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "latched_fd.h"
#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_dwlm.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "cv_transport_pool.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "fake_backend.h"
#include "lib_htclient.h"
#include "lib_htheader.h"
#include "lib_rio.h"
#include "lib_sched.h"
#include "lib_stream.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::TestHost;
using namespace std::chrono_literals;

namespace {

CVTransport* makeTransport(int port, bool secure)
{
    CVTransport* t = transportCreate();
    transportSetHostname(t, "127.0.0.1");
    transportSetPort(t, port);
    transportSetProtocol(t, secure ? "HTTPS" : "HTTP");
    return t;
}

struct TransportCase {
    const char* name;
    const char* scheme;
    std::vector<int> plain;  // in the order of the configuration file
    std::vector<int> secure;
    std::vector<int> vhostPorts;
    int useInsecure;
    int rc;
    int port;  // of the chosen transport
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class FindTransport : public ::testing::TestWithParam<TransportCase> { };

TEST_P(FindTransport, Choice)
{
    const TransportCase& c = GetParam();
    corvidtest::QuietLog quiet;
    CVServer* server = serverCreate();
    // Filed as the server files them: each added at the head of its list.
    for (int p : c.plain) {
        listAdd(server->transports, makeTransport(p, false));
        server->transportCount++;
    }
    for (int p : c.secure) {
        listAdd(server->sslTransports, makeTransport(p, true));
        server->sslTransportCount++;
    }
    CVVhostGroup* vg = vhostGroupCreate();
    for (int p : c.vhostPorts) {
        CVVhost* vh = vhostCreate();
        vhostSetHostname(vh, ("*:" + std::to_string(p)).c_str());
        vhostGroupAddVhost(vg, vh);
    }
    CVConfig* config = configCreate();
    configSetUseUnsecure(config, c.useInsecure);
    CVRequestInfo info;
    requestInfoInit(&info);
    info.extReqInfo.scheme = const_cast<char*>(c.scheme);
    CVRequest request;
    memset(&request, 0, sizeof request);
    request.reqInfo = &info;
    request.server = server;
    request.vhostGroup = vg;
    request.config = config;

    EXPECT_EQ(corvidFindTransport(&request), c.rc);
    if (c.rc == CV_RC_OK) {
        ASSERT_NE(request.transport, nullptr);
        EXPECT_EQ(transportGetPort(request.transport), c.port);
    }
    configDestroy(config, 0);
    vhostGroupDestroy(vg);
    serverDestroy(server);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, FindTransport,
    ::testing::Values(
        TransportCase {"SecureInboundOneSecure", "HTTPS", {80}, {443}, {}, 0, CV_RC_OK, 443},
        TransportCase {"PlainInboundOnePlain", "HTTP", {80}, {443}, {}, 0, CV_RC_OK, 80},
        TransportCase {"SecureInboundNoSecureRefused", "https", {80}, {}, {}, 0, CV_RC_NOT_FOUND, 0},
        TransportCase {"SecureInboundUseInsecure", "HTTPS", {80}, {}, {}, 1, CV_RC_OK, 80},
        TransportCase {"PlainInboundOnlySecure", "HTTP", {}, {443}, {}, 0, CV_RC_OK, 443},
        TransportCase {"SecurePortMatchesVirtualHost", "HTTPS", {}, {9443, 9444}, {9443}, 0, CV_RC_OK, 9443},
        TransportCase {"SecureNoPortMatchTakesFirstOfList", "HTTPS", {}, {9443, 9444}, {8000}, 0, CV_RC_OK, 9444},
        TransportCase {"PlainPortMatchesVirtualHost", "HTTP", {8080, 8081}, {}, {8081}, 0, CV_RC_OK, 8081},
        TransportCase {"NoTransportAtAll", "HTTP", {}, {}, {}, 0, CV_RC_NOT_FOUND, 0}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

addrinfo* resolve(int port)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* ai = nullptr;
    return getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &ai) == 0 ? ai : nullptr;
}

// A name with two addresses, the first refusing: the second is used; with
// only refusing addresses the result is code 2.
TEST(GetStream, EveryAddressIsTried)
{
    corvidtest::QuietLog quiet;
    FakeBackend refusing("r"), good("g");
    ASSERT_TRUE(refusing.start());
    const int refusedPort = refusing.port();
    refusing.stop();
    ASSERT_TRUE(good.start());

    CVTransport* t = makeTransport(good.port(), false);
    addrinfo* first = resolve(refusedPort);
    addrinfo* second = resolve(good.port());
    ASSERT_TRUE(first && second);
    first->ai_next = second;
    t->serverAddress = first;

    int rc = -1, newStream = -1;
    DVStream* s = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rc, CV_RC_OK);
    EXPECT_EQ(newStream, 1);
    EXPECT_TRUE(good.waitForConnections(1, 2s));
    EXPECT_EQ(corvidSocketIsClosed(streamGetSocket(s)), 0);
    destroyStream(s);

    first->ai_next = nullptr;
    t->serverAddress = first;
    EXPECT_EQ(corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28), nullptr);
    EXPECT_EQ(rc, CV_RC_SERVER_FAILED);

    t->serverAddress = nullptr;
    freeaddrinfo(first);
    freeaddrinfo(second);
    transportDestroy(t);
}

// Counts the waits of the pipeline and does them with poll().
std::atomic<int> hookedReads {0};
int countingWait(int fd, int events, long timeoutMs)
{
    if (events & POLLIN) hookedReads.fetch_add(1);
    return rioPollFd(fd, events, timeoutMs);
}

// Whatever the time-outs, a new back-end socket is non-blocking and its
// waits go through the wait point; without a ServerIOTimeout a read waits
// for a slow answer instead of failing.
TEST(GetStream, SocketsNeverBlockAndWaitThroughTheHook)
{
    corvidtest::QuietLog quiet;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    CVTransport* t = makeTransport(backend.port(), false);
    t->serverAddress = resolve(backend.port());
    ASSERT_NE(t->serverAddress, nullptr);
    rioSetWaitFunc(countingWait);
    const struct {
        long connectTimeout, ioTimeout;
    } cases[] = {{0, 0}, {2, 0}, {0, 5}, {2, 5}, {-1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "connect " << c.connectTimeout << " io " << c.ioTimeout);
        int rc = -1, newStream = -1;
        DVStream* s = corvidGetStream(t, nullptr, &rc, &newStream, c.connectTimeout, c.ioTimeout, 0, 28);
        ASSERT_NE(s, nullptr);
        const int fd = streamGetSocket(s);
        EXPECT_NE(fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
        hookedReads = 0;
        static const char kReq[] = "GET /slow?delay=200 HTTP/1.1\r\nHost: b\r\n\r\n";
        ASSERT_EQ(writeBuffer(s, kReq, sizeof kReq - 1), static_cast<int>(sizeof kReq - 1));
        ASSERT_EQ(rflushout(streamGetReader(s)), 1);
        char line[256];
        ASSERT_NE(readLine(s, line, sizeof line), nullptr);
        EXPECT_EQ(std::string(line).rfind("HTTP/1.1 200", 0), 0u) << line;
        EXPECT_GE(hookedReads.load(), 1);
        destroyStream(s);
    }
    rioSetWaitFunc(nullptr);
    freeaddrinfo(t->serverAddress);
    t->serverAddress = nullptr;
    transportDestroy(t);
}

TEST(GetStream, PeerCloseIsNoticed)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(corvidSocketIsClosed(sv[0]), 0);
    close(sv[1]);
    EXPECT_EQ(corvidSocketIsClosed(sv[0]), 1);
    close(sv[0]);
}

// An idle pooled connection is tested from what the host latched when
// that can be trusted (no system call), and looked at otherwise: a latch
// may be stale, a host may not know the socket, and a read that filled the
// buffer may have left bytes that raise no further event.
using namespace corvidtest::latched;

TEST(GetStream, PooledConnectionIsTestedFromLatchedEventsWhenThatIsEnough)
{
    corvidtest::QuietLog quiet;
    const struct {
        const char* name;
        int latched;
        bool fullRead;
        const char* peerSends;
        bool peerCloses;
        bool reused;
        int looks;
    } cases[] = {
        {"nothing latched, drained", 0, false, "", false, true, 0},
        {"stale latch", POLLIN, false, "", false, true, 1},
        {"peer closed", POLLIN | POLLHUP, false, "", true, false, 1},
        {"full read left bytes", 0, true, "junk", false, false, 1},
        {"host cannot tell", -1, false, "", true, false, 1},
    };
    rioSetWaitFunc(countingLook);
    rioSetFdFuncs(fakeFdEvents, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVTransport* t = makeTransport(1, false);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int rtn = -1;
        DVStream* idle = openStream(sv[0], 5, 5, nullptr, &rtn, nullptr);
        ASSERT_NE(idle, nullptr);
        RFILE* r = streamGetReader(idle);
        if (c.fullRead) r->get_limit = r->inbuffer + r->size;  // as after a read that filled it
        ASSERT_EQ(transportStreamEnqueue(t, idle), 1);
        if (*c.peerSends) {
            ASSERT_GT(send(sv[1], c.peerSends, strlen(c.peerSends), 0), 0);
        }
        if (c.peerCloses) close(sv[1]);
        latchedAnswer = c.latched;
        looks = 0;
        int rc = -1, newStream = -1;
        DVStream* got = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
        EXPECT_EQ(got == idle, c.reused);
        EXPECT_EQ(looks.load(), c.looks);
        if (got) destroyStream(got);
        if (!c.peerCloses) close(sv[1]);
        transportDestroy(t);
    }
    rioSetFdFuncs(nullptr, nullptr);
    rioSetWaitFunc(nullptr);
}

thread_local int fakeLoop = -1;
int fakeLoopIndex() { return fakeLoop; }

// A loop whose queue is empty opens a connection of its own while the
// transport is under its limit, takes another loop's idle one at the
// limit, and opens one all the same when nothing is idle anywhere (the
// server's pending count decides who may come that far).  Every
// connection is counted while open and closed in the end.
TEST(GetStream, EmptyLoopOpensItsOwnUnderTheLimitAndStealsAtIt)
{
    corvidtest::QuietLog quiet;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    schedSetLoopFuncs(fakeLoopIndex, 2);
    const struct {
        const char* name;
        int maxConnections;
        int idleOnLoop0;  // connections loop 0 opened and put back
        int busyOnLoop0;  // and holds in use
        bool opens;       // loop 1 opens one (else it takes loop 0's idle one)
    } cases[] = {
        {"no limit", 0, 1, 0, true},
        {"under the limit", 3, 1, 1, true},
        {"at the limit", 2, 1, 1, false},
        {"at the limit, nothing idle", 1, 0, 1, true},
    };
    size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVTransport* t = makeTransport(backend.port(), false);
        ASSERT_EQ(t->streamPool->shardCount, 2);
        t->serverAddress = resolve(backend.port());
        t->maxConnections = c.maxConnections;
        int rc = -1, newStream = -1;
        fakeLoop = 0;
        std::vector<DVStream*> loop0;
        for (int i = 0; i < c.idleOnLoop0 + c.busyOnLoop0; ++i) {
            loop0.push_back(corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28));
            ASSERT_NE(loop0.back(), nullptr);
        }
        for (int i = 0; i < c.idleOnLoop0; ++i) ASSERT_EQ(transportStreamEnqueue(t, loop0[i]), 1);

        fakeLoop = 1;
        DVStream* s = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(newStream, c.opens ? 1 : 0);
        if (!c.opens) {
            EXPECT_EQ(s, loop0[0]);
        }
        const int open = c.idleOnLoop0 + c.busyOnLoop0 + (c.opens ? 1 : 0);
        EXPECT_EQ(transportOpenCount(t), open);
        EXPECT_EQ(transportIdleCount(t), static_cast<size_t>(c.opens ? c.idleOnLoop0 : 0));
        connections += static_cast<size_t>(open);

        destroyStream(s);
        for (int i = c.idleOnLoop0; i < static_cast<int>(loop0.size()); ++i) destroyStream(loop0[i]);
        EXPECT_EQ(transportOpenCount(t), static_cast<int>(transportIdleCount(t)));
        transportDestroy(t);
    }
    fakeLoop = -1;
    schedSetLoopFuncs(nullptr, 1);
    EXPECT_TRUE(backend.waitForClosedConnections(connections, 2s));
    EXPECT_EQ(backend.acceptedConnections(), connections);
}

// A loop reuses the connection it put back last; one below it that has
// outlived the time to live is closed on the way.
TEST(GetStream, LoopReusesItsLastAndReapsTheExpiredBelow)
{
    corvidtest::QuietLog quiet;
    FakeBackend backend("b");
    ASSERT_TRUE(backend.start());
    schedSetLoopFuncs(fakeLoopIndex, 2);
    CVTransport* t = makeTransport(backend.port(), false);
    t->serverAddress = resolve(backend.port());
    fakeLoop = 1;
    int rc = -1, newStream = -1;
    DVStream* old = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
    DVStream* mid = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
    DVStream* last = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
    ASSERT_TRUE(old && mid && last);
    ASSERT_EQ(transportStreamEnqueue(t, old), 1);
    ASSERT_EQ(transportStreamEnqueue(t, mid), 1);
    ASSERT_EQ(transportStreamEnqueue(t, last), 1);
    old->last_used -= 29;  // idle longer than the 28 seconds allowed

    EXPECT_EQ(corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28), last);
    EXPECT_EQ(newStream, 0);
    EXPECT_EQ(transportIdleCount(t), 1u);  // the old one is gone
    EXPECT_TRUE(backend.waitForClosedConnections(1, 2s));
    EXPECT_EQ(transportOpenCount(t), 2);
    EXPECT_EQ(corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28), mid);
    destroyStream(last);
    destroyStream(mid);
    EXPECT_EQ(transportOpenCount(t), 0);
    transportDestroy(t);
    fakeLoop = -1;
    schedSetLoopFuncs(nullptr, 1);
}

// An attempt that fetches the partition table instead of forwarding the
// request: 23 with a table (installed in the group), 24 without one.
class TableFetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(backend_.start());
        backend_.setMode(FakeBackend::Mode::Scripted);
        ASSERT_TRUE(host_.writeConfig(TestHost::clusterConfig({{"s1", backend_.port(), "", ""}})));
        ASSERT_EQ(host_.init(), 0);
        request_ = requestCreate();
        ASSERT_NE(request_, nullptr);
        request_->serverGroup = configGetServerGroup(request_->config, "cluster");
        void* it = nullptr;
        request_->server = serverGroupGetFirstServer(request_->serverGroup, &it);
        ASSERT_EQ(corvidFindTransport(request_), CV_RC_OK);
        request_->reqInfo->dwlmStatus = CV_DWLM_FETCH_TABLE;
    }
    void TearDown() override { requestDestroy(request_); }
    int attempt() { return corvidExecute(request_, 0, 2, 5, 0, transportGetConnectionTTL(request_->transport), 0); }

    corvidtest::QuietLog quiet_;
    TestHost host_;
    FakeBackend backend_ {"b"};
    CVRequest* request_ = nullptr;
};

TEST_F(TableFetch, TableReceived)
{
    backend_.script({FakeBackend::reply("HTTP/1.1 200 OK\r\n$CVPT: p1:c1;p2:c2\r\n_CV_HAPRT_WLMVERSION: 7\r\n"
                                        "Content-Length: 0\r\n\r\n")});
    EXPECT_EQ(attempt(), CV_RC_PT_UPDATED);
    EXPECT_EQ(request_->reqInfo->dwlmStatus, CV_DWLM_TABLE_UPDATED);
    EXPECT_TRUE(serverGroupDWLMVersionEquals(request_->serverGroup, "7"));
    ASSERT_TRUE(backend_.waitForRequests(1, 2s));
    EXPECT_EQ(backend_.request(0).uri, "/_CV/PT");
    EXPECT_EQ(htclientGetStream(request_->client), nullptr);
}

TEST_F(TableFetch, NoTableReceived)
{
    backend_.script({FakeBackend::reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    EXPECT_EQ(attempt(), CV_RC_PT_NOT_UPDATED);
    EXPECT_EQ(request_->reqInfo->dwlmStatus, CV_DWLM_TABLE_NOT_UPDATED);
    EXPECT_FALSE(serverGroupHasDWLMTable(request_->serverGroup));
}

}  // namespace

// The extended handshake: 200 with a finished header block proves the
// server alive; a header block that never ends within the bound fails,
// since lines left unread would be taken for the real response.
TEST(ExtendedHandshake, AnswerDecidesTheResult)
{
    corvidtest::QuietLog quiet;
    std::string endless = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= HT_MAX_HEADERS; ++i) endless += "X: y\r\n";
    const struct {
        std::string answer;
        int expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\n", 1},  // end of input ends the headers
        {"HTTP/1.1 503 Busy\r\n\r\n", 0},
        {"garbage\r\n\r\n", 0},
        {endless, 0},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(send(sv[1], c.answer.data(), c.answer.size(), 0), static_cast<ssize_t>(c.answer.size()));
        shutdown(sv[1], SHUT_WR);
        int rtn = -1;
        DVStream* stream = openStream(sv[0], 2, 2, nullptr, &rtn, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(corvidExtendedHandshake(stream), c.expected) << c.answer.substr(0, 40);
        char req[64] = {};
        EXPECT_EQ(recv(sv[1], req, sizeof req - 1, 0), 39);
        EXPECT_EQ(std::string(req), "HEAD /_CV/EH HTTP/1.1\r\nHost: _CV_EH\r\n\r\n");
        destroyStream(stream);
        close(sv[1]);
    }
}
