// cv_config_parser_config: the Config, Log and Property elements.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_config.h"
#include "cv_config_parser.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_transport.h"
#include "lib_nvpair.h"

namespace cvparser {

namespace {

// Applies one attribute of the Config element.
void applyConfigAttribute(CVConfigParser* p, const char* name, const char* value)
{
    // Most values go straight into the configuration under construction. Three kinds of exception
    // matter: IgnoreDNSFailures stays on the parser, while KillWebServerStartUpOnParseErr and
    // FIPSEnable are set without reference to this configuration, so they hold even if the parse
    // fails further on.
    CVConfig* config = p->config;
    if (nameIs(name, "RefreshInterval")) {
        configSetRefreshInterval(config, readInt(name, value));
    } else if (nameIs(name, "IgnoreDNSFailures")) {
        p->ignoreDNSFailures = isTrue(value);
    } else if (nameIs(name, "VHostMatchingCompat")) {
        configSetUsePhysicalPortForMatching(config, isTrue(value));
    } else if (nameIs(name, "ResponseChunkSize")) {
        // The unit is kilobytes. readInt gives 0 for text without digits, so "abc" falls into the
        // range check just as a negative number does.
        int size = readInt(name, value);
        // Accepts 1 to 2000000. The upper bound keeps the size in bytes within an int: 2000000 *
        // 1024 is 2048000000, below 2147483647. A value of 2000001 is not cut to the limit but
        // replaced by 64.
        if (size <= 0 || size > 2000000) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k.");
            size = 64;
        }
        configSetResponseChunkSize(config, size);
    } else if (nameIs(name, "ASDisableNagle")) {
        configSetDisableASNagle(config, isTrue(value));
    } else if (nameIs(name, "IISDisableFlushFlag")) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_config_parser: disableIISFlushFlag: %s", value ? value : "(null)");
        configSetDisableIISFlushFlag(config, isTrue(value));
    } else if (nameIs(name, "KillWebServerStartUpOnParseErr")) {
        configSetShouldKillWebServerStartUp(isTrue(value));
    } else if (nameIs(name, "IISDisableNagle")) {
        configSetDisableIISNagle(config, isTrue(value));
    } else if (nameIs(name, "AcceptAllContent")) {
        configSetAcceptAllContent(config, isTrue(value));
    } else if (nameIs(name, "ChunkedResponse")) {
        configSetChunkedResponse(config, isTrue(value));
    } else if (nameIs(name, "AppServerPortPreference")) {
        // The comparison ignores case, so "HostHeader" as spelled in the warning matches too. Any
        // other text, or a missing value, is reported and ends in the same setting as hostheader.
        if (nameIs(value, "hostheader")) {
            configSetAppserverPortPref(config, USE_HOST_PORT);
        } else if (nameIs(value, "webserverport")) {
            configSetAppserverPortPref(config, USE_WEB_PORT);
        } else {
            if (CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog,
                        "cv_config_parser: '%s' is not a recognized value for AppServerPortPreference, defaulting to "
                        "'HostHeader'",
                        value ? value : "(null)");
            configSetAppserverPortPref(config, USE_HOST_PORT);
        }
    } else if (nameIs(name, "IISPluginPriority")) {
        if (nameIs(value, "high")) {
            configSetIISPriority(config, IIS_HIGH);
        } else if (nameIs(value, "medium")) {
            configSetIISPriority(config, IIS_MEDIUM);
        } else if (nameIs(value, "low")) {
            configSetIISPriority(config, IIS_LOW);
        } else {
            if (CV_LOG_ON(CV_LOG_WARN))
                logWarn(cvLog,
                        "cv_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to 'HIGH'",
                        value ? value : "(null)");
            configSetIISPriority(config, IIS_HIGH);
        }
    } else if (nameIs(name, "FIPSEnable")) {
        fipsEnable = isTrue(value);
    } else if (nameIs(name, "HTTPMaxHeaders")) {
        configSetMaximumHeaders(config, readInt(name, value));
    } else if (nameIs(name, "FailoverToNext")) {
        configSetFailoverToNext(config, isTrue(value));
    } else if (nameIs(name, "TrustedProxyEnable")) {
        configSetTrustedProxyEnable(config, isTrue(value));
    } else if (nameIs(name, "MarkBusyDown")) {
        configSetBusyDown(config, isTrue(value));
    } else if (nameIs(name, "UseInsecure")) {
        configSetUseUnsecure(config, isTrue(value));
    } else if (nameIs(name, "SSLConsolidate")) {
        configSetSSLConsolidation(config, isTrue(value));
    } else if (nameIs(name, "StrictSecurity")) {
        configSetStrictSecurity(config, isTrue(value));
    } else if (nameIs(name, "AutoSecurity")) {
        configSetAutoSecurity(config, isTrue(value));
    } else if (nameIs(name, "certificate_validation_strict_rfc5280")) {
        configSetCertValidate(config, isTrue(value));
    } else if (nameIs(name, "SSLPKCSdriver")) {
        configSetPKCSDriver(config, value);
    } else if (nameIs(name, "SSLPKCSpassword")) {
        configSetPKCSPassword(config, value);
    } else if (nameIs(name, "HalyardConvertQueryStringToJobCCSID")) {
        configSetHalyardConvertQueryStringToJobCCSID(config, isTrue(value));
    } else {
        // An unknown Config attribute is reported but does not stop the parse. The text is built
        // once for both outputs, cut to the buffer size if the name is long, and logged through
        // "%s" so that a percent sign in the name is not read as a format.
        char msg[CV_LOG_ESCAPE_MAX];
        snprintf(msg, sizeof msg, "cv_config_parser: handleConfigStart: Unknown property %s", name ? name : "(null)");
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", msg);
        printToStderr(msg);
    }
}

