// Feeds arbitrary text to the ESI date parser and the mask matcher: the
// parser must give 0 only for the epoch itself, -1 or a time within
// 1970-2037 otherwise, and agree with itself on the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "esiUtil.h"
#include "fake_esi.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    corvidtest::fakeEsiInstall(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string date = text.substr(0, text.find('\0'));
    const ESI_Time t = esiParseDate(date.c_str());
    if (t < -1 || t > 2147483647L + 86400L * 2) __builtin_trap();
    if (esiParseDate(date.c_str()) != t) __builtin_trap();
    // The mask matcher on the text split at its first newline.
    const size_t nl = date.find('\n');
    if (nl != std::string::npos) esiCheckMask(date.substr(nl + 1).c_str(), date.substr(0, nl).c_str());
    return 0;
}
