// fake_backend: see fake_backend.h.
#include "fake_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvidtest {

namespace {

// Runs a loopback HTTP/1.1 server whose behaviour a test picks by mode: answers steered by each
// request, a shared queue of scripted steps, or reading without answering. The accept loop gives
// each connection a Conn and a thread, and serve() runs the mode in force when that thread starts.
// readHead() and readBody() parse requests out of the connection's buffer, and record() stores
// them for the test. mu_ guards the shared lists, and cv_ wakes those waiting for requests,
// connections, closes or steps. Reads wait in short polls, so that a stop is noticed soon.
constexpr int kPollMs = 20;
// Limit on the bytes gathered while no blank line has come. It is tested before each read, so the
// buffer may pass it by one read; bodies are not bound by it.
constexpr size_t kMaxHead = 1 << 20;

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes are compared first because a string_view need not end in a null byte, so
    // strncasecmp() must be given a length valid for both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Also cuts a carriage return at the end, though not one at the start. Input of blanks alone gives
// an empty string, as the second loop stops at b.
std::string trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

const char* reasonFor(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // An unlisted code still gets a phrase, so a test can steer to any number and keep a
        // well-formed status line.
        return "Status";
    }
}

// Steering value: header X-Fake-<key> first, then query parameter key=.
std::string steer(const RecordedRequest& req, const std::string& key)
{
    std::string h = req.header("X-Fake-" + key);
    // A header with an empty value counts as absent and lets the query decide.
    if (!h.empty()) return h;
    size_t q = req.uri.find('?');
    if (q == std::string::npos) return "";
    std::string_view query(req.uri);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        size_t eq = part.find('=');
        // Keys match in any case, and a part without "=" is skipped. For "/p?status=503&close=1"
        // and key "close", the first part fails and the second returns "1". Values come back as
        // sent, with no percent-decoding.
        if (eq != std::string_view::npos && iequals(part.substr(0, eq), key)) return std::string(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return "";
}

long toLong(const std::string& s, long fallback)
{
    if (s.empty()) return fallback;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    // The whole string must be a number: "12x" gives the fallback, while "-5" is returned as it
    // is.
    return end && *end == '\0' ? v : fallback;
}

bool truthy(const std::string& s) { return s == "1" || iequals(s, "true") || iequals(s, "yes"); }

}  // namespace

// State of one connection, shared by conns_ and the serving thread. fd keeps its number after the
// close, so done tells whether it may still be used.
struct FakeBackend::Conn {
    int fd = -1;
    size_t index = 0;
    std::string in;  // received bytes not yet consumed
    std::atomic<bool> done {false};
};

std::string RecordedRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const
{
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

// Shows repeated headers, which header() hides by returning the first match.
size_t RecordedRequest::headerCount(std::string_view name) const
{
    size_t n = 0;
    for (const auto& h : headers)
        if (iequals(h.first, name)) ++n;
    return n;
}

FakeBackend::Step FakeBackend::reply(std::string bytes, bool closeAfter)
{
    Step s;
    s.bytes = std::move(bytes);
    s.closeAfter = closeAfter;
    return s;
}

// The step runs once the head is in and before the body is read, so a script can answer while the
// client is still sending.
FakeBackend::Step FakeBackend::afterHead(std::string bytes)
{
    Step s;
    s.trigger = Step::Trigger::AfterHead;
    s.bytes = std::move(bytes);
    return s;
}

// serveScripted() runs such a step without waiting for a request, so bytes can go out before the
// client has sent any.
FakeBackend::Step FakeBackend::now(std::string bytes, bool closeAfter)
{
    Step s;
    s.trigger = Step::Trigger::Immediately;
    s.bytes = std::move(bytes);
    s.closeAfter = closeAfter;
    return s;
}

// offset is the place of the first byte in the whole body, so pieces made separately fit together:
// four bytes at 0 and four at 4 equal eight at 0.
std::string FakeBackend::patternBody(size_t n, size_t offset)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = patternByte(offset + i);
    return s;
}

