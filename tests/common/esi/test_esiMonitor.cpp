// The monitor's message reader over the in-memory callbacks: values and
// strings across body pieces, every byte value as data, and the ways a
// stream ends the monitor.
#include "esiMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_esi.h"
#include "invalidator.h"

using corvidtest::FakeEsiRequest;

namespace {

struct ReaderCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expectLog;
    size_t piecesRead;  // how far the reader got before it stopped
};

class MonitorReader : public ::testing::TestWithParam<ReaderCase> { };

TEST_P(MonitorReader, ReadsMessagesAndStopsWhereItShould)
{
    const ReaderCase& c = GetParam();
    corvidtest::fakeEsiInstall(6);
    corvidtest::fakeEsiLogClear();
    auto* req = new FakeEsiRequest();
    req->bodyPieces = c.pieces;
    ESI_Monitor* mon = esiMonitorAlloc(req);
    ASSERT_NE(mon, nullptr);
    esiMonitorServe(mon);
    EXPECT_EQ(req->nextPiece, c.piecesRead);
    for (const auto& line : c.expectLog) EXPECT_TRUE(corvidtest::fakeEsiLogContains(line)) << line;
    esiMonitorFree(mon);
}

std::string s255() { return std::string(255, '\xff'); }

const ReaderCase kCases[] = {
    // The length bytes 0x00 0xFF and string bytes 0xFF are data, split
    // over three pieces.
    {"String255AcrossPieces",
     {cvinv::encodeInt(5) + std::string("\x00", 1), "\xff" + s255().substr(0, 100), s255().substr(100)},
     {"ESI: esiMonitorReadShort: 255", "ESI: esiMonitorRun: invalidate id", "ESI: esiMonitorReadChar: no input read"},
     3},
    {"PidReplyIsFlushed",
     {cvinv::msgGetPid()},
     {"ESI: esiMonitorWriteInt: " + std::to_string(getpid()), "ESI: esiMonitorFlushOut: 4 bytes"},
     1},
    {"IntSplitByteByByte",
     {std::string("\x00", 1), std::string("\x00", 1), std::string("\x00", 1), "\x03"},
     {"ESI: esiMonitorRun: reset counters"},
     4},
    {"StatisticsZeroIsStartAndEnd",
     {cvinv::msgStatistics(0)},
     {"ESI: esiMonitorRun: gatherWhat = 0x0", "ESI: esiMonitorFlushOut: 8 bytes", "ESI: esiMonitorRun: gather end"},
     1},
    {"UnknownTypeStopsReading",
     {cvinv::encodeInt(9), cvinv::msgGetPid()},
     {"ESI: esiMonitorRun: invalid message type: 9"},
     1},
    {"NegativeStringLengthStopsReading", {cvinv::encodeInt(5) + "\xff\xfe", cvinv::msgGetPid()}, {}, 1},
    {"TruncatedMaskStopsReading", {cvinv::encodeInt(2) + "\x00\x00"}, {"ESI: esiMonitorReadChar: no input read"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Streams, MonitorReader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
