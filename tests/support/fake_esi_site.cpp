// fake_esi_site: the fake pipeline behind ESI_CallBacks.
#include "fake_esi_site.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "esiResponse.h"
#include "esiRule.h"

namespace corvidtest {

namespace {

// The cast is unchecked, so each callback that goes through it needs a live EsiSiteRequest behind
// the handle.
EsiSiteRequest* Q(void* req) { return static_cast<EsiSiteRequest*>(req); }

// Requests may run on many threads at once: the site's records are shared.
std::mutex siteMutex;

// Returns the first match, ignoring case. The pointer refers to the stored string and holds only
// until that list is changed; null means absent, while a header with an empty value gives "".
const char* find(const EsiHeaders& hs, const std::string& name)
{
    for (const auto& h : hs)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second.c_str();
    return nullptr;
}

void removeAll(EsiHeaders& hs, const char* name)
{
    // erase already returns the next element, so the iterator steps forward only past headers that
    // are kept.
    for (auto it = hs.begin(); it != hs.end();) it = strcasecmp(it->first.c_str(), name) == 0 ? hs.erase(it) : it + 1;
}

// Takes siteMutex, which is not recursive, so it must not be called with that lock held. Text
// beyond 4095 characters is cut off.
void logLine(const char* fmt, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(siteMutex);
    EsiSite::get().log.emplace_back(buf);
}

#define SITE_LOG(fn)                                                                                                   \
    void fn(const char* fmt, ...)                                                                                      \
    {                                                                                                                  \
        va_list ap;                                                                                                    \
        va_start(ap, fmt);                                                                                             \
        logLine(fmt, ap);                                                                                              \
        va_end(ap);                                                                                                    \
    }
// The level is not recorded: lines of all six functions land in the one log in order of arrival.
SITE_LOG(logErr)
SITE_LOG(logWarn)
SITE_LOG(logStats)
SITE_LOG(logDetail)
SITE_LOG(logDebug)
SITE_LOG(logTrace)
#undef SITE_LOG

void* reqCreate() { return nullptr; }
void* reqCopy(void*) { return nullptr; }

// Copies only the outgoing side. The answer, the stream flag, the counters and the client output
// start at their defaults, so the duplicate has no body to read until esiSiteSend has run on it.
void* reqDup(void* req)
{
    auto d = std::make_unique<EsiSiteRequest>();
    const EsiSiteRequest* s = Q(req);
    d->method = s->method;
    d->scheme = s->scheme;
    d->url = s->url;
    d->query = s->query;
    d->hasQuery = s->hasQuery;
    d->headers = s->headers;
    d->contentLength = s->contentLength;
    std::lock_guard<std::mutex> g(siteMutex);
    EsiSite::get().dups.push_back(std::move(d));
    // Read under the same lock as the push, or another thread's duplicate could be the last one by
    // now. The vector may grow later without moving the request itself, so the handle stays valid
    // until reset().
    return EsiSite::get().dups.back().get();
}

// Duplicates belong to the site, so they stay readable for a test after the processor has
// destroyed them.
void reqDestroy(void*) { }
void reqStreamEnd(void* req)
{
    // Counts only an open stream, so a second call, or one after rspKill, adds nothing.
    if (Q(req)->hasStream) ++Q(req)->streamEnds;
    Q(req)->hasStream = false;
}
const char* reqGetServerGroup(void*) { return "group"; }
int reqSetServerGroup(void*, const char*) { return 0; }
int reqMarkedUp(void*) { return 1; }
const char* reqGetServer(void*) { return "server"; }
void* reqGetVHostGroup(void*) { return nullptr; }
int reqSetVHostGroup(void*, void*) { return 0; }
const char* reqGetMethod(void* req) { return Q(req)->method.c_str(); }
int reqSetMethod(void* req, const char* m)
{
    Q(req)->method = m;
    return 0;
}
const char* reqGetScheme(void* req) { return Q(req)->scheme.c_str(); }
int reqSetScheme(void* req, const char* s)
{
    Q(req)->scheme = s;
    return 0;
}
const char* reqGetURL(void* req) { return Q(req)->url.c_str(); }
int reqSetURL(void* req, const char* url)
{
    if (!url) return -1;
    Q(req)->url = url;
    return 0;
}
// Null means no query at all; a query that is set but empty comes back as "".
const char* reqGetQueryString(void* req) { return Q(req)->hasQuery ? Q(req)->query.c_str() : nullptr; }
int reqSetQueryString(void* req, const char* q)
{
    Q(req)->hasQuery = q != nullptr;
    Q(req)->query = q ? q : "";
    return 0;
}
int reqGetContentLength(void* req) { return Q(req)->contentLength; }
int reqSetContentLength(void* req, int len)
{
    Q(req)->contentLength = len;
    return 0;
}
const char* reqGetHeader(void* req, const char* name) { return find(Q(req)->headers, name); }
// Replaces every header of that name with one new entry at the end of the list; a null value just
// removes them.
int reqSetHeader(void* req, const char* name, const char* value)
{
    removeAll(Q(req)->headers, name);
    if (value) Q(req)->headers.emplace_back(name, value);
    return 0;
}

const char* reqGetCookie(void* req, const char* name)
{
    // Keeps the result alive after the return. The next successful lookup on the same thread
    // overwrites it, so a caller that needs two values must copy the first.
    static thread_local std::string value;
    const char* c = find(Q(req)->headers, "Cookie");
    if (!c) return nullptr;
    const std::string all(c);
    const std::string key = std::string(name) + "=";
    // With "a=1; bc=2" and the name "bc", the first pass compares at 0, finds ';' at 3 and moves
    // to 4. The second skips the blank to 5, matches "bc=" and takes the 9 - 5 - 3 = 1 character
    // "2". The "=" in the key keeps "b" from matching "bc".
    for (size_t p = 0; p < all.size();) {
        while (p < all.size() && all[p] == ' ') ++p;
        size_t end = all.find(';', p);
        if (end == std::string::npos) end = all.size();
        if (all.compare(p, key.size(), key) == 0) {
            value = all.substr(p + key.size(), end - p - key.size());
            return value.c_str();
        }
        p = end + 1;
    }
    return nullptr;
}

int reqSetCookie(void* req, const char* cookie)
{
    const char* c = find(Q(req)->headers, "Cookie");
    // The joined text must be a copy, because reqSetHeader erases the old Cookie header that c
    // points into. "a=1" followed by "b=2" becomes "a=1; b=2".
    const std::string joined = c ? std::string(c) + "; " + cookie : std::string(cookie);
    return reqSetHeader(req, "Cookie", joined.c_str());
}

int reqWriteBody(void*, const char*, int) { return 0; }
// Reports presence, so a cookie sent twice still counts as 1.
int reqGetCookieCount(void* req, const char* name) { return reqGetCookie(req, name) ? 1 : 0; }
int reqHasStream(void* req) { return Q(req)->hasStream ? 1 : 0; }

int rspGetStatus(void* req) { return Q(req)->status; }
int rspSetStatus(void* req, int s)
{
    Q(req)->status = s;
    return 0;
}
int rspGetContentLength(void* req)
{
    const char* v = find(Q(req)->responseHeaders, "Content-Length");
    return v ? atoi(v) : -1;
}
const char* rspGetMessage(void* req) { return Q(req)->message.c_str(); }
int rspSetMessage(void* req, const char* m)
{
    Q(req)->message = m ? m : "";
    return 0;
}
const char* rspGetHeader(void* req, const char* name) { return find(Q(req)->responseHeaders, name); }
// Unlike reqSetHeader, a value is appended beside earlier ones of the same name, so several
// Set-Cookie headers can coexist; rspGetHeader then finds the first.
int rspSetHeader(void* req, const char* name, const char* value)
{
    if (!value)
        removeAll(Q(req)->responseHeaders, name);
    else
        Q(req)->responseHeaders.emplace_back(name, value);
    return 0;
}
const char* rspGetHeaderAtIndex(void* req, int index, const char** value)
{
    auto& hs = Q(req)->responseHeaders;
    // The sign is tested before the cast, which would turn a negative index into a huge one. Null
    // tells a caller counting upwards that the list has ended.
    if (index < 0 || static_cast<size_t>(index) >= hs.size()) return nullptr;
    *value = hs[static_cast<size_t>(index)].second.c_str();
    return hs[static_cast<size_t>(index)].first.c_str();
}

const char* rspReadBody(void* req, int* len)
{
    EsiSiteRequest* r = Q(req);
    if (strcasecmp(r->method.c_str(), "HEAD") == 0) return nullptr;
    if (!r->hasStream) {
        *len = 0;
        return nullptr;
    }
    // Hands out one piece a call, as a pointer into the request that holds until the next exchange
    // replaces the pieces.
    if (r->nextPiece < r->pieces.size()) {
        const std::string& p = r->pieces[r->nextPiece++];
        *len = static_cast<int>(p.size());
        return p.data();
    }
    if (r->truncated) {
        // A broken body reports -1 once. With the stream closed here, later reads give 0 and
        // reqStreamEnd does not count the connection as given back.
        r->hasStream = false;
        *len = -1;
        return nullptr;
    }
    *len = 0;
    return nullptr;
}

int rspWriteHeaders(void* req)
{
    EsiSiteRequest* r = Q(req);
    r->headersWritten = true;
    r->writtenStatus = r->status;
    // A snapshot: changes to the response headers after this point do not show in what the client
    // received.
    r->writtenHeaders = r->responseHeaders;
    return 0;
}
int rspWriteBody(void* req, const char* bytes, int len)
{
    if (len < 0) return -1;
    Q(req)->written.append(bytes, static_cast<size_t>(len));
    return 0;
}
int reqGetRequestFacts(void* req, ESI_RequestFacts* facts)
{
    {
        // Only the shared counter needs the lock; the facts below come from the request's own
        // fields and point into them.
        std::lock_guard<std::mutex> g(siteMutex);
        ++EsiSite::get().factReads;
    }
    const EsiHeaders& hs = Q(req)->headers;
    facts->url = reqGetURL(req);
    facts->queryString = reqGetQueryString(req);
    facts->contentLength = reqGetContentLength(req);
    facts->hasStream = reqHasStream(req);
    facts->conditional = find(hs, "If-Match") || find(hs, "If-None-Match");
    facts->transferEncoding = find(hs, "Transfer-Encoding") != nullptr;
    facts->capability = find(hs, "Surrogate-Capability") != nullptr;
    return 0;
}
int reqAddHeader(void* req, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    // The explicit lengths mean that neither text has to be terminated. Existing headers of the
    // same name stay.
    Q(req)->headers.emplace_back(std::string(name, nameLen), std::string(value, valueLen));
    return 0;
}
int rspGetResponseFacts(void* req, ESI_ResponseFacts* facts)
{
    facts->surrogateControl = find(Q(req)->responseHeaders, "Surrogate-Control");
    return 0;
}
int rspKill(void* req)
{
    // Clearing the flag afterwards means one connection is counted as killed or as given back, not
    // both.
    if (Q(req)->hasStream) ++Q(req)->kills;
    Q(req)->hasStream = false;
    return 0;
}

// Entries are matched by position, so their order must follow the members of ESI_CallBacks. A
// nullptr leaves that callback unset.
ESI_CallBacks table = {
    {reqCreate,
     reqCopy,
     reqDup,
     reqDestroy,
     reqStreamEnd,
     reqGetServerGroup,
     reqSetServerGroup,
     reqMarkedUp,
     reqGetServer,
     reqGetVHostGroup,
     reqSetVHostGroup,
     reqGetMethod,
     reqSetMethod,
     reqGetScheme,
     reqSetScheme,
     reqGetURL,
     reqSetURL,
     reqGetQueryString,
     reqSetQueryString,
     reqGetContentLength,
     reqSetContentLength,
     reqGetHeader,
     reqSetHeader,
     reqGetCookie,
     reqSetCookie,
     esiSiteSend,
     reqWriteBody,
     reqGetCookieCount,
     reqHasStream,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     reqGetRequestFacts,
     reqAddHeader},
    {rspGetStatus, rspSetStatus, rspGetContentLength, rspGetMessage, rspSetMessage, rspGetHeader, rspSetHeader,
     rspGetHeaderAtIndex, rspReadBody, rspWriteHeaders, rspWriteBody, rspKill, nullptr, rspGetResponseFacts},
    {logErr, logWarn, logStats, logDetail, logDebug, logTrace},
};

}  // namespace

const char* EsiSiteRequest::header(const std::string& name) const { return find(headers, name); }
const char* EsiSiteRequest::writtenHeader(const std::string& name) const { return find(writtenHeaders, name); }
const char* EsiSentRequest::header(const std::string& name) const { return find(headers, name); }

EsiSite& EsiSite::get()
{
    static EsiSite site;
    return site;
}

// Takes no lock, so no exchange may be running. Clearing dups frees those handles, and
// lastExchange may point at one of them, hence the null.
void EsiSite::reset()
{
    pages_.clear();
    hits_.clear();
    sent.clear();
    log.clear();
    dups.clear();
    lastExchange = nullptr;
    factReads = 0;
}

void EsiSite::serve(const std::string& target, EsiPage page) { pages_[target] = std::move(page); }

// Points at the stored page, so a test can change it in place between exchanges; the pointer holds
// until reset().
EsiPage* EsiSite::page(const std::string& target)
{
    auto it = pages_.find(target);
    return it == pages_.end() ? nullptr : &it->second;
}

int EsiSite::hits(const std::string& target) const
{
    auto it = hits_.find(target);
    return it == hits_.end() ? 0 : it->second;
}

// Records the request, looks up its page and copies the answer into the handle, all under
// siteMutex. The two unnamed arguments, timeout and useExisting, have no effect.
int esiSiteSend(void* req, long, int)
{
    EsiSite& site = EsiSite::get();
    EsiSiteRequest* r = Q(req);
    std::lock_guard<std::mutex> g(siteMutex);
    // "/a" with the query "x=1" gives "/a?x=1"; a query that is set but empty gives plain "/a".
    const std::string target = r->url + (r->hasQuery && !r->query.empty() ? "?" + r->query : "");
    // Counted before the lookup, so targets without a page and failing exchanges show up in hits()
    // and sent too.
    ++site.hits_[target];
    site.sent.push_back({r->method, target, r->headers});
    site.lastExchange = r;
    auto it = site.pages_.find(target);
    // Declared outside the choice below because p may refer to it until the function returns.
    EsiPage notFound;
    notFound.status = 404;
    notFound.message = "Not Found";
    notFound.headers = {{"Content-Length", "0"}};
    const EsiPage& p = it == site.pages_.end() ? notFound : it->second;
    // A failed exchange leaves the handle's previous answer and stream flag as they were.
    if (p.sendRc != 0) return p.sendRc;
    r->status = p.status;
    r->message = p.message;
    r->responseHeaders = p.headers;
    r->pieces = p.pieces;
    r->nextPiece = 0;
    r->truncated = p.truncated;
    r->hasStream = true;
    return 0;
}

ESI_CallBacks* esiSiteCallBacks() { return &table; }

int esiSiteInit(int includeDepth, int cacheBytes, bool passCookies, int esiLevel)
{
    // Comes before esiInit so that whatever it logs through the table is still there for the test.
    EsiSite::get().reset();
    const int rc = esiInit("CV-ESI", includeDepth, cacheBytes, 0, esiLevel, passCookies ? 1 : 0, &table, 0);
    // The caches outlive a single test, so they are emptied here, or an earlier test's pages and
    // rules could answer this one.
    esiResponseCacheInvalidate();
    esiRulesCacheInvalidate();
    esiResponseSetMaxBodySize(0);
    return rc;
}

bool esiSiteLogged(const std::string& needle)
{
    // Reads the log without the lock, so threads that may still log must have finished.
    for (const auto& l : EsiSite::get().log)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

std::vector<std::string> esiSplit(const std::string& body, size_t piece)
{
    std::vector<std::string> out;
    // piece must not be 0, or p would never advance. "abcdefg" with 3 gives "abc", "def" and "g";
    // an empty body gives no pieces.
    for (size_t p = 0; p < body.size(); p += piece) out.push_back(body.substr(p, piece));
    return out;
}

}  // namespace corvidtest
