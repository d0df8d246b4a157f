// tundra_http: strict parsing of HTTP/1.x requests (request line, header
// block, chunked bodies) and the character classes used to validate
// headers wherever they come from.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tundra {

// Character classes, one table lookup per byte: kHttpTchar a token
// character, kHttpFieldValue a character allowed in a field value,
// kHttpHostChar one of a reg-name or IPv4 host.
constexpr unsigned char kHttpTchar = 1;
constexpr unsigned char kHttpFieldValue = 2;
constexpr unsigned char kHttpHostChar = 4;
extern const std::array<unsigned char, 256> httpCharClass;

bool httpIsTchar(unsigned char c);
// A token: one or more tchars.  Inline, as the headers of every answer
// are checked with it.
inline bool httpIsToken(std::string_view s)
{
    if (s.empty()) return false;
    // The classes of all bytes and-ed together, four at a time without a
    // branch: the token bit survives only when every byte has it.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char all = kHttpTchar;
    for (; n >= 4; p += 4, n -= 4)
        all &= httpCharClass[p[0]] & httpCharClass[p[1]] & httpCharClass[p[2]] & httpCharClass[p[3]];
    for (; n > 0; ++p, --n) all &= httpCharClass[*p];
    return (all & kHttpTchar) != 0;
}
// A field value: visible characters, blanks and tabs, obs-text; no other
// control character.  Eight bytes at a time: a word without a byte below
// 0x20 and without 0x7f is all allowed (bytes from 0x80 up are obs-text);
// a word with one, a tab perhaps, is looked at byte by byte.
inline bool httpIsFieldValue(std::string_view s)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    auto wordOk = [](const char* at) {
        uint64_t w;
        std::memcpy(&w, at, 8);
        const uint64_t del = w ^ (kOnes * 0x7f);
        if (!(((w - kOnes * 0x20) & ~w & kHigh) | ((del - kOnes) & ~del & kHigh))) return true;
        for (int i = 0; i < 8; ++i)
            if (!(httpCharClass[static_cast<unsigned char>(at[i])] & kHttpFieldValue)) return false;
        return true;
    };
    const char* p = s.data();
    const size_t n = s.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (!(httpCharClass[static_cast<unsigned char>(p[i])] & kHttpFieldValue)) return false;
        return true;
    }
    // The last word overlaps the one before it rather than a byte loop.
    for (size_t i = 0; i + 8 < n; i += 8)
        if (!wordOk(p + i)) return false;
    return wordOk(p + n - 8);
}
// Eight bytes with the ASCII capitals among them made small: a byte from
// 'A' to 'Z' (and no other) gains 0x20.
inline uint64_t httpFoldWord(uint64_t w)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t low7 = w & (kOnes * 0x7f);
    const uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
    const uint64_t beyondZ = low7 + kOnes * (0x80 - 'Z' - 1);
    const uint64_t capital = atLeastA & ~beyondZ & ~w & (kOnes * 0x80);
    return w | (capital >> 2);
}
// Inline: most calls compare names of different lengths and end at once;
// the others go eight bytes at a time.
inline bool httpEqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    const size_t n = a.size();
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y && httpFoldWord(x) != httpFoldWord(y)) return false;
        }
        // The last eight bytes, overlapping what was compared.
        std::memcpy(&x, a.data() + n - 8, 8);
        std::memcpy(&y, b.data() + n - 8, 8);
        return x == y || httpFoldWord(x) == httpFoldWord(y);
    }
    if (n >= 4) {
        // Two four-byte groups, overlapping when n < 8.
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a.data(), 4);
        std::memcpy(&y0, b.data(), 4);
        std::memcpy(&x1, a.data() + n - 4, 4);
        std::memcpy(&y1, b.data() + n - 4, 4);
        const uint64_t x = x0 | (static_cast<uint64_t>(x1) << 32);
        const uint64_t y = y0 | (static_cast<uint64_t>(y1) << 32);
        return x == y || httpFoldWord(x) == httpFoldWord(y);
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
}
// Whether the n bytes at p equal `lower` (n bytes, small letters) ignoring
// ASCII case, for 4 <= n <= 24: read as up to three eight-byte words (the
// last ones overlapping), or two four-byte ones below eight, and folded.
inline bool httpEqualsLowerFixed(const char* p, const char* lower, size_t n)
{
    auto load = [](const char* s, size_t k) {
        uint64_t w = 0;
        std::memcpy(&w, s, k);
        return w;
    };
    if (n < 8) {
        const uint64_t a = load(p, 4) | (load(p + n - 4, 4) << 32);
        const uint64_t b = load(lower, 4) | (load(lower + n - 4, 4) << 32);
        return httpFoldWord(a) == b;
    }
    if (httpFoldWord(load(p, 8)) != load(lower, 8)) return false;
    if (n > 16 && httpFoldWord(load(p + 8, 8)) != load(lower + 8, 8)) return false;
    return httpFoldWord(load(p + n - 8, 8)) == load(lower + n - 8, 8);
}

