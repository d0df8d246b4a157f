// fake_invalidator: the invalidator servlet of a fake application server.
// Attached to an EsiBackend, it takes over every "POST
// /_VerdigrisEsi/esiInvalidator" and, by its mode, answers 200 with a
// chunked body (then pushes messages and decodes the replies), answers
// 404, never answers (stall), drops the connection, or answers 200 and
// then stops reading.  No gtest here: the demo and benchmarks use it too.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "esi_backend.h"
#include "invalidator.h"

namespace corvidtest {

class FakeInvalidator {
public:
    enum class Mode {
        Accept,
        NotFound,
        Stall,
        Drop,
        StopReading
    };
    explicit FakeInvalidator(EsiBackend& backend);
    ~FakeInvalidator();
    FakeInvalidator(const FakeInvalidator&) = delete;
    FakeInvalidator& operator=(const FakeInvalidator&) = delete;

    void setMode(Mode mode) { mode_ = mode; }
    cvinv::InvalidatorHub& hub() { return hub_; }
    // POST heads received at the invalidator path, in order.
    std::vector<EsiBackendRequest> heads() const;
    size_t attempts() const { return attempts_.load(); }
    // Ends stalled exchanges and open connections.
    void stop();

private:
    void serve(int fd, const EsiBackendRequest& req, std::string leftover);

    EsiBackend& backend_;
    std::atomic<Mode> mode_ {Mode::Accept};
    std::atomic<bool> stopping_ {false};
    std::atomic<size_t> attempts_ {0};
    cvinv::InvalidatorHub hub_;
};

}  // namespace corvidtest