FakeBackend::FakeBackend(std::string name) : name_(std::move(name)) { }

FakeBackend::~FakeBackend() { stop(); }

bool FakeBackend::start(int port)
{
    // A running server reports success and ignores the port argument.
    if (running_.load()) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Lets restart() bind the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel chose the number, so it is read back; restart() passes it in again.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    // Cleared before the thread starts, since acceptLoop() would leave at once if it were still
    // set from an earlier stop().
    stopping_.store(false);
    running_.store(true);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void FakeBackend::stop()
{
    if (!running_.load()) return;
    stopping_.store(true);
    // Once this thread has ended, no connection can be added and nothing polls the listening
    // descriptor, so it can be closed.
    if (acceptThread_.joinable()) acceptThread_.join();
    close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // serve() sets done and closes the descriptor under the same lock, so one not marked done
        // is still open and cannot be a reused number.
        for (auto& c : conns_)
            if (!c->done.load()) shutdown(c->fd, SHUT_RDWR);
        threads.swap(connThreads_);
    }
    // Joined without the lock, because each thread needs mu_ to finish.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.clear();
    }
    running_.store(false);
    cv_.notify_all();
}

// Recorded requests, pending steps, extra headers and the connection counts carry over, so
// connection numbers go on from the previous run.
bool FakeBackend::restart()
{
    stop();
    return start(port_);
}

// A connection reads the mode once, when its thread starts, so a change leaves those already being
// served as they are.
void FakeBackend::setMode(Mode mode) { mode_.store(mode); }

// Goes into the full answers of autonomous mode from the next one on; scripted bytes are sent as
// they stand.
void FakeBackend::addResponseHeader(std::string name, std::string value)
{
    std::lock_guard<std::mutex> lock(mu_);
    extraHeaders_.emplace_back(std::move(name), std::move(value));
}

void FakeBackend::clearResponseHeaders()
{
    std::lock_guard<std::mutex> lock(mu_);
    extraHeaders_.clear();
}

// Appends to whatever is still queued. All connections take from this one queue, so with several
// open a step goes to whichever asks first.
void FakeBackend::script(std::vector<Step> steps)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : steps) steps_.push_back(std::move(s));
    cv_.notify_all();
}

size_t FakeBackend::requestCount() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

std::vector<RecordedRequest> FakeBackend::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

RecordedRequest FakeBackend::request(size_t index) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // The index counts from zero, and one past the end gives an empty record instead of failing.
    return index < requests_.size() ? requests_[index] : RecordedRequest {};
}

// n is the total recorded, not the number of new requests. The result is false when the time runs
// out first, and a total already reached returns at once.
bool FakeBackend::waitForRequests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeBackend::waitForConnections(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

// closed_ rises only after close(), so a true result means that the descriptors counted are
// already closed on this side.
bool FakeBackend::waitForClosedConnections(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_.load() >= n; });
}

// The caller owns the returned descriptor and has to close it; -1 means that no connection was
// made.
int FakeBackend::connectClient() const
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void FakeBackend::acceptLoop()
{
    while (!stopping_.load()) {
        pollfd p {listenFd_, POLLIN, 0};
        int rc = poll(&p, 1, kPollMs);
        if (rc <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        // Held until the connection is listed and counted, so a waiter that sees the new count
        // also finds the connection registered.
        std::lock_guard<std::mutex> lock(mu_);
        // Connections are numbered from 1. Only this thread raises accepted_, so the number is
        // unique.
        conn->index = accepted_.load() + 1;
        conns_.push_back(conn);
        // The captured shared_ptr keeps the Conn alive for as long as its thread runs.
        connThreads_.emplace_back([this, conn] { serve(conn); });
        accepted_.fetch_add(1);
        cv_.notify_all();
    }
}

void FakeBackend::serve(std::shared_ptr<Conn> conn)
{
    switch (mode_.load()) {
    case Mode::Autonomous:
        serveAutonomous(*conn);
        break;
    case Mode::Scripted:
        serveScripted(*conn);
        break;
    case Mode::Silent:
        serveSilent(*conn);
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        conn->done.store(true);
        close(conn->fd);
        closed_.fetch_add(1);
    }
    cv_.notify_all();
}

void FakeBackend::sleepMs(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Sleeps in slices of at most 5 ms, so that stop() need not wait out a long delay. Zero or
    // less returns at once.
    while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
}

// True means that at least one byte was added to c.in; false covers the peer's close, an error and
// a stop, which callers treat alike.
bool FakeBackend::readMore(Conn& c)
{
    char buf[65536];
    while (!stopping_.load()) {
        pollfd p {c.fd, POLLIN, 0};
        int rc = poll(&p, 1, kPollMs);
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) continue;
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;
    }
    return false;
}

