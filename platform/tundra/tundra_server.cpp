// The event loops: listeners, accepting, reading requests, time-outs; the
// worker pool; start and graceful stop.
#include "tundra_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tundra_heap.h"
#include "tundra_service.h"
#include "tundra_tls.h"
#include "tundra_util.h"

namespace tundra {

namespace {

constexpr int kMaxEvents = 256;
constexpr int64_t kSweepMs = 250;
constexpr int64_t kDrainMs = 2000;
constexpr size_t kReadChunk = 16384;
constexpr size_t kDrainLimit = 1 << 20;
// Connections deleted before the heap is trimmed, once closing has paused.
constexpr size_t kTrimAfter = 64;
// How long a worker waits on a keep-alive connection for its next request
// before giving it back to the loop.  Short: a client that keeps sending
// answers well within it, and an idle one costs a worker only this long.
constexpr int64_t kAwaitNextMs = 3;

size_t inputLimit(const Server* srv) { return static_cast<size_t>(srv->opts.maxHeaderBytes) + 4096; }

void registryRemove(Loop* L, size_t i)
{
    Conn* last = L->conns.back();
    L->conns[i] = last;
    last->registryIndex = i;
    L->conns.pop_back();
}

// Marks the request ready; the caller queues it once it has released
// c->mu, so that the worker taking it does not block on the lock.
void dispatch(Conn* c) { c->setPhase(Phase::AtWorker); }

// Reads what the socket has and moves it into the request; dispatches a
// complete request, answers a faulty one, or waits for more.
void connReadAndAdvance(Conn* c)
{
    Server* srv = c->srv;
    // Edge-triggered: read until the socket is known to be empty.
    while (true) {
        Phase p = c->getPhase();
        ssize_t r;
        size_t asked;
        if (p == Phase::ReadBodyLength && c->in.size() == 0) {
            RequestState& rq = *c->req;
            asked = rq.body.size() - rq.bodyHave;
            r = connRecv(c, rq.body.data() + rq.bodyHave, asked);
            if (r > 0) rq.bodyHave += static_cast<uint64_t>(r);
        } else {
            asked = c->in.reserve(kReadChunk, inputLimit(srv));
            if (asked == 0) {
                connFailRequest(c, 431);
                return;
            }
            r = connRecv(c, c->in.tail(), asked);
            if (r > 0) c->in.end += static_cast<size_t>(r);
        }
        if (r == 0 || r == -2) {
            connClose(c);
            return;
        }
        if (r == -1) {
            c->maybeUnread = false;
            c->in.releaseIfEmpty();
            break;
        }
        int64_t now = loopNowMs(c->loop);
        if (p == Phase::ReadHead && !c->requestStarted) {
            c->requestStarted = true;
            c->requestStartMs = now;
            c->deadlineMs.store(now + srv->requestTimeoutMs, std::memory_order_relaxed);
        } else if (p != Phase::ReadHead) {
            c->deadlineMs.store(now + srv->requestTimeoutMs, std::memory_order_relaxed);
        }
        int status = 0;
        Advance a = connAdvance(c, &status);
        if (a == Advance::Complete) {
            // A full read (or TLS, which may hold decrypted bytes, or an
            // end of input not yet read) leaves more to see: the worker
            // looks again afterwards.
            c->maybeUnread = c->ssl || static_cast<size_t>(r) == asked || c->peerClosed.load(std::memory_order_relaxed);
            c->in.releaseIfEmpty();
            dispatch(c);
            return;
        }
        if (a == Advance::Error) {
            connFailRequest(c, status);
            return;
        }
        // A short read emptied the socket, unless the peer closed too: its
        // end of input, which raises no further event, is read next.
        if (!c->ssl && static_cast<size_t>(r) < asked && !c->peerClosed.load(std::memory_order_relaxed)) {
            c->maybeUnread = false;
            c->in.releaseIfEmpty();
            break;
        }
    }
    connArm(c);
}

void connDrain(Conn* c)
{
    char buf[16384];
    size_t total = 0;
    while (total < kDrainLimit) {
        ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r > 0) {
            total += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    connClose(c);
}

void connEventLocked(Conn* c)
{
    try {
        switch (c->getPhase()) {
        case Phase::Handshake: {
            int r = tlsHandshake(c);
            if (r < 0) {
                connClose(c);
                return;
            }
            if (r == 0) {
                connArm(c);
                return;
            }
            c->setPhase(Phase::ReadHead);
            c->deadlineMs.store(utilMonoMs() + c->srv->requestTimeoutMs, std::memory_order_relaxed);
            connReadAndAdvance(c);
            return;
        }
        case Phase::ReadHead:
        case Phase::ReadBodyLength:
        case Phase::ReadBodyChunked:
            connReadAndAdvance(c);
            return;
        case Phase::Drain:
            connDrain(c);
            return;
        case Phase::AtWorker:
        case Phase::Dead:
            return;
        }
    } catch (...) {
        connClose(c);
    }
}

bool fiberMode(const Server* srv) { return srv->mode == ExecMode::Fibers; }

// The loop whose thread this is (its fibers included), or null.
thread_local const Loop* tCurrentLoop = nullptr;

// The fiber's task: the request(s) of the connection, as a worker would.
void fiberRequest(void* arg)
{
    Conn* c = static_cast<Conn*>(arg);
    requestProcess(c);
    c->fiberOwned = false;
    c->refs.fetch_sub(1, std::memory_order_acq_rel);
}

// Gives a ready request to a worker, or to a new fiber of its loop.
void handOver(Conn* c)
{
    if (!fiberMode(c->srv)) {
        c->srv->queue.push(c);
        return;
    }
    c->fiberOwned = true;
    c->refs.fetch_add(1, std::memory_order_acq_rel);  // until the fiber is done with it
    schedSpawn(c->loop->sched, fiberRequest, c);
}

void connEvent(Conn* c, uint32_t events)
{
    if (c->fiberOwned) {
        // Its fiber holds the connection (maybe parked on it): wake it
        // when this is what it waits for; input is for later.
        if (c->waiter != nullptr && (events & (c->waitEvents | EPOLLERR | EPOLLHUP)) != 0) fiberWake(c->waiter, events);
        c->pendingEvent.store(1, std::memory_order_seq_cst);
        return;
    }
    c->pendingEvent.store(1, std::memory_order_seq_cst);
    // From a true result on the connection belongs to the worker that takes it.
    if (connServicePending(c)) handOver(c);
}

// Makes an accepted connection one of L's: its record, its registration
// with L's epoll.  The dealer has counted it in liveConns and L->load
// already; a connection that cannot be set up is closed and uncounted.
void adopt(Loop* L, const Accepted& a)
{
    Server* srv = L->srv;
    const int fd = a.fd;
    auto drop = [&] {
        ::close(fd);
        srv->liveConns.fetch_sub(1, std::memory_order_relaxed);
        L->load.fetch_sub(1, std::memory_order_relaxed);
    };
    Conn* c = new (std::nothrow) Conn;
    if (!c) {
        drop();
        return;
    }
    c->loop = L;
    c->srv = srv;
    c->fd = fd;
    c->in.pool = &L->pools;
    c->localPort = a.localPort;
    const struct sockaddr_storage& ss = a.peer;
    if (ss.ss_family == AF_INET) {
        auto* in4 = reinterpret_cast<const struct sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in4->sin_addr, c->peerAddr, sizeof c->peerAddr);
        c->peerPort = ntohs(in4->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], c->peerAddr, sizeof c->peerAddr);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, c->peerAddr, sizeof c->peerAddr);
        c->peerPort = ntohs(in6->sin6_port);
    }
    if (a.tls) {
        if (!tlsAttach(c, srv->tlsCtx)) {
            delete c;
            drop();
            return;
        }
        c->setPhase(Phase::Handshake);
    }
    c->deadlineMs.store(utilMonoMs() + srv->requestTimeoutMs, std::memory_order_relaxed);
    try {
        c->registryIndex = L->conns.size();
        L->conns.push_back(c);
    } catch (...) {
        tlsFree(c);
        delete c;
        drop();
        return;
    }
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (::epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::lock_guard<std::mutex> lk(c->mu);
        connClose(c);
    }
}

