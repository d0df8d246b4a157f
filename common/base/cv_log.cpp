// cv_log: the process-wide log and the writing of one line.
#include "cv_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "cv_rc.h"

namespace {

// Size of the buffers that hold the formatted message and the whole line.
constexpr size_t kLineBufferSize = 16384;
// The log function receives a line in pieces of at most this many characters.
constexpr size_t kPieceSize = 2047;

// The host-console log until the adapter or the configuration installs one:
// each line is printed as it stands (it carries its own newline).
void consoleLogFunc(CVLog* /*log*/, CVLogLevel /*level*/, const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

CVLog consoleLog = {nullptr, CV_LOG_ERROR, nullptr, consoleLogFunc, nullptr};

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* logLevelName(CVLogLevel level)
{
    switch (level) {
    case CV_LOG_UNCOND:
        return "PLUGIN";
    case CV_LOG_ERROR:
        return "ERROR";
    case CV_LOG_WARN:
        return "WARNING";
    case CV_LOG_STATS:
        return "STATS";
    case CV_LOG_DETAIL:
        return "DETAIL";
    case CV_LOG_DEBUG:
        return "DEBUG";
    default:
        return "TRACE";
    }
}

// "21/Dec/2026:03:08:06.12345": local time with five fraction digits.
void logTimestamp(char* buf, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tmv;
    if (localtime_r(&secs, &tmv) == nullptr) memset(&tmv, 0, sizeof(tmv));
    int mon = (tmv.tm_mon >= 0 && tmv.tm_mon < 12) ? tmv.tm_mon : 0;
    int n = snprintf(buf, size, "%02d/%s/%4d:%02d:%02d:%02d.%06ld", tmv.tm_mday, kMonths[mon], tmv.tm_year + 1900,
                     tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<long>(tv.tv_usec));
    // Drop the last microsecond digit.
    if (n > 0) {
        size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
        if (len > 0) buf[len - 1] = '\0';
    }
}

// Process and kernel thread ids are cached: asking the kernel for both on
// every line costs as much as formatting it.  A fork resets the caches in
// the child (its pid and the forking thread's id change).
std::atomic<pid_t> cachedPid {0};
// Static TLS for the same reason as the mutex depth count (lib_mutex.cpp).
__attribute__((tls_model("initial-exec"))) thread_local pid_t cachedTid = 0;

void logIdsResetAfterFork()
{
    cachedPid.store(0, std::memory_order_relaxed);
    cachedTid = 0;
}

void logIds(unsigned* pid, unsigned* tid)
{
    static const bool atforkRegistered = pthread_atfork(nullptr, nullptr, logIdsResetAfterFork) == 0;
    pid_t p = cachedPid.load(std::memory_order_relaxed);
    if (p == 0 || !atforkRegistered) {
        p = getpid();
        cachedPid.store(p, std::memory_order_relaxed);
    }
    if (cachedTid == 0 || !atforkRegistered) cachedTid = gettid();
    *pid = static_cast<unsigned>(p);
    *tid = static_cast<unsigned>(cachedTid);
}

}  // namespace

CVLogPointer cvLog(&consoleLog);
DVMutex* logMutex = nullptr;

namespace {
std::mutex retiredLogsMutex;
std::vector<CVLog*>* retiredLogs = nullptr;  // never freed: its logs may be in use
}  // namespace

void logSetCurrent(CVLog* log)
{
    CVLog* old = cvLog;
    cvLog = log;
    if (old == nullptr || old == log) return;
    try {
        std::lock_guard<std::mutex> guard(retiredLogsMutex);
        if (retiredLogs == nullptr) retiredLogs = new std::vector<CVLog*>;
        retiredLogs->push_back(old);
    } catch (...) {
        // Out of memory: the old log stays open, unlisted.
    }
}

CVLog* logCreate()
{
    CVLog* log = static_cast<CVLog*>(calloc(1, sizeof(CVLog)));
    if (log == nullptr) return nullptr;
    log->level = CV_LOG_ERROR;
    return log;
}

int logSetFilename(CVLog* log, const char* name)
{
    if (log == nullptr || name == nullptr) return 0;
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    free(log->filename);
    log->filename = copy;
    return 1;
}

int logSetLevel(CVLog* log, CVLogLevel level)
{
    if (log == nullptr) return 0;
    log->level = level;
    return 1;
}

int logSetLogFunc(CVLog* log, CVLogFunc func)
{
    if (log == nullptr) return 0;
    log->logFunc = func;
    return 1;
}

const char* logGetFilename(CVLog* log) { return log != nullptr ? log->filename : nullptr; }

bool logLargeFileRequested(const char* value) { return value != nullptr && strncasecmp(value, "true", 4) == 0; }

int logOpen(CVLog* log)
{
    if (log == nullptr || log->filename == nullptr) return 0;

    const char* large = getenv("USEPLUGINLARGEFILE");
    bool largeFile = logLargeFileRequested(large);

    if (log->filename[0] == '|') {
        pipedLogOpen(log);
        return 1;
    }

    // 64-bit file offsets are the default on this platform; fopen64 states
    // the request explicitly.
    FILE* f = largeFile ? fopen64(log->filename, "at") : fopen(log->filename, "at");
    int err = errno;
    log->logFile = f;
    if (large != nullptr && log->level >= CV_LOG_TRACE) logTrace(log, "cv_log: USEPLUGINLARGEFILE:  %s", large);
    errno = err;
    return f != nullptr ? 1 : 0;
}

int logReopen(CVLog* log)
{
    if (log == nullptr || log->filename == nullptr || log->filename[0] == '|' || log->pl != nullptr) return 1;
    FILE* f = static_cast<FILE*>(log->logFile);
    if (f == nullptr) return 1;
    // Same creation mode as fopen's.
    int nfd = open(log->filename, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (nfd < 0) return 0;
    int ok;
    {
        // Lines are written whole under logMutex: what is buffered goes to
        // the old file, and the stream's descriptor then names the new one.
        DVMutexGuard guard(logMutex);
        fflush(f);
        ok = dup2(nfd, fileno(f)) >= 0 ? 1 : 0;
    }
    close(nfd);
    return ok;
}

int logClose(CVLog* log)
{
    if (log == nullptr) return 1;
    free(log->filename);
    log->filename = nullptr;
    if (log->pl != nullptr) {
        pipedLogClose(log);
    } else if (log->logFile != nullptr) {
        fclose(static_cast<FILE*>(log->logFile));
    }
    log->logFile = nullptr;
    // A log with a function (the host-console log) is static: never freed.
    if (log->logFunc == nullptr) free(log);
    return 1;
}

int logsAreEquivalent(CVLog* log1, CVLog* log2)
{
    if (log1 == nullptr || log2 == nullptr) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_log: logsAreEquivalent:  Null logger (%p, %p)", static_cast<void*>(log1),
                     static_cast<void*>(log2));
        return 0;
    }
    if (log1->filename == nullptr || log2->filename == nullptr) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_log: logsAreEquivalent: Null file (%p, %p)", static_cast<void*>(log1->filename),
                     static_cast<void*>(log2->filename));
        return 0;
    }
    return strcmp(log1->filename, log2->filename) == 0 ? 1 : 0;
}

