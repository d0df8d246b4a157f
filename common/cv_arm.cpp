// cv_arm: the ARM 4.0 instrumentation of requests: loading the agent,
// registration, the transaction of each request with its parent and own
// correlators, blocking around the back-end exchange and the stop status.
#include "cv_arm.h"

#include <dlfcn.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_log.h"
#include "cv_reqmetrics.h"

namespace {

// Reports web requests as ARM transactions through an agent library that is loaded at run time.
// loadArmLibrary fills a table of agent functions, and the entry points that call the agent do
// nothing with it until that table is published. _armInitialize then obtains the application and
// transaction IDs, and armStart uses them, registering late if needed. Per request the order is
// armReqCreate, armStart, pairs of armBlock and armUnBlock, armStop and armReqDestroy. The request
// record carries the handles, correlators and flags from one step to the next.
constexpr const char* kAppName = "Tessel Webserving Plugin";
constexpr const char* kAppPropertyName = "PluginType";
constexpr const char* kAppPropertyValue = "Corvid";
constexpr const char* kTranName = "WebRequest";
constexpr int kContextCount = 9;
// The position links a name to its value: armStart fills its values array in this same order, so
// index 5 must be the query string in both. A change here needs the same change there and in
// kContextCount.
const char* const kTranContextNames[kContextCount] = {"HostInfo",   "Port",       "RemoteAddress",
                                                      "Protocol",   "Scheme",     "QueryString",
                                                      "RemoteUser", "ServerName", "ServerVersion"};
constexpr size_t kMaxInstanceHost = 231;
// A process that cannot register tries again at most this often.
constexpr int64_t kRegisterRetryMs = 1000;

// The agent's functions, in the order they are looked up.
struct ArmFunctions {
    decltype(&arm_register_application) register_application;
    decltype(&arm_destroy_application) destroy_application;
    decltype(&arm_start_application) start_application;
    decltype(&arm_register_transaction) register_transaction;
    decltype(&arm_start_transaction) start_transaction;
    decltype(&arm_stop_transaction) stop_transaction;
    decltype(&arm_update_transaction) update_transaction;
    decltype(&arm_discard_transaction) discard_transaction;
    decltype(&arm_block_transaction) block_transaction;
    decltype(&arm_unblock_transaction) unblock_transaction;
    decltype(&arm_bind_thread) bind_thread;
    decltype(&arm_unbind_thread) unbind_thread;
    decltype(&arm_report_transaction) report_transaction;
    decltype(&arm_generate_correlator) generate_correlator;
    decltype(&arm_get_correlator_length) get_correlator_length;
    decltype(&arm_get_correlator_flags) get_correlator_flags;
    decltype(&arm_get_arrival_time) get_arrival_time;
    decltype(&arm_get_error_message) get_error_message;
    decltype(&arm_is_charset_supported) is_charset_supported;
};

// Written once under loadMutex before armLoaded is set; read after it.
ArmFunctions arm {};
// The release store in loadArmLibrary pairs with the acquire loads, so a thread that sees true
// also sees the filled function table without taking loadMutex.
std::atomic<bool> armLoaded {false};
std::mutex loadMutex;
// Serialises the registration made from request threads.
std::mutex registerMutex;
// A steady-clock time in milliseconds, before which armStart does not begin another registration.
// Zero lets the first attempt through.
std::atomic<int64_t> registerRetryAt {0};

int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Causes already logged: (site, result) pairs in a small open-addressed
// table.  The first report of a cause goes out at its level, later ones
// only at DEBUG, so that an agent that fails every request does not flood
// the log.
constexpr int kCauseSlots = 128;
std::atomic<uint64_t> causes[kCauseSlots];

bool firstOfCause(int site, int rc)
{
    // Site and result share one 64-bit key, and the added 1 keeps the key for site 0 and result 0
    // away from 0, which marks an empty slot. For site 3015 and result -1 the low half is all
    // ones, so the addition carries and the key becomes 3016 << 32; it still differs from site
    // 3016 with result 0, which has 1 in its low half.
    const uint64_t key = ((static_cast<uint64_t>(static_cast<uint32_t>(site)) << 32) | static_cast<uint32_t>(rc)) + 1;
    // The multiplication mixes the key and the shift keeps the top 7 bits, a start slot from 0 to
    // 127. This fits kCauseSlots at 128; a larger table would also need a smaller shift to spread
    // over all its slots.
    size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 57) % kCauseSlots;
    for (int n = 0; n < kCauseSlots; ++n, i = (i + 1) % kCauseSlots) {
        uint64_t cur = causes[i].load(std::memory_order_relaxed);
        if (cur == key) return false;
        if (cur == 0) {
            // When another thread fills the slot first, the failed exchange loads that thread's
            // key into cur. The same key means the cause was just reported; a different one sends
            // the search to the next slot.
            if (causes[i].compare_exchange_strong(cur, key)) return true;
            if (cur == key) return false;
        }
    }
    return false;  // table full: every cause has been reported once already
}