// The loop with the fewest open connections; the accepting loop itself
// when none has fewer, so that an even spread costs no hand-over.
Loop* leastLoaded(Server* srv, Loop* self)
{
    Loop* best = self;
    int bestLoad = self->load.load(std::memory_order_relaxed);
    for (auto& L : srv->loops) {
        const int l = L->load.load(std::memory_order_relaxed);
        if (l < bestLoad) {
            best = L.get();
            bestLoad = l;
        }
    }
    return best;
}

// Accepted connections handed to this loop by another.
void adoptInbox(Loop* L)
{
    std::vector<Accepted> got;
    {
        MutexLock lk(L->inboxMu);
        got.swap(L->inbox);
    }
    for (const Accepted& a : got) adopt(L, a);
}

void acceptAll(Loop* L, Listener* ls)
{
    Server* srv = L->srv;
    // Loops that were handed connections in this round, woken once each.
    std::vector<Loop*> woken;
    for (int n = 0; n < 128; ++n) {
        Accepted a;
        socklen_t sl = sizeof a.peer;
        int fd = ::accept4(ls->fd, reinterpret_cast<struct sockaddr*>(&a.peer), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && L->reserveFd >= 0) {
                // Out of descriptors: take the connection with the spare one
                // and close it, so the client is told instead of left waiting.
                ::close(L->reserveFd);
                int tmp = ::accept4(ls->fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (tmp >= 0) ::close(tmp);
                L->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                std::fprintf(stderr, "tundra: out of file descriptors, connection refused\n");
            }
            break;
        }
        if (srv->liveConns.load(std::memory_order_relaxed) >= srv->opts.maxConnections) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        a.fd = fd;
        a.localPort = ls->port;
        a.tls = ls->tls;
        // The kernel spreads connections over the loops' listeners by
        // their addresses, not by how busy each loop is: each goes to the
        // loop with the fewest open connections.
        Loop* to = leastLoaded(srv, L);
        srv->liveConns.fetch_add(1, std::memory_order_relaxed);
        to->load.fetch_add(1, std::memory_order_relaxed);
        if (to == L) {
            adopt(L, a);
            continue;
        }
        try {
            MutexLock lk(to->inboxMu);
            to->inbox.push_back(a);
            if (std::find(woken.begin(), woken.end(), to) == woken.end()) woken.push_back(to);
        } catch (...) {
            to->load.fetch_sub(1, std::memory_order_relaxed);
            L->load.fetch_add(1, std::memory_order_relaxed);
            adopt(L, a);
        }
    }
    for (Loop* to : woken) {
        uint64_t one = 1;
        ssize_t r = ::write(to->wakefd, &one, sizeof one);
        (void)r;
    }
}

