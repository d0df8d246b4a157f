// Compiles an arbitrary pattern and matches it against an arbitrary subject,
// both ways of comparing case.  Input: pattern bytes, a NUL, subject bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cv_log.h"
#include "lib_pattern.h"

namespace {

void discardLine(CVLog*, CVLogLevel, const char*) { }

// Kept small enough that one input runs in milliseconds: configuration
// patterns are short, request paths a few kilobytes at most.
constexpr size_t kMaxPattern = 256;
constexpr size_t kMaxSubject = 4096;

bool hasSpecial(const std::string& s) { return s.find_first_of("*\\") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static CVLog log {};
    log.level = CV_LOG_TRACE;
    log.logFunc = discardLine;
    cvLog = &log;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(data, 0, size);
    size_t plen = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string pattern(bytes, plen);
    std::string subject = nul ? std::string(bytes + plen + 1, size - plen - 1) : std::string();
    // Text handed to the matcher is a C string.
    subject = subject.substr(0, std::strlen(subject.c_str()));
    if (pattern.size() > kMaxPattern || subject.size() > kMaxSubject) return -1;

    int score = 0, exact = 0;
    DVPattern* p = patternCreate(pattern.c_str(), &score, &exact);
    if (pattern.empty()) {
        if (p) __builtin_trap();
        return 0;
    }
    if (!p || score < exact || score > static_cast<int>(pattern.size())) __builtin_trap();
    for (const DVPattern* s = p; s; s = s->next) {
        if (s->textLength != static_cast<int>(std::strlen(s->text))) __builtin_trap();
    }

    const char* m = patternMatch(p, subject.c_str());
    const char* cm = patternCaseMatch(p, subject.c_str());
    if ((m && m != subject.c_str()) || (cm && cm != subject.c_str())) __builtin_trap();
    // Without stars or escapes a pattern is a plain string comparison.
    if (!hasSpecial(pattern) && (m != nullptr) != (pattern == subject)) __builtin_trap();
    patternDestroy(p);
    return 0;
}
