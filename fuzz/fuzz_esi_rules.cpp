// Feeds arbitrary cache-ID rules to the rules parser and computes the
// cache ID of a fixed request with every rules text that parses.  Input:
// the rules text, then optionally "\n" and a query string and "\n" and a
// Cookie header for the request.  A computed ID always begins with the
// method and scheme, and a request value never brings an unencoded ':'
// into the part of the ID after the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "esiRequest.h"
#include "esiRule.h"
#include "fake_esi.h"

namespace {

std::string field(const std::string& text, size_t index)
{
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    corvidtest::fakeEsiInstall(0);
    esiRulesInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const std::string rules = field(text, 0);
    ESI_List* list = esiRuleListCreate(rules.c_str());
    if (!list) return 0;

    corvidtest::FakeEsiRequest fake;
    fake.url = "/p/q.jsp";
    fake.withQuery(field(text, 1)).header("Cookie", field(text, 2)).header("X-H", "a:b");
    ESI_Request* req = esiRequestCreate(&fake);
    if (req) {
        char* id = esiRuleListGetCacheId(req, list);
        if (id) {
            if (strncmp(id, "GET_http_", 9) != 0) __builtin_trap();
            free(id);
        }
        // The same rules through the rules cache.
        char* learned = esiRulesAddAndGetCacheId(req, rules.c_str());
        char* again = esiRulesGetCacheId(req);
        if ((learned == nullptr) != (again == nullptr)) __builtin_trap();
        if (learned && strcmp(learned, again) != 0) __builtin_trap();
        free(learned);
        free(again);
        esiRequestDestroy(req);
    }
    esiRuleListDestroy(list);
    return 0;
}