void logLog(CVLog* log, CVLogLevel level, const char* fmt, va_list args)
{
    if (log == nullptr || fmt == nullptr) return;

    char message[kLineBufferSize];
    int n = vsnprintf(message, sizeof(message), fmt, args);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n);
    if (len == 1 && message[0] == '\n') return;
    if (len >= 2 && len < sizeof(message) && message[len - 1] == '\n') {
        message[--len] = '\0';
        if (message[len - 1] == '\r') message[--len] = '\0';
    }

    char stamp[40];
    logTimestamp(stamp, sizeof(stamp));

    unsigned pid = 0;
    unsigned tid = 0;
    logIds(&pid, &tid);

    char line[kLineBufferSize];
    n = snprintf(line, sizeof(line), "[%s] %08x %08x - %s: %s\n", stamp, pid, tid, logLevelName(level), message);
    if (n <= 0) return;
    size_t lineLen = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;

    if (log->logFunc != nullptr) {
        DVMutexGuard guard(logMutex);
        for (size_t off = 0; off < lineLen; off += kPieceSize) {
            size_t end = off + kPieceSize < lineLen ? off + kPieceSize : lineLen;
            // Terminate the piece in place and put the character back after.
            char saved = line[end];
            line[end] = '\0';
            log->logFunc(log, level, line + off);
            line[end] = saved;
        }
        return;
    }

    FILE* f = static_cast<FILE*>(log->logFile);
    if (f == nullptr) return;
    {
        DVMutexGuard guard(logMutex);
        fwrite(line, 1, lineLen, f);
    }
    fflush(f);
}

