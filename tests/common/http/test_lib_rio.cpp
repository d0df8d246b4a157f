// Buffered socket I/O: buffering thresholds, end of input, time-outs and
// the sticky error bits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include "fake_callbacks.h"
#include "lib_mutex.h"
#include "lib_rio.h"

namespace {

// Two connected stream sockets: the stream under test is opened on ours, and the test plays the
// other side through peer. The destructor closes only peer, so a test that opens no stream closes
// ours itself.
struct Pair {
    int ours = -1;
    int peer = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            ours = sv[0];
            peer = sv[1];
        }
    }
    ~Pair()
    {
        if (peer >= 0) close(peer);
    }
    void closePeer()
    {
        close(peer);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another descriptor.
        peer = -1;
    }
    // Collects what has arrived so far without blocking. An empty result therefore means that
    // nothing was sent yet, which is how the tests see that bytes are still buffered.
    std::string drainPeer()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would end the test program. A failed ASSERT here
// leaves only this helper, not the calling test.
void sendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
}

TEST(LibRio, ShortPeerDataThenEndOfInput)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    sendAll(p.peer, "0123456789");
    // Bytes already sent stay readable after the close, so the reader gets all ten and then the
    // end of input, which is not an error.
    p.closePeer();
    char buf[32] = {};
    EXPECT_EQ(rread(buf, 1, 20, f), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(reof(f), 1);
    EXPECT_EQ(rread(buf, 1, 20, f), 0u);
    EXPECT_EQ(rerror(f), 0);
    rclose(f);
}

TEST(LibRio, LargeReadTakesBufferedBytesThenReadsDirectly)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::string data(8192 + 100, '\0');
    // Neighbouring bytes differ, so a lost, doubled or shifted byte at the seam between buffer and
    // socket shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::thread writer([&] { sendAll(p.peer, data.substr(0, 100)); });
    // Joined before the first read, so all 100 bytes are waiting when the buffer is filled and the
    // count of 99 below is certain.
    writer.join();
    char line[8];
    ASSERT_NE(rgets(line, 2, f), nullptr);  // pulls the 100 bytes into the buffer, consumes 1
    ASSERT_EQ(f->get_limit - f->inbufp, 99);
    std::thread rest([&] { sendAll(p.peer, data.substr(100)); });
    std::string got(8192, '\0');
    // 99 bytes come from the buffer and the other 8093 from the socket. The sender runs in its own
    // thread, so it may block until this read makes room.
    EXPECT_EQ(rread(got.data(), 1, 8192, f), 8192u);
    rest.join();
    EXPECT_EQ(got, data.substr(1, 8192));
    rclose(f);
}

TEST(LibRio, ItemsCountOnlyWholeItems)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    sendAll(p.peer, "abcdefg");
    p.closePeer();
    char buf[16];
    EXPECT_EQ(rread(buf, 4, 3, f), 1u);  // 7 bytes = one whole item of 4
    rclose(f);
}

TEST(LibRio, SilentPeerTimesOutWithTimeoutBits)
{
    corvidtest::LogCapture log(CV_LOG_DEBUG);
    Pair p;
    // With a non-blocking socket an empty read returns at once, and the stream's own wait decides
    // how long to go on.
    ASSERT_EQ(setnonblock(p.ours), 0);
    RFILE* f = rdopen(p.ours, 1, nullptr, nullptr);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rread(buf, 1, 10, f), 0u);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The time-out of 1 is in seconds. The lower bound allows for timer rounding, the upper one
    // for a busy machine.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 4.0);
    EXPECT_EQ(rerror(f), RIO_ERR_READ | RIO_ERR_TIMEOUT);
    EXPECT_EQ(rerrno(f), EAGAIN);
    EXPECT_TRUE(log.contains("lib_rio: wait_on_socket: ServerIOTimeout fired."));
    // The error is sticky: nothing touches the socket any more.
    sendAll(p.peer, "late");
    EXPECT_EQ(rread(buf, 1, 4, f), 0u);
    EXPECT_EQ(rgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(rcerr(f), 1);
    // Clearing the error makes the stream usable again, and the four bytes are still there because
    // the refused calls consumed nothing.
    EXPECT_EQ(rread(buf, 1, 4, f), 4u);
    rclose(f);
}

