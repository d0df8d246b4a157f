// Feeds arbitrary bytes to the URI and Host header helpers: decodeURI,
// encodeURI (whose output must decode back to the input), uriTrimQuery,
// parseHostHeader, PLG_strcasestr and the Base64 encoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cv_log.h"
#include "lib_mpool.h"
#include "lib_util.h"

namespace {

void discardLine(CVLog*, CVLogLevel, const char*) { }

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
    // The helpers take C strings: use the input up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, std::strlen(text.c_str()));
    DVMemPool* pool = mpoolCreate();
    if (!pool) return 0;

    char* dec = decodeURI(pool, text.c_str());
    if (dec && std::strlen(dec) > text.size()) __builtin_trap();

    char* enc = encodeURI(pool, text.c_str());
    if (!enc) __builtin_trap();
    for (const char* c = enc; *c; ++c) {
        if (*c != '%' && char_encode[static_cast<unsigned char>(*c)]) __builtin_trap();
    }
    if (!text.empty()) {
        char* back = decodeURI(pool, enc);
        if (!back || text != back) __builtin_trap();
    }

    const char* trimmed = uriTrimQuery(pool, text.c_str());
    if (trimmed && std::strchr(trimmed, '?')) __builtin_trap();

    // Any tail of the text is found, ignoring case, at or before its place.
    if (!text.empty()) {
        std::string tail = text.substr(text.size() / 2);
        for (auto& ch : tail) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        const char* hit = PLG_strcasestr(text.c_str(), tail.c_str());
        if (!hit || hit > text.c_str() + text.size() / 2) __builtin_trap();
    }

    const char* schemes[] = {"http", "https", "ftp"};
    for (int bufSize : {1, 8, 600}) {
        char host[600];
        std::memset(host, 'x', sizeof host);
        int port = -12345;
        int ok = parseHostHeader(text.c_str(), schemes[size % 3], host, bufSize, &port, "default", 8080);
        if (ok) {
            if (std::strlen(host) >= static_cast<size_t>(bufSize)) __builtin_trap();
            if (port != 8080 && (port < 1 || port > 65535)) __builtin_trap();
        } else if (port != -12345) {
            __builtin_trap();
        }
    }

    char b64[4 * ((4096 + 2) / 3) + 1];
    if (text.size() <= 4096) {
        int n = encode(text.data(), static_cast<int>(text.size()), b64);
        if (n != static_cast<int>(4 * ((text.size() + 2) / 3) + 1) || std::strlen(b64) + 1 != static_cast<size_t>(n))
            __builtin_trap();
    }

    mpoolDestroy(pool);
    return 0;
}
