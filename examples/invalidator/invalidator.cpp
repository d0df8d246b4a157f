// invalidator: the application side of the invalidation protocol.
#include "invalidator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace cvinv {

// Builds and parses the protocol's binary messages and carries them over chunked HTTP connections
// shared between threads. Each connection has a thread blocked in adopt(), which strips the chunk
// framing, appends the data to that connection's replies and wakes the waiters, while other
// threads push messages and read replies. A connection stays in the list after it ends, only
// marked as not open, so indexes remain stable. Where both locks are needed, a connection's sendMu
// is taken before mu_; sends happen without mu_, so a slow peer does not block the readers of
// state.
std::string encodeInt(int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

std::string encodeShort(int16_t v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    return {static_cast<char>(u >> 8), static_cast<char>(u)};
}

// The size is narrowed to 16 bits, so callers must keep s within 32767 bytes. "abc" becomes 00 03
// 61 62 63.
std::string encodeString(const std::string& s) { return encodeShort(static_cast<int16_t>(s.size())) + s; }

std::string msgGetPid() { return encodeInt(1); }
std::string msgStatistics(int32_t gatherWhat) { return encodeInt(2) + encodeInt(gatherWhat); }
std::string msgResetCounters() { return encodeInt(3); }
std::string msgInvalidateAll() { return encodeInt(4); }
// The first int selects the command and its arguments follow directly. For "abc" this gives 00 00
// 00 05 00 03 61 62 63, nine bytes.
std::string msgInvalidateId(const std::string& depid) { return encodeInt(5) + encodeString(depid); }

bool decodeInt(const std::string& b, size_t* pos, int32_t* v)
{
    // On failure neither *pos nor *v changes, so the caller can retry once more bytes are in.
    if (*pos + 4 > b.size()) return false;
    uint32_t u = 0;
    // Without the unsigned char cast a byte of 0x80 or above could sign-extend and overwrite the
    // higher bytes.
    for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(b[*pos + static_cast<size_t>(i)]);
    *v = static_cast<int32_t>(u);
    *pos += 4;
    return true;
}

bool decodeString(const std::string& b, size_t* pos, std::string* s)
{
    if (*pos + 2 > b.size()) return false;
    const int16_t len =
        static_cast<int16_t>((static_cast<unsigned char>(b[*pos]) << 8) | static_cast<unsigned char>(b[*pos + 1]));
    // The length is signed, so 0x8000 and above come out negative and are refused before the
    // size_t cast could make them huge.
    if (len < 0 || *pos + 2 + static_cast<size_t>(len) > b.size()) return false;
    *s = b.substr(*pos + 2, static_cast<size_t>(len));
    *pos += 2 + static_cast<size_t>(len);
    return true;
}

bool decodeStatistics(const std::string& b, size_t* pos, Statistics* out)
{
    // Works on a copy of the position and a local result, and stores both only at the end, so a
    // half-received record can be parsed again from its start.
    size_t p = *pos;
    int32_t v = 0;
    if (!decodeInt(b, &p, &v) || v != 2) return false;
    Statistics st;
    for (;;) {
        int32_t code = 0;
        if (!decodeInt(b, &p, &code)) return false;
        // Code 6 ends the record here, and also closes each ID entry below. The sequence 2, 7, 5,
        // 12, "a", 6, 6 yields the counter (7, 5) and the ID "a".
        if (code == 6) break;
        if (code == 12) {
            std::string id;
            int32_t end = 0;
            if (!decodeString(b, &p, &id) || !decodeInt(b, &p, &end) || end != 6) return false;
            st.ids.push_back(id);
            continue;
        }
        int32_t value = 0;
        if (!decodeInt(b, &p, &value)) return false;
        st.counters.emplace_back(code, value);
    }
    *out = std::move(st);
    *pos = p;
    return true;
}

InvalidatorHub::~InvalidatorHub() { close(); }

namespace {

// Once a connection is in the hub's list, the caller must hold its sendMu; a chunk sent in several
// pieces could otherwise be interleaved with another.
bool sendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Takes the complete chunks off the front of `in` and appends their data
// to `out`; false when the framing is broken.
bool dechunk(std::string& in, std::string& out)
{
    for (;;) {
        const size_t eol = in.find("\r\n");
        // No line end yet: under 64 bytes the size line may still be arriving, beyond that it is
        // taken as broken.
        if (eol == std::string::npos) return in.size() < 64;
        char* end = nullptr;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        const unsigned long size = strtoul(in.c_str(), &end, 16);
        if (end == in.c_str()) return false;
        // Counts the size line, its CRLF, the data and the closing CRLF: "4\r\n" with four data
        // bytes needs 1 + 2 + 4 + 2 = 9. An incomplete chunk stays in the buffer for the next
        // call.
        if (in.size() < eol + 2 + size + 2) return true;
        out.append(in, eol + 2, size);
        in.erase(0, eol + 2 + size + 2);
    }
}

}  // namespace

void InvalidatorHub::adopt(int fd, std::string leftover, bool readReplies)
{
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // Sent before the connection is listed, so no push can put a chunk ahead of the response head.
    // If it fails, the connection is never counted as adopted.
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n"))
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(conn);
    }
    // Wakes waitOpen(), whose count has just changed.
    cv_.notify_all();
    std::string pending = std::move(leftover);
    char buf[8192];
    for (;;) {
        if (!readReplies) {
            // Wait for the far end to go away without reading a byte.
            pollfd p {fd, POLLRDHUP, 0};
            // The 100 ms limit makes the loop come round to check open, so close() is noticed even
            // if the peer does nothing.
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            std::lock_guard<std::mutex> g(mu_);
            if (!conn->open) break;
            continue;
        }
        std::string decoded;
        // Runs before the first recv, because leftover may already hold complete chunks.
        if (!dechunk(pending, decoded)) break;
        if (!decoded.empty()) {
            {
                std::lock_guard<std::mutex> g(mu_);
                conn->replies += decoded;
            }
            cv_.notify_all();
        }
        // Blocks with no lock held; the shutdown in close() makes it return.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
    }
    {
        // Under the send lock too: once closed, no push touches the
        // descriptor, which the caller closes next.
        std::lock_guard<std::mutex> s(conn->sendMu);
        std::lock_guard<std::mutex> g(mu_);
        conn->open = false;
    }
    cv_.notify_all();
}

