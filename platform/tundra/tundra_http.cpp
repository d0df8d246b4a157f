/*
 * Checks and splits HTTP/1.x request text in place, and copies out chunked body data. A caller
 * skips leading empty lines, runs httpScanHead until the head is complete, passes that block to
 * httpParseHead and, when the result says chunked, feeds the following bytes to a ChunkDecoder.
 * The parsed head holds views into the block, so the text must outlive it. One table of character
 * classes serves the token, field value and host checks. Scan position and decoder state live
 * between calls, so input may arrive in pieces of any size.
 */
#include "tundra_http.h"

#include <array>
#include <cstring>

namespace tundra {

namespace {

// Counts CRLF pairs, so at most 16 bytes are skipped.
constexpr size_t kMaxLeadingCrlf = 8;

// The result points into the same text. Blank means space or tab alone: a carriage return stays in
// the value, for the later character checks to refuse.
inline std::string_view trimOws(std::string_view s)
{
    auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    if (s.empty() || (!blank(s.front()) && !blank(s.back()))) return s;  // the usual value
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 for other characters doubles as the "is it a hex digit" test in httpIsValidHost and
// ChunkDecoder::feed.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses a Content-Length value, possibly a list of equal numbers
// ("5, 5"), into out; false when malformed or when the numbers differ.
bool parseContentLength(std::string_view v, bool& seen, uint64_t& out)
{
    if (v.empty()) return false;
    while (true) {
        size_t comma = v.find(',');
        std::string_view item = trimOws(v.substr(0, comma));
        // Eighteen digits stay below 10^18, which fits 64 bits, so the multiplication below cannot
        // overflow. Leading zeros count towards the limit. An empty item fails too, so "5,,5" and
        // "5," are malformed.
        if (item.empty() || item.size() > 18) return false;
        uint64_t n = 0;
        for (unsigned char c : item) {
            if (!isDigit(c)) return false;
            n = n * 10 + (c - '0');
        }
        // seen and out belong to the caller and last across calls, so a second Content-Length
        // field is held to the value of the first, just as the items of one list are.
        if (seen && n != out) return false;
        seen = true;
        out = n;
        if (comma == std::string_view::npos) return true;
        v.remove_prefix(comma + 1);
    }
}

// Calls f for the items of a comma-separated list. Empty items are passed over, unlike in
// parseContentLength: ", close,," calls f once, with "close".
template <typename F> void forEachToken(std::string_view v, F f)
{
    while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view item = trimOws(v.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
}

}  // namespace

namespace {

// Builds the table at compile time. A byte may be in several classes: 'A' gets 1 + 2 + 4 = 7, ','
// gets 2 + 4 = 6, and ':' gets 2 alone, which is what ends a field name.
constexpr std::array<unsigned char, 256> makeCharClasses()
{
    std::array<unsigned char, 256> of {};
    for (int c = 0; c < 256; ++c) {
        bool t = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        for (char x : std::string_view("!#$%&'*+-.^_`|~"))
            if (c == static_cast<unsigned char>(x)) t = true;
        // c is an int from 0 to 255 here, so bytes from 0x80 up pass; a signed char would make
        // them negative.
        bool v = (c >= 0x20 || c == '\t') && c != 0x7f;
        bool h = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        for (char x : std::string_view("-._~!$&'()*+,;=%"))
            if (c == static_cast<unsigned char>(x)) h = true;
        of[static_cast<size_t>(c)] =
            static_cast<unsigned char>((t ? kHttpTchar : 0) | (v ? kHttpFieldValue : 0) | (h ? kHttpHostChar : 0));
    }
    return of;
}

}  // namespace

// constinit makes the compiler refuse a table that needs run-time set-up, so code run by other
// static initialisers can already use it.
constinit const std::array<unsigned char, 256> httpCharClass = makeCharClasses();

bool httpIsTchar(unsigned char c) { return (httpCharClass[c] & kHttpTchar) != 0; }

bool httpIsValidHost(std::string_view s)
{
    // httpParseHead relies on this: a request without a Host field, allowed in HTTP/1.0, leaves
    // the host empty and still passes.
    if (s.empty()) return true;
    std::string_view port;
    if (s.front() == '[') {
        size_t close = s.find(']');
        // For "[::1]" close is 4. "[]" has it at 1 and is refused, as there is nothing between the
        // brackets.
        if (close == std::string_view::npos || close < 2) return false;
        for (unsigned char c : s.substr(1, close - 1))
            if (!(hexValue(c) >= 0 || c == ':' || c == '.')) return false;
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        size_t colon = s.find(':');
        std::string_view name = s.substr(0, colon);
        if (name.empty()) return false;
        unsigned char all = kHttpHostChar;
        // The host bit survives the and-ing only when every byte of the name has it.
        for (unsigned char c : name) all &= httpCharClass[c];
        if (!(all & kHttpHostChar)) return false;
        // The name ends at the first colon, so a second one lands in the port and fails the digit
        // check: "a:1:2" gives the port "1:2".
        if (colon != std::string_view::npos) port = s.substr(colon + 1);
    }
    // An empty port passes both checks, whether the colon is absent or, as in "example:", ends the
    // text.
    if (port.size() > 5) return false;
    for (unsigned char c : port)
        if (!isDigit(c)) return false;
    return true;
}

void HttpHead::clear()
{
    // The views are dropped along with the fields, so a reused head keeps none into an earlier
    // block.
    method = target = version = host = pathQuery = {};
    minor = 1;
    fields.clear();
    hasContentLength = chunked = connClose = connKeepAlive = expectContinue = hasHost = absoluteForm = false;
    contentLength = 0;
}

HeadScan httpScanHead(const char* data, size_t n, size_t& from, size_t* headLen)
{
    // Line by line: the next line feed, which must follow a carriage
    // return, and no other carriage return before it.  An empty line ends
    // the block.
    size_t i = from;
    while (i < n) {
        const void* lf = std::memchr(data + i, '\n', n - i);
        if (lf == nullptr) {
            // No line end yet: a carriage return is bare unless it is the
            // last byte, whose line feed may still come (looked at again).
            const void* cr = std::memchr(data + i, '\r', n - i);
            // What was searched holds neither a carriage return nor a line feed, so from can move
            // to n and the next call need not read it again.
            if (cr == nullptr) break;
            const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - data);
            if (at + 1 < n) return HeadScan::Error;
            // Staying on the carriage return lets the next call judge the byte after it. With from
            // at n, "a CR" followed by "b CR LF" would go through unnoticed.
            from = at;
            return HeadScan::NeedMore;
        }
        const size_t j = static_cast<size_t>(static_cast<const char*>(lf) - data);
        if (j == 0 || data[j - 1] != '\r') return HeadScan::Error;
        if (j - 1 > i && std::memchr(data + i, '\r', j - 1 - i) != nullptr) return HeadScan::Error;
        // The line is empty when its CRLF opens the data or directly follows another line feed. In
        // "A: b" CRLF CRLF the second line feed is at j = 7 and data[5] is the first, so the
        // length is 8. This looks back before i, so data must start at the block's first byte on
        // every call.
        if (j == 1 || (j >= 3 && data[j - 2] == '\n')) {
            *headLen = j + 1;
            return HeadScan::Complete;
        }
        i = j + 1;
    }
    from = n;
    return HeadScan::NeedMore;
}

size_t httpSkipLeadingCrlf(const char* data, size_t n)
{
    // A lone carriage return at the end is not skipped, as its line feed may still come. Of nine
    // empty lines the ninth stays, and httpParseHead answers it with 400.
    size_t skip = 0;
    while (skip / 2 < kMaxLeadingCrlf && skip + 1 < n && data[skip] == '\r' && data[skip + 1] == '\n') skip += 2;
    return skip;
}

// Fills head as it goes, so after a non-zero result it may be half filled and is not to be used.
int httpParseHead(std::string_view block, HttpHead& head)
{
    head.clear();
    // The end of the line starting at pos: its CRLF, or npos when the next
    // LF is bare or there is none.
    auto lineEnd = [&block](size_t pos) {
        const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos);
        if (nl == nullptr) return std::string_view::npos;
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - block.data());
        // at > pos comes first so that the byte before the line feed is known to belong to this
        // line.
        return at > pos && block[at - 1] == '\r' ? at - 1 : std::string_view::npos;
    };
    size_t eol = lineEnd(0);
    if (eol == std::string_view::npos || eol == 0) return 400;
    std::string_view line = block.substr(0, eol);

