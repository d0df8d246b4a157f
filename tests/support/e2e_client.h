// e2e_client: small HTTP clients for end-to-end tests against a host on
// loopback: one request per connection over a raw socket, curl (a real
// client), and reading answers by their framing.  Header-only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvide2e {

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

struct HttpReply {
    bool ok = false;  // a status line was received
    std::string raw;  // everything received
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as received (still chunked if it was)

    std::string header(std::string_view name) const
    {
        for (const auto& [n, v] : headers)
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), name.size()) == 0) return v;
        return {};
    }
    size_t headerCount(std::string_view name) const
    {
        size_t k = 0;
        for (const auto& [n, v] : headers)
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), name.size()) == 0) ++k;
        return k;
    }
};

inline HttpReply parseReply(std::string raw)
{
    HttpReply r;
    r.raw = std::move(raw);
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.body = r.raw.substr(end + 4);
    std::istringstream in(r.raw.substr(0, end));
    std::string line;
    if (!std::getline(in, line)) return r;
    char proto[16] = {0};
    if (std::sscanf(line.c_str(), "%15s %d", proto, &r.status) != 2) return r;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        size_t v = line.find_first_not_of(' ', c + 1);
        r.headers.emplace_back(line.substr(0, c), v == std::string::npos ? "" : line.substr(v));
    }
    r.ok = true;
    return r;
}

inline int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends raw request bytes on a new connection and reads until the server
// closes it (bounded by timeout).
inline HttpReply rawExchange(int port, const std::string& request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    std::string got;
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return parseReply(std::move(got));
}

inline HttpReply get(int port, const std::string& target, const std::string& extraHeaders = "",
                     const std::string& version = "HTTP/1.1")
{
    return rawExchange(port,
                       "GET " + target + " " + version + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n" + extraHeaders + "\r\n");
}

// Decodes a chunked body; false when the framing is broken or the last
// chunk is missing.
inline bool dechunk(const std::string& in, std::string& out)
{
    out.clear();
    size_t pos = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        char* endp = nullptr;
        unsigned long size = std::strtoul(in.c_str() + pos, &endp, 16);
        if (endp == in.c_str() + pos) return false;
        pos = eol + 2;
        if (size == 0) return in.compare(pos, 2, "\r\n") == 0 && pos + 2 == in.size();
        if (pos + size + 2 > in.size() || in.compare(pos + size, 2, "\r\n") != 0) return false;
        out.append(in, pos, size);
        pos += size + 2;
    }
}

// Runs curl with args (test constants) and returns what it printed.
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

}  // namespace corvide2e
