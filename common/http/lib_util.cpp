// lib_util: text helpers of the HTTP client.
#include "lib_util.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string.h>

#include "cv_log.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"

// Collects small independent helpers for HTTP work: percent-coding of URIs, splitting a Host
// header, Basic credentials, date fields, header comparison, elapsed time and random numbers. The
// URI functions write new text into memory from the caller's pool and report failure with null,
// while the others fill the caller's buffers or return plain values. Case is folded for ASCII
// letters alone, so results do not depend on the locale. The tables are read-only; the state
// shared between calls is the C library's random generator, which the random functions reseed on
// each use.
const char six2pr[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Everything except letters, digits, "@" and ! $ & ' ( ) * + , - . / : ; = _ ~
const unsigned char char_encode[256] = {
    // 0x00 - 0x0F
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    // 0x10 - 0x1F
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    // 0x20 - 0x2F:  sp ! " # $ % & ' ( ) * + , - . /
    1,
    0,
    1,
    1,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x30 - 0x3F:  0-9 : ; < = > ?
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    1,
    1,
    // 0x40 - 0x4F:  @ A-O
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x50 - 0x5F:  P-Z [ \ ] ^ _
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    1,
    1,
    1,
    0,
    // 0x60 - 0x6F:  ` a-o
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x70 - 0x7F:  p-z { | } ~ DEL
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    1,
    1,
    0,
    1,
    // 0x80 - 0xFF
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
};

const char hex_digit_tab[17] = "0123456789ABCDEF";

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Text from a request goes into log lines escaped.
struct Escaped {
    char buf[CV_LOG_ESCAPE_MAX];
    explicit Escaped(const char* text) { logEscape(buf, sizeof buf, text); }
    const char* c_str() const { return buf; }
};

// Bytes outside A-Z, including those from 0x80 up, come back unchanged. Example: 'Q' is 81, and 81
// + 32 gives 113, 'q'.
inline unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool sameText(const char* a, const char* b)
{
    // Two null strings count as equal; a null and a real string, even an empty one, do not.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

bool sameNameIgnoringCase(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    for (;; ++a, ++b) {
        unsigned char ca = lowerAscii(static_cast<unsigned char>(*a));
        unsigned char cb = lowerAscii(static_cast<unsigned char>(*b));
        // Also settles different lengths: the shorter string's terminator differs from the other's
        // letter, so neither string is read past its end.
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

// atoi without its undefined behaviour on overflow: leading blanks, a sign
// and digits, trailing text ignored.  Out-of-range text gives -1.
long parsePortText(const char* s)
{
    // strtol leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow of this text.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (errno == ERANGE) return -1;
    return v;
}

}  // namespace

// The text is decoded once, from left to right, and the output is not scanned again: "%2541"
// becomes "%41", not "A". A "+" is copied as it is. Null comes back for a null or empty URI, a bad
// escape or an exhausted pool.
char* decodeURI(DVMemPool* pool, const char* uri)
{
    if (!uri) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: decodeURI: Null URI.");
        return nullptr;
    }
    if (!pool) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: decodeURI: Null memory pool.");
        return nullptr;
    }
    size_t len = std::strlen(uri);
    if (len == 0) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: decodeURI: Zero length URI.");
        return nullptr;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_util: decodeURI: Decoding '%s'", Escaped(uri).c_str());

    // Decoding never lengthens the text, so the input length plus the terminator is enough. The
    // length test keeps the cast to int32_t from overflowing.
    char* out = len < static_cast<size_t>(INT32_MAX)
        ? static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(len + 1)))
        : nullptr;
    if (!out) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: decodeURI: Couldn't allocate memory for decoding.");
        return nullptr;
    }

    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        char c = uri[i];
        if (c != '%') {
            *o++ = c;
            continue;
        }
        // An escape needs three characters counting the "%", so "%4" at the end is refused before
        // the two digits are read.
        if (len - i < 3) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI.");
            return nullptr;
        }
        // Folded to upper case because is_hex_digit and hex_value know only A-F; this is how "%2f"
        // and "%2F" give the same byte.
        char hi = upperAscii(uri[i + 1]);
        char lo = upperAscii(uri[i + 2]);
        if (!is_hex_digit(hi) || !is_hex_digit(lo)) {
            if (CV_LOG_ON(CV_LOG_ERROR)) {
                char pair[3] = {hi, lo, '\0'};
                logError(cvLog, "lib_util: decodeURI: Invalid escape sequence: '%%%s'", Escaped(pair).c_str());
            }
            return nullptr;
        }
        // For "%41" this is 16 * 4 + 1 = 65, the letter A.
        int value = 16 * hex_value(hi) + hex_value(lo);
        // A decoded NUL would silently cut the path short, so that the path
        // matched against routes differs from the one sent on: refuse it.
        if (value == 0) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_util: decodeURI: Invalid escape sequence: '%%00' (NUL byte)");
            return nullptr;
        }
        *o++ = static_cast<char>(value);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    *o = '\0';
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_util: decodeURI: Decoded to '%s'", Escaped(out).c_str());
    return out;
}

