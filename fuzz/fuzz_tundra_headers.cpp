// Feeds arbitrary header blocks (the text the host's GetAllHeaders hands
// the filter: a request line, then one "Name: value" line per header)
// through tundra_parse_headers.  The first input byte chooses whether
// "$" headers are to be removed and how many headers the request holds.
//
// Checked: no name or value that reaches the request holds CR, LF or NUL;
// with removal asked for no name begins with "$"; and the headers added
// are exactly those of the lines the parser promises to keep: every line
// after the first that ends with a line feed, holds no NUL and no CR but
// the one before its line feed, and has a name before a colon (blanks
// before the name and the value dropped).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv_log.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "tundra5_plugin.h"

namespace {

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "fuzz_tundra_headers: check failed at line %d: %s\n", __LINE__, #cond);                    \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

void discardLine(CVLog*, CVLogLevel, const char*) { }

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headersOf(const HTRequest* r)
{
    Headers out;
    for (int i = 0; i < r->numHeaders; ++i) out.emplace_back(r->headers[i]->name, r->headers[i]->value);
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The lines the parser must keep, as name and value, in order.
Headers expectedLines(std::string_view text, bool removeSpecial)
{
    Headers out;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return out;
    size_t pos = nl + 1;
    while ((nl = text.find('\n', pos)) != std::string_view::npos) {
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) continue;
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        if (removeSpecial && name.front() == '$') continue;
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static CVLog log {};
    log.level = CV_LOG_TRACE;  // format every message, write none
    log.logFunc = discardLine;
    cvLog = &log;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool removeSpecial = (data[0] & 1) != 0;
    const int maxHeaders = 1 + (data[0] >> 1);
    // An exactly sized heap copy: a read past the end is seen.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    DVMemPool* pool = mpoolCreate();
    if (pool == nullptr) return 0;
    HTRequest* got = htrequestCreate(pool, maxHeaders);
    HTRequest* want = htrequestCreate(pool, maxHeaders);
    if (got == nullptr || want == nullptr) {
        mpoolDestroy(pool);
        return 0;
    }
    int rc = tundra_parse_headers(text.empty() ? nullptr : text.data(), static_cast<int>(text.size()), got,
                                  removeSpecial ? 1 : 0);
    CHECK(rc == (text.empty() ? 0 : 1));
    CHECK(got->numHeaders >= 0 && got->numHeaders <= maxHeaders);

    const Headers added = headersOf(got);
    for (const auto& [name, value] : added) {
        CHECK(!name.empty());
        CHECK(name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        CHECK(name.find(':') == std::string::npos);
        CHECK(!blank(name.front()));
        if (removeSpecial) CHECK(name.front() != '$');
    }

    // The same lines through the request's own setter (which drops
    // duplicates and Connection, and stops at maxHeaders) must give the
    // same headers.
    for (const auto& [name, value] : expectedLines(text, removeSpecial))
        htrequestSetHeader(want, name.c_str(), value.c_str());
    CHECK(headersOf(want) == added);

    mpoolDestroy(pool);
    return 0;
}