bool FakeBackend::sendAll(Conn& c, std::string_view bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // An interrupted call is retried. There is no poll here: a send blocked on a slow reader
        // ends when stop() shuts the socket down.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool FakeBackend::sendPattern(Conn& c, size_t n)
{
    std::string block;
    size_t sent = 0;
    while (sent < n) {
        // Pieces keep a large body from being held in memory whole: 600 KiB goes out as 256, 256
        // and 88 KiB, each made at its own offset.
        size_t piece = std::min<size_t>(n - sent, 256 * 1024);
        block = patternBody(piece, sent);
        if (!sendAll(c, block)) return false;
        sent += piece;
    }
    return true;
}

// Parses the next request head out of c.in (reading as needed).
bool FakeBackend::readHead(Conn& c, RecordedRequest& req)
{
    size_t end;
    // Bytes left from the previous read are searched first, so pipelined requests are found
    // without another recv().
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
        if (c.in.size() > kMaxHead || !readMore(c)) return false;
    }
    std::string head = c.in.substr(0, end + 4);
    c.in.erase(0, end + 4);
    req = RecordedRequest {};
    req.raw = head;
    req.connection = c.index;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t s1 = first.find(' ');
    // A request line is recorded even when malformed: "GET /x" leaves s2 at npos, so the URI takes
    // the rest and the protocol stays empty.
    size_t s2 = s1 == std::string::npos ? std::string::npos : first.find(' ', s1 + 1);
    req.method = first.substr(0, s1);
    if (s1 != std::string::npos)
        req.uri = first.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
    if (s2 != std::string::npos) req.protocol = first.substr(s2 + 1);
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // head still holds its blank line, and meeting it (e == pos) ends the headers.
        if (e == std::string::npos || e == pos) break;
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        // A line without a colon is left out of headers but can still be seen in raw.
        if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        pos = e + 2;
    }
    return true;
}

// Reads the body announced by the head; false when the connection ended
// first (the partial body stays in req).
bool FakeBackend::readBody(Conn& c, RecordedRequest& req)
{
    std::string te = req.header("Transfer-Encoding");
    // Chunked coding is looked at first, so a Content-Length sent beside it is ignored.
    if (!te.empty() && iequals(trim(te), "chunked")) {
        req.chunked = true;
        for (;;) {
            size_t e;
            while ((e = c.in.find("\r\n")) == std::string::npos)
                if (!readMore(c)) return false;
            std::string sizeLine = c.in.substr(0, e);
            // strtoul() stops at the first character that is not a hex digit, so "1a;x=1" gives 26
            // and a chunk extension does no harm.
            size_t size = strtoul(sizeLine.c_str(), nullptr, 16);
            // raw keeps the size lines and line ends as received, while body collects the data
            // alone.
            req.raw += c.in.substr(0, e + 2);
            c.in.erase(0, e + 2);
            if (size == 0) {
                // Trailers up to the empty line.
                for (;;) {
                    while ((e = c.in.find("\r\n")) == std::string::npos)
                        if (!readMore(c)) return false;
                    req.raw += c.in.substr(0, e + 2);
                    c.in.erase(0, e + 2);
                    // An empty line ends the trailers, which go into raw but not into headers.
                    if (e == 0) return true;
                }
            }
            while (c.in.size() < size + 2)
                if (!readMore(c)) {
                    // The wait also covers the two bytes of the line end. With size 5 and 6 bytes
                    // received, part is 5, so the lone carriage return stays out of the body.
                    size_t part = std::min(c.in.size(), size);
                    req.body += c.in.substr(0, part);
                    req.raw += c.in;
                    c.in.clear();
                    return false;
                }
            req.body += c.in.substr(0, size);
            req.raw += c.in.substr(0, size + 2);
            c.in.erase(0, size + 2);
        }
    }
    // A missing or unreadable length counts as 0, so the request has no body.
    size_t length = static_cast<size_t>(toLong(req.header("Content-Length"), 0));
    while (c.in.size() < length) {
        if (!readMore(c)) {
            req.body += c.in;
            req.raw += c.in;
            c.in.clear();
            return false;
        }
    }
    req.body = c.in.substr(0, length);
    req.raw += req.body;
    // Bytes past the body belong to the next request and stay in the buffer.
    c.in.erase(0, length);
    return true;
}

