// cv_config_parser: the parser object, the reader's callbacks and the
// ownership of the objects a parse makes.
#include "cv_config_parser.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_config.h"
#include "cv_config_parser_internal.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_reqmetrics.h"
#include "cv_route.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_tproxy.h"
#include "cv_transport.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_nvpair.h"
#include "lib_sxp.h"

// Turns the plug-in's XML configuration file into a CVConfig. The caller creates a parser, runs
// configParserParse, reads the configuration or the status and error text, and then calls
// configParserDestroy. During the parse the SXP reader calls back with element names, and the two
// dispatchers at the end hand them to per-element handlers, which share one CVConfigParser. That
// object has a current pointer and an ownership flag per object kind; a clear flag beside a
// non-null pointer means something else is responsible for the object. An owned object that is
// displaced moves to the orphan list and lives until the parser is destroyed, and the first
// failure recorded is the one reported.
int LogFileSet = 0;

// Node of the singly linked list at p->orphans. The object pointer is untyped, so kind must name
// its real type: destroyObject picks the cast and the destroy function from it.
struct CVParserOrphan {
    cvparser::ObjectKind kind;
    void* object;
    CVParserOrphan* next;
};

namespace cvparser {

// The first reason wins: an empty failReason means nothing has failed yet, so an outer caller can
// report a general failure afterwards without hiding the specific one. The line number is taken
// from the reader at the moment of the call and is 0 while no reader exists.
void noteFailure(CVConfigParser* p, const char* fmt, ...)
{
    if (p == nullptr || p->failReason[0] != '\0') return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(p->failReason, sizeof p->failReason, fmt, args);
    va_end(args);
    p->failLine = p->sxpParser ? sxpGetLineNumber(p->sxpParser) : 0;
}

// For settings that are off by default: an absent value, or any text but "true" in either case,
// counts as false.
bool isTrue(const char* value) { return value != nullptr && strcasecmp(value, "true") == 0; }

// For settings that are on by default: an absent value or an unknown word such as "yes" counts as
// true here, while isTrue gives false for both.
bool isNotFalse(const char* value) { return value == nullptr || strcasecmp(value, "false") != 0; }

bool nameIs(const char* name, const char* expected) { return name != nullptr && strcasecmp(name, expected) == 0; }

// Reads a decimal number the way atoi does, but limits it to the int range instead of overflowing.
// Reading stops at the first non-digit, so "12abc" gives 12, and "abc" gives 0 without a log
// entry. A null value also gives 0.
int readInt(const char* attribute, const char* value)
{
    if (value == nullptr) return 0;
    const char* s = value;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = false;
    // At most one sign is consumed: "+-5" stops at the second sign and gives 0.
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t n = 0;
    bool overflow = false;
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 have where char is signed.
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        // The bound is 2147483648, one above INT_MAX, so that "-2147483648" is read exactly. Once
        // n is past it no more digits are added, which keeps the int64_t from overflowing: for
        // "99999999999" n stops at 9999999999 after ten digits, the eleventh is skipped, and the
        // result is 2147483647.
        if (n <= static_cast<int64_t>(INT_MAX) + 1) n = n * 10 + (*s - '0');
        if (n > static_cast<int64_t>(INT_MAX) + 1) overflow = true;
    }
    if (negative) n = -n;
    // Also catches a positive 2147483648, which the loop lets through because only the negative
    // form fits an int.
    if (n > INT_MAX) {
        n = INT_MAX;
        overflow = true;
    }
    if (n < INT_MIN) {
        n = INT_MIN;
        overflow = true;
    }
    // Going out of range is reported but is not an error for the caller, which gets the clamped
    // value and cannot tell it from a real one.
    if (overflow && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_config_parser: readInt: %s value %s is out of range, using %d",
                 attribute ? attribute : "(null)", value, static_cast<int>(n));
    return static_cast<int>(n);
}

// Multiplies in 64 bits and then clamps, as an int product could overflow. 2097151 KB gives
// 2147482624 bytes and fits; 2097152 KB would be 2147483648 and becomes 2147483647 with a log
// entry.
int kilobytesToBytes(const char* attribute, int kilobytes)
{
    int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
    int64_t clamped = bytes;
    if (bytes > INT_MAX) clamped = INT_MAX;
    if (bytes < INT_MIN) clamped = INT_MIN;
    if (clamped != bytes && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_config_parser: kilobytesToBytes: %s value %d KB does not fit, using %d bytes",
                 attribute ? attribute : "(null)", kilobytes, static_cast<int>(clamped));
    return static_cast<int>(clamped);
}

