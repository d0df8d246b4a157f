// cv_config_parser_servers: server groups, servers, cluster addresses,
// primary and backup lists, transports, and the weight and lone-server
// rules applied when a group ends.
#include <cstdlib>
#include <cstring>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "lib_nvpair.h"

namespace cvparser {

// Turns the tags of a server group into objects, one handler for each start or end tag. A start
// handler for a group, server or transport creates the object, makes it current in the parser and
// marks it as parser-owned. The matching end handler passes it on and clears that mark: transports
// go to the current server, servers to the current group, the group to the configuration. Handlers
// return 1 to go on and 0 to fail. Before a group is added, its weights are reduced and a lone
// server is flagged. Port text is read strictly, with 0 meaning unusable.
int readPort(const char* value)
{
    if (value == nullptr) return 0;
    const char* s = value;
    while (*s == ' ' || *s == '\t') s++;
    int port = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Growth stops once the value passes 65535, so a long digit string cannot overflow:
        // "99999999" halts at 99999 and is refused below. The largest value reachable is 655359.
        if (port <= 65535) port = port * 10 + (*s - '0');
        digits++;
    }
    while (*s == ' ' || *s == '\t') s++;
    // The digit count tells blank text from a number, and one leftover character fails the whole
    // value: " 8080 " gives 8080, while "80a", "+80" and "0" give 0.
    if (digits == 0 || *s != '\0' || port < 1 || port > 65535) return 0;
    return port;
}

// The parser owns the group before the first attribute is read, so a failure halfway leaves it
// reachable through curServerGroup. Attribute names that match no branch are ignored.
int handleServerGroupStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_SERVER_GROUP);
    CVServerGroup* group = serverGroupCreate();
    if (group == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curServerGroup = group;
    p->ownsServerGroup = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        if (nameIs(name, "Name")) {
            if (!serverGroupSetName(group, value)) {
                p->status = CV_PARSE_NO_RESOURCES;
                return 0;
            }
        } else if (nameIs(name, "RetryInterval")) {
            serverGroupSetRetryInterval(group, readInt(name, value));
        } else if (nameIs(name, "ServerIOTimeoutRetry")) {
            serverGroupSetServerIOTimeoutRetry(group, readInt(name, value));
        } else if (nameIs(name, "RemoveSpecialHeaders")) {
            serverGroupSetRemoveSpecialHeaders(group, isNotFalse(value));
        } else if (nameIs(name, "CloneSeparatorChange")) {
            serverGroupSetUseAlternateCloneSeparator(group, isNotFalse(value));
        } else if (nameIs(name, "LoadBalance")) {
            // A value other than these two sets nothing, so the group keeps the policy it was
            // created with.
            if (nameIs(value, "Round Robin"))
                serverGroupSetLoadBalance(group, CV_LB_ROUND_ROBIN);
            else if (nameIs(value, "Random"))
                serverGroupSetLoadBalance(group, CV_LB_RANDOM);
        } else if (nameIs(name, "IgnoreAffinityRequests")) {
            serverGroupSetIgnoreAffinityRequests(group, isNotFalse(value));
        } else if (nameIs(name, "PostSizeLimit")) {
            serverGroupSetPostSizeLimit(group, readInt(name, value));
        } else if (nameIs(name, "PostBufferSize")) {
            // The attribute counts kilobytes while the group is given bytes; PostSizeLimit above
            // is passed on unconverted.
            serverGroupSetPostBufferSize(group, kilobytesToBytes(name, readInt(name, value)));
        } else if (nameIs(name, "GetDWLMTable")) {
            serverGroupSetDWLMTable(group, isTrue(value));
        }
    }
    // These two settings come from the configuration, not from the group's tag, and are copied
    // now, so they must be known before the group starts. A null configuration turns both off.
    serverGroupSetFailoverToNext(group, p->config != nullptr && p->config->FailoverToNext != 0);
    serverGroupSetBusyDown(group, p->config != nullptr && p->config->MarkBusyDown != 0);
    return 1;
}

