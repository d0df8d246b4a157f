// tundra_server: the server object, its event loops and worker pool, and
// the functions the loop, the workers and the TSAPI operations share.
#pragma once
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cv_thread_safety.h"
#include "tundra_conn.h"
#include "tundra_fiber.h"
#include "tundra_filters.h"
#include "tundra_options.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tundra {

struct Listener {
    Pollable poll {PollKind::Listener};
    int fd = -1;
    int port = 0;
    bool tls = false;
};

// std::mutex with the annotations clang's lock analysis needs.
class CV_CAPABILITY("mutex") Mutex {
public:
    void lock() CV_ACQUIRE() { m_.lock(); }
    void unlock() CV_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for a scope; it may be let go and taken again inside it.
class CV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) CV_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() CV_RELEASE()
    {
        if (held_) m_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    void unlock() CV_RELEASE()
    {
        m_.unlock();
        held_ = false;
    }
    void lock() CV_ACQUIRE()
    {
        m_.lock();
        held_ = true;
    }

private:
    Mutex& m_;
    bool held_ = true;
};

// Requests ready for a worker, first come first served.  Idle workers
// wait on their own semaphore in a stack, so the most recently active (and
// cache-warm) worker is woken first, and a request wakes a worker only
// when no woken worker is on its way to take it.
class WorkQueue {
public:
    // A wake-up flag on a futex: exactly one wait and one wake system call
    // per hand-over to a sleeping worker, no spinning.
    struct Waiter {
        std::atomic<int> signalled {0};
        void wait();
        void wake();
    };
    void push(Conn* c) CV_EXCLUDES(m_);       // the caller does not hold c->mu
    Conn* pop(Waiter& self) CV_EXCLUDES(m_);  // null once closed and empty
    void close() CV_EXCLUDES(m_);
    // True while some worker sleeps with nothing to do (a hint: read
    // without the lock).
    bool hasIdleWorker() const { return idleCount_.load(std::memory_order_relaxed) > 0; }

private:
    Mutex m_;
    std::deque<Conn*> q_ CV_GUARDED_BY(m_);
    std::vector<Waiter*> idle_ CV_GUARDED_BY(m_);
    std::atomic<int> idleCount_ {0};  // idle_.size() less the wakes on their way
    size_t pendingWakes_ CV_GUARDED_BY(m_) = 0;
    bool closed_ CV_GUARDED_BY(m_) = false;
};

// A connection accepted by one loop for another (see Loop::inbox).
struct Accepted {
    int fd = -1;
    struct sockaddr_storage peer { };
    int localPort = 0;
    bool tls = false;
};

struct Loop {
    Pollable wake {PollKind::Wake};
    Server* srv = nullptr;
    int epfd = -1;
    int wakefd = -1;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<Conn*> conns;  // every connection of this loop, live or dead
    int64_t lastSweepMs = 0;
    bool listenersClosed = false;
    std::thread thread;
    int reserveFd = -1;  // spare descriptor released when accept hits the limit
    int index = 0;
    Sched sched;                // fiber mode: the fibers of this loop
    ConnPools pools;            // buffers and request states of its connections
    size_t freedSinceTrim = 0;  // connections deleted since the heap was last trimmed
    // Open connections of this loop, counted from the moment one is dealt
    // to it until it closes; read by every accepting loop.
    std::atomic<int> load {0};
    // Connections other loops accepted for this one, taken when its wake
    // descriptor fires.
    Mutex inboxMu;
    std::vector<Accepted> inbox CV_GUARDED_BY(inboxMu);
};

struct BoundListener {
    std::string addr;
    int port;
    bool tls;
};

enum class ExecMode;

struct Server {
    Options opts;
    ExecMode mode {};  // how requests run (tundra_service.h)
    std::vector<Filter> filters;
    unsigned int eventMask = 0;  // OR of the filters' event flags
    SSL_CTX* tlsCtx = nullptr;
    int docrootFd = -1;
    std::string docrootReal;
    std::string serverName;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<BoundListener> bound;
    WorkQueue queue;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping {false};
    std::atomic<int> liveConns {0};
    int64_t requestTimeoutMs = 0;
    int64_t keepaliveMs = 0;
};

// Server lifecycle (tundra_server.cpp).
// Creates the event loops and the worker threads.
bool serverCreate(Server& srv, int ioThreads, int workers, std::string& err);
// Adds worker threads (once the filters have said how requests run).
void serverAddWorkers(Server& srv, int workers);
bool serverBind(Server& srv, std::string& err);
void serverStart(Server& srv);
void serverStop(Server& srv);                    // stop accepting, finish in-flight work
bool serverWaitIdle(Server& srv, int timeoutS);  // true when every connection has closed
void serverJoin(Server& srv);

// Connection handling shared by loop and workers (tundra_server.cpp).
enum class Advance {
    NeedMore,
    Complete,
    Error
};
// Moves buffered input into the request; on Error *status is the answer.
Advance connAdvance(Conn* c, int* status);
// Matches the epoll registration to what the TLS layer waits for (caller
// holds c->mu).
void connArm(Conn* c);
// Handles a pending socket event when c->mu is free; true when that made
// a request ready, which the caller then gives to a worker.
bool connServicePending(Conn* c);
void connClose(Conn* c);
// Gives c a request state for the head it has read, from its loop's pool
// (caller holds c->mu); throws bad_alloc.
RequestState& connTakeRequest(Conn* c);
// Gives c's request state back to the pool (reset); a no-op without one.
void connDropRequest(Conn* c);
// Milliseconds of the monotonic clock: on L's own thread (its fibers
// included) the loop's reading, else a fresh one.
int64_t loopNowMs(const Loop* L);
// Closes with a reset (and no TLS close_notify), so that the client cannot
// take what it received for a complete answer.
void connReset(Conn* c);
// Closes the write side and discards input until the client closes, so
// that unread input cannot turn the close into a reset.
void connStartDrain(Conn* c, int64_t forMs);
// Sends a small error answer, then closes (after draining when possible).
[[gnu::cold]] void connFailRequest(Conn* c, int status);
// Called by the worker that answered a keep-alive request when the next
// one is not there yet: while other workers are idle it waits a short
// while on the socket itself and reads the next request, so that a busy
// connection needs neither the loop nor a worker hand-over per request.
// True when a complete request is ready (phase AtWorker); false when the
// connection goes back to its loop (or was closed).  Caller holds c->mu.
bool connAwaitNext(Conn* c);
// Gives the socket's events back to the loop after connAwaitNext took
// them; a no-op otherwise.  Caller holds c->mu.
void connRelease(Conn* c);

// Fiber mode: parks the fiber that owns c until the socket is ready for
// events (POLLIN/POLLOUT) or timeoutMs passes; false on time-out or error.
bool connFiberWait(Conn* c, short events, int64_t timeoutMs);

// I/O (tundra_io.cpp).  connSend* block the calling worker with poll until
// everything is written or the request time-out passes without progress.
ssize_t connRecv(Conn* c, char* buf, size_t len);  // >0, 0 EOF, -1 again, -2 error
bool connSendv(Conn* c, const struct iovec* iov, int n);
bool connSendFile(Conn* c, int fd, off_t off, size_t len);
bool connSendNow(Conn* c, const char* data, size_t len);  // one non-blocking attempt

// Worker side (tundra_request.cpp).
void requestProcess(Conn* c);  // runs the request(s) of c, then arms or closes it
void requestPrepare(Conn* c);  // per-request set-up after the head was parsed

}  // namespace tundra