void FakeBackend::record(RecordedRequest req)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(req));
    }
    cv_.notify_all();
}

void FakeBackend::serveAutonomous(Conn& c)
{
    for (;;) {
        RecordedRequest req;
        if (!readHead(c, req)) return;
        const int status = static_cast<int>(toLong(steer(req, "status"), 200));
        const bool expects = iequals(req.header("Expect"), "100-continue");
        if (expects) {
            std::string cont = steer(req, "continue");
            // A value such as 413 refuses the request with that status. "none" sends no interim
            // answer but still waits for the body; an empty value or "100" sends 100 Continue.
            if (!cont.empty() && !iequals(cont, "none") && cont != "100") {
                int s = static_cast<int>(toLong(cont, 417));
                // The body is not read on this path, so the client is expected to hold it back;
                // bytes sent anyway would be taken for the next head.
                record(req);
                char line[128];
                snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nX-Fake-Server: %s\r\nContent-Length: 0\r\n\r\n", s,
                         reasonFor(s), name_.c_str());
                if (!sendAll(c, line)) return;
                continue;
            }
            if (!iequals(cont, "none") && !sendAll(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
        req.complete = readBody(c, req);
        // Recorded before the delay and the answer, so a test can wait for the request while its
        // answer is held back. A partial body is recorded too.
        record(req);
        if (!req.complete) return;

        sleepMs(static_cast<int>(toLong(steer(req, "delay"), 0)));
        if (truthy(steer(req, "reset"))) {
            // Linger with zero seconds makes the close() in serve() send a reset.
            linger lg {1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            return;
        }
        const bool chunked = truthy(steer(req, "chunked"));
        const bool noLength = truthy(steer(req, "nolength"));
        // Without a length only the close marks the end of the body, so nolength implies it.
        const bool closeAfter = truthy(steer(req, "close")) || noLength;
        // -1 stands for a key not given, which echoes the request body; "body=0" asks for an empty
        // one.
        const long bodySize = toLong(steer(req, "body"), -1);
        const long truncate = toLong(steer(req, "truncate"), -1);
        // At least 1, since a piece of size zero would keep the chunk loop from advancing.
        const size_t chunkSize = static_cast<size_t>(std::max(1L, toLong(steer(req, "chunksize"), 8192)));
        const bool noBody = status == 204 || status == 304 || req.method == "HEAD";
        const std::string echo = bodySize < 0 ? req.body : std::string();
        const size_t length = noBody ? 0 : (bodySize < 0 ? echo.size() : static_cast<size_t>(bodySize));

        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
        head += "X-Fake-Server: " + name_ + "\r\n";
        {
            // Held only while the headers are copied, so a slow client does not block the others.
            std::lock_guard<std::mutex> lock(mu_);
            for (const auto& [n, v] : extraHeaders_) head += n + ": " + v + "\r\n";
        }
        if (!noBody) {
            if (chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else if (!noLength)
                head += "Content-Length: " + std::to_string(length) + "\r\n";
        } else if (status != 204 && status != 304) {
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (closeAfter) head += "Connection: close\r\n";
        head += "\r\n";
        if (!sendAll(c, head)) return;
        if (!noBody) {
            // The head has already announced the full length: "body=100&truncate=40" promises 100
            // bytes, sends 40 and closes.
            const size_t toSend = truncate >= 0 ? std::min(length, static_cast<size_t>(truncate)) : length;
            if (chunked) {
                size_t sent = 0;
                while (sent < toSend) {
                    // With the default chunk size, "body=20000" goes out as 8192, 8192 and 3616
                    // bytes.
                    size_t piece = std::min(chunkSize, toSend - sent);
                    char sizeLine[32];
                    snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece);
                    std::string data = bodySize < 0 ? echo.substr(sent, piece) : patternBody(piece, sent);
                    if (!sendAll(c, sizeLine) || !sendAll(c, data) || !sendAll(c, "\r\n")) return;
                    sent += piece;
                }
                // Leaving before the zero-size chunk is what makes the body incomplete, even when
                // truncate exceeds the length.
                if (truncate >= 0) return;
                if (!sendAll(c, "0\r\n\r\n")) return;
            } else {
                bool ok = bodySize < 0 ? sendAll(c, std::string_view(echo).substr(0, toSend)) : sendPattern(c, toSend);
                if (!ok || truncate >= 0) return;
            }
        }
        if (closeAfter) {
            shutdown(c.fd, SHUT_WR);
            return;
        }
    }
}

bool FakeBackend::nextStep(Step* step)
{
    std::unique_lock<std::mutex> lock(mu_);
    while (steps_.empty()) {
        if (stopping_.load()) return false;
        // stop() signals cv_ only after joining this thread, so the wait is kept short to notice
        // stopping_.
        cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
    }
    *step = std::move(steps_.front());
    steps_.pop_front();
    return true;
}

void FakeBackend::serveScripted(Conn& c)
{
    RecordedRequest pending;
    // A head stays pending over several steps until an AfterRequest step reads its body, so steps
    // with other triggers can answer in between.
    bool headRead = false;
    for (;;) {
        // A step waiting for a request is taken only by the connection
        // that received one, so idle connections never swallow steps.
        bool immediate = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            immediate = !steps_.empty() && steps_.front().trigger == Step::Trigger::Immediately;
        }
        if (!immediate && !headRead) {
            if (!readHead(c, pending)) break;
            headRead = true;
        }
        Step step;
        if (!nextStep(&step)) break;
        if (step.trigger == Step::Trigger::AfterRequest && headRead) {
            pending.complete = readBody(c, pending);
            record(pending);
            headRead = false;
            // The step was already taken from the queue, so its bytes are lost when the body
            // breaks off.
            if (!pending.complete) return;
        }
        sleepMs(step.delayMs);
        if (!step.bytes.empty() && !sendAll(c, step.bytes)) break;
        if (step.reset) {
            linger lg {1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            break;
        }
        if (step.closeAfter) {
            // Only the sending side is closed at first: closing with unread input would send a
            // reset, which could cost the client the end of the answer.
            shutdown(c.fd, SHUT_WR);
            // Drain what the client still sends (e.g. a body), then close.
            while (readMore(c)) { }
            break;
        }
    }
    // Records a request whose body no step asked for, so that the test still sees its head.
    if (headRead) record(pending);
}

// The client gets no bytes back and has to time out by itself, while each request it sends is
// still recorded. The loop ends when the client closes or stop() is called.
void FakeBackend::serveSilent(Conn& c)
{
    for (;;) {
        RecordedRequest req;
        if (!readHead(c, req)) return;
        req.complete = readBody(c, req);
        record(req);
        if (!req.complete) return;
    }
}

}  // namespace corvidtest
