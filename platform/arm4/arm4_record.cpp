// arm4_record: the records of finished transactions: the ring that
// carries them from request threads to the writer thread, and their JSON
// lines.
#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "arm4_internal.h"

namespace arm4 {

// The small steps of a line, inlined into the one function that writes
// it: each is a few instructions, less than a call costs.
#define ARM4_STEP inline __attribute__((always_inline))

namespace {

bool validUtf8At(std::string_view s, size_t i, size_t* len)
{
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return false;
    *len = n;
    return true;
}

// Bytes that go into a JSON string as they are: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t {};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// The two upper-case hexadecimal digits of every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> t {};
    const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 15];
    }
    return t;
}();

// The two decimal digits of 0 to 99.
constexpr std::array<char, 200> kDecimalPairs = [] {
    std::array<char, 200> t {};
    for (int v = 0; v < 100; ++v) {
        t[2 * v] = static_cast<char>('0' + v / 10);
        t[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// What follows the URI up to the start time, for each status the agent
// takes (0 to 3).
constexpr std::string_view kStatusText[4] = {
    R"(","status":0,"status_name":"GOOD")",
    R"(","status":1,"status_name":"ABORTED")",
    R"(","status":2,"status_name":"FAILED")",
    R"(","status":3,"status_name":"UNKNOWN")",
};

const char* statusName(int status)
{
    switch (status) {
    case ARM_STATUS_GOOD:
        return "GOOD";
    case ARM_STATUS_ABORTED:
        return "ABORTED";
    case ARM_STATUS_FAILED:
        return "FAILED";
    default:
        return "UNKNOWN";
    }
}

// 1, 10, 100, ... 10^19.
constexpr std::array<uint64_t, 20> kPowersOf10 = [] {
    std::array<uint64_t, 20> t {};
    uint64_t p = 1;
    for (auto& v : t) {
        v = p;
        p *= 10;
    }
    return t;
}();

// The number of decimal digits of v, from its bit length: log10(2) is
// about 1233 / 4096, which gives the count or one more.
int decimalDigits(uint64_t v)
{
    const int estimate = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
    return estimate + 1 - ((v | 1) < kPowersOf10[estimate]);
}

// Writes v in decimal, two digits at a time from its end.
ARM4_STEP char* putDecimal(char* out, uint64_t v)
{
    // Response and blocked times in microseconds mostly have two to four
    // digits.
    if (v < 10000) {
        if (v >= 1000) {
            memcpy(out, &kDecimalPairs[2 * (v / 100)], 2);
            memcpy(out + 2, &kDecimalPairs[2 * (v % 100)], 2);
            return out + 4;
        }
        if (v >= 100) {
            out[0] = static_cast<char>('0' + v / 100);
            memcpy(out + 1, &kDecimalPairs[2 * (v % 100)], 2);
            return out + 3;
        }
        if (v >= 10) {
            memcpy(out, &kDecimalPairs[2 * v], 2);
            return out + 2;
        }
    }
    const int digits = decimalDigits(v);
    char* p = out + digits;
    while (v >= 100) {
        p -= 2;
        memcpy(p, &kDecimalPairs[2 * (v % 100)], 2);
        v /= 100;
    }
    if (v >= 10)
        memcpy(p - 2, &kDecimalPairs[2 * v], 2);
    else
        p[-1] = static_cast<char>('0' + v);
    return out + digits;
}

// Writes ,"name": and a number; the name is a literal, so its copy is a
// few stores.
template <size_t N> ARM4_STEP char* putNumber(char* out, const char (&name)[N], long long v)
{
    *out++ = ',';
    *out++ = '"';
    memcpy(out, name, N - 1);
    out += N - 1;
    *out++ = '"';
    *out++ = ':';
    // Statuses and block counts are nearly always one digit.
    if (v >= 0 && v < 10) {
        *out++ = static_cast<char>('0' + v);
        return out;
    }
    if (v < 0) return std::to_chars(out, out + 24, v).ptr;
    return putDecimal(out, static_cast<uint64_t>(v));
}

