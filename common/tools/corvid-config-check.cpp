// corvid-config-check: reads a routing configuration file with the
// plug-in's own parser, as an operator checks a proxy's configuration
// before deploying it.  Every problem is one line, "FILE:LINE: error:" or
// "warning:" and what is wrong in plain words, on standard error; a
// summary line ends the check.  A valid file is then listed as the filter
// resolved it, and each --match HOST:PORT URI says which route, server
// group and affinity names a request would get.  Secrets are printed
// masked.  Exit status: 0 valid, 1 invalid (or warnings with --strict),
// 2 bad usage.
//
// The check never acts on the file beyond reading it and resolving the
// transports' host names: a Log element neither opens a log file nor
// starts a piped logger.
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cv_build_info.h"
#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_config_parser.h"
#include "cv_config_parser_lint.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_request_info.h"
#include "cv_route.h"
#include "cv_route_match.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_sxp.h"

namespace {

// A text of fixed length, so the output does not give away even how long the masked value is.
const char kMask[] = "********";
// collect() compares this with the whole stripped message by ==, so it has to match the parser's
// wording character for character. If the two differ, a file with a Log element gets a warning
// that only the checker's own setup caused.
const char kLogRefused[] = "The web server must be stopped and restarted in order to change the logfile setting";

// A message of the parser itself (its log), with the line the reader was on.
struct ParserLine {
    int line;  // 0: not known
    bool error;
    std::string text;
};

// A group whose weights the parser divided by a common factor.
struct Reduction {
    std::string group;
    unsigned factor;
};

CVConfigParser* currentParser = nullptr;
std::vector<ParserLine> parserLines;
std::vector<Reduction> reductions;

// Collects the parser's warnings and errors with the line the reader was
// on, and the factor by which each group's weights were reduced.
void collect(CVLog*, CVLogLevel level, const char* text)
{
    std::string line(text);
    // Strip the "[time] pid tid - LEVEL: " prefix and the line end.
    size_t pos = line.find(" - ");
    // The level name ends at the first ": " after " - ", so colons in the time before it and in
    // the message after it do no harm: "[time] 12 34 - WARN: a: b" becomes "a: b". Text without
    // this prefix is kept whole.
    if (pos != std::string::npos) {
        size_t colon = line.find(": ", pos + 3);
        if (colon != std::string::npos) line = line.substr(colon + 2);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Storing a message may run out of memory. It is then dropped, since the exception would
    // otherwise unwind through the parser code that is logging.
    try {
        static const char kReduced[] = "cv_config_parser: normalizeServerGroupWeights: Weights for ";
        // A test for the prefix only: rfind with position 0 looks at no later place. It has to
        // come before the level filter below, which would discard these messages when they are
        // logged below warning level.
        if (line.rfind(kReduced, 0) == 0) {
            const std::string rest = line.substr(sizeof kReduced - 1);
            // The last " reduced by " is the separator, so a group name that contains these words
            // still splits correctly. The separator is 12 characters long: "web reduced by 5"
            // gives the group "web" and the factor 5.
            const size_t by = rest.rfind(" reduced by ");
            if (by != std::string::npos)
                reductions.push_back({rest.substr(0, by), static_cast<unsigned>(atoi(rest.c_str() + by + 12))});
            return;
        }
        if (level != CV_LOG_ERROR && level != CV_LOG_WARN) return;
        if (line == kLogRefused) return;  // our own doing: Log elements are never applied here
        int lineNo = 0;
        if (currentParser && currentParser->sxpParser) lineNo = sxpGetLineNumber(currentParser->sxpParser);
        parserLines.push_back({lineNo, level == CV_LOG_ERROR, line});
    } catch (...) { }
}

// Compares at each position of the name, ignoring case, so "password", "keyPassword" and
// "PASSWORD_FILE" all count as secret. Whatever prints a property asks this first; a secret whose
// name lacks the word is printed in clear.
bool isSecretName(const char* name)
{
    if (!name) return false;
    for (const char* p = name; *p; ++p)
        if (strncasecmp(p, "password", 8) == 0) return true;
    return false;
}

// Every string that may be null goes through here before it reaches %s, where a null pointer is
// undefined behaviour.
const char* show(const char* s) { return s ? s : "(none)"; }

// Silences what the parser prints on the standard streams for the host's
// console; the check reports the same failures itself.
class QuietStdStreams {
public:
    // Flushing comes first: text still buffered from before would otherwise be written after the
    // switch and be lost in /dev/null. If /dev/null cannot be opened, both streams stay as they
    // are and the parser's output is simply visible.
    QuietStdStreams()
    {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
            close(devnull);
        }
    }
    // Here the flush sends what the parser left in the buffers to /dev/null; without it that text
    // would appear once the real streams are back. A descriptor that could not be saved is still
    // -1 and is skipped.
    ~QuietStdStreams()
    {
        fflush(stdout);
        fflush(stderr);
        if (savedOut_ >= 0) {
            dup2(savedOut_, 1);
            close(savedOut_);
        }
        if (savedErr_ >= 0) {
            dup2(savedErr_, 2);
            close(savedErr_);
        }
    }
    // A copy would restore and close the same two saved descriptors a second time.
    QuietStdStreams(const QuietStdStreams&) = delete;
    QuietStdStreams& operator=(const QuietStdStreams&) = delete;

private:
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// The objects of a configuration list in file order: the lists hold them
// last-defined first.
template <typename T, typename First, typename Next> std::vector<T*> fileOrder(First first, Next next)
{
    // first() starts the walk and next() continues it, both through the cursor `it`, until one
    // returns null. Only the vector is reversed; the configuration's list is left as it is and the
    // pointers still belong to it.
    std::vector<T*> out;
    void* it = nullptr;
    for (T* x = first(&it); x; x = next(&it)) out.push_back(x);
    std::reverse(out.begin(), out.end());
    return out;
}

// A null host name and port -1 are the wildcards and print as "*". A name with a colon is an IPv6
// address and gets brackets, so "::1" with port 80 reads "[::1]:80" and the port stays
// recognisable.
std::string vhostText(const CVVhost* v)
{
    std::string host = v->hostname ? v->hostname : "*";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + (v->port == -1 ? std::string("*") : std::to_string(v->port));
}

void printSettings(CVConfig* c)
{
    printf("Configuration\n");
    printf("  RefreshInterval: %d\n", c->refreshInterval);
    printf("  VHostMatchingCompat: %s\n", c->physPortForMatching ? "true" : "false");
    printf("  ResponseChunkSize: %d KB\n", c->rspChunkSize);
    printf("  HTTPMaxHeaders: %d\n", c->MaximumHeaders);
    printf("  AppServerPortPreference: %s\n", c->whichPort == USE_WEB_PORT ? "webserverport" : "hostheader");
    printf("  TrustedProxyEnable: %s\n", c->enableTrustedProxy ? "true" : "false");
    if (c->ssl_pkcsdriver) printf("  SSLPKCSdriver: %s\n", c->ssl_pkcsdriver);
    if (c->ssl_pkcspassword) printf("  SSLPKCSpassword: %s\n", kMask);

    // Delays the heading until there is a first property, so a configuration without any prints no
    // empty section.
    bool any = false;
    for (CVProperty* p : fileOrder<CVProperty>([c](void** it) { return configGetFirstProperty(c, it); },
                                               [c](void** it) { return configGetNextProperty(c, it); })) {
        if (!any) printf("Properties\n");
        any = true;
        printf("  %s = %s\n", show(p->name), isSecretName(p->name) ? kMask : show(p->value));
    }
}

void printRoutes(CVConfig* c, const CVConfigLint& lint)
{
    printf("Routes (in file order; on equal scores the route defined last wins)\n");
    std::vector<CVRoute*> routes = fileOrder<CVRoute>([c](void** it) { return configGetFirstRoute(c, it); },
                                                      [c](void** it) { return configGetNextRoute(c, it); });
    for (size_t i = 0; i < routes.size(); ++i) {
        CVRoute* r = routes[i];
        std::string at;
        // Routes and line numbers are paired by position alone. That holds only when the lint
        // reading found as many routes as the parser kept; with different counts the line is left
        // out rather than shown against the wrong route.
        if (lint.routeLines.size() == routes.size()) at = " (line " + std::to_string(lint.routeLines[i]) + ")";
        printf("  Route %zu%s: VirtualHostGroup=%s UriGroup=%s ServerGroup=%s\n", i + 1, at.c_str(),
               show(r->vhostGroupName), show(r->uriGroupName), show(r->serverGroupName));
        if (!r->vhostGroup) {
            printf("    virtual hosts: any (no score)\n");
        } else {
            CVVhostGroup* vg = r->vhostGroup;
            for (CVVhost* v : fileOrder<CVVhost>([vg](void** it) { return vhostGroupGetFirstVhost(vg, it); },
                                                 [vg](void** it) { return vhostGroupGetNextVhost(vg, it); }))
                printf("    vhost %-30s score %d, exact %d\n", vhostText(v).c_str(), v->score, v->exactMatch);
        }
        if (!r->uriGroup) {
            printf("    URIs: any (no score)\n");
        } else {
            void* ui = nullptr;
            // Unlike the virtual hosts above, the URIs are printed in the order in which the group
            // returns them, without a reversal.
            for (CVUri* u = uriGroupGetFirstUri(r->uriGroup, &ui); u; u = uriGroupGetNextUri(r->uriGroup, &ui))
                printf("    uri   %-30s score %d, exact %d, cookie %s, URL id %s%s\n",
                       u->name && *u->name ? u->name : "\"\"", u->score, u->exactMatch, show(u->affinityCookie),
                       show(u->affinityURL), u->pattern ? "" : " (never matches)");
        }
        if (!r->serverGroup) printf("    no server group: a request that picks this route is refused\n");
    }
    if (routes.empty()) printf("  (none: every request is left to the web server)\n");
}

void printTransport(CVTransport* t)
{
    printf("      transport %s %s:%d", show(t->protocol), show(t->hostname), t->port);
    std::string addrs;
    // One host name can resolve to several addresses, and all that can be formatted are listed,
    // separated by commas. The numeric flags keep getnameinfo from looking the addresses up in
    // reverse, which could be slow and would show names instead of addresses.
    for (struct addrinfo* a = t->serverAddress; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            continue;
        if (!addrs.empty()) addrs += ", ";
        // getnameinfo returns IPv6 addresses without brackets, so they are added here to keep the
        // address apart from the port.
        addrs += strchr(host, ':') ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
    }
    printf(" -> %s", addrs.empty() ? "(unresolved)" : addrs.c_str());
    printf(", ConnectionTTL %d\n", t->connectionttl);
    void* pi = nullptr;
    for (CVProperty* p = transportGetFirstProperty(t, &pi); p; p = transportGetNextProperty(t, &pi))
        printf("        property %s = %s\n", show(p->name), isSecretName(p->name) ? kMask : show(p->value));
}

void printServer(const char* role, CVServer* s, unsigned reducedBy)
{
    // The server holds the weight after the division, so the configured one is recovered by
    // multiplying: a stored weight 2 with factor 5 prints "2 (LoadBalanceWeight 10 reduced by 5)".
    // A factor of 1 means nothing was divided, and the weight stands alone.
    std::string weight = std::to_string(s->wlbMaxWt);
    if (reducedBy > 1)
        weight += " (LoadBalanceWeight " + std::to_string(s->wlbMaxWt * reducedBy) + " reduced by " +
            std::to_string(reducedBy) + ")";
    printf("    %s %s: CloneID %s, weight %s%s, ConnectTimeout %ld, ServerIOTimeout %ld, MaxConnections %d\n", role,
           show(s->name), show(s->cloneID), weight.c_str(), s->alwaysUp ? " (lone server: always up)" : "",
           s->connectTimeout, s->serverIOTimeout, s->maxConnectionsCount);
    // Plain transports come first, then the SSL ones, because the server keeps them in two
    // separate lists. Each list is put in file order by itself, so the file's order between the
    // two kinds is not shown.
    for (CVTransport* t : fileOrder<CVTransport>([s](void** it) { return serverGetFirstTransport(s, it); },
                                                 [s](void** it) { return serverGetNextTransport(s, it); }))
        printTransport(t);
    for (CVTransport* t : fileOrder<CVTransport>([s](void** it) { return serverGetFirstSSLTransport(s, it); },
                                                 [s](void** it) { return serverGetNextSSLTransport(s, it); }))
        printTransport(t);
}

void printServerList(const char* title, CVServerGroup* g, bool primary)
{
    void* it = nullptr;
    std::string names;
    int count = 0;
    // `primary` has to choose the same list for the first and the next call, as both share the
    // cursor. An empty list prints nothing, not even the title.
    for (CVServer* s = primary ? serverGroupGetFirstPrimaryServer(g, &it) : serverGroupGetFirstBackupServer(g, &it); s;
         s = primary ? serverGroupGetNextPrimaryServer(g, &it) : serverGroupGetNextBackupServer(g, &it)) {
        if (count++) names += ", ";
        names += show(s->name);
    }
    if (count) printf("    %s: %s\n", title, names.c_str());
}

// Adds a plain "s" for every number but 1, so 0 gives "0 errors"; it suits only words with a
// regular plural.
std::string counted(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

void printServerGroups(CVConfig* c)
{
    printf("Server groups (in file order)\n");
    // Walks through `reductions` in step with the groups, so it depends on both being in file
    // order.
    size_t nextReduction = 0;
    for (CVServerGroup* g : fileOrder<CVServerGroup>([c](void** it) { return configGetFirstServerGroup(c, it); },
                                                     [c](void** it) { return configGetNextServerGroup(c, it); })) {
        // The parser reports a factor for every group of two or more
        // servers, in file order.
        unsigned reducedBy = 1;
        // The entry is used up only if its name is that of this group. On a mismatch the group is
        // shown with factor 1 and the entry waits for a later group.
        if (serverGroupGetNumServers(g) >= 2 && nextReduction < reductions.size() &&
            reductions[nextReduction].group == show(serverGroupGetName(g)))
            reducedBy = reductions[nextReduction++].factor;
        // The strings whose c_str() is passed here are temporaries; they live until the whole
        // printf call has ended, which is long enough.
        printf("  ServerGroup %s: LoadBalance %s, RetryInterval %d, %s%s%s\n", show(serverGroupGetName(g)),
               getLoadSchemeString(serverGroupGetLoadBalance(g)), serverGroupGetRetryInterval(g),
               counted(serverGroupGetNumServers(g), "server").c_str(),
               serverGroupHasSessionAffinity(g) ? ", session affinity" : "",
               reducedBy > 1 ? (", weights reduced by " + std::to_string(reducedBy)).c_str() : "");
        for (CVServer* s : fileOrder<CVServer>([g](void** it) { return serverGroupGetFirstServer(g, it); },
                                               [g](void** it) { return serverGroupGetNextServer(g, it); }))
            printServer("server", s, reducedBy);
        // The cluster address server is shown apart from the group's servers and with factor 1, so
        // its weight is printed as stored.
        if (CVServer* ca = serverGroupGetClusterAddrServer(g)) printServer("cluster address", ca, 1);
        printServerList("primary servers", g, true);
        printServerList("backup servers", g, false);
    }
}

// HOST:PORT, [V6]:PORT or HOST (port 80); the port from 1 to 65535.
bool splitHostPort(const std::string& text, std::string* host, int* port)
{
    *port = 80;
    // Holds the port with its colon, which keeps "host" (empty, port 80 applies) apart from
    // "host:" (a colon without digits, refused below).
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
    } else {
        // Splitting at the last colon lets an IPv6 address without brackets be noticed: "::1"
        // leaves ":" as the host, which still holds a colon and is refused.
        size_t colon = text.rfind(':');
        *host = colon == std::string::npos ? text : text.substr(0, colon);
        if (colon != std::string::npos) rest = text.substr(colon);
        if (host->find(':') != std::string::npos) return false;  // an IPv6 address needs its brackets
    }
    if (!rest.empty()) {
        const std::string digits = rest.substr(1);
        // At most five digits keep the value within what atoi can convert; 99999 still gets
        // through here and is refused by the range test below. Signs and spaces are refused as
        // well.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
            return false;
        *port = atoi(digits.c_str());
        if (*port < 1 || *port > 65535) return false;
    }
    // Refuses ":80" and "[]:80". By then *host and *port may have been written, so callers must
    // not use them when the result is false.
    return !host->empty();
}

void printCandidate(void*, const char* line) { printf("  candidate: %s\n", line); }

void printMatch(CVConfig* c, const CVConfigLint& lint, const std::string& hostPort, const std::string& uriText,
                bool candidates)
{
    std::string host;
    int port = 0;
    printf("Match %s %s\n", hostPort.c_str(), uriText.c_str());
    if (!splitHostPort(hostPort, &host, &port)) {
        printf("  invalid HOST:PORT\n");
        return;
    }
    // Writable, NUL-terminated copies. `info` is given pointers into them, so they must stay alive
    // and unchanged in size until the matching is done.
    std::vector<char> hostBuf(host.begin(), host.end());
    hostBuf.push_back('\0');
    std::vector<char> uriBuf(uriText.begin(), uriText.end());
    uriBuf.push_back('\0');
    CVRequestInfo info;
    requestInfoInit(&info);
    info.hostname = hostBuf.data();
    info.uri = uriBuf.data();
    // The command line gives a single port, so both fields get it, and the VHostMatchingCompat
    // setting has no second number to choose from.
    info.port = port;
    info.hostHdrPort = port;
    // The route index decides, as for requests; --candidates shows what it looked at.
    CVRouteMatch m;
    corvidMatchRoute(c, info.hostname, corvidPortNumberForMatching(&info, c), info.uri, &m,
                     candidates ? printCandidate : nullptr, nullptr);
    // Three outcomes: no route, or one with a score of 0 or less, leaves the request to the web
    // server; a scored route with a server group is used; a scored route without one is refused.
    const int rc = !m.route || m.score <= 0 ? CV_RC_NO_ROUTE : m.route->serverGroup ? CV_RC_OK : CV_RC_BAD_REQUEST;
    // Numbered in file order as the listing numbers them (matching order is the reverse).
    int total = 0;
    void* it = nullptr;
    for (CVRoute* r = configGetFirstRoute(c, &it); r; r = configGetNextRoute(c, &it)) ++total;
    // routeNumber counts from 1 in matching order, which starts at the route defined last. With 5
    // routes, routeNumber 1 is route 5 of the listing and routeNumber 4 is route 5 - 4 + 1 = 2. 0
    // stands for no route.
    const int best = m.route ? total - m.routeNumber + 1 : 0, bestScore = m.score, bestExact = m.exactMatch;

    std::string at;
    if (best > 0 && lint.routeLines.size() == static_cast<size_t>(total))
        at = " (line " + std::to_string(lint.routeLines[best - 1]) + ")";
    if (rc == CV_RC_OK) {
        printf("  route %d%s (score %d, exact %d), server group %s, affinity cookie %s, URL identifier %s\n", best,
               at.c_str(), bestScore, bestExact, show(serverGroupGetName(m.route->serverGroup)), show(m.affinityCookie),
               show(m.affinityURL));
    } else if (rc == CV_RC_BAD_REQUEST) {
        printf("  route %d%s matches best but has no server group: the request is refused\n", best, at.c_str());
    } else {
        printf("  no route: the web server serves it\n");
    }
}

// "tag: function: text" -> "text": the plain part of a parser message.
std::string plainText(const std::string& message)
{
    // Removes at most two leading "word: " parts. A part with a space before its colon is ordinary
    // text and ends the loop, so "tag: func: bad value: 7" becomes "bad value: 7", and "bad value:
    // 7" alone stays as it is.
    std::string text = message;
    for (int i = 0; i < 2; ++i) {
        size_t colon = text.find(": ");
        if (colon == std::string::npos || colon == 0 || text.find(' ') < colon) break;
        text = text.substr(colon + 2);
    }
    return text;
}

// Parser messages that the checker's own reading already reports in
// plain words, with the line of the element.
bool toldByLint(const std::string& message)
{
    // Matched as substrings of the parser's messages, so they must follow its wording: if that
    // changes, the same problem is listed twice. A fragment that is too general would hide
    // messages that nothing else reports.
    static const char* const kFragments[] = {"Unknown property", "is not a recognized", "ResponseSizeChunk invalid",
                                             "is out of range, using", "Failed to find server"};
    for (const char* f : kFragments)
        if (message.find(f) != std::string::npos) return true;
    return false;
}

void printProblem(const char* file, int line, const char* kind, const std::string& text)
{
    if (line > 0)
        fprintf(stderr, "%s:%d: %s: %s\n", file, line, kind, text.c_str());
    else
        fprintf(stderr, "%s: %s: %s\n", file, kind, text.c_str());
}

const char kUsage[] = "usage: corvid-config-check [--strict] [-v] [--list] [FILE] [--match HOST[:PORT] URI]...\n"
                      "\n"
                      "Checks a routing configuration file with the plug-in's own parser.  Without FILE it\n"
                      "checks the file the filter would load: $CAS_PLUGIN_CONFIG_FILE, else\n"
                      "$CAS_HOME" CV_CONFIG_FILE_SUFFIX ", else " CV_DEFAULT_INSTALL_ROOT CV_CONFIG_FILE_SUFFIX ".\n"
                      "\n"
                      "  --match HOST[:PORT] URI  the route, server group and affinity names a request would get\n"
                      "                           (port 80 when omitted; [v6]:port for IPv6); may be repeated\n"
                      "  --candidates             with --match, also the virtual hosts, URIs and routes the route\n"
                      "                           index considered\n"
                      "  --list                   print the resolved configuration also when --match is given\n"
                      "  --strict                 warnings make the check fail (exit status 1)\n"
                      "  -v, --verbose            also print the parser's own messages\n"
                      "  -h, --help               this text\n"
                      "  --version                the release and build level\n"
                      "\n"
                      "Problems go to standard error, one line each: FILE:LINE: error: or warning: and what is\n"
                      "wrong.  Exit status: 0 valid, 1 invalid (or warnings with --strict), 2 bad usage.\n";

// Always returns 2, the status for bad usage, so that the option parser can print and leave in one
// statement.
int usageError(const std::string& why)
{
    fprintf(stderr, "corvid-config-check: %s\n", why.c_str());
    fprintf(stderr,
            "usage: corvid-config-check [--strict] [-v] [--list] [FILE] [--match HOST[:PORT] URI]...\n"
            "Try 'corvid-config-check --help' for more.\n");
    return 2;
}

struct Options {
    std::string file;
    bool haveFile = false;
    bool strict = false;
    bool verbose = false;
    bool list = false;
    bool candidates = false;
    // HOST[:PORT] and URI as typed. The first was already checked while reading the options, but
    // is kept as text and split again by printMatch().
    std::vector<std::pair<std::string, std::string>> matches;
};

// 0 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options* o)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" is taken as a FILE name, because an option needs at least two characters.
        // After "--" every argument is a FILE name, even one that starts with a dash.
        if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                optionsEnded = true;
            } else if (a == "-h" || a == "--help") {
                fputs(kUsage, stdout);
                // Not 0, which would mean to go on with the check; run() turns any negative result
                // into exit status 0.
                return -1;
            } else if (a == "--version") {
                printf("corvid-config-check %s (build level %s)\n", cvBuildRelease(), cvBuildLevel());
                return -1;
            } else if (a == "--strict") {
                o->strict = true;
            } else if (a == "-v" || a == "--verbose") {
                o->verbose = true;
            } else if (a == "--list") {
                o->list = true;
            } else if (a == "--candidates") {
                o->candidates = true;
            } else if (a == "--match") {
                // Both operands must exist: in "--match h /x" with argc 4 and i 1, i + 2 is 3 and
                // still a valid index, while one argument fewer gives 3 >= 3 and is refused.
                if (i + 2 >= argc) return usageError("--match needs HOST[:PORT] and URI");
                std::string host;
                int port = 0;
                // Checked here already, so that a malformed host ends as bad usage with status 2
                // before the configuration file is read.
                if (!splitHostPort(argv[i + 1], &host, &port))
                    return usageError(std::string("--match: '") + argv[i + 1] +
                                      "' is not HOST, HOST:PORT or [V6]:PORT with a port from 1 to 65535");
                o->matches.emplace_back(argv[i + 1], argv[i + 2]);
                // Steps over the two operands, so a URI that begins with a dash is not read as an
                // option.
                i += 2;
            } else {
                return usageError("unknown option " + a);
            }
            continue;
        }
        if (o->haveFile) return usageError("more than one FILE: " + o->file + " and " + a);
        if (a.empty()) return usageError("an empty FILE name");
        o->file = a;
        o->haveFile = true;
    }
    return 0;
}

