// cv_config_generation: configuration file location, loading, change
// detection and the swap of generations.
#include "cv_config_generation.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_esi.h"
#include "cv_log.h"
#include "cv_reqmetrics.h"
#include "cv_rc.h"
#include "cv_request_info.h"
#include "cv_stats.h"
#include "lib_sched.h"

CVConfig* cvConfig = nullptr;
DVMutex* configMutex = nullptr;
char* configFilename = nullptr;
time_t configLastModTime = 0;
std::atomic<CVRequestHandler> requestHandler {nullptr};
std::atomic<int> currentArmEnabled {0};
void (*corvidConfigDestroyHook)(CVConfig* config) = nullptr;

namespace {

// configLastModTime and a generation's nextStatTime are read by request
// threads without the mutex; access them atomically so that a concurrent
// reload or check never tears a value.
time_t loadLastModTime() { return __atomic_load_n(&configLastModTime, __ATOMIC_ACQUIRE); }
void storeLastModTime(time_t t) { __atomic_store_n(&configLastModTime, t, __ATOMIC_RELEASE); }

// Serialises reloads: the parse, the process-wide values written while a
// file is parsed, and the writes of cvConfig (which also take configMutex).
std::mutex reloadMutex;

// Requests take a generation without a lock: the current one is read
// from cvConfig and counted in its calling thread's shard of the
// generation's counts (in referenceCount for a generation without shards).
// A thread between the two steps is counted here, in its shard, so that a
// reload that has just replaced cvConfig can wait until no request can
// still be counting itself into the generation it replaced; from then on
// that generation's counts only go down.  A thread that drops a reference
// to a sharded generation is counted here too until its last look at the
// generation, so that whoever destroys it waits for those looks first.
struct alignas(64) BusyShard {
    std::atomic<int> n {0};
};
BusyShard configBusy[kConfigRefShards];

// The calling thread's shard, dealt in turn at its first request; static
// TLS, as it is read on every one.
std::atomic<unsigned> nextRefShard {0};
__attribute__((tls_model("initial-exec"))) thread_local int refShard = -1;

int myRefShard()
{
    if (refShard < 0)
        refShard = static_cast<int>(nextRefShard.fetch_add(1, std::memory_order_relaxed) % kConfigRefShards);
    return refShard;
}

CVConfig* loadCurrent() { return __atomic_load_n(&cvConfig, __ATOMIC_SEQ_CST); }

// Waits out the threads that may have read the previous cvConfig and not
// yet counted themselves in, or still look at a generation they have
// just dropped: a few instructions each.
void drainBusy()
{
    for (BusyShard& shard : configBusy)
        for (int spins = 0; shard.n.load(std::memory_order_seq_cst) != 0; ++spins)
            if (spins >= 64) sched_yield();
}

// The current generation's referenceCount carries this mark besides the
// requests' references; the reload that replaces it takes the mark off.
// Whichever change of the count (a release, or the mark's removal) leaves
// it at zero destroys the generation: that happens exactly once, and,
// every change being a read-modify-write of the one count, after every
// other thread's last use of the generation.  A sharded generation has no
// single count: whoever finds it unmarked and without references claims
// it, and destroys it once the busy threads are through.
constexpr int kCurrentMark = 1 << 30;

void destroyGeneration(CVConfig* config)
{
    if (corvidConfigDestroyHook) corvidConfigDestroyHook(config);
    configDestroy(config, 1);
}

// The references to a sharded generation, read once it is dead: the
// shards first, referenceCount last.  Past the drain the shards only go
// down; referenceCount may still go up, by a copy of a reference that its
// holder drops after the copy, so reading it last never misses the copy
// of a drop already seen.  *marked: the reload that replaced the
// generation has not yet taken its mark off (it counts again after).
int shardedReferences(const CVConfig* config, bool* marked)
{
    int n = 0;
    for (const CVConfigRefShard& s : config->refs->shard) n += s.count.load(std::memory_order_seq_cst);
    const int count = __atomic_load_n(&config->referenceCount, __ATOMIC_SEQ_CST);
    *marked = (count & kCurrentMark) != 0;
    return n + (count & ~kCurrentMark);
}

// Whoever sees a dead sharded generation without references destroys it;
// of the threads that may see that at once, the first one alone.
bool claimDestruction(CVConfig* config) { return config->refs->destroying.exchange(1) == 0; }

}  // namespace