    // Request line: method SP target SP version, nothing else.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return 400;
    head.method = line.substr(0, sp1);
    if (!httpIsToken(head.method)) return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    // Two spaces in a row would make an empty target. Refusing them here also makes t.front()
    // below valid.
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return 400;
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (unsigned char c : head.target)
        if (c <= 0x20 || c == 0x7f) return 400;
    head.version = line.substr(sp2 + 1);
    const std::string_view v = head.version;
    // A further space ends up in the version and fails the length test: "GET /a b HTTP/1.1" leaves
    // "b HTTP/1.1", ten characters instead of eight.
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) return 400;
    if (v[5] != '1') return 505;
    // Any minor version above 0 is handled as 1.
    head.minor = v[7] == '0' ? 0 : 1;

    // Request target: origin form, absolute form, or "*" for OPTIONS.
    std::string_view authority;
    bool absolute = false;
    const std::string_view t = head.target;
    if (t.front() == '/') {
        head.pathQuery = t;
    } else if (t == "*") {
        if (head.method != "OPTIONS") return 400;
        head.pathQuery = t;
    } else {
        size_t schemeEnd = t.find("://");
        if (schemeEnd == std::string_view::npos ||
            !(httpEqualsNoCase(t.substr(0, schemeEnd), "http") || httpEqualsNoCase(t.substr(0, schemeEnd), "https")))
            return 400;
        std::string_view rest = t.substr(schemeEnd + 3);
        size_t slash = rest.find('/');
        authority = rest.substr(0, slash);
        if (authority.empty() || authority.find_first_of("?#@") != std::string_view::npos) return 400;
        head.pathQuery = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        absolute = true;
    }

    // Header lines.
    size_t pos = eol + 2;
    int hostCount = 0;
    int teCount = 0;
    std::string_view te;
    // Lives outside the loop so that repeated Content-Length fields are compared with each other.
    bool clSeen = false;
    while (pos < block.size()) {
        if (block.size() - pos >= 2 && block[pos] == '\r' && block[pos + 1] == '\n') break;  // the empty line
        size_t end = lineEnd(pos);
        if (end == std::string_view::npos) return 400;
        std::string_view fl = block.substr(pos, end - pos);
        pos = end + 2;
        // The name: token characters up to the colon (a blank first is an
        // obs-fold, refused like any other).
        size_t colon = 0;
        while (colon < fl.size() && (httpCharClass[static_cast<unsigned char>(fl[colon])] & kHttpTchar)) ++colon;
        // A blank before the colon, as in "Host : x", stops the name early and is refused here.
        if (colon == 0 || colon == fl.size() || fl[colon] != ':') return 400;
        std::string_view name = fl.substr(0, colon);
        std::string_view value = trimOws(fl.substr(colon + 1));
        if (!httpIsFieldValue(value)) return 400;
        head.fields.push_back({name, value});

        // Setting 0x20 makes a capital small. It is a cheap filter; the full comparison after it
        // decides.
        const unsigned char first = static_cast<unsigned char>(name[0]) | 0x20;
        switch (name.size()) {
        case 4:
            if (first == 'h' && httpEqualsLowerFixed(name.data(), "host", 4)) {
                ++hostCount;
                head.host = value;
            }
            break;
        case 6:
            if (first == 'e' && httpEqualsLowerFixed(name.data(), "expect", 6)) {
                // Leaves the switch, not the loop: Expect is ignored in an HTTP/1.0 request,
                // though the field stays in the list.
                if (head.minor == 0) break;
                if (!httpEqualsNoCase(value, "100-continue")) return 417;
                head.expectContinue = true;
            }
            break;
        case 10:
            if (first == 'c' && httpEqualsLowerFixed(name.data(), "connection", 10)) {
                // The flags add up over several Connection fields, and both may end up set. Other
                // tokens have no effect here.
                forEachToken(value, [&](std::string_view tok) {
                    if (httpEqualsNoCase(tok, "close"))
                        head.connClose = true;
                    else if (httpEqualsNoCase(tok, "keep-alive"))
                        head.connKeepAlive = true;
                });
            }
            break;
        case 14:
            if (first == 'c' && httpEqualsLowerFixed(name.data(), "content-length", 14)) {
                if (!parseContentLength(value, clSeen, head.contentLength)) return 400;
                head.hasContentLength = true;
            }
            break;
        case 17:
            if (first == 't' && httpEqualsLowerFixed(name.data(), "transfer-encoding", 17)) {
                ++teCount;
                te = value;
            }
            break;
        default:
            break;
        }
    }

    // These checks wait until all fields are read, as their order in the request is free.
    if (teCount > 0) {
        // Only a single "chunked" coding frames a request; anything else,
        // or a length beside it, could be read differently by another hop.
        if (teCount > 1 || head.hasContentLength || head.minor == 0 || !httpEqualsNoCase(te, "chunked")) return 400;
        head.chunked = true;
    }
    if (hostCount > 1) return 400;
    if (hostCount == 0 && head.minor == 1) return 400;
    if (!httpIsValidHost(head.host)) return 400;
    // An empty Host field meets the HTTP/1.1 requirement above but does not count as having a
    // host.
    head.hasHost = hostCount == 1 && !head.host.empty();
    // The authority of an absolute target replaces the Host field, which had to be present and
    // valid all the same.
    if (absolute) {
        if (!httpIsValidHost(authority)) return 400;
        head.host = authority;
        head.hasHost = true;
        head.absoluteForm = true;
    }
    return 0;
}

