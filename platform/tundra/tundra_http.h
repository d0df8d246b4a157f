// tundra_http: strict parsing of HTTP/1.x requests (request line, header
// block, chunked bodies) and the character classes used to validate
// headers wherever they come from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tundra {

bool httpIsTchar(unsigned char c);
// A token: one or more tchars.
bool httpIsToken(std::string_view s);
// A field value: visible characters, blanks and tabs, obs-text; no other
// control character.
bool httpIsFieldValue(std::string_view s);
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
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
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