// Bytes marked in char_encode become "%" and two upper-case digits, so "a b" gives "a%20b". The
// "%" is marked too, so text that is already encoded would be encoded again, "%20" becoming
// "%2520". "?" is also marked, so a query separator does not survive.
char* encodeURI(DVMemPool* pool, const char* uri)
{
    if (!pool || !uri) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_util: encodeURI: Null memory pool or uri (%p, %p)", static_cast<void*>(pool),
                     static_cast<const void*>(uri));
        return nullptr;
    }
    size_t len = std::strlen(uri);
    // In the worst case each byte grows to three. The bound on len makes 3 * len + 1 fit in an
    // int32_t.
    char* out = len < (static_cast<size_t>(INT32_MAX) - 1) / 3
        ? static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(3 * len + 1)))
        : nullptr;
    if (!out) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: encodeURI: Failed to allocate memory for encoded URI.");
        return nullptr;
    }
    char* o = out;
    for (size_t i = 0; i < len; ++i) {
        // Must be unsigned: a plain char may be negative for bytes from 0x80 up and would index
        // before the table.
        unsigned char c = static_cast<unsigned char>(uri[i]);
        if (char_encode[c]) {
            *o++ = '%';
            *o++ = hex_digit_tab[c >> 4];
            *o++ = hex_digit_tab[c & 0x0F];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = '\0';
    return out;
}

// The result is either a pool copy or the argument itself, so the caller must keep uri alive as
// long as it uses the result. "/a?x=1" gives a new "/a".
const char* uriTrimQuery(DVMemPool* pool, const char* uri)
{
    if (!pool) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: uriTrimQuery: Null pool.");
        return nullptr;
    }
    if (!uri) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: uriTrimQuery: Null uri.");
        return nullptr;
    }
    const char* q = std::strchr(uri, '?');
    if (!q) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_util: uriTrimQuery: No query in '%s' to be trimmed.", Escaped(uri).c_str());
        // With nothing to cut, no memory is taken from the pool.
        return uri;
    }
    // A "?" in first place would leave an empty path, which is reported as an error.
    if (q == uri) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: uriTrimQuery: Zero length uri.");
        return nullptr;
    }
    size_t len = static_cast<size_t>(q - uri);
    char* out = len < static_cast<size_t>(INT32_MAX)
        ? static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(len + 1)))
        : nullptr;
    if (!out) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: uriTrimQuery: Failed to allocate memory");
        return nullptr;
    }
    std::memcpy(out, uri, len);
    out[len] = '\0';
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_util: uriTrimQuery: '%s' trimmed to '%s'.", Escaped(uri).c_str(), Escaped(out).c_str());
    return out;
}

