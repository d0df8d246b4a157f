// Configuration load and route matching at 100, 1,000 and 10,000 routes
// (ten URIs per route).  Prints the load time per route (parse and
// resolve, the route index included, and the index alone) and, for
// matching, the cost of a hit and of a miss per request through the
// route index and through the walk over every route measured in the same
// run, and how each grows with the number of routes.  A file with one
// route whose URI group holds 5,000 or 50,000 URIs shows that adding a
// URI to a group does not walk the group.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_request_info.h"
#include "cv_route_index.h"
#include "cv_route_match.h"

namespace {

std::string benchDir;

// A file name in the benchmark's own temporary directory; empty when the
// directory cannot be made.
std::string benchFile(const std::string& name)
{
    if (benchDir.empty()) {
        char tmpl[] = "/tmp/cv_bench_config_XXXXXX";
        if (!mkdtemp(tmpl)) return "";
        benchDir = tmpl;
    }
    return benchDir + "/" + name;
}

// routes routes over 10 virtual-host groups and routes/10 server groups;
// route i serves /app<i>/* and eight pages below it, plus *.app<i>.
std::string writeConfig(int routes)
{
    const std::string path = benchFile("routes-" + std::to_string(routes) + ".xml");
    if (path.empty()) return "";
    std::ofstream f(path, std::ios::trunc);
    f << "<Config RefreshInterval=\"-1\">\n";
    for (int g = 0; g < 10; ++g)
        f << " <VirtualHostGroup Name=\"vg" << g << "\"><VirtualHost Name=\"host" << g
          << ".test\"/><VirtualHost Name=\"*.host" << g << ".test:*\"/></VirtualHostGroup>\n";
    const int clusters = routes / 10 > 0 ? routes / 10 : 1;
    for (int s = 0; s < clusters; ++s)
        f << " <ServerGroup Name=\"sg" << s << "\"><Server Name=\"a" << s << "\" CloneID=\"c" << s
          << "a\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server><Server Name=\"b" << s
          << "\" CloneID=\"c" << s << "b\"><Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/></Server>"
          << "</ServerGroup>\n";
    for (int i = 0; i < routes; ++i) {
        f << " <UriGroup Name=\"ug" << i << "\"><Uri Name=\"/app" << i << "/*\"/>";
        for (int j = 1; j <= 8; ++j) f << "<Uri Name=\"/app" << i << "/p" << j << ".jsp\"/>";
        f << "<Uri Name=\"*.app" << i << "\"/></UriGroup>\n";
        f << " <Route VirtualHostGroup=\"vg" << i % 10 << "\" UriGroup=\"ug" << i << "\" ServerGroup=\"sg"
          << i % clusters << "\"/>\n";
    }
    f << "</Config>\n";
    return path;
}

// One route over one URI group of `uris` URIs: "/big<i>/*" in ascending
// score, and between them pages of every score, so that inserts land at
// the end, at the front and in the middle of the group.
std::string writeSingleGroupConfig(int uris)
{
    const std::string path = benchFile("group-" + std::to_string(uris) + ".xml");
    if (path.empty()) return "";
    std::ofstream f(path, std::ios::trunc);
    f << "<Config RefreshInterval=\"-1\">\n";
    f << " <VirtualHostGroup Name=\"vg\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
    f << " <ServerGroup Name=\"sg\"><Server Name=\"a\" CloneID=\"ca\"><Transport Hostname=\"127.0.0.1\" "
         "Port=\"9080\" Protocol=\"http\"/></Server></ServerGroup>\n";
    f << " <UriGroup Name=\"big\">\n";
    for (int i = 0; i < uris; ++i) {
        if (i % 2 == 0)
            f << "  <Uri Name=\"/big" << i << "/*\"/>\n";
        else
            f << "  <Uri Name=\"/" << std::string(static_cast<size_t>(i % 13), 'p') << i << ".jsp\"/>\n";
    }
    f << " </UriGroup>\n";
    f << " <Route VirtualHostGroup=\"vg\" UriGroup=\"big\" ServerGroup=\"sg\"/>\n";
    f << "</Config>\n";
    return path;
}

CVConfig* load(const std::string& path)
{
    CVConfigParser* parser = configParserCreate(path.c_str());
    if (!parser) return nullptr;
    CVConfig* config = configParserParse(parser) ? configParserGetConfig(parser) : nullptr;
    configParserDestroy(parser, config ? 0 : 1);
    return config;
}

std::map<int, std::string> files;
const std::string& fileFor(int routes)
{
    auto it = files.find(routes);
    if (it == files.end()) it = files.emplace(routes, writeConfig(routes)).first;
    return it->second;
}

std::map<int, CVConfig*> loaded;
CVConfig* configFor(int routes)
{
    auto it = loaded.find(routes);
    if (it == loaded.end()) it = loaded.emplace(routes, load(fileFor(routes))).first;
    return it->second;
}

// Times parsing the file at path, once per iteration; freeing each
// configuration is left out of the figure.
void timeParses(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        CVConfig* c = load(path);
        if (!c) {
            state.SkipWithError("parse failed");
            break;
        }
        state.PauseTiming();
        configDestroy(c, 0);
        state.ResumeTiming();
    }
}

