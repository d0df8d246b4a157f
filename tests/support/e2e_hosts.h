// e2e_hosts: the web servers that carry Corvid in end-to-end tests, behind
// one interface, so that a scenario is written once and runs against each
// host: tundra with the TSAPI filter, and Apache httpd with mod_corvid
// under its event, worker and prefork MPMs.  Each host runs as a child
// process on a free loopback port with a generated configuration in a
// private directory.  Header-only: tests include it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_client.h"

extern char** environ;

namespace corvide2e {

enum class HostKind {
    Tundra,
    HttpdEvent,
    HttpdWorker,
    HttpdPrefork
};

inline const char* hostKindName(HostKind k)
{
    switch (k) {
    case HostKind::Tundra:
        return "tundra";
    case HostKind::HttpdEvent:
        return "httpd_event";
    case HostKind::HttpdWorker:
        return "httpd_worker";
    case HostKind::HttpdPrefork:
        return "httpd_prefork";
    }
    return "?";
}

inline bool isHttpd(HostKind k) { return k != HostKind::Tundra; }

// A private directory under /tmp, removed with everything in it (kept
// for a look when CORVID_E2E_KEEP is set).
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/corvid-e2e-host-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "";
        if (!path_.empty()) chmod(path_.c_str(), 0755);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (getenv("CORVID_E2E_KEEP") != nullptr) return;
        if (path_.rfind("/tmp/corvid-e2e-host-", 0) == 0) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago (for hosts that cannot
// report the port they were given).
inline int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A child process with its output in a file; killed when destroyed.
class Child {
public:
    ~Child() { kill(SIGKILL, std::chrono::seconds(5)); }

    bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out)
    {
        std::vector<std::string> a = args, e = env;
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // A process group of its own: httpd signals its whole group when it
        // stops or restarts.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    bool running()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Sends sig and waits (bounded) for the exit; SIGKILL after the wait.
    bool kill(int sig, std::chrono::milliseconds wait)
    {
        if (pid_ <= 0) return true;
        ::kill(pid_, sig);
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!running()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        pid_ = -1;
        return false;
    }
    bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
    pid_t pid() const { return pid_; }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

inline std::vector<std::string> environmentWithout(std::initializer_list<std::string_view> names)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv(*e);
        bool drop = false;
        for (std::string_view n : names)
            if (kv.size() > n.size() && kv.substr(0, n.size()) == n && kv[n.size()] == '=') drop = true;
        if (!drop) env.emplace_back(kv);
    }
    return env;
}

struct HostOptions {
    std::string configFile;  // plugin-cfg.xml; "" : the host looks for one itself
    std::string docroot;     // served for requests no route takes
    int processes = 1;       // httpd: child processes (prefork: workers)
    // httpd: name the file through CAS_PLUGIN_CONFIG_FILE instead of the
    // CorvidConfig directive.
    bool configViaEnvironment = false;
    // More NAME=value entries for the host's environment.
    std::vector<std::string> env;
};

// One web server with Corvid in front of fake back ends.
class ProxyHost {
public:
    virtual ~ProxyHost() = default;
    // Starts the host in dir; true once it answers on its port.
    virtual bool start(const std::string& dir, const HostOptions& o) = 0;
    // Stops it (graceful where the host has it); true when it exited in
    // time and cleanly.
    virtual bool stop() = 0;
    // Re-reads the configuration without stopping (httpd: graceful
    // restart); false when the host has no such operation.
    virtual bool restartGracefully() { return false; }
    virtual std::string output() const = 0;
    virtual bool running() = 0;
    int port() const { return port_; }
    // The Server header the host sends.
    virtual std::string serverHeaderPrefix() const = 0;

protected:
    // Polls with an unrouted request until the host answers.
    bool waitReady(Child& child, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!child.running()) return false;
            HttpReply r = rawExchange(port_, "GET /corvid-e2e-ready HTTP/1.0\r\n\r\n", std::chrono::seconds(2));
            if (r.ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }
    int port_ = 0;
};

// tundra with the TSAPI filter.
class TundraHost : public ProxyHost {
public:
    static bool available(std::string* why)
    {
#ifdef CORVID_BIN_DIR
        if (access(binary().c_str(), X_OK) == 0 && access(filter().c_str(), R_OK) == 0) return true;
#endif
        if (why) *why = "tundra or its filter is not built";
        return false;
    }
    static std::string binary() { return std::string(CORVID_BIN_DIR) + "/tundra"; }
    static std::string filter() { return std::string(CORVID_LIB_DIR) + "/corvid_tundra5.so"; }