// Splits "host:port" into host_buf and *port. Without a header both defaults apply; a header
// without a port takes the port from the scheme, and a port that is not in 1 to 65535 falls back
// to default_port. On a 0 return neither output has been written.
int parseHostHeader(const char* host_hdr, const char* scheme, char* host_buf, int host_buf_sz, int* port,
                    const char* default_hostname, int default_port)
{
    if (!scheme || !host_buf || !default_hostname || !port) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_util: parseHostHeader: Null pointer (%p, %p, %p, %p)",
                     static_cast<const void*>(scheme), static_cast<void*>(host_buf),
                     static_cast<const void*>(default_hostname), static_cast<void*>(port));
        return 0;
    }
    if (host_buf_sz < 1) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_util: parseHostHeader: Invalid host buffer size %d", host_buf_sz);
        return 0;
    }

    char work[512];
    const char* host;
    int result_port;

    if (!host_hdr) {
        host = default_hostname;
        result_port = default_port;
    } else {
        // The header is const and the parsing puts terminators into the text, so it works on a
        // copy. strncpy adds no terminator when it fills its limit, hence the line after it.
        std::strncpy(work, host_hdr, sizeof work - 1);
        work[sizeof work - 1] = '\0';

        char* colon;
        char* name;
        // An IPv6 address has colons of its own, so the port's colon is looked for only after the
        // "]". "[::1]:8080" gives host "::1" and port 8080.
        if (work[0] == '[') {
            char* close = std::strchr(work, ']');
            if (!close) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "lib_util: parseHostHeader: invalid IPv6 format |%s|", Escaped(host_hdr).c_str());
                return 0;
            }
            // Must come before the bracket is overwritten, since a search starting at a terminator
            // finds nothing.
            colon = std::strchr(close, ':');
            *close = '\0';
            name = work + 1;
        } else {
            colon = std::strchr(work, ':');
            name = work;
        }

        if (colon) {
            *colon = '\0';
            long p = parsePortText(colon + 1);
            // Text without digits parses as 0 and overflow as -1, so one range test covers both,
            // as well as an empty port like "host:".
            result_port = (p < 1 || p > 65535) ? default_port : static_cast<int>(p);
        } else {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_util: parseHostHeader: Defaulting port for scheme '%s'", Escaped(scheme).c_str());
            if (sameNameIgnoringCase(scheme, "http")) {
                result_port = 80;
            } else if (sameNameIgnoringCase(scheme, "https")) {
                result_port = 443;
            } else {
                if (CV_LOG_ON(CV_LOG_WARN))
                    logWarn(cvLog, "lib_util: parseHostHeader: Unrecognized scheme '%s'", Escaped(scheme).c_str());
                result_port = 80;
            }
        }
        host = name;
    }

    // host may point into work, which ends with this call, so the name is copied out here and cut
    // to fit the buffer.
    std::strncpy(host_buf, host, static_cast<size_t>(host_buf_sz - 1));
    host_buf[host_buf_sz - 1] = '\0';
    *port = result_port;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_util: parseHostHeader: Host: '%s', port %d", Escaped(host_buf).c_str(), result_port);
    return 1;
}

