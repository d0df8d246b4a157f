// cv_os: operating-system helpers of the log: bounded formatting, handle
// exhaustion, file access diagnostics and the system-information block.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "cv_build_info.h"
#include "cv_log.h"

// Wraps the operating-system calls used for logging and turns their failures into return codes or
// log lines. The formatting pair writes into a caller's fixed buffer, and the limit text in the
// system-information block is built on it. That block and the handle-shortage message go to the
// log passed in, while file diagnostics go to the process-wide cvLog. Handle shortage covers both
// the process limit (EMFILE) and the system-wide one (ENFILE).
bool osIsOutOfHandles(int err) { return err == EMFILE || err == ENFILE; }

// Takes the errno value as an argument, since later calls may have changed errno itself. An
// unrelated error or a null log writes nothing.
void logIfHandleShortage(CVLog* log, int err, const char* header)
{
    if (!osIsOutOfHandles(err) || log == nullptr) return;
    if (log->level >= CV_LOG_ERROR)
        logError(log, "%s Out of file/socket handles during request.", header != nullptr ? header : "");
}

// *size is the capacity of buf going in and the length of the full text, without its terminator,
// coming out. With a capacity of 8, a 7-character text returns 0, while a 10-character text leaves
// its first 7 characters in buf, sets *size to 10 and returns 1. On a bad argument or a formatting
// error *size keeps its old value.
int osVsnprintf(char* buf, size_t* size, const char* fmt, va_list args)
{
    if (buf == nullptr || size == nullptr || *size == 0) return 1;
    if (fmt == nullptr) {
        buf[0] = '\0';
        return 1;
    }
    int n = vsnprintf(buf, *size, fmt, args);
    if (n < 0) {
        buf[0] = '\0';
        return 1;
    }
    size_t capacity = *size;
    *size = static_cast<size_t>(n);
    // Equality counts as truncation, because the terminator needs one byte of the capacity.
    return static_cast<size_t>(n) >= capacity ? 1 : 0;
}

int osSnprintf(char* buf, size_t* size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = osVsnprintf(buf, size, fmt, args);
    va_end(args);
    return rc;
}

int check_file(const char* path)
{
    struct stat st;
    const char* p = path != nullptr ? path : "";
    if (stat(p, &st) == 0) return 0;
    // errno is copied at once, because the logging calls below may change it before it is
    // returned.
    int err = errno;
    if (!CV_LOG_ON(CV_LOG_ERROR)) return err;
    switch (err) {
    case ENOENT:
        logError(cvLog,
                 "Error accessing %s. A component of path does not name an existing file or path is an empty string.  "
                 "Check the filename and correct the plugin-cfg.xml if necessary.",
                 p);
        break;
    case EIO:
        logError(cvLog,
                 "Error accessing %s. An error occurred while reading from the file system. If the file exists, remove "
                 "it and retry.",
                 p);
        break;
    case EACCES:
        logError(cvLog,
                 "Error accessing %s. Search permission is denied for a component of the path prefix. Check the "
                 "filename and correct the plugin-cfg.xml if necessary.",
                 p);
        break;
    case ENOTDIR:
        logError(cvLog,
                 "Error accessing %s. A component of path prefix is not a directory. Check the filename and correct "
                 "the plugin-cfg.xml if necessary.",
                 p);
        break;
    case ENAMETOOLONG:
        logError(cvLog,
                 "Error accessing %s. The length of the path is too large. Shorten the path and regenerate the "
                 "plugin-cfg.xml with the new value.",
                 p);
        break;
    case EOVERFLOW:
        logError(cvLog, "Error accessing %s. If the file exists, delete it and try again.", p);
        break;
    case ELOOP:
        logError(cvLog,
                 "Error accessing %s. A loop exists in the symbolic links encountered during resolution of the path. "
                 "Correct the loop or specify a new file in plugin-cfg.xml.",
                 p);
        break;
    default:
        logError(cvLog, "Error accessing %s. OS specific return code %d ", p, err);
        break;
    }
    return err;
}