void logCause(CVLogLevel level, int site, int rc, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void logCause(CVLogLevel level, int site, int rc, const char* fmt, ...)
{
    // This returns before firstOfCause, so a cause that could not be written at either level does
    // not use up its first report.
    if (!CV_LOG_ON(level) && !CV_LOG_ON(CV_LOG_DEBUG)) return;
    const CVLogLevel at = firstOfCause(site, rc) ? level : CV_LOG_DEBUG;
    if (!CV_LOG_ON(at)) return;
    va_list ap;
    va_start(ap, fmt);
    logLog(cvLog, at, fmt, ap);
    va_end(ap);
}

// Sites for logCause: function number * 1000 + step.
enum {
    SITE_INIT = 1000,
    SITE_UNINIT = 2000,
    SITE_REQCREATE = 3000,
    SITE_START = 4000,
    SITE_STOP = 5000,
    SITE_BLOCK = 6000,
    SITE_UNBLOCK = 7000,
    SITE_STRINGIFY = 8000,
    SITE_DESTRINGIFY = 9000
};

// Negative results are errors, positive ones warnings, and zero logs nothing. The format must take
// two ints, the step and the result: a result of -3 from armStop is recorded as site 5015 and
// printed as "15: -3".
void logResult(int site, int errorStep, int warnStep, const char* fmt, int rc)
{
    if (rc < 0)
        logCause(CV_LOG_ERROR, site + errorStep, rc, fmt, errorStep, rc);
    else if (rc > 0)
        logCause(CV_LOG_WARN, site + warnStep, rc, fmt, warnStep, rc);
}

// The request-metrics trace level of the current configuration.
int metricsTraceLevel()
{
    // The configuration is held only while the level is read; the get must stay paired with the
    // release below.
    CVConfig* config = corvidGetConfig();
    const int level = reqMetricsGetTraceLevel(configGetReqMetrics(config));
    corvidReleaseConfig(config);
    return level;
}

// The library search path the agent's own dependencies would want.  The
// process environment is not changed: that is unsafe while other threads
// run, and the loader reads it only when the process starts.
void updateOSLibpath()
{
    const char* old = getenv("LD_LIBRARY_PATH");
    // The joined text exists only for the debug line below and is freed at the end. On failure
    // asprintf leaves the pointer undefined, so the error path returns without freeing it.
    char* value = nullptr;
    const int n = old ? asprintf(&value, "%s:/usr/lib:/lib", old) : asprintf(&value, "/usr/lib:/lib");
    if (n < 0) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            if (old)
                logError(cvLog,
                         "cv_arm: updateOSLibpath: Setting the LD_LIBRARY_PATH for arm failed, could not append "
                         "/usr/lib:/lib.");
            else
                logError(cvLog, "cv_arm: updateOSLibpath: Setting the LD_LIBRARY_PATH for arm failed.");
        }
        return;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char esc[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "cv_arm: updateOSLibpath: LD_LIBRARY_PATH for arm: %s (taken from the environment at start)",
                 logEscape(esc, sizeof esc, value));
    }
    free(value);
}

// s in lower case: s itself when it has no upper-case letter and fits in
// buf, else a lower-case copy into buf (cut to its size); ASCII letters only,
// as in the C locale.
const char* lowerInto(char* buf, size_t size, const char* s)
{
    size_t i = 0;
#if defined(__SSE2__) && !defined(CORVID_ASAN) && !defined(CORVID_TSAN)
    // Mostly already in lower case and short: the text is looked at in
    // aligned blocks of sixteen bytes (which never reach into a page the
    // text does not touch), each tested for the terminator and for
    // capitals at once.  The sanitizers see such reads past the
    // terminator as faults, so their builds take the loop below.
    if (s != nullptr) {
        const auto addr = reinterpret_cast<uintptr_t>(s);
        const auto* block = reinterpret_cast<const __m128i*>(addr & ~uintptr_t {15});
        // The first block may begin before the text. Shifting both masks right by skip drops those
        // bytes: for an address that ends in 13, bit 0 then stands for the block's byte 13, and
        // the block adds only 3 bytes to seen.
        unsigned skip = static_cast<unsigned>(addr & 15);
        size_t seen = 0;  // bytes of the text in the blocks before this one
        for (;;) {
            const __m128i x = _mm_load_si128(block);
            const unsigned ends =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128()))) >> skip;
            // The comparisons are signed, so bytes from 0x80 up count as negative and never pass
            // for capitals.
            const __m128i capital =
                _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
            const unsigned capitals = static_cast<unsigned>(_mm_movemask_epi8(capital)) >> skip;
            if (ends != 0) {
                const unsigned len = static_cast<unsigned>(__builtin_ctz(ends));
                // Only capitals before the terminator matter. With len 4 the mask is 15, which
                // ignores whatever follows the text in the block. The length test is strict
                // because the result must also fit in size with its terminator.
                if ((capitals & ((1u << len) - 1)) == 0 && seen + len < size) return s;
                break;
            }
            // Either a copy is needed or the text is too long to return as it is, so the scalar
            // code below starts again from the first byte.
            if (capitals != 0 || seen >= size) break;
            seen += 16 - skip;
            skip = 0;
            ++block;
        }
    }
#endif
    if (s != nullptr) {
        // Mostly already in lower case and short: then the text itself.
        unsigned char c;
        while ((c = static_cast<unsigned char>(s[i])) != '\0' && static_cast<unsigned char>(c - 'A') > 'Z' - 'A') ++i;
        // The scan stopped at the terminator without meeting a capital. For a buffer of 256, a
        // text of 255 characters is returned itself, while one of 256 is copied and cut to 255.
        if (c == '\0' && i < size) return s;
        for (i = 0; (c = static_cast<unsigned char>(s[i])) != '\0' && i + 1 < size; ++i)
            buf[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') <= 'Z' - 'A' ? c + ('a' - 'A') : c);
    }
    // A null text arrives here with i at 0 and gives an empty string, so size must be at least 1.
    buf[i] = '\0';
    return buf;
}

// The scheme in lower case: the usual two without a copy.
const char* lowerScheme(char* buf, size_t size, const char* s)
{
    // Setting bit 0x20 folds a capital onto its small letter. The tests run left to right and stop
    // at the first mismatch, and a terminator becomes a space that matches none of the letters, so
    // a short text is not read past its end.
    if (s != nullptr && (s[0] | 0x20) == 'h' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 't' && (s[3] | 0x20) == 'p') {
        if (s[4] == '\0') return "http";
        if ((s[4] | 0x20) == 's' && s[5] == '\0') return "https";
    }
    return lowerInto(buf, size, s);
}

// The two upper-case hexadecimal digits of every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> t {};
    const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        // The pair for byte b starts at index 2 * b: 0xAF is 175, so 'A' is at 350 and 'F' at 351.
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 15];
    }
    return t;
}();

