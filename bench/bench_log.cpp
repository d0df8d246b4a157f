// Cost of a log call whose level is off (the common case on every request
// path) against an empty loop measured in the same run, and of a written
// line handed to a log function for scale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "cv_log.h"

namespace {

void discardLine(CVLog*, CVLogLevel, const char* text) { benchmark::DoNotOptimize(text); }

CVLog benchLog = {nullptr, CV_LOG_ERROR, nullptr, discardLine, nullptr};

void BM_EmptyLoop(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledLogCall(benchmark::State& state)
{
    CVLog* saved = cvLog;
    cvLog = &benchLog;
    int i = 0;
    for (auto _ : state) {
        // The log's level is re-read each time, as a request thread does.
        benchmark::ClobberMemory();
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "bench_log: BM_DisabledLogCall: i=%d uri=%s", i, "/x");
        benchmark::DoNotOptimize(++i);
    }
    cvLog = saved;
}
BENCHMARK(BM_DisabledLogCall);

void BM_WrittenLine(benchmark::State& state)
{
    CVLog* saved = cvLog;
    cvLog = &benchLog;
    int i = 0;
    for (auto _ : state) {
        benchmark::ClobberMemory();
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "bench_log: BM_WrittenLine: i=%d uri=%s", i, "/x");
        benchmark::DoNotOptimize(++i);
    }
    cvLog = saved;
}
BENCHMARK(BM_WrittenLine);

// Console output as usual, and the ns per iteration of each run kept for
// the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void PrintRatios() const
    {
        auto get = [this](const char* n) {
            auto it = ns_.find(n);
            return it == ns_.end() ? 0.0 : it->second;
        };
        double empty = get("BM_EmptyLoop"), off = get("BM_DisabledLogCall"), line = get("BM_WrittenLine");
        if (empty <= 0.0) return;
        printf("disabled log call: %.3f ns/call, empty loop: %.3f ns/iter, ratio %.2f\n", off, empty, off / empty);
        if (line > 0.0) printf("written line: %.1f ns/line, ratio to empty loop %.0f\n", line, line / empty);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
