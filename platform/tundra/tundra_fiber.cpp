// The fiber scheduler of an event loop: worker fibers on mmap'd stacks
// with a guard page, reused from a free list; a ready queue; a timer heap
// that bounds the loop's epoll_wait; one-shot epoll registrations for the
// back-end descriptors that fibers wait on; helper threads for blocking
// work.  Stack switches are announced to the sanitizers.
#include "tundra_fiber.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "tundra_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TUNDRA_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TUNDRA_TSAN 1
#endif

namespace ctx = boost::context;

namespace tundra {

struct Fiber {
    Sched* sched = nullptr;
    ctx::fiber context;         // the fiber's own context while it is not running
    void* stackBase = nullptr;  // lowest usable byte
    size_t stackSize = 0;
    FiberTask task = nullptr;
    void* arg = nullptr;
    bool exit = false;     // end instead of waiting for the next task
    bool parked = false;   // waiting in fiberPark
    uint32_t woke = 0;     // events it was woken with
    int64_t timerAt = 0;   // deadline while in the timer heap
    long timerIndex = -1;  // place in the timer heap, -1 when not in it
    void* fakeStack = nullptr;
    void* tsanFiber = nullptr;
};

namespace {

thread_local Fiber* current = nullptr;

std::atomic<bool> keepRegistered {false};

// Which loop's registration of each descriptor is the live one:
// (generation << 16) | (loop index + 1), loop part 0 when no loop has it.
// Chunks are made on first use and never freed, so a look needs no lock.
constexpr size_t kOwnerChunk = 4096;
constexpr size_t kOwnerChunks = 256;  // descriptors below 1M; higher ones wait one-shot
constexpr int kMaxLoops = 1024;
std::atomic<std::atomic<uint64_t>*> ownerChunks[kOwnerChunks];
std::atomic<uint32_t> nextGen {0};
std::atomic<int> loopEpfd[kMaxLoops];  // each loop's epoll, for taking a descriptor over

// A request that runs this long without parking holds up its whole loop.
constexpr int64_t kStallMs = 100;
// Idle workers kept with their stacks; more are ended.
constexpr size_t kMaxIdle = 256;

size_t pageSize()
{
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// Stacks: mmap'd, with an inaccessible page below so that an overflow
// faults instead of overwriting the neighbour.
struct GuardedStack {
    size_t size;
    void** base;  // where the usable stack's lowest byte is recorded
    ctx::stack_context allocate()
    {
        const size_t total = size + pageSize();
        void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, pageSize(), PROT_NONE);
        ctx::stack_context sc;
        sc.size = size;
        sc.sp = static_cast<char*>(base) + total;
        *this->base = static_cast<char*>(base) + pageSize();
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept
    {
        void* base = static_cast<char*>(sc.sp) - sc.size - pageSize();
        ::munmap(base, sc.size + pageSize());
    }
};

ctx::fiber& mainOf(Sched& s) { return *static_cast<ctx::fiber*>(s.mainCtx); }

// Fiber side of a switch back to the loop.
void switchToLoop(Fiber* f, [[maybe_unused]] bool ending)
{
    Sched& s = *f->sched;
#ifdef TUNDRA_TSAN
    __tsan_switch_to_fiber(s.tsanMain, 0);
#endif
#ifdef TUNDRA_ASAN
    __sanitizer_start_switch_fiber(ending ? nullptr : &f->fakeStack, s.mainStackBottom, s.mainStackSize);
#endif
    if (ending) return;  // the caller returns the loop's context
    mainOf(s) = std::move(mainOf(s)).resume();
#ifdef TUNDRA_ASAN
    __sanitizer_finish_switch_fiber(f->fakeStack, &s.mainStackBottom, &s.mainStackSize);
#endif
}

// Loop side: runs f until it parks, yields or ends.
void switchToFiber([[maybe_unused]] Sched& s, Fiber* f)
{
    current = f;
#ifdef TUNDRA_TSAN
    __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
#ifdef TUNDRA_ASAN
    __sanitizer_start_switch_fiber(&s.mainFakeStack, f->stackBase, f->stackSize);
#endif
    f->context = std::move(f->context).resume();
#ifdef TUNDRA_ASAN
    __sanitizer_finish_switch_fiber(s.mainFakeStack, nullptr, nullptr);
#endif
    current = nullptr;
}

// The body of a worker fiber: runs tasks until told to end.
ctx::fiber workerMain(Fiber* f, ctx::fiber&& loop)
{
    Sched& s = *f->sched;
    mainOf(s) = std::move(loop);
#ifdef TUNDRA_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &s.mainStackBottom, &s.mainStackSize);
#endif
    while (!f->exit) {
        if (f->task != nullptr) {
            FiberTask task = f->task;
            f->task = nullptr;
            try {
                task(f->arg);
            } catch (const ctx::detail::forced_unwind&) {
                throw;  // the fiber itself is being unwound
            } catch (...) {
                // A task never lets an exception out; nothing to unwind into.
            }
            --s.inFlight;
            if (s.idle.size() >= kMaxIdle) break;
            s.idle.push_back(f);
        }
        switchToLoop(f, false);
    }
    s.finished.push_back(f);
    switchToLoop(f, true);
    return std::move(mainOf(s));
}

Fiber* newFiber(Sched& s)
{
    auto* f = new (std::nothrow) Fiber;
    if (f == nullptr) return nullptr;
    f->sched = &s;
    GuardedStack alloc {s.stackBytes, &f->stackBase};
    try {
        f->context =
            ctx::fiber(std::allocator_arg, alloc, [f](ctx::fiber&& loop) { return workerMain(f, std::move(loop)); });
    } catch (...) {
        delete f;
        return nullptr;
    }
    // The sanitizers are told of the whole mapping above the guard page.
    f->stackSize = s.stackBytes;
#ifdef TUNDRA_TSAN
    f->tsanFiber = __tsan_create_fiber(0);
#endif
    ++s.created;
    return f;
}

// The timer heap, indexed: each fiber knows its place, so a wake removes
// its deadline at once and the heap holds only parked fibers.
void heapSet(Sched& s, size_t i, Fiber* f)
{
    s.timers[i] = f;
    f->timerIndex = static_cast<long>(i);
}

void heapUp(Sched& s, size_t i)
{
    Fiber* f = s.timers[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (s.timers[parent]->timerAt <= f->timerAt) break;
        heapSet(s, i, s.timers[parent]);
        i = parent;
    }
    heapSet(s, i, f);
}

void heapDown(Sched& s, size_t i)
{
    const size_t n = s.timers.size();
    Fiber* f = s.timers[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && s.timers[child + 1]->timerAt < s.timers[child]->timerAt) ++child;
        if (s.timers[child]->timerAt >= f->timerAt) break;
        heapSet(s, i, s.timers[child]);
        i = child;
    }
    heapSet(s, i, f);
}

void timerAdd(Sched& s, Fiber* f, int64_t at)
{
    f->timerAt = at;
    s.timers.push_back(f);
    heapUp(s, s.timers.size() - 1);
}

void timerRemove(Sched& s, Fiber* f)
{
    if (f->timerIndex < 0) return;
    const size_t i = static_cast<size_t>(f->timerIndex);
    f->timerIndex = -1;
    Fiber* last = s.timers.back();
    s.timers.pop_back();
    if (last == f) return;
    s.timers[i] = last;
    last->timerIndex = static_cast<long>(i);
    heapDown(s, i);
    heapUp(s, static_cast<size_t>(last->timerIndex));
}

void freeFinished(Sched& s)
{
    for (Fiber* f : s.finished) {
#ifdef TUNDRA_TSAN
        __tsan_destroy_fiber(f->tsanFiber);
#endif
        delete f;
    }
    s.finished.clear();
}

FdSlot* slotFor(Sched& s, int fd)
{
    if (fd < 0) return nullptr;
    if (static_cast<size_t>(fd) >= s.slots.size()) s.slots.resize(static_cast<size_t>(fd) + 64);
    auto& p = s.slots[static_cast<size_t>(fd)];
    if (!p) {
        p = std::make_unique<FdSlot>();
        p->fd = fd;
    }
    return p.get();
}

int pollOnce(int fd, int events, long timeoutMs)
{
    struct pollfd p = {fd, static_cast<short>(events), 0};
    int ms = timeoutMs < 0 ? -1 : (timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs));
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r > 0) return p.revents != 0 ? p.revents : events;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

size_t stackBytesFromEnv()
{
#ifdef TUNDRA_ASAN
    size_t kb = 1024;  // instrumented frames are several times larger
#else
    size_t kb = 256;
#endif
    if (const char* e = std::getenv("TUNDRA_FIBER_STACK_KB")) {
        long v = std::strtol(e, nullptr, 10);
        if (v >= 64 && v <= 65536) kb = static_cast<size_t>(v);
    }
    return kb * 1024;
}

}  // namespace