int handleServerGroupEnd(CVConfigParser* p)
{
    // An end tag without a group of its own is a no-op, which also keeps a group already handed
    // over from being added twice.
    if (!p->ownsServerGroup || p->curServerGroup == nullptr) return 1;
    CVServerGroup* group = p->curServerGroup;
    // Servers dropped for an unresolved transport were not added, so a group that lost all its
    // servers that way fails here too.
    if (serverGroupGetNumServers(group) == 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers");
        noteFailure(p, "server group %s has no servers",
                    serverGroupGetName(group) ? serverGroupGetName(group) : "(unnamed)");
        p->status = CV_PARSE_INVALID;
        return 0;
    }
    // Both steps need the complete server list, so they wait for the end tag and run before the
    // configuration takes the group.
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    if (!configAddServerGroup(p->config, group)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    // Cleared only after the add succeeds; on failure the parser still owns the group. The pointer
    // stays set, so ownership is told by the flag.
    p->ownsServerGroup = 0;
    return 1;
}

// Serves both Server and ClusterAddress tags; clusterAddress is remembered in the parser so that
// the end tag can tell which kind it closes. On failure the partly filled server stays owned by
// the parser.
int handleServerStart(CVConfigParser* p, CVList* attributes, bool clusterAddress)
{
    // Inside PrimaryServers or BackupServers a Server only names a server.
    if (!clusterAddress && (p->addingPrimaryServers || p->addingBackupServers)) {
        CVListIterator it = nullptr;
        for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
            if (!nameIs(nvpairGetName(a), "Name")) continue;
            // The group was checked for null by the start handler that set the flag. If both flags
            // are set, the name goes to the primary list.
            int ok = p->addingPrimaryServers ? serverGroupAddPrimaryServerName(p->curServerGroup, nvpairGetValue(a))
                                             : serverGroupAddBackupServerName(p->curServerGroup, nvpairGetValue(a));
            if (!ok) {
                p->status = CV_PARSE_NO_RESOURCES;
                return 0;
            }
        }
        return 1;
    }

    // A new server (or none, for a tag without attributes) becomes current:
    // the end tag acts only on the server this start tag made.
    retireCurrent(p, KIND_SERVER);
    // The mark belongs to one server; left set, it would make the next server vanish at its end
    // tag because of its predecessor's transport.
    p->curServerIsBad = 0;
    p->curServerIsClusterAddr = clusterAddress ? 1 : 0;
    // With no current server, transports inside such a tag are discarded at their own end tags and
    // this element's end tag does nothing.
    if (attributes == nullptr || attributes->head == nullptr) return 1;

    CVServer* server = serverCreate();
    if (server == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curServer = server;
    p->ownsServer = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        int ok = 1;
        if (nameIs(name, "Name")) {
            ok = serverSetName(server, value);
        } else if (nameIs(name, "CloneID")) {
            ok = serverSetCloneID(server, value);
        } else if (nameIs(name, "LoadBalanceWeight")) {
            int weight = readInt(name, value);
            // Tested while still signed, because the cast below would turn -1 into a huge weight.
            // Zero is accepted.
            if (weight < 0) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "cv_config_parser: handleServerStart: %s must be a positive integer: %d", name,
                             weight);
                noteFailure(p, "%s must be 0 or more, not %d", name, weight);
                return 0;
            }
            serverSetWLBMaxWt(server, static_cast<unsigned>(weight));
        } else if (nameIs(name, "WaitForContinue")) {
            serverSetWaitForContinue(server, isTrue(value));
        } else if (nameIs(name, "ExtendedHandshake")) {
            serverSetUseExtendedHandshake(server, isTrue(value));
        } else if (nameIs(name, "ConnectTimeout")) {
            serverSetConnectTimeout(server, readInt(name, value));
        } else if (nameIs(name, "ServerIOTimeout")) {
            serverSetServerIOTimeout(server, readInt(name, value));
        } else if (nameIs(name, "MaxConnections")) {
            serverSetMaxConnectionsCount(server, readInt(name, value));
        }
        if (!ok) {
            p->status = CV_PARSE_NO_RESOURCES;
            return 0;
        }
    }
    return 1;
}

namespace {

// Common part of the Server and ClusterAddress end tags: 1 when the
// current server is this element's own and still belongs to the parser.
bool endActsOnCurrentServer(CVConfigParser* p, bool clusterAddress)
{
    // The pointer alone is not enough: it still points at a server after a group has taken it.
    if (!p->ownsServer || p->curServer == nullptr) return false;
    // The kind is compared before the bad mark, so an end tag of the other kind cannot destroy
    // this server.
    if ((p->curServerIsClusterAddr != 0) != clusterAddress) return false;
    if (p->curServerIsBad) {
        // A transport of this server did not resolve while DNS failures
        // are ignored: the whole server is dropped.
        serverDestroy(p->curServer);
        p->curServer = nullptr;
        p->ownsServer = 0;
        p->curServerIsBad = 0;
        return false;
    }
    return true;
}

}  // namespace