#if defined(__SSE2__)
// Half-bytes (0 to 15) as upper-case hexadecimal digits: '0' + half, and 7
// more past 9.
inline __m128i hexDigits(__m128i halves)
{
    // The comparison gives all ones for halves above 9, and the mask turns that into 7, the gap
    // between '9' and 'A' in ASCII. Half 11 becomes 48 + 11 + 7 = 66, which is 'B'.
    const __m128i past9 = _mm_and_si128(_mm_cmpgt_epi8(halves, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(halves, _mm_set1_epi8('0')), past9);
}

// Sixteen bytes as 32 upper-case hexadecimal digits: the high and the low
// halves interleaved.
void hex16(char* out, const uint8_t* in)
{
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // SSE2 has no shift for single bytes, so 16-bit lanes are shifted and the bits that come over
    // from the neighbouring byte are masked off.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    const __m128i low = _mm_and_si128(v, low4);
    // Interleaving puts the high half of each byte ahead of its low half, the order in which the
    // digits are written. The first 8 input bytes fill this store and the last 8 fill the next. No
    // terminator is added.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hexDigits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hexDigits(_mm_unpackhi_epi8(high, low)));
}
#else
void hex16(char* out, const uint8_t* in)
{
    for (int i = 0; i < 16; ++i) memcpy(out + 2 * i, &kHexPairs[2 * in[i]], 2);
}
#endif

#ifndef CORVID_ASAN
// Request records freed on a thread, kept for its next requests: a record
// is over 2 KB, past what the allocator caches per thread.  The link to
// the next one is kept in a record's first bytes.  Only touched between
// a request's events, never across a wait.  The cache is reached through
// a plain pointer in the static TLS block, which costs no call; the
// object that frees the records when the thread ends is made on the
// thread's first use.
constexpr int kCachedRecords = 8;
struct RecordCache {
    armReqArgs_t* head = nullptr;
    int count = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local RecordCache* recordCachePtr = nullptr;
// Set once the thread's cache is gone: its records go back to the allocator.
__attribute__((tls_model("initial-exec"))) thread_local bool recordCacheGone = false;

// Returns the thread's cache, or null once the thread has torn it down. Callers must take null as
// a cue to use malloc and free directly.
RecordCache* recordCache()
{
    if (recordCachePtr != nullptr || recordCacheGone) return recordCachePtr;
    struct Owner {
        RecordCache cache;
        ~Owner()
        {
            // Flag and pointer change before the list is emptied, so a record freed later in the
            // thread's shutdown goes to the allocator and not into a dead cache.
            recordCacheGone = true;
            recordCachePtr = nullptr;
            while (cache.head != nullptr) {
                armReqArgs_t* next;
                // The link lies inside the record, so it has to be read before the record is
                // freed.
                memcpy(&next, cache.head, sizeof next);
                free(cache.head);
                cache.head = next;
            }
            cache.count = 0;
        }
    };
    // The owner is constructed when control first passes here, which also registers its destructor
    // for the end of the thread. Later calls return through the pointer test above.
    thread_local Owner owner;
    recordCachePtr = &owner.cache;
    return recordCachePtr;
}
#endif

// Takes the most recently freed record of this thread, or a new one from malloc. In both cases the
// contents are leftovers, the old list link among them, so armReqCreate must set each field that
// is read before it is written. Null means that malloc failed.
armReqArgs_t* recordAlloc()
{
#ifndef CORVID_ASAN
    RecordCache* c = recordCache();
    if (c != nullptr && c->head != nullptr) {
        armReqArgs_t* r = c->head;
        memcpy(&c->head, r, sizeof c->head);
        --c->count;
        return r;
    }
#endif
    return static_cast<armReqArgs_t*>(malloc(sizeof(armReqArgs_t)));
}

// Puts the record at the head of the calling thread's list, whichever thread allocated it, and
// passes it to free once 8 are held. Its first bytes are overwritten with the link, so the record
// must not be used afterwards. Null is accepted.
void recordFree(armReqArgs_t* r)
{
    if (r == nullptr) return;
#ifndef CORVID_ASAN
    RecordCache* c = recordCache();
    if (c != nullptr && c->count < kCachedRecords) {
        memcpy(r, &c->head, sizeof c->head);
        c->head = r;
        ++c->count;
        return;
    }
#endif
    free(r);
}

const char* orEmpty(const char* s) { return s ? s : ""; }

// The decimal text of a port.  A server listens on a few ports, so the
// thread keeps the last one's text and converts only a different one.
struct PortText {
    // The start value is no real port, so even port 0 is converted on first use. Port -1 on a
    // fresh thread matches it and gives the empty text.
    int port = -1;
    char text[16] = {};
};
__attribute__((tls_model("initial-exec"))) thread_local PortText lastPort;

// The returned text belongs to the thread and changes when this thread asks for a different port,
// so it must be used before then. to_chars writes no terminator; its end pointer shows where to
// put one, and the 15 characters offered exceed the 11 that the longest 32-bit int needs.
const char* portText(int port)
{
    PortText& p = lastPort;
    if (p.port != port) {
        *std::to_chars(p.text, p.text + sizeof p.text - 1, port).ptr = '\0';
        p.port = port;
    }
    return p.text;
}

// The value of one hexadecimal digit in either case: '7' is 0x37 and keeps its low four bits, 7,
// while 'f' becomes 'F', 70, and 70 - 55 is 15.
unsigned nibble(char ch)
{
    const auto c = static_cast<unsigned char>(toupper(static_cast<unsigned char>(ch)));
    return c < 'A' ? (c & 0x0Fu) : static_cast<unsigned>(c - 55);
}

}  // namespace

// Returns 1 when the agent's functions are ready and 0 on failure. A failure leaves armLoaded
// false, so a later call tries again from the start. The mutex lets one thread load at a time, and
// those that waited find the flag set and return at once.
int loadArmLibrary()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_arm: loadArmLibrary: In load armlibrary");
    std::lock_guard<std::mutex> guard(loadMutex);
    if (armLoaded.load(std::memory_order_acquire)) return 1;
    updateOSLibpath();

    const char* path = getenv(CV_ARM_LIBRARY_ENV);
    // A variable that is set but empty counts as unset, and the default name is then left to the
    // loader's own search. A value that is set must start with '/'.
    if (path != nullptr && *path != '\0') {
        if (path[0] != '/') {
            if (CV_LOG_ON(CV_LOG_ERROR)) {
                char esc[1024];
                logError(cvLog, "cv_arm: loadArmLibrary: %s must be an absolute path, not '%s'", CV_ARM_LIBRARY_ENV,
                         logEscape(esc, sizeof esc, path));
                logError(cvLog, "lib_arm: loadArmLibrary: Failed to load arm library");
            }
            return 0;
        }
    } else {
        path = CV_ARM_LIBRARY_NAME;
    }
    void* handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_arm: loadArmLibrary: Failed to load arm library");
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            const char* why = dlerror();
            char esc[1024];
            logDebug(cvLog, "lib_arm: loadArmLibrary: %s", logEscape(esc, sizeof esc, why ? why : path));
        }
        return 0;
    }

    // The functions are collected in a local table and copied to arm only when all were found, so
    // a failed attempt never leaves arm partly filled.
    ArmFunctions f {};
    struct Entry {
        void** slot;
        const char* name;
        const char* missing;
    };