// The file the filter would load, and where its name came from.
void defaultFile(Options* o)
{
    const char* file = getenv("CAS_PLUGIN_CONFIG_FILE");
    const char* home = getenv("CAS_HOME");
    // A variable that is set but empty counts as not set, and the next source is tried.
    if (file && *file) {
        o->file = file;
        printf("corvid-config-check: checking %s (from CAS_PLUGIN_CONFIG_FILE)\n", o->file.c_str());
    } else if (home && *home) {
        o->file = std::string(home) + CV_CONFIG_FILE_SUFFIX;
        printf("corvid-config-check: checking %s (from CAS_HOME)\n", o->file.c_str());
    } else {
        o->file = std::string(CV_DEFAULT_INSTALL_ROOT) + CV_CONFIG_FILE_SUFFIX;
        printf("corvid-config-check: checking %s (the default installation root)\n", o->file.c_str());
    }
    // Standard error is not held back like a buffered standard output, so without the flush the
    // problems could appear above the line that names the file.
    fflush(stdout);
}

int run(int argc, char** argv)
{
    Options o;
    if (int rc = parseOptions(argc, argv, &o)) return rc < 0 ? 0 : rc;
    if (!o.haveFile) defaultFile(&o);
    const char* file = o.file.c_str();

    // The checker's own reading: problems with the line of their element.
    CVConfigLint lint;
    // An independent reading, made before the parser runs. It supplies the line numbers of the
    // routes and the problems that are merged with the parser's messages further down.
    configLintFile(file, &lint);

    // The parser's errors and warnings come to `collect`.  The log looks
    // piped and a Log element counts as already applied, so the parser
    // refuses to open the file's own log (or start its logging program).
    CVLog checkLog = {};
    // Both this array and checkLog are local to run(), and cvLog keeps pointing to them, so
    // nothing may log through cvLog after run() has returned.
    char pipedName[] = "|corvid-config-check";
    checkLog.filename = pipedName;
    checkLog.level = CV_LOG_DEBUG;  // for the weight reductions
    checkLog.logFunc = collect;
    cvLog = &checkLog;
    LogFileSet = 1;

    CVConfigParser* parser = configParserCreate(file);
    if (!parser) {
        fprintf(stderr, "%s: out of memory\n", file);
        return 1;
    }
    currentParser = parser;
    int ok;
    {
        // The inner block limits how long the streams are silenced: its end restores them before
        // any result is printed, also when an exception leaves the block.
        QuietStdStreams quiet;
        ok = configParserParse(parser);
    }
    currentParser = nullptr;
    // The configuration comes from the parser and exists only after a successful parse. From here
    // on a null `config` is what marks the file as invalid.
    CVConfig* config = ok ? configParserGetConfig(parser) : nullptr;

    std::vector<CVLintMessage> problems;
    if (config) {
        // Needs the resolved configuration, so it runs only for a file that parsed, and before the
        // loop, so that the messages it adds are copied too.
        configLintRoutes(config, &lint);
        for (CVLintMessage m : lint.messages) {
            // Changes only the loop's copy; `lint` keeps its own classification. Every problem of
            // an accepted file thus counts as a warning, which is what --strict looks at.
            m.error = false;  // the filter loads this file: nothing in it is fatal
            problems.push_back(m);
        }
        for (const ParserLine& l : parserLines)
            if (!toldByLint(l.text)) problems.push_back({l.line, false, plainText(l.text)});
    } else {
        problems = lint.messages;
        // If the lint reading found an error of its own, that explains the failure and the
        // parser's reason is not added. Otherwise the reason goes in here, so an invalid file is
        // reported with at least one error.
        if (configLintErrors(lint) == 0) {
            // What the parser stopped at, in its own plain words.
            std::string reason = parser->failReason[0] ? parser->failReason : "the file is not a valid configuration";
            problems.push_back({parser->failLine, true, reason});
        }
    }
    std::stable_sort(problems.begin(), problems.end(), [](const CVLintMessage& a, const CVLintMessage& b) {
        return (a.line == 0 ? 1 << 30 : a.line) < (b.line == 0 ? 1 << 30 : b.line);
    });
    int errors = 0, warnings = 0;
    fflush(stdout);
    for (const CVLintMessage& m : problems) {
        printProblem(file, m.line, m.error ? "error" : "warning", m.text);
        (m.error ? errors : warnings)++;
    }
    // Prints the parser's messages uncut, including those dropped above as already told. They may
    // repeat a problem, but they do not change the counts.
    if (o.verbose)
        for (const ParserLine& l : parserLines) printProblem(file, l.line, "parser", l.text);

    if (!config) {
        fprintf(stderr, "%s: invalid: %s, %s\n", file, counted(errors, "error").c_str(),
                counted(warnings, "warning").c_str());
        // With no configuration to keep, the second argument is 1. On success it is 0, because
        // `config` is still used below and is released by configDestroy at the end of run().
        configParserDestroy(parser, 1);
        return 1;
    }
    configParserDestroy(parser, 0);

    int status = 0;
    // A strict failure changes only the exit status: the listing and the matches below are still
    // printed.
    if (o.strict && warnings > 0) {
        fprintf(stderr, "%s: valid for the filter, but %s (--strict)\n", file, counted(warnings, "warning").c_str());
        status = 1;
    } else if (warnings > 0) {
        printf("%s: valid, %s\n", file, counted(warnings, "warning").c_str());
    } else {
        printf("%s: valid\n", file);
    }
    // A plain check lists the whole configuration; with --match the listing is left out unless
    // --list asks for it.
    if (o.matches.empty() || o.list) {
        printSettings(config);
        printRoutes(config, lint);
        printServerGroups(config);
    }
    for (const auto& [hostPort, uri] : o.matches) printMatch(config, lint, hostPort, uri, o.candidates);
    fflush(stdout);
    configDestroy(config, 0);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Unwinding to this handler has already run the destructor of QuietStdStreams, so the message
    // reaches the real standard error even if the exception came up during the parse.
    try {
        return run(argc, argv);
    } catch (...) {
        fprintf(stderr, "corvid-config-check: out of memory\n");
        return 1;
    }
}