// The response header names the host looks at itself, told apart by their
// length and first letter before any comparison.
enum class HttpRespName : unsigned char {
    Other,
    Date,
    Server,
    Connection,
    KeepAlive,
    ContentLength,
    TransferEncoding,
};
inline HttpRespName httpRespNameOf(std::string_view name)
{
    const char* p = name.data();
    const unsigned char first = static_cast<unsigned char>(name.empty() ? 0 : p[0]) | 0x20;
    switch (name.size()) {
    case 4:
        return first == 'd' && httpEqualsLowerFixed(p, "date", 4) ? HttpRespName::Date : HttpRespName::Other;
    case 6:
        return first == 's' && httpEqualsLowerFixed(p, "server", 6) ? HttpRespName::Server : HttpRespName::Other;
    case 10:
        if (first == 'c' && httpEqualsLowerFixed(p, "connection", 10)) return HttpRespName::Connection;
        if (first == 'k' && httpEqualsLowerFixed(p, "keep-alive", 10)) return HttpRespName::KeepAlive;
        return HttpRespName::Other;
    case 14:
        return first == 'c' && httpEqualsLowerFixed(p, "content-length", 14) ? HttpRespName::ContentLength
                                                                             : HttpRespName::Other;
    case 17:
        return first == 't' && httpEqualsLowerFixed(p, "transfer-encoding", 17) ? HttpRespName::TransferEncoding
                                                                                : HttpRespName::Other;
    default:
        return HttpRespName::Other;
    }
}

// A Host header value: reg-name, IPv4 or [IPv6] literal with an optional
// port.  Empty is allowed.
bool httpIsValidHost(std::string_view s);

struct HttpField {
    std::string_view name;
    std::string_view value;
};

// The parsed head of one request.  Views point into the text given to
// httpParseHead, which the caller keeps alive.
struct HttpHead {
    std::string_view method;
    std::string_view target;   // as received
    std::string_view version;  // "HTTP/1.1"
    int minor = 1;
    std::vector<HttpField> fields;  // may be taken over by the caller after parsing

    // Framing and connection semantics derived from the fields.
    bool hasContentLength = false;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool connClose = false;
    bool connKeepAlive = false;
    bool expectContinue = false;
    bool hasHost = false;
    std::string_view host;       // Host field (or absolute-form authority)
    std::string_view pathQuery;  // origin form of the target
    bool absoluteForm = false;   // the target carried the authority (host)

    void clear();
};

enum class HeadScan {
    NeedMore,
    Complete,
    Error
};

// Incremental search for the end of a header block: scans data[from, n),
// where `from` is kept by the caller between calls (start with 0).
// Complete: *headLen is the block's length including the final CRLF.
// Error: a bare LF or a bare CR was found (400).
HeadScan httpScanHead(const char* data, size_t n, size_t& from, size_t* headLen);

// Number of empty lines (CRLF) at the start of data that precede a request
// line, and so are skipped; at most a few are tolerated.
size_t httpSkipLeadingCrlf(const char* data, size_t n);

// Parses a complete header block (as delimited by httpScanHead).  Returns 0
// or the HTTP status for the error: 400 malformed or ambiguous, 417
// unsupported Expect, 505 unsupported version.
int httpParseHead(std::string_view block, HttpHead& head);

// Decoder of a chunked request body.  Feed it the bytes received; it
// appends the data of the chunks to the body and says how much it used.
class ChunkDecoder {
public:
    enum class Result {
        NeedMore,
        Done,
        Error,
        TooLarge
    };
    void reset();
    // Consumes from data[0, n); *used receives the number of bytes used.
    Result feed(const char* data, size_t n, size_t* used, std::string& body, uint64_t maxBody, size_t maxLine);

private:
    enum class State {
        Size,
        Data,
        DataCrlf,
        Trailer,
        Done
    };
    State state_ = State::Size;
    uint64_t remaining_ = 0;
    size_t trailerBytes_ = 0;
};

}  // namespace tundra
