// esi: initialisation, clean-up and the request handler of the ESI
// processor.
#include "esi.h"

#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUrl.h"
#include "esiUtil.h"

namespace {

// The core's result code for a client that can no longer be written to:
// not an ESI failure.
constexpr int kClientError = 7;

}  // namespace

int esiInit(const char* deviceName, int maxIncludeDepth, int maxCacheSize, int enableInvalidationMonitor, int logLevel,
            int enableToPassCookies, ESI_CallBacks* cb, int esiCacheidFull)
{
    int rc = esiUtilInit(deviceName, maxIncludeDepth, logLevel, cb);
    if (rc != 0) return rc;
    esiDebug("ESI: esiInit: initializing ...");
    if ((rc = esiRulesInit()) != 0) return rc;
    if ((rc = esiResponseInit(maxCacheSize, enableToPassCookies)) != 0) return rc;
    if ((rc = esiMonitorInit(enableInvalidationMonitor)) != 0) return rc;
    esiTrace("ESI:  esiInit->esiCacheidFull");
    if ((rc = esiCacheidUrlFullInit(esiCacheidFull)) != 0) return rc;
    esiDebug("ESI: esiInit: successful initialization");
    return 0;
}

void esiClean()
{
    esiDebug("ESI: esiClean: stopping invalidators and cleaning cache");
    esiMonitorClean();
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}

namespace {

// A request with its state record, for every answer the plain path does
// not serve.  Out of line: the plain path pays for none of it.
__attribute__((noinline)) int handleWithState(void* cbArg)
{
    ESI_Request* request = esiRequestCreate(cbArg);
    if (!request) {
        esiError("ESI: esiHandleRequest: failed to create request");
        return -1;
    }
    int rc = 0;
    if (!esiResponseGet(request, 0, 0, &rc)) {
        esiDebug("ESI: esiHandleRequest: failed to get response");
        esiRequestDestroy(request);
        return rc != 0 ? rc : -1;
    }
    rc = esiResponseWrite(request);
    if (rc != 0) {
        if (rc != kClientError) esiError("ESI: esiHandleRequest: failed to write response");
        esiRequestDestroy(request);
        return rc;
    }
    esiRequestDestroy(request);
    esiDebug("ESI: esiHandleRequest: success");
    return 0;
}

}  // namespace

int esiHandleRequest(void* cbArg)
{
    esiDebug("ESI: esiHandleRequest");
    int plain = 0;
    if (esiResponseServePlain(cbArg, &plain)) return plain;
    return handleWithState(cbArg);
}
