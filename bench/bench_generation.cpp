// Taking and dropping a reference to the current configuration generation,
// as every request does, on 1 and 4 threads.  The peer measured in the same
// run makes the same atomic read-modify-writes on one gate and one count
// that every thread shares (what each request would write if the
// references were counted in one place); the summary prints each figure as
// a ratio to the peer of the same thread count.  With 4 threads the peer
// pays for moving those two cache lines between cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_log.h"
#include "ratio_reporter.h"

namespace {

CVLog quietLog {};

std::atomic<int> peerGate {0};
alignas(64) std::atomic<int> peerCount {0};

void BM_SharedCountPeer(benchmark::State& state)
{
    for (auto _ : state) {
        peerGate.fetch_add(1, std::memory_order_seq_cst);
        peerCount.fetch_add(1, std::memory_order_seq_cst);
        peerGate.fetch_sub(1, std::memory_order_seq_cst);
        int c = peerCount.load(std::memory_order_relaxed);
        while (!peerCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) { }
    }
}

void BM_GenerationGetRelease(benchmark::State& state)
{
    for (auto _ : state) {
        CVConfig* c = corvidGetConfig();
        benchmark::DoNotOptimize(c);
        corvidReleaseConfig(c);
    }
}

BENCHMARK(BM_SharedCountPeer)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GenerationGetRelease)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    quietLog.level = static_cast<CVLogLevel>(0);
    cvLog = &quietLog;
    char dir[] = "/tmp/cv_bench_gen_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string path = std::string(dir) + "/plugin-cfg.xml";
    std::ofstream(path) << "<Config RefreshInterval=\"-1\">\n"
                           " <VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                           "</Config>\n";
    configMutex = mutexCreate();
    configFilename = strdup(path.c_str());
    if (corvidUpdateConfig() != CV_RC_OK || cvConfig == nullptr) {
        std::fprintf(stderr, "bench_generation: the configuration did not load\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(
        "BM_SharedCountPeer",
        "CPU time per reference taken and dropped, as a ratio to the shared count (same thread count):", true,
        "  %-45s %6.2fx\n");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    configDestroy(cvConfig, 0);
    cvConfig = nullptr;
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}
