// rate_client: keep-alive GETs at a fixed offered rate, for measuring a
// server's CPU time per request below its capacity (where it is not just
// the inverse of its throughput).
//
//   rate_client PORT PATH RATE SECONDS [CONNS [THREADS]]
//
// CONNS connections to 127.0.0.1:PORT (default 64), spread over THREADS
// threads (default 2), together send RATE requests a second for SECONDS:
// each connection sends its next request at its own fixed schedule, or at
// once when its previous answer came after that time (the send is then
// late).  Prints one line:
//
//   rps REQUESTS BAD LATE P50_MS P99_MS
//
// rps is the answers a second over the run; BAD the answers other than 2xx
// or 3xx and broken connections; LATE the sends more than 1 ms behind
// their schedule; the latencies run from each request's schedule, so that
// a server that falls behind shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct Conn {
    int fd = -1;
    int64_t due = 0;       // when the next request is to be sent
    int64_t sched = 0;     // the schedule of the request in flight
    bool waiting = false;  // a request is in flight
    std::string in;
};

struct Result {
    uint64_t answers = 0, bad = 0, late = 0;
    std::vector<uint32_t> latUs;
};

// The length of one complete answer at the start of in, 0 while it is
// incomplete, -1 when it cannot be read; ok tells a 2xx or 3xx status.
long answerLength(const std::string& in, bool* ok)
{
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    if (in.compare(0, 5, "HTTP/") != 0 || in.size() < 12) return -1;
    *ok = in[9] == '2' || in[9] == '3';
    long length = 0;
    size_t at = in.find("\r\n");
    while (at < end) {
        const size_t next = in.find("\r\n", at + 2);
        const char* line = in.c_str() + at + 2;
        if (strncasecmp(line, "content-length:", 15) == 0) length = std::strtol(line + 15, nullptr, 10);
        if (strncasecmp(line, "transfer-encoding:", 18) == 0) return -1;  // not read here
        at = next;
    }
    const size_t total = end + 4 + static_cast<size_t>(length);
    return in.size() >= total ? static_cast<long>(total) : 0;
}

void runThread(int port, const std::string& request, int conns, double perConnRate, int64_t start, int64_t stop,
               int64_t phase, Result* res)
{
    const int64_t interval = static_cast<int64_t>(1e9 / perConnRate);
    std::vector<Conn> cs(static_cast<size_t>(conns));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < conns; ++i) {
        Conn& c = cs[static_cast<size_t>(i)];
        c.fd = connectTo(port);
        if (c.fd < 0) {
            ++res->bad;
            continue;
        }
        c.due = start + phase + interval * i / conns;
        struct epoll_event ev = {EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<struct epoll_event> evs(static_cast<size_t>(conns) + 1);
    char buf[65536];
    for (;;) {
        int64_t now = nowNs();
        if (now >= stop) break;
        int64_t next = stop;
        for (Conn& c : cs) {
            if (c.fd < 0 || c.waiting) continue;
            if (c.due <= now) {
                if (now - c.due > 1000000) ++res->late;
                c.sched = c.due;
                c.due += interval;
                if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    ++res->bad;
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.waiting = true;
            } else {
                next = std::min(next, c.due);
            }
        }
        struct timespec ts = {0, 0};
        const int64_t wait = std::max<int64_t>(0, next - nowNs());
        ts.tv_sec = wait / 1000000000;
        ts.tv_nsec = wait % 1000000000;
        const int n = ::epoll_pwait2(ep, evs.data(), static_cast<int>(evs.size()), &ts, nullptr);
        for (int k = 0; k < n; ++k) {
            Conn& c = cs[evs[static_cast<size_t>(k)].data.u32];
            if (c.fd < 0) continue;
            const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) {
                ++res->bad;
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            c.in.append(buf, static_cast<size_t>(r));
            bool ok = false;
            const long len = answerLength(c.in, &ok);
            if (len < 0) {
                ++res->bad;
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            if (len == 0) continue;
            c.in.erase(0, static_cast<size_t>(len));
            c.waiting = false;
            ++res->answers;
            if (!ok) ++res->bad;
            res->latUs.push_back(static_cast<uint32_t>(std::min<int64_t>((nowNs() - c.sched) / 1000, UINT32_MAX)));
        }
    }
    for (Conn& c : cs)
        if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: rate_client PORT PATH RATE SECONDS [CONNS [THREADS]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const double rate = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    const int conns = argc > 5 ? std::atoi(argv[5]) : 64;
    const int threads = std::max(1, std::min(argc > 6 ? std::atoi(argv[6]) : 2, conns));
    if (port <= 0 || rate <= 0 || seconds <= 0 || conns <= 0) {
        std::fprintf(stderr, "rate_client: bad arguments\n");
        return 2;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int64_t start = nowNs() + 100000000;  // connect first
    const int64_t stop = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<Result> res(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        const int mine = conns / threads + (t < conns % threads ? 1 : 0);
        const double perConn = rate / conns;
        // Threads start apart within one interval, so the sends interleave.
        const int64_t phase = static_cast<int64_t>(1e9 / perConn) * t / threads / std::max(1, mine);
        ts.emplace_back(runThread, port, request, mine, perConn, start, stop, phase, &res[static_cast<size_t>(t)]);
    }
    for (auto& t : ts) t.join();
    Result all;
    for (Result& r : res) {
        all.answers += r.answers;
        all.bad += r.bad;
        all.late += r.late;
        all.latUs.insert(all.latUs.end(), r.latUs.begin(), r.latUs.end());
    }
    std::sort(all.latUs.begin(), all.latUs.end());
    auto pct = [&](double q) {
        if (all.latUs.empty()) return 0.0;
        return all.latUs[std::min(all.latUs.size() - 1, static_cast<size_t>(q * all.latUs.size()))] / 1000.0;
    };
    std::printf("%.0f %llu %llu %llu %.3f %.3f\n", all.answers / seconds, static_cast<unsigned long long>(all.answers),
                static_cast<unsigned long long>(all.bad), static_cast<unsigned long long>(all.late), pct(0.5),
                pct(0.99));
    return 0;
}