// Callable from several threads. The result counts connections whose socket accepted the whole
// chunk, not plug-ins that have acted on it.
size_t InvalidatorHub::push(const std::string& message)
{
    // Copies the open connections so that mu_ is free during the sends, and adopt() can go on
    // storing replies meanwhile.
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& c : conns_)
            if (c->open) conns.push_back(c);
    }
    char head[32];
    // Chunk sizes are hexadecimal: a 26-byte message gets the line "1a".
    snprintf(head, sizeof head, "%zx\r\n", message.size());
    const std::string chunk = head + message + "\r\n";
    size_t reached = 0;
    for (auto& c : conns) {
        std::lock_guard<std::mutex> s(c->sendMu);
        {
            std::lock_guard<std::mutex> g(mu_);
            // The connection may have ended since the copy was made. Holding sendMu from this
            // check through the send keeps adopt() from returning, and so the descriptor from
            // being closed and reused.
            if (!c->open) continue;
        }
        if (sendAll(c->fd, chunk)) ++reached;
    }
    return reached;
}

size_t InvalidatorHub::open() const
{
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& c : conns_) n += c->open ? 1 : 0;
    return n;
}

size_t InvalidatorHub::adopted() const
{
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
}

bool InvalidatorHub::waitOpen(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(mu_);
    // Needs exactly n open connections, not at least n, so n = 0 waits until all have ended.
    return cv_.wait_for(g, timeout, [&] {
        size_t k = 0;
        for (auto& c : conns_) k += c->open ? 1 : 0;
        return k == n;
    });
}

std::string InvalidatorHub::replies(size_t index) const
{
    std::lock_guard<std::mutex> g(mu_);
    // Returns a copy, since adopt() may append as soon as the lock is released. An unknown index
    // gives an empty string.
    return index < conns_.size() ? conns_[index]->replies : std::string();
}

bool InvalidatorHub::waitReplies(size_t index, size_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(mu_);
    // bytes is the total received so far, not the growth. An index not adopted yet counts as not
    // ready, so the wait can begin before the connection arrives.
    return cv_.wait_for(g, timeout, [&] { return index < conns_.size() && conns_[index]->replies.size() >= bytes; });
}

void InvalidatorHub::close()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_)
        if (c->open) {
            c->open = false;
            // Only shuts down, because the descriptor belongs to adopt()'s caller. While open is
            // true under mu_, adopt() has not returned, so fd is still this connection's. sendMu
            // is not taken, so a push blocked in send is woken too.
            shutdown(c->fd, SHUT_RDWR);
        }
    cv_.notify_all();
}

}  // namespace cvinv
