// lib_htheader: one HTTP header (name and value copied into the request's
// pool) and the header-value helpers shared by requests and responses.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib_mpool.h"
#include "lib_short_copy.h"

// Hard upper bound of header slots of a request or a response.
#define HT_MAX_HEADERS 4000

// errorType values of requests and responses.
enum {
    HT_ERR_READ_FAILED = 1,
    HT_ERR_WRITE_FAILED = 2,
    HT_ERR_INVALID_FORMAT = 3,
    HT_ERR_ALLOCATION_FAILURE = 4
};

// Copies n bytes between buffers that do not overlap (header names and
// values: mostly short, copied without a call).
inline void htheaderCopyText(char* to, const char* from, size_t n) { shortCopy(to, from, n); }

struct HTHeader {
    char* name;
    char* value;
    // Lookup key of `name` (htheaderNameKey), kept by the functions below
    // so that a search compares one number per header before any text.
    // 0 for a header filled in by other means: its name is keyed when
    // looked at.
    uint64_t nameKey = 0;
};

// The lookup key of a header name: its length and a hash of its letters
// folded to lower case (ASCII), so names equal ignoring case have equal
// keys and names of other lengths never do.  Never 0.  The letters are
// taken eight at a time: each group is read as a little-endian word, its
// capitals turned into small letters all at once, and mixed in.
// The n (1 to 8) bytes at p as a little-endian word, zeros above them.  At
// run time a short group is read with two overlapping loads (or three
// bytes) instead of byte by byte; with the name's start given, the last
// group of a name of eight bytes or more is read as the name's last eight
// and shifted down.
constexpr uint64_t htheaderNameWord(const char* p, size_t n, const char* start = nullptr)
{
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        uint64_t word;
        if (n == 8) {
            std::memcpy(&word, p, 8);
            return word;
        }
        if (start != nullptr && p + n - start >= 8) {
            std::memcpy(&word, p + n - 8, 8);
            return word >> (8 * (8 - n));
        }
        if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + n - 4, 4);
            return a | static_cast<uint64_t>(b) << (8 * (n - 4));
        }
        return static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << (8 * (n / 2)) |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << (8 * (n - 1));
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return w;
}
constexpr uint64_t htheaderNameLower(uint64_t w)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t low7 = w & ~kHigh;
    const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t capitals = (atLeastA ^ pastZ) & ~w & kHigh;
    return w | (capitals >> 2);
}
constexpr uint64_t htheaderNameKey(const char* name, size_t len)
{
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    uint64_t h = len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) h = (h ^ htheaderNameLower(htheaderNameWord(name + i, 8))) * kMul;
    if (i < len) h = (h ^ htheaderNameLower(htheaderNameWord(name + i, len - i, name))) * kMul;
    h ^= h >> 29;
    h ^= h >> 32;
    return (uint64_t {1} << 63) | (static_cast<uint64_t>(len & 0x7fffffffu) << 32) | (h & 0xffffffffu);
}
uint64_t htheaderNameKey(const char* name);
// True when the first len bytes of a and b are equal ignoring ASCII case;
// both hold at least len bytes.  Compared eight letters at a time, as the
// key is worked out; always inlined, so that against a name written in the
// source half the work is done by the compiler.
[[gnu::always_inline]] inline bool htheaderSameLetters(const char* a, const char* b, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
        if (htheaderNameLower(htheaderNameWord(a + i, 8)) != htheaderNameLower(htheaderNameWord(b + i, 8)))
            return false;
    if (i == len) return true;
    return htheaderNameLower(htheaderNameWord(a + i, len - i, a)) ==
        htheaderNameLower(htheaderNameWord(b + i, len - i, b));
}
// The key of a name written in the source, computed by the compiler.
template <size_t N> constexpr uint64_t htheaderNameKeyOf(const char (&name)[N]) { return htheaderNameKey(name, N - 1); }
// A header name written in the source, with its length and key worked
// out by the compiler (the constructor runs only at compile time).
struct HTHeaderName {
    const char* name;
    size_t len;
    uint64_t key;
    template <size_t N>
    consteval HTHeaderName(const char (&text)[N]) : name(text), len(N - 1), key(htheaderNameKey(text, N - 1))
    { }
};
// htheaderNameIs past the key test: the letters themselves.
int htheaderNameMatches(const HTHeader* header, const char* name, uint64_t key);
// 1 when the header's name equals `name` ignoring ASCII case; `key` is
// htheaderNameKey(name).  0 for a null header or name.  Inline: in a search
// most headers differ in their key, which costs one comparison.
inline int htheaderNameIs(const HTHeader* header, const char* name, uint64_t key)
{
    if (header == nullptr || (header->nameKey != 0 && header->nameKey != key)) return 0;
    return htheaderNameMatches(header, name, key);
}

// htheaderNameIs for a name written in the source: a keyed header's
// letters are compared inline, most of the work done by the compiler.
[[gnu::always_inline]] inline int htheaderHasName(const HTHeader* header, const HTHeaderName& name)
{
    if (header == nullptr || header->name == nullptr) return 0;
    if (header->nameKey == 0) return htheaderNameMatches(header, name.name, name.key);
    return header->nameKey == name.key && htheaderSameLetters(header->name, name.name, name.len) &&
            header->name[name.len] == '\0'
        ? 1
        : 0;
}

HTHeader* htheaderCreate(const char* name, const char* value, DVMemPool* pool);
// The same with the name's length and key already known.
HTHeader* htheaderCreateKeyed(const char* name, size_t nameLen, uint64_t key, const char* value, DVMemPool* pool);
// The same with the value's length known too (value not null).
HTHeader* htheaderCreateKeyedLen(const char* name, size_t nameLen, uint64_t key, const char* value, size_t valueLen,
                                 DVMemPool* pool);
const char* htheaderGetName(const HTHeader* header);
const char* htheaderGetValue(const HTHeader* header);
int htheaderSetName(HTHeader* header, const char* name, DVMemPool* pool);
int htheaderSetValue(HTHeader* header, const char* value, DVMemPool* pool);

// Parses a Content-Length value: optional blanks, one or more decimal
// digits, optional blanks.  1 with *out set when valid; 0 for a negative,
// non-numeric, empty or overflowing value (*out untouched).
int htheaderParseContentLength(const char* value, int64_t* out);

// Splits a status line like "%s %d %s": protocol (copied into proto,
// cut to protoSize - 1), a status code of one to three digits, and the
// first word of the reason phrase (*reason points at it).  Returns the
// number of fields found: -1 for an empty or blank line, else 1 to 3.
int htheaderParseStatusLine(const char* line, char* proto, size_t protoSize, int* code, const char** reason);

// 1 for the names whose values are credentials or session state
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie).
int htheaderIsSensitive(const char* name);
// The value to show in a log line for header `name`: a mask for the
// sensitive names, else the value escaped into buf by logEscape.
const char* htheaderLogValue(const char* name, const char* value, char* buf, size_t size);
// The mask written in place of a sensitive value.
#define HT_MASKED_VALUE "*****"