// The text is passed as an argument and not as the format, so a percent sign in a file name is
// printed as it stands.
void printToStderr(const char* text) { fprintf(stderr, "%s\n", text); }

// A null list counts as one without attributes, so a handler can loop with firstAttribute and
// nextAttribute without testing the list itself.
NVPair* firstAttribute(CVList* attributes, CVListIterator* it)
{
    if (attributes == nullptr) return nullptr;
    return static_cast<NVPair*>(listGetHead(attributes, it));
}

NVPair* nextAttribute(CVList* attributes, CVListIterator* it)
{
    if (attributes == nullptr) return nullptr;
    return static_cast<NVPair*>(listGetNext(attributes, it));
}

namespace {

// A property whose value the process-wide install root points at must
// stay valid for the life of the process.
void destroyPropertyUnlessPinned(CVProperty* property)
{
    if (property == nullptr) return;
    // Compares the pointers, not the text: a different property holding an equal string is still
    // destroyed. The pinned property is left whole, since destroying it would leave
    // pluginInstallRoot dangling.
    if (pluginInstallRoot != nullptr && property->value == pluginInstallRoot) return;
    propertyDestroy(property);
}

// Returns the flag's address so that callers can test and clear it through one lookup. The filter
// kind leaves the switch and is served by the return after it, so that every path returns a value;
// getCurrent has the same shape.
unsigned char* ownsFlag(CVConfigParser* p, ObjectKind kind)
{
    switch (kind) {
    case KIND_LOG:
        return &p->ownsLog;
    case KIND_PROPERTY:
        return &p->ownsProperty;
    case KIND_ROUTE:
        return &p->ownsRoute;
    case KIND_SERVER:
        return &p->ownsServer;
    case KIND_SERVER_GROUP:
        return &p->ownsServerGroup;
    case KIND_TRANSPORT:
        return &p->ownsTransport;
    case KIND_URI:
        return &p->ownsUri;
    case KIND_URI_GROUP:
        return &p->ownsUriGroup;
    case KIND_VHOST:
        return &p->ownsVhost;
    case KIND_VHOST_GROUP:
        return &p->ownsVhostGroup;
    case KIND_TPROXY_GROUP:
        return &p->ownsTproxyGroup;
    case KIND_TPROXY:
        return &p->ownsTproxy;
    case KIND_REQ_METRICS:
        return &p->ownsReqMetrics;
    case KIND_RM_FILTER:
        break;
    }
    return &p->ownsRmFilter;
}

void* getCurrent(CVConfigParser* p, ObjectKind kind)
{
    switch (kind) {
    case KIND_LOG:
        return p->log;
    case KIND_PROPERTY:
        return p->curProperty;
    case KIND_ROUTE:
        return p->curRoute;
    case KIND_SERVER:
        return p->curServer;
    case KIND_SERVER_GROUP:
        return p->curServerGroup;
    case KIND_TRANSPORT:
        return p->curTransport;
    case KIND_URI:
        return p->curUri;
    case KIND_URI_GROUP:
        return p->curUriGroup;
    case KIND_VHOST:
        return p->curVhost;
    case KIND_VHOST_GROUP:
        return p->curVhostGroup;
    case KIND_TPROXY_GROUP:
        return p->curTproxyGroup;
    case KIND_TPROXY:
        return p->curTproxy;
    case KIND_REQ_METRICS:
        return p->curReqMetrics;
    case KIND_RM_FILTER:
        break;
    }
    return p->curRmFilter;
}

// Only forgets the pointer and destroys nothing, so callers fetch it with getCurrent first or an
// owned object would leak.
void clearCurrent(CVConfigParser* p, ObjectKind kind)
{
    switch (kind) {
    case KIND_LOG:
        p->log = nullptr;
        break;
    case KIND_PROPERTY:
        p->curProperty = nullptr;
        break;
    case KIND_ROUTE:
        p->curRoute = nullptr;
        break;
    case KIND_SERVER:
        p->curServer = nullptr;
        break;
    case KIND_SERVER_GROUP:
        p->curServerGroup = nullptr;
        break;
    case KIND_TRANSPORT:
        p->curTransport = nullptr;
        break;
    case KIND_URI:
        p->curUri = nullptr;
        break;
    case KIND_URI_GROUP:
        p->curUriGroup = nullptr;
        break;
    case KIND_VHOST:
        p->curVhost = nullptr;
        break;
    case KIND_VHOST_GROUP:
        p->curVhostGroup = nullptr;
        break;
    case KIND_TPROXY_GROUP:
        p->curTproxyGroup = nullptr;
        break;
    case KIND_TPROXY:
        p->curTproxy = nullptr;
        break;
    case KIND_REQ_METRICS:
        p->curReqMetrics = nullptr;
        break;
    case KIND_RM_FILTER:
        p->curRmFilter = nullptr;
        break;
    }
}

// Lists the same fourteen kinds as the switches above. destroyOwnedObjects walks this table, so a
// kind missing from it would leak its current object when the parser goes away.
const ObjectKind kAllKinds[] = {
    KIND_TRANSPORT, KIND_PROPERTY, KIND_SERVER,       KIND_SERVER_GROUP, KIND_VHOST,     KIND_VHOST_GROUP, KIND_URI,
    KIND_URI_GROUP, KIND_TPROXY,   KIND_TPROXY_GROUP, KIND_ROUTE,        KIND_RM_FILTER, KIND_REQ_METRICS, KIND_LOG};

}  // namespace