// Builds the table slot, the exported name and the message from one word: bind_thread gives
// &f.bind_thread and "arm_bind_thread". The exported names must therefore match the field names of
// ArmFunctions.
#define ARM_ENTRY(fn, msg)                                                                                             \
    {                                                                                                                  \
        reinterpret_cast<void**>(&f.fn), "arm_" #fn, msg                                                               \
    }
    const Entry entries[] = {
        ARM_ENTRY(register_application, "cv_arm: loadArmLibrary: r_arm_register_application function undefined"),
        ARM_ENTRY(destroy_application, "cv_arm: loadArmLibrary: r_arm_destroy_application function undefined"),
        ARM_ENTRY(start_application, "cv_arm: loadArmLibrary: r_arm_start_application function undefined"),
        ARM_ENTRY(register_transaction, "cv_arm: loadArmLibrary: r_arm_register_transaction function undefined"),
        ARM_ENTRY(start_transaction, "cv_arm: loadArmLibrary: r_arm_start_transaction function undefined"),
        ARM_ENTRY(stop_transaction, "cv_arm: loadArmLibrary: r_arm_stop_transaction function undefined"),
        ARM_ENTRY(update_transaction, "cv_arm: loadArmLibrary: r_arm_update_transaction function undefined"),
        ARM_ENTRY(discard_transaction, "cv_arm: loadArmLibrary: r_arm_discard_transaction function undefined"),
        ARM_ENTRY(block_transaction, "cv_arm: loadArmLibrary: r_arm_block_transaction function undefined"),
        ARM_ENTRY(unblock_transaction, "cv_arm: loadArmLibrary: r_arm_unblock_transaction function undefined"),
        ARM_ENTRY(bind_thread, "cv_arm: loadArmLibrary: r_arm_bind_thread function undefined"),
        ARM_ENTRY(unbind_thread, "cv_arm: loadArmLibrary: r_arm_unbind_thread function undefined"),
        ARM_ENTRY(report_transaction, "cv_arm: loadArmLibrary: r_arm_report_transaction function undefined"),
        ARM_ENTRY(generate_correlator, "cv_arm: loadArmLibrary: r_arm_generate_correlator function undefined"),
        ARM_ENTRY(get_correlator_length, "cv_arm: loadArmLibrary: r_arm_get_correlator_length function undefined"),
        ARM_ENTRY(get_correlator_flags, "cv_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined"),
        ARM_ENTRY(get_arrival_time, "cv_arm: loadArmLibrary: r_arm_get_arrival_time function undefined"),
        ARM_ENTRY(get_error_message, "cv_arm: loadArmLibrary: r_arm_get_error_message function undefined"),
        ARM_ENTRY(is_charset_supported, "cv_arm: loadArmLibrary: r_arm_is_charset_supported function undefined"),
    };
#undef ARM_ENTRY
    for (const Entry& e : entries) {
        *e.slot = dlsym(handle, e.name);
        // One absent function rejects the whole library, because the callers use their entries
        // without testing them for null.
        if (*e.slot == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", e.missing);
            dlclose(handle);
            return 0;
        }
    }
    arm = f;
    // This store must follow the copy to arm, as it is what lets other threads use the table. The
    // library handle is not closed after this point, since the table points into the library.
    armLoaded.store(true, std::memory_order_release);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_arm: loadArmLibrary: arm library loaded successfully");
    return 1;
}

int armLibraryIsLoaded() { return armLoaded.load(std::memory_order_acquire) ? 1 : 0; }

armInitArgs_t* armCreate()
{
    auto* a = new (std::nothrow) armInitArgs_t();
    if (a == nullptr) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_arm: armInitCreate: failed to create armInitArgs");
        return nullptr;
    }
    a->AppRegistered.store(0);
    return a;
}

// The two names are released with free, so whoever sets them must allocate them with malloc or a
// function that uses it. The structure itself comes from new and goes back through delete.
void armDestroy(armInitArgs_t* armInit)
{
    if (armInit == nullptr) return;
    free(armInit->instanceName);
    free(armInit->instanceID);
    delete armInit;
}

