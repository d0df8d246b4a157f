// arm4_agent: our ARM 4.0 agent.  It keeps the registered applications,
// their started instances and transaction types, and the transactions in
// flight; it makes the correlators that chain a transaction to its parent,
// measures each transaction's response time (from its arrival time when
// one is given) and the time it spent blocked, and writes one JSON line
// per stopped or reported transaction through the line writer.
//
// Every handle and identifier is checked: an unknown or stale one gets a
// negative result, never a crash.  Transactions live in sharded slot
// tables, so request threads rarely meet on a lock.
#include <sys/random.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "arm4_internal.h"

#define ARM4_API extern "C" __attribute__((visibility("default")))

namespace arm4 {
namespace {

constexpr int kShards = 64;
constexpr int kMaxOpenBlocks = 8;
constexpr uint32_t kSlotBits = 26;
constexpr uint32_t kShardBits = 6;
constexpr int32_t kKnownFlags = ARM_FLAG_TRACE_REQUEST | ARM_FLAG_BIND_THREAD | ARM_FLAG_CORR_IN_PROCESS;

// Per-thread random numbers for correlator IDs (splitmix64 over a seed
// from the kernel).
uint64_t& randomState();

uint64_t random64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void putBE64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
}

bool nonZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return true;
    return false;
}

size_t corrLength(const arm_correlator_t* c) { return (static_cast<size_t>(c->opaque[0]) << 8) | c->opaque[1]; }

bool corrLengthValid(const arm_correlator_t* c)
{
    const size_t n = corrLength(c);
    return n >= kCorrMinLength && n <= ARM_CORR_MAX_LENGTH;
}

// One of our own correlators (layout and a non-zero trace ID).
bool corrIsOurs(const arm_correlator_t* c)
{
    return corrLength(c) == kCorrLength && c->opaque[2] == kCorrVersion && nonZero(c->opaque + kCorrTraceOffset, 16) &&
        nonZero(c->opaque + kCorrSpanOffset, 8);
}

// Fills out with a new correlator: the parent's trace ID when the parent
// is one of ours, else a new one; a new span ID.  Returns a warning code
// when a parent was given but could not be linked.
arm_error_t corrMake(const arm_correlator_t* parent, int32_t flags, uint8_t* out)
{
    arm_error_t rc = ARM_RC_OK;
    // Every byte is written below: the head, the trace ID, this
    // transaction's ID and the parent's (zero for a root).
    uint64_t& state = randomState();
    out[0] = 0;
    out[1] = static_cast<uint8_t>(kCorrLength);
    out[2] = kCorrVersion;
    out[3] = (flags & ARM_FLAG_TRACE_REQUEST) ? 1 : 0;
    if (parent != nullptr && corrIsOurs(parent)) {
        memcpy(out + kCorrTraceOffset, parent->opaque + kCorrTraceOffset, 16);
        memcpy(out + kCorrParentOffset, parent->opaque + kCorrSpanOffset, 8);
        out[3] |= parent->opaque[3] & 3;
    } else {
        if (parent != nullptr) rc = ARM_RC_W_PARENT_IGNORED;
        uint64_t a, b;
        do {
            a = random64(state);
            b = random64(state);
        } while (a == 0 && b == 0);
        putBE64(out + kCorrTraceOffset, a);
        putBE64(out + kCorrTraceOffset + 8, b);
        memset(out + kCorrParentOffset, 0, 8);
    }
    uint64_t span;
    do span = random64(state);
    while (span == 0);
    putBE64(out + kCorrSpanOffset, span);
    return rc;
}

// Text cut to max bytes; sets *cut when it was longer.
std::string bounded(const char* s, size_t max, bool* cut)
{
    if (s == nullptr) return std::string();
    size_t n = strnlen(s, max + 1);
    if (n > max) {
        *cut = true;
        n = max;
    }
    return std::string(s, n);
}

bool idEqual(const arm_id_t& a, const arm_id_t& b)
{
    return a.id_u.int64[0] == b.id_u.int64[0] && a.id_u.int64[1] == b.id_u.int64[1];
}

// A stable identifier for a name and what describes it (two FNV-1a
// hashes), so that registering the same thing twice gives the same ID.
arm_id_t makeId(const std::string& key)
{
    uint64_t h1 = 0xCBF29CE484222325ull, h2 = 0x84222325CBF29CE4ull;
    for (unsigned char c : key) {
        h1 = (h1 ^ c) * 0x100000001B3ull;
        h2 = (h2 ^ c) * 0x100000001B3ull + 0x9E37ull;
    }
    arm_id_t id;
    id.id_u.int64[0] = static_cast<int64_t>(h1 | 1);
    id.id_u.int64[1] = static_cast<int64_t>(h2);
    return id;
}

struct App {
    arm_id_t id;
    std::string name;
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::string> contextNames;
};

struct Instance {
    std::shared_ptr<const App> app;
    std::string group;
    std::string instance;
};

struct TranType {
    arm_id_t id;
    arm_id_t appId;
    std::string name;
    std::vector<std::string> contextNames;
    std::string uri;
};

// Registry of applications, instances and transaction types; written
// rarely (registration), read by every transaction start.
struct Registry {
    std::shared_mutex mu;  // guards every field but version
    // Bumped (under mu) by every change, so that a thread may keep what it
    // looked up while the number stays the same.
    std::atomic<uint64_t> version {1};
    std::vector<std::shared_ptr<const App>> apps;
    std::vector<std::pair<arm_app_start_handle_t, std::shared_ptr<const Instance>>> instances;
    std::vector<std::shared_ptr<const TranType>> types;
    int64_t nextInstance = 1;
};

