// tundra5_arm: the ARM work of the filter's events: the process's
// registration (at start-up, or by the first request once a configuration
// switches ARM on), the transaction started when the raw request arrives
// (continuing the client's "arm_correlator"), the header that passes this
// transaction's correlator to the back end, and the stop with the
// response status when the request ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "cv_arm.h"
#include "cv_log.h"
#include "cv_request_info.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "tundra5_plugin.h"

namespace {

// The process's registration; created once (at start-up, or by the first
// request that needs it) and destroyed at shut-down.
std::atomic<armInitArgs_t*> armTundraInitArgs {nullptr};
std::mutex armTundraInitMutex;

armInitArgs_t* createInitArgs()
{
    armInitArgs_t* a = armCreate();
    if (a == nullptr) return nullptr;
    char id[16];
    snprintf(id, sizeof id, "%.10d", armGetPID());
    a->instanceName = strdup(TUNDRA_WEBSERVER_NAME);
    a->instanceID = strdup(id);
    _armInitialize(a);
    return a;
}

char* poolCopy(DVMemPool* pool, TSFilterContext* ctx, const char* name)
{
    char buffer[1024];
    if (!tsapi_extract(ctx, name, buffer, sizeof buffer)) return nullptr;
    return mpoolStrdup(pool, buffer);
}

}  // namespace

bool tundraArmEnabled() { return isArmEnabled() != 0; }

armInitArgs_t* tundraArmInitArgs()
{
    armInitArgs_t* a = armTundraInitArgs.load(std::memory_order_acquire);
    if (a != nullptr) return a;
    std::lock_guard<std::mutex> guard(armTundraInitMutex);
    a = armTundraInitArgs.load(std::memory_order_relaxed);
    if (a == nullptr) {
        a = createInitArgs();
        armTundraInitArgs.store(a, std::memory_order_release);
    }
    return a;
}

void arm_TundraInit()
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "tundra_plugin: arm_TundraInit pid= %08X", static_cast<unsigned int>(getpid()));
    if (!tundraArmEnabled() || armTundraInitArgs.load(std::memory_order_acquire) != nullptr) return;
    tundraArmInitArgs();
}

void arm_TundraTerminate()
{
    armInitArgs_t* a = armTundraInitArgs.exchange(nullptr);
    if (a == nullptr) return;
    _armUnInitialize(a);
    armDestroy(a);
}

void tundra_armStart(CVRequestInfo* reqInfo, TSFilterRawRequest* eventData)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "tundra_plugin: tundra_armStart");
    auto* ts = static_cast<TSRequestInfo*>(reqInfo->cbArg);
    TSFilterContext* ctx = ts->fContext;
    DVMemPool* pool = reqInfo->pool;
    CVExtendedRequestInfo* ext = &reqInfo->extReqInfo;
    ext->protocol = const_cast<char*>(ts->fRequest.version);
    ext->remoteAddr = poolCopy(pool, ctx, "REMOTE_ADDR");
    ext->remoteUser = poolCopy(pool, ctx, "REMOTE_USER");
    // The host name of the request is the same server variable; it is
    // asked again only when it did not fit the request's buffer.
    ext->serverName = reqInfo->hostname != nullptr ? reqInfo->hostname : poolCopy(pool, ctx, "SERVER_NAME");
    char https[16];
    tsapi_extract(ctx, "HTTPS", https, sizeof https);
    ext->scheme = const_cast<char*>(strcmp(https, "ON") == 0 ? "HTTPS" : "HTTP");

    // At most 1025 characters: a longer value is not a correlator.
    char incoming[CV_ARM_CORR_STRING_SIZE + 1];
    incoming[0] = '\0';
    unsigned int err = 0;
    const bool found = eventData->GetHeader != nullptr &&
        eventData->GetHeader(ctx, CV_ARM_CORRELATOR_HEADER, incoming, sizeof incoming, &err) >= 1 &&
        incoming[0] != '\0';
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        if (found) {
            char esc[CV_ARM_CORR_STRING_SIZE + 64];
            logDebug(cvLog, "tundra_plugin: tundra_armStart: incoming arm_correlator header found. arm_correlator : %s",
                     logEscape(esc, sizeof esc, incoming));
        } else {
            logDebug(cvLog, "tundra_plugin: tundra_armStart: incoming arm_correlator header not found");
        }
    }
    armStart(reqInfo, found ? incoming : nullptr);

    auto* r = static_cast<armReqArgs_t*>(reqInfo->armArg);
    if (r == nullptr || !r->tranStarted || r->curCorrString[0] == '\0') return;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "tundra_plugin: tundra_armStart: Adding header arm_correlator : %s", r->curCorrString);
    if (eventData->SetHeader != nullptr &&
        !eventData->SetHeader(ctx, CV_ARM_CORRELATOR_HEADER, r->curCorrString, &err) && CV_LOG_ON(CV_LOG_WARN))
        logWarn(cvLog, "tundra_plugin: tundra_armStart: setting the arm_correlator header failed, error %u", err);
}