int handleServerEnd(CVConfigParser* p)
{
    if (p->addingPrimaryServers || p->addingBackupServers) {
        // A name-only Server; a bad current server is still dropped.
        if (p->curServerIsBad && p->ownsServer && !p->curServerIsClusterAddr) endActsOnCurrentServer(p, false);
        return 1;
    }
    // False covers no server, the wrong kind and a dropped server. All three count as success, so
    // one unresolvable server does not stop the parse.
    if (!endActsOnCurrentServer(p, false)) return 1;
    // Without a group the server stays with the parser (the add warns).
    if (serverGroupAddServer(p->curServerGroup, p->curServer)) p->ownsServer = 0;
    return 1;
}

int handleClusterAddressEnd(CVConfigParser* p)
{
    if (!endActsOnCurrentServer(p, true)) return 1;
    // Ownership moves only if the group accepts the server; otherwise the parser keeps it and
    // parsing continues.
    if (serverGroupSetClusterAddrServer(p->curServerGroup, p->curServer)) p->ownsServer = 0;
    return 1;
}

int handlePrimaryServersStart(CVConfigParser* p)
{
    // The group is required here because handleServerStart uses it unchecked while the flag is
    // set.
    if (p->curServerGroup == nullptr) {
        noteFailure(p, "PrimaryServers outside a ServerGroup");
        return 0;
    }
    if (!serverGroupStartPrimaryServerNames(p->curServerGroup)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    // Set last, so a failed start leaves Server tags with their normal meaning. Until the end tag
    // clears it, a Server adds a name and creates no object.
    p->addingPrimaryServers = 1;
    return 1;
}

int handlePrimaryServersEnd(CVConfigParser* p)
{
    p->addingPrimaryServers = 0;
    return 1;
}

int handleBackupServersStart(CVConfigParser* p)
{
    if (p->curServerGroup == nullptr) {
        noteFailure(p, "BackupServers outside a ServerGroup");
        return 0;
    }
    if (!serverGroupStartBackupServerNames(p->curServerGroup)) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->addingBackupServers = 1;
    return 1;
}

int handleBackupServersEnd(CVConfigParser* p)
{
    p->addingBackupServers = 0;
    return 1;
}

int handleTransportStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_TRANSPORT);
    CVTransport* transport = transportCreate();
    if (transport == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curTransport = transport;
    p->ownsTransport = 1;
    bool haveTTL = false;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        int ok = 1;
        if (nameIs(name, "Hostname")) {
            ok = transportSetHostname(transport, value);
        } else if (nameIs(name, "Port")) {
            // A port that does not read as 1..65535 would be cut or wrapped
            // into some other port: the configuration must never connect
            // anywhere but where it says.
            int port = readPort(value);
            // A missing value also arrives as 0, hence the null tests in the messages.
            if (port == 0) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "cv_config_parser: handleTransportStart: %s must be a number from 1 to 65535: %s",
                             name, value ? value : "");
                noteFailure(p, "%s must be a number from 1 to 65535, not \"%s\"", name, value ? value : "");
                return 0;
            }
            transportSetPort(transport, port);
        } else if (nameIs(name, "Protocol")) {
            ok = transportSetProtocol(transport, value);
        } else if (nameIs(name, "ConnectionTTL")) {
            transportSetConnectionTTL(transport, readInt(name, value));
            haveTTL = true;
        }
        if (!ok) {
            p->status = CV_PARSE_NO_RESOURCES;
            return 0;
        }
    }
    // The default is for a tag with attributes but no ConnectionTTL; a bare tag keeps what
    // transportCreate set. The flag, not the value, records that one was given, so an explicit 0
    // is not replaced.
    if (attributes != nullptr && attributes->head != nullptr && !haveTTL) transportSetConnectionTTL(transport, 28);
    return 1;
}

