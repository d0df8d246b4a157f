// tundra_admin: the admin listener's socket, thread and pages.
#include "tundra_admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tundra {

namespace {

// Upper bound on a request head. serveConnection stops reading once this many bytes have arrived,
// and adminAnswer refuses a head of this size or more with 400, so the two must use the same
// constant.
constexpr size_t kMaxHead = 8192;
constexpr int kIoTimeoutMs = 5000;
constexpr int kRefreshSeconds = 5;

// Write callback given to the filters. Exceptions stop here and become a 0 return, so an
// allocation failure does not unwind through the filter code that called it.
int statusAppend(void* data, const char* text, unsigned int len)
{
    auto* out = static_cast<std::string*>(data);
    try {
        out->append(text, len);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Collects the status text of the filters into one string. The callback appends straight to the
// local string, so the pointer in hostData is valid only until this function returns.
std::string filtersStatus(std::vector<Filter>& filters, unsigned int format)
{
    std::string out;
    TSFilterStatus st;
    st.format = format;
    st.hostData = &out;
    st.write = statusAppend;
    filtersControl(filters, TS_CONTROL_STATUS, &st);
    return out;
}

// Builds a complete answer. `extra` holds whole header lines, each ending in CRLF, because the
// blank line that closes the head follows it directly.
std::string reply(int status, const char* reason, const std::string& type, const std::string& body, bool head,
                  const std::string& extra = "")
{
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    r += "Content-Type: " + type + "\r\n";
    // Counts the full body even for HEAD, where the body itself is left out below.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    r += extra;
    r += "\r\n";
    if (!head) r += body;
    return r;
}

std::string statusPage(std::vector<Filter>& filters)
{
    char when[64];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    // The text takes 23 characters plus the terminator, well within the 64 bytes.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tmv);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(kRefreshSeconds) +
        "\">\n<title>tundra status</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
        "table{border-collapse:collapse;margin-bottom:1.5em}\n"
        "th,td{border:1px solid #bbb;padding:.3em .7em;text-align:right;white-space:nowrap}\n"
        "th:nth-child(-n+3),td:nth-child(-n+3){text-align:left}\n"
        "th{background:#eee}\ntr.up td.state{color:#060}\ntr.down td.state{color:#b00;font-weight:bold}\n"
        "</style>\n</head>\n<body>\n<h1>tundra status</h1>\n<p>" +
        std::string(when) + "; this page refreshes every " + std::to_string(kRefreshSeconds) + " s.</p>\n";
    page += filtersStatus(filters, TS_STATUS_HTML);
    page += "</body>\n</html>\n";
    return page;
}

// Loops because send may take only part of the data. False means the peer is gone or the send
// time-out expired.
bool sendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void serveConnection(int fd, std::vector<Filter>& filters)
{
    // 5000 ms becomes 5 s; a fraction of a second would be dropped. The limit applies to each recv
    // or send call, not to the connection as a whole.
    struct timeval tv = {kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    // The last recv can overshoot the limit: 8191 bytes held plus a full buffer of 2048 gives
    // 10239.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    // The peer closed, failed or timed out before finishing its head, so it gets no answer. A head
    // that reached the limit goes on, to be answered with 400.
    if (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) return;
    sendAll(fd, adminAnswer(head, filters));
}

void run(AdminListener* admin)
{
    while (!admin->stop.load()) {
        struct pollfd p = {admin->fd, POLLIN, 0};
        // Waking every 200 ms lets the loop notice `stop` even when no client connects.
        int r = ::poll(&p, 1, 200);
        if (r <= 0) continue;
        int c = ::accept4(admin->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        try {
            // An exception leaving the thread function would terminate the process, hence the
            // catch. The close after it runs on both paths.
            serveConnection(c, *admin->filters);
        } catch (...) {
            // Out of memory: this answer is lost, the listener carries on.
        }
        ::close(c);
    }
}

}  // namespace

std::string adminAnswer(const std::string& head, std::vector<Filter>& filters)
{
    const std::string text = "text/plain; charset=utf-8";
    size_t eol = head.find("\r\n");
    if (eol == std::string::npos || head.size() >= kMaxHead)
        return reply(400, "Bad Request", text, "bad request\n", false);
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // For "GET /status HTTP/1.1" the spaces are at 3 and 11, and the comparison starts at 12. A
    // target containing a space fails here, since the text after the second space is then not
    // "HTTP/".
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return reply(400, "Bad Request", text, "bad request\n", false);
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool isHead = method == "HEAD";
    if (method != "GET" && !isHead)
        return reply(405, "Method Not Allowed", text, "only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
    // Drops the query, so "/metrics?x=1" matches "/metrics". Without a '?' find gives npos and
    // substr keeps everything.
    std::string path = target.substr(0, target.find('?'));
    if (path == "/metrics")
        return reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                     filtersStatus(filters, TS_STATUS_PROMETHEUS), isHead);
    if (path == "/status")
        return reply(200, "OK", "text/html; charset=utf-8", statusPage(filters), isHead,
                     "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n");
    return reply(404, "Not Found", text, "not found\n", isHead);
}

bool adminBind(AdminListener& admin, const ListenAddress& where, std::string& err)
{
    std::string addr = where.addr.empty() ? "127.0.0.1" : where.addr;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sl;
    int family;
    // A colon occurs only in IPv6 addresses, so it selects the family.
    if (addr.find(':') != std::string::npos) {
        auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(where.port));
        inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
        sl = sizeof *s6;
        family = AF_INET6;
    } else {
        auto* s4 = reinterpret_cast<struct sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(where.port));
        inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
        sl = sizeof *s4;
        family = AF_INET;
    }
    std::string name = (family == AF_INET6 ? "[" + addr + "]" : addr) + ":" + std::to_string(where.port);
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The message is built before close, which could overwrite errno.
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&ss), sl) != 0 || ::listen(fd, 64) != 0) {
        err = "cannot listen on " + name + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    struct sockaddr_storage bound;
    socklen_t bl = sizeof bound;
    // With port 0 the kernel picks one, so the actual port is read back from the socket.
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &bl) == 0)
        admin.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
                                                 : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    // Set only after everything succeeded: a failed bind leaves fd as it was, and adminStart takes
    // a negative fd to mean there is nothing to serve.
    admin.fd = fd;
    admin.addr = addr;
    return true;
}

void adminStart(AdminListener& admin, std::vector<Filter>& filters)
{
    if (admin.fd < 0) return;
    // Stored before the thread exists, so the thread sees it without a lock. Both `admin` and
    // `filters` must stay in place until adminStop has joined.
    admin.filters = &filters;
    admin.thread = std::thread(run, &admin);
}

void adminStop(AdminListener& admin)
{
    admin.stop.store(true);
    // Joining comes before the close, so the thread never polls a descriptor number that has been
    // closed or reused. The joinable check covers a listener that was bound but never started.
    if (admin.thread.joinable()) admin.thread.join();
    if (admin.fd >= 0) ::close(admin.fd);
    // Makes a second call harmless. `stop` stays set, however, so a thread started again on the
    // same object would leave its loop at once.
    admin.fd = -1;
}

}  // namespace tundra
