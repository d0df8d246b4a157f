// fake_esi: an in-memory stand-in for the pipeline behind ESI_CallBacks.
// A FakeEsiRequest is the opaque request handle: the outgoing request's
// method, scheme, URL, query and headers, and the back end's response
// (status, headers, body pieces) with what was written to the client.
// The log group collects the formatted lines.  No gtest here: the fuzz
// targets use it too.
#pragma once
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "esi.h"

namespace corvidtest {

struct FakeEsiRequest {
    std::string method = "GET";
    std::string scheme = "http";
    std::string url = "/";
    std::string query;
    bool hasQuery = false;
    std::vector<std::pair<std::string, std::string>> headers;

    int status = 200;
    std::string message = "OK";
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::vector<std::string> bodyPieces;
    size_t nextPiece = 0;
    std::string written;
    int writeBodyRc = 0;
    int streamEnds = 0;
    std::deque<std::string> cookieValues;  // what getCookie handed out, kept for the request's life

    FakeEsiRequest& header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    FakeEsiRequest& withQuery(std::string q)
    {
        query = std::move(q);
        hasQuery = true;
        return *this;
    }
};

// The callback table over FakeEsiRequest handles.
ESI_CallBacks* fakeEsiCallBacks();

// Installs the fake table as the ESI callbacks with the given ESI level
// (device name "CV-ESI", include depth 10).
void fakeEsiInstall(int esiLevel = 6);

// Log lines written through the fake table's log group since the last clear.
std::vector<std::string> fakeEsiLogLines();
bool fakeEsiLogContains(const std::string& needle);
void fakeEsiLogClear();

}  // namespace corvidtest