// Base64 with padding. bufcoded must have room for 4 characters for each started group of 3 bytes,
// plus the terminator. The return value counts that terminator: "Man" gives "TWFu" and 5.
int encode(const void* bufin, int nbytes, char* bufcoded)
{
    const unsigned char* in = static_cast<const unsigned char*>(bufin);
    char* out = bufcoded;
    // Null or negative input is treated as empty, which stores an empty string and returns 1.
    if (!in || nbytes < 0) nbytes = 0;
    int i = 0;
    // Three bytes are 24 bits, cut into four 6-bit indexes. For "Man" (0x4D 0x61 0x6E) these are
    // 19, 22, 5 and 46, the letters T, W, F and u.
    for (; nbytes - i >= 3; i += 3) {
        *out++ = six2pr[in[i] >> 2];
        *out++ = six2pr[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *out++ = six2pr[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
        *out++ = six2pr[in[i + 2] & 0x3F];
    }
    // Leftover bytes are filled up with zero bits and the group is padded with "=": "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    if (nbytes - i == 1) {
        *out++ = six2pr[in[i] >> 2];
        *out++ = six2pr[(in[i] & 0x03) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (nbytes - i == 2) {
        *out++ = six2pr[in[i] >> 2];
        *out++ = six2pr[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *out++ = six2pr[(in[i + 1] & 0x0F) << 2];
        *out++ = '=';
    }
    *out++ = '\0';
    return static_cast<int>(out - bufcoded);
}

// Builds the complete header line, with its line end, from "user:password" in Base64. Credentials
// that do not fit the working buffer are refused with null and are not cut short.
char* setAuthString(const char* user, const char* password, char* authentication, int auth_buf_sz)
{
    constexpr int kLimit = 2048;
    if (!user || !password || !authentication || auth_buf_sz < 1) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: setAuthString: Null argument or empty buffer.");
        return nullptr;
    }
    // The credentials are wiped from the stack once the header is built.
    char plain[kLimit];
    // Exactly what encode needs for the longest accepted text: 2047 bytes make 683 groups, so 4 *
    // 683 + 1 = 2733 bytes.
    char coded[4 * ((kLimit - 1 + 2) / 3) + 1];
    int needed = std::snprintf(plain, sizeof plain, "%s:%s", user, password);
    // snprintf returns the length the full text would have, so a value of 2048 or more means plain
    // was truncated.
    if (needed < 0 || needed >= kLimit) {
        explicit_bzero(plain, sizeof plain);
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_util: setAuthString: Buffer overflow. (%d:%d)", kLimit, needed);
        return nullptr;
    }
    encode(plain, needed, coded);
    int written = std::snprintf(authentication, static_cast<size_t>(auth_buf_sz), "Authorization: Basic %s\r\n", coded);
    // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(coded, sizeof coded);
    if (written < 0 || written >= auth_buf_sz) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_util: setAuthString: authentication header truncated.");
    }
    return authentication;
}

const char* skipWS(const char* s)
{
    if (!s) return s;
    while (isWS(*s)) ++s;
    return s;
}

// The cast is sound because the result points into the caller's own writable buffer, or is null.
char* skipWS(char* s) { return const_cast<char*>(skipWS(static_cast<const char*>(s))); }

// Null, "" and text made up of blanks all count as empty.
int isempty(const char* s)
{
    if (!s) return 1;
    return *skipWS(s) == '\0' ? 1 : 0;
}

// Gives the month index from 0 to 11 and rewrites the caller's text in place: "jAN" becomes "Jan"
// and returns 0. Null and unknown names also return 0, the same value as January.
int makeMonth(char* s)
{
    if (!s) return 0;
    // Only the characters before the terminator are touched.
    if (s[0]) {
        if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - ('a' - 'A'));
        for (int i = 1; i < 3 && s[i]; ++i) s[i] = static_cast<char>(lowerAscii(static_cast<unsigned char>(s[i])));
    }
    for (int i = 0; i < 12; ++i) {
        // Three characters decide, so "September" and "Sep" both give 8.
        if (std::strncmp(s, month_names[i], 3) == 0) return i;
    }
    return 0;
}

// Reads a two-character number as used in dates: "23" gives 23, and a blank-padded " 7" gives 7.
// The second character is taken to be a digit without a check.
int makeNum(const char* s)
{
    if (!s || !s[0]) return 0;
    if (s[0] >= '0' && s[0] <= '9') return 10 * (s[0] - '0') + (s[1] - '0');
    return s[1] - '0';
}

int is_hex_digit(char c) { return ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) ? 1 : 0; }

// Valid only for characters that is_hex_digit accepts: '7' gives 7 and 'B' gives 66 - 65 + 10 =
// 11.
int hex_value(char c) { return c < 'A' ? c - '0' : c - 'A' + 10; }