void BM_ParseAndResolve(benchmark::State& state)
{
    const int routes = static_cast<int>(state.range(0));
    const std::string& path = fileFor(routes);
    timeParses(state, path);
    state.counters["routes"] = routes;
}
BENCHMARK(BM_ParseAndResolve)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

std::map<int, std::string> groupFiles;
void BM_ParseSingleUriGroup(benchmark::State& state)
{
    const int uris = static_cast<int>(state.range(0));
    auto it = groupFiles.find(uris);
    if (it == groupFiles.end()) it = groupFiles.emplace(uris, writeSingleGroupConfig(uris)).first;
    timeParses(state, it->second);
    state.counters["uris"] = uris;
}
BENCHMARK(BM_ParseSingleUriGroup)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RouteIndexBuild(benchmark::State& state)
{
    const int routes = static_cast<int>(state.range(0));
    CVConfig* config = configFor(routes);
    if (!config) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        CVRouteIndex* index = routeIndexCreate(config);
        if (!index) {
            state.SkipWithError("index failed");
            break;
        }
        state.PauseTiming();
        routeIndexDestroy(index);
        state.ResumeTiming();
    }
    state.counters["routes"] = routes;
}
BENCHMARK(BM_RouteIndexBuild)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void runMatch(benchmark::State& state, bool hit, bool walk)
{
    const int routes = static_cast<int>(state.range(0));
    CVConfig* config = configFor(routes);
    if (!config) {
        state.SkipWithError("parse failed");
        return;
    }
    // A hit on a route in the middle of the file, on its most specific URI.
    const int target = (routes / 2) / 10 * 10 + 3;
    char host[64];
    char uri[128];
    snprintf(host, sizeof host, "host3.test");
    if (hit)
        snprintf(uri, sizeof uri, "/app%d/p4.jsp;jsessionid=0001c3a:c3b", target);
    else
        snprintf(uri, sizeof uri, "/nothing/here/index.html");
    CVRequestInfo info;
    requestInfoInit(&info);
    info.hostname = host;
    info.uri = uri;
    info.port = 80;
    info.hostHdrPort = 80;
    CVRequest request = {};
    request.reqInfo = &info;
    request.config = config;
    const int expected = hit ? CV_RC_OK : CV_RC_NO_ROUTE;
    if (walk) {
        // The peer: every route scored in turn, as without an index.
        for (auto _ : state) {
            CVRouteMatch m;
            if (corvidMatchRouteWalk(config, host, 80, uri, &m) != (hit ? 1 : 0)) {
                state.SkipWithError("unexpected match result");
                break;
            }
            benchmark::DoNotOptimize(m.route);
        }
        state.counters["routes"] = routes;
        return;
    }
    for (auto _ : state) {
        int rc = corvidFindServerGroup(&request);
        if (rc != expected) {
            state.SkipWithError("unexpected match result");
            break;
        }
        benchmark::DoNotOptimize(request.serverGroup);
    }
    state.counters["routes"] = routes;
}