TEST(LibRio, GetsSplitsLongLinesAndRefusesTinyBuffers)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    sendAll(p.peer, "abcdefghijklmn\nxy");
    p.closePeer();
    char buf[16];
    // A size of 1 has room for the terminator only. The call is refused and takes no input, as the
    // next line still starts with "a".
    EXPECT_EQ(rgets(buf, 1, f), nullptr);
    // A size of 10 holds nine characters and the terminator, so the 14 letters come in two pieces
    // and only the second ends in the line feed.
    ASSERT_NE(rgets(buf, 10, f), nullptr);
    EXPECT_STREQ(buf, "abcdefghi");
    ASSERT_NE(rgets(buf, 10, f), nullptr);
    EXPECT_STREQ(buf, "jklmn\n");
    ASSERT_NE(rgets(buf, 10, f), nullptr);  // the last line has no LF
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(rgets(buf, 10, f), nullptr);
    rclose(f);
}

TEST(LibRio, GetsLenCountsEmbeddedNul)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    sendAll(p.peer, std::string("a\0b\n", 4));
    char buf[16];
    int len = 0;
    ASSERT_NE(rgetsLen(buf, sizeof buf, f, &len), nullptr);
    // strlen would stop at the embedded NUL and give 1; the length returned through the pointer
    // covers all four bytes, line feed included.
    EXPECT_EQ(len, 4);
    rclose(f);
}

TEST(LibRio, WritesAreBufferedUpToTheBufferSize)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    std::string block(4096, 'x');
    // Exactly 4096 bytes fill the buffer without sending it. The next byte finds no room, so the
    // full block goes out and "y" stays behind until the flush.
    EXPECT_EQ(rwrite(block.data(), 1, block.size(), f), block.size());
    EXPECT_EQ(p.drainPeer(), "");
    EXPECT_EQ(rwrite("y", 1, 1, f), 1u);
    EXPECT_EQ(p.drainPeer(), block);
    EXPECT_EQ(rflushout(f), 1);
    EXPECT_EQ(p.drainPeer(), "y");
    rclose(f);
}

TEST(LibRio, LargeWriteSendsPendingThenBypassesTheBuffer)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    EXPECT_EQ(rwrite("head", 1, 4, f), 4u);
    std::string big(10000, 'b');
    std::string received;
    // Reads while the main thread writes, so a large write cannot get stuck on a full socket
    // buffer. It stops after 4 + 10000 bytes, and the join below must come before received is
    // compared.
    std::thread reader([&] {
        char buf[4096];
        while (received.size() < 10004) {
            ssize_t n = recv(p.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(rwrite(big.data(), 1, big.size(), f), big.size());
    EXPECT_EQ(f->outbufp, f->outbuffer);  // nothing left buffered
    reader.join();
    EXPECT_EQ(received, "head" + big);
    rclose(f);
}

TEST(LibRio, FailedFlushIsReportedAndSticky)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    EXPECT_EQ(rwrite("data", 1, 4, f), 4u);  // buffered: the peer is still there
    p.closePeer();
    EXPECT_EQ(rflushout(f), 0);
    // The mask checks that both bits are set and lets other bits pass.
    EXPECT_EQ(rerror(f) & (RIO_ERR_WRITE | RIO_ERR_HARD), RIO_ERR_WRITE | RIO_ERR_HARD);
    EXPECT_NE(rerrno(f), 0);
    // Each call has its own failure value: 0 from the flushes and rwrite, -1 from rputs.
    EXPECT_EQ(rflush(f), 0);
    EXPECT_EQ(rwrite("more", 1, 4, f), 0u);
    EXPECT_EQ(rputs("x", f), -1);
    rclose(f);
}

TEST(LibRio, WriteThatCannotFlushPendingBytesFails)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    std::string block(4000, 'x');
    EXPECT_EQ(rwrite(block.data(), 1, block.size(), f), block.size());
    p.closePeer();
    // 4000 more bytes do not fit beside the 4000 pending, so the old ones must go out first. That
    // fails, and the call reports 0 items, taking none of the new data.
    EXPECT_EQ(rwrite(block.data(), 1, block.size(), f), 0u);
    EXPECT_NE(rerror(f) & RIO_ERR_WRITE, 0);
    rclose(f);
}

TEST(LibRio, StopMarksTheStream)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    sendAll(p.peer, "abc");
    EXPECT_EQ(rstop(f), 1);
    EXPECT_EQ(rtimedOut(f), 1);
    // The error is exactly the hard bit, without the read or write bit; that the stream was
    // stopped shows through rtimedOut. Later calls fail although "abc" is waiting in the socket.
    EXPECT_EQ(rerror(f), RIO_ERR_HARD);
    char buf[8];
    EXPECT_EQ(rread(buf, 1, 3, f), 0u);
    EXPECT_EQ(rwrite("x", 1, 1, f), 0u);
    rclose(f);
}