CVLogLevel logLevelFromText(const char* text, CVLogLevel current)
{
    // Text that matches no level leaves the level as it was: the caller passes the new log's own
    // level, so LogLevel="Loud" changes nothing and is not an error.
    if (nameIs(text, "Trace")) return CV_LOG_TRACE;
    if (nameIs(text, "Debug")) return CV_LOG_DEBUG;
    if (nameIs(text, "Detail")) return CV_LOG_DETAIL;
    if (nameIs(text, "Stats")) return CV_LOG_STATS;
    if (nameIs(text, "Warn")) return CV_LOG_WARN;
    if (nameIs(text, "Error")) return CV_LOG_ERROR;
    return current;
}

bool logIsPiped(const CVLog* log)
{
    // Either sign is enough: a pipe handle, or a file name starting with '|', which identifies a
    // piped log even when the handle is not set.
    if (log == nullptr) return false;
    return log->pl != nullptr || (log->filename != nullptr && log->filename[0] == '|');
}

}  // namespace

int handleConfigStart(CVConfigParser* p, CVList* attributes)
{
    if (p->config != nullptr) {
        // A second Config inside the first would leave the objects made so
        // far attached to a configuration that is no longer being built.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_config_parser: handleConfigStart: Config element inside Config is not allowed");
        noteFailure(p, "a Config element inside Config");
        p->status = CV_PARSE_INVALID;
        return 0;
    }
    p->config = configCreate();
    if (p->config == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    CVListIterator it = nullptr;
    // Attributes are applied in the order the reader delivers them. None of them can fail the
    // element, so from here on the start tag succeeds.
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it))
        applyConfigAttribute(p, nvpairGetName(a), nvpairGetValue(a));
    return 1;
}

int handleConfigEnd(CVConfigParser* p)
{
    // The order matters: names are resolved first, and the index comes last because it describes
    // the resolved configuration. A failure in any of the first three steps stops the parse before
    // the index is built.
    if (!resolveConfigRoutes(p)) return 0;
    if (!addExactMatchUris(p)) return 0;
    if (!resolveServerLists(p)) return 0;
    buildRouteIndex(p);
    return 1;
}

int handleLogStart(CVConfigParser* p, CVList* attributes)
{
    // Must come before p->log is overwritten, or an earlier log whose end tag was never reached
    // would be lost and leak.
    retireCurrent(p, KIND_LOG);
    CVLog* log = logCreate();
    if (log == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->log = log;
    // Ownership is recorded before the attributes are read, so a return on failure below leaves
    // the log with the parser, which destroys it.
    p->ownsLog = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        if (nameIs(name, "Name")) {
            if (!logSetFilename(log, value)) {
                p->status = CV_PARSE_NO_RESOURCES;
                return 0;
            }
        } else if (nameIs(name, "LogLevel")) {
            logSetLevel(log, logLevelFromText(value, log->level));
        }
    }
    return 1;
}

