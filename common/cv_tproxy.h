// cv_tproxy: trusted proxies.  With TrustedProxyEnable on, a request is
// accepted only when it comes directly from one of the proxies of the
// configuration's trusted-proxy group.
//
// A proxy is trusted by address only: its configured name is resolved
// once, when the configuration is loaded, and every address it resolves
// to is kept.  A request matches when the client's address equals one of
// them.  The client's reverse-DNS host name is never enough on its own,
// since whoever controls the reverse zone of their own address controls
// that name.  Read-only after the configuration is built.
#pragma once

#include "cv_list.h"

struct CVRequest;

struct CVTproxy {
    char* hostname;         // owned; the configured name, IPv6 brackets removed
    char* proxyAddress;     // owned; numeric text of the first resolved address
    char** proxyAddresses;  // owned; numeric text of every resolved address
    int numProxyAddresses;
};

struct CVTproxyGroup {
    CVList* tproxies;  // owned CVTproxy
};

CVTproxy* tproxyCreate();
// 1 when the name was stored and resolved, else 0.
int tproxySetHostname(CVTproxy* tproxy, const char* name);
const char* tproxyGetHostname(const CVTproxy* tproxy);
const char* tproxyGetAddress(const CVTproxy* tproxy);
int tproxyGetAddressCount(const CVTproxy* tproxy);
const char* tproxyGetAddressAt(const CVTproxy* tproxy, int index);
// 1 when addr (numeric text) is one of the proxy's resolved addresses.
int tproxyHasAddress(const CVTproxy* tproxy, const char* addr);
int tproxyDestroy(CVTproxy* tproxy);

CVTproxyGroup* tproxyGroupCreate();
int tproxyGroupAddTproxy(CVTproxyGroup* group, CVTproxy* tproxy);
CVTproxy* tproxyGroupGetFirstTproxy(CVTproxyGroup* group, void** iterator);
CVTproxy* tproxyGroupGetNextTproxy(CVTproxyGroup* group, void** iterator);
int tproxyGroupDestroy(CVTproxyGroup* group);

// 0 when the request came from a trusted proxy of its configuration,
// else CV_RC_UNTRUSTED_PROXY (12).
int checkIfRequestIsFromTrustedProxy(CVRequest* request);