void closeListeners(Loop* L)
{
    if (L->listenersClosed) return;
    L->listenersClosed = true;
    for (auto& ls : L->listeners) {
        ::epoll_ctl(L->epfd, EPOLL_CTL_DEL, ls->fd, nullptr);
        ::close(ls->fd);
        ls->fd = -1;
    }
}

void sweep(Loop* L, int64_t now)
{
    Server* srv = L->srv;
    bool stopping = srv->stopping.load(std::memory_order_acquire);
    size_t freed = 0;
    for (size_t i = 0; i < L->conns.size();) {
        Conn* c = L->conns[i];
        if (c->fiberOwned) {  // its fiber keeps its own time
            ++i;
            continue;
        }
        std::unique_lock<std::mutex> lk(c->mu, std::try_to_lock);
        if (!lk.owns_lock()) {
            ++i;
            continue;
        }
        Phase p = c->getPhase();
        if (p != Phase::Dead && p != Phase::AtWorker && c->pendingEvent.load()) {
            // An event whose handler found the lock taken (rare race).
            c->pendingEvent.store(0);
            connEventLocked(c);
            p = c->getPhase();
            if (p == Phase::AtWorker) {
                lk.unlock();
                handOver(c);
                ++i;
                continue;
            }
        }
        if (p != Phase::Dead && p != Phase::AtWorker) {
            bool idle = p == Phase::ReadHead && !c->requestStarted && c->in.size() == 0;
            int unread = 0;
            // At shut-down a closing connection with nothing unread can go
            // at once: its close cannot turn into a reset.
            if (stopping && p == Phase::Drain && ::ioctl(c->fd, FIONREAD, &unread) == 0 && unread == 0) idle = true;
            if (stopping && idle) {
                connClose(c);
            } else if (now >= c->deadlineMs.load(std::memory_order_relaxed)) {
                bool partial = (p == Phase::ReadHead && c->requestStarted) || p == Phase::ReadBodyLength ||
                    p == Phase::ReadBodyChunked;
                if (partial) {
                    static const char k408[] =
                        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    connSendNow(c, k408, sizeof k408 - 1);
                }
                connClose(c);
            }
        }
        if (c->getPhase() == Phase::Dead && c->refs.load(std::memory_order_acquire) == 0) {
            lk.unlock();
            registryRemove(L, i);
            delete c;
            ++freed;
            continue;
        }
        ++i;
    }
    // After many connections went and the closing has stopped, the free
    // memory they leave between live blocks goes back to the system, so
    // that a burst of clients does not raise the resident size for good.
    L->freedSinceTrim += freed;
    if (freed == 0 && L->freedSinceTrim >= kTrimAfter) {
        L->freedSinceTrim = 0;
        heapTrim();
    }
}