int handleLogEnd(CVConfigParser* p)
{
    // An end tag without a log still owned by the parser is ignored and the parse goes on.
    if (!p->ownsLog || p->log == nullptr) return 1;
    CVLog* newLog = p->log;
    // Given up at once because each path below either closes the new log or makes it the current
    // one; with the flag still set, the parser would free it a second time.
    p->ownsLog = 0;
    char msg[CV_LOG_ESCAPE_MAX];

    const char* newName = logGetFilename(newLog);
    const char* curName = logGetFilename(cvLog);
    // Once a log has been applied, a pipe on either side, current or new, blocks the change. This
    // test comes before the name comparison, so with a piped log even a changed level alone is not
    // taken over.
    if (LogFileSet && (logIsPiped(cvLog) || (newName != nullptr && newName[0] == '|'))) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "The web server must be stopped and restarted in order to change the logfile setting");
        logClose(newLog);
        // The new log is closed, so the parser must point at the running one instead.
        p->log = cvLog;
        return 1;
    }
    // With an unchanged name the open log stays in use and only its level is updated. Going from
    // Warn to Trace on the same file therefore does not reopen it.
    if (newName != nullptr && curName != nullptr && strcmp(newName, curName) == 0) {
        if (cvLog->level != newLog->level) logSetLevel(cvLog, newLog->level);
        logClose(newLog);
        p->log = cvLog;
    } else if (!logOpen(newLog)) {
        // Saved first, since formatting and logging may overwrite errno.
        int err = errno;
        snprintf(msg, sizeof msg, "cv_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d",
                 newName ? newName : "", err);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", msg);
        printToStderr(msg);
        logClose(newLog);
        // A log that cannot be opened does not fail the parse; messages keep going to the previous
        // log.
        p->log = cvLog;
    } else {
        // Requests in flight keep writing to the log object they hold, so
        // the previous one is not closed.
        logSetCurrent(newLog);
    }
    // The flag lives outside the parser, so it also governs Log elements in later parses.
    LogFileSet = 1;
    return 1;
}

int handlePropertyStart(CVConfigParser* p, CVList* attributes)
{
    retireCurrent(p, KIND_PROPERTY);
    CVProperty* property = propertyCreate();
    if (property == nullptr) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    p->curProperty = property;
    // Set before the attributes are read, so a property abandoned by an early return is still
    // destroyed with the parser.
    p->ownsProperty = 1;
    CVListIterator it = nullptr;
    for (NVPair* a = firstAttribute(attributes, &it); a != nullptr; a = nextAttribute(attributes, &it)) {
        const char* name = nvpairGetName(a);
        const char* value = nvpairGetValue(a);
        if (nameIs(name, "Name")) {
            if (!propertySetName(property, value)) {
                p->status = CV_PARSE_NO_RESOURCES;
                return 0;
            }
        } else if (nameIs(name, "Value")) {
            if (!propertySetValue(property, value)) {
                p->status = CV_PARSE_NO_RESOURCES;
                return 0;
            }
        } else {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_config_parser: handlePropertyStart: Unknown attribute: %s", name ? name : "(null)");
            // Stricter than Config, where an unknown attribute is only reported: here it ends the
            // parse.
            noteFailure(p, "unknown attribute %s on a Property (only Name and Value)", name ? name : "(null)");
            return 0;
        }
    }
    return 1;
}

int handlePropertyEnd(CVConfigParser* p)
{
    if (!p->ownsProperty || p->curProperty == nullptr) return 1;
    int added;
    // An open Transport is recognised by its ownership flag, which is set between its start and
    // end tags. A Property inside it goes to that Transport; one placed after the Transport's end
    // tag goes to the configuration.
    if (p->ownsTransport && p->curTransport != nullptr)
        added = transportAddProperty(p->curTransport, p->curProperty);
    else
        added = configAddProperty(p->config, p->curProperty);
    if (!added) {
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    // Cleared only after the parent has accepted the property. If adding fails, the flag stays set
    // and the parser still destroys the object.
    p->ownsProperty = 0;
    return 1;
}

}  // namespace cvparser