void schedInit(Sched& s, int epfd, int wakefd, int index)
{
    if (index >= 0 && index < kMaxLoops) loopEpfd[index].store(epfd, std::memory_order_release);
    s.epfd = epfd;
    s.wakefd = wakefd;
    s.index = index;
    s.stackBytes = stackBytesFromEnv();
    s.nowMs = utilMonoMs();
    s.mainCtx = new ctx::fiber;
#ifdef TUNDRA_TSAN
    s.tsanMain = __tsan_get_current_fiber();
#endif
}

namespace {

// How deep a fiber's stack was ever used: the resident pages from the
// lowest one touched up to the top (a fresh mapping has none).
size_t stackHighWater(const Fiber* f)
{
    const size_t page = pageSize();
    const size_t pages = f->stackSize / page;
    std::vector<unsigned char> vec(pages);
    if (f->stackBase == nullptr || ::mincore(f->stackBase, f->stackSize, vec.data()) != 0) return 0;
    for (size_t i = 0; i < pages; ++i)
        if (vec[i] & 1) return (pages - i) * page;
    return 0;
}

}  // namespace

void schedDestroy(Sched& s)
{
    // The fiber of a RunBlocking job can run on and end before its helper
    // has written to wakefd; that write must not meet a closed (or reused)
    // descriptor.  The helper is past its work by then: this is brief.
    while (s.helpersSignalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    // TUNDRA_FIBER_STACK_REPORT=1: the deepest stack use of the loop's
    // fibers, for sizing the stacks.
    if (const char* r = std::getenv("TUNDRA_FIBER_STACK_REPORT"); r && *r == '1' && !s.idle.empty()) {
        size_t most = 0;
        for (const Fiber* f : s.idle) most = std::max(most, stackHighWater(f));
        std::fprintf(stderr, "tundra: loop %d: fiber stack high-water %zu KiB of %zu KiB (%zu fibers)\n", s.index,
                     most / 1024, s.stackBytes / 1024, s.created);
    }
    // Idle workers end their loop and return; their stacks go with them.
    std::vector<Fiber*> idle;
    idle.swap(s.idle);
    for (Fiber* f : idle) {
        f->exit = true;
        switchToFiber(s, f);
    }
    freeFinished(s);
    delete static_cast<ctx::fiber*>(s.mainCtx);
    s.mainCtx = nullptr;
    // Its epoll goes with it: nobody may take a descriptor over from it.
    if (s.index >= 0 && s.index < kMaxLoops) loopEpfd[s.index].store(-1, std::memory_order_release);
}

void schedSpawn(Sched& s, FiberTask task, void* arg)
{
    Fiber* f = nullptr;
    if (!s.idle.empty()) {
        f = s.idle.back();
        s.idle.pop_back();
    } else {
        f = newFiber(s);
    }
    if (f == nullptr) {
        // No memory for a stack: the task runs here, on the loop.
        task(arg);
        return;
    }
    f->task = task;
    f->arg = arg;
    ++s.inFlight;
    s.ready.push_back(f);
}

void schedRun(Sched& s)
{
    size_t n = s.ready.size();
    while (n-- > 0 && !s.ready.empty()) {
        Fiber* f = s.ready.front();
        s.ready.pop_front();
        // One clock read per turn: its end is the next one's start.
        const int64_t start = s.nowMs;
        switchToFiber(s, f);
        s.nowMs = utilMonoMs();
        const int64_t ran = s.nowMs - start;
        if (ran > kStallMs) {
            std::fprintf(stderr, "tundra: loop %d: a request ran %lld ms without waiting or yielding\n", s.index,
                         static_cast<long long>(ran));
            std::fflush(stderr);
        }
    }
    if (!s.finished.empty()) freeFinished(s);
}

void schedPoll(Sched& s, int64_t nowMs)
{
    s.nowMs = nowMs;
    while (!s.timers.empty() && s.timers.front()->timerAt <= nowMs) fiberWake(s.timers.front(), 0);
    if (s.remotePending.load(std::memory_order_acquire)) {
        std::vector<Fiber*> woken;
        {
            std::lock_guard<std::mutex> lk(s.remoteMu);
            woken.swap(s.remote);
            s.remotePending.store(false, std::memory_order_relaxed);
        }
        for (Fiber* f : woken) fiberWake(f, 1);
    }
}

int schedTimeoutMs(Sched& s, int64_t nowMs, int maxMs)
{
    if (!s.ready.empty() || s.remotePending.load(std::memory_order_acquire)) return 0;
    if (s.timers.empty()) return maxMs;
    int64_t left = s.timers.front()->timerAt - nowMs;
    if (left <= 0) return 0;
    return left < maxMs ? static_cast<int>(left) : maxMs;
}

void schedFdEvent(FdSlot* slot, uint32_t events)
{
    if (slot->waiter != nullptr) fiberWake(slot->waiter, events);
}

Sched* fiberSched() { return current != nullptr ? current->sched : nullptr; }
Fiber* fiberSelf() { return current; }

uint32_t fiberPark(int64_t timeoutMs)
{
    Fiber* f = current;
    if (f == nullptr) return 0;
    Sched& s = *f->sched;
    f->parked = true;
    f->woke = 0;
    if (timeoutMs >= 0) timerAdd(s, f, s.nowMs + timeoutMs);
    switchToLoop(f, false);
    return f->woke;
}

void fiberWake(Fiber* f, uint32_t events)
{
    if (f == nullptr || !f->parked) return;
    f->parked = false;
    f->woke = events;
    timerRemove(*f->sched, f);
    f->sched->ready.push_back(f);
}

namespace {

std::atomic<uint64_t>* ownerOf(int fd, bool create)
{
    if (fd < 0) return nullptr;
    const size_t c = static_cast<size_t>(fd) / kOwnerChunk;
    if (c >= kOwnerChunks) return nullptr;
    std::atomic<uint64_t>* chunk = ownerChunks[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        if (!create) return nullptr;
        auto* fresh = new (std::nothrow) std::atomic<uint64_t>[kOwnerChunk];
        if (fresh == nullptr) return nullptr;
        for (size_t i = 0; i < kOwnerChunk; ++i) fresh[i].store(0, std::memory_order_relaxed);
        if (ownerChunks[c].compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh;  // another thread made it first
    }
    return &chunk[static_cast<size_t>(fd) % kOwnerChunk];
}

uint32_t newGen()
{
    uint32_t g;
    do g = nextGen.fetch_add(1, std::memory_order_relaxed) + 1;
    while (g == 0);
    return g;
}

uint64_t ownerTag(uint32_t gen, int loop)
{
    return (static_cast<uint64_t>(gen) << 16) | static_cast<uint64_t>(loop + 1);
}

// True when this loop's registration of fd is the live one.
bool ownsFd(const Sched& s, const FdSlot* slot, std::atomic<uint64_t>* owner)
{
    return slot->gen != 0 && owner->load(std::memory_order_acquire) == ownerTag(slot->gen, s.index);
}

// Registers fd with this loop for good (edge-triggered, every event),
// taking it from the loop that had it; false when epoll cannot watch it.
bool takeFd(Sched& s, FdSlot* slot, std::atomic<uint64_t>* owner)
{
    const uint64_t was = owner->load(std::memory_order_acquire);
    const int prevLoop = static_cast<int>(was & 0xffff) - 1;
    const uint32_t gen = newGen();
    // The old generation dies first: events that loop still holds are dropped.
    owner->store(ownerTag(gen, s.index), std::memory_order_release);
    if (prevLoop >= 0 && prevLoop != s.index && prevLoop < kMaxLoops) {
        const int other = loopEpfd[prevLoop].load(std::memory_order_acquire);
        if (other >= 0) ::epoll_ctl(other, EPOLL_CTL_DEL, slot->fd, nullptr);
    }
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 =
        (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(static_cast<uint32_t>(slot->fd)) << 1) | 1u;
    // Registering reports the readiness that is there already.
    if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, slot->fd, &ev) != 0 &&
        (errno != EEXIST || ::epoll_ctl(s.epfd, EPOLL_CTL_MOD, slot->fd, &ev) != 0)) {
        owner->store(ownerTag(gen, -1), std::memory_order_release);
        slot->gen = 0;
        return false;
    }
    slot->gen = gen;
    slot->latched = 0;
    return true;
}

// epoll's bits as poll's: a hang-up of the peer reads as readable.
int pollBits(uint32_t got)
{
    int r = static_cast<int>(got & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
    if (got & EPOLLRDHUP) r |= POLLIN;
    return r;
}

uint32_t epollWants(int events)
{
    return ((events & POLLIN) ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u) |
        ((events & POLLOUT) ? static_cast<uint32_t>(EPOLLOUT) : 0u);
}

// A wait on a kept registration: latched events answer at once, else the
// fiber parks until the loop sees one.  Readiness and hang-ups that are
// not taken stay latched: a hang-up stays true, and readiness that was
// taken returns with the next edge.
int keptWait(Sched& s, int fd, int events, long timeoutMs, bool* handled)
{
    *handled = false;
    std::atomic<uint64_t>* owner = ownerOf(fd, true);
    if (owner == nullptr) return 0;
    FdSlot* slot = slotFor(s, fd);
    if (slot == nullptr) return 0;
    if (!ownsFd(s, slot, owner) && !takeFd(s, slot, owner)) return 0;
    *handled = true;
    const uint32_t wants = epollWants(events);
    const uint32_t ready = slot->latched & (wants | EPOLLERR | EPOLLHUP);
    if (ready != 0) {
        slot->latched &= ~(wants & (EPOLLIN | EPOLLOUT));
        return pollBits(ready);
    }
    slot->waiter = current;
    slot->waitMask = wants;
    const uint32_t got = fiberPark(timeoutMs);
    slot->waiter = nullptr;
    slot->waitMask = 0;
    if (got == 0) return 0;
    const int r = pollBits(got & (wants | EPOLLERR | EPOLLHUP));
    return r != 0 ? r : events;
}

}  // namespace

void schedSetKeepRegistered(bool on) { keepRegistered.store(on, std::memory_order_release); }
bool schedKeepRegistered() { return keepRegistered.load(std::memory_order_acquire); }

void schedFdTagEvent(Sched& s, uint64_t data, uint32_t events)
{
    const int fd = static_cast<int>((data >> 1) & 0x7fffffffu);
    const uint32_t gen = static_cast<uint32_t>(data >> 32);
    if (static_cast<size_t>(fd) >= s.slots.size()) return;
    FdSlot* slot = s.slots[static_cast<size_t>(fd)].get();
    // An event of an earlier generation (closed, or moved to another loop
    // since the event was fetched) belongs to nobody.
    if (slot == nullptr || slot->gen != gen) return;
    slot->latched |= events;
    if (slot->waiter != nullptr && (events & (slot->waitMask | EPOLLERR | EPOLLHUP)) != 0) {
        slot->latched &= ~(slot->waitMask & (EPOLLIN | EPOLLOUT));
        fiberWake(slot->waiter, events);
    }
}

int fiberFdEvents(int fd)
{
    Sched* s = fiberSched();
    if (s == nullptr || !schedKeepRegistered()) return -1;
    std::atomic<uint64_t>* owner = ownerOf(fd, false);
    if (owner == nullptr || static_cast<size_t>(fd) >= s->slots.size()) return -1;
    FdSlot* slot = s->slots[static_cast<size_t>(fd)].get();
    if (slot == nullptr || !ownsFd(*s, slot, owner)) return -1;
    const uint32_t ready = slot->latched & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP);
    slot->latched &= ~static_cast<uint32_t>(EPOLLIN);
    return pollBits(ready) & (POLLIN | POLLERR | POLLHUP);
}

