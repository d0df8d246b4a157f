// Reload under load: request threads take generations, match routes,
// detect changes and log while another thread keeps rewriting the file,
// its Log element included (a new log file every other generation, a new
// level in place in between).  Every replaced generation must be
// destroyed exactly once, after its last reference is gone, and never
// while a request still uses it; the log swap must not race.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_log.h"
#include "cv_server_group.h"

namespace {

std::mutex destroyedMutex;
// Keyed by generation number: freed addresses are reused by later ones.
std::set<int> destroyedSet;
std::atomic<int> destroyCount {0};
std::atomic<int> destroyedWhileHeld {0};
std::atomic<int> duplicateDestroy {0};

void onDestroy(CVConfig* c)
{
    // The hook runs when the generation is about to be freed: it must be
    // dead and unreferenced.
    if (configGetReferenceCount(c) != 0 || !c->isDead) destroyedWhileHeld++;
    std::lock_guard<std::mutex> g(destroyedMutex);
    if (!destroyedSet.insert(c->generation).second) duplicateDestroy++;
    destroyCount++;
}

std::string routeFile(const std::string& dir, int n)
{
    // Generation n routes /app/* to cluster sg<n>; it logs to log<n/2 % 2>
    // at level Warn or Error.
    return "<Config RefreshInterval=\"0\">\n"
           " <Log Name=\"" +
        dir + "/log" + std::to_string(n / 2 % 2) + "\" LogLevel=\"" + (n % 2 ? "Error" : "Warn") +
        "\"/>\n"
        " <VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        " <UriGroup Name=\"u\"><Uri Name=\"/app/*\"/><Uri Name=\"/static/*.gif\"/></UriGroup>\n"
        " <ServerGroup Name=\"sg" +
        std::to_string(n) +
        "\"><Server Name=\"s1\">"
        "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server></ServerGroup>\n"
        " <Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"sg" +
        std::to_string(n) +
        "\"/>\n"
        "</Config>\n";
}

// Whether the group belongs to the configuration (a route of a dead or
// freed generation would point elsewhere).
bool ownsGroup(CVConfig* c, CVServerGroup* g)
{
    void* it = nullptr;
    for (CVServerGroup* s = configGetFirstServerGroup(c, &it); s; s = configGetNextServerGroup(c, &it))
        if (s == g) return true;
    return false;
}

}  // namespace