ARM4_STEP char* putText(char* out, std::string_view text)
{
    memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

char* jsonEscapeTo(char* out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < text.size()) {
        // Plain printable ASCII goes over in one piece.
        size_t run = i;
        while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
        memcpy(out, text.data() + i, run - i);
        out += run - i;
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c >= 0x80 && validUtf8At(text, i, &n)) {
            memcpy(out, text.data() + i, n);
            out += n;
            i += n;
            continue;
        } else {
            memcpy(out, "\\u00", 4);
            out[4] = hex[c >> 4];
            out[5] = hex[c & 15];
            out += 6;
        }
        ++i;
    }
    return out;
}

void jsonEscape(std::string& out, std::string_view text)
{
    const size_t old = out.size();
    out.resize(old + 6 * text.size());
    char* end = jsonEscapeTo(out.data() + old, text);
    out.resize(static_cast<size_t>(end - out.data()));
}

#if defined(__SSE2__)
// Half-bytes (0 to 15) turned into their digits: '0' + half, and 7 more
// past 9.
ARM4_STEP __m128i hexDigits(__m128i halves)
{
    const __m128i past9 = _mm_and_si128(_mm_cmpgt_epi8(halves, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(halves, _mm_set1_epi8('0')), past9);
}

// Eight bytes in hexadecimal: the high and the low halves interleaved.
ARM4_STEP void hex8(char* out, const uint8_t* bytes)
{
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
    const __m128i halves = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), low4), _mm_and_si128(v, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hexDigits(halves));
}

// Sixteen bytes in hexadecimal, the same way.
ARM4_STEP void hex16(char* out, const uint8_t* bytes)
{
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    const __m128i low = _mm_and_si128(v, low4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hexDigits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hexDigits(_mm_unpackhi_epi8(high, low)));
}
#endif

namespace {

ARM4_STEP char* putHex(char* out, const uint8_t* bytes, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) hex16(out + 2 * i, bytes + i);
    // The last bytes go with the sixteen (or eight) that end the text, some
    // of whose digits are written a second time.
    if (i < n && n >= 16) {
        hex16(out + 2 * (n - 16), bytes + n - 16);
        i = n;
    }
    if (i + 8 <= n) {
        hex8(out + 2 * i, bytes + i);
        i += 8;
    }
    if (i < n && n >= 8) {
        hex8(out + 2 * (n - 8), bytes + n - 8);
        i = n;
    }
#endif
    for (; i < n; ++i) memcpy(out + 2 * i, &kHexPairs[2 * bytes[i]], 2);
    return out + 2 * n;
}

}  // namespace

char* hexTo(char* out, const uint8_t* bytes, size_t n) { return putHex(out, bytes, n); }

size_t namesBound(const LinePrefix& p)
{
    size_t n = 0;
    for (const std::string& name : p.names) n += name.size() + 2;
    return n;
}

// bytes: how many follow the head.
ARM4_STEP size_t recordLineBound(const RecordHead& h, size_t bytes, size_t names)
{
    const LinePrefix& p = *h.prefix;
    // Every byte of the record escaped at six bytes a byte (more than the
    // two of hexadecimal), the type's URI when it stands in, the names and
    // their punctuation, the numbers at their longest.
    return p.head.size() + names + 6 * bytes + (h.uriLen == 0 ? 6 * p.uri.size() : 0) + 256;
}

size_t recordLineBound(const RecordHead& h)
{
    size_t bytes = size_t {h.corrLen} + h.parentLen + h.uriLen;
    for (size_t i = 0; i < h.count; ++i) bytes += h.valueLen[i];
    return recordLineBound(h, bytes, namesBound(*h.prefix));
}

char* putValues(char* out, const RecordHead& h, const char* value)
{
    const LinePrefix& p = *h.prefix;
    const size_t count = std::min<size_t>(h.count, p.names.size());
    for (size_t i = 0; i < h.count; ++i) {
        if (i < count) {
            if (i > 0) *out++ = ',';
            out = putText(out, p.names[i]);
            out = jsonEscapeTo(out, std::string_view(value, h.valueLen[i]));
            *out++ = '"';
        }
        value += h.valueLen[i];
    }
    return out;
}