Registry& registry()
{
    static Registry* r = new Registry();  // never destroyed: used until the process ends
    return *r;
}

struct OpenBlock {
    arm_tran_block_handle_t handle;
    int64_t since;
};

// What a transaction carries besides its numbers: its own correlator's
// bytes, the parent correlator's, the context values and the URI, one
// after another in one buffer that keeps its memory from one transaction
// to the next.
struct TranText {
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    size_t len = 0;
    uint16_t corrLen = 0;
    uint16_t parentLen = 0;
    uint16_t uriLen = 0;
    uint16_t count = 0;
    uint16_t valueLen[ARM_CONTEXT_MAX_COUNT] = {};

    // Hands this text to o and takes o's buffer in exchange, so that both
    // keep their memory; what is left here is only room for the next fill,
    // which sets every length again.
    void handTo(TranText& o)
    {
        std::swap(buf, o.buf);
        std::swap(cap, o.cap);
        o.len = len;
        o.corrLen = corrLen;
        o.parentLen = parentLen;
        o.uriLen = uriLen;
        o.count = count;
        memcpy(o.valueLen, valueLen, sizeof valueLen);
    }
};

struct Tran {
    uint32_t gen = 0;
    bool live = false;
    const LinePrefix* prefix = nullptr;
    int64_t startMono = 0;
    int64_t startWall = 0;
    TranText text;
    OpenBlock blocks[kMaxOpenBlocks] = {};
    int openBlocks = 0;
    int64_t blockedSince = 0;
    int64_t blockedNanos = 0;
    int blockCount = 0;
    int64_t nextBlock = 1;
    bool bound = false;
};

// Empties a slot for its next transaction; the generation and the text's
// memory stay.
void resetSlot(Tran& t)
{
    t.live = false;
    t.prefix = nullptr;
    t.openBlocks = 0;
    t.blockedSince = 0;
    t.blockedNanos = 0;
    t.blockCount = 0;
    t.nextBlock = 1;
    t.bound = false;
}