void BM_FindServerGroupHit(benchmark::State& state) { runMatch(state, true, false); }
void BM_FindServerGroupMiss(benchmark::State& state) { runMatch(state, false, false); }
void BM_WalkHit(benchmark::State& state) { runMatch(state, true, true); }
void BM_WalkMiss(benchmark::State& state) { runMatch(state, false, true); }
BENCHMARK(BM_FindServerGroupHit)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindServerGroupMiss)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkHit)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkMiss)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.iterations > 0 && !r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void PrintRatios() const
    {
        auto get = [this](const std::string& n) {
            auto it = ns_.find(n);
            return it == ns_.end() ? 0.0 : it->second;
        };
        for (int routes : {100, 1000, 10000}) {
            const std::string arg = "/" + std::to_string(routes);
            double parse = get("BM_ParseAndResolve" + arg + "/min_time:1.000");
            double build = get("BM_RouteIndexBuild" + arg + "/min_time:1.000");
            double hit = get("BM_FindServerGroupHit" + arg), miss = get("BM_FindServerGroupMiss" + arg);
            double walkHit = get("BM_WalkHit" + arg), walkMiss = get("BM_WalkMiss" + arg);
            if (parse > 0)
                printf("%5d routes: load %.2f ms (%.2f us per route), of which the route index %.2f ms\n", routes,
                       parse, parse * 1000.0 / routes, build);
            if (hit > 0 && miss > 0)
                printf("%5d routes: index hit %.3f us, miss %.3f us per request\n", routes, hit, miss);
            if (walkHit > 0 && walkMiss > 0 && hit > 0 && miss > 0)
                printf("%5d routes: walk  hit %.2f us, miss %.2f us per request; walk/index hit x%.0f, miss x%.0f\n",
                       routes, walkHit, walkMiss, walkHit / hit, walkMiss / miss);
        }
        for (const char* kind : {"FindServerGroupHit", "FindServerGroupMiss", "WalkHit", "WalkMiss"}) {
            double a = get(std::string("BM_") + kind + "/100");
            double b = get(std::string("BM_") + kind + "/1000");
            double c = get(std::string("BM_") + kind + "/10000");
            if (a > 0 && b > 0 && c > 0)
                printf("%s growth: 1000/100 routes x%.2f, 10000/100 routes x%.2f (linear would be x10, x100)\n", kind,
                       b / a, c / a);
        }
        // Growth from 1,000 to 10,000 routes, linear would be x10: the
        // whole load, the index alone, and the load without the index.
        double load1k = get("BM_ParseAndResolve/1000/min_time:1.000");
        double load10k = get("BM_ParseAndResolve/10000/min_time:1.000");
        double index1k = get("BM_RouteIndexBuild/1000/min_time:1.000");
        double index10k = get("BM_RouteIndexBuild/10000/min_time:1.000");
        if (load1k > 0 && load10k > 0)
            printf("Load growth: 10000/1000 routes x%.1f (linear would be x10)\n", load10k / load1k);
        if (index1k > 0 && index10k > 0)
            printf("Route index build growth: 10000/1000 routes x%.1f (linear would be x10)\n", index10k / index1k);
        if (load1k > index1k && load10k > index10k && index1k > 0 && index10k > 0)
            printf("Parse and resolve without the index growth: 10000/1000 routes x%.1f (linear would be x10)\n",
                   (load10k - index10k) / (load1k - index1k));
        double group5k = get("BM_ParseSingleUriGroup/5000/min_time:1.000");
        double group50k = get("BM_ParseSingleUriGroup/50000/min_time:1.000");
        if (group5k > 0 && group50k > 0)
            printf("One URI group: load %.2f ms at 5000 URIs, %.2f ms at 50000; growth x%.1f (linear would be x10)\n",
                   group5k, group50k, group50k / group5k);
    }

private:
    std::map<std::string, double> ns_;
};

// "--load-once routes N" or "--load-once group N": writes that file, loads
// it once and exits, for counting the load's instructions under callgrind
// (bench/config_instr.sh).
int loadOnce(const char* kind, int count)
{
    const bool group = strcmp(kind, "group") == 0;
    const std::string path = group ? writeSingleGroupConfig(count) : writeConfig(count);
    CVConfig* config = path.empty() ? nullptr : load(path);
    if (config) configDestroy(config, 0);
    if (!path.empty()) unlink(path.c_str());
    if (!benchDir.empty()) rmdir(benchDir.c_str());
    if (!config) fprintf(stderr, "bench_config: the %s file of %d could not be loaded\n", kind, count);
    return config ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "--load-once") == 0) return loadOnce(argv[2], atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    for (auto& [routes, config] : loaded) configDestroy(config, 0);
    if (!benchDir.empty()) {
        for (auto& [routes, path] : files) unlink(path.c_str());
        for (auto& [uris, path] : groupFiles) unlink(path.c_str());
        rmdir(benchDir.c_str());
    }
    return 0;
}
