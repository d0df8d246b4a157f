// arm4_internal: what the agent's sources share: the records of finished
// transactions and their writer, JSON text escaping and the layout of the
// agent's own correlators.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arm4.h"

namespace arm4 {

// A lock held for a few dozen instructions with no call that waits, by
// threads that nearly never meet on it (each request thread has a shard
// and a lane of its own): taking it is one atomic exchange, and a thread
// that finds it held gives up its time slice until it is free.
class BriefLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_ {false};
};

// The agent's correlator: length (2 bytes, big-endian), layout version,
// flags, a 16-byte trace ID shared by a whole chain of transactions, the
// 8-byte ID of this transaction and the 8-byte ID of its parent (zero for
// a root).
constexpr size_t kCorrLength = 36;
constexpr uint8_t kCorrVersion = 1;
constexpr size_t kCorrTraceOffset = 4;
constexpr size_t kCorrSpanOffset = 20;
constexpr size_t kCorrParentOffset = 28;
// The smallest length a correlator of any agent can state (length field,
// format and flags).
constexpr size_t kCorrMinLength = 4;

// Writes text at out as the inside of a JSON string: quotes, backslashes
// and control characters escaped, valid UTF-8 kept, any other byte
// written as the code point of the same value.  out must have room for
// six bytes per byte of text; returns the end of what was written.
char* jsonEscapeTo(char* out, std::string_view text);
// The same, appended to a string.
void jsonEscape(std::string& out, std::string_view text);
// Writes bytes at out as upper-case hexadecimal text (two per byte);
// returns the end.
char* hexTo(char* out, const uint8_t* bytes, size_t n);

// The part of a line that depends only on the application instance and
// the transaction type, escaped once: everything up to the context values,
// each context name as "name":" , and the type's own URI (used when a
// transaction names none).  Made once per pair and kept until the process
// ends, so that records may point at it.
struct LinePrefix {
    std::string head;
    std::vector<std::string> names;
    std::string uri;
};

// One finished transaction as a request thread hands it over; the writer
// thread turns it into its JSON line.  The head is followed by the bytes
// of the correlator, the parent correlator, each context value and the
// URI, in that order.
struct RecordHead {
    uint32_t size;  // head and bytes
    int32_t status;
    const LinePrefix* prefix;
    int64_t startUs;  // wall clock, microseconds since 1970
    int64_t responseNanos;
    int64_t blockedNanos;
    int32_t blocks;
    uint16_t corrLen;
    uint16_t parentLen;
    uint16_t uriLen;
    uint16_t count;  // context values
    uint16_t valueLen[ARM_CONTEXT_MAX_COUNT];
};

struct Piece {
    const void* data;
    size_t size;
};

// Appends the JSON line (with its newline) of the record head and bytes.
void formatRecord(std::string& out, const RecordHead& head, const char* bytes);

// The escaped text of the last record's context values (names included,
// after its line prefix) and of its URI (after the text that leads to it),
// with the raw bytes they came from: the records of one client mostly
// repeat them, and a repeat is copied instead of escaped.
struct EscapeCache {
    const LinePrefix* prefix = nullptr;
    uint16_t count = 0;
    uint16_t valueLen[ARM_CONTEXT_MAX_COUNT] = {};
    std::string values;  // raw, one after another
    std::string valuesText;
    std::string uri;  // raw
    std::string uriText;
    bool uriSet = false;
    // ,"start_us": and the decimal text of the last start time's second.
    int64_t startSec = -1;
    char startSecText[32] = {};
    uint8_t startSecLen = 0;
    // What the names of a line prefix add to a line at most.
    const LinePrefix* boundPrefix = nullptr;
    size_t namesBound = 0;
};

// The writer thread's batch of lines: a plain growing buffer, so that
// formatting writes straight into it.
class LineBuffer {
public:
    // head.size must be set (the ring sets it).
    void appendRecord(const RecordHead& head, const char* bytes);
    void append(std::string_view text);
    // Empties it; gives the memory back when it grew past keep bytes.
    void clear(size_t keep);
    // Makes room for more bytes past the end.
    void reserve(size_t more);
    const char* data() const { return buf_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    EscapeCache cache_;
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// A ring of records, filled by request threads and emptied by the writer
// thread; the caller locks.  Its memory is allocated with the first
// record, and positions go back to the start whenever it is emptied, so a
// quiet ring touches little of it.
class RecordRing {
public:
    explicit RecordRing(size_t capacity) : cap_(capacity) { }
    // Copies the head (its size set here) and the pieces in, across the
    // end of the ring when they must; false when they do not fit.
    bool put(RecordHead& head, const Piece* pieces, size_t count);
    // Where the records put so far end (for format and release).
    uint64_t end() const { return head_; }
    // Appends the lines of the records up to end.  Needs no lock while
    // only the writer releases: put never writes below end.
    void format(uint64_t end, LineBuffer& out, std::string& scratch) const;
    // Frees the records up to end.
    void release(uint64_t end);

private:
    void copyOut(uint64_t pos, void* to, size_t n) const;

    size_t cap_;
    std::unique_ptr<char[]> buf_;
    uint64_t head_ = 0;  // bytes put
    uint64_t tail_ = 0;  // bytes released
};

// The line writer.  Records go to a per-thread ring that a writer thread
// formats and hands to the file named by ARM4_FILE_ENV; a request thread
// only copies its record.  When a ring is full, records are dropped and
// counted (the count is written as its own line later).
bool writerEnabled();
void writerPut(RecordHead& head, const Piece* pieces, size_t count);
// Waits, at most timeoutMs, until every record put before the call is in
// the file.  true when it got there.
bool writerFlush(int timeoutMs);

// Wall-clock microseconds for a CLOCK_MONOTONIC time in nanoseconds, by
// an offset that the writer thread keeps current.
int64_t wallMicrosAt(int64_t monoNanos);
inline int64_t monoNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t wallMicros();

}  // namespace arm4
