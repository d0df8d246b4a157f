/*
 * Turns the command line into an Options record in one left-to-right pass, then checks what only
 * the whole line can show. optionsParse looks up each word with optionTakesValue, takes the next
 * word as its value and hands it to optionsParseListen, parseNumber or serviceParseExec, or stores
 * it as it is. The first bad word ends the pass with a message and the usage text on stderr. There
 * is no state outside the caller's Options, whose initial values stand for whatever the line
 * leaves out.
 */
#include "tundra_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tundra_service.h"

#ifndef TUNDRA_VERSION
// Used only when the build defines no version, so that --version still has something to print.
#define TUNDRA_VERSION "unknown"
#endif

namespace tundra {

// The defaults quoted in the text are written by hand and must follow the initial values in
// Options: 104857600, for example, is the 100 * 1024 * 1024 of maxBodyBytes.
const char* optionsUsage()
{
    return "usage: tundra --listen [ADDR:]PORT [--listen ...]\n"
           "              [--listen-tls [ADDR:]PORT --cert FILE --key FILE [--client-ca FILE]]\n"
           "              --filter PATH.so [--filter ...] [--docroot DIR] [--threads N]\n"
           "              [--server-name NAME] [--access-log FILE] [--keepalive-timeout S]\n"
           "              [--max-header-bytes N] [--max-body-bytes N]\n"
           "              [--request-timeout S] [--shutdown-timeout S] [--io-threads N]\n"
           "              [--max-connections N] [--port-file FILE] [--admin-listen [ADDR:]PORT]\n"
           "              [--exec auto|threads|fibers]\n"
           "\n"
           "  --listen [ADDR:]PORT     plain HTTP listener (port 0: any free port)\n"
           "  --listen-tls [ADDR:]PORT TLS listener; needs --cert and --key\n"
           "  --cert FILE, --key FILE  server certificate chain and private key (PEM)\n"
           "  --client-ca FILE         request client certificates verified against FILE\n"
           "  --filter PATH.so         TSAPI filter to load (in order; at least one)\n"
           "  --docroot DIR            serve GET/HEAD for requests no filter handles\n"
           "  --threads N              worker threads running the filters\n"
           "  --io-threads N           event-loop threads owning the connections\n"
           "  --server-name NAME       SERVER_NAME when a request has no Host header\n"
           "  --access-log FILE        one combined-format line per request\n"
           "  --keepalive-timeout S    idle keep-alive connection lifetime (default 15)\n"
           "  --request-timeout S      time for a header block, and for a body read or a\n"
           "                           response write without progress (default 30)\n"
           "  --shutdown-timeout S     time to finish requests after SIGTERM (default 30)\n"
           "  --max-header-bytes N     request line and headers limit, else 431 (16384)\n"
           "  --max-body-bytes N       request body limit, else 413 (104857600)\n"
           "  --max-connections N      open client connections limit (10000)\n"
           "  --port-file FILE         write \"http|https ADDR:PORT\" per listener when ready\n"
           "                           (\"admin ADDR:PORT\" first with --admin-listen)\n"
           "  --admin-listen [ADDR:]PORT  read-only /status and /metrics (GET, HEAD);\n"
           "                           loopback when only a port is given; off by default\n"
           "  --exec MODE              run requests on worker threads, or on fibers of the\n"
           "                           event loops when every filter allows it (auto,\n"
           "                           the default; TUNDRA_EXEC sets the default)\n"
           "  --version                the version of tundra\n"
           "  --help                   this text\n"
           "\n"
           "Environment read by the Corvid filter (corvid_tundra5.so):\n"
           "  CAS_PLUGIN_CONFIG_FILE   path of its configuration file (plugin-cfg.xml)\n"
           "  CAS_HOME                 its installation root, when CAS_PLUGIN_CONFIG_FILE\n"
           "                           is not set: $CAS_HOME/config/cells/plugin-cfg.xml\n"
           "                           (neither set: the default installation root)\n";
}

// Writes la.addr and la.port only after every check has passed, and never touches la.tls, which
// the caller sets. Apart from "localhost", host names are refused, because inet_pton reads numeric
// addresses and resolves nothing.
bool optionsParseListen(const std::string& text, ListenAddress& la)
{
    std::string addr;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // The size test comes before the index, so "[::1]" without a port is refused here. In
        // "[::1]:8080" the bracket closes at 4, the address is the 3 characters from 1 and the
        // port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        addr = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
    } else {
        // Splitting at the last colon lets an IPv6 address go without brackets: "::1:8080" gives
        // "::1" and 8080. A bare "::1" splits into ":" and "1" and fails the address test, as does
        // ":8080" with its empty address.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            port = text;
        } else {
            addr = text.substr(0, colon);
            port = text.substr(colon + 1);
            in_addr a4;
            in6_addr a6;
            if (addr == "localhost") addr = "127.0.0.1";
            if (inet_pton(AF_INET, addr.c_str(), &a4) != 1 && inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
        }
    }
    // Five digits at most keep the value within 99999, so strtol cannot overflow. Leading zeros
    // count towards the limit: "00080" is port 80, "000080" is refused.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p > 65535) return false;
    la.addr = addr;
    la.port = static_cast<int>(p);
    return true;
}

