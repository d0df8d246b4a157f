// Feeds arbitrary bytes to the tundra request parser the way a connection
// does: leading empty lines skipped, the header block found by
// httpScanHead, parsed by httpParseHead, then a body framed by
// Content-Length or decoded by ChunkDecoder, request after request.
//
// The first two input bytes choose the limits and how the rest is cut
// into reads; the rest is the client's byte stream.  The stream is run
// once in a single read and once in pieces, and both runs must agree.
// Every accepted request is checked: a method, a target and a version; a
// name that is a token and a value free of CR, LF and NUL for every field;
// every view inside the header block; a body whose length is what the
// framing declares (a chunked body is decoded again independently).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tundra_http.h"

using namespace tundra;

namespace {

constexpr size_t kMaxLeadingCrlf = 8;  // as httpSkipLeadingCrlf tolerates

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "fuzz_tundra_http: check failed at line %d: %s\n", __LINE__, #cond);                       \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

struct Limits {
    size_t maxHead;
    uint64_t maxBody;
};

struct Accepted {
    std::string head;
    std::string body;
    bool operator==(const Accepted& o) const { return head == o.head && body == o.body; }
};

struct Outcome {
    std::vector<Accepted> requests;
    int status = 0;          // the error that ended the stream, 0 when it wants more
    bool emptyLine = false;  // it ended at an empty line where a request began
};

bool inside(std::string_view part, std::string_view whole)
{
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool noCrLfNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// An independent reading of a chunked body: `wire` is exactly what the
// decoder used.  Returns false when it does not frame a complete body
// that ends at its last byte.
bool referenceDechunk(std::string_view wire, std::string& out)
{
    out.clear();
    size_t pos = 0;
    auto line = [&](std::string_view& l) {
        size_t e = wire.find("\r\n", pos);
        if (e == std::string_view::npos) return false;
        l = wire.substr(pos, e - pos);
        pos = e + 2;
        return true;
    };
    while (true) {
        std::string_view l;
        if (!line(l)) return false;
        size_t n = 0;
        uint64_t size = 0;
        for (; n < l.size(); ++n) {
            unsigned char c = static_cast<unsigned char>(l[n]);
            int d = c >= '0' && c <= '9'                 ? c - '0'
                : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                         : -1;
            if (d < 0) break;
            if (n >= 16) return false;
            size = size * 16 + static_cast<uint64_t>(d);
        }
        if (n == 0) return false;
        if (size == 0) break;
        if (size > wire.size() - pos) return false;
        out.append(wire.substr(pos, size));
        pos += size;
        if (wire.substr(pos, 2) != "\r\n") return false;
        pos += 2;
    }
    while (true) {  // trailer fields up to the empty line
        std::string_view l;
        if (!line(l)) return false;
        if (l.empty()) break;
        if (l.find(':') == std::string_view::npos) return false;
    }
    return pos == wire.size();
}

void checkHead(std::string_view block, const HttpHead& h)
{
    CHECK(block.size() >= 4 && block.substr(block.size() - 4) == "\r\n\r\n");
    CHECK(!h.method.empty() && httpIsToken(h.method) && inside(h.method, block));
    CHECK(!h.target.empty() && inside(h.target, block));
    for (unsigned char c : h.target) CHECK(c > 0x20 && c != 0x7f);
    CHECK(h.version.size() == 8 && h.version.substr(0, 7) == "HTTP/1." && inside(h.version, block));
    CHECK(h.minor == 0 || h.minor == 1);
    // An absolute target without a path stands for "/" (a static text).
    CHECK(inside(h.host, block) && (inside(h.pathQuery, block) || h.pathQuery == "/"));
    CHECK(!h.pathQuery.empty());

    int hosts = 0, tes = 0;
    bool clSeen = false;
    uint64_t cl = 0;
    for (const HttpField& f : h.fields) {
        CHECK(inside(f.name, block) && inside(f.value, block));
        CHECK(httpIsToken(f.name));
        CHECK(noCrLfNul(f.value) && httpIsFieldValue(f.value));
        if (!f.value.empty()) {
            CHECK(f.value.front() != ' ' && f.value.front() != '\t');
            CHECK(f.value.back() != ' ' && f.value.back() != '\t');
        }
        if (httpEqualsNoCase(f.name, "host")) ++hosts;
        if (httpEqualsNoCase(f.name, "transfer-encoding")) ++tes;
        if (httpEqualsNoCase(f.name, "content-length")) {
            // Each item of each field is a number, all of them equal.
            std::string_view v = f.value;
            while (true) {
                size_t comma = v.find(',');
                std::string_view item = v.substr(0, comma);
                while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
                while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
                CHECK(!item.empty());
                uint64_t n = 0;
                for (unsigned char c : item) {
                    CHECK(c >= '0' && c <= '9');
                    n = n * 10 + (c - '0');
                }
                CHECK(!clSeen || n == cl);
                clSeen = true;
                cl = n;
                if (comma == std::string_view::npos) break;
                v.remove_prefix(comma + 1);
            }
        }
    }
    CHECK(hosts <= 1);
    if (h.minor == 1) CHECK(hosts == 1);
    CHECK(h.hasContentLength == clSeen);
    if (clSeen) CHECK(h.contentLength == cl);
    // One framing only: a chunked request has a single coding and no length.
    if (h.chunked)
        CHECK(tes == 1 && !h.hasContentLength && h.minor == 1);
    else
        CHECK(tes == 0);
}

// One connection over `pieces` reads, as the server's connection loop
// advances it.
Outcome runConnection(std::string_view stream, const std::vector<size_t>& pieces, const Limits& lim)
{
    Outcome out;
    enum class Phase {
        Head,
        Length,
        Chunked
    } phase = Phase::Head;
    std::string in;  // bytes received and not yet used
    size_t scanFrom = 0;
    std::string head;
    HttpHead h;
    std::string body;
    uint64_t want = 0;
    ChunkDecoder chunk;
    std::string chunkWire;  // bytes the decoder used, for the reference
    size_t off = 0;

    for (size_t len : pieces) {
        in.append(stream.substr(off, len));
        off += len;
        while (true) {
            if (phase == Phase::Head) {
                if (in.empty()) break;
                if (scanFrom == 0) {
                    size_t skip = httpSkipLeadingCrlf(in.data(), in.size());
                    CHECK(skip % 2 == 0 && skip <= 2 * kMaxLeadingCrlf && skip <= in.size());
                    for (size_t i = 0; i < skip; i += 2) CHECK(in[i] == '\r' && in[i + 1] == '\n');
                    in.erase(0, skip);
                    if (in.empty()) break;
                }
                size_t headLen = 0;
                HeadScan s = httpScanHead(in.data(), in.size(), scanFrom, &headLen);
                if (s == HeadScan::Error) {
                    out.status = 400;
                    return out;
                }
                if (s == HeadScan::NeedMore) {
                    CHECK(scanFrom <= in.size());
                    if (in.size() > lim.maxHead) {
                        out.status = 431;
                        return out;
                    }
                    break;
                }
                CHECK(headLen >= 2 && headLen <= in.size());
                CHECK(in.compare(headLen - 2, 2, "\r\n") == 0);
                if (headLen > lim.maxHead) {
                    out.status = 431;
                    return out;
                }
                head.assign(in, 0, headLen);
                in.erase(0, headLen);
                scanFrom = 0;
                int st = httpParseHead(head, h);
                if (st != 0) {
                    out.emptyLine = head == "\r\n";
                    CHECK(st == 400 || st == 417 || st == 505);
                    out.status = st;
                    return out;
                }
                checkHead(head, h);
                body.clear();
                if (h.chunked) {
                    chunk.reset();
                    chunkWire.clear();
                    phase = Phase::Chunked;
                } else if (h.hasContentLength && h.contentLength > 0) {
                    if (h.contentLength > lim.maxBody) {
                        out.status = 413;
                        return out;
                    }
                    want = h.contentLength;
                    phase = Phase::Length;
                } else {
                    out.requests.push_back({head, body});
                }
                continue;
            }
            if (phase == Phase::Length) {
                size_t take = static_cast<size_t>(std::min<uint64_t>(in.size(), want - body.size()));
                body.append(in, 0, take);
                in.erase(0, take);
                if (body.size() < want) break;
                CHECK(body.size() == h.contentLength);
                out.requests.push_back({head, body});
                phase = Phase::Head;
                continue;
            }
            // Chunked.
            size_t used = 0;
            size_t before = body.size();
            auto r = chunk.feed(in.data(), in.size(), &used, body, lim.maxBody, lim.maxHead);
            CHECK(used <= in.size());
            CHECK(body.size() - before <= used);
            CHECK(body.size() <= lim.maxBody);
            chunkWire.append(in, 0, used);
            in.erase(0, used);
            if (r == ChunkDecoder::Result::Error) {
                out.status = 400;
                return out;
            }
            if (r == ChunkDecoder::Result::TooLarge) {
                out.status = 413;
                return out;
            }
            if (r == ChunkDecoder::Result::NeedMore) {
                // Everything it did not use is the start of one line.
                CHECK(in.size() <= lim.maxHead);
                break;
            }
            std::string ref;
            CHECK(referenceDechunk(chunkWire, ref));
            CHECK(ref == body);
            out.requests.push_back({head, body});
            phase = Phase::Head;
        }
    }
    CHECK(off == stream.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    static const size_t kHeads[4] = {64, 512, 4096, 16384};
    static const uint64_t kBodies[4] = {0, 16, 4096, 1u << 20};
    const Limits lim {kHeads[data[0] & 3], kBodies[(data[0] >> 2) & 3]};
    static const unsigned kPieces[16] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 31, 64, 127, 256, 1024, 4096, 65536};
    const unsigned maxPiece = kPieces[data[0] >> 4];  // largest read, in bytes
    uint32_t rng = data[1] * 2654435761u + 1;
    // Copy to an exactly sized heap block so that a read past the end is
    // seen by the sanitizer.
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome whole = runConnection(stream, {stream.size()}, lim);

    std::vector<size_t> pieces;
    for (size_t left = stream.size(); left > 0;) {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        size_t n = 1 + rng % maxPiece;
        if (n > left) n = left;
        pieces.push_back(n);
        left -= n;
    }
    const Outcome split = runConnection(stream, pieces, lim);

    // Leading empty lines are skipped per read, so more of them than one
    // read tolerates pass when they arrive in pieces; once either run has
    // stopped at such a line only what came before it is compared.
    // A read in pieces can also pass the size limit of an unfinished head
    // (431) before the byte that makes it malformed (400) arrives.
    if (!whole.emptyLine && !split.emptyLine) {
        CHECK(split.status == whole.status || (whole.status == 400 && split.status == 431));
        CHECK(split.requests.size() == whole.requests.size());
    }
    for (size_t i = 0; i < whole.requests.size() && i < split.requests.size(); ++i)
        CHECK(split.requests[i] == whole.requests[i]);
    return 0;
}
