// test_host: an in-process host for end-to-end tests of the request
// pipeline.  It implements the host callback table (client headers and
// body, extended information, the status, headers and body written to
// the client), writes a configuration file into its own temporary
// directory, initialises the pipeline with it and hands requests to
// corvidHandleRequest.  Every request carries its own HostRequest as the
// callback argument, so requests may run on many threads at once.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv_request_info.h"

namespace corvidtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One client request as the host sees it, and what the client received.
struct HostRequest {
    // --- the request ---
    std::string method = "GET";
    std::string uri = "/app/index";         // decoded path
    std::optional<std::string> encodedUri;  // as received; defaults to uri
    std::optional<std::string> query;
    bool nullUri = false;  // the host could not decode the path
    std::optional<std::string> hostname = std::string("localhost");
    int port = 80;
    long timeOffset = 0;  // seconds added to the arrival time
    HeaderList headers;   // as the client sent them
    std::string body;
    size_t bodyPiece = 0;       // > 0: read_body hands out at most this much
    bool failBodyRead = false;  // read_body fails with 7
    size_t bodyOffset = 0;      // body bytes handed out so far

    // --- extended information (nullopt: the host has no value) ---
    std::optional<std::string> authType, clientCert, cipherSuite, isSecure, remoteUser, sslSessionID;
    std::optional<std::string> protocol = std::string("HTTP/1.1");
    std::optional<std::string> remoteAddr = std::string("127.0.0.1");
    std::optional<std::string> remoteHost = std::string("client.test");
    std::optional<std::string> serverName = std::string("localhost");
    std::optional<std::string> serverPort = std::string("80");
    std::optional<std::string> scheme = std::string("HTTP");
    int extendedInfoRc = 0;

    // --- client behaviour while the answer is written ---
    bool failWriteHeaders = false;
    long failWriteBodyAfter = -1;  // >= 0: write_body fails once this many bytes were written

    // --- what happened ---
    int rc = -1;  // corvidHandleRequest's result
    bool headersWritten = false;
    int status = 0;
    std::string reason;
    HeaderList responseHeaders;
    std::string responseBody;
    std::vector<int> bodyPieces;  // lengths handed to write_body, in order
    // The host ends the response properly (e.g. with the last chunk) only
    // when the pipeline reported success after writing the headers.
    bool complete = false;
    std::vector<int> statuses;  // states passed to set_status

    std::string responseHeader(std::string_view name) const;
    bool hasResponseHeader(std::string_view name) const;
};

// A back-end server of a generated configuration.
struct ServerSpec {
    std::string name;
    int port = 0;
    std::string serverAttrs;     // extra Server attributes, e.g. ConnectTimeout="2"
    std::string transportAttrs;  // extra Transport attributes
    std::string host = "127.0.0.1";
};

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Writes the configuration file (a later call replaces it with a new
    // modification time, so the pipeline sees a change).
    bool writeConfig(const std::string& xml);
    const std::string& configPath() const { return path_; }
    // corvidInit with the configuration file.
    int init();
    // Runs one request through corvidHandleRequest; returns its result.
    int handle(HostRequest& request);

    // A configuration with one virtual host group matching everything, one
    // URI group "/app/*" and one server group "cluster" of the servers.
    static std::string clusterConfig(const std::vector<ServerSpec>& servers, const std::string& groupAttrs = "",
                                     const std::string& configAttrs = "", const std::string& extra = "");

private:
    std::string dir_;
    std::string path_;
    CVWebserverCallbacks* previous_;
};

// Run-time state of the servers of a group in the current generation.
struct ServerState {
    bool markedDown = false;
    int retrying = 0;
    int pending = 0;           // currentConnectionsCount
    unsigned long failed = 0;  // failedConnectionsCount
};
std::map<std::string, ServerState> serverStates(const char* groupName = "cluster");
std::set<std::string> markedDownServers(const char* groupName = "cluster");

// A loopback listener whose accept queue is full, so that a further
// connect is never answered (the connect time-out fires).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Silences the process log while alive (tests provoke failures on purpose).
class QuietLog {
public:
    QuietLog();
    ~QuietLog();

private:
    int saved_;
};

}  // namespace corvidtest
