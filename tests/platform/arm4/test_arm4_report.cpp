// The report over the agent's lines: percentiles, the reader's tolerance
// for lines it cannot use, the summary table and the parent/child chains.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "arm4_report.h"

namespace {

// Nearest rank means the result is a member of the input, not a value between two. With ten
// values, 95 percent is rank 9.5, rounded up to 10, so the answer is 10; with two values, 50
// percent is exactly rank 1. An empty list gives 0, and a percentage of 0 still gives the first
// value.
TEST(Arm4Report, NearestRankPercentiles)
{
    // Each value equals its own rank here, so a rank that is off by one shows directly in the
    // result.
    std::vector<int64_t> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    const struct {
        std::vector<int64_t> values;
        double p;
        int64_t expected;
    } cases[] = {
        {{}, 50, 0},
        {{7}, 99, 7},
        {hundred, 50, 50},
        {hundred, 95, 95},
        {hundred, 99, 99},
        {hundred, 100, 100},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 95, 10},
        {{1, 2}, 50, 1},
        {{1, 2}, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, armPercentile(c.values, c.p)) << c.values.size() << " " << c.p;
}

// The URI goes in as it is, so a caller must pass text already escaped for JSON. The numeric
// status stays 0 whatever the name, so the FAILED row expected below can only come from
// status_name. No newline is added.
std::string line(const std::string& corr, const std::string& parent, const std::string& status, long resp, long blocked,
                 const std::string& uri = "/app/x")
{
    return "{\"app\":\"A\",\"instance\":\"h/PID=1\",\"tran\":\"WebRequest\",\"context\":{\"HostInfo\":\"h\"},"
           "\"uri\":\"" +
        uri + "\",\"status\":0,\"status_name\":\"" + status +
        "\",\"start_us\":1,\"response_us\":" + std::to_string(resp) + ",\"blocked_us\":" + std::to_string(blocked) +
        ",\"blocks\":1,\"correlator\":\"" + corr + "\",\"parent\":\"" + parent + "\"}";
}

TEST(Arm4Report, ReadsOnlyWhatItUnderstands)
{
    ArmRecord r;
    uint64_t dropped = 0;
    EXPECT_EQ(ARM_LINE_TRANSACTION, armParseLine(line("C1", "", "GOOD", 1500, 200, "/a\\\"b\\u0001"), r, nullptr));
    EXPECT_EQ("/a\"b\x01", r.uri);
    EXPECT_EQ(1500, r.responseUs);
    EXPECT_EQ(ARM_LINE_DROPPED, armParseLine("{\"dropped\":12,\"at_us\":5}", r, &dropped));
    EXPECT_EQ(12u, dropped);
    // One fault makes the whole line invalid: text after a complete object, a correlator that is
    // not a string, or a negative drop count.
    const char* invalid[] = {"",
                             "{",
                             "not json",
                             "{\"tran\":\"T\"}",  // no correlator
                             "{\"tran\":\"T\",\"correlator\":\"C\"} trailing",
                             "{\"tran\":\"T\",\"correlator\":5}",
                             "{\"dropped\":-1}",
                             "[1,2]"};
    for (const char* s : invalid) EXPECT_EQ(ARM_LINE_INVALID, armParseLine(s, r, nullptr)) << s;
}

TEST(Arm4Report, SummaryAndChains)
{
    std::ostringstream file;
    // A root with a child and a grandchild; a child of a parent outside
    // the file; two unrelated transactions; one broken line.
    file << line("ROOT", "", "GOOD", 300000, 250000) << "\n"
         << line("KID", "ROOT", "GOOD", 200000, 190000, "/app/kid") << "\n"
         << line("GRANDKID", "KID", "FAILED", 100000, 0, "/app/grandkid") << "\n"
         << line("ORPHAN", "ELSEWHERE", "GOOD", 1000, 500, "/app/orphan") << "\n"
         << line("A", "", "GOOD", 2000, 1000) << "\n"
         << line("B", "", "ABORTED", 3000, 0) << "\n"
         << "garbage\n"
         << "{\"dropped\":3}\n";
    std::istringstream in(file.str());
    std::ostringstream out;
    // Eight lines go in, but the result counts transactions only: the garbage line and the drop
    // notice are left out.
    EXPECT_EQ(6u, armReport(in, out, "arm.jsonl", 20));
    const std::string text = out.str();
    EXPECT_NE(text.find("arm.jsonl: 6 transactions, 1 unreadable lines skipped, 3 lines dropped by the agent"),
              std::string::npos)
        << text;
    // ROOT, KID, ORPHAN and A are the four GOOD ones.
    EXPECT_NE(text.find("WebRequest      GOOD            4"), std::string::npos) << text;
    EXPECT_NE(text.find("WebRequest      FAILED          1"), std::string::npos) << text;
    // GOOD response times: 1.0, 2.0, 200.0, 300.0 ms -> p50 2.0, p95 and p99 300.0.
    EXPECT_NE(text.find("WebRequest      GOOD            4        2.0    300.0    300.0"), std::string::npos) << text;
    // ROOT's family is one chain and ORPHAN under its absent parent the other; A and B have no
    // relatives, so they form none.
    EXPECT_NE(text.find("chains (2; children under their parent):"), std::string::npos) << text;
    const size_t root = text.find("WebRequest GOOD 300.0 ms (blocked 250.0 ms) /app/x  [ROOT]");
    const size_t kid = text.find("  -> WebRequest GOOD 200.0 ms (blocked 190.0 ms) /app/kid  [KID]");
    const size_t grandkid = text.find("    -> WebRequest FAILED 100.0 ms (blocked 0.0 ms) /app/grandkid  [GRANDKID]");
    // These must be assertions: npos is the largest size_t, so a missing child would pass the
    // order checks below.
    ASSERT_NE(root, std::string::npos) << text;
    ASSERT_NE(kid, std::string::npos) << text;
    ASSERT_NE(grandkid, std::string::npos) << text;
    EXPECT_LT(root, kid);
    EXPECT_LT(kid, grandkid);
    EXPECT_NE(text.find("(parent outside this file) [ELSEWHERE]\n  -> WebRequest GOOD 1.0 ms"), std::string::npos)
        << text;

    // The first report has consumed its stream, so the same text is read through a new one. A
    // limit of 1 leaves one of the two chains unprinted.
    std::istringstream again(file.str());
    std::ostringstream one;
    armReport(again, one, "f", 1);
    EXPECT_NE(one.str().find("... 1 more chains"), std::string::npos) << one.str();
}

}  // namespace
