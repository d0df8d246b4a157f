// cv_control: operator requests to the running filter.
#include "cv_control.h"

#include <cerrno>

#include "cv_config_generation.h"
#include "cv_log.h"
#include "cv_rc.h"
#include "lib_mutex.h"

int corvidControlReload()
{
    if (configMutex == nullptr) return CV_RC_INTERNAL_ERROR;
    if (CV_LOG_ON(CV_LOG_DETAIL))
        logDetail(cvLog, "cv_control: corvidControlReload: checking the configuration file on request");
    return corvidUpdateConfig();
}

int corvidControlReopenLogs()
{
    if (configMutex == nullptr) return logReopen(cvLog);
    // A reload may make another log the process log; configMutex keeps the
    // one being reopened current until it is done.
    DVMutexGuard guard(configMutex);
    int ok = logReopen(cvLog);
    if (!ok && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_control: corvidControlReopenLogs: Failed to reopen log file: '%s', OS Err: %d",
                 logGetFilename(cvLog) ? logGetFilename(cvLog) : "", errno);
    return ok;
}
