// The agent's records of finished transactions: the JSON line made from a
// record, byte for byte, records that cross the end of their ring, and
// runs of records whose texts repeat or nearly repeat.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arm4_internal.h"

namespace {

using arm4::LineBuffer;
using arm4::LinePrefix;
using arm4::Piece;
using arm4::RecordHead;
using arm4::RecordRing;

const LinePrefix& prefix()
{
    static const LinePrefix p = {R"({"app":"A","group":"g","instance":"h/PID=7","pid":7,"tran":"T","context":{)",
                                 {R"("HostInfo":")", R"("Port":")"},
                                 "/type-uri"};
    return p;
}

const LinePrefix& otherPrefix()
{
    static const LinePrefix p = {R"({"app":"B","context":{)", {R"("HostInfo":")", R"("Port":")"}, "/other"};
    return p;
}

// A record and its bytes, as the agent lays them out.
struct Record {
    RecordHead head {};
    std::string bytes;

    Record(int status, std::vector<std::string> values, const std::string& uri, const std::string& corr,
           const std::string& parent, int64_t startUs = 1700000000123456)
    {
        head.status = status;
        head.prefix = &prefix();
        head.startUs = startUs;
        head.responseNanos = 2500999;
        head.blockedNanos = 1000;
        head.blocks = 1;
        head.corrLen = static_cast<uint16_t>(corr.size());
        head.parentLen = static_cast<uint16_t>(parent.size());
        head.uriLen = static_cast<uint16_t>(uri.size());
        head.count = static_cast<uint16_t>(values.size());
        bytes = corr + parent;
        for (size_t i = 0; i < values.size(); ++i) {
            head.valueLen[i] = static_cast<uint16_t>(values[i].size());
            bytes += values[i];
        }
        bytes += uri;
    }

