// corvid-config-check: reads a routing configuration file with the
// plug-in's own parser and prints either every error with its line number
// (exit status 1) or the resolved configuration (exit status 0), and for
// each --match HOST:PORT URI which route, server group and affinity names
// a request would get.  Secrets are printed masked.
//
// The check never acts on the file beyond reading it and resolving the
// transports' host names: a Log element neither opens a log file nor
// starts a piped logger.
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cv_config.h"
#include "cv_config_parser.h"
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

const char kMask[] = "********";
const char kLogRefused[] = "The web server must be stopped and restarted in order to change the logfile setting";

struct Message {
    int line;  // 0: not known
    std::string level;
    std::string text;
};

CVConfigParser* currentParser = nullptr;
std::vector<Message> messages;

// Collects the parser's warnings and errors with the line the reader was on.
void collect(CVLog*, CVLogLevel level, const char* text)
{
    if (level != CV_LOG_ERROR && level != CV_LOG_WARN) return;
    std::string line(text);
    // Strip the "[time] pid tid - LEVEL: " prefix and the line end.
    size_t pos = line.find(" - ");
    if (pos != std::string::npos) {
        size_t colon = line.find(": ", pos + 3);
        if (colon != std::string::npos) line = line.substr(colon + 2);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == kLogRefused) return;  // our own doing: Log elements are never applied here
    int lineNo = 0;
    if (currentParser && currentParser->sxpParser) lineNo = sxpGetLineNumber(currentParser->sxpParser);
    try {
        messages.push_back({lineNo, level == CV_LOG_ERROR ? "error" : "warning", line});
    } catch (...) { }
}

bool isSecretName(const char* name)
{
    if (!name) return false;
    for (const char* p = name; *p; ++p)
        if (strncasecmp(p, "password", 8) == 0) return true;
    return false;
}

const char* show(const char* s) { return s ? s : "(none)"; }

// Silences what the parser prints on the standard streams for the host's
// console; the check reports the same failures itself.
class QuietStdStreams {
public:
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

private:
    int savedOut_ = -1;
    int savedErr_ = -1;
};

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

    void* it = nullptr;
    bool any = false;
    for (CVProperty* p = configGetFirstProperty(c, &it); p; p = configGetNextProperty(c, &it)) {
        if (!any) printf("Properties\n");
        any = true;
        printf("  %s = %s\n", show(p->name), isSecretName(p->name) ? kMask : show(p->value));
    }
}

void printRoutes(CVConfig* c)
{
    printf("Routes (in matching order; equal scores go to the earlier one listed)\n");
    void* it = nullptr;
    int n = 0;
    for (CVRoute* r = configGetFirstRoute(c, &it); r; r = configGetNextRoute(c, &it)) {
        ++n;
        printf("  Route %d: VirtualHostGroup=%s UriGroup=%s ServerGroup=%s\n", n, show(r->vhostGroupName),
               show(r->uriGroupName), show(r->serverGroupName));
        if (!r->vhostGroup) {
            printf("    virtual hosts: any (no score)\n");
        } else {
            void* vi = nullptr;
            for (CVVhost* v = vhostGroupGetFirstVhost(r->vhostGroup, &vi); v;
                 v = vhostGroupGetNextVhost(r->vhostGroup, &vi))
                printf("    vhost %-30s score %d, exact %d\n", vhostText(v).c_str(), v->score, v->exactMatch);
        }
        if (!r->uriGroup) {
            printf("    URIs: any (no score)\n");
        } else {
            void* ui = nullptr;
            for (CVUri* u = uriGroupGetFirstUri(r->uriGroup, &ui); u; u = uriGroupGetNextUri(r->uriGroup, &ui))
                printf("    uri   %-30s score %d, exact %d, cookie %s, URL id %s%s\n",
                       u->name && *u->name ? u->name : "\"\"", u->score, u->exactMatch, show(u->affinityCookie),
                       show(u->affinityURL), u->pattern ? "" : " (never matches)");
        }
        if (!r->serverGroup) printf("    no server group: a request that picks this route is refused\n");
    }
    if (n == 0) printf("  (none: every request is left to the web server)\n");
}

