// esi_backend: the ESI page server for end-to-end tests and benchmarks.
#include "esi_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvidtest {

// Runs a small threaded HTTP/1.1 server on the loopback address that answers from a table of
// canned pages. start() binds a port and launches the accept loop, which gives each accepted
// connection its own thread; that thread reads a request head, drops the body and calls answer(),
// until the connection ends or a take-over handler has served it. Pages, counts, recorded
// requests, descriptors and threads are shared under mu_, so pages can change while clients are
// served. stop() ends the accept loop before the connections, so that no thread is added while it
// joins them.
EsiBackendPage esiPage(std::string body, std::string control, std::vector<std::pair<std::string, std::string>> headers)
{
    EsiBackendPage p;
    p.body = std::move(body);
    // An empty control leaves the header out altogether; the caller's headers follow in the order
    // given, duplicates included.
    if (!control.empty()) p.headers.emplace_back("Surrogate-Control", control);
    for (auto& h : headers) p.headers.push_back(h);
    return p;
}

namespace {

bool sendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

}  // namespace

std::string EsiBackendRequest::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    // An absent header and one with an empty value look the same here; has() tells them apart.
    return {};
}

bool EsiBackendRequest::has(const std::string& name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

EsiBackend::~EsiBackend() { stop(); }

bool EsiBackend::start()
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero, so bind() lets the kernel pick a free one, and getsockname() writes
    // it back into a.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 512) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void EsiBackend::stop()
{
    if (listenFd_ < 0) return;
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    // The accept thread must be gone before the descriptor is closed, or it could poll a number
    // reused for something else.
    if (acceptThread_.joinable()) acceptThread_.join();
    close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A blocked recv() returns once its socket is shut down. Descriptors leave conns_ under
        // mu_ before they are closed, so each one listed here is still open.
        for (int fd : conns_) shutdown(fd, SHUT_RDWR);
        // Joining happens without the lock, because every connection thread takes mu_ on its way
        // out.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void EsiBackend::serve(const std::string& target, EsiBackendPage page)
{
    std::lock_guard<std::mutex> g(mu_);
    pages_[target] = std::move(page);
}

int EsiBackend::hits(const std::string& target) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = hits_.find(target);
    return it == hits_.end() ? 0 : it->second;
}

std::vector<EsiBackendRequest> EsiBackend::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

void EsiBackend::clearCounts()
{
    std::lock_guard<std::mutex> g(mu_);
    hits_.clear();
    requests_.clear();
}

void EsiBackend::takeOver(std::string path, TakeOver handler)
{
    std::lock_guard<std::mutex> g(mu_);
    takeOverPath_ = std::move(path);
    takeOver_ = std::move(handler);
}

void EsiBackend::acceptLoop()
{
    while (!stopping_) {
        pollfd p {listenFd_, POLLIN, 0};
        // The timeout makes the loop look at stopping_ at least every 200 ms when no client comes.
        if (poll(&p, 1, 200) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(fd);
        threads_.emplace_back([this, fd] { serveConnection(fd); });
    }
}

void EsiBackend::serveConnection(int fd)
{
    // Kept across requests, since one recv() may bring the end of one request and the start of the
    // next.
    std::string buf;
    char tmp[16384];
    bool keepAlive = true;
    while (keepAlive && !stopping_) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<size_t>(n));
        }
        EsiBackendRequest req;
        {
            const std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            const std::string first = head.substr(0, lineEnd);
            // The target lies between the first and the last space: "GET /p?x=1 HTTP/1.1" gives s1
            // = 3 and s2 = 10, so six characters from offset 4. With fewer than two spaces the
            // connection is dropped.
            const size_t s1 = first.find(' '), s2 = first.rfind(' ');
            if (s1 == std::string::npos || s2 <= s1) goto done;
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                const std::string line = head.substr(pos, e - pos);
                const size_t c = line.find(':');
                if (c != std::string::npos) {
                    std::string v = line.substr(c + 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    req.headers.emplace_back(line.substr(0, c), v);
                }
                pos = e + 2;
            }
        }
        TakeOver handler;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (takeOver_ && req.method == "POST" && req.target == takeOverPath_) {
                // Copied under the lock and called without it, since the handler may run as long
                // as the connection lives.
                handler = takeOver_;
                requests_.push_back(req);
                ++hits_[req.target];
            }
        }
        if (handler) {
            handler(fd, req, std::move(buf));
            goto done;
        }
        // Request bodies (by length only) are read and dropped.
        const size_t bodyLen = static_cast<size_t>(strtoul(req.header("Content-Length").c_str(), nullptr, 10));
        while (buf.size() < bodyLen) {
            const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) goto done;
            buf.append(tmp, static_cast<size_t>(n));
        }
        buf.erase(0, bodyLen);
        if (!answer(fd, req, &keepAlive)) break;
    }
done : {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it)
        if (*it == fd) {
            conns_.erase(it);
            break;
        }
}
    close(fd);
}

bool EsiBackend::answer(int fd, const EsiBackendRequest& req, bool* keepAlive)
{
    EsiBackendPage page;
    {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
        ++hits_[req.target];
        auto it = pages_.find(req.target);
        // Drops the query for the second lookup, "/p?x=1" becoming "/p". Without a "?" the same
        // key is simply looked up again.
        if (it == pages_.end()) it = pages_.find(req.target.substr(0, req.target.find('?')));
        if (it != pages_.end()) {
            page = it->second;
        } else {
            page.status = 404;
        }
    }
    if (page.fault == EsiBackendPage::Fault::Reset) {
        // Linger with zero seconds makes the close() in serveConnection() send a reset instead of
        // an orderly end.
        linger l {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
    }
    const bool head = req.method == "HEAD";
    std::string out = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
    for (const auto& h : page.headers) out += h.first + ": " + h.second + "\r\n";
    if (page.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (page.status != 304)
        out += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
    *keepAlive = strcasecmp(req.header("Connection").c_str(), "close") != 0;
    out += "\r\n";
    if (head || page.status == 304) return sendAll(fd, out);
    if (page.fault == EsiBackendPage::Fault::Truncate) {
        // With Content-Length announced for the whole body, a page of 101 bytes sends 50, and the
        // false result then closes the connection.
        sendAll(fd, out + page.body.substr(0, page.body.size() / 2));
        return false;
    }
    if (page.chunked) {
        // Two chunks, so that the reader sees more than one piece.
        const size_t half = page.body.size() / 2;
        char size[32];
        for (const std::string& part : {page.body.substr(0, half), page.body.substr(half)}) {
            // A chunk of size zero would end the body early. A one-byte body has an empty first
            // half, for example.
            if (part.empty()) continue;
            snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        out += "0\r\n\r\n";
    } else {
        out += page.body;
    }
    return sendAll(fd, out);
}

}  // namespace corvidtest
