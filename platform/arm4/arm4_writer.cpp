// arm4_writer: the agent's buffered JSON line writer.  A request thread
// copies the record of a finished transaction into its own ring (a short
// copy under a lock that only the writer thread shares); one writer
// thread, started with the first record, formats the records as JSON
// lines and moves them to the file every 100 ms or as soon as 64 KiB are
// waiting.  A full ring drops records rather than making a request wait on
// the disk.  The file is opened again when it was moved or removed (log
// rotation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "arm4_internal.h"

namespace arm4 {

namespace {

constexpr size_t kWakeBytes = 64 * 1024;
constexpr size_t kLanes = 32;
// A lane that holds this much wakes the writer thread before its period
// ends.  Each lane counts its own bytes, so that a request thread writes
// no line that other threads write too.
constexpr size_t kLaneWakeBytes = kWakeBytes / 4;
constexpr size_t kMaxBufferedBytes = 32 * 1024 * 1024;  // over all lanes
constexpr size_t kLaneBytes = kMaxBufferedBytes / kLanes;
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr auto kReopenCheck = std::chrono::seconds(1);

// Each request thread has a lane of its own while there are no more
// threads than lanes; past that, threads share lanes.
struct alignas(64) Lane {
    BriefLock mu;  // guards the fields below
    RecordRing ring {kLaneBytes};
    uint64_t putSeq = 0;
    uint64_t dropped = 0;
    size_t waiting = 0;  // bytes put since the writer last took the lane
};

// The thread's lane number plus one; 0 until it has one.  In the static
// TLS block: cheap from a shared library.
thread_local size_t laneOfThread __attribute__((tls_model("initial-exec"))) = 0;

size_t myLane()
{
    if (laneOfThread != 0) return laneOfThread - 1;
    static std::atomic<size_t> next {0};
    laneOfThread = next.fetch_add(1, std::memory_order_relaxed) % kLanes + 1;
    return laneOfThread - 1;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC in microseconds; set at load and
// kept current by the writer thread, so that a transaction's start needs
// no second clock.
std::atomic<int64_t> wallOffsetUs {0};

void refreshWallOffset()
{
    const int64_t mono = monoNanos() / 1000;
    wallOffsetUs.store(wallMicros() - mono, std::memory_order_relaxed);
}

class Writer {
public:
    Writer()
    {
        const char* p = getenv(ARM4_FILE_ENV);
        if (p != nullptr && *p != '\0') path_ = p;
    }
    ~Writer() { shutdown(); }

    bool enabled() const { return !path_.empty(); }

    void put(RecordHead& head, const Piece* pieces, size_t count)
    {
        if (path_.empty() || stopping_.load(std::memory_order_acquire)) return;
        if (!started_.load(std::memory_order_acquire)) start();
        Lane& lane = lanes_[myLane()];
        bool wake;
        {
            std::lock_guard<BriefLock> g(lane.mu);
            if (!lane.ring.put(head, pieces, count)) {
                ++lane.dropped;
                return;
            }
            ++lane.putSeq;
            lane.waiting += head.size;
            wake = lane.waiting >= kLaneWakeBytes;
        }
        if (wake && !woken_.load(std::memory_order_relaxed) && !woken_.exchange(true)) cv_.notify_one();
    }

    bool flush(int timeoutMs)
    {
        if (path_.empty() || !started_.load(std::memory_order_acquire)) return true;
        uint64_t target[kLanes];
        for (size_t i = 0; i < kLanes; ++i) {
            std::lock_guard<BriefLock> g(lanes_[i].mu);
            target[i] = lanes_[i].putSeq;
        }
        std::unique_lock<std::mutex> g(ctl_);
        woken_.store(true);
        cv_.notify_one();
        return done_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            if (finished_) return true;
            for (size_t i = 0; i < kLanes; ++i)
                if (writtenSeq_[i] < target[i]) return false;
            return true;
        });
    }

private:
    void start()
    {
        std::lock_guard<std::mutex> g(ctl_);
        if (started_.load(std::memory_order_relaxed)) return;
        thread_ = std::thread([this] { run(); });
        started_.store(true, std::memory_order_release);
    }