void printTransport(CVTransport* t)
{
    printf("      transport %s %s:%d", show(t->protocol), show(t->hostname), t->port);
    std::string addrs;
    for (struct addrinfo* a = t->serverAddress; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            continue;
        if (!addrs.empty()) addrs += ", ";
        addrs += strchr(host, ':') ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
    }
    printf(" -> %s", addrs.empty() ? "(unresolved)" : addrs.c_str());
    printf(", ConnectionTTL %d\n", t->connectionttl);
    void* pi = nullptr;
    for (CVProperty* p = transportGetFirstProperty(t, &pi); p; p = transportGetNextProperty(t, &pi))
        printf("        property %s = %s\n", show(p->name), isSecretName(p->name) ? kMask : show(p->value));
}

void printServer(const char* role, CVServer* s)
{
    printf("    %s %s: CloneID %s, weight %u%s, ConnectTimeout %ld, ServerIOTimeout %ld, MaxConnections %d\n", role,
           show(s->name), show(s->cloneID), s->wlbMaxWt, s->alwaysUp ? " (lone server: always up)" : "",
           s->connectTimeout, s->serverIOTimeout, s->maxConnectionsCount);
    void* ti = nullptr;
    for (CVTransport* t = serverGetFirstTransport(s, &ti); t; t = serverGetNextTransport(s, &ti)) printTransport(t);
    ti = nullptr;
    for (CVTransport* t = serverGetFirstSSLTransport(s, &ti); t; t = serverGetNextSSLTransport(s, &ti))
        printTransport(t);
}

void printServerList(const char* title, CVServerGroup* g, bool primary)
{
    void* it = nullptr;
    std::string names;
    int count = 0;
    for (CVServer* s = primary ? serverGroupGetFirstPrimaryServer(g, &it) : serverGroupGetFirstBackupServer(g, &it); s;
         s = primary ? serverGroupGetNextPrimaryServer(g, &it) : serverGroupGetNextBackupServer(g, &it)) {
        if (count++) names += ", ";
        names += show(s->name);
    }
    if (count) printf("    %s: %s\n", title, names.c_str());
}

void printServerGroups(CVConfig* c)
{
    printf("Server groups\n");
    void* it = nullptr;
    for (CVServerGroup* g = configGetFirstServerGroup(c, &it); g; g = configGetNextServerGroup(c, &it)) {
        printf("  ServerGroup %s: LoadBalance %s, RetryInterval %d, %d servers%s\n", show(serverGroupGetName(g)),
               getLoadSchemeString(serverGroupGetLoadBalance(g)), serverGroupGetRetryInterval(g),
               serverGroupGetNumServers(g), serverGroupHasSessionAffinity(g) ? ", session affinity" : "");
        void* si = nullptr;
        for (CVServer* s = serverGroupGetFirstServer(g, &si); s; s = serverGroupGetNextServer(g, &si))
            printServer("server", s);
        if (CVServer* ca = serverGroupGetClusterAddrServer(g)) printServer("cluster address", ca);
        printServerList("primary servers", g, true);
        printServerList("backup servers", g, false);
    }
}

// HOST:PORT, [V6]:PORT or HOST (port 80).
bool splitHostPort(const std::string& text, std::string* host, int* port)
{
    *port = 80;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
    } else {
        size_t colon = text.rfind(':');
        *host = colon == std::string::npos ? text : text.substr(0, colon);
        if (colon != std::string::npos) rest = text.substr(colon);
    }
    if (!rest.empty()) {
        const std::string digits = rest.substr(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
            return false;
        *port = atoi(digits.c_str());
    }
    return !host->empty();
}

