// cv_tproxy: trusted proxies and the check of a request's sender.
#include "cv_tproxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cv_config.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "cv_request.h"

namespace {

// Adapts tproxyDestroy to the untyped callback a list expects. tproxyGroupCreate registers it,
// which is what makes a group's list the owner of its proxies.
int destroyTproxy(void* tproxy) { return tproxyDestroy(static_cast<CVTproxy*>(tproxy)); }

// Frees the address array and its strings, then the separate copy in proxyAddress. The fields are
// reset as well as freed because the proxy may live on: tproxySetHostname calls this before a new
// lookup, and a count of 0 with null pointers makes tproxyHasAddress match nothing in the
// meantime.
void freeAddresses(CVTproxy* tproxy)
{
    for (int i = 0; i < tproxy->numProxyAddresses; i++) free(tproxy->proxyAddresses[i]);
    free(tproxy->proxyAddresses);
    tproxy->proxyAddresses = nullptr;
    tproxy->numProxyAddresses = 0;
    free(tproxy->proxyAddress);
    tproxy->proxyAddress = nullptr;
}

// Numeric text of one resolved address; 0 when it cannot be converted.
int addressText(const struct addrinfo* ai, char* buf, size_t size)
{
    // ai_addr points to a generic socket address, so the family decides which structure it is read
    // as. A family other than IPv4 or IPv6 yields 0, and the caller skips that entry.
    if (ai->ai_family == AF_INET) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
        return inet_ntop(AF_INET, &sin->sin_addr, buf, (socklen_t)size) != nullptr;
    }
    if (ai->ai_family == AF_INET6) {
        const struct sockaddr_in6* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr);
        return inet_ntop(AF_INET6, &sin6->sin6_addr, buf, (socklen_t)size) != nullptr;
    }
    return 0;
}

}  // namespace

// The zeroed allocation is a valid empty proxy: no name, no addresses, a count of 0. It can be
// searched or destroyed before tproxySetHostname is called, and it matches no sender until a
// lookup has succeeded.
CVTproxy* tproxyCreate()
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_trusted_proxy: tproxyCreate: Creating trusted proxy server");
    CVTproxy* tproxy = static_cast<CVTproxy*>(calloc(1, sizeof(CVTproxy)));
    if (tproxy == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
        return nullptr;
    }
    return tproxy;
}

// Stores the name, resolves it and replaces the address list. A malformed name or a failed copy
// leaves the earlier name and addresses untouched. A failure after that leaves the new name with
// no addresses, so the proxy then matches no request instead of still matching by its old
// addresses.
int tproxySetHostname(CVTproxy* tproxy, const char* name)
{
    if (tproxy == nullptr) return 0;
    if (name == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_trusted_proxy: tproxySetHostname: hostname is NULL");
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_trusted_proxy: tproxySetHostname: setting proxy server hostname |%s|", name);

    char* host = nullptr;
    // A name in brackets is an IPv6 literal, and getaddrinfo wants it without them. Text after the
    // closing bracket is dropped: "[abc]:80" has its bracket at index 4, so 4 - 1 = 3 characters
    // are copied, giving "abc".
    if (name[0] == '[') {
        const char* close = strchr(name + 1, ']');
        if (close == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", name);
            return 0;
        }
        host = strndup(name + 1, (size_t)(close - (name + 1)));
    } else {
        host = strdup(name);
    }
    if (host == nullptr) return 0;
    // The old name is released only now that its replacement exists, and the old addresses go with
    // it because they belong to that name.
    free(tproxy->hostname);
    tproxy->hostname = host;
    freeAddresses(tproxy);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Both IPv4 and IPv6 results are wanted, since a proxy may connect over either. Fixing the
    // socket type keeps the resolver from listing each address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        if (result != nullptr) freeaddrinfo(result);
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d", name, rc);
        return 0;
    }

    // Keep every address the name resolves to (without repeats), in
    // resolver order; the first one is the proxy's reported address.
    int count = 0;
    // The number of results is an upper bound for the array, as repeats and unconvertible entries
    // are skipped below. For results A, B, A the array has 3 slots, of which 2 are used, and
    // numProxyAddresses becomes 2.
    for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) count++;
    char** addresses = static_cast<char**>(calloc((size_t)count, sizeof(char*)));
    if (addresses == nullptr) {
        freeaddrinfo(result);
        return 0;
    }
    int kept = 0;
    for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (!addressText(ai, text, sizeof text)) continue;
        bool seen = false;
        for (int i = 0; i < kept && !seen; i++) seen = strcmp(addresses[i], text) == 0;
        if (seen) continue;
        addresses[kept] = strdup(text);
        // When memory runs out, the addresses copied so far are still used; kept counts complete
        // entries only.
        if (addresses[kept] == nullptr) break;
        kept++;
    }
    freeaddrinfo(result);
    if (kept == 0) {
        for (int i = 0; i < kept; i++) free(addresses[i]);
        free(addresses);
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, error=%d",
                     name, errno);
        return 0;
    }
    tproxy->proxyAddresses = addresses;
    tproxy->numProxyAddresses = kept;
    // The first address is copied, not aliased, because freeAddresses frees proxyAddress apart
    // from the array entries.
    tproxy->proxyAddress = strdup(addresses[0]);
    if (tproxy->proxyAddress == nullptr) {
        freeAddresses(tproxy);
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]", name,
                 tproxy->proxyAddress);
    return 1;
}