// Returns a record in its start state, or null when memory runs out. It is also returned when the
// agent is not loaded; armStart then leaves the transaction unstarted. The arrival time is taken
// here, before the transaction starts, so that armStart can hand the agent the earlier moment.
armReqArgs_t* armReqCreate()
{
    // Not zeroed as a whole: the two correlators and the correlator text
    // (over 2 KB) are written before they are read, so only their first
    // bytes are cleared here.
    armReqArgs_t* r = recordAlloc();
    if (r == nullptr) {
        if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "cv_arm: armInitCreate: failed to create armReqArgs");
        return nullptr;
    }
    memset(r->curCorrelator.opaque, 0, 8);
    memset(r->armParCorrelator.opaque, 0, 8);
    r->curCorrString[0] = '\0';
    r->startHandle = 0;
    r->blockHandle = 0;
    r->blocked = 0;
    r->arrivalValid = 0;
    r->arrival_time.opaque_time = 0;
    // A request that ends without an answer (the client went away) is
    // reported with the unknown status rather than as a success.
    r->tranStatus = ARM_STATUS_UNKNOWN;
    r->arrival_time.header.format = ARM_SUBBUFFER_ARRIVAL_TIME;
    r->parCorValid = 0;
    r->tranStarted = 0;
    if (!armLibraryIsLoaded()) return r;
    const arm_error_t rc = arm.get_arrival_time(&r->arrival_time.opaque_time);
    if (rc < 0) {
        logCause(CV_LOG_ERROR, SITE_REQCREATE + 15, rc, "cv_arm: armReqCreate: %d: %d", 15, rc);
        r->arrivalValid = 0;
    } else {
        // A positive result is only a warning, so the time still counts as valid; armStart passes
        // it on only when this flag is set.
        r->arrivalValid = 1;
        if (rc > 0) logCause(CV_LOG_WARN, SITE_REQCREATE + 20, rc, "cv_arm: armReqCreate: %d: %d", 20, rc);
        if (CV_LOG_ON(CV_LOG_DEBUG) && metricsTraceLevel() >= 1)
            logDebug(cvLog, "cv_arm: armReqCreate: %d: %lld", 30, static_cast<long long>(r->arrival_time.opaque_time));
    }
    return r;
}

void armReqDestroy(armReqArgs_t* armReq) { recordFree(armReq); }

// Runs the three agent calls in the order their results need: the application ID goes into the
// start call and the transaction registration, and the start handle and transaction ID are kept
// for armStart. Nothing is returned; callers look at AppRegistered afterwards.
void _armInitialize(armInitArgs_t* a)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: _armInitialize: In _armInitialize");
    if (a == nullptr || !armLibraryIsLoaded()) return;
    // The flag is lowered first, so that a thread that checks it during the calls does not take
    // old IDs for registered ones.
    a->AppRegistered.store(0, std::memory_order_release);

    char host[kMaxInstanceHost + 1] = "";
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname may leave a cut name without a terminator, so the last byte is set in any case.
    host[kMaxInstanceHost] = '\0';
    // The 64 extra bytes hold "/PID=", the instance ID and the terminator; with a full host name
    // of 231 characters this leaves 58 for the ID, and snprintf cuts anything longer. Host "web1"
    // with ID "4242" gives "web1/PID=4242".
    char instance[kMaxInstanceHost + 64];
    snprintf(instance, sizeof instance, "%s/PID=%s", host, orEmpty(a->instanceID));

    int registered = 0;
    arm_property_t prop = {kAppPropertyName, kAppPropertyValue};
    arm_subbuffer_app_identity_t appIdentity {};
    appIdentity.header.format = ARM_SUBBUFFER_APP_IDENTITY;
    appIdentity.identity_property_count = 1;
    appIdentity.identity_property_array = &prop;
    appIdentity.context_name_count = 0;
    appIdentity.context_name_array = nullptr;
    arm_subbuffer_t* appSubs[] = {&appIdentity.header};
    arm_buffer4_t appBuf = {1, appSubs};
    arm_id_t appId {};
    arm_error_t rc = arm.register_application(kAppName, nullptr, ARM_FLAG_NONE, &appBuf, &appId);
    logResult(SITE_INIT, 5, 6, "cv_arm: _armInitialize: %d: %d", rc);
    registered = rc >= 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "cv_arm: _armInitialize: %d: %.16llx%.16llx", 10,
                 static_cast<unsigned long long>(appId.id_u.int64[0]),
                 static_cast<unsigned long long>(appId.id_u.int64[1]));
        logDebug(cvLog, "cv_arm: _armInitialize: %d: Application Name: %s", 11, kAppName);
        logDebug(cvLog, "cv_arm: _armInitialize: %d: Application Identity: %s=%s", 12, kAppPropertyName,
                 kAppPropertyValue);
    }

    arm_app_start_handle_t appHandle = 0;
    rc = arm.start_application(&appId, a->instanceName, instance, ARM_FLAG_NONE, nullptr, &appHandle);
    logResult(SITE_INIT, 15, 16, "cv_arm: _armInitialize: %d: %d", rc);
    registered = rc >= 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "cv_arm: _armInitialize: %d: %.16llx", 20, static_cast<unsigned long long>(appHandle));
        logDebug(cvLog, "cv_arm: _armInitialize: %d: Group Name: %s: Instance Name: %s", 21, orEmpty(a->instanceName),
                 instance);
    }

    arm_subbuffer_tran_identity_t tranIdentity {};
    tranIdentity.header.format = ARM_SUBBUFFER_TRAN_IDENTITY;
    tranIdentity.identity_property_count = 0;
    tranIdentity.identity_property_array = nullptr;
    tranIdentity.context_name_count = kContextCount;
    // Only the names of the context values are registered here. The values themselves and the URI
    // differ per request and come from armStart.
    tranIdentity.context_name_array = const_cast<const arm_char_t**>(kTranContextNames);
    tranIdentity.uri = nullptr;
    arm_subbuffer_t* tranSubs[] = {&tranIdentity.header};
    arm_buffer4_t tranBuf = {1, tranSubs};
    arm_id_t tranId {};
    rc = arm.register_transaction(&appId, kTranName, nullptr, ARM_FLAG_NONE, &tranBuf, &tranId);
    logResult(SITE_INIT, 25, 26, "cv_arm: _armInitialize: %d: %d", rc);
    registered = rc >= 0;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "cv_arm: _armInitialize: %d: %.16llx%.16llx", 30,
                 static_cast<unsigned long long>(tranId.id_u.int64[0]),
                 static_cast<unsigned long long>(tranId.id_u.int64[1]));
        logDebug(cvLog, "cv_arm: _armInitialize: %d: %d", 100, rc);
    }

    a->applicationId = appId;
    a->appStartHandle = appHandle;
    a->transactionId = tranId;
    // The release store comes after the three IDs are written, so a request thread that reads a
    // set flag with acquire also sees those IDs.
    a->AppRegistered.store(registered, std::memory_order_release);
}

