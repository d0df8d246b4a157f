// Ten thousand keep-alive clients that each sent a request and went idle
// cost the server no thread and no fiber stack each: stacks are mapped
// only for requests in flight (and kept for reuse up to the most that were
// in flight at once), threads stay as many as at start-up, and resident
// memory grows by far less than a stack per connection.  Requests that
// wait each hold their own stack until they are answered.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tundra_process.h"

using namespace corvidtest;

namespace {

constexpr size_t kClients = 10000;
constexpr size_t kAtOnce = 64;  // requests the clients have in flight at once
constexpr int kLoops = 2;
constexpr size_t kMissable = 4;  // stacks the map may not show apart (fiberStacks)
// A stack size no other mapping of the process has, so that the stacks can
// be counted in its memory map (instrumented frames need more room).
#if defined(CORVID_ASAN)
constexpr size_t kStackKb = 1044;
#else
constexpr size_t kStackKb = 260;
#endif

// Fiber stacks mapped in the process: read-write mappings of the stack
// size right above an inaccessible guard.  A stack mapped right below
// another anonymous mapping of the same kind (a malloc arena of a helper
// thread) can merge with it in the map: the count may miss a few.
size_t fiberStacks(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    unsigned long prevEnd = 0;
    bool prevGuard = false;
    size_t n = 0;
    while (std::getline(in, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {0};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
        if (std::string(perms) == "rw-p" && end - start == kStackKb * 1024 && prevGuard && prevEnd == start) ++n;
        prevGuard = std::string(perms) == "---p";
        prevEnd = end;
    }
    return n;
}

long statusField(pid_t pid, const char* name)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// Sends `request` on each client, kAtOnce at a time, and reads every
// answer; the number of clients that did not get a keep-alive 200.
size_t requestOnEach(const std::vector<std::unique_ptr<Client>>& clients, const std::string& request, int64_t deadline)
{
    size_t failed = 0;
    for (size_t i = 0; i < clients.size(); i += kAtOnce) {
        if (nowMs() > deadline) return failed + clients.size() - i;
        const size_t end = std::min(clients.size(), i + kAtOnce);
        for (size_t k = i; k < end; ++k)
            if (!clients[k]->connected() || !clients[k]->send(request)) ++failed;
        for (size_t k = i; k < end; ++k) {
            Response r = clients[k]->read(10000);
            if (!r.ok || r.status != 200 || r.header("connection") == "close") ++failed;
        }
    }
    return failed;
}

TEST(TundraManyClients, IdleKeepAliveClientsHoldNoStackAndNoThread)
{
    // Every client is a descriptor here and one in tundra, which inherits
    // the limit.
    const rlim_t want = kClients + 2048;
    struct rlimit rl;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < want) {
        struct rlimit raised = {want, std::max(rl.rlim_max, want)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_max = rl.rlim_max;
            if (rl.rlim_max < want || ::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                GTEST_SKIP() << "needs " << want << " descriptors, the limit is " << rl.rlim_max;
        }
    }

    TempDir tmp;
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=4";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + a;
    auto p = TundraProcess::start(tmp.path,
                                  {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--io-threads",
                                   std::to_string(kLoops), "--threads", "8", "--keepalive-timeout", "300",
                                   "--max-connections", std::to_string(kClients + 1024)},
                                  {"TUNDRA_FIBER_STACK_KB=" + std::to_string(kStackKb), asan});
    ASSERT_NE(p, nullptr);
    const pid_t pid = p->pid();
    const bool fibers = p->out().find("requests run on fibers") != std::string::npos;
    const int64_t deadline = nowMs() + 180000;

    // Warm-up: as many requests at once as the clients will send.
    {
        std::vector<std::unique_ptr<Client>> warm;
        for (size_t i = 0; i < kAtOnce; ++i) warm.push_back(std::make_unique<Client>(p->port()));
        ASSERT_EQ(requestOnEach(warm, get("/echo/status/200"), deadline), 0u);
        ASSERT_EQ(requestOnEach(warm, get("/echo/status/200"), deadline), 0u);
    }
    const long threadsBefore = statusField(pid, "Threads");
    const long rssBefore = statusField(pid, "VmRSS");
    const size_t stacksBefore = fiberStacks(pid);

    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(kClients);
    for (size_t i = 0; i < kClients && nowMs() < deadline; ++i) clients.push_back(std::make_unique<Client>(p->port()));
    ASSERT_EQ(clients.size(), kClients);
    ASSERT_EQ(requestOnEach(clients, get("/echo/status/200"), deadline), 0u);

    const size_t stacksIdle = fiberStacks(pid);
    const long threadsIdle = statusField(pid, "Threads");
    const long rssIdle = statusField(pid, "VmRSS");
    EXPECT_LE(threadsIdle, threadsBefore + 1) << "threads for idle connections";
    // No loop ever ran more requests at once than the clients sent.
    EXPECT_LE(stacksIdle, kLoops * kAtOnce) << "fiber stacks for idle connections";
    EXPECT_LE(stacksIdle, std::max(stacksBefore, kLoops * kAtOnce));
    if (fibers)
        EXPECT_GE(stacksBefore, 1u) << "no fiber stack found in the memory map";
    else
        EXPECT_EQ(stacksIdle, 0u);
    // A touched stack per connection would be two pages or more each.
    const double kibPerClient = static_cast<double>(rssIdle - rssBefore) / kClients;
    EXPECT_LT(kibPerClient, 6.0);
    std::printf("%zu idle clients: %zu fiber stacks (%zu before), %ld threads (%ld before), %.2f KiB each\n", kClients,
                stacksIdle, stacksBefore, threadsIdle, threadsBefore, kibPerClient);

    // Requests that wait each hold their own stack, idle stacks first;
    // on threads they wait on the workers, no thread is added.
    const size_t parked = fibers ? 300 : 8;
    std::vector<size_t> picks;
    for (size_t i = 0; i < parked; ++i) picks.push_back(i * (kClients / parked));
    for (size_t i : picks) ASSERT_TRUE(clients[i]->send(get("/echo/slow?ms=1500")));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const size_t stacksBusy = fiberStacks(pid);
    if (fibers) {
        EXPECT_GE(stacksBusy + kMissable, parked);
        EXPECT_LE(stacksBusy, stacksIdle + parked);
    } else {
        EXPECT_EQ(stacksBusy, 0u);
        EXPECT_LE(statusField(pid, "Threads"), threadsBefore + 1);
    }
    for (size_t i : picks) {
        Response r = clients[i]->read(10000);
        EXPECT_EQ(r.status, 200) << "client " << i;
    }
    // Each connection is still open and served on, with the stacks there are.
    const size_t stacksAfter = fiberStacks(pid);
    EXPECT_LE(stacksAfter, stacksBusy);
    EXPECT_EQ(requestOnEach(clients, get("/echo/request"), deadline), 0u);
    EXPECT_LE(fiberStacks(pid), std::max(stacksAfter, kLoops * kAtOnce));
    std::printf("%zu requests parked: %zu fiber stacks; after: %zu\n", parked, stacksBusy, fiberStacks(pid));

    clients.clear();
    EXPECT_TRUE(p->alive());
    EXPECT_EQ(p->stop(), 0) << p->err();
}

}  // namespace