TEST(LibRio, RefusesEmptyAndNullRequests)
{
    Pair p;
    RFILE* f = rdopen(p.ours, 0, nullptr, nullptr);
    char buf[4];
    EXPECT_EQ(rread(nullptr, 1, 1, f), 0u);
    EXPECT_EQ(rread(buf, 0, 1, f), 0u);
    EXPECT_EQ(rwrite(nullptr, 1, 1, f), 0u);
    EXPECT_EQ(rwrite(buf, 1, 0, f), 0u);
    // The product exceeds size_t, so the request must be refused before anything is copied into
    // the four bytes of buf.
    EXPECT_EQ(rread(buf, SIZE_MAX / 2, 4, f), 0u);  // size overflow
    EXPECT_EQ(rflush(nullptr), 0);
    EXPECT_EQ(rclose(nullptr), 1);
    rclose(f);
}

TEST(LibRio, WaitOnSockets)
{
    int fds[3] = {0, 1, 2};
    EXPECT_EQ(wait_on_sockets_for_read_ex(fds, 3, 1, 1), -1);
    Pair a, b;
    sendAll(b.peer, "x");
    int two[2] = {a.ours, b.ours};
    // The array is also the result: only b has data, so the call returns 1, the idle entry becomes
    // -1 and the ready one keeps its descriptor.
    EXPECT_EQ(wait_on_sockets_for_read_ex(two, 2, 1, 1), 1);
    EXPECT_EQ(two[0], -1);
    EXPECT_EQ(two[1], b.ours);
    // The last argument picks the direction: with 1 an idle socket is not readable, with 0 the
    // same socket is ready for writing. The time-out of 0 asks without waiting.
    EXPECT_EQ(wait_on_socket_for_read_ex(a.ours, 0, 1), 0);
    EXPECT_EQ(wait_on_socket_for_read_ex(a.ours, 0, 0), 1);  // writable
    close(a.ours);
    close(b.ours);
}

// Every wait of a read or write goes through the installed wait function,
// with the stream's time-out in milliseconds (none when it is 0), and the
// function's answer decides: a time-out it reports marks the stream.
int hookCalls = 0;
// Events and time-out are those of the latest call only, while hookCalls counts them all.
int hookEvents = 0;
long hookTimeout = 0;
int hookAnswer = -2;  // -2: wait with poll
// Records the request, then either really waits through rioPollFd or returns hookAnswer at once,
// which lets a test produce a time-out without spending the time.
int recordingWait(int fd, int events, long timeoutMs)
{
    ++hookCalls;
    hookEvents = events;
    hookTimeout = timeoutMs;
    return hookAnswer == -2 ? rioPollFd(fd, events, timeoutMs) : hookAnswer;
}

