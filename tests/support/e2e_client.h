// e2e_client: small HTTP clients for end-to-end tests against a host on
// loopback: one request per connection over a raw socket, curl (a real
// client), and reading answers by their framing.  Header-only; the file,
// socket, chunk and curl helpers are those of tundra_process.h.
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

#include "tundra_process.h"

namespace corvide2e {

// Files, connections, chunked bodies and curl as the tundra tests have them.
using corvidtest::connectTo;
using corvidtest::curl;
using corvidtest::dechunk;
using corvidtest::readFile;
using corvidtest::writeFile;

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

// Sends raw request bytes on a new connection and reads until the server
// closes it (bounded by timeout).
inline HttpReply rawExchange(int port, const std::string& request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    int fd = connectTo(port);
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

}  // namespace corvide2e