// A shard's transactions in blocks of a fixed size: addresses stay put
// while it grows, and finding a slot is a shift and a mask.
class SlotTable {
public:
    uint32_t size() const { return size_; }
    Tran& operator[](uint32_t i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
    void emplace_back()
    {
        if ((size_ & (kBlockSize - 1)) == 0) blocks_.push_back(std::make_unique<Tran[]>(kBlockSize));
        ++size_;
    }

private:
    static constexpr uint32_t kBlockBits = 8;
    static constexpr uint32_t kBlockSize = 1u << kBlockBits;
    std::vector<std::unique_ptr<Tran[]>> blocks_;
    uint32_t size_ = 0;
};

// A cache line each, so that threads on their own shards never write to
// a line another one uses.
struct alignas(64) Shard {
    BriefLock mu;     // guards slots and freeSlots
    SlotTable slots;  // stable addresses while growing
    std::vector<uint32_t> freeSlots;
};

// Made when the library is loaded, before any of its functions can be
// called, and never destroyed (see registry).
Shard* const shardTable = new Shard[kShards];

Shard* shards() { return shardTable; }

// A shard's lock, held from findTran to the end of the caller's scope,
// with the slot the handle names.
struct ShardGuard {
    ShardGuard() = default;
    ShardGuard(const ShardGuard&) = delete;
    ShardGuard& operator=(const ShardGuard&) = delete;
    ~ShardGuard()
    {
        if (shard != nullptr) shard->mu.unlock();
    }
    Shard* shard = nullptr;
    uint32_t slot = 0;
};

// The line prefixes of every instance and transaction type pair used so
// far, kept (with the pair) until the process ends, so that a record in
// a ring may point at its prefix after the application is gone.
struct PrefixEntry {
    std::shared_ptr<const Instance> inst;
    std::shared_ptr<const TranType> type;
    LinePrefix prefix;
};

struct PrefixTable {
    std::mutex mu;  // guards entries
    std::vector<std::unique_ptr<PrefixEntry>> entries;
};

PrefixTable& prefixTable()
{
    static PrefixTable* t = new PrefixTable();  // never destroyed (see registry)
    return *t;
}

// What a thread keeps between calls: its random state, its shard, its
// last registry look-up and the text of the transaction it is starting.
// Reached through one pointer in the static TLS block (cheap from a
// shared library) and freed when the thread ends.
struct ThreadState {
    uint64_t random = 0;
    uint32_t shard = 0;
    // Filled by a start and swapped with the slot's, so that the buffers
    // keep their memory from one transaction to the next.
    TranText text;
    struct {
        uint64_t version = 0;
        arm_app_start_handle_t app = 0;
        arm_id_t tran {};
        const LinePrefix* prefix = nullptr;
    } last;
};

thread_local ThreadState* threadStatePtr __attribute__((tls_model("initial-exec"))) = nullptr;

ThreadState& threadState()
{
    if (threadStatePtr != nullptr) return *threadStatePtr;
    static std::atomic<uint32_t> next {0};
    // Frees the state at thread exit and forgets the pointer first.
    struct Owner {
        ThreadState* state = new ThreadState();
        ~Owner()
        {
            threadStatePtr = nullptr;
            delete state;
        }
    };
    thread_local Owner owner;
    ThreadState* ts = owner.state;
    ts->shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    if (getrandom(&ts->random, sizeof ts->random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof ts->random))
        ts->random = static_cast<uint64_t>(monoNanos()) ^ std::hash<std::thread::id>()(std::this_thread::get_id());
    threadStatePtr = ts;
    return *ts;
}

uint64_t& randomState() { return threadState().random; }

arm_tran_start_handle_t makeHandle(uint32_t shard, uint32_t slot, uint32_t gen)
{
    return static_cast<arm_tran_start_handle_t>((static_cast<uint64_t>(gen & 0x7FFFFFFFu) << 32) |
                                                (static_cast<uint64_t>(shard) << kSlotBits) | slot);
}

// The live transaction behind a handle, with its shard locked by guard;
// null when the handle is not one.
inline __attribute__((always_inline)) Tran* findTran(arm_tran_start_handle_t h, ShardGuard& guard)
{
    if (h <= 0) return nullptr;
    const auto u = static_cast<uint64_t>(h);
    const uint32_t gen = static_cast<uint32_t>(u >> 32);
    const uint32_t slot = static_cast<uint32_t>(u) & ((1u << kSlotBits) - 1);
    Shard& s = shardTable[static_cast<uint32_t>(u >> kSlotBits) & ((1u << kShardBits) - 1)];
    s.mu.lock();
    guard.shard = &s;
    guard.slot = slot;
    if (slot >= s.slots.size()) return nullptr;
    Tran& t = s.slots[slot];
    if (!t.live || (t.gen & 0x7FFFFFFFu) != gen) return nullptr;
    return &t;
}

// Gives back the slot of the transaction findTran found.
void freeSlot(const ShardGuard& guard) { guard.shard->freeSlots.push_back(guard.slot); }

void closeBlocks(Tran& t, int64_t now)
{
    if (t.openBlocks > 0) t.blockedNanos += now - t.blockedSince;
    t.openBlocks = 0;
}

// The process id, taken once (the agent is loaded into one process).
long long processId()
{
    static const long long pid = static_cast<long long>(getpid());
    return pid;
}

// The prefix of an instance and transaction type pair, made on its first
// use.
const LinePrefix* linePrefix(const std::shared_ptr<const Instance>& inst, const std::shared_ptr<const TranType>& type)
{
    PrefixTable& t = prefixTable();
    std::lock_guard<std::mutex> g(t.mu);
    // The table holds both objects, so an equal address is the same object.
    for (const auto& e : t.entries)
        if (e->inst == inst && e->type == type) return &e->prefix;
    auto e = std::make_unique<PrefixEntry>();
    e->inst = inst;
    e->type = type;
    std::string& head = e->prefix.head;
    head = "{\"app\":\"";
    jsonEscape(head, inst->app->name);
    head += "\",\"group\":\"";
    jsonEscape(head, inst->group);
    head += "\",\"instance\":\"";
    jsonEscape(head, inst->instance);
    head += "\",\"pid\":";
    head += std::to_string(processId());
    head += ",\"tran\":\"";
    jsonEscape(head, type->name);
    head += "\",\"context\":{";
    const std::vector<std::string>& names = !type->contextNames.empty() ? type->contextNames : inst->app->contextNames;
    e->prefix.names.reserve(names.size());
    for (const std::string& n : names) {
        std::string esc = "\"";
        jsonEscape(esc, n);
        esc += "\":\"";
        e->prefix.names.push_back(std::move(esc));
    }
    e->prefix.uri = type->uri;
    t.entries.push_back(std::move(e));
    return &t.entries.back()->prefix;
}

// The prefix of the instance and transaction type a start or report
// names, or an error.
arm_error_t lookup(arm_app_start_handle_t app, const arm_id_t* tranId, const LinePrefix*& prefix)
{
    if (tranId == nullptr) return ARM_RC_E_NULL_ARG;
    Registry& r = registry();
    // The last pair this thread looked up, while the registry is unchanged.
    auto& last = threadState().last;
    const uint64_t v = r.version.load(std::memory_order_acquire);
    if (last.version == v && last.app == app && idEqual(last.tran, *tranId)) {
        prefix = last.prefix;
        return ARM_RC_OK;
    }
    std::shared_ptr<const Instance> inst;
    std::shared_ptr<const TranType> type;
    {
        std::shared_lock<std::shared_mutex> g(r.mu);
        for (const auto& [h, i] : r.instances)
            if (h == app) inst = i;
        if (!inst) return ARM_RC_E_BAD_HANDLE;
        for (const auto& t : r.types)
            if (idEqual(t->id, *tranId) && idEqual(t->appId, inst->app->id)) type = t;
        if (!type) return ARM_RC_E_BAD_ID;
        last.version = r.version.load(std::memory_order_relaxed);
    }
    prefix = linePrefix(inst, type);
    last.app = app;
    last.tran = *tranId;
    last.prefix = prefix;
    return ARM_RC_OK;
}

// What the sub-buffers of a start or report hold: the last context
// sub-buffer (format 105) and the arrival time (format 4).
struct StartData {
    const arm_subbuffer_tran_context_t* context = nullptr;
    bool haveArrival = false;
    arm_arrival_time_t arrival = 0;
    bool cut = false;
    bool extra = false;
};

// Reads the sub-buffers of a start or report.  Unknown formats are passed
// over; a null sub-buffer or a malformed context is an error.
arm_error_t readBuffer(const arm_buffer4_t* b, StartData& d)
{
    if (b == nullptr) return ARM_RC_OK;
    if (b->count < 0 || (b->count > 0 && b->subbuffer_array == nullptr)) return ARM_RC_E_BAD_BUFFER;
    for (int32_t i = 0; i < b->count; ++i) {
        const arm_subbuffer_t* sb = b->subbuffer_array[i];
        if (sb == nullptr) return ARM_RC_E_BAD_BUFFER;
        if (sb->format == ARM_SUBBUFFER_TRAN_CONTEXT) {
            const auto* c = reinterpret_cast<const arm_subbuffer_tran_context_t*>(sb);
            if (c->context_value_count < 0 || (c->context_value_count > 0 && c->context_value_array == nullptr))
                return ARM_RC_E_BAD_BUFFER;
            d.context = c;
        } else if (sb->format == ARM_SUBBUFFER_ARRIVAL_TIME) {
            d.haveArrival = true;
            d.arrival = reinterpret_cast<const arm_subbuffer_arrival_time_t*>(sb)->opaque_time;
        }
    }
    return ARM_RC_OK;
}

size_t boundedLength(const char* s, size_t max, bool* cut)
{
    if (s == nullptr) return 0;
#if defined(__SSE2__) && !defined(CORVID_ASAN) && !defined(CORVID_TSAN)
    // A short text ends in the aligned block that holds its start (see
    // copyBounded).
    const auto addr = reinterpret_cast<uintptr_t>(s);
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
            _mm_load_si128(reinterpret_cast<const __m128i*>(addr & ~uintptr_t {15})), _mm_setzero_si128()))) >>
        (addr & 15);
    if (mask != 0 && max >= 16) return static_cast<size_t>(__builtin_ctz(mask));