void loopRun(Loop* L)
{
    Server* srv = L->srv;
    const bool fibers = fiberMode(srv);
    if (fibers) schedInit(L->sched, L->epfd, L->wakefd, L->index);
    // With fibers every user of the pools runs on this thread.
    L->pools.loopOnly = fibers;
    tCurrentLoop = L;
    L->sched.nowMs = utilMonoMs();
    struct epoll_event evs[kMaxEvents];
    while (true) {
        // The clock as of the last fiber's turn, or the last wake-up.
        int timeout =
            fibers ? schedTimeoutMs(L->sched, L->sched.nowMs, static_cast<int>(kSweepMs)) : static_cast<int>(kSweepMs);
        int n = ::epoll_wait(L->epfd, evs, kMaxEvents, timeout);
        if (n < 0 && errno != EINTR) {
            std::perror("tundra: epoll_wait");
            break;
        }
        L->sched.nowMs = utilMonoMs();
        bool stopping = srv->stopping.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            if (schedIsFdTag(evs[i].data.u64)) {
                schedFdTagEvent(L->sched, evs[i].data.u64, evs[i].events);
                continue;
            }
            auto* p = static_cast<Pollable*>(evs[i].data.ptr);
            switch (p->kind) {
            case PollKind::Listener:
                if (!stopping) acceptAll(L, reinterpret_cast<Listener*>(p));
                break;
            case PollKind::Wake: {
                uint64_t v;
                ssize_t r = ::read(L->wakefd, &v, sizeof v);
                (void)r;
                adoptInbox(L);
                break;
            }
            case PollKind::Conn: {
                Conn* c = reinterpret_cast<Conn*>(p);
                if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    c->peerClosed.store(true, std::memory_order_relaxed);
                connEvent(c, evs[i].events);
                break;
            }
            case PollKind::FdWait:
                schedFdEvent(reinterpret_cast<FdSlot*>(p), evs[i].events);
                break;
            }
        }
        int64_t now = L->sched.nowMs;
        if (fibers) {
            schedPoll(L->sched, now);
            schedRun(L->sched);
        }
        if (stopping) closeListeners(L);
        if (stopping || now - L->lastSweepMs >= kSweepMs) {
            L->lastSweepMs = now;
            sweep(L, now);
        }
        if (stopping) adoptInbox(L);  // dealt before the stop: closed by the next sweep
        if (stopping && L->conns.empty() && L->sched.inFlight == 0) break;
    }
    closeListeners(L);
    if (fibers) schedDestroy(L->sched);
}

void workerRun(Server* srv)
{
    WorkQueue::Waiter self;
    while (Conn* c = srv->queue.pop(self)) requestProcess(c);
}

std::string listenName(const std::string& addr, int port)
{
    return (addr.empty() ? std::string("0.0.0.0") : addr) + ":" + std::to_string(port);
}

// Unsent bytes a client connection may have queued before a write waits.
constexpr int kUnsentBytes = 256 * 1024;