#define CV_LOG_LEVEL_FUNCTION(name, lvl)                                                                               \
    void name(CVLog* log, const char* fmt, ...)                                                                        \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        logLog(log, lvl, fmt, args);                                                                                   \
        va_end(args);                                                                                                  \
    }

CV_LOG_LEVEL_FUNCTION(logError, CV_LOG_ERROR)
CV_LOG_LEVEL_FUNCTION(logWarn, CV_LOG_WARN)
CV_LOG_LEVEL_FUNCTION(logStats, CV_LOG_STATS)
CV_LOG_LEVEL_FUNCTION(logDetail, CV_LOG_DETAIL)
CV_LOG_LEVEL_FUNCTION(logDebug, CV_LOG_DEBUG)
CV_LOG_LEVEL_FUNCTION(logTrace, CV_LOG_TRACE)

#undef CV_LOG_LEVEL_FUNCTION

void logAt(CVLogLevel level, CVLog* log, const char* fmt, ...)
{
    if (level == CV_NO_LOG || log == nullptr) return;
    if (level != CV_LOG_ERROR && level != CV_LOG_WARN && level != CV_LOG_TRACE && level != CV_LOG_UNCOND)
        level = CV_LOG_TRACE;
    if (log->level < level) return;
    va_list args;
    va_start(args, fmt);
    logLog(log, level, fmt, args);
    va_end(args);
}

CVLogLevel levelFor(int code) { return code == CV_RC_CLIENT_ERROR ? CV_NO_LOG : CV_LOG_ERROR; }

// The adapter of this system has no piped logger: the default opens
// nothing and leaves the log without a file.  An adapter that has one
// overrides these.
__attribute__((weak)) int pipedLogOpen(CVLog* /*log*/) { return 0; }

__attribute__((weak)) int pipedLogClose(CVLog* log)
{
    if (log != nullptr) log->pl = nullptr;
    return 1;
}

const char* logEscape(char* buf, size_t size, const char* text)
{
    if (buf == nullptr || size == 0) return buf;
    if (text == nullptr) text = "(null)";
    static const char kHex[] = "0123456789abcdef";
    size_t out = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        char esc[4];
        size_t n;
        unsigned char c = *p;
        if (c == '\r') {
            esc[0] = '\\';
            esc[1] = 'r';
            n = 2;
        } else if (c == '\n') {
            esc[0] = '\\';
            esc[1] = 'n';
            n = 2;
        } else if (c == '\t') {
            esc[0] = '\\';
            esc[1] = 't';
            n = 2;
        } else if (c == '\\') {
            esc[0] = '\\';
            esc[1] = '\\';
            n = 2;
        } else if (c < 0x20 || c == 0x7f) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = kHex[c >> 4];
            esc[3] = kHex[c & 0xf];
            n = 4;
        } else {
            esc[0] = static_cast<char>(c);
            n = 1;
        }
        // Cut before an escape that would not fit whole.
        if (out + n >= size) break;
        memcpy(buf + out, esc, n);
        out += n;
    }
    buf[out] = '\0';
    return buf;
}
