// lib_htrequest_append: a new header added without a duplicate search.
#include "lib_htrequest_append.h"

#include <strings.h>

#include "cv_log.h"
#include "lib_htheader.h"

int htrequestAppendHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value,
                               size_t valueLen)
{
    if (request == nullptr || name == nullptr || value == nullptr) return 0;
    constexpr uint64_t kKeyConnection = htheaderNameKeyOf("Connection");
    constexpr uint64_t kKeyHost = htheaderNameKeyOf("Host");
    // The connection to the back end is managed here, never by the client.
    if (key == kKeyConnection && strcasecmp(name, "Connection") == 0) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char en[CV_LOG_ESCAPE_MAX];
        char vb[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "Set header |%s| to |%s|", logEscape(en, sizeof en, name),
                 htheaderLogValue(name, value, vb, sizeof vb));
    }
    if (request->numHeaders >= request->maxHeaders) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been "
                     "reached.");
        ++request->headersRefused;
        return 0;
    }
    HTHeader* header = htheaderCreateKeyedLen(name, nameLen, key, value, valueLen, request->pool);
    if (header == nullptr) return 0;
    if (key == kKeyHost && htheaderNameIs(header, "Host", kKeyHost)) request->hostHeaderSet = 1;
    request->headers[request->numHeaders++] = header;
    request->headers[request->numHeaders] = nullptr;
    return 1;
}