// A socket bound to addr:port, listening unless it is a probe; -1 with err
// set on failure.  Listeners share their port (SO_REUSEPORT) so that each
// event loop accepts on its own; a probe does not, so that its bind fails
// on a port that any other socket holds.
int createListenSocket(const std::string& addr, int port, bool probe, std::string& err)
{
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t sl;
    int family;
    struct in6_addr a6;
    if (!addr.empty() && inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        auto* s6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = a6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        sl = sizeof *s6;
        family = AF_INET6;
    } else {
        auto* s4 = reinterpret_cast<struct sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        if (addr.empty())
            s4->sin_addr.s_addr = htonl(INADDR_ANY);
        else
            inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
        sl = sizeof *s4;
        family = AF_INET;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!probe) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Accepted connections inherit a bound on their unsent answer: a write
    // waits once that much is queued, so a client that stops reading holds
    // kUnsentBytes of the kernel's TCP memory instead of a whole autotuned
    // send buffer (a few MiB; a few hundred such clients would put every
    // connection of the machine under TCP memory pressure).
    const int unsent = kUnsentBytes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&ss), sl) != 0 || (!probe && ::listen(fd, 4096) != 0)) {
        err = "cannot listen on " + listenName(addr, port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &sl) != 0) return -1;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

void InBuffer::consume(size_t n)
{
    start += n;
    if (start >= end) start = end = 0;
}

size_t InBuffer::reserve(size_t want, size_t limit)
{
    if (cap == 0 && pool && want <= ConnPools::kBlock && limit >= ConnPools::kBlock) {
        data.reset(pool->takeBuffer());
        cap = ConnPools::kBlock;
        start = end = 0;
        return cap;
    }
    if (cap - end >= want) return cap - end;
    if (start > 0) {
        std::memmove(data.get(), data.get() + start, end - start);
        end -= start;
        start = 0;
    }
    if (cap - end < want && cap < limit) {
        size_t ncap = cap ? cap * 2 : 4096;
        while (ncap - end < want && ncap < limit) ncap *= 2;
        if (ncap > limit) ncap = limit;
        std::unique_ptr<char[]> nd(new char[ncap]);
        if (end) std::memcpy(nd.get(), data.get(), end);
        data = std::move(nd);
        cap = ncap;
    }
    return cap - end;
}

void InBuffer::release()
{
    if (pool && cap == ConnPools::kBlock)
        pool->giveBuffer(data.release());
    else
        data.reset();
    cap = start = end = 0;
}

void WorkQueue::push(Conn* c)
{
    Waiter* w = nullptr;
    {
        MutexLock lk(m_);
        q_.push_back(c);
        if (!idle_.empty() && pendingWakes_ < q_.size()) {
            w = idle_.back();
            idle_.pop_back();
            idleCount_.store(static_cast<int>(idle_.size()), std::memory_order_relaxed);
            ++pendingWakes_;
        }
    }
    if (w) w->wake();
}

