// The fiber scheduler of an event loop, driven by a small loop of its
// own: deadlines wake fibers in order and leave the heap when a fiber is
// woken otherwise, descriptor waits park until the socket is ready,
// blocking work runs on a helper thread, a yield lets the others run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tundra_fiber.h"
#include "tundra_util.h"

using namespace tundra;

namespace {

// One loop: epoll, a wake descriptor and the scheduler, run until every
// fiber is done (bounded).
struct TestLoop {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    int wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Pollable wake {PollKind::Wake};
    Sched s;
    TestLoop()
    {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = &wake;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
        schedInit(s, epfd, wakefd, 0);
    }
    ~TestLoop()
    {
        schedDestroy(s);
        ::close(epfd);
        ::close(wakefd);
    }
    bool run(int64_t limitMs = 5000)
    {
        const int64_t end = utilMonoMs() + limitMs;
        schedRun(s);
        while (s.inFlight > 0 && utilMonoMs() < end) {
            struct epoll_event evs[16];
            int n = ::epoll_wait(epfd, evs, 16, schedTimeoutMs(s, utilMonoMs(), 100));
            for (int i = 0; i < n; ++i) {
                auto* p = static_cast<Pollable*>(evs[i].data.ptr);
                if (p->kind == PollKind::FdWait) {
                    schedFdEvent(reinterpret_cast<FdSlot*>(p), evs[i].events);
                } else {
                    uint64_t v;
                    ssize_t r = ::read(wakefd, &v, sizeof v);
                    (void)r;
                }
            }
            schedPoll(s, utilMonoMs());
            schedRun(s);
        }
        return s.inFlight == 0;
    }
};

struct Sleeper {
    int64_t ms;
    std::vector<int64_t>* order;
};

TEST(TundraFiber, DeadlinesWakeInOrderAndLeaveTheHeapOnAnEarlierWake)
{
    TestLoop L;
    std::vector<int64_t> order;
    std::vector<Sleeper> sleepers;
    // Deadlines 50 ms apart or more, so that a slow turn of the loop (a
    // loaded machine, a sanitizer) cannot reorder fibers parked in one turn.
    for (int64_t ms : {600, 150, 450, 0, 300, 300, 50}) sleepers.push_back({ms, &order});
    for (auto& sl : sleepers)
        schedSpawn(
            L.s,
            [](void* a) {
                auto* sl = static_cast<Sleeper*>(a);
                EXPECT_EQ(fiberPark(sl->ms), 0u);  // a time-out
                sl->order->push_back(sl->ms);
            },
            &sl);
    // One that waits long but is woken by another fiber first: its deadline
    // must not stay behind.
    static Fiber* longWaiter = nullptr;
    schedSpawn(
        L.s,
        [](void*) {
            longWaiter = fiberSelf();
            EXPECT_EQ(fiberPark(60000), 7u);
        },
        nullptr);
    schedSpawn(
        L.s, [](void*) { fiberWake(longWaiter, 7); }, nullptr);
    ASSERT_TRUE(L.run());
    EXPECT_EQ(order, (std::vector<int64_t> {0, 50, 150, 300, 300, 450, 600}));
    EXPECT_TRUE(L.s.timers.empty());
    EXPECT_GE(L.s.idle.size(), 1u);  // finished fibers keep their stacks for reuse
}

TEST(TundraFiber, DescriptorWaitsParkUntilReadyOrTimeOut)
{
    TestLoop L;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    struct Case {
        int fd;
        int result = -2;
        int64_t tookMs = 0;
    } readable {sv[0]}, timedOut {sv[0]}, writable {sv[1]};
    schedSpawn(
        L.s,
        [](void* a) {
            auto* c = static_cast<Case*>(a);
            int64_t t0 = utilMonoMs();
            c->result = fiberWaitFd(c->fd, POLLIN, 3000);
            c->tookMs = utilMonoMs() - t0;
        },
        &readable);
    ASSERT_TRUE(L.run(50) == false);  // parked: nothing to read yet
    ASSERT_EQ(::send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(L.run());
    EXPECT_TRUE(readable.result & POLLIN) << readable.result;
    char b;
    ASSERT_EQ(::recv(sv[0], &b, 1, 0), 1);
    // The same descriptor again: nothing comes, the wait times out.
    schedSpawn(
        L.s,
        [](void* a) {
            auto* c = static_cast<Case*>(a);
            c->result = fiberWaitFd(c->fd, POLLIN, 80);
        },
        &timedOut);
    schedSpawn(
        L.s,
        [](void* a) {
            auto* c = static_cast<Case*>(a);
            c->result = fiberWaitFd(c->fd, POLLOUT, -1);
        },
        &writable);
    ASSERT_TRUE(L.run());
    EXPECT_EQ(timedOut.result, 0);
    EXPECT_TRUE(writable.result & POLLOUT) << writable.result;
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TundraFiber, BlockingWorkRunsElsewhereWhileOthersGoOn)
{
    TestLoop L;
    struct State {
        std::thread::id loopThread = std::this_thread::get_id();
        std::thread::id ranOn;
        int result = 0;
        int yields = 0;
        bool blockingDone = false;
        int yieldsBeforeDone = -1;
    } st;
    schedSpawn(
        L.s,
        [](void* a) {
            auto* st = static_cast<State*>(a);
            st->result = fiberRunBlocking(
                [](void* a2) {
                    auto* st2 = static_cast<State*>(a2);
                    st2->ranOn = std::this_thread::get_id();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return 42;
                },
                st);
            st->blockingDone = true;
        },
        &st);
    schedSpawn(
        L.s,
        [](void* a) {
            auto* st = static_cast<State*>(a);
            for (int i = 0; i < 5; ++i) {
                ++st->yields;
                fiberYield();
            }
            st->yieldsBeforeDone = st->blockingDone ? -1 : st->yields;
        },
        &st);
    ASSERT_TRUE(L.run());
    EXPECT_EQ(st.result, 42);
    EXPECT_NE(st.ranOn, st.loopThread);
    EXPECT_EQ(st.yieldsBeforeDone, 5);  // the yielding fiber finished while the other waited
    // Off a fiber everything happens in place.
    EXPECT_EQ(fiberRunBlocking([](void*) { return 7; }, nullptr), 7);
    EXPECT_EQ(fiberSched(), nullptr);
}

}  // namespace