void printMatch(CVConfig* c, const std::string& hostPort, const std::string& uriText)
{
    std::string host;
    int port = 0;
    printf("Match %s %s\n", hostPort.c_str(), uriText.c_str());
    if (!splitHostPort(hostPort, &host, &port)) {
        printf("  invalid HOST:PORT\n");
        return;
    }
    std::vector<char> hostBuf(host.begin(), host.end());
    hostBuf.push_back('\0');
    std::vector<char> uriBuf(uriText.begin(), uriText.end());
    uriBuf.push_back('\0');
    CVRequestInfo info;
    requestInfoInit(&info);
    info.hostname = hostBuf.data();
    info.uri = uriBuf.data();
    info.port = port;
    info.hostHdrPort = port;
    CVRequest request = {};
    request.reqInfo = &info;
    request.config = c;
    const int rc = corvidFindServerGroup(&request);

    // Which route won: the first with the best score, as matching ranks them.
    int best = 0, bestScore = 0, bestExact = 0, n = 0;
    const int matchPort = corvidPortNumberForMatching(&info, c);
    void* it = nullptr;
    for (CVRoute* r = configGetFirstRoute(c, &it); r; r = configGetNextRoute(c, &it)) {
        ++n;
        int score = 0, exact = 0;
        char* cookie = nullptr;
        char* url = nullptr;
        if (!corvidVhostMatch(r->vhostGroup, info.hostname, matchPort, &score, &exact) ||
            !corvidUriMatch(r->uriGroup, info.uri, &score, &exact, &cookie, &url))
            continue;
        if (score > bestScore || (score == bestScore && exact > bestExact)) {
            best = n;
            bestScore = score;
            bestExact = exact;
        }
    }

    if (rc == CV_RC_OK) {
        printf("  route %d (score %d, exact %d), server group %s, affinity cookie %s, URL identifier %s\n", best,
               bestScore, bestExact, show(serverGroupGetName(request.serverGroup)), show(request.affinityCookie),
               show(request.affinityURL));
    } else if (rc == CV_RC_BAD_REQUEST) {
        printf("  route %d matches best but has no server group: the request is refused\n", best);
    } else {
        printf("  no route: the web server serves it\n");
    }
}

void printMessages(const char* file)
{
    for (const Message& m : messages) {
        if (m.line > 0)
            printf("%s:%d: %s: %s\n", file, m.line, m.level.c_str(), m.text.c_str());
        else
            printf("%s: %s: %s\n", file, m.level.c_str(), m.text.c_str());
    }
}

int usage()
{
    fprintf(stderr, "usage: corvid-config-check FILE [--match HOST:PORT URI]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    const char* file = argv[1];
    std::vector<std::pair<std::string, std::string>> matches;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--match") != 0 || i + 2 >= argc) return usage();
        matches.emplace_back(argv[i + 1], argv[i + 2]);
        i += 2;
    }

    // Errors and warnings come to `collect`.  The log looks piped and a
    // Log element counts as already applied, so the parser refuses to open
    // the file's own log (or start its logging program).
    CVLog checkLog = {};
    char pipedName[] = "|corvid-config-check";
    checkLog.filename = pipedName;
    checkLog.level = CV_LOG_WARN;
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
        QuietStdStreams quiet;
        ok = configParserParse(parser);
    }
    currentParser = nullptr;
    CVConfig* config = ok ? configParserGetConfig(parser) : nullptr;
    if (!config) {
        printf("%s: invalid configuration (status %d)\n", file, configParserGetStatus(parser));
        printMessages(file);
        if (ok) printf("%s: error: no Config element\n", file);
        configParserDestroy(parser, 1);
        return 1;
    }
    configParserDestroy(parser, 0);

    printf("%s: valid\n", file);
    printMessages(file);
    printSettings(config);
    printRoutes(config);
    printServerGroups(config);
    for (const auto& [hostPort, uri] : matches) printMatch(config, hostPort, uri);
    configDestroy(config, 0);
    return 0;
}