void destroyObject(ObjectKind kind, void* object)
{
    if (object == nullptr) return;
    switch (kind) {
    case KIND_LOG:
        logClose(static_cast<CVLog*>(object));
        break;
    case KIND_PROPERTY:
        // Goes through the pinned check, so for a property this call may leave the object alive.
        destroyPropertyUnlessPinned(static_cast<CVProperty*>(object));
        break;
    case KIND_ROUTE:
        routeDestroy(static_cast<CVRoute*>(object));
        break;
    case KIND_SERVER:
        serverDestroy(static_cast<CVServer*>(object));
        break;
    case KIND_SERVER_GROUP:
        serverGroupDestroy(static_cast<CVServerGroup*>(object));
        break;
    case KIND_TRANSPORT:
        transportDestroy(static_cast<CVTransport*>(object));
        break;
    case KIND_URI:
        uriDestroy(static_cast<CVUri*>(object));
        break;
    case KIND_URI_GROUP:
        uriGroupDestroy(static_cast<CVUriGroup*>(object));
        break;
    case KIND_VHOST:
        vhostDestroy(static_cast<CVVhost*>(object));
        break;
    case KIND_VHOST_GROUP:
        vhostGroupDestroy(static_cast<CVVhostGroup*>(object));
        break;
    case KIND_TPROXY_GROUP:
        tproxyGroupDestroy(static_cast<CVTproxyGroup*>(object));
        break;
    case KIND_TPROXY:
        tproxyDestroy(static_cast<CVTproxy*>(object));
        break;
    case KIND_REQ_METRICS:
        reqMetricsDestroy(static_cast<CVReqMetrics*>(object));
        break;
    case KIND_RM_FILTER:
        reqMetricsFilterConfigDestroy(static_cast<ReqMetricsFilterConfig*>(object));
        break;
    }
}

// Takes over the object in every case: it is either listed for destroyOrphans or, when no node can
// be allocated, destroyed at once. The result is 1 when it was kept or was null and 0 when it was
// destroyed, after which the caller must not use the pointer.
int keepOrphan(CVConfigParser* p, ObjectKind kind, void* object)
{
    if (object == nullptr) return 1;
    CVParserOrphan* orphan = static_cast<CVParserOrphan*>(malloc(sizeof(CVParserOrphan)));
    if (orphan == nullptr) {
        // Nothing refers to an orphan except, possibly, the current objects
        // of its child kinds; without room to keep it, release it now and
        // forget those.
        if (kind == KIND_SERVER_GROUP) {
            // A server without the ownership flag is taken to belong to the group and goes away
            // with it, so the pointer would dangle. An owned server is not attached to the group
            // yet and stays valid. The same test is made for the other parent kinds below.
            if (!p->ownsServer) p->curServer = nullptr;
        }
        if (kind == KIND_VHOST_GROUP) {
            if (!p->ownsVhost) p->curVhost = nullptr;
        }
        if (kind == KIND_URI_GROUP) {
            if (!p->ownsUri) p->curUri = nullptr;
        }
        if (kind == KIND_TPROXY_GROUP) {
            if (!p->ownsTproxy) p->curTproxy = nullptr;
        }
        if (kind == KIND_REQ_METRICS) {
            if (!p->ownsRmFilter) p->curRmFilter = nullptr;
        }
        destroyObject(kind, object);
        return 0;
    }
    orphan->kind = kind;
    orphan->object = object;
    orphan->next = p->orphans;
    p->orphans = orphan;
    return 1;
}

