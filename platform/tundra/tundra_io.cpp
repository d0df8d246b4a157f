// Socket and TLS I/O of client connections.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "tundra_server.h"
#include "tundra_util.h"

namespace tundra {

namespace {

// Waits until fd is ready for `events`; false on time-out or error.
bool waitReady(Conn* c, short events)
{
    // On a fiber the loop waits for the socket while others run.
    if (c->fiberOwned && fiberSelf() != nullptr) return connFiberWait(c, events, c->srv->requestTimeoutMs);
    struct pollfd p = {c->fd, events, 0};
    int timeout = static_cast<int>(c->srv->requestTimeoutMs);
    while (true) {
        int r = ::poll(&p, 1, timeout);
        if (r > 0) return true;  // errors show in the next call
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Returns true once all bytes are handed to TLS. Waits through waitReady whenever the socket is
// not ready, so a fiber may be parked in here.
bool tlsWriteAll(Conn* c, const char* data, size_t len)
{
    while (len > 0) {
        int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
        // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
        // "try again" into a failure. It is cleared on every round because other connections may
        // use this thread during a wait.
        ERR_clear_error();
        int w = SSL_write(c->ssl, data, chunk);
        if (w > 0) {
            data += w;
            len -= static_cast<size_t>(w);
            continue;
        }
        int e = SSL_get_error(c->ssl, w);
        // data and len are unchanged after a wait, so the retry repeats the same arguments, as
        // OpenSSL requires.
        if (e == SSL_ERROR_WANT_WRITE) {
            if (!waitReady(c, POLLOUT)) return false;
        } else if (e == SSL_ERROR_WANT_READ) {
            // TLS may have to read from the peer before it can go on writing.
            if (!waitReady(c, POLLIN)) return false;
        } else {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns the number of bytes, 0 when the peer ended the stream, -1 when nothing can be read yet
// and -2 on failure. It does not wait itself.
ssize_t connRecv(Conn* c, char* buf, size_t len)
{
    if (c->ssl) {
        ERR_clear_error();
        int chunk = len > (1u << 30) ? (1 << 30) : static_cast<int>(len);
        int r = SSL_read(c->ssl, buf, chunk);
        if (r > 0) return r;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            // With -1 on a TLS connection, this flag tells which readiness to wait for: a read may
            // be held up by pending output.
            c->tlsWantWrite = false;
            return -1;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            c->tlsWantWrite = true;
            return -1;
        }
        ERR_clear_error();
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
    }
    while (true) {
        ssize_t r = ::recv(c->fd, buf, len, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return -2;
    }
}

// Sends all pieces in order, waiting as needed. After false, part of them may already be on the
// wire.
bool connSendv(Conn* c, const struct iovec* iov, int n)
{
    if (c->ssl) {
        // Small pieces travel in one TLS record.
        size_t total = 0;
        for (int i = 0; i < n; ++i) total += iov[i].iov_len;
        // 16384 bytes is the most plaintext a TLS record holds. A larger total is written piece by
        // piece, without the copy.
        if (n > 1 && total <= 16384) {
            char buf[16384];
            size_t at = 0;
            for (int i = 0; i < n; ++i) {
                std::memcpy(buf + at, iov[i].iov_base, iov[i].iov_len);
                at += iov[i].iov_len;
            }
            return tlsWriteAll(c, buf, at);
        }
        for (int i = 0; i < n; ++i)
            if (!tlsWriteAll(c, static_cast<const char*>(iov[i].iov_base), iov[i].iov_len)) return false;
        return true;
    }
    struct iovec local[8];
    // More pieces than local can hold go out singly; the inner call has n = 1 and so does not come
    // back here.
    if (n > 8) {
        for (int i = 0; i < n; ++i)
            if (!connSendv(c, &iov[i], 1)) return false;
        return true;
    }
    // A partial send moves the base and length of a piece, so this works on a copy and leaves the
    // caller's array alone.
    std::memcpy(local, iov, sizeof(struct iovec) * static_cast<size_t>(n));
    struct iovec* v = local;
    int left = n;
    while (left > 0) {
        if (v->iov_len == 0) {
            ++v;
            --left;
            continue;
        }
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = v;
        msg.msg_iovlen = static_cast<size_t>(left);
        ssize_t w = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(c, POLLOUT)) return false;
                continue;
            }
            return false;
        }
        size_t done = static_cast<size_t>(w);
        // Drops the pieces sent in full. With pieces of 100 and 50 bytes and 120 sent, done falls
        // to 20, and the second piece goes on at byte 20 with 30 left.
        while (left > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --left;
        }
        if (left > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return true;
}

bool connSendFile(Conn* c, int fd, off_t off, size_t len)
{
    if (c->ssl) {
        // The buffer is the request's own: on a fiber the write may park
        // and another request of this thread run meanwhile.
        constexpr size_t kPiece = 65536;
        std::unique_ptr<char[]> buf(new (std::nothrow) char[kPiece]);
        if (!buf) return false;
        while (len > 0) {
            size_t want = len < kPiece ? len : kPiece;
            // pread takes its own offset and leaves the file position of fd alone. A result of 0
            // means the file ended before len bytes, which fails the call.
            ssize_t r = ::pread(fd, buf.get(), want, off);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (!tlsWriteAll(c, buf.get(), static_cast<size_t>(r))) return false;
            off += r;
            len -= static_cast<size_t>(r);
        }
        return true;
    }
    while (len > 0) {
        // sendfile advances off itself, so only len is adjusted below and a retry continues at the
        // right place.
        ssize_t w = ::sendfile(c->fd, fd, &off, len > (1u << 30) ? (1u << 30) : len);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(c, POLLOUT)) return false;
                continue;
            }
            return false;
        }
        if (w == 0) return false;  // the file shrank
        len -= static_cast<size_t>(w);
    }
    return true;
}

// One attempt without waiting; true only when everything went out. After false some bytes may have
// been sent, so the data cannot simply be sent again from the start. len must fit an int for TLS.
bool connSendNow(Conn* c, const char* data, size_t len)
{
    if (c->ssl) {
        ERR_clear_error();
        int w = SSL_write(c->ssl, data, static_cast<int>(len));
        if (w <= 0) ERR_clear_error();
        return w == static_cast<int>(len);
    }
    ssize_t w;
    do {
        // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        w = ::send(c->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(len);
}

}  // namespace tundra
