// arm4_report: reads the agent's JSON lines and summarises them: per
// transaction type and status the count and the p50/p95/p99 response and
// blocked times, then the chains of parent and child transactions.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

struct ArmRecord {
    std::string app;
    std::string instance;
    std::string tran;
    std::string uri;
    std::string statusName;
    std::string correlator;  // hexadecimal text
    std::string parent;      // hexadecimal text, empty for none
    int status = 0;
    int64_t startUs = 0;
    int64_t responseUs = 0;
    int64_t blockedUs = 0;
};

enum ArmLineKind {
    ARM_LINE_TRANSACTION,
    ARM_LINE_DROPPED,  // the agent's count of lines it had to drop
    ARM_LINE_INVALID
};

// Parses one line; for ARM_LINE_DROPPED *dropped receives the count.
ArmLineKind armParseLine(std::string_view line, ArmRecord& rec, uint64_t* dropped);

// Nearest-rank percentile (p in 0..100) of sorted values; 0 for none.
int64_t armPercentile(const std::vector<int64_t>& sorted, double p);

// Writes the report of every line read from in; name is shown in the
// heading.  maxChains bounds the chains listed (0: none).  Returns the
// number of transactions.
size_t armReport(std::istream& in, std::ostream& out, const std::string& name, size_t maxChains);