    void shutdown()
    {
        {
            std::lock_guard<std::mutex> g(ctl_);
            if (!started_.load()) return;
            stopping_.store(true);
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void openFile()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd_ < 0 && !openErrorShown_) {
            openErrorShown_ = true;
            fprintf(stderr, "libarm4: cannot open %s: %s\n", path_.c_str(), strerror(errno));
        }
        lastCheck_ = std::chrono::steady_clock::now();
    }

    // Opens the file again when the name no longer leads to the open file.
    void checkRotation()
    {
        auto now = std::chrono::steady_clock::now();
        if (fd_ >= 0 && now - lastCheck_ < kReopenCheck) return;
        lastCheck_ = now;
        struct stat byName, byFd;
        if (fd_ < 0 || stat(path_.c_str(), &byName) != 0 || fstat(fd_, &byFd) != 0 || byName.st_ino != byFd.st_ino ||
            byName.st_dev != byFd.st_dev)
            openFile();
    }

    void writeAll(const LineBuffer& data)
    {
        if (fd_ < 0) return;
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fd_, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!writeErrorShown_) {
                    writeErrorShown_ = true;
                    fprintf(stderr, "libarm4: cannot write %s: %s\n", path_.c_str(), strerror(errno));
                }
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    void run()
    {
        openFile();
        LineBuffer batch;
        // Room for a whole batch from the start: no copies as it grows.
        batch.reserve(4 * kWakeBytes);
        std::string scratch;
        for (;;) {
            bool stopping;
            {
                std::unique_lock<std::mutex> g(ctl_);
                cv_.wait_for(g, kPeriod, [&] { return woken_.load() || stopping_.load(); });
                stopping = stopping_.load();
            }
            woken_.store(false);
            refreshWallOffset();
            uint64_t seq[kLanes];
            uint64_t dropped = 0;
            for (size_t i = 0; i < kLanes; ++i) {
                Lane& lane = lanes_[i];
                uint64_t end;
                {
                    std::lock_guard<BriefLock> g(lane.mu);
                    end = lane.ring.end();
                    lane.waiting = 0;
                    seq[i] = lane.putSeq;
                    dropped += lane.dropped;
                    lane.dropped = 0;
                }
                if (end == 0) continue;
                // The records below end stay as they are until released.
                lane.ring.format(end, batch, scratch);
                std::lock_guard<BriefLock> g(lane.mu);
                lane.ring.release(end);
            }
            if (dropped > 0) {
                char line[96];
                snprintf(line, sizeof line, "{\"dropped\":%llu,\"at_us\":%lld}\n",
                         static_cast<unsigned long long>(dropped), static_cast<long long>(wallMicros()));
                batch.append(line);
            }
            if (!batch.empty()) {
                checkRotation();
                writeAll(batch);
                batch.clear(4 * kWakeBytes);
                batch.reserve(4 * kWakeBytes);
            }
            {
                std::lock_guard<std::mutex> g(ctl_);
                for (size_t i = 0; i < kLanes; ++i) writtenSeq_[i] = seq[i];
                if (stopping) finished_ = true;
            }
            done_.notify_all();
            if (stopping) return;
        }
    }

    std::string path_;  // fixed at load time
    Lane lanes_[kLanes];
    std::atomic<bool> started_ {false};
    std::atomic<bool> stopping_ {false};
    std::atomic<bool> woken_ {false};
    std::mutex ctl_;  // guards the writer thread's start, writtenSeq_ and finished_
    std::condition_variable cv_;
    std::condition_variable done_;
    uint64_t writtenSeq_[kLanes] = {};
    bool finished_ = false;
    std::thread thread_;
    // The writer thread's own.
    int fd_ = -1;
    bool openErrorShown_ = false;
    bool writeErrorShown_ = false;
    std::chrono::steady_clock::time_point lastCheck_ {};
};

Writer& writer()
{
    static Writer w;
    return w;
}

}  // namespace

bool writerEnabled() { return writer().enabled(); }
void writerPut(RecordHead& head, const Piece* pieces, size_t count) { writer().put(head, pieces, count); }
bool writerFlush(int timeoutMs) { return writer().flush(timeoutMs); }

int64_t wallMicrosAt(int64_t monoNanos)
{
    static const bool set = (refreshWallOffset(), true);
    (void)set;
    return monoNanos / 1000 + wallOffsetUs.load(std::memory_order_relaxed);
}

}  // namespace arm4
