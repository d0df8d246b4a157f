// esiUtil: what every ESI module relies on: the module-wide settings
// (callback table, ESI log level, device name and capability string,
// maximum include depth), the log macros, allocation and string helpers,
// word lists, the process-wide clock used for cache expiry, and the HTTP
// date parser.
//
// Settings are written by esiUtilInit (under the core's configuration
// mutex) and read by request and monitor threads without a lock, so each
// is an atomic word.  The device name and capability string are published
// together as one record: a reload that changes them publishes a new
// record and keeps the superseded one alive (a request thread may still be
// reading it); a reload that keeps them changes nothing.
#pragma once
#include <atomic>
#include <cstddef>
#include <ctime>

#include "esi.h"

typedef int ESI_boolean;
typedef long ESI_Time;
typedef unsigned long ESI_Counter;

struct ESI_ExplodedTime {
    int tm_usec;
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;  // 1-31
    int tm_mon;   // 0-11
    int tm_year;  // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
    int tm_gmtoff;  // seconds east of UTC
};

extern std::atomic<ESI_CallBacks*> _esiCb;
extern std::atomic<int> _esiLogLevel;  // 0 (nothing) .. 6 (trace)

inline ESI_CallBacks* esiCb() { return _esiCb.load(std::memory_order_acquire); }
inline bool esiLogOn(int level) { return _esiLogLevel.load(std::memory_order_relaxed) >= level; }

// ESI messages: written when the ESI level admits them, through the log
// group of the callback table (which filters again against the core log).
#define ESI_LOG_AT(level, fn, ...)                                                                                     \
    do {                                                                                                               \
        if (esiLogOn(level)) {                                                                                         \
            ESI_CallBacks* esiCb_ = esiCb();                                                                           \
            if (esiCb_ && esiCb_->log.fn) esiCb_->log.fn(__VA_ARGS__);                                                 \
        }                                                                                                              \
    } while (0)
#define esiError(...) ESI_LOG_AT(1, err, __VA_ARGS__)
#define esiWarn(...) ESI_LOG_AT(2, warn, __VA_ARGS__)
#define esiStats(...) ESI_LOG_AT(3, stats, __VA_ARGS__)
#define esiDetail(...) ESI_LOG_AT(4, detail, __VA_ARGS__)
#define esiDebug(...) ESI_LOG_AT(5, debug, __VA_ARGS__)
#define esiTrace(...) ESI_LOG_AT(6, trace, __VA_ARGS__)
#define ESI_LEVEL_ERROR 1
#define ESI_LEVEL_WARN 2
#define ESI_LEVEL_STATS 3
#define ESI_LEVEL_DETAIL 4
#define ESI_LEVEL_DEBUG 5
#define ESI_LEVEL_TRACE 6

// Request and response text for a log line, with control characters
// escaped so that outside text cannot forge lines; "null" for a null text.
// One object per argument: the text lives in the object.
class ESI_Esc {
public:
    const char* operator()(const char* text);

private:
    char buf_[1024];
};

// The mask shown in log lines instead of a cookie value.
#define ESI_MASKED_VALUE "*****"

// Settings.  esiUtilInit: 0, or -1 when the names cannot be copied (the
// previous ones then stay in force).
int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logLevel, ESI_CallBacks* cb);
const char* esiGetMyName();
const char* esiGetMyCapabilities();  // <name>="ESI/1.0+"
// A text with its length.
struct ESI_Text {
    const char* text;
    size_t len;
};
// The capability string and its length ({null, 0} before the first
// initialisation).  Like the name, it stays unchanged until the process
// ends, even after a reload replaced it.
ESI_Text esiGetMyCapabilitiesText();
int esiGetMaxIncludeDepth();
int esiGetMyPid();

// Heap helpers; failures are logged.
void* esiMalloc(size_t size);
char* esiStrDup(const char* text);
void esiFree(void* p);

// str1, sep, str2 as a new string; the separator only between two
// non-empty parts; null when both are null.
char* esiStrJoin(const char* str1, char sep, const char* str2);
// A copy of a value that goes into a cache ID with '%' and ':' written as
// "%25" and "%3A": values are joined by ':', so no value can pass for two.
char* esiCacheIdEncode(const char* value);
// The text, or "null" for a null text.
const char* esiStrVal(const char* text);
// Pointer after the first `ch` (which is overwritten by a zero byte), or
// null when `ch` does not occur.
char* esiSkip(char* ptr, char ch);

// Word lists: a null-terminated array of the maximal runs of non-blank
// characters, in one allocation; freed by esiNameListDestroy.
char** esiNameListCreate(const char* text);
void esiNameListDestroy(char** list);

// The process-wide clock for cache expiry.
ESI_Time esiGetCurTime();
void esiUpdateCurTime();
// Test hook: the clock esiUpdateCurTime reads (null: the system clock).
void esiSetClock(ESI_Time (*now)());

// HTTP dates (RFC 1123, RFC 850, asctime), taken as UTC: 0 for a null
// date, -1 for one that cannot be parsed.
ESI_Time esiParseDate(const char* date);
// Matches data against a date mask (see the .cpp for the characters).
bool esiCheckMask(const char* data, const char* mask);
// Seconds since the epoch of an exploded UTC time (1970-2037 only).
bool esiImplodeTime(ESI_Time* t, const ESI_ExplodedTime* xt);
