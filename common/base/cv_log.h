// cv_log: the process-wide log.  Callers test the level before calling a
// level function (CV_LOG_ON), so a message that is not written costs one
// comparison.  logMutex is always the innermost lock.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "lib_mutex.h"

enum CVLogLevel {
    CV_LOG_UNCOND = 2,
    CV_LOG_ERROR = 11,
    CV_LOG_WARN = 12,
    CV_LOG_STATS = 13,
    CV_LOG_DETAIL = 14,
    CV_LOG_DEBUG = 15,
    CV_LOG_TRACE = 16,
    CV_NO_LOG = 42
};

struct CVLog;
typedef void (*CVLogFunc)(CVLog* log, CVLogLevel level, const char* text);

struct CVLog {
    char* filename;  // owned; null for the host-console log; "|..." piped
    // Most verbose level written.  Read by every log call on every thread
    // while a reload may change it, hence atomic (relaxed: it orders
    // nothing else).
    std::atomic<CVLogLevel> level;
    void* logFile;      // FILE* of the open log file, or null
    CVLogFunc logFunc;  // when set, lines go here instead of the file
    void* pl;           // non-null while a piped logger serves this log
};

// The process log pointer.  A reload replaces the current log while every
// thread reads it without a lock, so the pointer is atomic: a new log is
// published complete (release) and seen complete (acquire).  A log that
// has once been current is never closed or freed, so a thread that read
// the old pointer can go on writing through it.
class CVLogPointer {
public:
    constexpr explicit CVLogPointer(CVLog* log) : log_(log) { }
    CVLogPointer(const CVLogPointer&) = delete;
    CVLogPointer& operator=(const CVLogPointer&) = delete;
    operator CVLog*() const { return log_.load(std::memory_order_acquire); }
    CVLog* operator->() const { return log_.load(std::memory_order_acquire); }
    CVLogPointer& operator=(CVLog* log)
    {
        log_.store(log, std::memory_order_release);
        return *this;
    }

private:
    std::atomic<CVLog*> log_;
};

// The current log; never null (a static console log until one is set).
extern CVLogPointer cvLog;
// Serialises the writing of one line; null until corvidInit creates it.
extern DVMutex* logMutex;

// Makes log the current log.  The log it replaces stays open (a thread may
// still be writing through it) and is kept on a list for the rest of the
// process, so that it stays reachable.
void logSetCurrent(CVLog* log);

// True when a message at `lvl` would be written to the current log.  A
// request that goes well writes nothing, so the compiler is told that the
// answer is rarely yes: the code that formats a message is laid out away
// from the code around the test.
#define CV_LOG_ON(lvl) (__builtin_expect(cvLog->level.load(std::memory_order_relaxed) >= (lvl), 0))

CVLog* logCreate();
int logSetFilename(CVLog* log, const char* name);
int logSetLevel(CVLog* log, CVLogLevel level);
int logSetLogFunc(CVLog* log, CVLogFunc func);
const char* logGetFilename(CVLog* log);
int logOpen(CVLog* log);
int logClose(CVLog* log);
// Opens the log's file again by name in place of the open one (after log
// rotation moved it away).  Every line goes whole to the old file or to the
// new one.  1 when reopened or when the log has no file of its own
// (console, piped logger); 0, the old file kept, when it cannot be opened.
int logReopen(CVLog* log);
int logsAreEquivalent(CVLog* log1, CVLog* log2);

// The writing functions run only when a line is written, on errors or at
// a verbose level: cold, so that the paths that call them are moved out of
// the code a request normally runs.
[[gnu::cold]] void logError(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logWarn(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logStats(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logDetail(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logDebug(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logTrace(CVLog* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[gnu::cold]] void logAt(CVLogLevel level, CVLog* log, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[gnu::cold]] void logLog(CVLog* log, CVLogLevel level, const char* fmt, va_list args);

// The level at which a failed request's result code is reported.
CVLogLevel levelFor(int code);

// Piped logs: the host adapter may provide these; the default opens nothing.
int pipedLogOpen(CVLog* log);
int pipedLogClose(CVLog* log);

// Operating-system helpers.
bool osIsOutOfHandles(int err);
[[gnu::cold]] void logIfHandleShortage(CVLog* log, int err, const char* header);
int osVsnprintf(char* buf, size_t* size, const char* fmt, va_list args);
int osSnprintf(char* buf, size_t* size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int check_file(const char* path);
[[gnu::cold]] void osLogSysInfo(CVLog* log, const char* webServerName);
// The version shown in the system-information block: the release, followed
// by "." and the fix level when the build level carries "cf" ("1.0" and
// "cf05" give "1.0.5").  Always terminated; cut to fit.
void osFormatBuildVersion(char* buf, size_t size, const char* release, const char* buildLevel);
// True when the value of USEPLUGINLARGEFILE asks for large-file support
// (its first four characters are "true" in any case).
bool logLargeFileRequested(const char* value);

// Copies text from a request or a response into buf for a log line with
// control characters (and backslash) escaped as \r, \n, \t or \xHH, so
// that outside text cannot forge log lines.  Always terminated; cut to
// fit.  Returns buf ("(null)" text for a null input).
const char* logEscape(char* buf, size_t size, const char* text);
// Size of a buffer that holds the escaped form of a whole log message.
#define CV_LOG_ESCAPE_MAX 4096