void fiberFdClosing(int fd)
{
    std::atomic<uint64_t>* owner = ownerOf(fd, false);
    if (owner == nullptr || owner->load(std::memory_order_acquire) == 0) return;
    // No loop owns the next descriptor with this number; the kernel drops
    // the registration itself when the descriptor closes.
    owner->store(ownerTag(newGen(), -1), std::memory_order_release);
}

int fiberWaitFd(int fd, int events, long timeoutMs)
{
    Sched* s = fiberSched();
    if (s == nullptr || timeoutMs == 0) return pollOnce(fd, events, timeoutMs);
    if (schedKeepRegistered()) {
        bool handled = false;
        const int r = keptWait(*s, fd, events, timeoutMs, &handled);
        if (handled) return r;
        // Not a descriptor epoll can watch: wait the plain way.
        return pollOnce(fd, events, timeoutMs);
    }
    FdSlot* slot = slotFor(*s, fd);
    if (slot == nullptr) {
        errno = EBADF;
        return -1;
    }
    // One-shot: armed for this wait only; arming reports readiness that
    // is already there, so nothing that came before is missed.
    struct epoll_event ev;
    ev.events = EPOLLONESHOT | EPOLLRDHUP | ((events & POLLIN) ? static_cast<uint32_t>(EPOLLIN) : 0u) |
        ((events & POLLOUT) ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = slot;
    if (::epoll_ctl(s->epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
        if (errno != ENOENT || ::epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            // Not a descriptor epoll can watch: wait the plain way.
            return pollOnce(fd, events, timeoutMs);
        }
    }
    slot->waiter = current;
    uint32_t got = fiberPark(timeoutMs);
    slot->waiter = nullptr;
    if (got == 0) return 0;
    // epoll's bits have poll's values; a hang-up reads as readable.
    int r = static_cast<int>(got & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
    if (got & EPOLLRDHUP) r |= POLLIN;
    return r != 0 ? r : events;
}

namespace {

struct BlockingJob {
    int (*fn)(void*);
    void* arg;
    int result = -1;
    Fiber* fiber;
    Sched* sched;
};

}  // namespace

int fiberRunBlocking(int (*fn)(void*), void* arg)
{
    if (fn == nullptr) return -1;
    Sched* s = fiberSched();
    if (s == nullptr) return fn(arg);
    BlockingJob job {fn, arg, -1, current, s};
    s->helpersSignalling.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread([&job] {
            job.result = job.fn(job.arg);
            // The job lives on the fiber's stack: nothing of it is touched
            // once the fiber may run again.
            Sched* sc = job.sched;
            const int wakefd = sc->wakefd;
            {
                std::lock_guard<std::mutex> lk(sc->remoteMu);
                sc->remote.push_back(job.fiber);
                sc->remotePending.store(true, std::memory_order_release);
            }
            uint64_t one = 1;
            ssize_t w = ::write(wakefd, &one, sizeof one);
            (void)w;
            // The last touch of the loop: it may be torn down from here on.
            sc->helpersSignalling.fetch_sub(1, std::memory_order_release);
        }).detach();
    } catch (...) {
        s->helpersSignalling.fetch_sub(1, std::memory_order_relaxed);
        return fn(arg);  // no thread to be had: run it here
    }
    // Nothing else knows this fiber while it waits: no descriptor, no timer.
    fiberPark(-1);
    return job.result;
}

void fiberYield()
{
    Fiber* f = current;
    if (f == nullptr) return;
    // Behind every fiber that is ready now, and after the loop has looked
    // at its descriptors once more.
    f->sched->ready.push_back(f);
    switchToLoop(f, false);
}

}  // namespace tundra