// The context values as putValues writes them, copied from the cache when
// they are the same as the last record's.
ARM4_STEP char* putValuesCached(char* out, const RecordHead& h, const char* value, size_t total, EscapeCache& c)
{
    const std::string_view raw(value, total);
    if (c.prefix == h.prefix && c.count == h.count &&
        memcmp(c.valueLen, h.valueLen, h.count * sizeof h.valueLen[0]) == 0 && raw == c.values)
        return putText(out, c.valuesText);
    // The line prefix and the values are kept as one text, copied at once.
    char* end = putValues(putText(out, h.prefix->head), h, value);
    c.prefix = h.prefix;
    c.count = h.count;
    memcpy(c.valueLen, h.valueLen, h.count * sizeof h.valueLen[0]);
    c.values.assign(raw);
    c.valuesText.assign(out, static_cast<size_t>(end - out));
    return end;
}

ARM4_STEP char* putUriCached(char* out, std::string_view uri, EscapeCache& c)
{
    if (c.uriSet && uri == c.uri) return putText(out, c.uriText);
    // Kept with the text before it, copied at once.
    char* end = jsonEscapeTo(putText(out, "},\"uri\":\""), uri);
    c.uri.assign(uri);
    c.uriText.assign(out, static_cast<size_t>(end - out));
    c.uriSet = true;
    return end;
}

// ,"start_us": and the start time; the digits of its second are those of
// the last record's when it started in the same second.
ARM4_STEP char* putStartCached(char* out, int64_t startUs, EscapeCache& c)
{
    if (startUs < 1000000) return putNumber(out, "start_us", startUs);
    const int64_t sec = startUs / 1000000;
    const auto us = static_cast<uint32_t>(startUs - sec * 1000000);
    if (sec != c.startSec) {
        static constexpr char kName[] = ",\"start_us\":";
        c.startSec = sec;
        memcpy(c.startSecText, kName, sizeof kName - 1);
        char* end = std::to_chars(c.startSecText + sizeof kName - 1, c.startSecText + sizeof c.startSecText, sec).ptr;
        c.startSecLen = static_cast<uint8_t>(end - c.startSecText);
    }
    // The whole of the kept text in one fixed-size copy: the line's room
    // bound leaves space for it, and what lies past its length is written
    // over next.
    memcpy(out, c.startSecText, sizeof c.startSecText);
    out += c.startSecLen;
    const uint32_t high = us / 10000, rest = us % 10000;
    memcpy(out, &kDecimalPairs[2 * high], 2);
    memcpy(out + 2, &kDecimalPairs[2 * (rest / 100)], 2);
    memcpy(out + 4, &kDecimalPairs[2 * (rest % 100)], 2);
    return out + 6;
}

// total: the bytes of the context values together.
char* formatRecordTo(char* out, const RecordHead& h, const char* bytes, size_t total, EscapeCache* cache)
{
    const LinePrefix& p = *h.prefix;
    const char* corr = bytes;
    const char* parent = corr + h.corrLen;
    const char* value = parent + h.parentLen;
    const std::string_view uri = h.uriLen > 0 ? std::string_view(value + total, h.uriLen) : std::string_view(p.uri);
    if (cache != nullptr) {
        out = putValuesCached(out, h, value, total, *cache);
        out = putUriCached(out, uri, *cache);
    } else {
        out = putValues(putText(out, p.head), h, value);
        out = jsonEscapeTo(putText(out, "},\"uri\":\""), uri);
    }
    if (h.status >= 0 && h.status < 4) {
        out = putText(out, kStatusText[h.status]);
    } else {
        *out++ = '"';
        out = putNumber(out, "status", h.status);
        out = putText(out, ",\"status_name\":\"");
        out = putText(out, statusName(h.status));
        *out++ = '"';
    }
    out = cache != nullptr ? putStartCached(out, h.startUs, *cache) : putNumber(out, "start_us", h.startUs);
    out = putNumber(out, "response_us", h.responseNanos / 1000);
    out = putNumber(out, "blocked_us", h.blockedNanos / 1000);
    out = putNumber(out, "blocks", h.blocks);
    out = putText(out, ",\"correlator\":\"");
    out = putHex(out, reinterpret_cast<const uint8_t*>(corr), h.corrLen);
    out = putText(out, "\",\"parent\":\"");
    out = putHex(out, reinterpret_cast<const uint8_t*>(parent), h.parentLen);
    return putText(out, "\"}\n");
}

void formatRecord(std::string& out, const RecordHead& h, const char* bytes)
{
    const size_t old = out.size();
    out.resize(old + recordLineBound(h));
    size_t total = 0;
    for (size_t i = 0; i < h.count; ++i) total += h.valueLen[i];
    char* end = formatRecordTo(out.data() + old, h, bytes, total, nullptr);
    out.resize(static_cast<size_t>(end - out.data()));
}