// Ends the application at the agent and lowers the flag even when the agent reports an error. An
// armStart that runs afterwards finds the flag at 0 and tries to register again, so requests
// should have ended before this call.
void _armUnInitialize(armInitArgs_t* a)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: _armUnInitialize: In _armUnInitialize");
    if (a == nullptr || !armLibraryIsLoaded()) return;
    const arm_error_t rc = arm.destroy_application(&a->applicationId, ARM_FLAG_NONE, nullptr);
    logResult(SITE_UNINIT, 15, 16, "cv_arm: _armUnInitialize: %d: %d", rc);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_arm: _armUnInitialize: %d: %.16llx%.16llx", 20,
                 static_cast<unsigned long long>(a->applicationId.id_u.int64[0]),
                 static_cast<unsigned long long>(a->applicationId.id_u.int64[1]));
    a->AppRegistered.store(0, std::memory_order_release);
}

// Starts the agent's transaction for a request and leaves its own correlator as text in
// curCorrString. That text is emptied early, so on the paths that return before the start it is
// empty rather than left over. inCorrString is the parent's correlator in hexadecimal and may be
// null. When the agent refuses the start, the record is freed and armArg becomes null, so callers
// must read armArg again after this call.
void armStart(CVRequestInfo* reqInfo, const char* inCorrString)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: armStart: In armStart");
    if (reqInfo == nullptr || reqInfo->armArg == nullptr || !armLibraryIsLoaded()) return;
    auto* a = static_cast<armInitArgs_t*>(reqInfo->armInit);
    auto* r = static_cast<armReqArgs_t*>(reqInfo->armArg);
    r->curCorrString[0] = '\0';
    if (a == nullptr) return;

    if (!a->AppRegistered.load(std::memory_order_acquire)) {
        // One request thread registers at a time, and a process the agent
        // refuses tries again only after a pause.
        const int64_t now = nowMillis();
        if (now >= registerRetryAt.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> guard(registerMutex);
            // A thread that waited for the mutex may find that the one before it has registered,
            // so the flag is tested again.
            if (!a->AppRegistered.load(std::memory_order_acquire)) {
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "cv_arm: armStart: Secondary Initialization: %d: %d", 2, isArmEnabled());
                _armInitialize(a);
                if (!a->AppRegistered.load(std::memory_order_acquire))
                    registerRetryAt.store(now + kRegisterRetryMs, std::memory_order_relaxed);
            }
        }
        // This also catches threads that skipped registration because the pause had not passed.
        // Their requests go on without a transaction, and the cause is logged in full only once.
        if (!a->AppRegistered.load(std::memory_order_acquire)) {
            logCause(CV_LOG_ERROR, SITE_START + 3, 0, "cv_arm: armStart: Secondary Initialization Failed: %d", 3);
            return;
        }
    }

    CVExtendedRequestInfo* ext = requestInfoGetExtRequestInfo(reqInfo);
    if (ext == nullptr) {
        logCause(CV_LOG_ERROR, SITE_START + 4, 0, "cv_arm: armStart: extRequestInfo == NULL: %d", 4);
        return;
    }

    // The values may point into these buffers, so both must live until start_transaction has
    // returned.
    char host[256], scheme[16];
    const char* values[kContextCount] = {lowerInto(host, sizeof host, reqInfo->hostname),
                                         portText(reqInfo->port),
                                         orEmpty(ext->remoteAddr),
                                         orEmpty(ext->protocol),
                                         lowerScheme(scheme, sizeof scheme, ext->scheme),
                                         orEmpty(reqInfo->queryString),
                                         orEmpty(ext->remoteUser),
                                         orEmpty(ext->serverName),
                                         ""};
    const char* uri = orEmpty(reqInfo->uri);
    const bool debug = CV_LOG_ON(CV_LOG_DEBUG);
    // The trace level costs the configuration lock twice; it is asked only
    // when a message that depends on it can be written.
    const int traceLevel = debug || (!r->arrivalValid && CV_LOG_ON(CV_LOG_WARN)) ? metricsTraceLevel() : 0;
    if (debug && traceLevel >= 1) {
        char esc[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "cv_arm: armStart: %d: %d", 5, kContextCount);
        for (int i = 0; i < kContextCount; ++i)
            logDebug(cvLog, "cv_arm: armStart: %d: %s", 6 + i, logEscape(esc, sizeof esc, values[i]));
        logDebug(cvLog, "cv_arm: armStart: %d: %s", 16, logEscape(esc, sizeof esc, uri));
    }

    // The parent: usable only when the agent states a length of at least
    // one byte that the decoded text actually holds.
    r->parCorValid = 0;
    if (inCorrString != nullptr) {
        // The count of decoded bytes is kept because it limits the length the agent may state. 48
        // digits give 24 bytes, so a stated length of 24 or less can pass and one of 30 is
        // refused. Refused text only costs the link to the parent; the transaction still starts.
        const int decoded = _deStringifyCorrelator(&r->armParCorrelator, inCorrString);
        if (decoded > 0) {
            arm_correlator_length_t len = 0;
            const arm_error_t rc = arm.get_correlator_length(&r->armParCorrelator, &len);
            char esc[CV_ARM_CORR_STRING_SIZE + 64];
            if (rc < 0) {
                logCause(CV_LOG_WARN, SITE_START + 17, rc, "cv_arm: armStart: %d: %d: r_arm_get_correlator_length", 17,
                         rc);
            } else if (len < 1 || len > decoded || len > ARM_CORR_MAX_LENGTH) {
                logCause(CV_LOG_WARN, SITE_START + 19, 0, "cv_arm: armStart: %d: Invalid Parent Correlator: %s", 19,
                         logEscape(esc, sizeof esc, inCorrString));
            } else {
                r->parCorValid = 1;
                if (debug) {
                    if (traceLevel >= 1)
                        logDebug(cvLog, "cv_arm: armStart: %d: Valid Parent Correlator: %s", 18,
                                 logEscape(esc, sizeof esc, inCorrString));
                    else
                        logDebug(cvLog, "cv_arm: armStart: %d: Valid Parent Correlator", 18);
                }
            }
        }
    }

    if (!r->arrivalValid && traceLevel >= 1)
        logCause(CV_LOG_WARN, SITE_START + 25, 0,
                 "cv_arm: armStart: %d: Invalid Arrival Time Buffer; Response time may be truncated", 25);

    arm_subbuffer_tran_context_t context {};
    context.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
    context.context_value_count = kContextCount;
    context.context_value_array = values;
    context.uri = uri;
    arm_subbuffer_t* subs[2] = {&context.header, &r->arrival_time.header};
    // The arrival time comes second in the array, so a count of 1 leaves it out when it is not
    // valid.
    arm_buffer4_t buf = {r->arrivalValid ? 2 : 1, subs};
    const arm_error_t rc =
        arm.start_transaction(a->appStartHandle, &a->transactionId, r->parCorValid ? &r->armParCorrelator : nullptr,
                              ARM_FLAG_BIND_THREAD, &buf, &r->startHandle, &r->curCorrelator);
    if (rc < 0) {
        logCause(CV_LOG_ERROR, SITE_START + 27, rc, "cv_arm: armStart: %d: %d", 27, rc);
        // The record goes back at once, and the pointer is cleared with it so that neither
        // blocking nor a later destroy reaches it again.
        armReqDestroy(r);
        reqInfo->armArg = nullptr;
        return;
    }
    if (rc > 0) logCause(CV_LOG_WARN, SITE_START + 28, rc, "cv_arm: armStart: %d: %d", 28, rc);
    // blockable tests this flag, so it is set only once the agent has accepted the start and
    // startHandle is filled.
    r->tranStarted = 1;
    if (debug) logDebug(cvLog, "cv_arm: armStart: %d: %.16llx", 30, static_cast<unsigned long long>(r->startHandle));
    _stringifyCorrelator(&r->curCorrelator, r->curCorrString);
    if (debug) logDebug(cvLog, "cv_arm: armStart: %d: %d", 100, rc);
}

