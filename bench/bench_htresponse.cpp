// Relays a 64 MiB response body through htresponseReadBody over a loopback
// TCP connection and compares it, in the same run, with a plain recv loop
// over the same kind of connection.  Counter "ratio" = relay throughput /
// plain throughput (1.0 means no overhead).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cv_log.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"

namespace {

// 64 × 1,048,576 = 67,108,864 bytes. The Content-Length header and the send loop both use this
// value, so the announced and sent lengths agree.
constexpr size_t kBody = 64u << 20;

// Serves one connection: a response head and kBody bytes, then closes.
class Sender {
public:
    Sender() : block_(1 << 20, 'x')
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port; getsockname reads it back
        // for open() to connect to.
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Sender() { close(listen_); }

    // Connects, starts the sending thread and returns the client socket.
    int open(std::thread* t)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        // The listen backlog completes this connection before accept runs, so connecting ahead of
        // the thread's start does not deadlock.
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *t = std::thread([this] {
            int c = accept(listen_, nullptr, nullptr);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            size_t sent = 0;
            while (sent < kBody) {
                // send may take less than asked, so the count advances by what was accepted, and
                // the min keeps the last block from overrunning kBody. MSG_NOSIGNAL turns a reader
                // that has gone away into an error return instead of SIGPIPE.
                ssize_t n = send(c, block_.data(), std::min(block_.size(), kBody - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // This close is what ends plainRecv's loop, which parses no length and reads until
            // recv returns 0.
            close(c);
        });
        return fd;
    }

private:
    std::string block_;
    int listen_;
    int port_;
};

double plainRecv(Sender& s)
{
    std::thread t;
    int fd = s.open(&t);
    std::vector<char> buf(65536);
    // The clock starts after open(), so connection setup is not timed.
    auto t0 = std::chrono::steady_clock::now();
    size_t total = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        benchmark::DoNotOptimize(buf[static_cast<size_t>(n) - 1]);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.join();
    close(fd);
    return static_cast<double>(total) / secs;
}

double relay(Sender& s)
{
    std::thread t;
    int fd = s.open(&t);
    DVMemPool* pool = mpoolCreate();
    int rtn = 0;
    auto t0 = std::chrono::steady_clock::now();
    DVStream* stream = openStream(fd, 0, 30, nullptr, &rtn, nullptr);
    HTResponse* r = htresponseCreate(pool, 300);
    size_t total = 0;
    // If the head is not accepted the body loop is skipped and total stays 0, which pulls the
    // ratio down.
    if (htresponseRead(r, stream) == 1) {
        for (;;) {
            int len = 0;
            char* b = htresponseReadBody(r, stream, 0, &len);
            if (b == nullptr || len <= 0) break;
            total += static_cast<size_t>(len);
            benchmark::DoNotOptimize(b[len - 1]);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.join();
    destroyStream(stream);
    mpoolDestroy(pool);
    return static_cast<double>(total) / secs;
}

void BM_RelayVsPlainRecv(benchmark::State& state)
{
    cvLog->level = CV_LOG_ERROR;
    Sender sender;
    double plain = 0, relayed = 0;
    int rounds = 0;
    // Each round runs both paths back to back, so drift in machine load affects both alike.
    for (auto _ : state) {
        plain += plainRecv(sender);
        relayed += relay(sender);
        ++rounds;
    }
    state.counters["plain_MiBps"] = plain / rounds / (1 << 20);
    state.counters["relay_MiBps"] = relayed / rounds / (1 << 20);
    // Both sums cover the same rounds, so the round count cancels out.
    state.counters["ratio"] = relayed / plain;
}
// Eight fixed rounds move 512 MiB per path. Real time is used because the sending happens on
// another thread.
BENCHMARK(BM_RelayVsPlainRecv)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