#endif
    const size_t n = strnlen(s, max + 1);
    if (n <= max) return n;
    *cut = true;
    return max;
}

// Room past a copied text that copyBounded may write over (it stores
// sixteen bytes at a time).
constexpr size_t kCopySlack = 16;

// Copies the n bytes at s to out (room for n + kCopySlack bytes): a text
// of sixteen bytes or less in one store when its sixteen bytes lie in one
// page (the sanitizers' builds copy just the n).
inline void copyShort(char* __restrict out, const char* __restrict s, size_t n)
{
#if defined(__SSE2__) && !defined(CORVID_ASAN) && !defined(CORVID_TSAN)
    if (n <= 16 && (reinterpret_cast<uintptr_t>(s) & 4095) <= 4096 - 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        return;
    }
#endif
    memcpy(out, s, n);
}

// Copies s, cut to max bytes, to out (room for max + kCopySlack bytes);
// its length.  Context values are short: the terminator is looked for
// sixteen bytes at a time in aligned blocks, which never reach into a
// page the text does not touch, and a text that fits one block goes over
// in one store when its sixteen bytes lie in one page.  The sanitizers see
// such reads past the terminator as faults, so their builds copy byte by
// byte.
size_t copyBounded(char* __restrict out, const char* __restrict s, size_t max, bool* cut)
{
    if (s == nullptr || *s == '\0') return 0;
#if defined(__SSE2__) && !defined(CORVID_ASAN) && !defined(CORVID_TSAN)
    const auto addr = reinterpret_cast<uintptr_t>(s);
    const __m128i zero = _mm_setzero_si128();
    const auto* block = reinterpret_cast<const __m128i*>(addr & ~uintptr_t {15});
    const unsigned skip = static_cast<unsigned>(addr & 15);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero))) >> skip;
    if (mask != 0 && max >= 16) {
        // The usual short value: it ends in the block that holds its start.
        const auto n = static_cast<size_t>(__builtin_ctz(mask));
        if ((addr & 4095) <= 4096 - 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
        else
            memcpy(out, s, n);
        return n;
    }
    size_t n = 16 - skip;  // bytes of the text in the blocks looked at so far
    if (mask != 0) {
        n = static_cast<size_t>(__builtin_ctz(mask));
    } else {
        for (;;) {
            ++block;
            mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(block), zero)));
            if (mask != 0) {
                n += static_cast<size_t>(__builtin_ctz(mask));
                break;
            }
            n += 16;
            if (n > max) break;
        }
    }
    if (n > max) {
        *cut = true;
        n = max;
    }
    if (n <= 16 && (addr & 4095) <= 4096 - 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    else
        memcpy(out, s, n);
    return n;
#else
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        out[n] = s[n];
        ++n;
    }
    if (n == max && s[n] != '\0') *cut = true;
    return n;
#endif
}

// Fills text with room for a correlator of corrLen bytes (written there
// by the caller), the parent's bytes and the context values and URI of d,
// each cut to its limit.
void fillText(TranText& text, size_t corrLen, const uint8_t* parent, size_t parentLen, StartData& d)
{
    const char* const* values = nullptr;
    size_t count = 0;
    const char* uri = nullptr;
    if (d.context != nullptr) {
        values = d.context->context_value_array;
        count = static_cast<size_t>(d.context->context_value_count);
        if (count > ARM_CONTEXT_MAX_COUNT) {
            count = ARM_CONTEXT_MAX_COUNT;
            d.extra = true;
        }
        uri = d.context->uri;
    }
    text.uriLen = static_cast<uint16_t>(boundedLength(uri, ARM_URI_MAX_CHARS, &d.cut));
    // Room for every value at its longest; the buffer keeps it for the
    // transactions after this one.
    const size_t room = corrLen + parentLen + count * ARM_PROPERTY_VALUE_MAX_CHARS + text.uriLen + kCopySlack;
    if (room > text.cap) {
        const size_t cap = std::max<size_t>(room, 2 * text.cap);
        text.buf.reset(new char[cap]);
        text.cap = cap;
    }
    char* const begin = text.buf.get();
    char* out = begin + corrLen;
    if (parentLen > 0) memcpy(out, parent, parentLen);
    out += parentLen;
    for (size_t k = 0; k < count; ++k) {
        const size_t n = copyBounded(out, values[k], ARM_PROPERTY_VALUE_MAX_CHARS, &d.cut);
        text.valueLen[k] = static_cast<uint16_t>(n);
        out += n;
    }
    if (text.uriLen > 0) copyShort(out, uri, text.uriLen);
    out += text.uriLen;
    text.corrLen = static_cast<uint16_t>(corrLen);
    text.parentLen = static_cast<uint16_t>(parentLen);
    text.count = static_cast<uint16_t>(count);
    text.len = static_cast<size_t>(out - begin);
}