int corvidGetConfigFilename(char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    std::string path;
    try {
        const char* file = getenv("CAS_PLUGIN_CONFIG_FILE");
        const char* home = getenv("CAS_HOME");
        if (file && *file) {
            path = file;
        } else if (home && *home) {
            path = std::string(home) + CV_CONFIG_FILE_SUFFIX;
        } else {
            path = std::string(CV_DEFAULT_INSTALL_ROOT) + CV_CONFIG_FILE_SUFFIX;
        }
    } catch (...) {
        return 0;
    }
    const size_t needed = path.size() + 1;
    if (needed > static_cast<size_t>(size)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidGetConfigFilename: Config file path too long: %d for confFile: %d",
                     static_cast<int>(needed), size);
        return 0;
    }
    memcpy(buffer, path.c_str(), needed);
    struct stat st;
    if (stat(buffer, &st) != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            logError(cvLog, "cv_common: corvidInit: Failed to stat file %s. ", buffer);
            logError(cvLog, "   If the plugin-cfg.xml file is not located at %s", buffer);
            logError(cvLog,
                     "   set the CAS_PLUGIN_CONFIG_FILE environment variable to the correct plugin-cfg.xml file");
        }
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

int corvidUpdateConfig()
{
    // The whole reload is serialised by reloadMutex; configMutex is taken
    // only to look at and to swap the current generation, so requests
    // starting meanwhile never wait for a parse (with its file reads and
    // name resolution).
    std::lock_guard<std::mutex> reload(reloadMutex);
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: begin updating configuration");
    const char* name = configFilename ? configFilename : "(null)";
    struct stat st;
    if (!configFilename || stat(configFilename, &st) != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidUpdateConfig: Failed to stat plugin config file: %s", name);
        fprintf(stderr, "cv_common: corvidUpdateConfig: Failed to stat plugin config file: %s\n", name);
        fflush(stderr);
        statsConfigLoad(0, time(nullptr));
        return CV_RC_INTERNAL_ERROR;
    }
    const time_t mtime = st.st_mtime;
    const bool loaded = loadCurrent() != nullptr;
    if (mtime == loadLastModTime() && loaded) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: plug-in config not modified");
        return CV_RC_OK;
    }
    if (mtime != loadLastModTime()) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: Setting the last mod time");
        // Recorded before parsing: a file that fails to parse is not
        // parsed again until it changes again.
        storeLastModTime(mtime);
    }

    CVConfigParser* parser = configParserCreate(configFilename);
    if (!parser) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidUpdateConfig: Failed to create the parser object for %s", name);
        fprintf(stderr, "cv_common: corvidUpdateConfig: Failed parsing the plugin config file for %s\n", name);
        fflush(stderr);
        statsConfigLoad(0, time(nullptr));
        return CV_RC_INTERNAL_ERROR;
    }

    CVConfig* config = nullptr;
    int rc = CV_RC_OK;
    std::string reason;
    if (configParserParse(parser)) {
        config = configParserGetConfig(parser);
        // A file without a Config element parses but yields nothing to
        // serve: treat it as invalid and keep the current generation.
        if (!config) {
            rc = CV_RC_NOT_FOUND;
            configParserDestroy(parser, 1);
        } else {
            configParserDestroy(parser, 0);
        }
    } else {
        rc = configParserGetStatus(parser);
        // A failed parse is never reported as success.
        if (rc == CV_RC_OK) rc = CV_RC_NOT_FOUND;
        try {
            reason = configParserGetError(parser);
        } catch (...) {
            reason.clear();
        }
        configParserDestroy(parser, 1);
    }
    if (!config) {
        // One report on the console (standard error) and in the log, with
        // the reason after the colon.
        const char* why = reason.empty() ? "invalid configuration" : reason.c_str();
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_common: corvidUpdateConfig: Failed parsing plugin config file: %s", why);
        fprintf(stderr, "cv_common: corvidUpdateConfig: Failed parsing the plugin config file: %s\n", why);
        fflush(stderr);
        statsConfigLoad(0, time(nullptr));
        return rc;
    }

    // Requests count their references to a generation published here in
    // shards (without the memory they all count in referenceCount).
    config->refs = new (std::nothrow) CVConfigRefs;

    // The new generation is published in one step: a request gets either
    // the old generation or the new one, fully built.
    {
        DVMutexGuard guard(configMutex);
        statsAttachConfig(config);
        statsConfigLoad(1, time(nullptr));
        CVConfig* old = loadCurrent();
        if (old) config->generation = old->generation + 1;
        __atomic_fetch_or(&config->referenceCount, kCurrentMark, __ATOMIC_SEQ_CST);
        __atomic_store_n(&cvConfig, config, __ATOMIC_SEQ_CST);
        currentArmEnabled.store(reqMetricsIsArmEnabled(configGetReqMetrics(config)), std::memory_order_release);
        if (old) {
            drainBusy();
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidUpdateConfig: Setting old config (generation %d) to dead",
                         old->generation);
            configSetDead(old, 1);
            // Without its mark a sharded generation may be destroyed by a
            // release at any moment: this thread counts as busy until its
            // last look at it.
            const bool sharded = old->refs != nullptr;
            std::atomic<int>& busy = configBusy[myRefShard()].n;
            if (sharded) busy.fetch_add(1, std::memory_order_seq_cst);
            int held = __atomic_fetch_and(&old->referenceCount, ~kCurrentMark, __ATOMIC_SEQ_CST) & ~kCurrentMark;
            if (sharded) {
                bool marked = false;
                held = shardedReferences(old, &marked);
                if (held == 0 && !claimDestruction(old)) held = -1;  // a release destroys it
                busy.fetch_sub(1, std::memory_order_seq_cst);
            }
            if (held == 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: Destroying old config");
                if (sharded) drainBusy();
                destroyGeneration(old);
            }
        }

        // The ESI processor is initialised (or cleaned, when disabled) from the
        // new generation's properties; its handler serves the requests while it
        // is enabled, the core's own otherwise.
        if (config->properties) {
            CVRequestHandler esiHandler = esiInitialize(config, cvLog->level);
            requestHandler.store(esiHandler ? esiHandler : corvidRequestHandler, std::memory_order_release);
        }
    }

    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: Updated configuration");
    return CV_RC_OK;
}

