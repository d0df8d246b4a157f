// lib_util: text helpers shared by the HTTP client, the host adapter, the
// wildcard matcher and the ESI processor: percent-decoding and -encoding of
// URIs, Host header parsing, Base64 and Basic authorization, white-space
// tests, date-field parsing, a case-insensitive substring search, the
// duplicate-header test, a millisecond stopwatch and seeded random numbers.
//
// Functions that allocate take the request's pool and return memory from it;
// the caller never frees it separately.  No function here throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

struct DVMemPool;
struct HTRequest;

// Base64 alphabet (standard order, NUL-terminated for convenience).
extern const char six2pr[65];
// 1 for every byte that encodeURI writes as a percent escape.
extern const unsigned char char_encode[256];
// Upper-case hexadecimal digits (NUL-terminated for convenience).
extern const char hex_digit_tab[17];
// "Jan" .. "Dec".
extern const char* const month_names[12];

// Percent-decodes uri into a new pool string.  Null (with an error logged)
// for a null pool or uri, an empty uri, a truncated or non-hex escape, an
// escape of the NUL byte ("%00"), or no memory.  "+" is left as it is.
char* decodeURI(DVMemPool* pool, const char* uri);

// Percent-encodes every byte flagged in char_encode ("%" and two upper-case
// hex digits) into a new pool string; null for a null pool/uri or no memory.
char* encodeURI(DVMemPool* pool, const char* uri);

// The uri without its query: a new pool string holding the text before the
// first "?", the input pointer itself when there is no "?", or null (null
// pool or uri, "?" in the first position, no memory).
const char* uriTrimQuery(DVMemPool* pool, const char* uri);

// Splits a Host header ("name", "name:port", "[v6]", "[v6]:port") into
// host_buf (at most host_buf_sz - 1 characters, always terminated; IPv6
// literals without brackets) and *port.  A null host_hdr gives
// default_hostname and default_port.  Without a port the scheme decides
// ("http" 80, "https" 443, anything else 80 with a warning); a port that is
// not a number from 1 to 65535 gives default_port.  1 on success, 0 on
// failure (null scheme, host_buf, default_hostname or port, host_buf_sz
// below 1, "[" without "]").
int parseHostHeader(const char* host_hdr, const char* scheme, char* host_buf, int host_buf_sz, int* port,
                    const char* default_hostname, int default_port);

// Base64-encodes nbytes bytes of bufin into bufcoded (which must hold at
// least 4 * ceil(nbytes / 3) + 1 bytes) and NUL-terminates it.  Returns the
// number of characters written including the NUL (3 bytes in -> 5).
int encode(const void* bufin, int nbytes, char* bufcoded);

// Formats "Authorization: Basic <base64(user:password)>\r\n" into
// authentication (limited to auth_buf_sz).  Null when user ":" password
// needs 2048 characters or more, or for a null argument or a buffer size
// below 1; a truncated header is logged and still returned.
char* setAuthString(const char* user, const char* password, char* authentication, int auth_buf_sz);

// First character that is not space, tab, CR or LF (the terminating NUL if
// there is none).
const char* skipWS(const char* s);
char* skipWS(char* s);

// 1 if s is empty or holds only spaces, tabs, CR and LF; else 0.
int isempty(const char* s);

// Normalises the case of the three-letter month name in s ("jAN" -> "Jan",
// in place) and returns its index 0-11; unknown text gives 0.
int makeMonth(char* s);
// Value of a two-character decimal field; a leading space counts as 0.
int makeNum(const char* s);

// 1 for "0"-"9" and upper-case "A"-"F" (lower case gives 0).
int is_hex_digit(char c);
// Value of an upper-case hex digit.
int hex_value(char c);

// 1 when text equals word ignoring ASCII case; word is written in the
// source in capital letters (a method name, "TRUE").  Inline and without
// a call: it decides on the first letter that differs.
template <size_t N> inline bool textIsWordNoCase(const char* text, const char (&word)[N])
{
    for (size_t i = 0; i + 1 < N; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        if (c != word[i]) return false;  // the text's end differs from every letter
    }
    return text[N - 1] == '\0';
}

// First case-insensitive (ASCII) occurrence of search in source, or null.
// An empty source gives null; an empty search matches a non-empty source
// at its first character.
const char* PLG_strcasestr(const char* source, const char* search);
char* PLG_strcasestr(char* source, const char* search);

// 1 if the request already holds a header with the same name and the same
// value (both compared case-sensitively), else 0.
int isDuplicateHeader(HTRequest* request, const char* name, const char* value);
// The same with the name's key (htheaderNameKey) already computed.
int isDuplicateHeaderKeyed(HTRequest* request, const char* name, uint64_t nameKey, const char* value);

// Stores the current time of day in *tv; returns 1.
int getStartTime(struct timeval* tv);
// Whole milliseconds elapsed since *tv1 (filled by getStartTime).
long timeDifference(const struct timeval* tv1);

// Pseudo-random numbers from the re-seeded standard generator: 0-99, and
// 0 to max - 1 (0 when max is below 1).
int getRandomPercent();
int getRandomValue(int max);