// These accessors accept a null proxy. The strings they return still belong to the proxy and
// become invalid when tproxySetHostname replaces them or the proxy is destroyed.
const char* tproxyGetHostname(const CVTproxy* tproxy) { return tproxy ? tproxy->hostname : nullptr; }
const char* tproxyGetAddress(const CVTproxy* tproxy) { return tproxy ? tproxy->proxyAddress : nullptr; }
int tproxyGetAddressCount(const CVTproxy* tproxy) { return tproxy ? tproxy->numProxyAddresses : 0; }

// Valid indexes run from 0 to the count minus 1; with 2 addresses, index 2 gives null.
const char* tproxyGetAddressAt(const CVTproxy* tproxy, int index)
{
    if (tproxy == nullptr || index < 0 || index >= tproxy->numProxyAddresses) return nullptr;
    return tproxy->proxyAddresses[index];
}

// The comparison is of text, not of binary addresses, so addr must be spelled the way inet_ntop
// writes it. An IPv6 address written with leading zeros, for instance, does not match.
int tproxyHasAddress(const CVTproxy* tproxy, const char* addr)
{
    if (tproxy == nullptr || addr == nullptr) return 0;
    for (int i = 0; i < tproxy->numProxyAddresses; i++)
        if (strcmp(tproxy->proxyAddresses[i], addr) == 0) return 1;
    return 0;
}

// Destroying null counts as success. The name is logged before it is freed, and the proxy must
// already be out of any group, since the group's list would destroy it again.
int tproxyDestroy(CVTproxy* tproxy)
{
    if (tproxy == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_trusted_proxy: tproxyDestroy: Destroying tproxy : |%s|",
                 tproxy->hostname ? tproxy->hostname : "(null)");
    freeAddresses(tproxy);
    free(tproxy->hostname);
    free(tproxy);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_trusted_proxy: tproxyDestroy: Destroyed trusted proxy.");
    return 1;
}

CVTproxyGroup* tproxyGroupCreate()
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_trusted_proxy_group: tproxyGroupCreate: Creating trusted proxy group");
    CVTproxyGroup* group = static_cast<CVTproxyGroup*>(calloc(1, sizeof(CVTproxyGroup)));
    if (group != nullptr) group->tproxies = listCreate();
    // Both allocation failures share this path; free accepts the null group.
    if (group == nullptr || group->tproxies == nullptr) {
        free(group);
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
        return nullptr;
    }
    listSetDestroyFunc(group->tproxies, destroyTproxy);
    return group;
}

