// fake_invalidator: the invalidator servlet of a fake application server.
#include "fake_invalidator.h"

#include <poll.h>
#include <sys/socket.h>

namespace corvidtest {

FakeInvalidator::FakeInvalidator(EsiBackend& backend) : backend_(backend)
{
    // The handler captures this, so the object must outlive the exchanges the backend hands to it.
    backend_.takeOver(cvinv::kInvalidatorPath, [this](int fd, const EsiBackendRequest& req, std::string leftover) {
        serve(fd, req, std::move(leftover));
    });
}

FakeInvalidator::~FakeInvalidator() { stop(); }

std::vector<EsiBackendRequest> FakeInvalidator::heads() const
{
    std::vector<EsiBackendRequest> out;
    for (const auto& r : backend_.requests())
        if (r.method == "POST" && r.target == cvinv::kInvalidatorPath) out.push_back(r);
    return out;
}

void FakeInvalidator::stop()
{
    // Ends stalled exchanges at their next wake-up, within about 100 ms; closing the hub deals
    // with the adopted connections.
    stopping_ = true;
    hub_.close();
}

void FakeInvalidator::serve(int fd, const EsiBackendRequest&, std::string leftover)
{
    ++attempts_;
    // The mode is read once per exchange, so setMode affects only later ones.
    switch (mode_.load()) {
    case Mode::NotFound: {
        static const char kAnswer[] =
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Invalidator: refused\r\nContent-Length: "
            "24\r\n\r\ninvalidator not deployed";
        // The - 1 leaves out the terminating NUL, and MSG_NOSIGNAL prevents SIGPIPE if the peer
        // has gone.
        send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        return;
    }
    case Mode::Drop: {
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        linger l {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
    }
    case Mode::Stall:
        // Never answers; ends when the plug-in gives up or the test stops.
        for (int i = 0; i < 600 && !stopping_; ++i) {
            // 600 waits of 100 ms cap the stall at about a minute.
            pollfd p {fd, POLLRDHUP, 0};
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        }
        return;
    case Mode::StopReading:
        hub_.adopt(fd, std::move(leftover), false);
        return;
    case Mode::Accept:
        hub_.adopt(fd, std::move(leftover), true);
        return;
    }
}

}  // namespace corvidtest
