// Server selection: the cost of one pick (with its outcome recorded under
// the group lock, as the exchange loop does) for groups of 3 and 100
// servers, round robin and random, on one thread and on 8 threads that
// contend on the group's loadBalanceLock.  The peer measured in the same
// run is a bare lock/unlock of the same kind of mutex; the summary prints
// every figure as a ratio to it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "cv_list.h"
#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "ratio_reporter.h"

namespace {

CVLog quietLog {};

CVServerGroup* makeGroup(int n, int scheme)
{
    CVServerGroup* g = serverGroupCreate();
    serverGroupSetName(g, "bench");
    serverGroupSetLoadBalance(g, scheme);
    for (int i = 0; i < n; i++) {
        CVServer* s = serverCreate();
        std::string name = "s" + std::to_string(i);
        serverSetName(s, name.c_str());
        serverSetWLBMaxWt(s, static_cast<unsigned>(1 + i % 3));
        serverGroupAddServer(g, s);
    }
    return g;
}

std::map<std::string, CVServerGroup*> groups;

void selectOnce(benchmark::State& state, CVServerGroup* g)
{
    for (auto _ : state) {
        CVRequest r {};
        int st = 0;
        CVServer* s = NewserverGroupSelectServer(g, 1000000, &st, &r);
        benchmark::DoNotOptimize(s);
        if (s) {
            DVMutexGuard guard(g->loadBalanceLock);
            serverSetFailoverStatus(s, 0, 0);
        }
    }
}

void BM_RoundRobin(benchmark::State& state) { selectOnce(state, groups["rr" + std::to_string(state.range(0))]); }
void BM_Random(benchmark::State& state) { selectOnce(state, groups["rand" + std::to_string(state.range(0))]); }
DVMutex* peerMutex = nullptr;
void BM_LockPeer(benchmark::State& state)
{
    for (auto _ : state) {
        mutexLock(peerMutex);
        benchmark::ClobberMemory();
        mutexUnlock(peerMutex);
    }
}

BENCHMARK(BM_LockPeer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RoundRobin)->Arg(3)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Random)->Arg(3)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    quietLog.level = static_cast<CVLogLevel>(0);
    cvLog = &quietLog;
    peerMutex = mutexCreate();
    for (int n : {3, 100}) {
        groups["rr" + std::to_string(n)] = makeGroup(n, CV_LB_ROUND_ROBIN);
        groups["rand" + std::to_string(n)] = makeGroup(n, CV_LB_RANDOM);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_LockPeer", "Ratio of one selection to a bare lock/unlock (same thread count):", false,
                           "  %-40s %8.1fx\n");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (auto& [k, g] : groups) serverGroupDestroy(g);
    mutexDestroy(peerMutex);
    return 0;
}