// Makes room for the next object of this kind. An owned object is orphaned rather than destroyed,
// because current objects of its child kinds may still point into it; one that is not owned is
// just forgotten. The result of keepOrphan can be ignored, as the object is dealt with either way.
void retireCurrent(CVConfigParser* p, ObjectKind kind)
{
    unsigned char* owns = ownsFlag(p, kind);
    void* current = getCurrent(p, kind);
    // Read before the flag is cleared below, since owns points at the live flag and not at a copy.
    const bool owned = *owns != 0;
    *owns = 0;
    clearCurrent(p, kind);
    if (owned && current != nullptr) keepOrphan(p, kind, current);
}

void destroyOrphans(CVConfigParser* p)
{
    // Children were orphaned before or after their parents; every orphan
    // is self-contained (it owns only what was attached to it), so the
    // order does not matter.
    while (p->orphans != nullptr) {
        CVParserOrphan* orphan = p->orphans;
        // The node is unlinked before its object is destroyed, so the list head never points at a
        // freed node.
        p->orphans = orphan->next;
        destroyObject(orphan->kind, orphan->object);
        free(orphan);
    }
}

void destroyOwnedObjects(CVConfigParser* p)
{
    for (ObjectKind kind : kAllKinds) {
        unsigned char* owns = ownsFlag(p, kind);
        // An object without the flag is skipped: its holder releases it, and destroying it here as
        // well would free it twice. Flag and pointer are cleared before the destruction, so a
        // second call finds nothing to do.
        if (*owns) {
            void* current = getCurrent(p, kind);
            *owns = 0;
            clearCurrent(p, kind);
            destroyObject(kind, current);
        }
    }
}

}  // namespace cvparser

using namespace cvparser;

namespace {

// The reader stopped: a handler's own reason stands; otherwise the
// reader's (a syntax error, or a token too long for it).
void noteReaderFailure(CVConfigParser* p)
{
    if (p->failReason[0] != '\0') return;
    // Tested before the reader is asked, as a handler that ran out of memory may have set the
    // status without leaving a reason.
    if (p->status == CV_PARSE_NO_RESOURCES) {
        noteFailure(p, "out of memory");
        return;
    }
    SXLex* lex = sxpGetLexer(p->sxpParser);
    const char* lexError = lex ? lexGetErrorString(lex) : nullptr;
    const char* text = sxpGetErrorText(p->sxpParser);
    // The lexer's message comes first because it is closest to the cause. The reader's own text is
    // used next, with the bare end-of-input message, matched by its exact wording, replaced by one
    // that makes sense to whoever edits the file.
    if (lexError != nullptr && *lexError != '\0')
        noteFailure(p, "%s", lexError);
    else if (strcmp(text, "File Lexer returned NULL") == 0)
        noteFailure(p, "the file ends before its elements are closed");
    else
        noteFailure(p, "%s", *text ? text : "syntax error");
    // noteFailure has just stored the line the reader stands at; the line the reader recorded for
    // the error, when it has one, is the better answer and replaces it.
    if (sxpGetErrorLine(p->sxpParser) > 0) p->failLine = sxpGetErrorLine(p->sxpParser);
}

}  // namespace

// Only prepares the object; the file is not opened until configParserParse, so a missing file is
// reported there. The name is copied, so the caller's string need not outlive the call.
CVConfigParser* configParserCreate(const char* filename)
{
    // The zeroed memory is the starting state the rest relies on: no current objects, no ownership
    // flags, no orphans and an empty failReason.
    CVConfigParser* p = static_cast<CVConfigParser*>(calloc(1, sizeof(CVConfigParser)));
    if (p == nullptr) return nullptr;
    if (filename != nullptr) {
        p->filename = strdup(filename);
        if (p->filename == nullptr) {
            free(p);
            return nullptr;
        }
    }
    return p;
}

