// tundra_options: the command line of the tundra web server.
#pragma once
#include <string>
#include <vector>

namespace tundra {

struct ListenAddress {
    std::string addr;  // numeric address, "" for all IPv4 interfaces
    int port = 0;      // 0: the kernel picks one
    bool tls = false;
};

struct Options {
    Options() { adminListen.port = -1; }
    std::vector<ListenAddress> listens;
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile;
    std::vector<std::string> filters;
    std::string docroot;
    std::string serverName;
    std::string accessLog;
    std::string portFile;
    ListenAddress adminListen;  // port -1: no admin listener
    int threads = 0;            // worker threads, 0: from the core count
    int ioThreads = 0;          // event loops, 0: from the core count
    int keepaliveTimeout = 15;  // seconds an idle keep-alive connection lives
    int requestTimeout = 30;    // seconds for a header block / without progress
    int shutdownTimeout = 30;   // seconds to finish requests at shut-down
    long maxHeaderBytes = 16384;
    long long maxBodyBytes = 100LL * 1024 * 1024;
    int maxConnections = 10000;
    int exec = -2;  // --exec: -1 auto, 0 threads, 1 fibers; -2 not given
};

const char* optionsUsage();

// Parses argv into opts.  Returns 0 on success, 1 after printing the usage
// (--help) or the version (--version), -1 after printing an error to stderr.
int optionsParse(int argc, char** argv, Options& opts);

// "ADDR:PORT", "[V6]:PORT" or "PORT" into la; false when malformed.
bool optionsParseListen(const std::string& text, ListenAddress& la);

}  // namespace tundra
