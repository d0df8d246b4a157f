// fake_esi_site: a fake pipeline behind ESI_CallBacks for the ESI
// processor's tests.  An EsiSiteRequest is the opaque request handle: the
// outgoing request (method, URL, query, headers), the back end's answer
// to its last exchange (status, headers, body pieces, a broken end) and
// what was written to the client.  The site maps "path" or "path?query"
// to canned pages, counts the requests each one received and keeps the
// request every exchange sent.  Exchanges, duplicates and log lines may
// come from many threads at once; pages are set up before.  No gtest here.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "esi.h"

namespace corvidtest {

using EsiHeaders = std::vector<std::pair<std::string, std::string>>;

struct EsiPage {
    int status = 200;
    std::string message = "OK";
    EsiHeaders headers;
    std::vector<std::string> pieces;  // the body as the reader hands it out
    bool truncated = false;           // the body breaks off after the pieces
    int sendRc = 0;                   // non-zero: the exchange fails (server down)
};

struct EsiSiteRequest {
    std::string method = "GET";
    std::string scheme = "http";
    std::string url = "/";
    std::string query;
    bool hasQuery = false;
    EsiHeaders headers;
    int contentLength = 0;

    // The back end's answer to the last exchange.
    int status = 0;
    std::string message;
    EsiHeaders responseHeaders;
    std::vector<std::string> pieces;
    size_t nextPiece = 0;
    bool truncated = false;
    bool hasStream = false;
    int kills = 0;       // connections given up through killsocket
    int streamEnds = 0;  // connections given back through esiStreamEnd

    // What reached the client.
    bool headersWritten = false;
    int writtenStatus = 0;
    EsiHeaders writtenHeaders;
    std::string written;

    const char* header(const std::string& name) const;
    const char* writtenHeader(const std::string& name) const;
};

// One exchange as the site received it.
struct EsiSentRequest {
    std::string method;
    std::string target;  // path, then "?" and the query when there is one
    EsiHeaders headers;
    const char* header(const std::string& name) const;
};

class EsiSite {
public:
    static EsiSite& get();
    // Forgets pages, counts, requests and log lines.
    void reset();
    void serve(const std::string& target, EsiPage page);
    EsiPage* page(const std::string& target);
    int hits(const std::string& target) const;
    std::vector<EsiSentRequest> sent;
    std::vector<std::string> log;
    // Handles made by dup, owned here.
    std::vector<std::unique_ptr<EsiSiteRequest>> dups;
    // The last handle any exchange ran on.
    EsiSiteRequest* lastExchange = nullptr;
    // Requests whose header facts were read in one pass (getRequestFacts).
    int factReads = 0;

private:
    std::map<std::string, EsiPage> pages_;
    std::map<std::string, int> hits_;
    friend int esiSiteSend(void*, long, int);
};

int esiSiteSend(void* req, long timeout, int useExisting);

// The callback table over EsiSiteRequest handles.
ESI_CallBacks* esiSiteCallBacks();
// Initialises the ESI processor over the fake site (monitors off), with
// both caches emptied and the site reset.
int esiSiteInit(int includeDepth = 10, int cacheBytes = 1 << 20, bool passCookies = false, int esiLevel = 6);
bool esiSiteLogged(const std::string& needle);

// A page body as pieces of at most `piece` bytes.
std::vector<std::string> esiSplit(const std::string& body, size_t piece);

}  // namespace corvidtest