// Returns 1 only when the reader got through the file and a Config element was seen. On failure
// the status and the reason are set, and whatever was built so far stays with the parser until
// configParserDestroy.
int configParserParse(CVConfigParser* p)
{
    if (p == nullptr) return 0;
    char msg[CV_LOG_ESCAPE_MAX];
    const char* filename = p->filename ? p->filename : "(null)";

    // Cleared so that a non-zero value after sxpCreate can be put down to that call; if it is
    // still 0, the failure is reported as lack of memory.
    errno = 0;
    p->sxpParser = sxpCreate(p->filename);
    if (p->sxpParser == nullptr) {
        // Saved at once, because the formatting and logging below may change errno before the
        // reason is written.
        const int openError = errno;
        snprintf(msg, sizeof msg, "cv_config_parser: configParserParse: Failed to create the sxpParser object for %s",
                 filename);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", msg);
        printToStderr(msg);
        noteFailure(p, "cannot open the file (%s)", openError ? strerror(openError) : "out of memory");
        p->status = CV_PARSE_NO_RESOURCES;
        return 0;
    }
    // The callbacks and their argument must be in place before sxpParse, which builds the
    // configuration entirely through them.
    sxpSetStartFunc(p->sxpParser, handleStartElement);
    sxpSetEndFunc(p->sxpParser, handleEndElement);
    sxpSetCallbackArg(p->sxpParser, p);

    if (!sxpParse(p->sxpParser)) {
        snprintf(msg, sizeof msg, "cv_config_parser: configParserParse: Failed to parse the config file %s", filename);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", msg);
        printToStderr(msg);
        // A status set by a handler, such as CV_PARSE_NO_RESOURCES, is more precise and is kept.
        if (p->status == CV_PARSE_OK) p->status = CV_PARSE_INVALID;
        noteReaderFailure(p);
        return 0;
    }
    if (p->config == nullptr) {
        // The root was never a Config element.
        snprintf(msg, sizeof msg, "cv_config_parser: configParserParse: Failed to parse the config file %s", filename);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", msg);
        printToStderr(msg);
        noteFailure(p, "the root element is not Config");
        p->status = CV_PARSE_INVALID;
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logConfigListing(p->filename);
    return 1;
}

// The pointer is lent, not handed over: a caller that wants to keep the configuration must pass 0
// as destroyConfig to configParserDestroy, as corvidUpdateConfig does.
CVConfig* configParserGetConfig(CVConfigParser* p) { return p ? p->config : nullptr; }
CVLog* configParserGetLog(CVConfigParser* p) { return p ? p->log : nullptr; }
int configParserGetStatus(CVConfigParser* p) { return p ? p->status : CV_PARSE_INVALID; }

// The text lives inside the parser, so it must be copied before configParserDestroy. Without a
// failure, or without a parser, the result is an empty string and not null.
const char* configParserGetError(CVConfigParser* p)
{
    if (p == nullptr || p->failReason[0] == '\0') return "";
    // Composed once, after the failure: "REASON (line N of FILE)".
    const size_t used = strlen(p->failReason);
    // The suffix is added only while more than 32 bytes are free; a long file name is then cut off
    // by snprintf.
    if (strstr(p->failReason, " (line ") == nullptr && used + 32 < sizeof p->failReason) {
        if (p->failLine > 0)
            snprintf(p->failReason + used, sizeof p->failReason - used, " (line %d of %s)", p->failLine,
                     p->filename ? p->filename : "(null)");
        else
            snprintf(p->failReason + used, sizeof p->failReason - used, " (%s)", p->filename ? p->filename : "(null)");
    }
    return p->failReason;
}

// Orphans and objects still owned by the parser are released whatever destroyConfig says; the
// argument decides only about the configuration and what is attached to it. A null parser is
// accepted.
int configParserDestroy(CVConfigParser* p, int destroyConfig)
{
    if (p == nullptr) return 1;
    free(p->filename);
    if (p->sxpParser != nullptr) sxpDestroy(p->sxpParser);
    destroyOrphans(p);
    destroyOwnedObjects(p);
    if (destroyConfig && p->config != nullptr) {
        // The configuration's own list does not free its properties (their
        // values may be pointed at by process-wide settings); a
        // configuration that is thrown away releases every property that
        // nothing points at.  The freed ones leave the list, so that only
        // the pinned property is kept on past the configuration.
        CVList* properties = p->config->properties;
        CVProperty* pinned = nullptr;
        if (properties != nullptr) {
            // Emptying the list here means that configDestroy does not meet properties that have
            // already been freed.
            while (void* object = listDequeue(properties)) {
                CVProperty* prop = static_cast<CVProperty*>(object);
                if (pluginInstallRoot != nullptr && prop->value == pluginInstallRoot)
                    pinned = prop;
                else
                    propertyDestroy(prop);
            }
            if (pinned != nullptr) listAdd(properties, pinned);
        }
        configDestroy(p->config, 0);
        p->config = nullptr;
    }
    free(p);
    return 1;
}

// Names are compared whole and without regard to case, so "Uri" never matches "UriGroup" and the
// order of the tests does not matter. A result of 0 reports failure to the reader.
int handleStartElement(const char* element, CVList* attributes, void* arg)
{
    CVConfigParser* p = static_cast<CVConfigParser*>(arg);
    if (p == nullptr || element == nullptr) return 0;
    if (nameIs(element, "Config")) return handleConfigStart(p, attributes);
    if (nameIs(element, "Log")) return handleLogStart(p, attributes);
    if (nameIs(element, "Property")) return handlePropertyStart(p, attributes);
    if (nameIs(element, "VirtualHostGroup")) return handleVhostGroupStart(p, attributes);
    if (nameIs(element, "VirtualHost")) return handleVhostStart(p, attributes);
    if (nameIs(element, "TrustedProxyGroup")) return handleTproxyGroupStart(p, attributes);
    if (nameIs(element, "TrustedProxy")) return handleTproxyStart(p, attributes);
    if (nameIs(element, "UriGroup")) return handleUriGroupStart(p, attributes);
    if (nameIs(element, "Uri")) return handleUriStart(p, attributes);
    if (nameIs(element, "ServerGroup") || nameIs(element, "ServerCluster"))
        return handleServerGroupStart(p, attributes);
    // ClusterAddress and Server share one start handler, told apart by the last argument, but have
    // separate end handlers.
    if (nameIs(element, "ClusterAddress")) return handleServerStart(p, attributes, true);
    if (nameIs(element, "Server")) return handleServerStart(p, attributes, false);
    if (nameIs(element, "PrimaryServers")) return handlePrimaryServersStart(p);
    if (nameIs(element, "BackupServers")) return handleBackupServersStart(p);
    if (nameIs(element, "Transport")) return handleTransportStart(p, attributes);
    if (nameIs(element, "Route")) return handleRouteStart(p, attributes);
    if (nameIs(element, "RequestMetrics")) return handleReqMetricsStart(p, attributes);
    if (nameIs(element, "filters")) return handleRmFiltersStart(p, attributes);
    if (nameIs(element, "filterValues")) return handleRmFilterValuesStart(p, attributes);
    // Unknown elements are accepted and ignored, but elements nested in them still come through
    // this dispatcher and are handled as usual.
    return 1;
}

int handleEndElement(const char* element, void* arg)
{
    CVConfigParser* p = static_cast<CVConfigParser*>(arg);
    if (p == nullptr || element == nullptr) return 0;
    // This is where a file with a foreign root is refused: the start of an unknown root is
    // accepted, and its end tag arrives with no configuration made. The status is left alone here;
    // configParserParse turns it into CV_PARSE_INVALID.
    if (p->config == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_config_parser: handleEndElement: current config is NULL");
        noteFailure(p, "</%s> before the Config element", element);
        return 0;
    }
    if (nameIs(element, "Config")) return handleConfigEnd(p);
    if (nameIs(element, "Log")) return handleLogEnd(p);
    if (nameIs(element, "Property")) return handlePropertyEnd(p);
    if (nameIs(element, "VirtualHostGroup")) return handleVhostGroupEnd(p);
    if (nameIs(element, "VirtualHost")) return handleVhostEnd(p);
    if (nameIs(element, "TrustedProxyGroup")) return handleTproxyGroupEnd(p);
    if (nameIs(element, "TrustedProxy")) return handleTproxyEnd(p);
    if (nameIs(element, "UriGroup")) return handleUriGroupEnd(p);
    if (nameIs(element, "Uri")) return handleUriEnd(p);
    if (nameIs(element, "ServerGroup") || nameIs(element, "ServerCluster")) return handleServerGroupEnd(p);
    if (nameIs(element, "ClusterAddress")) return handleClusterAddressEnd(p);
    if (nameIs(element, "Server")) return handleServerEnd(p);
    if (nameIs(element, "PrimaryServers")) return handlePrimaryServersEnd(p);
    if (nameIs(element, "BackupServers")) return handleBackupServersEnd(p);
    if (nameIs(element, "Transport")) return handleTransportEnd(p);
    if (nameIs(element, "Route")) return handleRouteEnd(p);
    if (nameIs(element, "RequestMetrics")) return handleReqMetricsEnd(p);
    if (nameIs(element, "filters")) return handleRmFiltersEnd(p);
    // Covers unknown elements and also filterValues, which has a start handler but needs no work
    // at its end.
    return 1;
}
