// lib_rio: buffered socket I/O with time-outs and sticky error bits.
#include "lib_rio.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cv_log.h"
#include "lib_mutex.h"

namespace {

// Moves bytes between a descriptor, read plainly or through installed secure functions, and the
// input and output buffer of each RFILE. Readers drain the bytes between inbufp and get_limit and
// call getdata when none are left; writers append at outbufp until putdata sends the pending bytes
// through r_writen. A failure leaves bits in error, which make later reads and writes return at
// once until rcerr clears them; eof blocks them too, and rcerr does not reset it. The installed
// functions are shared by the whole process, while a stream's own fields are changed without
// locking.
const char* const kFile = "lib_rio.cpp";

// Hooks shared by all threads. The setters store with release and the users load with acquire, so
// whatever was prepared before a hook was installed is visible to the thread that calls it. Null
// means not installed.
std::atomic<RioSecureReadFunc> secureRead {nullptr};
std::atomic<RioSecureWriteFunc> secureWrite {nullptr};
std::atomic<RioSecureAwaitFunc> secureAwait {nullptr};
std::atomic<RioWaitFdFunc> waitFunc {nullptr};
std::atomic<RioFdEventsFunc> fdEventsFunc {nullptr};
std::atomic<RioFdClosingFunc> fdClosingFunc {nullptr};

// The toolkit's code for "no record functions installed".
constexpr int kNoToolkit = -1;

int callSecureRead(void* ssl, char* buf, int size, int* count)
{
    // Loaded once into a local, so the pointer tested for null is the one called even if a setter
    // runs in between.
    RioSecureReadFunc fn = secureRead.load(std::memory_order_acquire);
    *count = 0;
    if (fn == nullptr) return kNoToolkit;
    return fn(ssl, buf, size, count);
}

int callSecureWrite(void* ssl, const char* buf, int count, int* written)
{
    RioSecureWriteFunc fn = secureWrite.load(std::memory_order_acquire);
    *written = 0;
    if (fn == nullptr) return kNoToolkit;
    return fn(ssl, buf, count, written);
}

// Turns seconds into the milliseconds poll takes. Zero or less becomes 0, a check without waiting,
// and never poll's endless -1. 15 gives 15000; 2147484 would overflow an int once multiplied, so
// it is capped at INT_MAX.
int pollTimeoutMs(long timeout)
{
    if (timeout <= 0) return 0;
    if (timeout > INT_MAX / 1000) return INT_MAX;
    return static_cast<int>(timeout * 1000);
}

// Waits without a time-out until fd is ready; used when a non-blocking
// socket would block and no time-out is configured, instead of spinning.
void waitForever(int fd, int for_read) { rioWaitFd(fd, for_read == 1 ? POLLIN : POLLOUT, -1); }

// The monotonic clock keeps deadlines right when the system's wall clock is set forward or back.
long long monoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One plain read with the wait-and-retry rules: returns read's result;
// -1 with the stream marked when a wait timed out or failed.
ssize_t plainRead(RFILE* stream, void* buf, size_t n)
{
    // Right after a request went out its answer is rarely there yet: wait
    // for it first instead of learning that from a read that fails.
    if (stream->awaitReply) {
        // Cleared before the wait, so one request causes at most one wait up front; later reads of
        // the same answer go straight to the socket.
        stream->awaitReply = 0;
        if (stream->ioTimeout > 0) {
            if (wait_on_socket(stream, stream->ioTimeout, 1) <= 0) return -1;
        } else {
            waitForever(stream->fd, 1);
        }
    }
    for (;;) {
        ssize_t r = read(stream->fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // With a time-out, wait_on_socket marks the stream itself when it fails, so -1 can go
            // back at once. Each wait gets the full ioTimeout again: the limit is on silence
            // between bytes, not on the whole transfer.
            if (stream->ioTimeout > 0) {
                if (wait_on_socket(stream, stream->ioTimeout, 1) > 0) continue;
                return -1;
            }
            waitForever(stream->fd, 1);
            continue;
        }
        return -1;
    }
}

ssize_t plainWrite(int fd, const void* buf, size_t n)
{
    // MSG_NOSIGNAL makes a connection closed by the peer show up as EPIPE instead of a SIGPIPE
    // that would end the process by default. send refuses descriptors that are not sockets, such
    // as pipes, and those go through write.
    ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = write(fd, buf, n);
    return r;
}

// rc: the toolkit's code (errNumber may hold EAGAIN for a time-out).
void logSecureReadFailure(RFILE* stream, int line, int rc)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        if (stream->saved_cert != nullptr) logDebug(cvLog, "lib_rio: rread: %s", stream->saved_cert);
        logDebug(cvLog, "%s line %d : Read failed, rc=%d %s", kFile, line, stream->errNumber,
                 rc == RIO_ZSL_TIMEOUT ? "(SSL read timeout)" : "");
    }
}

