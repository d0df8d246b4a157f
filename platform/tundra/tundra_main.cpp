// tundra: a small multi-threaded HTTP/1.1 server that loads TSAPI filters.
//
// Start-up: options, event loops, workers and listeners, filters
// (FilterInit); then "tundra: listening on ADDR:PORT" per listener.  SIGTERM or
// SIGINT: stop accepting, finish the requests in flight, TerminateFilter,
// exit 0.  SIGHUP: the filters check their configuration now.  SIGUSR1: the
// access log and the filters' logs are opened again by name (log rotation).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tundra_admin.h"
#include "tundra_server.h"
#include "tundra_service.h"
#include "tundra_tls.h"
#include "tundra_util.h"

using namespace tundra;

namespace {

int cpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void raiseFdLimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

std::string hostPort(const BoundListener& b)
{
    std::string addr = b.addr.find(':') != std::string::npos ? "[" + b.addr + "]" : b.addr;
    return addr + ":" + std::to_string(b.port);
}

bool writePortFile(const std::string& path, const std::vector<BoundListener>& bound, const AdminListener& admin)
{
    std::string text;
    if (admin.fd >= 0) {
        std::string a = admin.addr.find(':') != std::string::npos ? "[" + admin.addr + "]" : admin.addr;
        text += "admin " + a + ":" + std::to_string(admin.port) + "\n";
    }
    for (const auto& b : bound) text += std::string(b.tls ? "https " : "http ") + hostPort(b) + "\n";
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

int die(const std::string& msg)
{
    std::fprintf(stderr, "tundra: %s\n", msg.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Signals are taken by the main thread alone (sigwait); every thread
    // created from here on, the filters' included, inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    static Server srv;  // lives until exit: threads may still refer to it
    int pr = optionsParse(argc, argv, srv.opts);
    if (pr != 0) return pr > 0 ? 0 : 2;
    const Options& o = srv.opts;
    raiseFdLimit();

    int cpus = cpuCount();
    int workers = o.threads ? o.threads : std::min(256, std::max(8, 8 * cpus));
    // One event loop per core: the loops parse requests and serve most
    // hand-overs, and a shared loop became the limit on two cores.
    int ioThreads = o.ioThreads ? o.ioThreads : std::max(1, cpus);
    srv.requestTimeoutMs = static_cast<int64_t>(o.requestTimeout) * 1000;
    srv.keepaliveMs = static_cast<int64_t>(o.keepaliveTimeout) * 1000;
    if (!o.serverName.empty()) {
        srv.serverName = o.serverName;
    } else {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
        srv.serverName = host;
    }
    if (!o.docroot.empty()) {
        srv.docrootFd = ::open(o.docroot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (srv.docrootFd < 0) return die("cannot open document root " + o.docroot + ": " + std::strerror(errno));
    }
    if (!o.accessLog.empty() && !accessLogOpen(o.accessLog))
        return die("cannot open access log " + o.accessLog + ": " + std::strerror(errno));
    bool anyTls = false;
    for (const auto& l : o.listens) anyTls = anyTls || l.tls;
    if (anyTls) {
        std::string err;
        srv.tlsCtx = tlsCreateContext(o.certFile, o.keyFile, o.clientCaFile, err);
        if (!srv.tlsCtx) return die(err);
    }

    // The listeners are bound before any filter is loaded: a port that is
    // taken stops the start before a filter initialises.  Worker threads
    // come once the filters have said how requests may run.
    std::string err;
    static AdminListener admin;
    serviceSetLoopCount(ioThreads);
    bool ready = serverCreate(srv, ioThreads, 0, err) && serverBind(srv, err) &&
        (o.adminListen.port < 0 || adminBind(admin, o.adminListen, err));
    for (size_t i = 0; ready && i < o.filters.size(); ++i) {
        Filter f;
        ready = filterLoad(o.filters[i], f, err);
        if (!ready) break;
        srv.eventMask |= f.eventFlags;
        srv.filters.push_back(std::move(f));
    }
    if (ready) {
        int wanted = o.exec;
        if (wanted == -2 && (getenv("TUNDRA_EXEC") == nullptr || !serviceParseExec(getenv("TUNDRA_EXEC"), &wanted)))
            wanted = -1;
        ready = serviceChooseMode(wanted, srv.filters, &srv.mode, err);
    }
    if (!ready) {
        serverStop(srv);
        srv.queue.close();
        for (auto& t : srv.workers) t.join();
        filtersTerminate(srv.filters);
        return die(err);
    }
    // On fibers the loops run every request: no worker threads.
    if (srv.mode != ExecMode::Fibers) serverAddWorkers(srv, workers);
    serverStart(srv);
    adminStart(admin, srv.filters);
    std::printf("tundra: requests run on %s\n", serviceModeName(srv.mode));
    for (const auto& b : srv.bound)
        std::printf("tundra: listening on %s%s\n", hostPort(b).c_str(), b.tls ? " (tls)" : "");
    if (admin.fd >= 0)
        std::printf("tundra: admin on %s%s:%d\n", admin.addr.find(':') != std::string::npos ? "[" : "",
                    (admin.addr + (admin.addr.find(':') != std::string::npos ? "]" : "")).c_str(), admin.port);
    std::fflush(stdout);
    if (!o.portFile.empty() && !writePortFile(o.portFile, srv.bound, admin))
        std::fprintf(stderr, "tundra: cannot write port file %s\n", o.portFile.c_str());

    int sig = 0;
    for (;;) {
        if (sigwait(&stopSignals, &sig) != 0) continue;
        if (sig == SIGHUP) {
            filtersControl(srv.filters, TS_CONTROL_RELOAD, nullptr);
            std::fflush(stdout);
        } else if (sig == SIGUSR1) {
            if (!accessLogReopen())
                std::fprintf(stderr, "tundra: cannot reopen access log %s: %s\n", o.accessLog.c_str(),
                             std::strerror(errno));
            filtersControl(srv.filters, TS_CONTROL_REOPEN_LOGS, nullptr);
            std::fflush(stdout);
            std::fflush(stderr);
        } else {
            break;
        }
    }
    std::printf("tundra: signal %d, stopping\n", sig);
    std::fflush(stdout);
    serverStop(srv);
    if (!serverWaitIdle(srv, o.shutdownTimeout)) {
        std::fprintf(stderr, "tundra: requests still running after %d s, exiting\n", o.shutdownTimeout);
        std::fflush(stderr);
        _exit(1);
    }
    serverJoin(srv);
    adminStop(admin);
    filtersTerminate(srv.filters);
    accessLogClose();
    tlsDestroyContext(srv.tlsCtx);
    std::printf("tundra: stopped\n");
    std::fflush(stdout);
    return 0;
}
