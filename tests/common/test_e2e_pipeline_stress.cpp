// End to end under load: many request threads against three back ends
// while the back ends are stopped and started and the configuration is
// reloaded.  Every request is answered or fails with a failover code, no
// pending count is left behind and no file descriptor outlives the pool.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cv_common.h"
#include "cv_rc.h"
#include "fake_backend.h"
#include "test_host.h"

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::ServerSpec;
using corvidtest::TestHost;

namespace {

#if defined(CORVID_TSAN) || defined(CORVID_ASAN)
constexpr int kThreads = 32;
constexpr int kRequestsPerThread = 100;
#else
constexpr int kThreads = 32;
constexpr int kRequestsPerThread = 500;
#endif

int openFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(PipelineStress, RequestsSurviveRestartsAndReloads)
{
    corvidtest::QuietLog quiet;
    const int baselineFds = openFds();
    {
        TestHost host;
        std::vector<std::unique_ptr<FakeBackend>> backends;
        for (int i = 0; i < 3; ++i) {
            backends.push_back(std::make_unique<FakeBackend>("b" + std::to_string(i)));
            ASSERT_TRUE(backends.back()->start());
        }
        std::vector<ServerSpec> servers;
        for (int i = 0; i < 3; ++i)
            servers.push_back(
                {"s" + std::to_string(i), backends[i]->port(), "ConnectTimeout=\"2\" ServerIOTimeout=\"5\"", ""});
        const std::string xml = TestHost::clusterConfig(servers, "RetryInterval=\"0\"");
        ASSERT_TRUE(host.writeConfig(xml));
        ASSERT_EQ(host.init(), 0);

        std::atomic<bool> done {false};
        std::atomic<int> reloads {0}, restarts {0};
        std::thread reloader([&] {
            while (!done.load()) {
                if (host.writeConfig(xml) && corvidUpdateConfig() == CV_RC_OK) ++reloads;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
        std::thread restarter([&] {
            for (int i = 0; !done.load(); i = (i + 1) % 3) {
                backends[i]->stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (backends[i]->restart()) ++restarts;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });

        std::mutex mu;
        std::map<int, int> codes;
        std::atomic<int> badBodies {0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                std::map<int, int> mine;
                for (int i = 0; i < kRequestsPerThread; ++i) {
                    HostRequest r;
                    const size_t size = static_cast<size_t>(100 + (t * 131 + i * 17) % 5000);
                    r.uri = "/app/t" + std::to_string(t) + "/" + std::to_string(i);
                    r.headers = {{"X-Fake-Body", std::to_string(size)}};
                    const int rc = host.handle(r);
                    ++mine[rc];
                    if (rc == CV_RC_OK && (r.responseBody != FakeBackend::patternBody(size) || !r.complete))
                        ++badBodies;
                }
                std::lock_guard<std::mutex> lock(mu);
                for (auto [rc, n] : mine) codes[rc] += n;
            });
        }
        for (auto& w : workers) w.join();
        done = true;
        reloader.join();
        restarter.join();
        for (auto& b : backends) {
            if (!b->running()) {
                ASSERT_TRUE(b->restart());
            }
        }

        int total = 0;
        std::string summary;
        for (auto [rc, n] : codes) {
            total += n;
            summary += " rc" + std::to_string(rc) + "=" + std::to_string(n);
        }
        std::printf("stress: %d requests, %d reloads, %d restarts:%s\n", total, reloads.load(), restarts.load(),
                    summary.c_str());
        EXPECT_EQ(total, kThreads * kRequestsPerThread);
        EXPECT_EQ(badBodies.load(), 0);
        // A request fails only the way failover reports it: servers that
        // failed, none left to choose, or a connection cut mid-answer.
        const std::set<int> allowed = {CV_RC_OK, CV_RC_SERVER_FAILED, CV_RC_NOT_FOUND, CV_RC_RETRY_ELSEWHERE,
                                       CV_RC_SERVER_IO_ERROR};
        for (auto [rc, n] : codes) EXPECT_TRUE(allowed.count(rc)) << "unexpected rc " << rc << " x" << n;
        EXPECT_GT(codes[CV_RC_OK], total * 9 / 10);
        EXPECT_GT(reloads.load(), 0);
        EXPECT_GT(restarts.load(), 0);
        for (const auto& [name, st] : corvidtest::serverStates()) EXPECT_EQ(st.pending, 0) << name;

        // A last generation without idle connections replaces the one
        // holding the pool; with the back ends stopped, every descriptor
        // the run opened must be closed again.
        ASSERT_TRUE(host.writeConfig(TestHost::clusterConfig({{"s0", 1, "", ""}})));
        ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);
        for (auto& b : backends) b->stop();
    }
    EXPECT_LE(openFds(), baselineFds);
}

}  // namespace