// Maps a response status to an ARM status: 503 is aborted, 404 is failed and 302 is good. The
// unknown value is picked out first, because as a small number it would otherwise fall through to
// good.
int armStatusFor(int tranStatus)
{
    if (tranStatus == ARM_STATUS_UNKNOWN) return ARM_STATUS_UNKNOWN;
    if (tranStatus >= 500) return ARM_STATUS_ABORTED;
    if (tranStatus >= 400) return ARM_STATUS_FAILED;
    return ARM_STATUS_GOOD;
}

// Takes the handle instead of the record, so it cannot tell whether a transaction was started; the
// caller must pass a handle that armStart filled. tranStatus is the raw response status, which
// armStatusFor translates here.
void armStop(arm_tran_start_handle_t startHandle, int tranStatus)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: armStop: In armStop");
    if (!armLibraryIsLoaded()) return;
    const arm_error_t rc = arm.stop_transaction(startHandle, armStatusFor(tranStatus), ARM_FLAG_NONE, nullptr);
    logResult(SITE_STOP, 15, 16, "cv_arm: armStop: %d: %d", rc);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_arm: armStop: %d: %.16llx", 20, static_cast<unsigned long long>(startHandle));
}

namespace {

// The request's started transaction when it passed the metrics filters,
// else null (logged with the given site).
inline __attribute__((always_inline)) armReqArgs_t* blockable(CVRequestInfo* reqInfo, const char* fmt)
{
    if (reqInfo == nullptr || !armLibraryIsLoaded()) return nullptr;
    auto* r = static_cast<armReqArgs_t*>(reqInfo->armArg);
    if (r == nullptr || !r->tranStarted) return nullptr;
    const ReqMetricsCorrelator* corr = reqInfo->rmCorrelator;
    // Just two correlator versions let the request through. The format passed in must take two
    // ints, here step 30 and -1.
    if (corr == nullptr || (corr->version != RM_CORRELATOR_VERSION && corr->version != RM_CORRELATOR_LOG_DISABLED)) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, fmt, 30, -1);
        return nullptr;
    }
    return r;
}

}  // namespace

// Tells the agent that the request is now waiting. Returns 1 when the transaction is blocked after
// the call and 0 when there is nothing to block or the agent fails.
int armBlock(CVRequestInfo* reqInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: armBlock: In armBlock");
    armReqArgs_t* r = blockable(reqInfo, "cv_arm: armBlock: %d: %d");
    if (r == nullptr) return 0;
    // A second block would overwrite blockHandle, and the first could then no longer be ended, so
    // a repeated call reports success and changes nothing.
    if (r->blocked) return 1;
    const arm_error_t rc = arm.block_transaction(r->startHandle, ARM_FLAG_NONE, nullptr, &r->blockHandle);
    logResult(SITE_BLOCK, 15, 16, "cv_arm: armBlock: %d: %d", rc);
    if (rc < 0) return 0;
    r->blocked = 1;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_arm: armBlock: %d: %.16llx", 20, static_cast<unsigned long long>(r->blockHandle));
    return 1;
}

