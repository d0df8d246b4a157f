// corvid-invalidator: a small invalidation server.  It accepts the
// plug-ins' monitor connections on the invalidator path and pushes, to
// every connected plug-in, the commands read from standard input:
//
//   invalidate ID       drop every cached response that carried depid ID
//   invalidate-all      empty the caches
//   statistics [MASK]   print the counters and cache IDs (MASK default 0xdf80)
//   pid                 print each plug-in's process ID
//   reset               reset the cache counters
//   connections         print how many plug-ins are connected
//   quit
//
// With --demo-pages it also answers as a tiny application server: /esi/page
// is an ESI page whose fragment /esi/fragment is cached with depid
// "demo-fragment"; each time it is generated the fragment shows a new count.
//
// usage: corvid-invalidator --port PORT [--host 127.0.0.1] [--demo-pages]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "invalidator.h"

namespace {

// Runs three kinds of thread around one shared hub: main reads commands from standard input, a
// detached thread accepts connections, and a further thread serves each connection. A connection
// begins as plain HTTP in serve(), which answers page requests in a loop until a POST to the
// invalidator path hands the socket to the hub for the rest of its life. A command then pushes one
// message through the hub and, where an answer is expected, reads the bytes that were added to
// each connection's replies since just before the push.
cvinv::InvalidatorHub hub;
// Set while arguments are parsed, before the accept thread starts, and only read afterwards, so it
// needs no lock.
bool demoPages = false;
// Atomic because page() runs on every connection's thread at once.
std::atomic<int> fragmentCount {0};
std::atomic<int> pageCount {0};

bool sendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        // send may take only part of the data, so the loop resumes at off. MSG_NOSIGNAL turns a
        // vanished peer into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string answer(int status, const std::string& body, const std::string& control)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") + "\r\n";
    if (!control.empty()) out += "Surrogate-Control: " + control + "\r\n";
    // Content-Length tells the client where the body ends, which it needs because serve() keeps
    // the connection open for the next request.
    out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

std::string page(const std::string& target)
{
    // Without the demo option every target gets a 404, but the connection still stays usable.
    if (!demoPages) return answer(404, "not found\n", "");
    if (target == "/esi/page")
        return answer(200,
                      "ESI page (template generated " + std::to_string(++pageCount) +
                          " times)\nfragment: <esi:include src=\"/esi/fragment\"/>\n",
                      "content=\"ESI/1.0\", max-age=3600, cacheid=\"URL\", depid=\"demo-page\"");
    // The counter rises only when a request gets here, so a repeated number in the assembled page
    // shows that the fragment came from a cache.
    if (target == "/esi/fragment")
        return answer(200, "fresh fragment #" + std::to_string(++fragmentCount),
                      "max-age=3600, cacheid=\"URL\", depid=\"demo-fragment\"");
    return answer(404, "not found\n", "");
}

// Owns fd and closes it on every way out. Request bodies are not read on the page path, so
// whatever follows a head is taken as the next request.
void serve(int fd)
{
    std::string buf;
    char tmp[8192];
    for (;;) {
        size_t end;
        // Searches the whole buffer again after each read, so a blank line split between two reads
        // is still found.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            // The limit is tested before appending, so a head may pass 65536 bytes by at most one
            // read before the next read ends the connection.
            if (n <= 0 || buf.size() > 65536) {
                close(fd);
                return;
            }
            buf.append(tmp, static_cast<size_t>(n));
        }
        const std::string head = buf.substr(0, end);
        // The four bytes are the blank line's CRLF CRLF. What remains may be a pipelined request
        // or, for the monitor POST, the first chunks of its body.
        buf.erase(0, end + 4);
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method, target;
        line >> method >> target;
        if (method == "POST" && target == cvinv::kInvalidatorPath) {
            std::cout << "plug-in connected" << std::endl;
            // Blocks here until the connection ends. The bytes already read go along, otherwise
            // the hub would start in the middle of the chunked body.
            hub.adopt(fd, std::move(buf));
            std::cout << "plug-in disconnected" << std::endl;
            // The hub leaves the descriptor open when it returns, so closing it falls to this
            // thread.
            close(fd);
            return;
        }
        // The query string is dropped before matching; with no '?' find gives npos and substr
        // keeps the whole target.
        if (!sendAll(fd, page(target.substr(0, target.find('?'))))) break;
    }
    close(fd);
}

// Waits for every connection's reply to grow by at least `bytes`.
void awaitReplies(const std::vector<size_t>& before, size_t bytes)
{
    // Connections are waited for in turn, so the two seconds apply to each one. A timeout is not
    // an error here: callers find out by trying to decode. The if only consumes the nodiscard
    // result.
    for (size_t i = 0; i < before.size(); ++i)
        if (!hub.waitReplies(i, before[i] + bytes, std::chrono::seconds(2))) continue;
}