    std::string line() const
    {
        std::string out;
        arm4::formatRecord(out, head, bytes.data());
        return out;
    }
};

TEST(Arm4Record, LineFromARecordByteForByte)
{
    const std::string corr("\x00\x04\x01\xFF", 4);
    const std::string tail = R"(,"start_us":1700000000123456,"response_us":2500,"blocked_us":1,"blocks":1,)";
    struct Case {
        Record rec;
        std::string line;
    };
    const Case cases[] = {
        {Record(0, {"host", "80"}, "/a?b", corr, ""),
         prefix().head + R"("HostInfo":"host","Port":"80"},"uri":"/a?b","status":0,"status_name":"GOOD")" + tail +
             R"("correlator":"000401FF","parent":""})" + "\n"},
        // No URI of its own: the transaction type's; texts escaped.
        {Record(2, {"q\"\\\n", ""}, "", corr, std::string("\x00\x03\xAB", 3)),
         prefix().head + R"("HostInfo":"q\"\\\u000a","Port":""},"uri":"/type-uri","status":2,"status_name":"FAILED")" +
             tail + R"("correlator":"000401FF","parent":"0003AB"})" + "\n"},
        // More values than names: the extra ones are not written; fewer: only those.
        {Record(1, {"h", "p", "extra"}, "/x", corr, ""),
         prefix().head + R"("HostInfo":"h","Port":"p"},"uri":"/x","status":1,"status_name":"ABORTED")" + tail +
             R"("correlator":"000401FF","parent":""})" + "\n"},
        {Record(3, {"only"}, "/y", "", ""),
         prefix().head + R"("HostInfo":"only"},"uri":"/y","status":3,"status_name":"UNKNOWN")" + tail +
             R"("correlator":"","parent":""})" + "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.rec.line());
}

// Times of every digit count, at and around the steps of two digits.
TEST(Arm4Record, NumbersInDecimal)
{
    const long long values[] = {0, 9, 10, 11, 99, 100, 101, 999, 1000, 65536, 999999, 1000000, 123456789012345};
    for (const long long v : values) {
        Record r(0, {"h", "p"}, "/n", "", "");
        r.head.responseNanos = v * 1000 + 999;
        r.head.blockedNanos = v * 1000;
        const std::string line = r.line();
        EXPECT_NE(line.find(",\"response_us\":" + std::to_string(v) + ",\"blocked_us\":" + std::to_string(v) + ","),
                  std::string::npos)
            << line;
    }
}

// Records of several sizes go round a ring a few times larger than one,
// the writer always one record behind: every one comes out as the line of
// the same record laid out flat, whether or not it crossed the end.  A
// record that does not fit is refused; an emptied ring starts again at
// its beginning.
TEST(Arm4Record, RecordsCrossTheEndOfTheRing)
{
    const size_t cap = 3 * sizeof(RecordHead) + 200;
    RecordRing ring(cap);
    LineBuffer out;
    std::string scratch, expected;
    int crossed = 0;
    uint64_t written = 0;  // the end of the records before the last one
    for (int i = 0; i < 60; ++i) {
        Record r(i % 4, {std::string(i % 7, 'h'), std::to_string(i)}, "/u" + std::string(i % 13, 'p'),
                 std::string(i % 5 + 2, static_cast<char>(i)), std::string(i % 3, '\x7F'), i);
        const Piece pieces[] = {{r.bytes.data(), r.bytes.size()}};
        const uint64_t at = ring.end();
        ASSERT_TRUE(ring.put(r.head, pieces, 1)) << i;
        if (at % cap + r.head.size > cap) ++crossed;
        expected += r.line();
        ring.format(written, out, scratch);
        ring.release(written);
        written = ring.end();
    }
    ring.format(written, out, scratch);
    ring.release(written);
    EXPECT_EQ(expected, std::string(out.data(), out.size()));
    EXPECT_GT(crossed, 5);
    EXPECT_EQ(0u, ring.end());

    Record big(0, {std::string(150, 'b')}, "/big", "", "");
    const Piece pieces[] = {{big.bytes.data(), big.bytes.size()}};
    ASSERT_TRUE(ring.put(big.head, pieces, 1));
    EXPECT_FALSE(ring.put(big.head, pieces, 1));
    out.clear(0);
    ring.format(ring.end(), out, scratch);
    ring.release(ring.end());
    EXPECT_EQ(big.line(), std::string(out.data(), out.size()));
    EXPECT_TRUE(ring.put(big.head, pieces, 1));
}

// The writer's batch copies the escaped texts of the last record when the
// next one repeats them: every line must still be the one made from its
// own record, whatever changed from the one before (one byte, the split of
// the same bytes between values, the number of values, the URI, the line
// prefix, the start time's second).
TEST(Arm4Record, BatchedLinesMatchTheirOwnRecords)
{
    const std::string corr("\x00\x04\x01\x02", 4);
    std::vector<Record> recs = {
        Record(0, {"host", "80"}, "/a", corr, ""),
        Record(0, {"host", "80"}, "/a", corr, ""),
        Record(0, {"hosu", "80"}, "/a", corr, ""),
        Record(0, {"hos", "u80"}, "/a", corr, ""),
        Record(0, {"hos", "u80", "x"}, "/a", corr, ""),
        Record(0, {"hos", "u80"}, "/a", corr, ""),
        Record(0, {"q\"\\\x01\xC3\xA9\xFF", "1"}, "/b\"\x02", corr, ""),
        Record(0, {"q\"\\\x01\xC3\xA9\xFF", "1"}, "/b\"\x02", corr, ""),
        Record(0, {"q\"\\\x01\xC3\xA9\xFF", "1"}, "/b\"\x03", corr, ""),
        Record(0, {"q\"\\\x01\xC3\xA9\xFF", "1"}, "", corr, ""),
        Record(0, {"", ""}, "", corr, ""),
        Record(0, {"", ""}, "", corr, ""),
        Record(0, {}, "/c", corr, ""),
    };
    Record other(0, {"", ""}, "", corr, "");
    other.head.prefix = &otherPrefix();
    recs.push_back(other);
    recs.push_back(Record(0, {"", ""}, "", corr, ""));
    // Start times in the same second, the next, and short ones.
    for (int64_t t :
         {1700000000000042LL, 1700000000999999LL, 1700000001000000LL, 1000000LL, 999999LL, 0LL, 1700000001000100LL})
        recs.push_back(Record(0, {"", ""}, "", corr, "", t));
    RecordRing ring(64 * 1024);
    LineBuffer out;
    std::string scratch, expected;
    for (Record& r : recs) {
        const Piece pieces[] = {{r.bytes.data(), r.bytes.size()}};
        ASSERT_TRUE(ring.put(r.head, pieces, 1));
        expected += r.line();
    }
    // The same records again in a second batch: the cache outlives a batch.
    ring.format(ring.end(), out, scratch);
    ring.release(ring.end());
    EXPECT_EQ(expected, std::string(out.data(), out.size()));
    out.clear(0);
    for (Record& r : recs) {
        const Piece pieces[] = {{r.bytes.data(), r.bytes.size()}};
        ASSERT_TRUE(ring.put(r.head, pieces, 1));
    }
    ring.format(ring.end(), out, scratch);
    ring.release(ring.end());
    EXPECT_EQ(expected, std::string(out.data(), out.size()));
}

}  // namespace

namespace {

// Correlators as text: every byte value, at every length and offset around
// the eight bytes done at a time.
TEST(Arm4Record, HexOfEveryByteAtEveryLength)
{
    std::vector<uint8_t> bytes(256 + 24);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t b = 0; b < 256; ++b) bytes[b] = static_cast<uint8_t>(b);
    const char* digits = "0123456789ABCDEF";
    for (size_t at = 0; at < 9; ++at) {
        for (size_t n = 0; n + at <= bytes.size(); n += (n < 40 ? 1 : 37)) {
            std::string expected;
            for (size_t i = 0; i < n; ++i) {
                expected += digits[bytes[at + i] >> 4];
                expected += digits[bytes[at + i] & 15];
            }
            std::string got(2 * n + 1, '#');
            char* end = arm4::hexTo(got.data(), bytes.data() + at, n);
            ASSERT_EQ(got.data() + 2 * n, end);
            EXPECT_EQ('#', got[2 * n]) << at << " " << n;
            got.resize(2 * n);
            EXPECT_EQ(expected, got) << at << " " << n;
        }
    }
}

}  // namespace