    bool start(const std::string& dir, const HostOptions& o) override
    {
        out_ = dir + "/tundra.out";
        std::string portFile = dir + "/tundra.port";
        std::vector<std::string> args = {binary(),    "--listen", "127.0.0.1:0",  "--port-file", portFile,
                                         "--threads", "8",        "--io-threads", "2",           "--shutdown-timeout",
                                         "5",         "--filter", filter()};
        if (!o.docroot.empty()) {
            args.push_back("--docroot");
            args.push_back(o.docroot);
        }
        auto env = environmentWithout({"CAS_PLUGIN_CONFIG_FILE", "CAS_HOME"});
        if (!o.configFile.empty()) env.push_back("CAS_PLUGIN_CONFIG_FILE=" + o.configFile);
        env.push_back("CAS_HOME=" + dir);
        env.insert(env.end(), o.env.begin(), o.env.end());
        if (!child_.spawn(args, env, out_)) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && child_.running()) {
            std::string text = readFile(portFile);
            size_t colon = text.rfind(':');
            if (colon != std::string::npos && text.find('\n') != std::string::npos) {
                port_ = std::atoi(text.c_str() + colon + 1);
                if (port_ > 0) return waitReady(child_, std::chrono::seconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool stop() override
    {
        bool inTime = child_.kill(SIGTERM, std::chrono::seconds(10));
        return inTime && WIFEXITED(child_.status()) && WEXITSTATUS(child_.status()) == 0;
    }
    bool running() override { return child_.running(); }
    std::string output() const override { return readFile(out_); }
    std::string serverHeaderPrefix() const override { return "Tundra"; }

private:
    Child child_;
    std::string out_;
};

// Apache httpd with mod_corvid, in the foreground (its parent process is
// the child of the test), under one MPM.
class HttpdHost : public ProxyHost {
public:
    explicit HttpdHost(HostKind kind) : kind_(kind) { }

    static bool available(std::string* why)
    {
#if defined(CORVID_TSAN)
        if (why) *why = "httpd does not run under ThreadSanitizer";
        return false;
#elif defined(CORVID_HTTPD_BINARY) && defined(CORVID_HTTPD_MODULES)
        if (access(CORVID_HTTPD_BINARY, X_OK) == 0 && access(module().c_str(), R_OK) == 0 &&
            access((std::string(CORVID_HTTPD_MODULES) + "/mod_mpm_event.so").c_str(), R_OK) == 0)
            return true;
        if (why) *why = "httpd (Debian: apache2-bin) or mod_corvid is missing";
        return false;
#else
        if (why) *why = "mod_corvid is not built (no apxs / apache2-dev)";
        return false;
#endif
    }
    static std::string module() { return std::string(CORVID_LIB_DIR) + "/mod_corvid.so"; }
#if defined(CORVID_HTTPD_BINARY) && defined(CORVID_HTTPD_MODULES)
    static std::string binary() { return CORVID_HTTPD_BINARY; }
    static std::string modules() { return CORVID_HTTPD_MODULES; }
#else
    static std::string binary() { return "/usr/sbin/apache2"; }
    static std::string modules() { return "/usr/lib/apache2/modules"; }
#endif

    // Extra directives appended to the generated configuration.
    void addDirectives(const std::string& text) { extra_ += text; }
    std::string confPath() const { return dir_ + "/httpd.conf"; }
    std::string errorLog() const { return readFile(dir_ + "/error.log"); }

    bool start(const std::string& dir, const HostOptions& o) override
    {
        dir_ = dir;
        // A port taken between the probe and httpd's bind: try another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = freeLoopbackPort();
            if (port_ == 0) return false;
            writeFile(confPath(), configuration(o));
            prepareOwnership();
            std::vector<std::string> args = {binary(), "-f", confPath(), "-DFOREGROUND"};
            auto env = environmentWithout({"CAS_PLUGIN_CONFIG_FILE", "CAS_HOME", "LD_PRELOAD", "ASAN_OPTIONS"});
            env.push_back("CAS_HOME=" + dir);
            if (o.configViaEnvironment) env.push_back("CAS_PLUGIN_CONFIG_FILE=" + o.configFile);
            env.insert(env.end(), o.env.begin(), o.env.end());
            addSanitizerRuntime(env);
            if (!child_.spawn(args, env, dir + "/httpd.out")) return false;
            if (waitReady(child_, std::chrono::seconds(15))) return true;
            if (!child_.running()) exited_ = true;
            child_.kill(SIGKILL, std::chrono::seconds(5));
            if (errorLog().find("Address already in use") == std::string::npos &&
                readFile(dir + "/httpd.out").find("Address already in use") == std::string::npos)
                return false;
        }
        return false;
    }
    // Graceful stop: httpd lets requests in flight finish.
    bool stop() override
    {
        bool inTime = child_.kill(SIGWINCH, std::chrono::seconds(15));
        return inTime && WIFEXITED(child_.status()) && WEXITSTATUS(child_.status()) == 0;
    }
    bool restartGracefully() override
    {
        const std::string marker = "resuming normal operations";
        size_t before = countOf(errorLog(), marker);
        if (!child_.signal(SIGUSR1)) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (countOf(errorLog(), marker) > before) return waitReady(child_, std::chrono::seconds(10));
            if (!child_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool running() override { return child_.running(); }
    // Whether the last start failed because httpd exited by itself, and
    // how it exited.
    bool exitedAtStart() const { return exited_; }
    int exitStatus() const { return child_.status(); }
    std::string output() const override { return errorLog() + readFile(dir_ + "/httpd.out"); }
    std::string serverHeaderPrefix() const override { return "Apache"; }

    static size_t countOf(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
        return n;
    }

private:
    std::string configuration(const HostOptions& o) const
    {
        const std::string m = modules();
        const int n = o.processes < 1 ? 1 : o.processes;
        std::string c;
        c += "ServerRoot " + dir_ + "\n";
        switch (kind_) {
        case HostKind::HttpdPrefork:
            c += "LoadModule mpm_prefork_module " + m + "/mod_mpm_prefork.so\n";
            c += "StartServers " + std::to_string(n) + "\nMinSpareServers " + std::to_string(n) + "\nMaxSpareServers " +
                std::to_string(n) + "\nServerLimit " + std::to_string(n) + "\nMaxRequestWorkers " + std::to_string(n) +
                "\n";
            break;
        case HostKind::HttpdWorker:
        case HostKind::HttpdEvent:
        default:
            c += kind_ == HostKind::HttpdWorker ? "LoadModule mpm_worker_module " + m + "/mod_mpm_worker.so\n"
                                                : "LoadModule mpm_event_module " + m + "/mod_mpm_event.so\n";
            c += "StartServers " + std::to_string(n) + "\nServerLimit " + std::to_string(n) +
                "\nThreadsPerChild 16\nThreadLimit 16\nMinSpareThreads 16\nMaxSpareThreads " + std::to_string(16 * n) +
                "\nMaxRequestWorkers " + std::to_string(16 * n) + "\n";
            break;
        }
        c += "LoadModule authn_core_module " + m + "/mod_authn_core.so\n";
        c += "LoadModule authz_core_module " + m + "/mod_authz_core.so\n";
        c += "LoadModule corvid_module " + module() + "\n";
        c += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
        c += "ServerName 127.0.0.1\nPidFile " + dir_ + "/httpd.pid\nErrorLog " + dir_ + "/error.log\n";
        c += "LogLevel notice\nDefaultRuntimeDir " + dir_ + "\nTimeout 20\nKeepAliveTimeout 5\n";
        c += "MaxKeepAliveRequests 0\nGracefulShutdownTimeout 10\n";
        if (!o.docroot.empty()) c += "DocumentRoot " + o.docroot + "\n";
        if (geteuid() == 0) c += "User nobody\nGroup nogroup\n";
        if (!o.configFile.empty() && !o.configViaEnvironment) c += "CorvidConfig " + o.configFile + "\n";
        return c + extra_;
    }
    // Children run as nobody when the test runs as root: they read the
    // routing file and write the plug-in's log in the directory.
    void prepareOwnership() const
    {
        if (geteuid() != 0) return;
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr) return;
        std::error_code ec;
        if (chown(dir_.c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0) { }
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
            if (chown(e.path().c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0) { }
    }
    // An instrumented module needs its sanitizer runtime loaded first
    // into the uninstrumented server.
    static void addSanitizerRuntime(std::vector<std::string>& env)
    {
#if defined(CORVID_ASAN)
        std::string lib;
        if (FILE* p = popen("g++ -print-file-name=libasan.so 2>/dev/null", "r")) {
            char buf[512];
            if (fgets(buf, sizeof buf, p) != nullptr) lib = buf;
            pclose(p);
        }
        while (!lib.empty() && (lib.back() == '\n' || lib.back() == ' ')) lib.pop_back();
        if (!lib.empty()) env.push_back("LD_PRELOAD=" + lib);
        // httpd's own pools are not freed at a child's exit, and a leak
        // report would change the exit status the parent acts on.
        const char* given = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (given != nullptr && *given ? std::string(given) + ":" : "") +
                      "detect_leaks=0");
#else
        (void)env;
#endif
    }

    HostKind kind_;
    std::string dir_;
    std::string extra_;
    bool exited_ = false;
    Child child_;
};

inline bool hostAvailable(HostKind k, std::string* why)
{
    return k == HostKind::Tundra ? TundraHost::available(why) : HttpdHost::available(why);
}

inline std::unique_ptr<ProxyHost> makeHost(HostKind k)
{
    if (k == HostKind::Tundra) return std::make_unique<TundraHost>();
    return std::make_unique<HttpdHost>(k);
}

}  // namespace corvide2e