// Finds search in source ignoring ASCII case and returns a pointer into source: "alive" in
// "Keep-Alive" is found at index 5. An empty source gives null even for an empty search text,
// because it is tested first.
const char* PLG_strcasestr(const char* source, const char* search)
{
    if (!source || !search || !*source) return nullptr;
    size_t slen = std::strlen(search);
    if (slen == 0) return source;
    size_t len = std::strlen(source);
    if (len < slen) return nullptr;
    unsigned char first = lowerAscii(static_cast<unsigned char>(search[0]));
    // The bound keeps source[i + j] inside the text for each j below slen.
    for (size_t i = 0; i + slen <= len; ++i) {
        if (lowerAscii(static_cast<unsigned char>(source[i])) != first) continue;
        size_t j = 1;
        while (j < slen &&
               lowerAscii(static_cast<unsigned char>(source[i + j])) ==
                   lowerAscii(static_cast<unsigned char>(search[j])))
            ++j;
        if (j == slen) return source + i;
    }
    return nullptr;
}

char* PLG_strcasestr(char* source, const char* search)
{
    return const_cast<char*>(PLG_strcasestr(static_cast<const char*>(source), search));
}

int isDuplicateHeader(HTRequest* request, const char* name, const char* value)
{
    // A null name gets key 0, which the keyed version does not use for its match.
    return isDuplicateHeaderKeyed(request, name, name ? htheaderNameKey(name) : 0, value);
}

// For callers that already hold the key. nameKey must be htheaderNameKey(name); a key from another
// name would make real duplicates go unnoticed.
int isDuplicateHeaderKeyed(HTRequest* request, const char* name, uint64_t nameKey, const char* value)
{
    if (!request || !request->headers) return 0;
    // The slot array holds maxHeaders + 1 entries and ends with a null one.
    int limit = request->maxHeaders + 1;
    // Keeps the scan within HT_MAX_HEADERS slots, however large maxHeaders is.
    if (limit > HT_MAX_HEADERS) limit = HT_MAX_HEADERS;
    for (int i = 0; i < limit; ++i) {
        const HTHeader* h = request->headers[i];
        if (!h) break;
        // Names are compared with their case; the key, equal for names
        // equal ignoring case, passes over the other names first.
        const bool sameName = name ? htheaderNameIs(h, name, nameKey) && sameText(h->name, name) : h->name == nullptr;
        // A repeated name with another value is no duplicate. Values are compared with their case,
        // and two null values are equal.
        if (sameName && sameText(h->value, value)) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_util: isDuplicateHeader: Key %s already exists with same value",
                         Escaped(name).c_str());
            return 1;
        }
    }
    return 0;
}

int getStartTime(struct timeval* tv)
{
    if (tv) gettimeofday(tv, nullptr);
    return 1;
}

// Milliseconds from tv1 until now, with the rest of a millisecond dropped. It reads the wall
// clock, so setting the system clock in between shifts the result and can make it negative.
long timeDifference(const struct timeval* tv1)
{
    if (!tv1) return 0;
    struct timeval tv2;
    gettimeofday(&tv2, nullptr);
    long usec = static_cast<long>(tv2.tv_usec) - static_cast<long>(tv1->tv_usec);
    long borrow = 0;
    // Borrows a second when the microseconds run backwards: from 10.9 s to 12.1 s gives -800000,
    // which becomes 200000 with one second less, so 200 + 1 * 1000 = 1200.
    if (usec < 0) {
        usec += 1000000;
        borrow = 1;
    }
    long sec = static_cast<long>(tv2.tv_sec) - static_cast<long>(tv1->tv_sec) - borrow;
    return usec / 1000 + sec * 1000;
}

namespace {

// Mixes the time with the generator's previous output, so that calls within the same second need
// not start from the same seed. srand changes the state for the whole process, including other
// users of rand.
void reseedRandom()
{
    long t = static_cast<long>(std::time(nullptr));
    long a = t % 65535;
    long b = std::rand() % 512;
    // The difference can be negative, for example 100 - 300; the cast to unsigned wraps it in a
    // defined way.
    std::srand(static_cast<unsigned>(a - b));
}

}  // namespace

// The result lies between 0 and 99; 100 does not occur.
int getRandomPercent()
{
    reseedRandom();
    return std::rand() % 100;
}

int getRandomValue(int max)
{
    // Covers max 0, for which the remainder below would be undefined. Otherwise the result runs
    // from 0 to max - 1.
    if (max < 1) return 0;
    reseedRandom();
    return std::rand() % max;
}
