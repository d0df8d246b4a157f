// tundra_process: runs the real tundra web server with the Corvid filter
// for end-to-end tests, and small HTTP clients (raw sockets and curl)
// that talk to it over loopback.  Header-only: tests include it.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Starts a tundra child process on a loopback port that the kernel picks, and reads back what the
// server answers. The order of use is makeTempDir, TundraProcess::start, requests to port(), stop,
// then removeTree, because the port file and the captured output lie in the directory given to
// start. A request built by get goes through rawExchange, which collects bytes until the
// connection ends and hands them to parseReply. HttpReply keeps the body with its transfer
// framing, which dechunk removes. The process object owns the child and reaps it, so port() is of
// use only while that object is alive and not stopped.
extern char** environ;

namespace tundratest {

// A file that cannot be opened gives the same empty string as an empty one. The polling loop in
// start relies on this while the port file does not exist yet.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline std::string makeTempDir()
{
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal. A failure comes back as an empty string.
    char tmpl[] = "/tmp/corvid-tundra5-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

inline void removeTree(const std::string& dir)
{
    // rfind with position 0 is a prefix test. Only paths with the prefix of makeTempDir reach the
    // rm command, so the empty string of a failed makeTempDir removes nothing.
    if (dir.rfind("/tmp/corvid-tundra5-", 0) != 0) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) { }
}

// The tundra process: started with the filter, stopped (SIGTERM, then
// SIGKILL after a bounded wait) when destroyed.
class TundraProcess {
public:
    struct Options {
        std::string configFile;                 // "" : CAS_PLUGIN_CONFIG_FILE unset
        std::string casHome;                    // CAS_HOME, "" : unset
        std::string docroot;                    // "" : none
        std::vector<std::string> extraFilters;  // loaded after Corvid
        std::vector<std::string> env;           // extra NAME=value entries
    };

    TundraProcess() = default;
    ~TundraProcess() { stop(); }
    // The object owns a child pid. A copy would signal and reap the same pid a second time from
    // its own destructor.
    TundraProcess(const TundraProcess&) = delete;
    TundraProcess& operator=(const TundraProcess&) = delete;

    static std::string binary() { return std::string(CORVID_BIN_DIR) + "/tundra"; }
    static std::string filter() { return std::string(CORVID_LIB_DIR) + "/corvid_tundra5.so"; }
    static std::string echoFilter() { return std::string(CORVID_LIB_DIR) + "/tundra_test_filter.so"; }

    // Starts tundra in dir; true once it listens (port known).  When the
    // process exits instead, false with exitStatus() set.
    bool start(const std::string& dir, const Options& o, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        dir_ = dir;
        outPath_ = dir + "/tundra.out";
        std::string portFile = dir + "/tundra.port";
        // A port file left by an earlier start in the same directory would be read as the new
        // server's port.
        unlink(portFile.c_str());
        // Port 0 in the listen address lets the kernel choose a free port, so parallel test runs
        // do not collide; the number comes back through the port file.
        std::vector<std::string> args = {binary(),    "--listen", "127.0.0.1:0",  "--port-file", portFile,
                                         "--threads", "8",        "--io-threads", "2",           "--shutdown-timeout",
                                         "5",         "--filter", filter()};
        for (const auto& f : o.extraFilters) {
            args.push_back("--filter");
            args.push_back(f);
        }
        if (!o.docroot.empty()) {
            args.push_back("--docroot");
            args.push_back(o.docroot);
        }
        // The test's own environment is inherited except for the two variables that Options
        // controls. Without dropping them, an empty option would pass on the caller's value
        // instead of leaving the variable unset.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (kv.rfind("CAS_PLUGIN_CONFIG_FILE=", 0) == 0 || kv.rfind("CAS_HOME=", 0) == 0) continue;
            env.emplace_back(kv);
        }
        if (!o.configFile.empty()) env.push_back("CAS_PLUGIN_CONFIG_FILE=" + o.configFile);
        if (!o.casHome.empty()) env.push_back("CAS_HOME=" + o.casHome);
        for (const auto& e : o.env) env.push_back(e);