// Ends the wait that armBlock began. Returns 0 when no block is open, so a call without a matching
// armBlock does not reach the agent.
int armUnBlock(CVRequestInfo* reqInfo)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_arm: armUnBlock: In armUnBlock");
    armReqArgs_t* r = blockable(reqInfo, "cv_arm: armUnBlock: %d: %d");
    if (r == nullptr || !r->blocked) return 0;
    // The flag is cleared before the agent answers, so a failed unblock is not tried again with
    // the same handle and a new block can follow.
    r->blocked = 0;
    const arm_error_t rc = arm.unblock_transaction(r->startHandle, r->blockHandle, ARM_FLAG_NONE, nullptr);
    logResult(SITE_UNBLOCK, 15, 16, "cv_arm: armUnBlock: %d: %d", rc);
    return rc < 0 ? 0 : 1;
}

int isArmEnabled()
{
    // Without the agent loaded no configuration can have ARM on.  The flag
    // of the current generation is kept beside it, so asking costs no lock.
    if (!armLibraryIsLoaded()) return 0;
    return currentArmEnabled.load(std::memory_order_acquire);
}

int armGetPID() { return static_cast<int>(getpid()); }

// Writes the correlator as upper-case hexadecimal digits. corr_out needs room for two digits per
// byte and a terminator, up to 2 * ARM_CORR_MAX_LENGTH + 1 characters. On failure, or for a length
// below 1, it holds the empty string, which is written before anything can go wrong.
void _stringifyCorrelator(const arm_correlator_t* corr_in, char* corr_out)
{
    if (corr_out == nullptr) return;
    corr_out[0] = '\0';
    if (corr_in == nullptr || !armLibraryIsLoaded()) return;
    arm_correlator_length_t len = 0;
    const arm_error_t rc = arm.get_correlator_length(corr_in, &len);
    if (rc < 0) {
        logCause(CV_LOG_ERROR, SITE_STRINGIFY + 5, rc,
                 "cv_arm: _stringifyCorrelator: %d: %d: arm_get_correlator_length", 5, rc);
        return;
    }
    if (len > ARM_CORR_MAX_LENGTH) {
        logCause(CV_LOG_ERROR, SITE_STRINGIFY + 10, 0, "cv_arm: _stringifyCorrelator: %d: %s: %d", 10,
                 "Correlator length > ARM_CORR_MAX_LENGTH: ", static_cast<int>(len));
        return;
    }
    if (len < 1) return;
    int i = 0;
    // Whole blocks of 16 bytes come first. For a length of 40 they cover bytes 0 to 31, and the
    // step below converts bytes 24 to 39, so bytes 24 to 31 are written twice with the same
    // digits.
    for (; i + 16 <= len; i += 16) hex16(corr_out + 2 * i, corr_in->opaque + i);
    // The last bytes of a correlator of 16 bytes or more go with the 16
    // that end it, writing some digits a second time.
    if (i < len && len >= 16) {
        hex16(corr_out + 2 * (len - 16), corr_in->opaque + len - 16);
        i = len;
    }
    // Only correlators shorter than 16 bytes get here with work left; a block of 16 would read and
    // write past their length.
    for (; i < len; ++i) memcpy(corr_out + 2 * i, &kHexPairs[2 * corr_in->opaque[i]], 2);
    corr_out[2 * len] = '\0';
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        // The text itself appears only at a metrics trace level of 1 or more; otherwise the line
        // just marks that this point was reached.
        if (metricsTraceLevel() >= 1)
            logDebug(cvLog, "cv_arm: _stringifyCorrelator: arm_correlator: %s", corr_out);
        else
            logDebug(cvLog, "cv_arm: _stringifyCorrelator: arm_correlator: %d", 100);
    }
}

// Turns hexadecimal text back into bytes and returns their number. Zero stands for null, empty,
// odd-length or over-long text, so armStart treats all of these as having no parent. The target is
// cleared first, so the bytes behind the decoded ones are zero, and a refused text leaves nothing
// of an earlier parent behind.
int _deStringifyCorrelator(arm_correlator_t* corr_out, const char* corr_in)
{
    if (corr_out == nullptr) return 0;
    memset(corr_out, 0, sizeof *corr_out);
    if (corr_in == nullptr) return 0;
    const size_t n = strlen(corr_in);
    if (n % 2 != 0) {
        logCause(CV_LOG_ERROR, SITE_DESTRINGIFY + 10, 0,
                 "cv_arm: _deStringifyCorrelator: %d: %d: Odd length correlator", 10, static_cast<int>(n));
        return 0;
    }
    // This limit must be tested before the loop, which writes n / 2 bytes into opaque without a
    // check of its own.
    if (n > CV_ARM_CORR_TEXT_MAX) {
        logCause(CV_LOG_ERROR, SITE_DESTRINGIFY + 20, 0, "cv_arm: _deStringifyCorrelator: %d: %d: %s", 20,
                 static_cast<int>(n), "Incoming Correlator too large");
        return 0;
    }
    const size_t bytes = n / 2;
    // Each pair of characters gives one byte, the first being the high half: "1F" becomes (1 << 4)
    // + 15 = 31.
    for (size_t i = 0; i < bytes; ++i)
        corr_out->opaque[i] =
            static_cast<arm_uint8_t>(((nibble(corr_in[2 * i]) << 4) + nibble(corr_in[2 * i + 1])) & 0xFF);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_arm: _deStringifyCorrelator: arm_correlator: %d: %d bytes", 100, static_cast<int>(bytes));
    return static_cast<int>(bytes);
}