void command(const std::string& text)
{
    // Words are split at white space, so an ID ends at its first space and later words are
    // ignored.
    std::istringstream in(text);
    std::string verb, arg;
    in >> verb >> arg;
    // Reply sizes are noted before anything is pushed, so that decoding can start at the first new
    // byte. The hub never removes a connection, so an index keeps meaning the same plug-in
    // throughout.
    std::vector<size_t> before;
    for (size_t i = 0; i < hub.adopted(); ++i) before.push_back(hub.replies(i).size());
    if (verb == "invalidate" && !arg.empty()) {
        // The wire length is a signed 16-bit number: 32768 would be sent as 0x8000, which reads
        // back as -32768.
        if (arg.size() > 32767) {
            std::cout << "an ID is at most 32767 bytes" << std::endl;
            return;
        }
        std::cout << "invalidate '" << arg << "': sent to " << hub.push(cvinv::msgInvalidateId(arg)) << " plug-in(s)"
                  << std::endl;
    } else if (verb == "invalidate-all" || (verb == "invalidate" && arg.empty())) {
        std::cout << "invalidate all: sent to " << hub.push(cvinv::msgInvalidateAll()) << " plug-in(s)" << std::endl;
    } else if (verb == "reset") {
        std::cout << "reset: sent to " << hub.push(cvinv::msgResetCounters()) << " plug-in(s)" << std::endl;
    } else if (verb == "pid") {
        hub.push(cvinv::msgGetPid());
        // A pid reply is a single four-byte int.
        awaitReplies(before, 4);
        for (size_t i = 0; i < before.size(); ++i) {
            size_t pos = before[i];
            int32_t pid = 0;
            // A connection that has not answered, for example one already closed, fails to decode
            // and gets no line.
            if (cvinv::decodeInt(hub.replies(i), &pos, &pid)) std::cout << "plug-in " << i << ": pid " << pid << "\n";
        }
        std::cout.flush();
    } else if (verb == "statistics") {
        // Base 0 lets the mask be given as decimal, as hex with 0x, or as octal with a leading 0.
        // The default has bits 7 to 12, 14 and 15 set.
        const long mask = arg.empty() ? 0xdf80 : strtol(arg.c_str(), nullptr, 0);
        hub.push(cvinv::msgStatistics(static_cast<int32_t>(mask)));
        // Eight bytes is the shortest complete record, the leading 2 and the closing 6, so a
        // longer one may still be arriving after this wait.
        awaitReplies(before, 8);
        // Indexed by counter code; a null entry has no name.
        static const char* const names[] = {nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            "hits",
                                            "misses by URL",
                                            "misses by ID",
                                            "expirations",
                                            "evictions",
                                            nullptr,
                                            nullptr,
                                            "invalidation requests",
                                            "entries invalidated"};
        for (size_t i = 0; i < before.size(); ++i) {
            cvinv::Statistics st;
            size_t pos = before[i];
            bool ok = false;
            // Retries for up to 100 times 20 ms, about two seconds. A failed decode leaves pos
            // alone, so each try starts again at the record's first byte.
            for (int k = 0; k < 100 && !(ok = cvinv::decodeStatistics(hub.replies(i), &pos, &st)); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!ok) continue;
            std::cout << "plug-in " << i << ":\n";
            // The range test must come before the lookup, since the code is whatever the plug-in
            // sent. Values print as unsigned, so -1 shows as 4294967295.
            for (auto& [code, value] : st.counters)
                std::cout << "  " << (code >= 0 && code < 16 && names[code] ? names[code] : "code") << " = "
                          << static_cast<uint32_t>(value) << "\n";
            for (auto& id : st.ids) std::cout << "  cached: " << id << "\n";
        }
        std::cout.flush();
    } else if (verb == "connections") {
        std::cout << hub.open() << " plug-in(s) connected" << std::endl;
    } else if (verb == "quit") {
        hub.close();
        exit(0);
    } else if (!verb.empty()) {
        std::cout << "commands: invalidate ID | invalidate-all | statistics [MASK] | pid | reset | connections | quit"
                  << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Stays -1 when no port is given, which the range check below turns into the usage message.
    // Port 0 is accepted and lets the system choose.
    int port = -1;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (a == "--host" && i + 1 < argc)
            host = argv[++i];
        else if (a == "--demo-pages")
            demoPages = true;
        else {
            fprintf(stderr, "usage: corvid-invalidator --port PORT [--host ADDR] [--demo-pages]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (port < 0 || port > 65535) {
        fprintf(stderr, "usage: corvid-invalidator --port PORT [--host ADDR] [--demo-pages]\n");
        return 2;
    }
    // The sends already suppress this signal; ignoring it also covers other writes, such as
    // standard output going to a closed pipe.
    signal(SIGPIPE, SIG_IGN);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Allows a restart on the same port while old connections linger in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric IPv4 addresses only, not host names. The tests run in order and stop at the
    // first failure.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) {
        fprintf(stderr, "corvid-invalidator: cannot listen on %s:%d: %s\n", host.c_str(), port, strerror(errno));
        return 1;
    }
    socklen_t len = sizeof a;
    // Reads back the real port, so with --port 0 the line printed next shows the one chosen.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::cout << "corvid-invalidator: listening on " << host << ":" << ntohs(a.sin_port) << std::endl;
    // Accepting has its own thread because main blocks reading standard input.
    std::thread([lfd] {
        for (;;) {
            const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Pushed messages are small; without this one could be held back until earlier data is
            // acknowledged.
            const int nodelay = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            std::thread(serve, fd).detach();
        }
    }).detach();
    std::string line;
    while (std::getline(std::cin, line)) command(line);
    // End of input: keep serving until killed.
    for (;;) pause();
}