// After a successful add the group owns the proxy and destroys it in tproxyGroupDestroy, so the
// caller must not free it.
int tproxyGroupAddTproxy(CVTproxyGroup* group, CVTproxy* tproxy)
{
    if (group == nullptr || tproxy == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_trusted_proxy_group: tproxyGroupAddTproxy: Adding the tproxy |%s|",
                 tproxy->hostname ? tproxy->hostname : "(null)");
    return listAdd(group->tproxies, tproxy);
}

// Starts a walk over the group. The position is kept in the caller's variable, not in the group,
// so several requests can walk the same group at once. The local iterator is there because the
// list wants its own iterator type and not a void pointer.
CVTproxy* tproxyGroupGetFirstTproxy(CVTproxyGroup* group, void** iterator)
{
    if (group == nullptr || iterator == nullptr) return nullptr;
    CVListIterator it = nullptr;
    void* object = listGetHead(group->tproxies, &it);
    *iterator = it;
    return static_cast<CVTproxy*>(object);
}

// Continues from the position that the previous call stored; a null position ends the walk.
CVTproxy* tproxyGroupGetNextTproxy(CVTproxyGroup* group, void** iterator)
{
    if (group == nullptr || iterator == nullptr || *iterator == nullptr) return nullptr;
    CVListIterator it = static_cast<CVListIterator>(*iterator);
    void* object = listGetNext(group->tproxies, &it);
    *iterator = it;
    return static_cast<CVTproxy*>(object);
}

int tproxyGroupDestroy(CVTproxyGroup* group)
{
    if (group == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_trusted_proxy_group: tproxyGroupDestroy: Destroying tproxy group");
    listDestroy(group->tproxies);
    free(group);
    return 1;
}

// Every outcome except an address match returns CV_RC_UNTRUSTED_PROXY, so missing request data or
// configuration refuses the request. If a proxy resolved to two addresses, a request from either
// one passes.
int checkIfRequestIsFromTrustedProxy(CVRequest* request)
{
    if (request == nullptr || request->reqInfo == nullptr) return CV_RC_UNTRUSTED_PROXY;
    const CVExtendedRequestInfo* ext = &request->reqInfo->extReqInfo;
    const char* remoteAddr = ext->remoteAddr;
    const char* remoteHost = ext->remoteHost;
    if (remoteAddr == nullptr && remoteHost == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(
                cvLog,
                "cv_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected");
        return CV_RC_UNTRUSTED_PROXY;
    }
    // A request without a configuration is treated like a configuration without a group.
    CVTproxyGroup* group = request->config ? configGetTproxyGroup(request->config) : nullptr;
    if (group == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted Proxy Group is "
                     "defined in plug-in configuration file, but TrustedProxyEnable parameter is set to TRUE. To "
                     "resolve, set TrustedProxyEnable= FALSE or define Trusted proxy list");
        return CV_RC_UNTRUSTED_PROXY;
    }
    // The sender is trusted by its address only; a host name reported for
    // the connection comes from reverse DNS, which the sender may control.
    if (remoteAddr == nullptr) return CV_RC_UNTRUSTED_PROXY;
    void* it = nullptr;
    for (CVTproxy* p = tproxyGroupGetFirstTproxy(group, &it); p != nullptr; p = tproxyGroupGetNextTproxy(group, &it)) {
        if (tproxyHasAddress(p, remoteAddr)) {
            // The host name plays no part in the decision and is used only for this log line,
            // escaped because its content comes from outside. The buffer is filled only when the
            // detail level is on.
            if (CV_LOG_ON(CV_LOG_DETAIL)) {
                char esc[512];
                logDetail(cvLog,
                          "cv_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |%s|",
                          logEscape(esc, sizeof esc, remoteHost));
            }
            return CV_RC_OK;
        }
    }
    return CV_RC_UNTRUSTED_PROXY;
}
