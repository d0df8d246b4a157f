// esiUtil: module-wide settings, log escaping, heap and string helpers,
// word lists, the clock and the HTTP date parser.
#include "esiUtil.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cv_log.h"

// Holds module-wide settings in atomics that request threads can read without a lock, together
// with the string, word list and date helpers. esiUtilInit stores the callbacks and the log level
// before its first trace call, and replaces the device names as one record. The clock is a cached
// value: esiGetCurTime returns what the last esiUpdateCurTime stored. For dates, esiParseDate
// picks a format with esiCheckMask, reads the digits at fixed offsets and leaves the arithmetic to
// esiImplodeTime.
std::atomic<ESI_CallBacks*> _esiCb {nullptr};
std::atomic<int> _esiLogLevel {0};

namespace {

// The device name and the capability string, published together.
struct ESI_Names {
    char* name;
    char* capabilities;
    // Excludes the terminator, so esiGetMyCapabilitiesText needs no strlen.
    size_t capabilitiesLen;
    ESI_Names* retired;  // the record this one replaced (kept alive)
};

// Null until the first successful esiUtilInit, which is why the getters test it.
std::atomic<ESI_Names*> names {nullptr};
std::atomic<int> maxIncludeDepth {0};
std::atomic<ESI_Time> curTime {0};
// Null selects time().
std::atomic<ESI_Time (*)()> clockFn {nullptr};

ESI_Names* namesCreate(const char* deviceName)
{
    static const char kCaps[] = "=\"ESI/1.0+\"";
    const size_t len = strlen(deviceName);
    ESI_Names* n = static_cast<ESI_Names*>(calloc(1, sizeof(ESI_Names)));
    char* name = esiStrDup(deviceName);
    // sizeof kCaps includes the terminator. For the name "dev" 3 + 12 = 15 bytes are allocated and
    // capabilitiesLen becomes 14.
    char* caps = static_cast<char*>(esiMalloc(len + sizeof kCaps));
    // All three allocations are tried before this test, so one branch can release whichever
    // succeeded; free accepts null for the others.
    if (!n || !name || !caps) {
        free(n);
        free(name);
        free(caps);
        return nullptr;
    }
    memcpy(caps, deviceName, len);
    memcpy(caps + len, kCaps, sizeof kCaps);
    n->name = name;
    n->capabilities = caps;
    n->capabilitiesLen = len + sizeof kCaps - 1;
    return n;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The text is written to the object's own buffer and lasts until the next call on the same object,
// so a message with two strings needs two objects, as in esiCheckMask.
const char* ESI_Esc::operator()(const char* text) { return logEscape(buf_, sizeof buf_, text ? text : "null"); }

int esiUtilInit(const char* deviceName, int maxDepth, int logLevel, ESI_CallBacks* cb)
{
    _esiCb.store(cb, std::memory_order_release);
    _esiLogLevel.store(logLevel, std::memory_order_relaxed);
    maxIncludeDepth.store(maxDepth, std::memory_order_relaxed);
    esiTrace("ESI: esiUtilInit enter");
    if (!deviceName) deviceName = "";
    ESI_Names* current = names.load(std::memory_order_acquire);
    // Superseded records are kept for good, so a repeated call with the same name must not create
    // another one.
    if (!current || strcmp(current->name, deviceName) != 0) {
        ESI_Names* next = namesCreate(deviceName);
        // The callbacks, log level and include depth are already in force when this failure is
        // returned; the old names stay.
        if (!next) return -1;
        // The superseded record stays reachable and is never freed: a
        // request thread may still hold a pointer into it.
        next->retired = current;
        // The release store pairs with the acquire loads in the getters: a thread that sees the
        // new pointer also sees the filled record.
        names.store(next, std::memory_order_release);
    }
    esiTrace("ESI: esiUtilInit exit");
    return 0;
}

const char* esiGetMyName()
{
    ESI_Names* n = names.load(std::memory_order_acquire);
    return n ? n->name : nullptr;
}

const char* esiGetMyCapabilities()
{
    ESI_Names* n = names.load(std::memory_order_acquire);
    return n ? n->capabilities : nullptr;
}

ESI_Text esiGetMyCapabilitiesText()
{
    ESI_Names* n = names.load(std::memory_order_acquire);
    return n ? ESI_Text {n->capabilities, n->capabilitiesLen} : ESI_Text {nullptr, 0};
}

int esiGetMaxIncludeDepth() { return maxIncludeDepth.load(std::memory_order_relaxed); }
int esiGetMyPid() { return static_cast<int>(getpid()); }

void* esiMalloc(size_t size)
{
    // malloc(0) may return null, which callers would take for a failure, so at least one byte is
    // requested.
    void* p = malloc(size ? size : 1);
    if (!p) esiError("ESI: esiMalloc: malloc failure");
    return p;
}

char* esiStrDup(const char* text)
{
    // A null result therefore means either null input or a failed allocation; only the failure is
    // logged.
    if (!text) return nullptr;
    char* p = strdup(text);
    if (!p) esiError("ESI: esiStrdup: strdup failure");
    return p;
}

void esiFree(void* p) { free(p); }

char* esiStrJoin(const char* str1, char sep, const char* str2)
{
    if (!str1 && !str2) return nullptr;
    // The separator appears only between two non-empty parts: "/a" and "x=1" joined by '?' give
    // "/a?x=1", while "/a" and null give "/a". The result is a new string in each case.
    if (!str1 || !*str1) return esiStrDup(str2 ? str2 : "");
    if (!str2 || !*str2) return esiStrDup(str1);
    const size_t l1 = strlen(str1), l2 = strlen(str2);
    // The two extra bytes are for the separator and the terminator.
    char* s = static_cast<char*>(esiMalloc(l1 + l2 + 2));
    if (!s) return nullptr;
    memcpy(s, str1, l1);
    s[l1] = sep;
    memcpy(s + l1 + 1, str2, l2 + 1);
    return s;
}

char* esiCacheIdEncode(const char* value)
{
    if (!value) return nullptr;
    // Each encoded byte grows from one to three, hence two extra: "a:b%" needs 4 + 4 characters
    // for "a%3Ab%25". Because '%' is encoded as well, a literal "%3A" becomes "%253A" and cannot
    // be confused with an encoded colon.
    size_t extra = 0;
    for (const char* p = value; *p; ++p)
        if (*p == '%' || *p == ':') extra += 2;
    const size_t len = strlen(value);
    char* out = static_cast<char*>(esiMalloc(len + extra + 1));
    if (!out) return nullptr;
    char* o = out;
    for (const char* p = value; *p; ++p) {
        if (*p == '%' || *p == ':') {
            *o++ = '%';
            *o++ = *p == '%' ? '2' : '3';
            *o++ = *p == '%' ? '5' : 'A';
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

const char* esiStrVal(const char* text) { return text ? text : "null"; }

char* esiSkip(char* ptr, char ch)
{
    if (!ptr) return nullptr;
    char* p = strchr(ptr, ch);
    // strchr finds the terminator when ch is '\0', and p + 1 would then lie beyond the string.
    // When ch is absent the text stays unchanged; otherwise "a=b" split at '=' leaves "a" and
    // returns "b".
    if (!p || ch == '\0') return nullptr;
    *p = '\0';
    return p + 1;
}

char** esiNameListCreate(const char* text)
{
    if (!text) text = "";
    size_t words = 0, chars = 0;
    // This pass must split words exactly as the copying pass below does, because the block is
    // sized from its counts.
    for (const char* p = text; *p;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        ++words;
        while (*p && !isBlank(*p)) {
            ++chars;
            ++p;
        }
    }
    // Pointers and characters share one block, so esiNameListDestroy needs a single free. "a bc"
    // takes three pointers, the last null, then 3 characters and 2 terminators. Null or blank text
    // gives a list with only the null entry, so a null list means a failed allocation.
    const size_t arrayBytes = (words + 1) * sizeof(char*);
    char** list = static_cast<char**>(esiMalloc(arrayBytes + chars + words));
    if (!list) return nullptr;
    char* out = reinterpret_cast<char*>(list) + arrayBytes;
    size_t i = 0;
    for (const char* p = text; *p;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        list[i++] = out;
        while (*p && !isBlank(*p)) *out++ = *p++;
        *out++ = '\0';
    }
    list[i] = nullptr;
    return list;
}

void esiNameListDestroy(char** list) { free(list); }

ESI_Time esiGetCurTime() { return curTime.load(std::memory_order_relaxed); }

void esiUpdateCurTime()
{
    ESI_Time (*fn)() = clockFn.load(std::memory_order_acquire);
    // Without an installed clock function the system time is used.
    curTime.store(fn ? fn() : static_cast<ESI_Time>(time(nullptr)), std::memory_order_relaxed);
}

void esiSetClock(ESI_Time (*now)()) { clockFn.store(now, std::memory_order_release); }

// ---------------------------------------------------------------------------
// HTTP dates
// ---------------------------------------------------------------------------

// Mask characters: '*' anything after, '@' upper-case letter, '$'
// lower-case letter, '#' digit, '&' hexadecimal digit, '~' blank or
// digit, '?' optional digit (a blank is left for the next mask character),
// any other character itself; the end of the mask must meet the end of
// the data.
bool esiCheckMask(const char* data, const char* mask)
{
    ESI_Esc ed, em;
    esiDebug("ESI: esiCheckMask: date = '%s'; mask = '%s'", ed(data), em(mask));
    if (!data || !mask) return false;
    // The ctype functions are defined only for unsigned char values and EOF, so the bytes must not
    // be passed as signed char.
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    for (int i = 0;; ++i) {
        if (i >= 256) {
            esiError("ESI: esiCheckMask: mask > 256");
            return false;
        }
        // The data's terminator fails each case below except '\0' and '*', and those two return,
        // so d never moves past the end.
        const char m = mask[i];
        switch (m) {
        case '\0':
            if (*d == '\0') {
                esiDebug("ESI: esiCheckMask: match");
                return true;
            }
            esiDebug("ESI: esiCheckMask: no end at %d", i);
            return false;
        case '*':
            esiDebug("ESI: esiCheckMask: match *");
            return true;
        case '@':
            if (!isupper(*d)) {
                esiDebug("ESI: esiCheckMask: not upper at %d", i);
                return false;
            }
            ++d;
            break;
        case '$':
            if (!islower(*d)) {
                esiDebug("ESI: esiCheckMask: not lower at %d", i);
                return false;
            }
            ++d;
            break;
        case '#':
            if (!isdigit(*d)) {
                esiDebug("ESI: esiCheckMask: not digit at %d", i);
                return false;
            }
            ++d;
            break;
        case '&':
            if (!isxdigit(*d)) {
                esiDebug("ESI: esiCheckMask: not hex at %d", i);
                return false;
            }
            ++d;
            break;
        case '~':
            if (*d != ' ' && !isdigit(*d)) {
                esiDebug("ESI: esiCheckMask: no space or digit at %d", i);
                return false;
            }
            ++d;
            break;
        case '?':
            // Leaving the blank unread lets "#? @$$" match both "6 Nov" and "06 Nov": in the
            // first, the mask's own blank consumes it.
            if (isdigit(*d)) {
                ++d;
            } else if (*d != ' ') {
                esiDebug("ESI: esiCheckMask: no optional space or digit at %d", i);
                return false;
            }
            break;
        default:
            if (*d != static_cast<unsigned char>(m)) {
                esiDebug("ESI: esiCheckMask: mismatch at %d; %c != %c", i, m, *d ? *d : '0');
                return false;
            }
            ++d;
            break;
        }
    }
}

bool esiImplodeTime(ESI_Time* t, const ESI_ExplodedTime* xt)
{
    // Days from 1 March to the start of each month, January first; January and February come last,
    // at 306 and 337.
    static const int kMonthOffset[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
    if (!t || !xt) return false;
    long year = xt->tm_year;
    // tm_year counts from 1900, so 1970 to 2037 are accepted.
    if (year < 70 || year > 137) {
        esiWarn("ESI: esiDate: esiImplodeTime: invalid year: %d", xt->tm_year);
        return false;
    }
    if (xt->tm_mon < 0 || xt->tm_mon > 11) return false;
    // Years counted from March, so that the leap day ends a year.
    if (xt->tm_mon < 2) --year;
    // The last two terms drop the leap day of century years but keep it every fourth century: for
    // 2000, year is 100 and they give -1 + 1. For 1 January 1970, year is 69, so 25185 + 17 + 306
    // = 25508 days, which the subtraction below brings to 0.
    long days = year * 365 + year / 4 - year / 100 + (year / 100 + 3) / 4;
    // The day is not checked against the month, so 31 April would count as 1 May; esiParseDate
    // rejects such days beforehand.
    days += kMonthOffset[xt->tm_mon] + xt->tm_mday - 1;
    days -= 25508;  // 1 March 1900 to 1 January 1970
    const long secs = ((days * 24 + xt->tm_hour) * 60 + xt->tm_min) * 60 + xt->tm_sec;
    if (secs < 0) {
        esiWarn("ESI: esiDate: esiImplodeTime: invalid days: %d", static_cast<int>(days));
        return false;
    }
    *t = secs - xt->tm_gmtoff;
    return true;
}

namespace {

// Does not check for digits; the callers use it only on positions that a mask has already matched.
int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

ESI_Time esiParseDate(const char* date)
{
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Null gives 0, whereas a text that cannot be parsed gives -1.
    if (!date) return 0;
    ESI_Esc e;
    const char* p = date;
    while (isBlank(*p)) ++p;
    if (!*p) {
        esiWarn("ESI: esiParseDate: empty string: '%s'", e(date));
        return -1;
    }
    // The weekday is skipped up to the first blank and never compared with the date.
    const char* sp = strchr(p, ' ');
    if (!sp) {
        esiWarn("ESI: esiParseDate: no space after weekday: '%s'", e(date));
        return -1;
    }
    const char* s = sp + 1;

    ESI_ExplodedTime xt;
    // This also zeroes tm_gmtoff, so the time is taken as GMT; text matched by the '*' of a mask,
    // such as a zone, is not read.
    memset(&xt, 0, sizeof xt);
    const char* month;
    const char* hms;
    if (esiCheckMask(s, "#? @$$ #### ##:##:## *")) {
        esiDebug("ESI: esiParseDate: RFC 1123 format");
        int dayLen = 2;
        // A one-digit day shifts all later fields by one, so they are located from month. In "6
        // Nov 1994 08:49:37 GMT" the month is at offset 2, the year at 6 and the time at 11.
        if (s[1] == ' ') {
            dayLen = 1;
            xt.tm_mday = s[0] - '0';
        } else {
            xt.tm_mday = twoDigits(s);
        }
        month = s + dayLen + 1;
        const char* y = month + 4;
        const int century = twoDigits(y) - 19;
        if (century < 0) {
            esiWarn("ESI: esiParseDate: RFC 1123 format: year < 0: '%s'", e(date));
            return -1;
        }
        // For 2015 century is 1, giving 100 + 15 = 115 years since 1900.
        xt.tm_year = century * 100 + twoDigits(y + 2);
        hms = month + 9;
    } else if (esiCheckMask(s, "##-@$$-## ##:##:## *")) {
        esiDebug("ESI: esiParseDate: RFC 850 format");
        xt.tm_mday = twoDigits(s);
        month = s + 3;
        xt.tm_year = twoDigits(s + 7);
        // Two-digit years 70 to 99 stay in the 1900s and 00 to 69 move to the 2000s. Of the
        // latter, 38 and above become 138 or more, which esiImplodeTime refuses.
        if (xt.tm_year < 70) xt.tm_year += 100;
        hms = s + 10;
    } else if (esiCheckMask(s, "@$$ ~# ##:##:## ####*")) {
        esiDebug("ESI: esiParseDate: asctime format");
        const int century = twoDigits(s + 16) - 19;
        if (century < 0) {
            esiWarn("ESI: esiParseDate: asctime format: year < 0: '%s'", e(date));
            return -1;
        }
        xt.tm_year = century * 100 + twoDigits(s + 18);
        // asctime pads a one-digit day with a blank, which counts as zero tens.
        xt.tm_mday = (s[4] == ' ' ? 0 : (s[4] - '0') * 10) + (s[5] - '0');
        month = s;
        hms = s + 7;
    } else {
        esiWarn("ESI: esiParseDate: unrecognized date format: '%s'", e(date));
        return -1;
    }

    if (xt.tm_mday < 1 || xt.tm_mday > 31) {
        esiWarn("ESI: esiParseDate: day out of range: '%s'", e(date));
        return -1;
    }
    xt.tm_hour = twoDigits(hms);
    xt.tm_min = twoDigits(hms + 3);
    xt.tm_sec = twoDigits(hms + 6);
    // Seconds of 60 and 61 leave room for leap seconds; 23:59:60 yields the same value as the
    // following midnight.
    if (xt.tm_hour > 23 || xt.tm_min > 59 || xt.tm_sec > 61) {
        esiWarn("ESI: esiParseDate: hour/min/sec out of range: '%s'", e(date));
        return -1;
    }
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (strncmp(month, kMonths[i], 3) == 0) mon = i;
    if (mon < 0) {
        esiWarn("ESI: esiParseDate: invalid month: '%s'", e(date));
        return -1;
    }
    xt.tm_mon = mon;
    // Months count from 0, so these are April, June, September and November.
    if (xt.tm_mday == 31 && (mon == 3 || mon == 5 || mon == 8 || mon == 10)) {
        esiWarn("ESI: esiParseDate: day out of range: '%s'", e(date));
        return -1;
    }
    if (mon == 1) {
        const int fullYear = xt.tm_year + 1900;
        // By this rule 2000 is a leap year and 1900 is not.
        const bool leap = fullYear % 4 == 0 && (fullYear % 100 != 0 || fullYear % 400 == 0);
        if (xt.tm_mday > 29 || (xt.tm_mday == 29 && !leap)) {
            esiWarn("ESI: esiParseDate: leapyear check failure: '%s'", e(date));
            return -1;
        }
    }
    ESI_Time t = 0;
    if (!esiImplodeTime(&t, &xt)) return -1;
    return t;
}