TEST(ConfigReloadConcurrency, GenerationsSurviveTheirRequestsAndDieOnce)
{
    char tmpl[] = "/tmp/cv_reload_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/plugin-cfg.xml";
    const time_t t0 = 1700000000;

    auto writeGeneration = [&](int n) {
        // Write aside and rename, so a parse never sees half a file; each
        // version gets its own modification time.
        const std::string tmp = dir + "/next.xml";
        std::ofstream(tmp, std::ios::trunc) << routeFile(dir, n);
        struct timespec ts[2] = {{t0 + n, 0}, {t0 + n, 0}};
        utimensat(AT_FDCWD, tmp.c_str(), ts, 0);
        rename(tmp.c_str(), path.c_str());
    };

    if (!configMutex) configMutex = mutexCreate();
    if (!logMutex) logMutex = mutexCreate();
    CVLog* savedLog = cvLog;
    free(configFilename);
    configFilename = strdup(path.c_str());
    configLastModTime = 0;
    cvConfig = nullptr;
    corvidConfigDestroyHook = onDestroy;

    writeGeneration(0);
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);

    constexpr int kWorkers = 8;
    constexpr int kRewrites = 40;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::atomic<bool> stop {false};
    std::atomic<long> matches {0};
    std::atomic<int> mismatches {0};
    std::atomic<int> reloadsByRequests {0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            char host[] = "app.test";
            char uri[] = "/app/page;jsessionid=x";
            for (int i = 0; i < 200000 && !stop.load(); ++i) {
                CVRequestInfo info;
                requestInfoInit(&info);
                info.hostname = host;
                info.uri = uri;
                info.hostHdrPort = 80;
                info.time = time(nullptr) + 10;  // every request is due for a check
                CVRequest request = {};
                request.reqInfo = &info;
                request.config = corvidGetConfig();
                // Half of the workers act as the pipeline does at the start
                // of a request: notice the change and reload.
                if ((w & 1) && corvidCheckConfig(&info, request.config)) {
                    corvidReleaseConfig(request.config);
                    if (corvidUpdateConfig() == CV_RC_OK) reloadsByRequests++;
                    request.config = corvidGetConfig();
                }
                if (i % 64 == 0 && CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "reload test: worker %d request %d", w, i);
                // Every generation comes with its own finished route index.
                if (corvidFindServerGroup(&request) == CV_RC_OK && ownsGroup(request.config, request.serverGroup) &&
                    configGetRouteIndex(request.config))
                    matches++;
                else
                    mismatches++;
                corvidReleaseConfig(request.config);
            }
        });
    }
    int lastWritten = 0;  // written by the writer, read after it joined
    std::thread writer([&] {
        for (int n = 1; n <= kRewrites && std::chrono::steady_clock::now() < deadline; ++n) {
            writeGeneration(n);
            lastWritten = n;
            if (n % 4 == 0) corvidUpdateConfig();  // the writer reloads too, now and then
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop = true;
    });
    writer.join();
    for (auto& t : workers) t.join();

    // Make sure the last version is in.
    corvidUpdateConfig();
    CVConfig* last = cvConfig;
    ASSERT_NE(last, nullptr);
    const int generations = last->generation + 1;

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(matches.load(), 0);
    EXPECT_GT(generations, 2);
    EXPECT_EQ(destroyedWhileHeld.load(), 0);
    EXPECT_EQ(duplicateDestroy.load(), 0);
    EXPECT_EQ(destroyCount.load(), generations - 1);  // all but the current one
    EXPECT_EQ(configGetReferenceCount(last), 0);
    EXPECT_EQ(destroyedSet.count(last->generation), 0u);
    EXPECT_EQ(static_cast<int>(destroyedSet.size()), generations - 1);  // generations 0 .. n-2, once each

    // The last generation's log is current: a log line reaches its file.
    EXPECT_STREQ(logGetFilename(cvLog), (dir + "/log" + std::to_string(lastWritten / 2 % 2)).c_str());
    EXPECT_EQ(cvLog->level, lastWritten % 2 ? CV_LOG_ERROR : CV_LOG_WARN);

    configDestroy(last, 0);
    cvConfig = nullptr;
    logSetCurrent(savedLog);
    corvidConfigDestroyHook = nullptr;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

namespace {

std::atomic<int> swapDestroyed {0};
std::atomic<int> swapDestroyedWhileHeld {0};

// Marks the generation as gone before it is freed: a request that still
// reads it afterwards sees the mark (and the sanitizers see the access).
void onSwapDestroy(CVConfig* c)
{
    if (configGetReferenceCount(c) != 0 || !__atomic_load_n(&c->isDead, __ATOMIC_SEQ_CST)) swapDestroyedWhileHeld++;
    __atomic_store_n(&c->generation, -1, __ATOMIC_SEQ_CST);
    swapDestroyed++;
}

}  // namespace

// Generations swapped back to back while many threads take and drop them
// without pause: every get returns a live generation, a request keeps the
// one it took until it lets go, and each replaced generation is destroyed
// exactly once, by whichever of the reload and the last release comes last.
TEST(ConfigReloadConcurrency, GetAndReleaseRaceSwapsWithoutLosingAGeneration)
{
    char tmpl[] = "/tmp/cv_swap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/plugin-cfg.xml";
    const std::string text = "<Config RefreshInterval=\"-1\">\n"
                             " <VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                             "</Config>\n";
    std::ofstream(path, std::ios::trunc) << text;

    if (!configMutex) configMutex = mutexCreate();
    if (!logMutex) logMutex = mutexCreate();
    free(configFilename);
    configFilename = strdup(path.c_str());
    configLastModTime = 0;
    cvConfig = nullptr;
    corvidConfigDestroyHook = onSwapDestroy;
    ASSERT_EQ(corvidUpdateConfig(), CV_RC_OK);

    constexpr int kThreads = 8;
    constexpr int kReloads = 150;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<bool> stop {false};
    std::atomic<int> seenGone {0};
    std::atomic<int> changedWhileHeld {0};
    std::atomic<long> gets {0};
    std::atomic<int> running {0};  // threads past their first get
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000000 && !stop.load(std::memory_order_relaxed); ++i) {
                CVConfig* held = corvidGetConfig();
                if (held == nullptr) continue;
                const int generation = __atomic_load_n(&held->generation, __ATOMIC_SEQ_CST);
                if (generation < 0) seenGone++;
                // Now and then a second reference, as a copied request takes.
                if ((i + t) % 16 == 0) {
                    configIncReferenceCount(held);
                    corvidReleaseConfig(held);
                }
                if (__atomic_load_n(&held->generation, __ATOMIC_SEQ_CST) != generation) changedWhileHeld++;
                corvidReleaseConfig(held);
                gets.fetch_add(1, std::memory_order_relaxed);
                if (i == 0) running++;
            }
        });
    }
    // The reloads race with every thread's gets: on a busy machine a thread
    // may not have run yet when they start.
    while (running.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    int reloads = 0;
    for (int n = 1; n <= kReloads && std::chrono::steady_clock::now() < deadline; ++n) {
        // A new modification time makes each reload parse and swap.
        struct timespec ts[2] = {{1700000000 + n, 0}, {1700000000 + n, 0}};
        utimensat(AT_FDCWD, path.c_str(), ts, 0);
        if (corvidUpdateConfig() == CV_RC_OK) ++reloads;
    }
    stop = true;
    for (auto& th : threads) th.join();

    CVConfig* last = cvConfig;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(reloads, kReloads);
    EXPECT_GT(gets.load(), 0);
    EXPECT_EQ(seenGone.load(), 0);
    EXPECT_EQ(changedWhileHeld.load(), 0);
    EXPECT_EQ(swapDestroyedWhileHeld.load(), 0);
    EXPECT_EQ(last->generation, reloads);
    EXPECT_EQ(swapDestroyed.load(), reloads);  // every replaced one, once
    EXPECT_EQ(configGetReferenceCount(last), 0);

    configDestroy(last, 0);
    cvConfig = nullptr;
    corvidConfigDestroyHook = nullptr;
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