        // These arrays point into the buffers of args and env, so neither vector may change
        // between here and the spawn. Both lists need the closing null pointer.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 is opened first and then duplicated to 2. The two share one file offset, so
        // output and error text follow each other instead of overwriting.
        posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself. The pid is unspecified after a failure, so
        // it is reset to keep stop from signalling an unrelated process.
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = readFile(portFile);
            size_t colon = text.rfind(':');
            if (colon != std::string::npos && text.find('\n') != std::string::npos) {
                port_ = std::atoi(text.c_str() + colon + 1);
                if (port_ > 0) return true;
            }
            int status = 0;
            // WNOHANG gives 0 while the child runs. Its pid comes back once, when it is reaped,
            // and must not be waited for or signalled after that.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a timeout the child may still be running. pid_ is kept so that stop or the destructor
        // can end it, and exitStatus_ is unchanged.
        return false;
    }

    // Waits (bounded) for a process that is expected to exit by itself.
    bool waitExit(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // True also when there was no child to wait for, as after a failed start.
        return pid_ <= 0;
    }

    void stop()
    {
        // Makes a second stop harmless, and keeps kill away from 0 and -1, which address a process
        // group or every process the caller may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!waitExit(std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait may block; it reaps the child and leaves no
            // zombie.
            waitpid(pid_, &status, 0);
            exitStatus_ = status;
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    // The raw status of waitpid, to be taken apart with WIFEXITED, WEXITSTATUS and the like; -1
    // until a child was reaped.
    int exitStatus() const { return exitStatus_; }
    std::string output() const { return readFile(outPath_); }

private:
    std::string dir_;
    std::string outPath_;
    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
};

struct HttpReply {
    bool ok = false;  // a status line was received
    std::string raw;  // everything received
    std::string protocol;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as received (still chunked if it was)

    std::string header(std::string_view name) const
    {
        // The first header of the name wins, compared without case. An absent header and one with
        // an empty value both give "", which headerCount can tell apart.
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
        return {};
    }
    size_t headerCount(std::string_view name) const
    {
        size_t k = 0;
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) ++k;
        return k;
    }
};

// Every early return leaves ok false but keeps the received bytes in raw, so a test can still show
// what arrived.
inline HttpReply parseReply(std::string raw)
{
    HttpReply r;
    r.raw = std::move(raw);
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = r.raw.substr(0, end);
    r.body = r.raw.substr(end + 4);
    std::istringstream in(head);
    std::string line;
    if (!std::getline(in, line)) return r;
    // getline splits at the line feed only, so the carriage return is still on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    char proto[16] = {0};
    // The width 15 leaves room for the terminator in proto. "HTTP/1.1 200 OK" gives "HTTP/1.1" and
    // 200, and the reason text is ignored.
    if (std::sscanf(line.c_str(), "%15s %d", proto, &r.status) != 2) return r;
    r.protocol = proto;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, c), v);
    }
    r.ok = true;
    return r;
}

// Sends raw request bytes on a new connection and reads until the server
// closes it (bounded by timeout).
inline HttpReply rawExchange(int port, const std::string& request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        size_t off = 0;
        while (off < request.size()) {
            // send may take only part of the bytes. MSG_NOSIGNAL turns a connection closed by the
            // server into an error instead of a SIGPIPE that would end the test; an answer sent
            // before the close is still read below.
            ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[16384];
        for (;;) {
            // The remaining time is worked out anew on each pass, so the timeout bounds the whole
            // reading phase and not each single wait.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return parseReply(std::move(got));
}

// "Connection: close" asks the server to end the connection, without which rawExchange would wait
// for its full timeout. Each line in extraHeaders has to bring its own CRLF.
inline HttpReply get(int port, const std::string& target, const std::string& extraHeaders = "",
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
        // Parsing stops at the first character that is not hexadecimal, so a chunk extension is
        // ignored: "1a;x" gives 26.
        unsigned long size = std::strtoul(in.c_str() + pos, &endp, 16);
        if (endp == in.c_str() + pos) return false;
        pos = eol + 2;
        if (size == 0) {
            if (chunks) *chunks = n;
            // The empty line has to be the very end of the input, so trailers give false.
            // "5\r\nhello\r\n0\r\n\r\n" moves pos from 0 to 3, 10 and 13, and 13 + 2 is the size
            // of 15; out is "hello" and the count 1.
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
    // The string goes through the shell, so args need shell quoting. -S brings back the error
    // messages that -s hides, and 2>&1 puts them in the returned text.
    std::string cmd = "curl -s -S --max-time 10 " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace tundratest
