// Feeds arbitrary URLs and query strings to esiUrlCreate and computes the
// cache IDs of a request for them with a fixed set of rules.  Input: the
// URL, "\n", the separate query string, "\n", the Host header.  The path
// and every parameter lie inside the URL's working copies, and the part
// of an ID built from query values holds no ':' other than separators:
// two requests whose values differ never share an ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "esiHash.h"
#include "esiRequest.h"
#include "esiRule.h"
#include "esiUrl.h"
#include "fake_esi.h"

namespace {

ESI_List* gRules = nullptr;

// p lies within the len bytes at base (or at their end).
bool inside(const char* p, const char* base, size_t len) { return base && p >= base && p <= base + len; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    corvidtest::fakeEsiInstall(0);
    gRules = esiRuleListCreate("(a b,c)([a] <b>)(*)URL()");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const size_t n1 = text.find('\n');
    const std::string url = text.substr(0, n1);
    const size_t n2 = n1 == std::string::npos ? n1 : text.find('\n', n1 + 1);
    const std::string query = n1 == std::string::npos ? std::string() : text.substr(n1 + 1, n2 - n1 - 1);
    const std::string host = n2 == std::string::npos ? std::string("h") : text.substr(n2 + 1);

    esiCacheidUrlFullInit(size & 1);
    ESI_Url* u = esiUrlCreate(url.c_str(), n1 == std::string::npos ? nullptr : query.c_str(), host.c_str());
    // Blanks and control bytes would split a request line: such a URL or
    // query is refused, and nothing else fails but a null URL or memory.
    auto unsafe = [](const std::string& t) {
        for (unsigned char c : t)
            if (c <= 0x20 || c == 0x7F) return true;
        return false;
    };
    if (unsafe(url) || (n1 != std::string::npos && unsafe(query))) {
        if (u) __builtin_trap();
        return 0;
    }
    if (!u) __builtin_trap();
    if (!inside(u->path, u->urlWork, url.size())) __builtin_trap();
    // A URL taken as a plain path is its own path, without a query from
    // inside it, and its hash is the one the caches compute.
    int hash = 0;
    if (esiUrlIsPlainPath(url.c_str(), &hash) &&
        (strcmp(u->path, url.c_str()) != 0 || hash != esiHashCompute(url.c_str()) ||
         (n1 == std::string::npos && u->queryString)))
        __builtin_trap();
    for (ESI_ListEle* e = esiListGetHead(u->queryParms); e; e = esiListGetNext(e)) {
        const auto* p = static_cast<const ESI_QueryParm*>(e->object);
        const bool inUrl = inside(p->name.ptr, u->urlWork, url.size());
        const char* base = inUrl ? u->urlWork : u->queryWork;
        const size_t len = inUrl ? url.size() : query.size();
        if (!inside(p->name.ptr, base, len) || !inside(p->value.ptr, base, len)) __builtin_trap();
        if (static_cast<int>(strlen(p->name.ptr)) != p->name.len) __builtin_trap();
        if (static_cast<int>(strlen(p->value.ptr)) != p->value.len) __builtin_trap();
    }
    esiUrlGetFull(u);
    esiUrlDestroy(u);

    corvidtest::FakeEsiRequest fake;
    fake.url = url;
    if (n1 != std::string::npos) fake.withQuery(query);
    fake.header("Host", host).header("Cookie", "c=" + query);
    ESI_Request* req = esiRequestCreate(&fake);
    if (!req) __builtin_trap();
    char* id = esiRuleListGetCacheId(req, gRules);
    if (id) {
        // After "<method>_<scheme>_<path>_" the first rule's values are
        // joined by ':' only: at most two separators for three elements.
        const char* path = esiRequestGetUrlPath(req);
        const std::string prefix = std::string("GET_http_") + path + "_";
        const std::string s(id);
        if (s.rfind(prefix, 0) == 0 && s.find('=', prefix.size()) != std::string::npos &&
            s.compare(prefix.size(), 2, "*=") != 0) {
            size_t colons = 0;
            for (size_t i = prefix.size(); i < s.size(); ++i) colons += s[i] == ':';
            if (colons > 2) __builtin_trap();
        }
        free(id);
    }
    esiRequestDestroy(req);
    return 0;
}