int corvidReloadConfig()
{
    return schedRunBlocking([](void*) { return corvidUpdateConfig(); }, nullptr);
}

int corvidCheckConfig(CVRequestInfo* reqInfo, CVConfig* config)
{
    if (!config) return 0;
    if (config->refreshInterval == -1) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common:corvidCheckConfig: Config refresh disabled");
        return 0;
    }
    time_t now = reqInfo ? reqInfo->time : 0;
    if (now == 0) now = time(nullptr);
    const time_t next = __atomic_load_n(&config->nextStatTime, __ATOMIC_RELAXED);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidCheckConfig: Current time is %d, next stat time is %d", static_cast<int>(now),
                 static_cast<int>(next));
    if (now <= next) return 0;

    struct stat st;
    const time_t lastMod = loadLastModTime();
    if (!configFilename || stat(configFilename, &st) != 0) {
        // The file cannot be examined: keep serving the current generation
        // and look again one interval later.
        __atomic_store_n(&config->nextStatTime, now + config->refreshInterval, __ATOMIC_RELAXED);
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: corvidCheckConfig: Latest config time is %d, lastModTime is %d",
                 static_cast<int>(st.st_mtime), static_cast<int>(lastMod));
    if (st.st_mtime != lastMod) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidConfigCheckConfig: New config detected");
        return 1;
    }
    __atomic_store_n(&config->nextStatTime, now + config->refreshInterval, __ATOMIC_RELAXED);
    return 0;
}

CVConfig* corvidGetConfig()
{
    const int shard = myRefShard();
    std::atomic<int>& busy = configBusy[shard].n;
    busy.fetch_add(1, std::memory_order_seq_cst);
    CVConfig* config = loadCurrent();
    if (config) {
        if (config->refs)
            config->refs->shard[shard].count.fetch_add(1, std::memory_order_seq_cst);
        else
            __atomic_fetch_add(&config->referenceCount, 1, __ATOMIC_SEQ_CST);
    }
    busy.fetch_sub(1, std::memory_order_seq_cst);
    return config;
}

int corvidReleaseConfig(CVConfig* config)
{
    if (!config) return 1;
    if (config->refs) {
        const int shard = myRefShard();
        std::atomic<int>& busy = configBusy[shard].n;
        busy.fetch_add(1, std::memory_order_seq_cst);
        // The drop first, then the look at the dead flag: a reload that
        // sets the flag after the drop counts without this reference.
        config->refs->shard[shard].count.fetch_sub(1, std::memory_order_seq_cst);
        bool destroy = false;
        if (configIsDead(config)) {
            bool marked = false;
            const int held = shardedReferences(config, &marked);
            if (!marked) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Dead config detected");
                destroy = held == 0 && claimDestruction(config);
            }
        }
        busy.fetch_sub(1, std::memory_order_seq_cst);
        if (destroy) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Destroying config");
            drainBusy();
            destroyGeneration(config);
        }
        return 1;
    }
    // Never below zero: an unbalanced release must not take a reference
    // another request holds, nor the current generation's mark.
    int count = __atomic_load_n(&config->referenceCount, __ATOMIC_RELAXED);
    while ((count & ~kCurrentMark) > 0 &&
           !__atomic_compare_exchange_n(&config->referenceCount, &count, count - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) { }
    if ((count & ~kCurrentMark) == 0) return 1;
    // Past the count's change the generation is this thread's to look at
    // only when that was its last reference: what is known of it here comes
    // from the count (without the mark, it has been replaced).  A generation
    // made current other than by a reload carries no mark: at its last
    // release its dead flag tells, as nobody else can free it then.
    if ((count & kCurrentMark) != 0 || (count == 1 && !configIsDead(config))) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Dead config detected");
    if (count == 1) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Destroying config");
        destroyGeneration(config);
    }
    return 1;
}
