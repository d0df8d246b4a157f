// lib_pattern: compiling and matching wildcard patterns.
#include "lib_pattern.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_util.h"

namespace {

// Appends a segment holding len bytes of buf to the list ending at *tail.
// The text lives in the segment's own block, right after it: one
// allocation per segment, and matching reads both from the same place.
bool appendSegment(DVPattern**& tail, int wild, const char* buf, size_t len)
{
    DVPattern* seg = static_cast<DVPattern*>(std::calloc(1, sizeof(DVPattern) + len + 1));
    if (!seg) return false;
    seg->text = reinterpret_cast<char*>(seg + 1);
    if (len) std::memcpy(seg->text, buf, len);
    seg->text[len] = '\0';
    seg->textLength = static_cast<int>(len);
    seg->wild = wild;
    seg->next = nullptr;
    *tail = seg;
    tail = &seg->next;
    return true;
}

inline unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// After this many segment searches in one match the matcher starts to
// remember which (segment, position) states have failed.  Ordinary
// patterns never get there; patterns with many stars against long text
// would otherwise take time exponential in the number of stars.
constexpr unsigned kMemoAfterSteps = 2048;
// Largest memo, in bits (8 MB); beyond it the match runs without one.
constexpr uint64_t kMemoMaxBits = uint64_t(1) << 26;

struct Matcher {
    const char* text;
    size_t length;
    bool ignoreCase;
    const DVPattern* pattern;
    unsigned steps = 0;
    bool memoTried = false;
    uint64_t* memo = nullptr;  // bit (index * (length + 1) + pos): state known to fail
    size_t memoSegments = 0;

    ~Matcher() { delete[] memo; }

    bool known(size_t index, size_t pos) const
    {
        if (!memo || index >= memoSegments) return false;
        uint64_t bit = uint64_t(index) * (length + 1) + pos;
        return (memo[bit >> 6] >> (bit & 63)) & 1;
    }

    void markFailed(size_t index, size_t pos)
    {
        if (!memo || index >= memoSegments) return;
        uint64_t bit = uint64_t(index) * (length + 1) + pos;
        memo[bit >> 6] |= uint64_t(1) << (bit & 63);
    }

    void countStep()
    {
        if (++steps < kMemoAfterSteps || memoTried) return;
        memoTried = true;
        size_t segments = 0;
        for (const DVPattern* p = pattern; p; p = p->next) ++segments;
        uint64_t bits = uint64_t(segments) * (length + 1);
        if (bits > kMemoMaxBits) return;
        memo = new (std::nothrow) uint64_t[(bits + 63) / 64]();
        if (memo) memoSegments = segments;
    }

    bool prefixEquals(const DVPattern* seg, size_t pos) const
    {
        size_t len = static_cast<size_t>(seg->textLength);
        if (length - pos < len) return false;
        const char* s = text + pos;
        if (!ignoreCase) return std::memcmp(s, seg->text, len) == 0;
        for (size_t i = 0; i < len; ++i) {
            if (lowerAscii(static_cast<unsigned char>(s[i])) != lowerAscii(static_cast<unsigned char>(seg->text[i])))
                return false;
        }
        return true;
    }

    // Position of the first occurrence of the segment's text at or after
    // pos, or -1.
    long find(const DVPattern* seg, size_t pos) const
    {
        const char* from = text + pos;
        const char* hit = ignoreCase ? PLG_strcasestr(from, seg->text) : std::strstr(from, seg->text);
        return hit ? static_cast<long>(hit - text) : -1;
    }

    // Does text[pos..] match the segments from seg (the index-th) on?
    bool match(const DVPattern* seg, size_t index, size_t pos)
    {
        if (!seg) return pos == length;
        if (!seg->wild) {
            if (!prefixEquals(seg, pos)) return false;
            return match(seg->next, index + 1, pos + static_cast<size_t>(seg->textLength));
        }
        if (seg->textLength == 0) return true;
        // Try each occurrence in turn; after a failed one the search goes on
        // from the end of that occurrence, so overlapping ones are skipped.
        // Every position the walk steps on fails if the walk fails, and a
        // success ends the whole match, so positions are marked as they are
        // reached.
        for (;;) {
            if (known(index, pos)) return false;
            markFailed(index, pos);
            countStep();
            long at = find(seg, pos);
            if (at < 0) return false;
            size_t end = static_cast<size_t>(at) + static_cast<size_t>(seg->textLength);
            if (match(seg->next, index + 1, end)) return true;
            pos = end;
        }
    }
};

const char* runMatch(const DVPattern* pattern, const char* text, bool ignoreCase)
{
    if (!pattern || !text) return nullptr;
    Matcher m {text, std::strlen(text), ignoreCase, pattern};
    return m.match(pattern, 0, 0) ? text : nullptr;
}

}  // namespace

DVPattern* patternCreate(const char* text, int* score, int* exactMatch)
{
    if (!text || !*text) return nullptr;
    size_t len = std::strlen(text);
    // A segment never holds more than the text (a final backslash becomes
    // one line feed in place of itself).
    char* buf = static_cast<char*>(std::malloc(len + 1));
    if (!buf) return nullptr;

    DVPattern* head = nullptr;
    DVPattern** tail = &head;
    size_t used = 0;
    int wild = 0;
    int addScore = 0;
    int addExact = 0;
    bool ok = true;

    for (size_t i = 0; i < len && ok; ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 == len) {
                buf[used++] = '\n';
                break;
            }
            buf[used++] = text[++i];
            ++addScore;
        } else if (c == '*') {
            if (used) ok = appendSegment(tail, wild, buf, used);
            used = 0;
            wild = 1;
        } else {
            buf[used++] = c;
            ++addScore;
            if (!wild) ++addExact;
        }
    }
    if (ok && (wild || used)) ok = appendSegment(tail, wild, buf, used);
    std::free(buf);

    if (!ok) {
        patternDestroy(head);
        return nullptr;
    }
    if (score) *score += addScore;
    if (exactMatch) *exactMatch += addExact;
    return head;
}

const char* patternMatch(const DVPattern* pattern, const char* text) { return runMatch(pattern, text, false); }

const char* patternCaseMatch(const DVPattern* pattern, const char* text) { return runMatch(pattern, text, true); }

int patternDestroy(DVPattern* pattern)
{
    while (pattern) {
        DVPattern* next = pattern->next;
        std::free(pattern);  // its text with it
        pattern = next;
    }
    return 1;
}