namespace {

// A resource limit as text: "INFINITE", the decimal value, or "[ERROR]".
void osLimitText(char* buf, size_t size, rlim_t value)
{
    if (value == RLIM_INFINITY) {
        snprintf(buf, size, "INFINITE");
        return;
    }
    // osSnprintf overwrites its size argument with the text length, so it gets a copy and size
    // still holds the capacity for the fallback.
    size_t n = size;
    if (osSnprintf(buf, &n, "%" PRIuMAX, static_cast<uintmax_t>(value)) != 0) snprintf(buf, size, "[ERROR]");
}

void osLogLimit(CVLog* log, const char* tag, int resource)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) {
        logAt(CV_LOG_UNCOND, log, "%s - Could not get value.", tag);
        return;
    }
    char hard[32];
    char soft[32];
    osLimitText(hard, sizeof(hard), rl.rlim_max);
    osLimitText(soft, sizeof(soft), rl.rlim_cur);
    logAt(CV_LOG_UNCOND, log, "%s = hard: %s, soft: %s", tag, hard, soft);
}

// The fix level carried by a build level such as "cf05" ("5") or "cf12"
// ("12"); empty when the build level has no "cf".
void osFixLevel(const char* buildLevel, char* fix, size_t size)
{
    fix[0] = '\0';
    const char* cf = strstr(buildLevel, "cf");
    if (cf == nullptr || size < 3) return;
    const char* zero = strchr(buildLevel, '0');
    const char* from = cf + 2;
    size_t count = 2;
    // For "cf05" the zero is at index 2, so it is dropped and one character is copied from cf + 3.
    // For "cf10" it is at index 3, so both digits are kept.
    if (zero != nullptr && zero - buildLevel == 2) {
        from = cf + 3;
        count = 1;
    }
    // The count is capped by what the string holds: "cf5" gives "5", and "cf0" has nothing after
    // the skipped zero, so fix stays empty.
    size_t avail = strnlen(cf + 2, 2);
    size_t skip = static_cast<size_t>(from - (cf + 2));
    if (avail <= skip) return;
    if (count > avail - skip) count = avail - skip;
    memcpy(fix, from, count);
    fix[count] = '\0';
}

}  // namespace

void osFormatBuildVersion(char* buf, size_t size, const char* release, const char* buildLevel)
{
    if (buf == nullptr || size == 0) return;
    if (release == nullptr) release = "";
    if (buildLevel != nullptr && strstr(buildLevel, "cf") != nullptr) {
        char fix[3];
        osFixLevel(buildLevel, fix, sizeof(fix));
        snprintf(buf, size, "%s.%s", release, fix);
    } else {
        snprintf(buf, size, "%s", release);
    }
}

// A lookup that fails still gets its line, with a placeholder or an empty value, so the block
// keeps the same shape.
void osLogSysInfo(CVLog* log, const char* webServerName)
{
    if (log == nullptr) return;
    logAt(CV_LOG_UNCOND, log, "Plugins loaded.");
    logAt(CV_LOG_UNCOND, log, "--------------------System Information-----------------------");

    char version[128];
    osFormatBuildVersion(version, sizeof(version), cvBuildRelease(), cvBuildLevel());
    logAt(CV_LOG_UNCOND, log, "Bld version: %s", version);
    logAt(CV_LOG_UNCOND, log, "Bld date: %s, %s", cvBuildDate(), cvBuildTime());
    logAt(CV_LOG_UNCOND, log, "Webserver: %s", webServerName != nullptr ? webServerName : "");

    struct utsname un;
    if (uname(&un) == 0)
        logAt(CV_LOG_UNCOND, log, "OS : %s %s", un.sysname, un.machine);
    else
        logAt(CV_LOG_UNCOND, log, "OS : ");

    char host[256];
    if (gethostname(host, sizeof(host)) == 0) {
        // POSIX leaves open whether a truncated name is terminated, so the last byte is set before
        // the name is printed.
        host[sizeof(host) - 1] = '\0';
        logAt(CV_LOG_UNCOND, log, "Hostname = %s", host);
    } else {
        logAt(CV_LOG_UNCOND, log, "Hostname = %s", "[COULD NOT GET HOST]");
    }

    osLogLimit(log, "NOFILES", RLIMIT_NOFILE);
    osLogLimit(log, "MAX COREFILE SZ", RLIMIT_CORE);
    osLogLimit(log, "DATA", RLIMIT_DATA);
    logAt(CV_LOG_UNCOND, log, "--------------------------------------------------------------");
}