TEST(LibRio, WaitsGoThroughTheInstalledFunction)
{
    rioSetWaitFunc(recordingWait);
    const struct {
        long ioTimeout;
        long waitMs;
    } cases[] = {{0, -1}, {3, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ioTimeout);
        Pair p;
        ASSERT_EQ(setnonblock(p.ours), 0);
        RFILE* f = rdopen(p.ours, c.ioTimeout, nullptr, nullptr);
        hookCalls = 0;
        hookAnswer = -2;
        std::thread late([&] {
            // The delay lets the read find an empty socket first, so that it has to go through the
            // wait function.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sendAll(p.peer, "hello");
        });
        char buf[8];
        EXPECT_EQ(rread(buf, 1, 5, f), 5u);
        late.join();
        EXPECT_GE(hookCalls, 1);
        EXPECT_EQ(hookEvents, POLLIN);
        EXPECT_EQ(hookTimeout, c.waitMs);
        rclose(f);
    }
    // A time-out reported by the function is the stream's time-out.
    Pair p;
    ASSERT_EQ(setnonblock(p.ours), 0);
    RFILE* f = rdopen(p.ours, 3, nullptr, nullptr);
    // From here on the function reports a time-out immediately, so the 3 seconds do not pass.
    hookAnswer = 0;
    char buf[8];
    EXPECT_EQ(rread(buf, 1, 5, f), 0u);
    EXPECT_EQ(rerror(f), RIO_ERR_READ | RIO_ERR_TIMEOUT);
    rclose(f);
    // Null brings back the built-in wait, as hookCalls staying 0 proves below. The result of
    // rioWaitFd is the set of ready events, or 0 when the time ran out.
    rioSetWaitFunc(nullptr);
    hookCalls = 0;
    Pair q;
    EXPECT_EQ(rioWaitFd(q.ours, POLLOUT, 1000), POLLOUT);
    EXPECT_EQ(rioWaitFd(q.ours, POLLIN, 0), 0);
    EXPECT_EQ(hookCalls, 0);
    close(q.ours);
}

// The per-thread count of held mutexes, and the wait point's check that
// no wait happens with one held.
TEST(LibRio, NoWaitWithAMutexHeld)
{
    DVMutex* m = mutexCreate();
    EXPECT_EQ(mutexHeldCount(), 0);
    {
        DVMutexGuard g(m);
        EXPECT_EQ(mutexHeldCount(), 1);
        // The new thread sees 0 while this one holds the mutex, so the count is not shared between
        // threads.
        std::thread([] { EXPECT_EQ(mutexHeldCount(), 0); }).join();
    }
    EXPECT_EQ(mutexHeldCount(), 0);
#ifndef NDEBUG
    // The check is an assertion and exists only without NDEBUG. The death test takes the lock in a
    // child process, so the mutex is still free here when it is destroyed.
    Pair p;
    EXPECT_DEATH(
        {
            mutexLock(m);
            rioWaitFd(p.ours, POLLIN, 10);
        },
        "mutexHeldCount");
    close(p.ours);
#endif
    mutexDestroy(m);
}

// Secure connections go through the installed record functions.
int fakeSecureRead(void*, char*, int, int* count)
{
    *count = 0;
    return RIO_ZSL_TIMEOUT;
}
// Claims that all bytes were written but sends none, so anything arriving at the peer would have
// bypassed the secure path.
int fakeSecureWrite(void*, const char*, int count, int* written)
{
    *written = count;
    return 0;
}
// Its return code must come out of rerrno unchanged.
int failingSecureWrite(void*, const char*, int, int* written)
{
    *written = 0;
    return 417;
}

