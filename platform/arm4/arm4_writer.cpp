// arm4_writer: the agent's buffered JSON line writer.  Request threads
// append finished lines to one of a few buffers (a copy under a short
// lock); one writer thread, started with the first line, moves the buffer to the
// file every 100 ms or as soon as 64 KiB are waiting.  A full buffer
// drops lines rather than making a request wait on the disk.  The file is
// opened again when it was moved or removed (log rotation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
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
constexpr size_t kLanes = 8;
constexpr size_t kMaxBufferedBytes = 32 * 1024 * 1024;  // over all lanes
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr auto kReopenCheck = std::chrono::seconds(1);

// Request threads are spread over a few lanes, each with its own lock,
// so that they rarely wait for each other.
struct alignas(64) Lane {
    std::mutex mu;  // guards the fields below
    std::string pending;
    uint64_t putSeq = 0;
    uint64_t dropped = 0;
};

size_t myLane()
{
    static std::atomic<size_t> next {0};
    thread_local const size_t lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
    return lane;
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

    void put(std::string_view line)
    {
        if (path_.empty() || stopping_.load(std::memory_order_acquire)) return;
        if (!started_.load(std::memory_order_acquire)) start();
        Lane& lane = lanes_[myLane()];
        {
            std::lock_guard<std::mutex> g(lane.mu);
            if (lane.pending.size() + line.size() > kMaxBufferedBytes / kLanes) {
                ++lane.dropped;
                return;
            }
            lane.pending.append(line);
            ++lane.putSeq;
        }
        const size_t waiting = waiting_.fetch_add(line.size(), std::memory_order_relaxed) + line.size();
        if (waiting >= kWakeBytes && !woken_.exchange(true)) cv_.notify_one();
    }

    bool flush(int timeoutMs)
    {
        if (path_.empty() || !started_.load(std::memory_order_acquire)) return true;
        uint64_t target[kLanes];
        for (size_t i = 0; i < kLanes; ++i) {
            std::lock_guard<std::mutex> g(lanes_[i].mu);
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

    void writeAll(const std::string& data)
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
        std::string batch[kLanes];
        for (;;) {
            bool stopping;
            {
                std::unique_lock<std::mutex> g(ctl_);
                cv_.wait_for(g, kPeriod, [&] { return woken_.load() || stopping_.load(); });
                stopping = stopping_.load();
            }
            woken_.store(false);
            waiting_.store(0, std::memory_order_relaxed);
            uint64_t seq[kLanes];
            uint64_t dropped = 0;
            bool any = false;
            for (size_t i = 0; i < kLanes; ++i) {
                std::lock_guard<std::mutex> g(lanes_[i].mu);
                batch[i].swap(lanes_[i].pending);
                seq[i] = lanes_[i].putSeq;
                dropped += lanes_[i].dropped;
                lanes_[i].dropped = 0;
                any = any || !batch[i].empty();
            }
            if (dropped > 0) {
                char line[96];
                snprintf(line, sizeof line, "{\"dropped\":%llu,\"at_us\":%lld}\n",
                         static_cast<unsigned long long>(dropped), static_cast<long long>(nowMicros()));
                batch[0].append(line);
                any = true;
            }
            if (any) checkRotation();
            for (std::string& b : batch) {
                if (b.empty()) continue;
                writeAll(b);
                b.clear();
                if (b.capacity() > 4 * kWakeBytes) b.shrink_to_fit();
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

    static int64_t nowMicros()
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    std::string path_;  // fixed at load time
    Lane lanes_[kLanes];
    std::atomic<size_t> waiting_ {0};  // bytes put since the last batch (a hint)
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

bool validUtf8At(std::string_view s, size_t i, size_t* len)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return false;
    *len = n;
    return true;
}

}  // namespace

char* jsonEscapeTo(char* out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < text.size()) {
        // Plain printable ASCII goes over in one piece.
        size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        memcpy(out, text.data() + i, run - i);
        out += run - i;
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c >= 0x80 && validUtf8At(text, i, &n)) {
            memcpy(out, text.data() + i, n);
            out += n;
            i += n;
            continue;
        } else {
            memcpy(out, "\\u00", 4);
            out[4] = hex[c >> 4];
            out[5] = hex[c & 15];
            out += 6;
        }
        ++i;
    }
    return out;
}

void jsonEscape(std::string& out, std::string_view text)
{
    const size_t old = out.size();
    out.resize(old + 6 * text.size());
    char* end = jsonEscapeTo(out.data() + old, text);
    out.resize(static_cast<size_t>(end - out.data()));
}

char* hexTo(char* out, const uint8_t* bytes, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out + 2 * n;
}

bool writerEnabled() { return writer().enabled(); }
void writerPut(std::string_view line) { writer().put(line); }
bool writerFlush(int timeoutMs) { return writer().flush(timeoutMs); }

}  // namespace arm4