void LineBuffer::reserve(size_t more)
{
    if (size_ + more <= cap_) return;
    const size_t cap = std::max(size_ + more, 2 * cap_);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) memcpy(bigger.get(), buf_.get(), size_);
    buf_.swap(bigger);
    cap_ = cap;
}

void LineBuffer::appendRecord(const RecordHead& h, const char* bytes)
{
    if (cache_.boundPrefix != h.prefix) {
        cache_.boundPrefix = h.prefix;
        cache_.namesBound = namesBound(*h.prefix);
    }
    const size_t bytesLen = h.size - sizeof h;
    reserve(recordLineBound(h, bytesLen, cache_.namesBound));
    // The values are what the bytes hold besides the correlators and the URI.
    const size_t total = bytesLen - h.corrLen - h.parentLen - h.uriLen;
    size_ = static_cast<size_t>(formatRecordTo(buf_.get() + size_, h, bytes, total, &cache_) - buf_.get());
}

void LineBuffer::append(std::string_view text)
{
    reserve(text.size());
    memcpy(buf_.get() + size_, text.data(), text.size());
    size_ += text.size();
}

void LineBuffer::clear(size_t keep)
{
    size_ = 0;
    if (cap_ > keep) {
        buf_.reset();
        cap_ = 0;
    }
}

bool RecordRing::put(RecordHead& head, const Piece* pieces, size_t count)
{
    size_t size = sizeof head;
    for (size_t i = 0; i < count; ++i) size += pieces[i].size;
    if (size > cap_ - (head_ - tail_)) return false;
    if (!buf_) {
        buf_.reset(new (std::nothrow) char[cap_]);
        if (!buf_) return false;
    }
    head.size = static_cast<uint32_t>(size);
    // One division for the whole record: each piece starts where the last
    // one ended, wrapping at the end of the ring.
    size_t at = static_cast<size_t>(head_ % cap_);
    if (at + size <= cap_) {
        // The usual case: the whole record before the end of the ring.
        char* p = buf_.get() + at;
        memcpy(p, &head, sizeof head);
        p += sizeof head;
        for (size_t i = 0; i < count; ++i) {
            memcpy(p, pieces[i].data, pieces[i].size);
            p += pieces[i].size;
        }
        head_ += size;
        return true;
    }
    auto copyIn = [this, &at](const void* from, size_t n) {
        const size_t first = std::min(n, cap_ - at);
        if (first > 0) memcpy(buf_.get() + at, from, first);
        if (n > first) memcpy(buf_.get(), static_cast<const char*>(from) + first, n - first);
        at += n;
        if (at >= cap_) at -= cap_;
    };
    copyIn(&head, sizeof head);
    for (size_t i = 0; i < count; ++i) copyIn(pieces[i].data, pieces[i].size);
    head_ += size;
    return true;
}

void RecordRing::copyOut(uint64_t pos, void* to, size_t n) const
{
    const size_t at = static_cast<size_t>(pos % cap_);
    const size_t first = std::min(n, cap_ - at);
    if (first > 0) memcpy(to, buf_.get() + at, first);
    if (n > first) memcpy(static_cast<char*>(to) + first, buf_.get(), n - first);
}

void RecordRing::format(uint64_t end, LineBuffer& out, std::string& scratch) const
{
    for (uint64_t pos = tail_; pos < end;) {
        RecordHead h;
        const size_t headAt = static_cast<size_t>(pos % cap_);
        if (headAt + sizeof h <= cap_)
            memcpy(&h, buf_.get() + headAt, sizeof h);
        else
            copyOut(pos, &h, sizeof h);
        const size_t n = h.size - sizeof h;
        size_t at = headAt + sizeof h;
        if (at >= cap_) at -= cap_;
        if (at + n <= cap_) {
            out.appendRecord(h, buf_.get() + at);
        } else {
            scratch.resize(n);
            copyOut(pos + sizeof h, scratch.data(), n);
            out.appendRecord(h, scratch.data());
        }
        pos += h.size;
    }
}

void RecordRing::release(uint64_t end)
{
    tail_ = end;
    if (tail_ == head_) tail_ = head_ = 0;
}

int64_t wallMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace arm4
