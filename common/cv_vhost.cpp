// cv_vhost: virtual hosts: host-name pattern, port and score.
#include "cv_vhost.h"

#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "lib_pattern.h"

// Turns host text such as "host:port" into a virtual host record with a compiled host pattern, a
// port and the pattern's scores. A new record stands for any host on port 80; vhostSetHostname
// then replaces the host part and, when the text names a port, the port as well. A null hostname
// means any host, while a hostname without a pattern matches nothing, so readers have to look at
// both fields. The record owns its hostname and pattern until vhostDestroy.
CVVhost* vhostCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_vhost: vhostCreate: Creating vhost");
    CVVhost* vhost = static_cast<CVVhost*>(calloc(1, sizeof(CVVhost)));
    if (!vhost) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_vhost: vhostCreate: Failed to create vhost");
        return nullptr;
    }
    vhost->port = 80;
    vhost->score = 1;
    vhost->exactMatch = 0;
    return vhost;
}

int vhostSetHostname(CVVhost* vhost, const char* text)
{
    if (!vhost) return 0;
    free(vhost->hostname);
    vhost->hostname = nullptr;
    patternDestroy(vhost->pattern);
    vhost->pattern = nullptr;
    if (!text) return 0;

    // The text is cut up in place with terminators below, so the work is done on a copy; each
    // later return has to free it.
    char* work = strdup(text);
    if (!work) return 0;
    char* host = work;
    char* colon = nullptr;
    if (host[0] == '[') {
        // IPv6 literal: the host is what lies between the brackets.
        host++;
        char* close = strchr(host, ']');
        if (!close) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_vhost: vhostSetHostname: invalid IPv6 format |%s|", text);
            free(work);
            // A refused name must not leave a virtual host that accepts any
            // host: an empty name without a pattern matches nothing.
            vhost->hostname = strdup("");
            return 0;
        }
        *close = '\0';
        // The search starts behind the bracket so that the address's own colons are not taken for
        // the port separator: "[::1]:9080" gives host "::1" and port 9080.
        colon = strchr(close + 1, ':');
    } else {
        colon = strchr(host, ':');
    }
    if (colon) {
        *colon = '\0';
        const char* portText = colon + 1;
        // "host:8080" gives 8080 and "host:*" gives -1, any port. Text without a colon never gets
        // here and keeps the port the record already had.
        vhost->port = (*portText == '*') ? -1 : atoi(portText);
    }

    int result = 1;
    // A lone "*" compiles nothing and leaves hostname null, which is the mark for any host.
    if (strcmp(host, "*") != 0) {
        vhost->hostname = strdup(host);
        if (!vhost->hostname) {
            free(work);
            return 0;
        }
        int score = 0;
        int exact = 0;
        vhost->pattern = patternCreate(vhost->hostname, &score, &exact);
        vhost->score = score;
        vhost->exactMatch = exact;
        // A host name that does not compile keeps its text but, without a
        // pattern, matches nothing.
        if (!vhost->pattern) result = 0;
    }
    if (result && CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: %d",
                 vhost->hostname ? vhost->hostname : "*", vhost->score, vhost->exactMatch);
    free(work);
    return result;
}

int vhostSetPort(CVVhost* vhost, int port)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_vhost: vhostSetPort: Setting the port %d", port);
    if (!vhost) return 0;
    // A port set here lasts until vhostSetHostname is given text that names a port of its own.
    vhost->port = port;
    return 1;
}

int vhostSetScore(CVVhost* vhost, int score)
{
    if (!vhost) return 0;
    vhost->score = score;
    return 1;
}

const char* vhostGetHostname(const CVVhost* vhost) { return vhost ? vhost->hostname : nullptr; }
int vhostGetPort(const CVVhost* vhost) { return vhost ? vhost->port : 0; }
int vhostGetScore(const CVVhost* vhost) { return vhost ? vhost->score : 0; }
int vhostGetExactMatch(const CVVhost* vhost) { return vhost ? vhost->exactMatch : 0; }
DVPattern* vhostGetPattern(const CVVhost* vhost) { return vhost ? vhost->pattern : nullptr; }

int vhostDestroy(CVVhost* vhost)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_vhost: vhostDestroy: Destroying vhost");
    if (!vhost) return 1;
    free(vhost->hostname);
    patternDestroy(vhost->pattern);
    free(vhost);
    return 1;
}