// Hands the record of a finished transaction to the writer.
void putRecord(const LinePrefix* prefix, int status, int64_t startWall, int64_t responseNanos, int64_t blockedNanos,
               int blocks, const TranText& text)
{
    RecordHead h;
    h.size = 0;
    h.status = status;
    h.prefix = prefix;
    h.startUs = startWall;
    h.responseNanos = responseNanos;
    h.blockedNanos = blockedNanos;
    h.blocks = blocks;
    h.corrLen = text.corrLen;
    h.parentLen = text.parentLen;
    h.uriLen = text.uriLen;
    h.count = text.count;
    memcpy(h.valueLen, text.valueLen, sizeof h.valueLen);
    const Piece piece = {text.buf.get(), text.len};
    writerPut(h, &piece, 1);
}

// Names from an identity sub-buffer (formats 102 and 104).
arm_error_t readIdentity(const arm_buffer4_t* b, int32_t format,
                         std::vector<std::pair<std::string, std::string>>& props, std::vector<std::string>& names,
                         std::string* uri, bool* cut)
{
    if (b == nullptr) return ARM_RC_OK;
    if (b->count < 0 || (b->count > 0 && b->subbuffer_array == nullptr)) return ARM_RC_E_BAD_BUFFER;
    for (int32_t i = 0; i < b->count; ++i) {
        const arm_subbuffer_t* sb = b->subbuffer_array[i];
        if (sb == nullptr) return ARM_RC_E_BAD_BUFFER;
        if (sb->format != format) continue;
        int32_t pc, nc;
        const arm_property_t* pa;
        const arm_char_t** na;
        if (format == ARM_SUBBUFFER_APP_IDENTITY) {
            const auto* s = reinterpret_cast<const arm_subbuffer_app_identity_t*>(sb);
            pc = s->identity_property_count, pa = s->identity_property_array;
            nc = s->context_name_count, na = s->context_name_array;
        } else {
            const auto* s = reinterpret_cast<const arm_subbuffer_tran_identity_t*>(sb);
            pc = s->identity_property_count, pa = s->identity_property_array;
            nc = s->context_name_count, na = s->context_name_array;
            if (uri != nullptr) *uri = bounded(s->uri, ARM_URI_MAX_CHARS, cut);
        }
        if (pc < 0 || pc > ARM_CONTEXT_MAX_COUNT || (pc > 0 && pa == nullptr)) return ARM_RC_E_BAD_BUFFER;
        if (nc < 0 || nc > ARM_CONTEXT_MAX_COUNT || (nc > 0 && na == nullptr)) return ARM_RC_E_BAD_BUFFER;
        for (int32_t k = 0; k < pc; ++k) {
            if (pa[k].name == nullptr || pa[k].name[0] == '\0') return ARM_RC_E_BAD_BUFFER;
            props.emplace_back(bounded(pa[k].name, ARM_NAME_MAX_CHARS, cut),
                               bounded(pa[k].value, ARM_PROPERTY_VALUE_MAX_CHARS, cut));
        }
        for (int32_t k = 0; k < nc; ++k) {
            if (na[k] == nullptr || na[k][0] == '\0') return ARM_RC_E_BAD_BUFFER;
            names.push_back(bounded(na[k], ARM_NAME_MAX_CHARS, cut));
        }
    }
    return ARM_RC_OK;
}

std::string idKey(const std::string& name, const std::vector<std::pair<std::string, std::string>>& props,
                  const std::vector<std::string>& names)
{
    std::string k = name;
    for (const auto& [n, v] : props) k += '\0' + n + '=' + v;
    k += '\1';
    for (const auto& n : names) k += '\0' + n;
    return k;
}

}  // namespace
}  // namespace arm4

using namespace arm4;

