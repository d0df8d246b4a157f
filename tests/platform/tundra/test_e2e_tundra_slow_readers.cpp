// Clients that ask for a large answer and never read it: each ties up
// only its own request, so that other clients are answered at once
// meanwhile, and each is cut off with a reset once the writes of its
// answer have made no progress for the request time-out.  A client that
// reads slowly but steadily gets its whole answer however long it takes.
// The answers come from the host's own writes (the echo filter) and from
// a back end through the Corvid filter.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_scenario.h"
#include "fake_backend.h"
#include "tundra_process.h"

using namespace corvidtest;

namespace {

constexpr int kTimeoutS = 3;  // tundra's --request-timeout
constexpr int64_t kTimeoutMs = kTimeoutS * 1000;
constexpr int kStuckPerKind = 12;
constexpr long kBigAnswer = 8L << 20;

// A socket whose receive buffer is as small as the kernel allows: the
// server's writes stop as soon as the buffers on both sides are full.
int smallWindowSocket(int port) { return connectLoopback(port, 4096); }

bool sendAll(int fd, const std::string& s)
{
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// A client that sent its request and never reads.
struct Stuck {
    int fd = -1;
    int64_t sentMs = 0;
    int64_t cutMs = -1;  // when the server reset the connection
};

// Reads the answer on fd at most `piece` bytes every `everyMs`; the
// number of body bytes once the declared length arrived, or -1.
long readSlowly(int fd, size_t piece, int everyMs, int64_t deadline)
{
    std::string got;
    size_t bodyAt = 0, want = std::string::npos;
    while (nowMs() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) < 0) return -1;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, std::min(piece, sizeof buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            Response r;
            if (!parseHead(got.substr(0, end), r) || r.status != 200) return -1;
            bodyAt = end + 4;
            want = bodyAt + std::strtoul(r.header("content-length").c_str(), nullptr, 10);
        }
        if (want != std::string::npos && got.size() >= want) return static_cast<long>(got.size() - bodyAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return -1;
}

// The bytes the kernel holds for the server's end of each connection
// (sent and not acknowledged, or not sent yet), by the client's port:
// the established IPv4 TCP sockets whose local port is serverPort, asked
// of the kernel's socket diagnostics.
std::map<int, long> serverSendQueues(int serverPort)
{
    std::map<int, long> queued;
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG);
    if (nl < 0) return queued;
    struct {
        struct nlmsghdr h;
        struct inet_diag_req_v2 r;
    } req;
    std::memset(&req, 0, sizeof req);
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.sdiag_family = AF_INET;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;  // every state: the established ones are picked below
    req.r.id.idiag_sport = htons(static_cast<uint16_t>(serverPort));
    if (::send(nl, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
        ::close(nl);
        return queued;
    }
    static char buf[1 << 16];
    for (int rounds = 0; rounds < 10000; ++rounds) {
        const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n <= 0) break;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                ::close(nl);
                return queued;
            }
            const auto* m = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_state == 1 /* established */ && ntohs(m->id.idiag_sport) == serverPort)
                queued[ntohs(m->id.idiag_dport)] = static_cast<long>(m->idiag_wqueue);
        }
    }
    ::close(nl);
    return queued;
}