namespace {

// The options that take a value.
bool optionTakesValue(const std::string& opt)
{
    // Must agree with the branches in optionsParse: a name missing here is reported as unknown
    // before its branch is reached.
    static const char* const kValued[] = {"--listen",
                                          "--listen-tls",
                                          "--cert",
                                          "--key",
                                          "--client-ca",
                                          "--filter",
                                          "--docroot",
                                          "--server-name",
                                          "--access-log",
                                          "--port-file",
                                          "--admin-listen",
                                          "--threads",
                                          "--io-threads",
                                          "--keepalive-timeout",
                                          "--request-timeout",
                                          "--shutdown-timeout",
                                          "--max-header-bytes",
                                          "--max-body-bytes",
                                          "--max-connections",
                                          "--exec"};
    for (const char* v : kValued)
        if (opt == v) return true;
    return false;
}

// Accepts lo and hi themselves, and leaves out alone on failure.
bool parseNumber(const char* text, long long lo, long long hi, long long& out)
{
    if (!text || !*text) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Text left after the digits fails, so "30s" is refused; so is text without digits, where end
    // stays at the start.
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

// Options that hold one value keep the last one given, while --listen, --listen-tls and --filter
// add to their lists. After a result of -1 or 1, opts may be partly filled.
int optionsParse(int argc, char** argv, Options& opts)
{
    // Each format takes exactly one string; fixed messages go through "%s". Returning -1 lets a
    // caller report and leave in one statement.
    auto fail = [](const char* fmt, const char* arg) {
        std::fprintf(stderr, "tundra: ");
        std::fprintf(stderr, fmt, arg);
        std::fprintf(stderr, "\n%s", optionsUsage());
        return -1;
    };
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Acts before the closing checks, so it works without a listener or filter; a bad option
        // earlier on the line still wins.
        if (opt == "--help" || opt == "-h") {
            std::fputs(optionsUsage(), stdout);
            return 1;
        }
        if (opt == "--version") {
            std::printf("tundra %s\n", TUNDRA_VERSION);
            return 1;
        }
        if (!optionTakesValue(opt)) return fail("unknown option %s", argv[i]);
        if (i + 1 >= argc) return fail("option %s needs a value", argv[i]);
        // Steps past the value, so the loop never reads it as an option, even when it begins with
        // dashes.
        const char* val = argv[++i];
        long long n = 0;
        if (opt == "--listen" || opt == "--listen-tls") {
            ListenAddress la;
            if (!optionsParseListen(val, la)) return fail("bad listen address '%s'", val);
            la.tls = opt == "--listen-tls";
            opts.listens.push_back(la);
        } else if (opt == "--cert") {
            opts.certFile = val;
        } else if (opt == "--key") {
            opts.keyFile = val;
        } else if (opt == "--client-ca") {
            opts.clientCaFile = val;
        } else if (opt == "--filter") {
            opts.filters.push_back(val);
        } else if (opt == "--docroot") {
            opts.docroot = val;
        } else if (opt == "--server-name") {
            opts.serverName = val;
        } else if (opt == "--access-log") {
            opts.accessLog = val;
        } else if (opt == "--port-file") {
            opts.portFile = val;
        } else if (opt == "--admin-listen") {
            ListenAddress la;
            if (!optionsParseListen(val, la)) return fail("bad admin listen address '%s'", val);
            // Only a port: loopback, never every interface.
            if (la.addr.empty()) la.addr = "127.0.0.1";
            // Replaces the whole record, and with it the port of -1 that means no admin listener.
            opts.adminListen = la;
        } else if (opt == "--threads") {
            // Zero is refused, so the count derived from the cores is had only by leaving the
            // option out.
            if (!parseNumber(val, 1, 4096, n)) return fail("bad --threads '%s'", val);
            opts.threads = static_cast<int>(n);
        } else if (opt == "--io-threads") {
            if (!parseNumber(val, 1, 256, n)) return fail("bad --io-threads '%s'", val);
            opts.ioThreads = static_cast<int>(n);
        } else if (opt == "--keepalive-timeout") {
            if (!parseNumber(val, 0, 86400, n)) return fail("bad --keepalive-timeout '%s'", val);
            opts.keepaliveTimeout = static_cast<int>(n);
        } else if (opt == "--request-timeout") {
            if (!parseNumber(val, 1, 86400, n)) return fail("bad --request-timeout '%s'", val);
            opts.requestTimeout = static_cast<int>(n);
        } else if (opt == "--shutdown-timeout") {
            if (!parseNumber(val, 0, 86400, n)) return fail("bad --shutdown-timeout '%s'", val);
            opts.shutdownTimeout = static_cast<int>(n);
        } else if (opt == "--max-header-bytes") {
            if (!parseNumber(val, 256, 1 << 24, n)) return fail("bad --max-header-bytes '%s'", val);
            opts.maxHeaderBytes = static_cast<long>(n);
        } else if (opt == "--max-body-bytes") {
            // The top is 2147483647; the shift needs the 64-bit 1LL, since 1 << 31 does not fit an
            // int.
            if (!parseNumber(val, 0, (1LL << 31) - 1, n)) return fail("bad --max-body-bytes '%s'", val);
            opts.maxBodyBytes = n;
        } else if (opt == "--exec") {
            // Without this option exec stays at -2, which tells "not given" from an explicit auto.
            if (!serviceParseExec(val, &opts.exec)) return fail("bad --exec '%s'", val);
        } else if (opt == "--max-connections") {
            if (!parseNumber(val, 1, 1 << 20, n)) return fail("bad --max-connections '%s'", val);
            opts.maxConnections = static_cast<int>(n);
        } else {
            // Reached only if optionTakesValue lists a name that has no branch above.
            return fail("unknown option %s", opt.c_str());
        }
    }
    // These checks wait for the end of the line so that options may come in any order, such as
    // --cert after --listen-tls.
    if (opts.listens.empty()) return fail("%s", "at least one --listen or --listen-tls is needed");
    if (opts.filters.empty()) return fail("%s", "at least one --filter is needed");
    bool anyTls = false;
    for (const auto& l : opts.listens) anyTls = anyTls || l.tls;
    // Looks only for non-empty paths; the files are not opened here.
    if (anyTls && (opts.certFile.empty() || opts.keyFile.empty()))
        return fail("%s", "--listen-tls needs --cert and --key");
    return 0;
}

}  // namespace tundra
