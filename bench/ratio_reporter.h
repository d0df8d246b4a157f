// Console output of a Google Benchmark program plus a summary: each
// benchmark's time as a ratio to the peer benchmark of the same thread
// count, measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // peerPrefix: the peer benchmarks' name prefix; heading: the summary's
    // first line; cpuTime: compare CPU time (else real time); format: one
    // summary line's printf format for the name and the ratio.
    RatioReporter(std::string peerPrefix, std::string heading, bool cpuTime, const char* format)
        : peerPrefix_(std::move(peerPrefix)), heading_(std::move(heading)), cpuTime_(cpuTime), format_(format)
    { }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            results_.emplace_back(r.benchmark_name(), cpuTime_ ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime(),
                                  r.threads);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::map<int, double> peer;
        for (auto& [name, ns, threads] : results_)
            if (isPeer(name)) peer[threads] = ns;
        std::printf("\n%s\n", heading_.c_str());
        for (auto& [name, ns, threads] : results_) {
            if (isPeer(name) || peer[threads] <= 0) continue;
            std::printf(format_, name.c_str(), ns / peer[threads]);
        }
    }

private:
    bool isPeer(const std::string& name) const { return name.rfind(peerPrefix_, 0) == 0; }

    std::string peerPrefix_;
    std::string heading_;
    bool cpuTime_;
    const char* format_;
    std::vector<std::tuple<std::string, double, int>> results_;
};