ARM4_API arm_error_t arm_register_application(const arm_char_t* app_name, const arm_id_t* /*input_app_id*/,
                                              arm_int32_t flags, const arm_buffer4_t* buffer4, arm_id_t* output_app_id)
{
    if (app_name == nullptr || output_app_id == nullptr) return ARM_RC_E_NULL_ARG;
    if (app_name[0] == '\0') return ARM_RC_E_BAD_NAME;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    try {
        bool cut = false;
        auto app = std::make_shared<App>();
        app->name = bounded(app_name, ARM_NAME_MAX_CHARS, &cut);
        arm_error_t rc =
            readIdentity(buffer4, ARM_SUBBUFFER_APP_IDENTITY, app->props, app->contextNames, nullptr, &cut);
        if (rc < 0) return rc;
        app->id = makeId("app\0" + idKey(app->name, app->props, app->contextNames));
        Registry& r = registry();
        std::unique_lock<std::shared_mutex> g(r.mu);
        bool known = false;
        for (const auto& a : r.apps)
            if (idEqual(a->id, app->id)) known = true;
        if (!known) r.apps.push_back(app);
        r.version.fetch_add(1, std::memory_order_release);
        *output_app_id = app->id;
        return cut ? ARM_RC_W_TRUNCATED : ARM_RC_OK;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_destroy_application(const arm_id_t* app_id, arm_int32_t /*flags*/,
                                             const arm_buffer4_t* /*buffer4*/)
{
    if (app_id == nullptr) return ARM_RC_E_NULL_ARG;
    Registry& r = registry();
    {
        std::unique_lock<std::shared_mutex> g(r.mu);
        auto it = std::find_if(r.apps.begin(), r.apps.end(), [&](const auto& a) { return idEqual(a->id, *app_id); });
        if (it == r.apps.end()) return ARM_RC_E_BAD_ID;
        r.apps.erase(it);
        std::erase_if(r.instances, [&](const auto& p) { return idEqual(p.second->app->id, *app_id); });
        std::erase_if(r.types, [&](const auto& t) { return idEqual(t->appId, *app_id); });
        r.version.fetch_add(1, std::memory_order_release);
    }
    // What the application reported is in the file when it is gone.
    writerFlush(2000);
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_start_application(const arm_id_t* app_id, const arm_char_t* app_group,
                                           const arm_char_t* app_instance, arm_int32_t flags,
                                           const arm_buffer4_t* /*buffer4*/, arm_app_start_handle_t* app_handle)
{
    if (app_id == nullptr || app_handle == nullptr) return ARM_RC_E_NULL_ARG;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    try {
        bool cut = false;
        auto inst = std::make_shared<Instance>();
        inst->group = bounded(app_group, ARM_PROPERTY_VALUE_MAX_CHARS, &cut);
        inst->instance = bounded(app_instance, ARM_PROPERTY_VALUE_MAX_CHARS, &cut);
        Registry& r = registry();
        std::unique_lock<std::shared_mutex> g(r.mu);
        for (const auto& a : r.apps)
            if (idEqual(a->id, *app_id)) inst->app = a;
        if (!inst->app) return ARM_RC_E_BAD_ID;
        const arm_app_start_handle_t h = (static_cast<int64_t>(0x41) << 48) | r.nextInstance++;
        r.instances.emplace_back(h, inst);
        r.version.fetch_add(1, std::memory_order_release);
        *app_handle = h;
        return cut ? ARM_RC_W_TRUNCATED : ARM_RC_OK;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_register_transaction(const arm_id_t* app_id, const arm_char_t* tran_name,
                                              const arm_id_t* /*input_tran_id*/, arm_int32_t flags,
                                              const arm_buffer4_t* buffer4, arm_id_t* output_tran_id)
{
    if (app_id == nullptr || tran_name == nullptr || output_tran_id == nullptr) return ARM_RC_E_NULL_ARG;
    if (tran_name[0] == '\0') return ARM_RC_E_BAD_NAME;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    try {
        bool cut = false;
        auto type = std::make_shared<TranType>();
        type->appId = *app_id;
        type->name = bounded(tran_name, ARM_NAME_MAX_CHARS, &cut);
        std::vector<std::pair<std::string, std::string>> props;
        arm_error_t rc =
            readIdentity(buffer4, ARM_SUBBUFFER_TRAN_IDENTITY, props, type->contextNames, &type->uri, &cut);
        if (rc < 0) return rc;
        std::string key(reinterpret_cast<const char*>(app_id), sizeof *app_id);
        type->id = makeId("tran\0" + key + idKey(type->name, props, type->contextNames));
        Registry& r = registry();
        std::unique_lock<std::shared_mutex> g(r.mu);
        bool appKnown = false, known = false;
        for (const auto& a : r.apps)
            if (idEqual(a->id, *app_id)) appKnown = true;
        if (!appKnown) return ARM_RC_E_BAD_ID;
        for (const auto& t : r.types)
            if (idEqual(t->id, type->id)) known = true;
        if (!known) r.types.push_back(type);
        r.version.fetch_add(1, std::memory_order_release);
        *output_tran_id = type->id;
        return cut ? ARM_RC_W_TRUNCATED : ARM_RC_OK;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                           const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                           const arm_buffer4_t* buffer4, arm_tran_start_handle_t* tran_handle,
                                           arm_correlator_t* current_correlator)
{
    if (tran_handle == nullptr) return ARM_RC_E_NULL_ARG;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    try {
        const LinePrefix* prefix = nullptr;
        arm_error_t rc = lookup(app_handle, tran_id, prefix);
        if (rc < 0) return rc;
        StartData d;
        rc = readBuffer(buffer4, d);
        if (rc < 0) return rc;

        const int64_t now = monoNanos();
        int64_t start = now;
        arm_error_t warn = ARM_RC_OK;
        // An arrival time from the future or more than an hour ago is not
        // one of ours.
        if (d.haveArrival) {
            if (d.arrival > 0 && d.arrival <= now && now - d.arrival < 3600ll * 1000000000)
                start = d.arrival;
            else
                warn = ARM_RC_W_IGNORED_DATA;
        }
        uint8_t corr[kCorrLength];
        const arm_correlator_t* parent = parent_correlator;
        if (parent != nullptr && !corrLengthValid(parent)) {
            warn = ARM_RC_W_PARENT_IGNORED;
            parent = nullptr;
        }
        const arm_error_t corrRc = corrMake(parent, flags, corr);
        if (corrRc != ARM_RC_OK) warn = corrRc;
        ThreadState& ts = threadState();
        fillText(ts.text, kCorrLength, parent != nullptr ? parent->opaque : nullptr,
                 parent != nullptr ? corrLength(parent) : 0, d);
        memcpy(ts.text.buf.get(), corr, kCorrLength);
        if (warn == ARM_RC_OK) warn = d.cut ? ARM_RC_W_TRUNCATED : (d.extra ? ARM_RC_W_IGNORED_DATA : ARM_RC_OK);

        const uint32_t shardNo = ts.shard;
        Shard& s = shards()[shardNo];
        std::lock_guard<BriefLock> g(s.mu);
        uint32_t slot;
        if (!s.freeSlots.empty()) {
            slot = s.freeSlots.back();
            s.freeSlots.pop_back();
        } else {
            if (s.slots.size() >= (1u << kSlotBits)) return ARM_RC_E_NO_MEMORY;
            s.slots.emplace_back();
            slot = static_cast<uint32_t>(s.slots.size() - 1);
        }
        Tran& t = s.slots[slot];
        const uint32_t gen = t.gen + 1 == 0x80000000u ? 1 : t.gen + 1;
        resetSlot(t);
        t.gen = gen;
        t.live = true;
        t.prefix = prefix;
        t.startMono = start;
        t.startWall = wallMicrosAt(start);
        ts.text.handTo(t.text);
        t.bound = (flags & ARM_FLAG_BIND_THREAD) != 0;
        *tran_handle = makeHandle(shardNo, slot, gen);
        // The bytes past the correlator's stated length are not part of it
        // and are left as they are.
        if (current_correlator != nullptr) memcpy(current_correlator->opaque, corr, kCorrLength);
        return warn;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle, arm_tran_status_t tran_status,
                                          arm_int32_t flags, const arm_buffer4_t* /*buffer4*/)
{
    if (tran_status < ARM_STATUS_GOOD || tran_status > ARM_STATUS_UNKNOWN) return ARM_RC_E_BAD_STATUS;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    // The record is copied into this thread's ring under the slot's lock;
    // the writer thread formats it.
    try {
        ShardGuard g;
        Tran* t = findTran(tran_handle, g);
        if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
        const int64_t now = monoNanos();
        closeBlocks(*t, now);
        // The writer's first record starts its thread, which may fail:
        // the transaction ends all the same.  Without a file the writer
        // takes nothing.
        {
            try {
                putRecord(t->prefix, tran_status, t->startWall, now - t->startMono, t->blockedNanos, t->blockCount,
                          t->text);
            } catch (...) { }
        }
        resetSlot(*t);
        freeSlot(g);
        return ARM_RC_OK;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t /*flags*/,
                                            const arm_buffer4_t* /*buffer4*/)
{
    ShardGuard g;
    return findTran(tran_handle, g) ? ARM_RC_OK : ARM_RC_E_BAD_HANDLE;
}

ARM4_API arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t /*flags*/,
                                             const arm_buffer4_t* /*buffer4*/)
{
    ShardGuard g;
    Tran* t = findTran(tran_handle, g);
    if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
    resetSlot(*t);
    freeSlot(g);
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t /*flags*/,
                                           const arm_buffer4_t* /*buffer4*/, arm_tran_block_handle_t* block_handle)
{
    if (block_handle == nullptr) return ARM_RC_E_NULL_ARG;
    ShardGuard g;
    Tran* t = findTran(tran_handle, g);
    if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
    if (t->openBlocks >= kMaxOpenBlocks) return ARM_RC_E_NO_MEMORY;
    const int64_t now = monoNanos();
    if (t->openBlocks == 0) t->blockedSince = now;
    OpenBlock& b = t->blocks[t->openBlocks++];
    b.handle = t->nextBlock++;
    b.since = now;
    t->blockCount++;
    *block_handle = b.handle;
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle, arm_tran_block_handle_t block_handle,
                                             arm_int32_t /*flags*/, const arm_buffer4_t* /*buffer4*/)
{
    ShardGuard g;
    Tran* t = findTran(tran_handle, g);
    if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
    for (int i = 0; i < t->openBlocks; ++i) {
        if (t->blocks[i].handle != block_handle) continue;
        t->blocks[i] = t->blocks[--t->openBlocks];
        if (t->openBlocks == 0) t->blockedNanos += monoNanos() - t->blockedSince;
        return ARM_RC_OK;
    }
    return ARM_RC_E_BAD_HANDLE;
}

ARM4_API arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t /*flags*/,
                                     const arm_buffer4_t* /*buffer4*/)
{
    ShardGuard g;
    Tran* t = findTran(tran_handle, g);
    if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
    t->bound = true;
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t /*flags*/,
                                       const arm_buffer4_t* /*buffer4*/)
{
    ShardGuard g;
    Tran* t = findTran(tran_handle, g);
    if (t == nullptr) return ARM_RC_E_BAD_HANDLE;
    t->bound = false;
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                            const arm_correlator_t* parent_correlator,
                                            const arm_correlator_t* current_correlator, arm_tran_status_t tran_status,
                                            arm_response_time_t response_time, arm_stop_time_t stop_time,
                                            arm_int32_t flags, const arm_buffer4_t* buffer4)
{
    if (tran_status < ARM_STATUS_GOOD || tran_status > ARM_STATUS_UNKNOWN) return ARM_RC_E_BAD_STATUS;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    if (response_time < 0 || (stop_time < 0 && stop_time != ARM_USE_CURRENT_TIME)) return ARM_RC_E_BAD_BUFFER;
    if (current_correlator != nullptr && !corrLengthValid(current_correlator)) return ARM_RC_E_BAD_CORRELATOR;
    try {
        const LinePrefix* prefix = nullptr;
        arm_error_t rc = lookup(app_handle, tran_id, prefix);
        if (rc < 0) return rc;
        StartData d;
        rc = readBuffer(buffer4, d);
        if (rc < 0) return rc;
        arm_error_t warn = ARM_RC_OK;
        const arm_correlator_t* parent = nullptr;
        if (parent_correlator != nullptr) {
            if (corrLengthValid(parent_correlator))
                parent = parent_correlator;
            else
                warn = ARM_RC_W_PARENT_IGNORED;
        }
        uint8_t own[kCorrLength];
        const uint8_t* corr = own;
        size_t corrLen = kCorrLength;
        if (current_correlator != nullptr) {
            corr = current_correlator->opaque;
            corrLen = corrLength(current_correlator);
        } else {
            corrMake(parent, flags, own);
        }
        TranText text;
        fillText(text, corrLen, parent != nullptr ? parent->opaque : nullptr,
                 parent != nullptr ? corrLength(parent) : 0, d);
        memcpy(text.buf.get(), corr, corrLen);
        if (d.cut && warn == ARM_RC_OK) warn = ARM_RC_W_TRUNCATED;
        const int64_t stopUs = stop_time == ARM_USE_CURRENT_TIME ? wallMicros() : stop_time * 1000;
        if (writerEnabled()) putRecord(prefix, tran_status, stopUs - response_time / 1000, response_time, 0, 0, text);
        return warn;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                             const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                             const arm_buffer4_t* /*buffer4*/, arm_correlator_t* current_correlator)
{
    if (current_correlator == nullptr) return ARM_RC_E_NULL_ARG;
    if (flags & ~kKnownFlags) return ARM_RC_E_BAD_FLAGS;
    try {
        const LinePrefix* prefix = nullptr;
        arm_error_t rc = lookup(app_handle, tran_id, prefix);
        if (rc < 0) return rc;
        const arm_correlator_t* parent =
            parent_correlator != nullptr && corrLengthValid(parent_correlator) ? parent_correlator : nullptr;
        uint8_t corr[kCorrLength];
        rc = corrMake(parent, flags, corr);
        if (parent_correlator != nullptr && parent == nullptr) rc = ARM_RC_W_PARENT_IGNORED;
        memset(current_correlator, 0, sizeof *current_correlator);
        memcpy(current_correlator->opaque, corr, kCorrLength);
        return rc;
    } catch (...) {
        return ARM_RC_E_NO_MEMORY;
    }
}

ARM4_API arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, arm_correlator_length_t* length)
{
    if (correlator == nullptr || length == nullptr) return ARM_RC_E_NULL_ARG;
    if (!corrLengthValid(correlator)) return ARM_RC_E_BAD_CORRELATOR;
    *length = static_cast<arm_correlator_length_t>(corrLength(correlator));
    return ARM_RC_OK;
}

#ifndef ARM4_OMIT_GET_CORRELATOR_FLAGS
ARM4_API arm_error_t arm_get_correlator_flags(const arm_correlator_t* correlator, arm_int32_t corr_flag_num,
                                              arm_boolean_t* flag)
{
    if (correlator == nullptr || flag == nullptr) return ARM_RC_E_NULL_ARG;
    if (!corrLengthValid(correlator)) return ARM_RC_E_BAD_CORRELATOR;
    if (corr_flag_num != ARM_CORR_FLAGNUM_APP_TRACE && corr_flag_num != ARM_CORR_FLAGNUM_AGENT_TRACE)
        return ARM_RC_E_BAD_FLAGNUM;
    *flag = (correlator->opaque[3] >> (corr_flag_num - 1)) & 1;
    return ARM_RC_OK;
}
#endif

ARM4_API arm_error_t arm_get_arrival_time(arm_arrival_time_t* opaque_time)
{
    if (opaque_time == nullptr) return ARM_RC_E_NULL_ARG;
    *opaque_time = monoNanos();
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code, arm_message_buffer_t msg)
{
    if (msg == nullptr) return ARM_RC_E_NULL_ARG;
    if (charset != ARM_CHARSET_ASCII && charset != ARM_CHARSET_UTF8) return ARM_RC_E_BAD_CHARSET;
    const char* text;
    switch (code) {
    case ARM_RC_OK:
        text = "success";
        break;
    case ARM_RC_W_TRUNCATED:
        text = "a text was longer than its limit and was cut";
        break;
    case ARM_RC_W_PARENT_IGNORED:
        text = "the parent correlator could not be used";
        break;
    case ARM_RC_W_IGNORED_DATA:
        text = "part of the data passed was ignored";
        break;
    case ARM_RC_E_NULL_ARG:
        text = "a required argument is null";
        break;
    case ARM_RC_E_BAD_HANDLE:
        text = "unknown or finished handle";
        break;
    case ARM_RC_E_BAD_ID:
        text = "unknown application or transaction identifier";
        break;
    case ARM_RC_E_BAD_CORRELATOR:
        text = "malformed correlator";
        break;
    case ARM_RC_E_BAD_BUFFER:
        text = "malformed buffer or sub-buffer";
        break;
    case ARM_RC_E_BAD_FLAGS:
        text = "unknown flags";
        break;
    case ARM_RC_E_NO_MEMORY:
        text = "out of memory or of slots";
        break;
    case ARM_RC_E_BAD_STATUS:
        text = "unknown transaction status";
        break;
    case ARM_RC_E_BAD_CHARSET:
        text = "unsupported character set";
        break;
    case ARM_RC_E_BAD_NAME:
        text = "empty name";
        break;
    case ARM_RC_E_BAD_FLAGNUM:
        text = "unknown correlator flag number";
        break;
    default:
        snprintf(msg, ARM_MSG_BUFFER_LENGTH, "unknown result code %d", static_cast<int>(code));
        return 1;
    }
    snprintf(msg, ARM_MSG_BUFFER_LENGTH, "%s", text);
    return ARM_RC_OK;
}

ARM4_API arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t* supported)
{
    if (supported == nullptr) return ARM_RC_E_NULL_ARG;
    *supported = charset == ARM_CHARSET_ASCII || charset == ARM_CHARSET_UTF8;
    return ARM_RC_OK;
}
