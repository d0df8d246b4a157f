// Back-end descriptors kept registered with a loop between waits: events
// latched while nobody waits, a close that forgets them so that a new
// descriptor with the same number starts afresh, and a descriptor taken
// over by another loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tundra_fiber.h"
#include "tundra_util.h"

using namespace tundra;

namespace {

struct TestLoop {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    int wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Pollable wake {PollKind::Wake};
    Sched s;
    explicit TestLoop(int index)
    {
        struct epoll_event ev;
        ev.events = EPOLLIN;
        ev.data.ptr = &wake;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
        schedInit(s, epfd, wakefd, index);
    }
    ~TestLoop()
    {
        schedDestroy(s);
        ::close(epfd);
        ::close(wakefd);
    }
    // One round of the loop: events in, ready fibers run.
    void turn(int timeoutMs)
    {
        struct epoll_event evs[16];
        int n = ::epoll_wait(epfd, evs, 16, schedTimeoutMs(s, utilMonoMs(), timeoutMs));
        for (int i = 0; i < n; ++i) {
            if (schedIsFdTag(evs[i].data.u64)) {
                schedFdTagEvent(s, evs[i].data.u64, evs[i].events);
            } else if (static_cast<Pollable*>(evs[i].data.ptr)->kind == PollKind::FdWait) {
                schedFdEvent(static_cast<FdSlot*>(evs[i].data.ptr), evs[i].events);
            } else {
                uint64_t v;
                ssize_t r = ::read(wakefd, &v, sizeof v);
                (void)r;
            }
        }
        schedPoll(s, utilMonoMs());
        schedRun(s);
    }
    bool run(int64_t limitMs = 5000)
    {
        const int64_t end = utilMonoMs() + limitMs;
        schedRun(s);
        while (s.inFlight > 0 && utilMonoMs() < end) turn(50);
        return s.inFlight == 0;
    }
    // Runs fn on a fiber of this loop to its end.
    template <typename F> bool onFiber(F& fn)
    {
        schedSpawn(
            s, [](void* a) { (*static_cast<F*>(a))(); }, &fn);
        return run();
    }
};

class KeptRegistration : public ::testing::Test {
protected:
    void SetUp() override { schedSetKeepRegistered(true); }
    void TearDown() override { schedSetKeepRegistered(false); }
};

bool registeredWith(int epfd, int fd)
{
    struct epoll_event ev { };
    ev.events = EPOLLIN;
    // Adding fails with EEXIST only when the loop already watches it.
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        return false;
    }
    return errno == EEXIST;
}

TEST_F(KeptRegistration, EventsBetweenWaitsAreLatchedAndAHangUpIsSeen)
{
    TestLoop L(0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int first = -2, again = -2, idle = -2;
    auto readOne = [&] {
        first = fiberWaitFd(sv[0], POLLIN, 3000);
        char b;
        EXPECT_EQ(::recv(sv[0], &b, 1, 0), 1);
        // What was read is not ready any more: the next wait times out.
        again = fiberWaitFd(sv[0], POLLIN, 60);
        idle = fiberFdEvents(sv[0]);
    };
    schedSpawn(
        L.s, [](void* a) { (*static_cast<decltype(readOne)*>(a))(); }, &readOne);
    L.turn(20);
    ASSERT_EQ(::send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(L.run());
    EXPECT_TRUE(first & POLLIN) << first;
    EXPECT_EQ(again, 0);
    EXPECT_EQ(idle, 0);                          // nothing came: answered without a look at the socket
    EXPECT_TRUE(registeredWith(L.epfd, sv[0]));  // still registered after the waits

    // The peer goes while nobody waits: the loop latches it.
    ::close(sv[1]);
    L.turn(50);
    int closed = -2;
    auto look = [&] { closed = fiberFdEvents(sv[0]); };
    ASSERT_TRUE(L.onFiber(look));
    EXPECT_TRUE(closed & POLLIN) << closed;
    fiberFdClosing(sv[0]);
    ::close(sv[0]);
}

TEST_F(KeptRegistration, ANewDescriptorWithAClosedOnesNumberInheritsNothing)
{
    TestLoop L(0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int got = -2;
    auto wait = [&] { got = fiberWaitFd(sv[0], POLLIN, 3000); };
    ASSERT_EQ(::send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
    ::close(sv[1]);
    ASSERT_TRUE(L.onFiber(wait));
    ASSERT_TRUE(got & POLLIN);
    L.turn(20);  // the hang-up is latched too
    const int number = sv[0];
    fiberFdClosing(sv[0]);
    ::close(sv[0]);

    int nv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, nv), 0);
    if (nv[0] != number) std::swap(nv[0], nv[1]);
    ASSERT_EQ(nv[0], number) << "the kernel gave the number to neither end";
    int latched = -2, fresh = -2;
    auto reuse = [&] {
        latched = fiberFdEvents(nv[0]);
        fresh = fiberWaitFd(nv[0], POLLIN, 60);
    };
    ASSERT_TRUE(L.onFiber(reuse));
    EXPECT_EQ(latched, -1);  // not watched yet: the caller must look itself
    EXPECT_EQ(fresh, 0);     // silent socket: no readiness of the old one
    fiberFdClosing(nv[0]);
    ::close(nv[0]);
    ::close(nv[1]);
}

TEST_F(KeptRegistration, ADescriptorMovesToTheLoopThatWaitsOnIt)
{
    TestLoop a(0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int onA = -2;
    auto waitA = [&] { onA = fiberWaitFd(sv[0], POLLOUT, 1000); };
    ASSERT_TRUE(a.onFiber(waitA));
    ASSERT_TRUE(onA & POLLOUT);
    ASSERT_TRUE(registeredWith(a.epfd, sv[0]));

    // Loop b lives on its own thread, as a loop that stole the connection.
    int onB = -2;
    bool onBsEpoll = false;
    std::thread tb([&] {
        TestLoop b(1);
        auto waitB = [&] { onB = fiberWaitFd(sv[0], POLLIN, 3000); };
        schedSpawn(
            b.s, [](void* p) { (*static_cast<decltype(waitB)*>(p))(); }, &waitB);
        b.run();
        onBsEpoll = registeredWith(b.epfd, sv[0]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::send(sv[1], "y", 1, MSG_NOSIGNAL), 1);
    tb.join();
    EXPECT_TRUE(onB & POLLIN) << onB;
    EXPECT_TRUE(onBsEpoll);
    EXPECT_FALSE(registeredWith(a.epfd, sv[0]));
    int onAAgain = -2;
    auto lookA = [&] { onAAgain = fiberFdEvents(sv[0]); };
    ASSERT_TRUE(a.onFiber(lookA));
    EXPECT_EQ(onAAgain, -1);  // loop a no longer answers for it
    fiberFdClosing(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
