// Compiles an arbitrary pattern and matches it against an arbitrary subject,
// both ways of comparing case.  Input: pattern bytes, a NUL, subject bytes.
// The pattern bytes, split at \x01, also make a small configuration (each
// piece a virtual host and a URI, in routes with and without the other
// group) in which the route index must find what the walk over every
// route finds, for the subject as host and as URI.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cv_config.h"
#include "cv_log.h"
#include "cv_route.h"
#include "cv_route_index.h"
#include "cv_route_match.h"
#include "cv_server_group.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_pattern.h"

namespace {

void discardLine(CVLog*, CVLogLevel, const char*) { }

// Kept small enough that one input runs in milliseconds: configuration
// patterns are short, request paths a few kilobytes at most.
constexpr size_t kMaxPattern = 256;
constexpr size_t kMaxSubject = 4096;

bool hasSpecial(const std::string& s) { return s.find_first_of("*\\") != std::string::npos; }

constexpr size_t kMaxPieces = 8;

CVServerGroup* cluster(CVConfig* config)
{
    CVServerGroup* g = serverGroupCreate();
    serverGroupSetName(g, "sg");
    configAddServerGroup(config, g);
    return g;
}

void route(CVConfig* config, CVVhostGroup* v, CVUriGroup* u, bool withServers)
{
    CVRoute* r = routeCreate();
    if (v) routeSetVhostGroup(r, v);
    if (u) routeSetUriGroup(r, u);
    if (withServers) routeSetServerGroup(r, cluster(config));
    configAddRoute(config, r);
}

void checkIndexAgainstWalk(const std::string& patterns, const std::string& subject)
{
    CVConfig* config = configCreate();
    if (!config) return;
    size_t start = 0;
    for (size_t n = 0; n < kMaxPieces && start <= patterns.size(); ++n) {
        size_t end = patterns.find('\x01', start);
        if (end == std::string::npos) end = patterns.size();
        const std::string piece = patterns.substr(start, end - start);
        start = end + 1;
        CVVhostGroup* vg = vhostGroupCreate();
        vhostGroupSetName(vg, "v");
        CVVhost* v = vhostCreate();
        vhostSetHostname(v, piece.c_str());
        vhostGroupAddVhost(vg, v);
        configAddVhostGroup(config, vg);
        CVUriGroup* ug = uriGroupCreate();
        uriGroupSetName(ug, "u");
        CVUri* u = uriCreate();
        uriSetName(u, piece.c_str());
        uriGroupAddUri(ug, u);
        configAddUriGroup(config, ug);
        route(config, vg, ug, n % 2 == 0);
        route(config, nullptr, ug, true);
        route(config, vg, nullptr, true);
    }
    CVRouteIndex* index = routeIndexCreate(config);
    configSetRouteIndex(config, index);
    if (!index) __builtin_trap();
    for (const std::string& uri : {subject, subject + ";p"}) {
        for (int port : {80, 81}) {
            std::string a = uri, b = uri;
            CVRouteMatch walk, found;
            const int w = corvidMatchRouteWalk(config, subject.c_str(), port, a.data(), &walk);
            const int i = routeIndexFind(index, subject.c_str(), port, b.data(), &found, nullptr, nullptr);
            if (a != uri || b != uri) __builtin_trap();  // the cut at ';' is undone
            if (i >= 0 && (i != w || walk.route != found.route || walk.score != found.score ||
                           walk.exactMatch != found.exactMatch || walk.affinityCookie != found.affinityCookie))
                __builtin_trap();
        }
    }
    configDestroy(config, 0);
}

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
    checkIndexAgainstWalk(pattern, subject);
    return 0;
}
