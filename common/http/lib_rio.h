// lib_rio: buffered reads and writes over one connected socket, with a
// per-connection time-out and sticky error bits.  Plain connections use
// the socket directly; secure ones go through the TLS toolkit's record
// read and write, which the security binding installs at run time with
// rioSetSecureFuncs.  An RFILE belongs to one request thread: no locking.
#pragma once
#include <cstddef>

// Size of the input and of the output buffer; reads and writes of at
// least this many bytes bypass the buffers.
#define RIO_BUFSIZE 4096

// Bits of RFILE.error.
enum {
    RIO_ERR_WRITE = 1,             // a write failed
    RIO_ERR_READ = 2,              // a read failed
    RIO_ERR_TIMEOUT = 4,           // the failure was a time-out
    RIO_ERR_HARD = 8,              // hard failure (with 1 or 2), or stopped
    RIO_ERR_CONTINUE_TIMEOUT = 16  // timed out waiting for a 100 (Continue)
};

// The TLS toolkit's time-out return code.
#define RIO_ZSL_TIMEOUT 502

struct RFILE {
    int fd;
    void* sslHandle;       // TLS connection handle; null when plain
    long ioTimeout;        // seconds per wait; 0 or less: no wait
    long serverioTimeout;  // the configured I/O time-out, to restore
    long short_timeout;    // shortened time-out given at open
    int nonBlock;
    unsigned char* inbuffer;
    unsigned char* outbuffer;
    unsigned char* inbufp;     // next unread byte
    unsigned char* outbufp;    // next free byte
    int size;                  // RIO_BUFSIZE
    unsigned char* get_limit;  // end of the valid input bytes
    int error;                 // RIO_ERR_* bits; 0 when healthy
    int eof;                   // 1 once the peer closed
    int errNumber;             // errno or toolkit code of the failure
    int alreadyClosed;         // 1 after rstop
    const char* saved_cert;    // peer certificate text, owned by the stream
    int awaitReply;            // output just went out: the next read waits for input first
};

// Toolkit record read: up to size bytes into buf, byte count in *count
// (0 = peer closed); returns 0 or a toolkit code (502 = time-out).
typedef int (*RioSecureReadFunc)(void* sslHandle, char* buf, int size, int* count);
// Toolkit record write: count bytes, bytes accepted in *written; 0 or a
// toolkit code.
typedef int (*RioSecureWriteFunc)(void* sslHandle, const char* buf, int count, int* written);

// Installs (or, with nulls, removes) the toolkit's record functions.  A
// secure RFILE used while none are installed fails its reads and writes.
void rioSetSecureFuncs(RioSecureReadFunc readFn, RioSecureWriteFunc writeFn);
// Before the first read of an answer on a secure connection: waits until
// the connection has input (unless it holds some already), with the
// time-out of the toolkit's own socket waits.  1: read now; 0: the wait
// timed out (the read fails as the toolkit's time-out would).  Without
// one installed the read goes straight to the toolkit.
typedef int (*RioSecureAwaitFunc)(void* sslHandle, int fd);
void rioSetSecureAwaitFunc(RioSecureAwaitFunc fn);

RFILE* rdopen(int fd, long timeOut, void* sslHandle, const char* saved_cert);
// Whole items read; 0 at once on a marked stream or an empty request;
// (size_t)-1 after a TLS failure in a direct read.
size_t rread(void* buffer, size_t size, size_t nmemb, RFILE* stream);
// Whole items accepted; 0 on a marked stream, an empty request, or when
// sending failed.
size_t rwrite(const void* buffer, size_t size, size_t nmemb, RFILE* stream);
// One line (LF included, at most count - 1 bytes, NUL-terminated) or null.
char* rgets(char* buffer, int count, RFILE* stream);
// As rgets, and stores the number of bytes stored (embedded NULs count)
// in *len when len is not null.
char* rgetsLen(char* buffer, int count, RFILE* stream, int* len);
// The next line where it already lies whole in the input buffer: when a
// line of at most count - 1 bytes, LF included, is buffered, it is
// consumed and returned in place (not NUL-terminated; its length in *len),
// valid until the next read; the caller may change its bytes.  An empty
// buffer is filled first.  Otherwise nothing is consumed and the result is
// null: read the line with rgetsLen, which also reports a failed read.
char* rgetsInPlace(RFILE* stream, int count, int* len);
int rputs(const char* text, RFILE* stream);
// Room for n more bytes at the end of the pending output: where to put
// them (they count as written), or null when the stream is marked or they
// do not fit in the buffer as it stands; the caller then writes them with
// rwrite, which sends the pending bytes first.
unsigned char* rreserve(RFILE* stream, size_t n);
// Sends pending output and discards unread input.  1 on success; 0 for
// a null stream or when pending output could not be sent.
int rflush(RFILE* stream);
// Sends pending output: 1 on success, 0 for a null stream or a failure.
int rflushout(RFILE* stream);
int rflushin(RFILE* stream);
int rclose(RFILE* stream);
int rstop(RFILE* stream);
int rerror(RFILE* stream);
int reof(RFILE* stream);
int rerrno(RFILE* stream);
int rtimedOut(RFILE* stream);
int rcerr(RFILE* stream);

// The one wait point of the pipeline: every wait for a socket goes
// through rioWaitFd, which calls the installed wait function, or poll()
// when none is installed.  A host that runs requests on its own
// schedulers (fibers on event loops) installs one that parks the caller
// instead of blocking the thread.  events: POLLIN and/or POLLOUT.
// timeoutMs: milliseconds, negative for no limit, 0 for a look without
// waiting.  Result: the ready events (POLLERR/POLLHUP included, > 0), 0
// when the time ran out, -1 with errno set on failure.  An interrupted
// wait goes on for the time that is left.
typedef int (*RioWaitFdFunc)(int fd, int events, long timeoutMs);
int rioWaitFd(int fd, int events, long timeoutMs);
// Installs the wait function; null restores poll().
void rioSetWaitFunc(RioWaitFdFunc fn);
// The poll() form, for installed functions that are called where they
// cannot park (a thread that is not one of theirs).
int rioPollFd(int fd, int events, long timeoutMs);
// What the host's loop has seen of a socket: such a host watches the
// sockets it waited on from one wait to the next and latches their events.
// rioFdEvents answers the latched POLLIN/POLLHUP/POLLERR bits, taken (0
// none; they may be stale, so a positive answer is confirmed before it is
// acted on), or -1 when nobody can tell (no such host, another loop's
// socket): poll then.  Every socket that may have been waited on is closed
// through rioCloseFd, which tells the host first, so that a new socket
// with the same number does not inherit what it latched.
typedef int (*RioFdEventsFunc)(int fd);
typedef void (*RioFdClosingFunc)(int fd);
void rioSetFdFuncs(RioFdEventsFunc events, RioFdClosingFunc closing);
int rioFdEvents(int fd);
int rioCloseFd(int fd);  // close's result

// Waits until the stream's socket is readable (for_read 1) or writable;
// records failures and time-outs in the stream.  Result: poll's result.
int wait_on_socket(RFILE* stream, long timeout, int for_read);
int wait_on_socket_for_read_ex(int fd, long timeout, int for_read);
// Up to two sockets; a socket whose event did not occur is replaced by -1.
// One socket waits through rioWaitFd; two are polled together.
int wait_on_sockets_for_read_ex(int* fds, int nfds, long timeout, int for_read);
int setnonblock(int fd);
