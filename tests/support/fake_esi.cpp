// fake_esi: the in-memory ESI callbacks.
#include "fake_esi.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "esiUtil.h"

namespace corvidtest {
namespace {

// Supplies an ESI callback table whose request handles are heap-allocated FakeEsiRequest objects
// passed as void pointers. The request slots read and change that object's fields, the response
// slots serve its status, headers and body pieces and collect what is written, and the log slots
// append to one process-wide list. fakeEsiInstall hands the table to esiUtilInit, after which the
// log functions at the end let a test inspect or empty the list. A mutex guards the list; access
// to the request objects is not locked here.
FakeEsiRequest* F(void* req) { return static_cast<FakeEsiRequest*>(req); }

std::mutex logMutex;
std::vector<std::string> logLines;

// Formats before taking the lock, so only the append is serialized. Text beyond 8191 characters is
// cut. The level goes in front with a space: "WARN" and "x=%d" with 1 are stored as "WARN x=1".
void record(const char* level, const char* fmt, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(logMutex);
    logLines.push_back(std::string(level) + " " + buf);
}

// A variadic function cannot pass its "..." on, so each generated wrapper opens a va_list and
// hands it to record with its own tag.
#define FAKE_LOG(fnName, tag)                                                                                          \
    void fnName(const char* fmt, ...)                                                                                  \
    {                                                                                                                  \
        va_list ap;                                                                                                    \
        va_start(ap, fmt);                                                                                             \
        record(tag, fmt, ap);                                                                                          \
        va_end(ap);                                                                                                    \
    }
FAKE_LOG(logErr, "ERROR")
FAKE_LOG(logWarn, "WARN")
FAKE_LOG(logStats, "STATS")
FAKE_LOG(logDetail, "DETAIL")
FAKE_LOG(logDebug, "DEBUG")
FAKE_LOG(logTrace, "TRACE")
#undef FAKE_LOG

const char* findHeader(const std::vector<std::pair<std::string, std::string>>& hs, const char* name)
{
    // The first match wins, and the result points into the stored string, so it holds only until
    // that header is changed or removed.
    for (const auto& [n, v] : hs)
        if (strcasecmp(n.c_str(), name) == 0) return v.c_str();
    return nullptr;
}

// A null value removes every header of that name, whatever its case. Any other value is appended
// without replacing, so setting a name twice leaves two entries and findHeader returns the older
// one.
int setHeaderIn(std::vector<std::pair<std::string, std::string>>& hs, const char* name, const char* value)
{
    if (!name) return -1;
    if (!value) {
        std::erase_if(hs, [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
        return 0;
    }
    hs.emplace_back(name, value);
    return 0;
}

// Calls fn(name, nameLen, value, valueLen) for each cookie of every Cookie header.
template <typename Fn> void eachCookie(FakeEsiRequest* r, Fn fn)
{
    for (const auto& [n, v] : r->headers) {
        if (strcasecmp(n.c_str(), "Cookie") != 0) continue;
        const char* p = v.c_str();
        // Walks one "name=value" segment per pass: "a=1; b=2" yields a with 1, then b with 2.
        while (*p) {
            while (*p == ' ') ++p;
            const char* name = p;
            while (*p && *p != '=' && *p != ';') ++p;
            // A segment without "=" is skipped, so "a; b=2" yields only b. The step over ";" is
            // conditional so that the scan never passes the terminating null.
            if (*p != '=') {
                if (*p) ++p;
                continue;
            }
            const size_t nameLen = static_cast<size_t>(p - name);
            // The value starts after the first "=" and runs to the next ";", so "k=a=b" gives the
            // value "a=b".
            const char* value = ++p;
            while (*p && *p != ';') ++p;
            fn(name, nameLen, value, static_cast<size_t>(p - value));
            if (*p) ++p;
        }
    }
}

const char* getCookie(void* req, const char* name)
{
    const char* found = nullptr;
    size_t foundLen = 0;
    const size_t len = strlen(name);
    eachCookie(F(req), [&](const char* n, size_t nl, const char* v, size_t vl) {
        // Names arrive with a length and no terminator, so lengths are compared first; otherwise
        // "id" would match "id2". Testing found keeps the first hit, as eachCookie cannot be
        // stopped early.
        if (!found && nl == len && strncmp(n, name, len) == 0) {
            found = v;
            foundLen = vl;
        }
    });
    if (!found) return nullptr;
    // Inside the header the value runs on into the next cookie, so a terminated copy is kept in
    // the request and the caller gets a pointer it must not free.
    F(req)->cookieValues.emplace_back(found, foundLen);
    return F(req)->cookieValues.back().c_str();
}

int getCookieCount(void* req, const char* name)
{
    int count = 0;
    const size_t len = strlen(name);
    eachCookie(F(req), [&](const char* n, size_t nl, const char*, size_t) {
        if (nl == len && strncasecmp(n, name, len) == 0) ++count;
    });
    return count;
}

// Initialized by position: the three inner groups must keep the member order of ESI_CallBacks, and
// a null entry means that no callback is supplied for that slot.
ESI_CallBacks table = {
    {
        []() -> void* { return new FakeEsiRequest(); },
        [](void* req) -> void* { return new FakeEsiRequest(*F(req)); },
        [](void* req) -> void* { return new FakeEsiRequest(*F(req)); },
        [](void* req) { delete F(req); },
        [](void* req) { ++F(req)->streamEnds; },
        [](void*) -> const char* { return "group"; },
        [](void*, const char*) { return 0; },
        [](void*) { return 1; },
        [](void*) -> const char* { return "server"; },
        [](void*) -> void* { return nullptr; },
        [](void*, void*) { return 0; },
        [](void* req) -> const char* { return F(req)->method.c_str(); },
        [](void* req, const char* m) {
            // A null argument is stored as an empty string, because a std::string cannot be
            // assigned from null; the scheme, URL and message setters do the same.
            F(req)->method = m ? m : "";
            return 0;
        },
        [](void* req) -> const char* { return F(req)->scheme.c_str(); },
        [](void* req, const char* s) {
            F(req)->scheme = s ? s : "";
            return 0;
        },
        [](void* req) -> const char* { return F(req)->url.c_str(); },
        [](void* req, const char* u) {
            F(req)->url = u ? u : "";
            return 0;
        },
        [](void* req) -> const char* { return F(req)->hasQuery ? F(req)->query.c_str() : nullptr; },
        [](void* req, const char* q) {
            // The flag keeps "no query" apart from an empty one: after a null the getter returns
            // null, after "" it returns "".
            F(req)->hasQuery = q != nullptr;
            F(req)->query = q ? q : "";
            return 0;
        },
        [](void*) { return 0; },
        [](void*, int) { return 0; },
        [](void* req, const char* name) { return findHeader(F(req)->headers, name); },
        [](void* req, const char* name, const char* value) { return setHeaderIn(F(req)->headers, name, value); },
        getCookie,
        [](void* req, const char* cookie) {
            // Each cookie becomes a further Cookie header, which eachCookie scans along with the
            // earlier ones.
            F(req)->headers.emplace_back("Cookie", cookie);
            return 0;
        },
        [](void*, long, int) { return 0; },
        [](void*, const char*, int) { return 0; },
        getCookieCount,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    },
    {
        [](void* req) { return F(req)->status; },
        [](void* req, int s) {
            F(req)->status = s;
            return 0;
        },
        [](void*) { return -1; },
        [](void* req) -> const char* { return F(req)->message.c_str(); },
        [](void* req, const char* m) {
            F(req)->message = m ? m : "";
            return 0;
        },
        [](void* req, const char* name) { return findHeader(F(req)->responseHeaders, name); },
        [](void* req, const char* name, const char* value) {
            return setHeaderIn(F(req)->responseHeaders, name, value);
        },
        [](void* req, int index, const char** value) -> const char* {
            auto& hs = F(req)->responseHeaders;
            // An index outside the list gives null and leaves value untouched, so a caller can
            // count up from 0 until null comes back.
            if (index < 0 || static_cast<size_t>(index) >= hs.size()) return nullptr;
            if (value) *value = hs[static_cast<size_t>(index)].second.c_str();
            return hs[static_cast<size_t>(index)].first.c_str();
        },
        [](void* req, int* len) -> const char* {
            FakeEsiRequest* r = F(req);
            if (r->nextPiece >= r->bodyPieces.size()) {
                *len = 0;
                return nullptr;
            }
            // Hands out one piece per call and moves on. The pointer refers to the request's own
            // storage, so the length must be used and the piece must stay unchanged while it is
            // read.
            const std::string& p = r->bodyPieces[r->nextPiece++];
            *len = static_cast<int>(p.size());
            return p.data();
        },
        [](void*) { return 0; },
        [](void* req, const char* bytes, int len) {
            // Rejected before the cast, which would turn a negative length into a huge size.
            if (len < 0) return -1;
            // The bytes are recorded even when writeBodyRc reports a failure, so a test can still
            // see what was attempted.
            F(req)->written.append(bytes, static_cast<size_t>(len));
            return F(req)->writeBodyRc;
        },
        [](void*) { return 0; },
        nullptr,
        nullptr,
    },
    {logErr, logWarn, logStats, logDetail, logDebug, logTrace},
};

}  // namespace

// There is a single table, so a slot changed through this pointer stays changed for all later
// users.
ESI_CallBacks* fakeEsiCallBacks() { return &table; }

void fakeEsiInstall(int esiLevel) { esiUtilInit("CV-ESI", 10, esiLevel, &table); }

std::vector<std::string> fakeEsiLogLines()
{
    // The lock covers the copying, so the caller can walk its own list while other threads go on
    // logging.
    std::lock_guard<std::mutex> g(logMutex);
    return logLines;
}

// Searches line by line with the level tag included, so "ERROR " finds error lines, but a needle
// cannot span two entries.
bool fakeEsiLogContains(const std::string& needle)
{
    std::lock_guard<std::mutex> g(logMutex);
    for (const std::string& l : logLines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Lines outlive the test that caused them, so call this before checking for new ones.
void fakeEsiLogClear()
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.clear();
}

}  // namespace corvidtest