int handleTransportEnd(CVConfigParser* p)
{
    if (!p->ownsTransport || p->curTransport == nullptr) return 1;
    CVTransport* transport = p->curTransport;
    // Detached from the parser first, because from here the transport is either taken by the
    // server or destroyed.
    p->curTransport = nullptr;
    p->ownsTransport = 0;

    if (p->curServer == nullptr) {
        // No server to attach to (a Transport outside any Server, or in a
        // Server tag without attributes): the transport is discarded.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_config_parser: handleTransportEnd: No current server for transport %s:%d; transport ignored",
                     transportGetHostname(transport) ? transportGetHostname(transport) : "(null)",
                     transportGetPort(transport));
        transportDestroy(transport);
        return 1;
    }
    // The security settings are read at this moment, so they must be parsed before a transport
    // ends, and the configuration must not be null.
    CVConfig* c = p->config;
    int rc =
        serverAddTransport(p->curServer, transport, configGetSSLEnvirons(c), c->ssl_consolidate, c->ssl_pkcsdriver,
                           c->ssl_pkcspassword, c->strict_security, c->UseUnsecure, c->autoSecurity, c->CertValidate);
    if (rc) return 1;  // the server took the transport (or released a refused secure one)
    // The message is built from the transport, so it has to come before the destroy.
    if (!p->ignoreDNSFailures)
        noteFailure(p, "transport %s:%d of server %s cannot be used (its host name does not resolve)",
                    transportGetHostname(transport) ? transportGetHostname(transport) : "(none)",
                    transportGetPort(transport),
                    serverGetName(p->curServer) ? serverGetName(p->curServer) : "(unnamed)");
    transportDestroy(transport);
    if (p->ignoreDNSFailures) {
        // The server is only marked: further transports of the same element may still need it, and
        // its end tag does the destroying.
        p->curServerIsBad = 1;
        return 1;
    }
    p->status = CV_PARSE_INVALID;
    return 0;
}

// Greatest common divisor, with gcd(0, x) being x. For 12 and 18: one shared halving gives 6 and
// 9, 6 is stripped to 3, 9 shrinks by subtraction and halving to 3 and then 0, and 3 shifted back
// by one is 6.
unsigned gcd(unsigned a, unsigned b)
{
    // Stein's binary algorithm.
    if (a == 0) return b;
    // Zeros must leave before the loops below, since halving zero never yields an odd number.
    if (b == 0) return a;
    int shift = 0;
    while (((a | b) & 1u) == 0) {
        a >>= 1;
        b >>= 1;
        shift++;
    }
    while ((a & 1u) == 0) a >>= 1;
    do {
        while ((b & 1u) == 0) b >>= 1;
        if (a > b) {
            unsigned t = a;
            a = b;
            b = t;
        }
        // Both are odd and b is not the smaller, so the difference is even and cannot wrap; the
        // next round strips its twos.
        b -= a;
    } while (b != 0);
    return a << shift;
}

// Returns at least 1, so callers may divide by the result. Weights 0, 4, 6 give 2, and a list of
// zeros gives 1.
unsigned gcdReduce(const unsigned* weights, int count)
{
    if (weights == nullptr || count <= 0) return 1;
    unsigned firstNonZero = 0;
    for (int i = 0; i < count && firstNonZero == 0; i++) firstNonZero = weights[i];
    if (firstNonZero == 0) return 1;
    unsigned g = 0;
    // A zero weight is replaced by the first non-zero one, which is in the list anyway and so does
    // not change the divisor.
    for (int i = 0; i < count; i++) g = gcd(g, weights[i] == 0 ? firstNonZero : weights[i]);
    return g == 0 ? 1 : g;
}

// Keeps the ratio between weights while making them as small as possible: 20 and 30 become 2 and
// 3, and a zero stays zero.
void normalizeServerGroupWeights(CVServerGroup* group)
{
    int count = serverGroupGetNumServers(group);
    if (count < 2) return;
    unsigned* weights = static_cast<unsigned*>(calloc(static_cast<size_t>(count), sizeof(unsigned)));
    // Not fatal: the configured weights remain, and their ratio is the same.
    if (weights == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_config_parser: normalizeServerGroupWeights: Alloc failure.");
        return;
    }
    int n = 0;
    void* it = nullptr;
    for (CVServer* s = serverGroupGetFirstServer(group, &it); s != nullptr && n < count;
         s = serverGroupGetNextServer(group, &it))
        weights[n++] = serverGetWLBMaxWt(s);
    unsigned g = gcdReduce(weights, n);
    free(weights);
    it = nullptr;
    // A second walk is needed because the divisor is known only after all weights were read.
    for (CVServer* s = serverGroupGetFirstServer(group, &it); s != nullptr; s = serverGroupGetNextServer(group, &it))
        serverSetWLBMaxWt(s, serverGetWLBMaxWt(s) / g);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_config_parser: normalizeServerGroupWeights: Weights for %s reduced by %d.",
                 serverGroupGetName(group) ? serverGroupGetName(group) : "(null)", static_cast<int>(g));
}

void ensureLoneServerFailover(CVServerGroup* group)
{
    // Counts servers actually added, so a group of two that lost one to a DNS failure is treated
    // as having a lone server.
    if (serverGroupGetNumServers(group) != 1) return;
    void* it = nullptr;
    serverAlwaysUp(serverGroupGetFirstServer(group, &it), 1);
}

}  // namespace cvparser