void WorkQueue::Waiter::wait()
{
    while (signalled.exchange(0, std::memory_order_acquire) == 0)
        ::syscall(SYS_futex, reinterpret_cast<int*>(&signalled), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void WorkQueue::Waiter::wake()
{
    signalled.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<int*>(&signalled), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

Conn* WorkQueue::pop(Waiter& self)
{
    MutexLock lk(m_);
    while (true) {
        if (!q_.empty()) {
            Conn* c = q_.front();
            q_.pop_front();
            return c;
        }
        if (closed_) return nullptr;
        idle_.push_back(&self);
        idleCount_.store(static_cast<int>(idle_.size()), std::memory_order_relaxed);
        lk.unlock();
        self.wait();
        lk.lock();
        if (pendingWakes_ > 0) --pendingWakes_;
    }
}

void WorkQueue::close()
{
    std::vector<Waiter*> idle;
    {
        MutexLock lk(m_);
        closed_ = true;
        idle.swap(idle_);
        idleCount_.store(0, std::memory_order_relaxed);
    }
    for (Waiter* w : idle) w->wake();
}

Advance connAdvance(Conn* c, int* status)
{
    Server* srv = c->srv;
    Phase p = c->getPhase();
    if (p == Phase::ReadHead) {
        if (c->in.size() == 0) return Advance::NeedMore;
        if (c->scanFrom == 0) {
            c->in.consume(httpSkipLeadingCrlf(c->in.begin(), c->in.size()));
            if (c->in.size() == 0) return Advance::NeedMore;
        }
        size_t headLen = 0;
        HeadScan s = httpScanHead(c->in.begin(), c->in.size(), c->scanFrom, &headLen);
        const size_t maxHead = static_cast<size_t>(srv->opts.maxHeaderBytes);
        if (s == HeadScan::Error) {
            *status = 400;
            return Advance::Error;
        }
        if (s == HeadScan::NeedMore) {
            if (c->in.size() > maxHead) {
                *status = 431;
                return Advance::Error;
            }
            return Advance::NeedMore;
        }
        if (headLen > maxHead) {
            *status = 431;
            return Advance::Error;
        }
        RequestState& rq = connTakeRequest(c);
        rq.head.assign(c->in.begin(), headLen);
        c->in.consume(headLen);
        c->scanFrom = 0;
        int st = httpParseHead(rq.head, rq.h);
        if (st != 0) {
            *status = st;
            return Advance::Error;
        }
        requestPrepare(c);
        if (rq.h.chunked) {
            rq.chunk.reset();
            c->setPhase(Phase::ReadBodyChunked);
        } else if (rq.h.hasContentLength && rq.h.contentLength > 0) {
            if (rq.h.contentLength > static_cast<uint64_t>(srv->opts.maxBodyBytes)) {
                *status = 413;
                return Advance::Error;
            }
            rq.body.resize(static_cast<size_t>(rq.h.contentLength));
            rq.bodyHave = 0;
            c->setPhase(Phase::ReadBodyLength);
        } else {
            return Advance::Complete;
        }
        p = c->getPhase();
    }
    if (!c->req) return Advance::NeedMore;
    RequestState& rq = *c->req;
    if (p == Phase::ReadBodyLength) {
        size_t take = c->in.size();
        size_t want = rq.body.size() - static_cast<size_t>(rq.bodyHave);
        if (take > want) take = want;
        if (take) {
            std::memcpy(rq.body.data() + rq.bodyHave, c->in.begin(), take);
            rq.bodyHave += take;
            c->in.consume(take);
        }
        if (rq.bodyHave == rq.body.size()) return Advance::Complete;
    } else if (p == Phase::ReadBodyChunked) {
        size_t used = 0;
        auto r =
            rq.chunk.feed(c->in.begin(), c->in.size(), &used, rq.body, static_cast<uint64_t>(srv->opts.maxBodyBytes),
                          static_cast<size_t>(srv->opts.maxHeaderBytes));
        c->in.consume(used);
        if (r == ChunkDecoder::Result::Done) return Advance::Complete;
        if (r == ChunkDecoder::Result::Error) {
            *status = 400;
            return Advance::Error;
        }
        if (r == ChunkDecoder::Result::TooLarge) {
            *status = 413;
            return Advance::Error;
        }
    } else {
        return Advance::NeedMore;
    }
    if (rq.h.expectContinue && !rq.continueSent) {
        static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
        rq.continueSent = true;
        if (!connSendNow(c, k100, sizeof k100 - 1)) {
            *status = 0;
            return Advance::Error;
        }
    }
    return Advance::NeedMore;
}

void connArm(Conn* c)
{
    bool wantOut = c->tlsWantWrite;
    if (wantOut == c->outArmed) return;
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (wantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = c;
    if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
        connClose(c);
        return;
    }
    c->outArmed = wantOut;
}

bool connServicePending(Conn* c)
{
    // The fiber that owns the connection needs no lock (as in requestProcess).
    std::unique_lock<std::mutex> lk(c->mu, std::defer_lock);
    if (!c->fiberOwned && !lk.try_lock()) return false;  // the holder looks at the flag when it lets go
    if (!c->pendingEvent.exchange(0, std::memory_order_seq_cst)) return false;
    Phase p = c->getPhase();
    if (p == Phase::AtWorker) {
        c->pendingEvent.store(1, std::memory_order_seq_cst);  // for its worker
        return false;
    }
    if (p == Phase::Dead) return false;
    connEventLocked(c);
    return c->getPhase() == Phase::AtWorker;
}

bool connAwaitNext(Conn* c)
{
    Server* srv = c->srv;
    // A fiber gives the connection back at once: its loop waits for it.
    while (!c->fiberOwned) {
        Phase p = c->getPhase();
        if (c->ssl || (p != Phase::ReadHead && p != Phase::ReadBodyLength && p != Phase::ReadBodyChunked)) break;
        if (srv->stopping.load(std::memory_order_acquire) || !srv->queue.hasIdleWorker()) break;
        int64_t left = c->deadlineMs.load(std::memory_order_relaxed) - utilMonoMs();
        if (left <= 0) break;
        if (!c->parked) {
            // Edge-triggered with no input events: the loop stays asleep
            // while this worker reads; hang-ups still reach it once.
            struct epoll_event ev;
            ev.events = EPOLLET;
            ev.data.ptr = c;
            if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) break;
            c->parked = true;
        }
        struct pollfd pfd = {c->fd, POLLIN | POLLRDHUP, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left < kAwaitNextMs ? left : kAwaitNextMs));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) c->maybeUnread = false;
            break;
        }
        if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) c->peerClosed.store(true, std::memory_order_relaxed);
        connReadAndAdvance(c);
        if (c->getPhase() == Phase::AtWorker) return true;
    }
    connRelease(c);
    return false;
}