// Needed before another body is decoded, since Done is kept until then. The caller's body string
// is not touched.
void ChunkDecoder::reset()
{
    state_ = State::Size;
    remaining_ = 0;
    trailerBytes_ = 0;
}

// For "5" CRLF "hello" CRLF "0" CRLF CRLF the states run Size, Data, DataCrlf, Size, Trailer,
// Done, with 15 bytes used. After NeedMore the caller must offer the unused bytes again, with more
// behind them.
ChunkDecoder::Result ChunkDecoder::feed(const char* data, size_t n, size_t* used, std::string& body, uint64_t maxBody,
                                        size_t maxLine)
{
    size_t pos = 0;
    auto finish = [&](Result r) {
        *used = pos;
        return r;
    };
    // The second condition lets a finished decoder answer Done even for empty input. Bytes after
    // the body are left unused, as they may start the next request.
    while (pos < n || state_ == State::Done) {
        switch (state_) {
        case State::Done:
            return finish(Result::Done);
        case State::Size:
        case State::Trailer: {
            const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', n - pos));
            // pos still stands at the start of the line, so a part of a line is not consumed; it
            // may not outgrow maxLine while waiting.
            if (!nl) return finish(n - pos > maxLine ? Result::Error : Result::NeedMore);
            size_t end = static_cast<size_t>(nl - data);
            if (end - pos > maxLine || end == pos || data[end - 1] != '\r') return finish(Result::Error);
            std::string_view line(data + pos, end - 1 - pos);
            if (line.find('\r') != std::string_view::npos) return finish(Result::Error);
            pos = end + 1;
            if (state_ == State::Trailer) {
                if (line.empty()) {
                    state_ = State::Done;
                    return finish(Result::Done);
                }
                // The sum runs over all trailer lines, each with its CRLF, so many short lines
                // meet the same limit as a long one.
                trailerBytes_ += line.size() + 2;
                size_t colon = line.find(':');
                if (trailerBytes_ > maxLine || colon == std::string_view::npos || !httpIsToken(line.substr(0, colon)) ||
                    !httpIsFieldValue(line.substr(colon + 1)))
                    return finish(Result::Error);
                break;  // trailer fields are not kept
            }
            uint64_t size = 0;
            size_t i = 0;
            for (; i < line.size() && hexValue(static_cast<unsigned char>(line[i])) >= 0; ++i) {
                // Sixteen hex digits fill 64 bits exactly; a seventeenth is refused, even after
                // leading zeros. "1A;x=1" gives 1 * 16 + 10 = 26 and leaves ";x=1".
                if (i >= 16) return finish(Result::Error);
                size = size * 16 + static_cast<uint64_t>(hexValue(static_cast<unsigned char>(line[i])));
            }
            if (i == 0) return finish(Result::Error);
            std::string_view ext = line.substr(i);
            while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) ext.remove_prefix(1);
            if (!ext.empty() && (ext.front() != ';' || !httpIsFieldValue(ext))) return finish(Result::Error);
            // The last chunk has no data and no CRLF of its own, so the trailer lines follow at
            // once.
            if (size == 0) {
                state_ = State::Trailer;
                break;
            }
            // What body already holds counts: with 6 bytes there and a limit of 10, a chunk of 5
            // is too large. Testing size alone first stops a huge value from wrapping the sum.
            if (size > maxBody || body.size() + size > maxBody) return finish(Result::TooLarge);
            remaining_ = size;
            state_ = State::Data;
            break;
        }
        case State::Data: {
            size_t take = n - pos;
            // A chunk may span several calls; remaining_ carries what is still due.
            if (take > remaining_) take = static_cast<size_t>(remaining_);
            body.append(data + pos, take);
            pos += take;
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::DataCrlf;
            break;
        }
        case State::DataCrlf:
            // With a single byte, a carriage return is left unused so that the next call sees the
            // pair together.
            if (n - pos < 2) {
                if (data[pos] != '\r') return finish(Result::Error);
                return finish(Result::NeedMore);
            }
            if (data[pos] != '\r' || data[pos + 1] != '\n') return finish(Result::Error);
            pos += 2;
            state_ = State::Size;
            break;
        }
    }
    return finish(Result::NeedMore);
}

}  // namespace tundra