// A secure read right after a request went out: waits for the answer
// first (as plainRead does) instead of learning from a socket read that
// fails that it is not there yet.  0 when the wait timed out.
int secureAwaitReply(RFILE* stream)
{
    if (!stream->awaitReply) return 1;
    stream->awaitReply = 0;
    // Without an installed await function the answer is 1, and the secure read that follows does
    // its own waiting or failing.
    RioSecureAwaitFunc fn = secureAwait.load(std::memory_order_acquire);
    return fn != nullptr ? fn(stream->sslHandle, stream->fd) : 1;
}

// Refills the input buffer; returns the first byte (consumed) or -1.
int getdata(RFILE* stream)
{
    // Both pointers go back to the start before the read, so a failed refill leaves an empty
    // buffer and not stale bytes. Callers must have consumed the old contents first.
    stream->inbufp = stream->inbuffer;
    stream->get_limit = stream->inbuffer;
    ssize_t n;
    if (stream->sslHandle != nullptr) {
        int count = 0;
        int rc = secureAwaitReply(stream)
            ? callSecureRead(stream->sslHandle, reinterpret_cast<char*>(stream->inbuffer), stream->size, &count)
            : RIO_ZSL_TIMEOUT;
        if (rc != 0) {
            // Here errNumber is EAGAIN for a time-out and the toolkit's own code otherwise, so it
            // is not always an errno value.
            stream->error = rc == RIO_ZSL_TIMEOUT ? (RIO_ERR_READ | RIO_ERR_TIMEOUT) : (RIO_ERR_READ | RIO_ERR_HARD);
            stream->errNumber = rc == RIO_ZSL_TIMEOUT ? EAGAIN : rc;
            logSecureReadFailure(stream, __LINE__, rc);
            return -1;
        }
        // The count comes from an installed function and is forced into 0..size, since get_limit
        // must not pass the end of inbuffer. Zero is then taken as end of input.
        n = count < 0 ? 0 : count;
        if (n > stream->size) n = stream->size;
    } else {
        n = plainRead(stream, stream->inbuffer, static_cast<size_t>(stream->size));
    }
    // End of input sets eof but no error bit; that is how a caller tells it from a failure, as
    // both return -1.
    if (n == 0) {
        stream->eof = 1;
        return -1;
    }
    if (n < 0) {
        // A wait that timed out or failed has already set error and errNumber; only a failure of
        // read itself is recorded here, so the time-out bit survives.
        if (stream->error == 0) {
            stream->error = RIO_ERR_READ | RIO_ERR_HARD;
            stream->errNumber = errno;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "%s line %d : Read failed, rc=%d", kFile, __LINE__, stream->errNumber);
        return -1;
    }
    stream->get_limit = stream->inbuffer + n;
    // The byte is unsigned, so a data byte 0xFF comes back as 255 and cannot be mistaken for -1.
    return *stream->inbufp++;
}

