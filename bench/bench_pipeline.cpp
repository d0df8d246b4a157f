// Cost of one small GET through the whole pipeline (host callbacks,
// route, client, exchange on a pooled keep-alive connection, relay)
// against the same GET written and read by hand over one kept-alive
// socket to the same back end, measured in the same run; and the heap
// allocations the pipeline makes per request on the request's thread.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cv_log.h"
#include "cv_rc.h"
#include "fake_backend.h"
#include "test_host.h"

namespace {
// Only allocations of the benchmark thread while it is inside the
// measured call count; the fake back end's own threads never do.
thread_local bool tlCounting = false;
thread_local unsigned long tlAllocations = 0;
}  // namespace

// The allocation counter replaces malloc; sanitizer builds keep their own.
#if !defined(CORVID_ASAN) && !defined(CORVID_TSAN)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void __libc_free(void* p);

extern "C" void* malloc(size_t size)
{
    if (tlCounting) ++tlAllocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    if (tlCounting) ++tlAllocations;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    if (tlCounting) ++tlAllocations;
    return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }
#endif

namespace {

using corvidtest::FakeBackend;
using corvidtest::HostRequest;
using corvidtest::TestHost;

constexpr const char* kBodySize = "64";

struct Fixture {
    FakeBackend backend {"bench"};
    TestHost host;
    bool ok = false;
    Fixture()
    {
        cvLog->level = CV_LOG_UNCOND;
        ok = backend.start() && host.writeConfig(TestHost::clusterConfig({{"s1", backend.port(), "", ""}})) &&
            host.init() == 0;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Reads one response with a Content-Length from a blocking socket.
bool readResponse(int fd, std::string& buf)
{
    buf.clear();
    char tmp[4096];
    for (;;) {
        const size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t cl = buf.find("Content-Length: ");
            const size_t len = cl == std::string::npos ? 0 : strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + len) return true;
        }
        const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

void BM_PlainKeepAliveGet(benchmark::State& state)
{
    Fixture& f = fixture();
    const int fd = f.ok ? f.backend.connectClient() : -1;
    if (fd < 0) {
        state.SkipWithError("no back end");
        return;
    }
    const std::string request =
        std::string("GET /app/index HTTP/1.1\r\nHost: localhost:80\r\nX-Fake-Body: ") + kBodySize + "\r\n\r\n";
    std::string buf;
    for (auto _ : state) {
        if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()) ||
            !readResponse(fd, buf)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    close(fd);
}
BENCHMARK(BM_PlainKeepAliveGet);

void BM_PipelineGet(benchmark::State& state)
{
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("no back end");
        return;
    }
    HostRequest r;
    r.headers = {{"X-Fake-Body", kBodySize}};
    unsigned long allocations = 0;
    for (auto _ : state) {
        tlAllocations = 0;
        tlCounting = true;
        const int rc = f.host.handle(r);
        tlCounting = false;
        allocations += tlAllocations;
        if (rc != CV_RC_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["allocs_per_request"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PipelineGet);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations <= 0) continue;
            ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto it = r.counters.find("allocs_per_request");
            if (it != r.counters.end()) allocs_ = it->second.value;
        }
    }
    void PrintRatios() const
    {
        auto get = [this](const char* n) {
            auto it = ns_.find(n);
            return it == ns_.end() ? 0.0 : it->second;
        };
        const double plain = get("BM_PlainKeepAliveGet"), pipeline = get("BM_PipelineGet");
        if (plain <= 0.0 || pipeline <= 0.0) return;
        printf("pipeline GET: %.1f us, plain keep-alive GET: %.1f us, overhead ratio %.2f, %.1f heap allocations "
               "per request (request thread)\n",
               pipeline / 1000.0, plain / 1000.0, pipeline / plain, allocs_);
    }

private:
    std::map<std::string, double> ns_;
    double allocs_ = 0.0;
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
