// Many concurrent keep-alive clients against the real tundra process:
// every answer is right, and descriptors and memory stay flat.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>

#include "tundra_process.h"

using namespace corvidtest;

namespace {

int openFds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

long rssKb(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// `clients` threads share `total` requests, each on its own keep-alive
// connection (reconnecting if the server closes).  Returns the failures.
int runLoad(int port, int clients, int total)
{
    std::atomic<int> next {0}, failures {0};
    const int64_t deadline = nowMs() + 60000;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            std::unique_ptr<Client> c;
            while (nowMs() < deadline) {
                int i = next.fetch_add(1);
                if (i >= total) break;
                if (!c) c = std::make_unique<Client>(port);
                std::string body = "payload-" + std::to_string(i);
                std::string req, want;
                switch (i % 3) {
                case 0:
                    req = get("/index.html");
                    want = "<p>flat</p>\n";
                    break;
                case 1:
                    req = "POST /echo/body HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
                    want = body;
                    break;
                default: {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "%zx", body.size());
                    req = "POST /echo/body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        std::string(hex) + "\r\n" + body + "\r\n0\r\n\r\n";
                    want = body;
                    break;
                }
                }
                Response r;
                if (c->send(req)) r = c->read(10000);
                if (!r.ok || r.status != 200 || r.body != want) {
                    ++failures;
                    c.reset();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    if (next.load() < total) failures += total - next.load();
    return failures.load();
}

// Waits until the descriptor count stops changing (closing connections
// linger briefly) and returns it.
int settledFds(pid_t pid)
{
    int last = openFds(pid);
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = openFds(pid);
        if (now == last && i >= 3) return now;
        last = now;
    }
    return last;
}

TEST(TundraLoad, TenThousandKeepAliveRequestsLeaveDescriptorsAndMemoryFlat)
{
    TempDir tmp;
    const std::string& dir = tmp.path;
    ::mkdir((dir + "/root").c_str(), 0755);
    writeFile(dir + "/root/index.html", "<p>flat</p>\n");
    std::vector<std::string> env;
    // Keep the sanitizer's quarantine of freed memory small, so that the
    // resident size reflects what the server holds.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=4";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + a;
    env.push_back(asan);
    auto p = TundraProcess::start(
        dir, {"--listen", "127.0.0.1:0", "--filter", echoFilter(), "--docroot", dir + "/root", "--threads", "16"}, env);
    ASSERT_NE(p, nullptr);
    const int clients = 64;

    ASSERT_EQ(runLoad(p->port(), clients, 3000), 0);  // warm-up: pools, caches, thread stacks
    int fdsBefore = settledFds(p->pid());
    long rssBefore = rssKb(p->pid());

    ASSERT_EQ(runLoad(p->port(), clients, 10000), 0);
    int fdsAfter = settledFds(p->pid());
    long rssAfter = rssKb(p->pid());

    EXPECT_LE(fdsAfter, fdsBefore + 2) << "descriptors leak";
#if defined(CORVID_TSAN)
    // ThreadSanitizer keeps megabytes of its own per thread and per fiber,
    // and fibers are added while the load finds new peaks on each loop.
    const long marginKb = 160 * 1024;
#else
    const long marginKb = 16 * 1024;
#endif
    EXPECT_LE(rssAfter, rssBefore + marginKb) << "resident memory grew from " << rssBefore << " kB to " << rssAfter;
    int st = p->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p->err();
}

}  // namespace