// Sends nbytes; nbytes on success, a result below 1 on failure.
ssize_t r_writen(RFILE* stream, const unsigned char* ptr, size_t nbytes, void* sslHandle)
{
    size_t left = nbytes;
    while (left > 0) {
        if (sslHandle != nullptr) {
            // The secure functions count in int, so a larger block goes out in pieces of at most
            // INT_MAX bytes.
            int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
            int written = 0;
            int rc = callSecureWrite(sslHandle, reinterpret_cast<const char*>(ptr), piece, &written);
            // A success code with a count outside 1..piece is a failure too: zero would loop
            // forever, and a larger count would move ptr past the data and wrap left around.
            if (rc != 0 || written <= 0 || written > piece) {
                if (rc == 0) rc = kNoToolkit;
                stream->error = rc == RIO_ZSL_TIMEOUT ? (RIO_ERR_WRITE | RIO_ERR_TIMEOUT | RIO_ERR_HARD)
                                                      : (RIO_ERR_WRITE | RIO_ERR_HARD);
                stream->errNumber = rc;
                if (CV_LOG_ON(CV_LOG_DEBUG)) {
                    logDebug(cvLog, "lib_rio: r_writen: %s", stream->saved_cert ? stream->saved_cert : "");
                    logDebug(cvLog, "%s line %d : Write failed, rc=%d %s", kFile, __LINE__, rc,
                             rc == RIO_ZSL_TIMEOUT ? "(SSL write timeout)" : "");
                }
                return -1;
            }
            ptr += written;
            left -= static_cast<size_t>(written);
            continue;
        }
        ssize_t r;
        for (;;) {
            r = plainWrite(stream->fd, ptr, left);
            if (r >= 0) break;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (stream->ioTimeout > 0) {
                    // After a wait that did not succeed, r is still -1, so leaving the loop leads
                    // into the failure branch below.
                    if (wait_on_socket(stream, stream->ioTimeout, 0) > 0) continue;
                    break;
                }
                waitForever(stream->fd, 0);
                continue;
            }
            break;
        }
        if (r < 1) {
            int err = errno;
            stream->error |= RIO_ERR_WRITE;
            // Keeps the first cause: a timed-out wait has already stored EAGAIN here.
            if (stream->errNumber == 0) stream->errNumber = err;
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "%s line %d : Write failed, rc=%d", kFile, __LINE__, static_cast<int>(r));
            return r;
        }
        // send may take only part of the data. Of 1000 bytes with 600 accepted, ptr moves on by
        // 600 and the loop sends the other 400.
        ptr += r;
        left -= static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(nbytes);
}

// Sends the pending output: 0 on success, -1 when the stream is marked or
// the send failed.  The buffer is emptied either way.
int putdata(RFILE* stream)
{
    if (stream->error != 0) return -1;
    size_t pending = static_cast<size_t>(stream->outbufp - stream->outbuffer);
    int result = 0;
    if (pending > 0) {
        ssize_t w = r_writen(stream, stream->outbuffer, pending, stream->sslHandle);
        // Once the whole pending output is out, the next read is expected to be for its answer, so
        // plainRead and secureAwaitReply wait before reading. With nothing pending the flag keeps
        // its value.
        stream->awaitReply = w == static_cast<ssize_t>(pending) ? 1 : 0;
        if (w < static_cast<ssize_t>(pending)) {
            int err = errno;
            stream->error |= RIO_ERR_WRITE | RIO_ERR_HARD;
            if (stream->errNumber == 0) stream->errNumber = err;
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "%s line %d : Write failed, rc=%d", kFile, __LINE__, stream->errNumber);
            result = -1;
        }
    }
    stream->outbufp = stream->outbuffer;
    return result;
}

}  // namespace