int localPortOf(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

TEST(TundraSlowReaders, ClientsThatNeverReadHoldOnlyTheirOwnRequestAndAreCutOffAfterTheTimeOut)
{
    TempDir tmp;
    FakeBackend backend("app");
    ASSERT_TRUE(backend.start());
    writeFile(tmp.path + "/plugin-cfg.xml",
              corvide2e::configXml(tmp.path, "RefreshInterval=\"-1\"", {{"app", "/app/*", "", {{"a1", &backend}}}}));
    // Enough workers that on threads the stuck requests leave some free:
    // there each stuck request holds a worker, on fibers only its fiber.
    auto p = TundraProcess::start(
        tmp.path,
        {"--listen", "127.0.0.1:0", "--filter", corvidFilter(), "--filter", echoFilter(), "--threads",
         std::to_string(2 * kStuckPerKind + 16), "--io-threads", "2", "--request-timeout", std::to_string(kTimeoutS)},
        {"CAS_PLUGIN_CONFIG_FILE=" + tmp.path + "/plugin-cfg.xml", "CAS_HOME=" + tmp.path}, true, true);
    ASSERT_NE(p, nullptr);
    const int port = p->port();

    // Both kinds of stuck clients: the host writing its own answer, and
    // Corvid relaying a back end's.
    std::vector<Stuck> stuck;
    for (const std::string& target :
         {"/echo/large?n=" + std::to_string(kBigAnswer), "/app/big?body=" + std::to_string(kBigAnswer)}) {
        for (int i = 0; i < kStuckPerKind; ++i) {
            Stuck s;
            s.fd = smallWindowSocket(port);
            ASSERT_GE(s.fd, 0);
            s.sentMs = nowMs();
            ASSERT_TRUE(sendAll(s.fd, get(target)));
            stuck.push_back(s);
        }
    }

    // A steady slow reader of an answer that takes longer than the
    // time-out to deliver: its writes keep making progress.
    std::atomic<long> slowBody {-2};
    std::thread steady([&] {
        int fd = smallWindowSocket(port);
        const long n = 400000;
        if (fd < 0 || !sendAll(fd, get("/echo/large?n=" + std::to_string(n)))) {
            slowBody = -1;
        } else {
            slowBody = readSlowly(fd, 8192, 100, nowMs() + 4 * kTimeoutMs + 10000);
        }
        if (fd >= 0) ::close(fd);
    });

    // Meanwhile other clients are answered at once: far within the
    // time-out that a stuck request could hold them for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t slowest = 0;
    for (int round = 0; round < 5; ++round) {
        for (const char* target : {"/echo/status/200", "/app/quick?body=100"}) {
            const int64_t t0 = nowMs();
            Response r = fetch(port, get(target), static_cast<int>(kTimeoutMs));
            EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
            slowest = std::max(slowest, nowMs() - t0);
        }
    }
    EXPECT_LT(slowest, kTimeoutMs / 2) << "other clients waited for the stuck ones";

    // A client that does not read holds a bounded share of the kernel's
    // memory: once its answer stalled, the server's end has far less of it
    // queued than a send buffer autotuned for loopback takes (4 MiB).
    std::map<int, long> queues;
    long most = -1;
    for (int i = 0; i < 30; ++i) {  // until the stuck answers stop growing, 3 s at most
        queues = serverSendQueues(port);
        long now = 0;
        for (const Stuck& s : stuck)
            if (auto it = queues.find(localPortOf(s.fd)); it != queues.end()) now = std::max(now, it->second);
        if (now == most) break;
        most = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (size_t i = 0; i < stuck.size(); ++i) {
        const int clientPort = localPortOf(stuck[i].fd);
        if (queues.count(clientPort) == 0) {
            ADD_FAILURE() << "no server end for client " << i;
            continue;
        }
        EXPECT_LE(queues[clientPort], 1L << 20)
            << "client " << i << (i < kStuckPerKind ? " (host's answer)" : " (relayed answer)");
    }

    // Every stuck client is reset once its writes made no progress for the
    // time-out; not before.  The poll asks for no events: only a hang-up or
    // an error ends it, the unread answer does not.
    const int64_t deadline = nowMs() + 2 * kTimeoutMs + 5000;
    for (Stuck& s : stuck) {
        while (s.cutMs < 0 && nowMs() < deadline) {
            struct pollfd q = {s.fd, 0, 0};
            int r = ::poll(&q, 1, static_cast<int>(std::max<int64_t>(1, deadline - nowMs())));
            if (r > 0 && (q.revents & (POLLHUP | POLLERR))) s.cutMs = nowMs();
        }
    }
    for (size_t i = 0; i < stuck.size(); ++i) {
        SCOPED_TRACE(i < kStuckPerKind ? "host's answer" : "relayed answer");
        const Stuck& s = stuck[i];
        ::close(s.fd);
        if (s.cutMs < 0) {
            ADD_FAILURE() << "client " << i << " was not cut off";
            continue;
        }
        EXPECT_GE(s.cutMs - s.sentMs, kTimeoutMs - 300) << "client " << i << " cut off early";
        EXPECT_LE(s.cutMs - s.sentMs, kTimeoutMs + 4000) << "client " << i << " cut off late";
    }
    // Corvid let go of the back-end connections of its stuck requests.
    EXPECT_TRUE(backend.waitForClosedConnections(kStuckPerKind, std::chrono::seconds(5)))
        << backend.closedConnections() << " of " << backend.acceptedConnections() << " closed";

    steady.join();
    EXPECT_EQ(slowBody.load(), 400000) << "the steady slow reader did not get its whole answer";
    EXPECT_TRUE(p->alive());
    EXPECT_EQ(fetch(port, get("/echo/status/200")).status, 200);
    EXPECT_EQ(p->stop(), 0) << p->out();
    backend.stop();
}

}  // namespace
