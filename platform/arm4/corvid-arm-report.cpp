// corvid-arm-report FILE [--chains N]: summarises the JSON lines our ARM
// agent wrote: per transaction type and status the count and the
// p50/p95/p99 response and blocked times in milliseconds, then the chains
// of parent and child transactions (at most N, default 20).
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "arm4_report.h"

int main(int argc, char** argv)
{
    const char* file = nullptr;
    size_t chains = 20;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--chains") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long n = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < 0) {
                std::cerr << "corvid-arm-report: --chains needs a number\n";
                return 2;
            }
            chains = static_cast<size_t>(n);
        } else if (file == nullptr && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file = nullptr;
            break;
        }
    }
    if (file == nullptr) {
        std::cerr << "usage: corvid-arm-report FILE [--chains N]\n";
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "corvid-arm-report: cannot read " << file << "\n";
        return 1;
    }
    armReport(in, std::cout, file, chains);
    return 0;
}