int rioPollFd(int fd, int events, long timeoutMs)
{
    struct pollfd p;
    p.fd = fd;
    p.events = static_cast<short>(events);
    p.revents = 0;
    // The deadline is fixed once, so signals cannot stretch the wait: with 5000 ms and an
    // interruption after 2000, the next poll gets about 3000. A negative timeoutMs waits without
    // end, and 0 checks once.
    const long long end = timeoutMs > 0 ? monoMs() + timeoutMs : 0;
    for (;;) {
        int ms;
        if (timeoutMs < 0) {
            ms = -1;
        } else if (timeoutMs == 0) {
            ms = 0;
        } else {
            const long long left = end - monoMs();
            ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        const int rc = poll(&p, 1, ms);
        if (rc > 0) return p.revents != 0 ? p.revents : events;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The single place where a wait is handed to the installed function or, without one, to rioPollFd.
// timeoutMs is in milliseconds, unlike the seconds that wait_on_socket takes. A wait that may
// block must not be entered with a mutex held.
int rioWaitFd(int fd, int events, long timeoutMs)
{
#ifndef NDEBUG
    // A wait with a lock held stalls every other user of the lock for the
    // whole wait, and on a host that parks the caller it can deadlock the
    // thread that the lock's next user runs on.
    assert(timeoutMs == 0 || mutexHeldCount() == 0);
#endif
    RioWaitFdFunc fn = waitFunc.load(std::memory_order_acquire);
    return fn != nullptr ? fn(fd, events, timeoutMs) : rioPollFd(fd, events, timeoutMs);
}

void rioSetWaitFunc(RioWaitFdFunc fn) { waitFunc.store(fn, std::memory_order_release); }

// The two stores are separate, so another thread may briefly see one new function and one old;
// rioFdEvents and rioCloseFd each test only their own. Null uninstalls.
void rioSetFdFuncs(RioFdEventsFunc events, RioFdClosingFunc closing)
{
    fdEventsFunc.store(events, std::memory_order_release);
    fdClosingFunc.store(closing, std::memory_order_release);
}

// The result is -1 when no function is installed, which callers must tell apart from a set of
// events.
int rioFdEvents(int fd)
{
    RioFdEventsFunc fn = fdEventsFunc.load(std::memory_order_acquire);
    return fn != nullptr ? fn(fd) : -1;
}

int rioCloseFd(int fd)
{
    if (fd < 0) return -1;
    RioFdClosingFunc fn = fdClosingFunc.load(std::memory_order_acquire);
    // Told before close, while the number still belongs to this descriptor; afterwards another
    // thread could be given the same number by a new open.
    if (fn != nullptr) fn(fd);
    return close(fd);
}

void rioSetSecureFuncs(RioSecureReadFunc readFn, RioSecureWriteFunc writeFn)
{
    secureRead.store(readFn, std::memory_order_release);
    secureWrite.store(writeFn, std::memory_order_release);
}

void rioSetSecureAwaitFunc(RioSecureAwaitFunc fn) { secureAwait.store(fn, std::memory_order_release); }

// The stream takes over fd, which rclose closes, but only borrows sslHandle and saved_cert: they
// must outlive it and are not freed here. On a null return fd is still open and the caller's to
// close. calloc leaves error, eof and awaitReply at 0.
RFILE* rdopen(int fd, long timeOut, void* sslHandle, const char* saved_cert)
{
    RFILE* stream = static_cast<RFILE*>(calloc(1, sizeof(RFILE)));
    if (stream == nullptr) return nullptr;
    stream->inbuffer = static_cast<unsigned char*>(malloc(RIO_BUFSIZE));
    stream->outbuffer = static_cast<unsigned char*>(malloc(RIO_BUFSIZE));
    if (stream->inbuffer == nullptr || stream->outbuffer == nullptr) {
        // Either allocation may be the one that failed; free accepts null, so one branch covers
        // both.
        free(stream->inbuffer);
        free(stream->outbuffer);
        free(stream);
        return nullptr;
    }
    stream->fd = fd;
    stream->sslHandle = sslHandle;
    stream->saved_cert = saved_cert;
    stream->ioTimeout = timeOut;
    stream->size = RIO_BUFSIZE;
    stream->inbufp = stream->inbuffer;
    stream->get_limit = stream->inbuffer;
    stream->outbufp = stream->outbuffer;
    return stream;
}

size_t rread(void* buffer, size_t size, size_t nmemb, RFILE* stream)
{
    if (stream == nullptr || stream->error != 0 || stream->eof != 0 || buffer == nullptr || size == 0 || nmemb == 0)
        return 0;
    // Rejects a product that would wrap around, which would make want far smaller than the caller
    // asked for.
    if (nmemb > SIZE_MAX / size) return 0;
    const size_t want = size * nmemb;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    for (;;) {
        size_t avail = static_cast<size_t>(stream->get_limit - stream->inbufp);
        size_t take = avail < want - got ? avail : want - got;
        if (take > 0) {
            memcpy(out + got, stream->inbufp, take);
            stream->inbufp += take;
            got += take;
        }
        if (got == want) return nmemb;
        // A remainder smaller than the buffer goes through getdata. With 10 bytes wanted and 4
        // arriving, getdata hands over 1, the next pass copies the other 3, and a new refill is
        // made for the 6 left. Reaching this point means the input buffer is empty, so reading
        // directly below keeps the bytes in order.
        if (want - got < static_cast<size_t>(stream->size)) {
            int c = getdata(stream);
            if (c == -1) break;
            out[got++] = static_cast<unsigned char>(c);
            continue;
        }
        // Large remainder: straight into the caller's memory.
        while (got < want) {
            if (stream->sslHandle != nullptr) {
                size_t left = want - got;
                int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
                int count = 0;
                int rc = secureAwaitReply(stream)
                    ? callSecureRead(stream->sslHandle, reinterpret_cast<char*>(out + got), piece, &count)
                    : RIO_ZSL_TIMEOUT;
                if (rc != 0) {
                    if (stream->error == 0) {
                        stream->error = rc == RIO_ZSL_TIMEOUT ? (RIO_ERR_READ | RIO_ERR_TIMEOUT) : RIO_ERR_READ;
                        stream->errNumber = rc;
                    }
                    logSecureReadFailure(stream, __LINE__, rc);
                    // This failure returns (size_t)-1, even when earlier bytes were already
                    // copied, whereas the other ways out return a count of elements.
                    return static_cast<size_t>(-1);
                }
                if (count <= 0) {
                    stream->eof = 1;
                    break;
                }
                if (count > piece) count = piece;
                got += static_cast<size_t>(count);
                continue;
            }
            ssize_t r = plainRead(stream, out + got, want - got);
            if (r == 0) {
                stream->eof = 1;
                break;
            }
            if (r < 0) {
                if (stream->error == 0) {
                    stream->error = RIO_ERR_READ | RIO_ERR_HARD;
                    stream->errNumber = errno;
                }
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "%s line %d : Read failed, rc=%d", kFile, __LINE__, stream->errNumber);
                break;
            }
            got += static_cast<size_t>(r);
        }
        break;
    }
    // Only whole elements count: 10 bytes read with size 4 give 2, although the last 2 bytes are
    // in the caller's memory and gone from the stream.
    return got / size;
}

// Reads up to and including a line feed, or count - 1 bytes, and adds a NUL. A longer line comes
// in pieces: with count 5, "abcdef" and its line feed arrive as "abcd", then "ef" with the line
// feed. A result without a line feed is therefore either a piece or the unfinished end of the
// input.
char* rgetsLen(char* buffer, int count, RFILE* stream, int* len)
{
    if (len != nullptr) *len = 0;
    if (stream == nullptr || buffer == nullptr || stream->error != 0 || stream->eof != 0 || count <= 1) return nullptr;
    const size_t max = static_cast<size_t>(count) - 1;
    size_t n = 0;
    while (n < max) {
        if (stream->inbufp >= stream->get_limit) {
            int c = getdata(stream);
            if (c == -1) break;
            buffer[n++] = static_cast<char>(c);
            if (c == '\n') break;
            continue;
        }
        size_t avail = static_cast<size_t>(stream->get_limit - stream->inbufp);
        if (avail > max - n) avail = max - n;
        const void* lf = memchr(stream->inbufp, '\n', avail);
        size_t take = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - stream->inbufp) + 1 : avail;
        memcpy(buffer + n, stream->inbufp, take);
        stream->inbufp += take;
        n += take;
        if (lf) break;
    }
    buffer[n] = '\0';
    if (len != nullptr) *len = static_cast<int>(n);
    // At end of input a last line without a line feed is still returned. After an error the
    // partial line is refused, though *len tells how many bytes were taken.
    if (n == 0 || stream->error != 0) return nullptr;
    return buffer;
}

// Lends a line inside the input buffer without copying. It ends with its line feed, has no NUL
// added, and is good only until the next refill overwrites the buffer. Null can also mean that no
// whole line is buffered within count - 1 bytes; those bytes stay unread, so rgetsLen can still
// collect the line.
char* rgetsInPlace(RFILE* stream, int count, int* len)
{
    if (stream == nullptr || stream->error != 0 || stream->eof != 0 || count <= 1) return nullptr;
    if (stream->inbufp >= stream->get_limit) {
        // An empty buffer is filled first, so that the line can be used
        // where it lands; getdata hands back the first byte, which stays.
        if (getdata(stream) == -1) return nullptr;
        // Steps back over the byte getdata consumed, so the line starts with it.
        --stream->inbufp;
    }
    size_t avail = static_cast<size_t>(stream->get_limit - stream->inbufp);
    if (avail > static_cast<size_t>(count) - 1) avail = static_cast<size_t>(count) - 1;
    if (avail == 0) return nullptr;
    const void* lf = memchr(stream->inbufp, '\n', avail);
    if (lf == nullptr) return nullptr;
    char* line = reinterpret_cast<char*>(stream->inbufp);
    const size_t n = static_cast<size_t>(static_cast<const unsigned char*>(lf) - stream->inbufp) + 1;
    stream->inbufp += n;
    *len = static_cast<int>(n);
    return line;
}

char* rgets(char* buffer, int count, RFILE* stream) { return rgetsLen(buffer, count, stream, nullptr); }

// Bytes that fit are only copied and go out with a later flush, so success does not mean they were
// sent. With 100 bytes free, 100 are just stored, while 101 first push out the pending ones.
size_t rwrite(const void* buffer, size_t size, size_t nmemb, RFILE* stream)
{
    if (stream == nullptr || stream->error != 0 || stream->eof != 0 || buffer == nullptr || size == 0 || nmemb == 0)
        return 0;
    if (nmemb > SIZE_MAX / size) return 0;
    const size_t total = size * nmemb;
    size_t freeSpace = static_cast<size_t>(stream->size) - static_cast<size_t>(stream->outbufp - stream->outbuffer);
    if (total <= freeSpace) {
        memcpy(stream->outbufp, buffer, total);
        stream->outbufp += total;
        return nmemb;
    }
    // The bytes of this call cannot be sent once the pending ones failed.
    if (putdata(stream) != 0) return 0;
    if (total <= static_cast<size_t>(stream->size)) {
        memcpy(stream->outbufp, buffer, total);
        stream->outbufp += total;
        return nmemb;
    }
    // A block larger than the whole buffer is sent directly. The pending bytes went out just
    // before, so the order is kept.
    ssize_t w = r_writen(stream, static_cast<const unsigned char*>(buffer), total, stream->sslHandle);
    if (w < 1) {
        if (stream->error == 0) {
            stream->error = RIO_ERR_WRITE;
            stream->errNumber = errno;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "%s line %d : Write failed, rc=%d", kFile, __LINE__, static_cast<int>(w));
        return 0;
    }
    return nmemb;
}

// Lends n bytes of the output buffer for the caller to fill in place. They count as pending at
// once, so they must be written before anything flushes the stream. When they do not fit the
// result is null and nothing is flushed.
unsigned char* rreserve(RFILE* stream, size_t n)
{
    if (stream == nullptr || stream->error != 0 || stream->eof != 0) return nullptr;
    const size_t freeSpace =
        static_cast<size_t>(stream->size) - static_cast<size_t>(stream->outbufp - stream->outbuffer);
    if (n > freeSpace) return nullptr;
    unsigned char* at = stream->outbufp;
    stream->outbufp += n;
    return at;
}

int rputs(const char* text, RFILE* stream)
{
    if (text == nullptr) return -1;
    size_t n = strlen(text);
    if (n == 0) return 0;
    if (rwrite(text, 1, n, stream) != n) return -1;
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int rflushout(RFILE* stream)
{
    if (stream == nullptr) return 0;
    return putdata(stream) == 0 ? 1 : 0;
}

// Discards input that was read but not consumed; bytes still in the socket are untouched.
int rflushin(RFILE* stream)
{
    if (stream == nullptr) return 0;
    stream->inbufp = stream->inbuffer;
    stream->get_limit = stream->inbuffer;
    return 1;
}

int rflush(RFILE* stream)
{
    if (stream == nullptr) return 0;
    int ok = rflushout(stream);
    rflushin(stream);
    return ok;
}

// Tries to send pending output first, while the buffer and descriptor exist. A failed send is not
// reported: the result is always 1. The stream must not be used afterwards.
int rclose(RFILE* stream)
{
    if (stream == nullptr) return 1;
    putdata(stream);
    free(stream->inbuffer);
    free(stream->outbuffer);
    rioCloseFd(stream->fd);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_rio: rclose: socket %d closed", stream->fd);
    free(stream);
    return 1;
}

int rstop(RFILE* stream)
{
    if (stream == nullptr) return 1;
    // Marking the stream makes later reads and writes fail and keeps rclose from sending pending
    // output. shutdown ends both directions but leaves the descriptor open, so rclose is still
    // needed to close it and free the memory.
    stream->error = RIO_ERR_HARD;
    stream->errNumber = 0;
    stream->alreadyClosed = 1;
    shutdown(stream->fd, SHUT_RDWR);
    return 1;
}

int rerror(RFILE* stream) { return stream ? stream->error : 0; }
int reof(RFILE* stream) { return stream ? stream->eof : 0; }
int rerrno(RFILE* stream) { return stream ? stream->errNumber : 0; }
// Gives the flag that rstop sets, not the RIO_ERR_TIMEOUT bit, which is found through rerror.
int rtimedOut(RFILE* stream) { return stream ? stream->alreadyClosed : 0; }

int rcerr(RFILE* stream)
{
    if (stream == nullptr) return 0;
    stream->error = 0;
    stream->errNumber = 0;
    return 1;
}

// Waits on one or two descriptors for timeout seconds: above 0 when ready, 0 on time-out, -1 on
// failure. With two, the caller's array is changed: if only the second is ready the result is 1
// and fds[0] becomes -1. When both are ready it stays as it was.
int wait_on_sockets_for_read_ex(int* fds, int nfds, long timeout, int for_read)
{
    if (nfds > 2) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_rio: wait_on_sockets_for_read_ex: Maximum nfds exceeded.");
        return -1;
    }
    if (fds == nullptr || nfds < 1) return -1;
    const short events = for_read == 1 ? POLLIN : POLLOUT;
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_rio: Blocking for read, waiting %d", static_cast<int>(timeout));
    int rc;
    if (nfds == 1) {
        rc = rioWaitFd(fds[0], events, pollTimeoutMs(timeout));
        if (rc > 0) rc = 1;
    } else {
        struct pollfd set[2];
        for (int i = 0; i < nfds; ++i) {
            set[i].fd = fds[i];
            set[i].events = events;
            set[i].revents = 0;
        }
        // A pair is polled directly, not through rioWaitFd, so an installed wait function does not
        // see it and a signal ends the wait with -1.
        rc = poll(set, static_cast<nfds_t>(nfds), pollTimeoutMs(timeout));
        if (rc > 0 && rc < nfds) {
            for (int i = 0; i < nfds; ++i)
                if ((set[i].revents & (events | POLLERR | POLLHUP)) == 0) fds[i] = -1;
        }
    }
    if (rc < 0) {
        int err = errno;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_rio: wait_on_socket: Problem on the poll=%d= errno=%d.", rc, err);
        // Logging may change errno, and wait_on_socket reads it right after this returns.
        errno = err;
    } else if (rc == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_rio: wait_on_socket: ServerIOTimeout fired.");
    }
    return rc;
}

int wait_on_socket_for_read_ex(int fd, long timeout, int for_read)
{
    int fds[1] = {fd};
    return wait_on_sockets_for_read_ex(fds, 1, timeout, for_read);
}

// Adds the sticky bits that the plain functions count on: the direction bit for a failure, and
// RIO_ERR_TIMEOUT with it for a time-out. A caller that goes on after a result of 0 must call
// rcerr first.
int wait_on_socket(RFILE* stream, long timeout, int for_read)
{
    if (stream == nullptr) return -1;
    int rc = wait_on_socket_for_read_ex(stream->fd, timeout, for_read);
    const int bit = for_read == 1 ? RIO_ERR_READ : RIO_ERR_WRITE;
    if (rc < 0) {
        stream->error |= bit;
        stream->errNumber = errno;
    } else if (rc == 0) {
        stream->error |= bit | RIO_ERR_TIMEOUT;
        stream->errNumber = EAGAIN;
    }
    return rc;
}

int setnonblock(int fd)
{
    // The current flags are read first, so that adding O_NONBLOCK keeps the others. The result is
    // 0 or the errno value, not -1.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "fcntl failed");
        return err;
    }
    return 0;
}
