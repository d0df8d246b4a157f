// cv_config_parser: turns the routing configuration file (plugin-cfg.xml)
// into a complete, resolved CVConfig.  The XML reader calls a start- and
// an end-element handler per element; each start tag creates its object
// and fills it from the attributes, each end tag hands the object to its
// parent, and the end of the root element resolves the names that routes
// and server groups refer to.  The parse yields a whole configuration or
// fails with a status; a configuration is never half applied.
//
// Use: configParserCreate, configParserParse, then on success
// configParserGetConfig and configParserDestroy(parser, 0) (the caller
// keeps the configuration); on failure configParserDestroy(parser, 1),
// which destroys the configuration and every object the parse had made.
// A parse runs on one thread; the caller serialises parses.
#pragma once

#include "cv_list.h"

struct CVConfig;
struct CVLog;
struct CVProperty;
struct CVRoute;
struct CVServer;
struct CVServerGroup;
struct CVTransport;
struct CVUri;
struct CVUriGroup;
struct CVVhost;
struct CVVhostGroup;
struct CVTproxyGroup;
struct CVTproxy;
struct CVReqMetrics;
struct ReqMetricsFilterConfig;
struct SXParser;
struct CVParserOrphan;

// Parse status.
enum {
    CV_PARSE_OK = 0,
    CV_PARSE_NO_RESOURCES = 3,  // memory exhausted, file could not be opened
    CV_PARSE_INVALID = 4        // invalid configuration
};

struct CVConfigParser {
    char* filename;
    int addingPrimaryServers;
    int addingBackupServers;
    int ignoreDNSFailures;
    int curServerIsBad;
    int status;
    CVConfig* config;
    CVLog* log;
    CVProperty* curProperty;
    CVRoute* curRoute;
    CVServer* curServer;
    CVServerGroup* curServerGroup;
    CVTransport* curTransport;
    CVUri* curUri;
    CVUriGroup* curUriGroup;
    CVVhost* curVhost;
    CVVhostGroup* curVhostGroup;
    CVTproxyGroup* curTproxyGroup;
    CVTproxy* curTproxy;
    CVReqMetrics* curReqMetrics;
    ReqMetricsFilterConfig* curRmFilter;
    SXParser* sxpParser;
    // Ownership of the current objects: a flag is set while the object
    // was made by a start tag and has not yet been handed to its parent
    // at its end tag.  Such an object belongs to the parser; it is
    // destroyed when the next start tag of its kind replaces it or when
    // the parser is destroyed, and an end tag acts only on an object the
    // parser still owns, so nothing is ever owned or freed twice.
    unsigned char ownsLog;
    unsigned char ownsProperty;
    unsigned char ownsRoute;
    unsigned char ownsServer;
    unsigned char ownsServerGroup;
    unsigned char ownsTransport;
    unsigned char ownsUri;
    unsigned char ownsUriGroup;
    unsigned char ownsVhost;
    unsigned char ownsVhostGroup;
    unsigned char ownsTproxyGroup;
    unsigned char ownsTproxy;
    unsigned char ownsReqMetrics;
    unsigned char ownsRmFilter;
    unsigned char curServerIsClusterAddr;  // curServer came from a ClusterAddress tag
    CVParserOrphan* orphans;               // objects replaced before their end tag
    // Why the parse failed, in plain words, and the line of the file it was
    // found on (0 when not known); see configParserGetError.
    char failReason[512];
    int failLine;
};

CVConfigParser* configParserCreate(const char* filename);
// 1 on success, 0 on failure (the reason is in the status).
int configParserParse(CVConfigParser* parser);
CVConfig* configParserGetConfig(CVConfigParser* parser);
CVLog* configParserGetLog(CVConfigParser* parser);
int configParserGetStatus(CVConfigParser* parser);
// After a failed parse: why, in plain words, ending with the line and the
// file name when they are known ("" before a failure).
const char* configParserGetError(CVConfigParser* parser);
// With destroyConfig non-zero also destroys the configuration built so
// far and every object of the parse that never reached it.  The log of a
// Log element is never destroyed here once its end tag was reached.
int configParserDestroy(CVConfigParser* parser, int destroyConfig);

// The reader's callbacks: 1 to go on, 0 to stop the parse.
int handleStartElement(const char* element, CVList* attributes, void* parser);
int handleEndElement(const char* element, void* parser);

// Set once a Log element has been applied; never cleared in production
// (a piped log cannot be changed without a restart).
extern int LogFileSet;
