// cv_config_generation: configuration file location, loading, change
// detection and the swap of generations.
#include "cv_config_generation.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

void destroyGeneration(CVConfig* config)
{
    if (corvidConfigDestroyHook) corvidConfigDestroyHook(config);
    configDestroy(config, 1);
}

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
    bool loaded;
    {
        DVMutexGuard guard(configMutex);
        loaded = cvConfig != nullptr;
    }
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

    // The new generation is published in one step: a request gets either
    // the old generation or the new one, fully built.
    {
        DVMutexGuard guard(configMutex);
        statsAttachConfig(config);
        statsConfigLoad(1, time(nullptr));
        CVConfig* old = cvConfig;
        cvConfig = config;
        currentArmEnabled.store(reqMetricsIsArmEnabled(configGetReqMetrics(config)), std::memory_order_release);
        if (old) {
            config->generation = old->generation + 1;
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_common: corvidUpdateConfig: Setting old config (generation %d) to dead",
                         old->generation);
            configSetDead(old, 1);
            if (configGetReferenceCount(old) == 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidUpdateConfig: Destroying old config");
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
    DVMutexGuard guard(configMutex);
    CVConfig* config = cvConfig;
    if (config) configIncReferenceCount(config);
    return config;
}

int corvidReleaseConfig(CVConfig* config)
{
    if (!config) return 1;
    bool destroy = false;
    {
        DVMutexGuard guard(configMutex);
        // Never below zero: an unbalanced release must not destroy a
        // generation twice.
        if (configGetReferenceCount(config) > 0) configDecReferenceCount(config);
        if (configIsDead(config)) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Dead config detected");
            if (configGetReferenceCount(config) == 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_common: corvidReleaseConfig: Destroying config");
                destroy = true;
            }
        }
    }
    // Dead and unreferenced: no other thread can reach it any more, so it
    // is freed outside the lock and requests starting meanwhile do not wait.
    if (destroy) destroyGeneration(config);
    return 1;
}