TEST(LibRio, SecureReadAndWriteUseTheToolkitFunctions)
{
    Pair p;
    // Only the address counts: a non-null handle makes the stream secure, and the fakes ignore it.
    int handle = 0;
    rioSetSecureFuncs(fakeSecureRead, fakeSecureWrite);
    RFILE* f = rdopen(p.ours, 5, &handle, "PARTNER CERTIFICATE DN=x, Serial=1");
    char buf[8];
    EXPECT_EQ(rread(buf, 1, 4, f), 0u);
    EXPECT_EQ(rerror(f), RIO_ERR_READ | RIO_ERR_TIMEOUT);
    EXPECT_EQ(rerrno(f), EAGAIN);
    // The time-out is sticky for writes as well, so it has to be cleared before the next call.
    rcerr(f);
    EXPECT_EQ(rwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(rflushout(f), 1);
    EXPECT_EQ(p.drainPeer(), "");  // nothing went to the socket itself
    // The stream stays open across the exchange: the functions are looked up when used, not fixed
    // by rdopen.
    rioSetSecureFuncs(fakeSecureRead, failingSecureWrite);
    EXPECT_EQ(rwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(rflushout(f), 0);
    EXPECT_EQ(rerror(f) & (RIO_ERR_WRITE | RIO_ERR_HARD), RIO_ERR_WRITE | RIO_ERR_HARD);
    EXPECT_EQ(rerrno(f), 417);
    rioSetSecureFuncs(nullptr, nullptr);
    rcerr(f);
    EXPECT_EQ(rgets(buf, sizeof buf, f), nullptr);  // no toolkit: a secure read fails
    EXPECT_NE(rerror(f), 0);
    rclose(f);
}

// After a request went out over TLS the first read waits for the answer
// through the installed function (once), and a wait that timed out fails
// the read as the toolkit's own time-out does, without a record read.
int recordReads = 0;
int awaits = 0;
int awaitAnswer = 1;
// Each record holds one whole line and the first letter of the next, so a second rgets uses up the
// "c" and has to ask for another record.
int countingSecureRead(void*, char* buf, int size, int* count)
{
    ++recordReads;
    const int n = size < 4 ? size : 4;
    memcpy(buf, "ab\nc", static_cast<size_t>(n));
    *count = n;
    return 0;
}
// Answers 1 for data that is ready and 0 for a wait that timed out.
int fakeAwait(void*, int)
{
    ++awaits;
    return awaitAnswer;
}

TEST(LibRio, SecureReadAfterARequestWaitsForTheAnswerFirst)
{
    int handle = 0;
    rioSetSecureFuncs(countingSecureRead, fakeSecureWrite);
    rioSetSecureAwaitFunc(fakeAwait);
    for (int answer : {1, 0}) {
        SCOPED_TRACE(answer);
        Pair p;
        RFILE* f = rdopen(p.ours, 5, &handle, nullptr);
        awaitAnswer = answer;
        awaits = recordReads = 0;
        char buf[8];
        ASSERT_NE(rgets(buf, sizeof buf, f), nullptr) << "no request went out: no wait";
        EXPECT_EQ(awaits, 0);
        // Drops the "c" left from the first record; otherwise the next line would read "cab".
        rflushin(f);
        EXPECT_EQ(rwrite("GET", 1, 3, f), 3u);
        EXPECT_EQ(rflushout(f), 1);
        recordReads = 0;
        if (answer == 1) {
            ASSERT_NE(rgets(buf, sizeof buf, f), nullptr);
            EXPECT_STREQ(buf, "ab\n");
            ASSERT_NE(rgets(buf, sizeof buf, f), nullptr);
            // Two lines took two records but just one wait: once the answer has begun, later reads
            // go straight to the record function until another request goes out.
            EXPECT_EQ(awaits, 1);
            EXPECT_EQ(recordReads, 2);
        } else {
            EXPECT_EQ(rgets(buf, sizeof buf, f), nullptr);
            EXPECT_EQ(rerror(f), RIO_ERR_READ | RIO_ERR_TIMEOUT);
            EXPECT_EQ(rerrno(f), EAGAIN);
            EXPECT_EQ(awaits, 1);
            EXPECT_EQ(recordReads, 0);
        }
        rclose(f);
    }
    // The functions belong to no single stream, so they are taken out again for the tests that
    // follow.
    rioSetSecureAwaitFunc(nullptr);
    rioSetSecureFuncs(nullptr, nullptr);
}

}  // namespace