bool connFiberWait(Conn* c, short events, int64_t timeoutMs)
{
    if (c->fd < 0) return false;
    const bool out = (events & POLLOUT) != 0 || c->outArmed;
    // Edge-triggered: the modification reports what is ready already.
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (out ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = c;
    if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
    c->outArmed = out;
    c->waiter = fiberSelf();
    c->waitEvents = ((events & POLLIN) ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u) |
        ((events & POLLOUT) ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    const uint32_t got = fiberPark(timeoutMs);
    c->waiter = nullptr;
    c->waitEvents = 0;
    return got != 0;
}

void connRelease(Conn* c)
{
    if (!c->parked) return;
    c->parked = false;
    if (c->getPhase() == Phase::Dead) return;
    // Re-arming reports input that is already waiting, so nothing that
    // came while parked is lost.
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (c->outArmed ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = c;
    if (::epoll_ctl(c->loop->epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) connClose(c);
}

void connClose(Conn* c)
{
    if (c->getPhase() == Phase::Dead) return;
    if (c->ssl) {
        SSL_set_quiet_shutdown(c->ssl, 0);
        SSL_shutdown(c->ssl);
        // Nothing of this connection may stay on the thread's error queue
        // for the next request of the thread to find.
        ERR_clear_error();
        tlsFree(c);
    }
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    c->in.release();
    connDropRequest(c);
    c->setPhase(Phase::Dead);
    c->srv->liveConns.fetch_sub(1, std::memory_order_relaxed);
    c->loop->load.fetch_sub(1, std::memory_order_relaxed);
}

RequestState& connTakeRequest(Conn* c)
{
    if (!c->req) c->req = c->loop->pools.takeRequest();
    return *c->req;
}

void connDropRequest(Conn* c)
{
    RequestState* r = c->req;
    c->req = nullptr;
    if (r) c->loop->pools.giveRequest(r);
}

void connReset(Conn* c)
{
    if (c->getPhase() == Phase::Dead) return;
    if (c->fd >= 0) {
        struct linger lg = {1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    tlsFree(c);  // no close_notify: it would mark the end as a proper one
    connClose(c);
}

void connFailRequest(Conn* c, int status)
{
    if (status > 0) {
        char msg[512];
        const char* reason = utilReasonPhrase(status);
        std::string_view date = utilHttpDate();
        char body[96];
        int bl = std::snprintf(body, sizeof body, "%d %s\n", status, reason);
        int n = std::snprintf(msg, sizeof msg,
                              "HTTP/1.1 %d %s\r\nDate: %.*s\r\nServer: Tundra\r\nContent-Type: text/plain\r\n"
                              "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                              status, reason, static_cast<int>(date.size()), date.data(), bl, body);
        if (n > 0) connSendNow(c, msg, static_cast<size_t>(n));
        if (accessLogEnabled()) {
            AccessLogEntry e;
            e.remoteAddr = c->peerAddr;
            // The request line as received, also when the head was refused
            // before it was parsed.
            std::string_view line = c->req ? std::string_view(c->req->head) : std::string_view();
            if (line.empty()) line = std::string_view(c->in.begin(), std::min<size_t>(c->in.size(), 2048));
            size_t eol = line.find_first_of("\r\n");
            if (eol != std::string_view::npos) line = line.substr(0, eol);
            e.requestLine = line.empty() ? std::string_view("-") : line;
            e.status = status;
            e.bytes = static_cast<uint64_t>(bl);
            accessLogWrite(e);
        }
    }
    if (c->ssl || status <= 0) {
        connClose(c);
        return;
    }
    connStartDrain(c, kDrainMs);
}

void connStartDrain(Conn* c, int64_t forMs)
{
    ::shutdown(c->fd, SHUT_WR);
    // Draining needs neither the request nor the input buffer.
    connDropRequest(c);
    c->in.release();
    c->scanFrom = 0;
    c->setPhase(Phase::Drain);
    c->deadlineMs.store(utilMonoMs() + forMs, std::memory_order_relaxed);
    connDrain(c);
}

bool serverBind(Server& srv, std::string& err)
{
    int loops = static_cast<int>(srv.loops.size());
    for (const auto& la : srv.opts.listens) {
        int port = la.port;
        // SO_REUSEPORT would let another process (of the same user) that
        // holds the port share it silently: a named port must be free.
        if (port != 0) {
            int probe = createListenSocket(la.addr, port, true, err);
            if (probe < 0) return false;
            ::close(probe);
        }
        for (int i = 0; i < loops; ++i) {
            int fd = createListenSocket(la.addr, port, false, err);
            if (fd < 0) return false;
            if (i == 0) port = boundPort(fd);
            auto ls = std::make_unique<Listener>();
            ls->fd = fd;
            ls->port = port;
            ls->tls = la.tls;
            srv.loops[static_cast<size_t>(i)]->listeners.push_back(std::move(ls));
        }
        srv.bound.push_back({la.addr.empty() ? "0.0.0.0" : la.addr, port, la.tls});
    }
    return true;
}

void serverStart(Server& srv)
{
    for (auto& L : srv.loops) {
        for (auto& ls : L->listeners) {
            struct epoll_event ev;
            ev.events = EPOLLIN;
            ev.data.ptr = ls.get();
            ::epoll_ctl(L->epfd, EPOLL_CTL_ADD, ls->fd, &ev);
        }
        L->thread = std::thread(loopRun, L.get());
    }
}

void serverStop(Server& srv)
{
    srv.stopping.store(true, std::memory_order_release);
    for (auto& L : srv.loops) {
        uint64_t one = 1;
        ssize_t r = ::write(L->wakefd, &one, sizeof one);
        (void)r;
    }
}

bool serverWaitIdle(Server& srv, int timeoutS)
{
    int64_t end = utilMonoMs() + static_cast<int64_t>(timeoutS) * 1000;
    while (srv.liveConns.load() > 0) {
        if (utilMonoMs() >= end) return false;
        ::usleep(10000);
    }
    return true;
}

void serverJoin(Server& srv)
{
    srv.queue.close();
    for (auto& t : srv.workers) t.join();
    for (auto& L : srv.loops)
        if (L->thread.joinable()) L->thread.join();
}

// Creates the loops (epoll, wake descriptor) and workers; called by main
// before serverBind.
bool serverCreate(Server& srv, int ioThreads, int workers, std::string& err)
{
    for (int i = 0; i < ioThreads; ++i) {
        auto L = std::make_unique<Loop>();
        L->srv = &srv;
        L->index = i;
        L->epfd = ::epoll_create1(EPOLL_CLOEXEC);
        L->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        L->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (L->epfd < 0 || L->wakefd < 0) {
            err = std::string("epoll: ") + std::strerror(errno);
            return false;
        }
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = &L->wake;
        ::epoll_ctl(L->epfd, EPOLL_CTL_ADD, L->wakefd, &ev);
        srv.loops.push_back(std::move(L));
    }
    serverAddWorkers(srv, workers);
    return true;
}

void serverAddWorkers(Server& srv, int workers)
{
    for (int i = 0; i < workers; ++i) srv.workers.emplace_back(workerRun, &srv);
}

int64_t loopNowMs(const Loop* L) { return L != nullptr && L == tCurrentLoop ? L->sched.nowMs : utilMonoMs(); }

}  // namespace tundra
