// tundra_process: runs the real tundra web server for end-to-end tests
// (with any filters, or with the Corvid filter in front of application
// servers) and the one loopback HTTP client that talks to it over raw
// sockets; curl for a real client.  Header-only: tests include it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvidtest {

inline std::string tundraBinary() { return std::string(CORVID_BIN_DIR) + "/tundra"; }
inline std::string echoFilter() { return std::string(CORVID_LIB_DIR) + "/tundra_test_filter.so"; }
inline std::string corvidFilter() { return std::string(CORVID_LIB_DIR) + "/corvid_tundra5.so"; }

inline std::string makeTempDir()
{
    char tmpl[] = "/tmp/tundra-e2e.XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// A temporary directory removed with everything in it at scope exit.
struct TempDir {
    std::string path = makeTempDir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline bool writeFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    return static_cast<bool>(f);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A tundra process; killed when destroyed.
class TundraProcess {
public:
    // The Corvid filter's set-up: its configuration through the
    // environment (empty: the variable is unset), a document root, filters
    // loaded after it.
    struct CorvidOptions {
        std::string configFile;  // CAS_PLUGIN_CONFIG_FILE
        std::string casHome;     // CAS_HOME
        std::string docroot;     // "": none
        std::vector<std::string> extraFilters;
        std::vector<std::string> env;        // extra "NAME=value" entries
        std::vector<std::string> extraArgs;  // further tundra options
        std::string binary;                  // "": the build's tundra
        std::string filterModule;            // "": the build's Corvid filter
    };

    ~TundraProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    // Starts tundra with args (plus --port-file) and the environment
    // changed by env ("NAME=value" sets, a bare "NAME" unsets).  With
    // waitReady, returns once the port file is there; null when it did not
    // get there.  With mergeOutput, standard error goes to out() too.
    // binary: another tundra than the build's (an installed one).  The
    // admin listener's line of the port file gives adminPort().
    static std::unique_ptr<TundraProcess> start(const std::string& dir, std::vector<std::string> args,
                                                const std::vector<std::string>& env = {}, bool waitReady = true,
                                                bool mergeOutput = false, const std::string& binary = "")
    {
        auto p = std::unique_ptr<TundraProcess>(new TundraProcess);
        p->dir_ = dir;
        std::string portFile = dir + "/ports." + std::to_string(counter()++);
        ::unlink(portFile.c_str());
        args.insert(args.begin(), binary.empty() ? tundraBinary() : binary);
        args.push_back("--port-file");
        args.push_back(portFile);
        p->stdout_ = portFile + ".out";
        p->stderr_ = portFile + ".err";
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(p->stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = mergeOutput ? o : ::open(p->stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const auto& kv : env) {
                if (kv.find('=') == std::string::npos)
                    ::unsetenv(kv.c_str());
                else
                    ::putenv(const_cast<char*>(kv.c_str()));
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        p->pid_ = pid;
        if (!waitReady) return p;
        int64_t end = nowMs() + 20000;
        while (nowMs() < end) {
            std::string ports = readFile(portFile);
            if (!ports.empty() && ports.back() == '\n') {
                std::istringstream in(ports);
                std::string scheme, hostport;
                while (in >> scheme >> hostport) {
                    int port = std::atoi(hostport.substr(hostport.rfind(':') + 1).c_str());
                    if (scheme == "admin")
                        p->adminPort_ = port;
                    else
                        (scheme == "https" ? p->tlsPorts_ : p->ports_).push_back(port);
                }
                return p;
            }
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                p->pid_ = -1;
                p->status_ = st;
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    // Starts tundra on a free loopback port with the Corvid filter (and
    // o.extraFilters), 8 workers and 2 event loops; both output streams go
    // to out().  waitReady as for start.
    static std::unique_ptr<TundraProcess> startCorvid(const std::string& dir, const CorvidOptions& o,
                                                      bool waitReady = true)
    {
        std::vector<std::string> args = {
            "--listen",           "127.0.0.1:0",
            "--threads",          "8",
            "--io-threads",       "2",
            "--shutdown-timeout", "5",
            "--filter",           o.filterModule.empty() ? corvidFilter() : o.filterModule};
        args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
        for (const auto& f : o.extraFilters) {
            args.push_back("--filter");
            args.push_back(f);
        }
        if (!o.docroot.empty()) {
            args.push_back("--docroot");
            args.push_back(o.docroot);
        }
        std::vector<std::string> env = {o.configFile.empty() ? "CAS_PLUGIN_CONFIG_FILE"
                                                             : "CAS_PLUGIN_CONFIG_FILE=" + o.configFile,
                                        o.casHome.empty() ? "CAS_HOME" : "CAS_HOME=" + o.casHome};
        env.insert(env.end(), o.env.begin(), o.env.end());
        return start(dir, args, env, waitReady, true, o.binary);
    }

    // Waits for the process to end by itself; its wait status, or -1.
    int waitExit(int timeoutMs)
    {
        int64_t end = nowMs() + timeoutMs;
        while (pid_ > 0 && nowMs() < end) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = st;
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ > 0 ? -1 : status_;
    }

    // Sends sig and waits for the end; its wait status, or -1 when it had
    // to be killed after timeoutMs.
    int stop(int sig = SIGTERM, int timeoutMs = 15000)
    {
        if (pid_ > 0) ::kill(pid_, sig);
        int st = waitExit(timeoutMs);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return st;
    }

    bool alive()
    {
        if (pid_ <= 0) return false;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = st;
            return false;
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    int port() const { return ports_.empty() ? 0 : ports_[0]; }
    int tlsPort() const { return tlsPorts_.empty() ? 0 : tlsPorts_[0]; }
    int adminPort() const { return adminPort_; }
    std::string out() const { return readFile(stdout_); }
    std::string err() const { return readFile(stderr_); }
    int exitStatus() const { return status_; }

private:
    TundraProcess() = default;
    static int& counter()
    {
        static int c = 0;
        return c;
    }
    pid_t pid_ = -1;
    int status_ = 0;
    std::string dir_, stdout_, stderr_;
    std::vector<int> ports_, tlsPorts_;
    int adminPort_ = 0;
};

// A socket connected to port on loopback, or -1.  With rcvbuf > 0 its
// receive buffer is set to that before connecting, so that the window it
// offers never grows past it.
inline int connectLoopback(int port, int rcvbuf = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback connection to port with Nagle off, or -1.
inline int connectTo(int port)
{
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline std::string lowerCase(std::string s)
{
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

struct Response {
    bool ok = false;  // a complete response was read
    int status = 0;
    std::string protocol;
    std::multimap<std::string, std::string> headers;  // lower-case names, in order
    std::string body;
    std::string raw;  // the head as received (Client::read), or everything (parseResponse)

    // The first value of a header (any case), or "".
    std::string header(const std::string& name) const
    {
        auto it = headers.find(lowerCase(name));
        return it == headers.end() ? std::string() : it->second;
    }
    size_t headerCount(const std::string& name) const { return headers.count(lowerCase(name)); }
};

// Parses the status line and the header lines of head (up to, not
// including, the blank line) into r; false when there is no status line.
inline bool parseHead(const std::string& head, Response& r)
{
    std::istringstream lines(head);
    std::string line;
    if (!std::getline(lines, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    char proto[16] = {0};
    if (std::sscanf(line.c_str(), "%15s %d", proto, &r.status) != 2) return false;
    r.protocol = proto;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string value = line.substr(c + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(lowerCase(line.substr(0, c)), value);
    }
    return true;
}

// A whole response as received (raw), its body left as it came (still
// chunked if it was); ok when it has a status line.
inline Response parseResponse(std::string raw)
{
    Response r;
    r.raw = std::move(raw);
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = r.raw.substr(end + 4);
    r.ok = parseHead(r.raw.substr(0, end), r);
    return r;
}

// A raw HTTP client connection; responses are read from a buffer that
// persists across calls, so pipelined answers can be read one by one.
class Client {
public:
    explicit Client(int port) : fd_(connectTo(port)) { }
    ~Client()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // Reads one response; for HEAD requests pass head=true (no body).
    Response read(int timeoutMs = 5000, bool head = false)
    {
        Response r;
        int64_t end = nowMs() + timeoutMs;
        size_t hdrEnd;
        while ((hdrEnd = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(end)) return r;
        r.raw = buf_.substr(0, hdrEnd + 2);
        std::string rest = buf_.substr(hdrEnd + 4);
        if (r.raw.size() < 12 || !parseHead(r.raw, r)) return r;
        buf_ = rest;
        if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
            r.ok = true;
            return r;
        }
        if (r.headers.count("transfer-encoding")) {
            while (true) {
                size_t nl;
                while ((nl = buf_.find("\r\n")) == std::string::npos)
                    if (!fill(end)) return r;
                size_t size = std::strtoul(buf_.substr(0, nl).c_str(), nullptr, 16);
                while (buf_.size() < nl + 2 + size + 2)
                    if (!fill(end)) return r;
                r.body += buf_.substr(nl + 2, size);
                buf_.erase(0, nl + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (r.headers.count("content-length")) {
            size_t len = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
            while (buf_.size() < len)
                if (!fill(end)) return r;
            r.body = buf_.substr(0, len);
            buf_.erase(0, len);
        } else {
            while (fill(end)) { }
            r.body = buf_;
            buf_.clear();
        }
        r.ok = true;
        return r;
    }

    // True when the server closes the connection within timeoutMs (any
    // bytes still arriving are kept in the buffer).
    bool closedByPeer(int timeoutMs = 3000)
    {
        int64_t end = nowMs() + timeoutMs;
        while (nowMs() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(end - nowMs()));
            if (r <= 0) return false;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            buf_.append(tmp, static_cast<size_t>(n));
        }
        return false;
    }

    // Everything that arrives until the server closes the connection or
    // timeoutMs pass, after what is already buffered.
    std::string readUntilClose(int timeoutMs = 10000)
    {
        int64_t end = nowMs() + timeoutMs;
        while (fill(end)) { }
        std::string all;
        all.swap(buf_);
        return all;
    }

    const std::string& pending() const { return buf_; }

private:
    bool fill(int64_t end)
    {
        int64_t left = end - nowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
};

// One request on a fresh connection.
inline Response fetch(int port, const std::string& request, int timeoutMs = 5000)
{
    Client c(port);
    if (!c.connected() || !c.send(request)) return {};
    return c.read(timeoutMs, request.rfind("HEAD ", 0) == 0);
}

inline std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: test.example\r\n" + extra + "\r\n";
}

// Sends raw request bytes on a new connection and reads until the server
// closes it (bounded by timeoutMs); the body as received.
inline Response rawExchange(int port, const std::string& request, int timeoutMs = 10000)
{
    Client c(port);
    if (!c.connected()) return {};
    c.send(request);
    return parseResponse(c.readUntilClose(timeoutMs));
}

// A GET with "Connection: close", answered as rawExchange answers.
inline Response getClosing(int port, const std::string& target, const std::string& extraHeaders = "",
                           const std::string& version = "HTTP/1.1")
{
    return rawExchange(port,
                       "GET " + target + " " + version + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n" + extraHeaders + "\r\n");
}

// Decodes a chunked body; false when the framing is broken or the last
// chunk is missing.
inline bool dechunk(const std::string& in, std::string& out, size_t* chunks = nullptr)
{
    out.clear();
    size_t pos = 0, n = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        char* endp = nullptr;
        unsigned long size = std::strtoul(in.c_str() + pos, &endp, 16);
        if (endp == in.c_str() + pos) return false;
        pos = eol + 2;
        if (size == 0) {
            if (chunks) *chunks = n;
            return in.compare(pos, 2, "\r\n") == 0 && pos + 2 == in.size();
        }
        if (pos + size + 2 > in.size() || in.compare(pos + size, 2, "\r\n") != 0) return false;
        out.append(in, pos, size);
        pos += size + 2;
        ++n;
    }
}

// Runs curl (a real client) and returns its output: the response head and
// body with -i.  args are test constants.
inline std::string curl(const std::string& args)
{
    std::string cmd = "curl -s -S --max-time 15 " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace corvidtest
