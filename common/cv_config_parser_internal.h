// cv_config_parser_internal: what the files of the configuration parser
// share (the element handlers, the value readers, ownership helpers).
// Not for use outside the parser.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cv_config_parser.h"
#include "cv_list.h"

struct NVPair;

namespace cvparser {

// Kinds of objects a start tag makes.
enum ObjectKind {
    KIND_LOG,
    KIND_PROPERTY,
    KIND_ROUTE,
    KIND_SERVER,
    KIND_SERVER_GROUP,
    KIND_TRANSPORT,
    KIND_URI,
    KIND_URI_GROUP,
    KIND_VHOST,
    KIND_VHOST_GROUP,
    KIND_TPROXY_GROUP,
    KIND_TPROXY,
    KIND_REQ_METRICS,
    KIND_RM_FILTER
};

// Records the first reason the parse fails (printf-like), with the line
// the reader is on; later reasons are consequences and are not kept.
[[gnu::cold]] void noteFailure(CVConfigParser* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Values.
bool isTrue(const char* value);                       // "true" in any case
bool isNotFalse(const char* value);                   // anything but "false" (any case)
bool nameIs(const char* name, const char* expected);  // ignoring case
// Reads like atoi (leading blanks, optional sign, leading digits, 0 when
// there are none), but a number that does not fit an int is clamped to
// the nearest int with an error naming the attribute.
int readInt(const char* attribute, const char* value);
// A TCP port: decimal digits (blanks around them allowed) giving 1..65535;
// 0 for anything else.
int readPort(const char* value);
// kilobytes * 1024, computed in 64 bits; a product that does not fit an
// int is clamped with an error naming the attribute.
int kilobytesToBytes(const char* attribute, int kilobytes);
// Writes text and a line feed to standard error, once: the host's console
// shows it there.
void printToStderr(const char* text);

// Attribute iteration in the order the reader delivers them.
NVPair* firstAttribute(CVList* attributes, CVListIterator* it);
NVPair* nextAttribute(CVList* attributes, CVListIterator* it);

// Ownership.  A start tag that makes an object of a kind first gives up
// the parser's earlier object of that kind that never reached its parent
// (it is kept on the parser's list of orphans and destroyed with the
// parser, since later elements may still refer to it while the file is
// read).
void retireCurrent(CVConfigParser* p, ObjectKind kind);
int keepOrphan(CVConfigParser* p, ObjectKind kind, void* object);
void destroyObject(ObjectKind kind, void* object);
void destroyOrphans(CVConfigParser* p);
void destroyOwnedObjects(CVConfigParser* p);

// Element handlers: 1 to go on, 0 to stop the parse.
int handleConfigStart(CVConfigParser* p, CVList* attributes);
int handleConfigEnd(CVConfigParser* p);
int handleLogStart(CVConfigParser* p, CVList* attributes);
int handleLogEnd(CVConfigParser* p);
int handlePropertyStart(CVConfigParser* p, CVList* attributes);
int handlePropertyEnd(CVConfigParser* p);

int handleVhostGroupStart(CVConfigParser* p, CVList* attributes);
int handleVhostGroupEnd(CVConfigParser* p);
int handleVhostStart(CVConfigParser* p, CVList* attributes);
int handleVhostEnd(CVConfigParser* p);
int handleTproxyGroupStart(CVConfigParser* p, CVList* attributes);
int handleTproxyGroupEnd(CVConfigParser* p);
int handleTproxyStart(CVConfigParser* p, CVList* attributes);
int handleTproxyEnd(CVConfigParser* p);
int handleUriGroupStart(CVConfigParser* p, CVList* attributes);
int handleUriGroupEnd(CVConfigParser* p);
int handleUriStart(CVConfigParser* p, CVList* attributes);
int handleUriEnd(CVConfigParser* p);
int handleRouteStart(CVConfigParser* p, CVList* attributes);
int handleRouteEnd(CVConfigParser* p);
int handleReqMetricsStart(CVConfigParser* p, CVList* attributes);
int handleReqMetricsEnd(CVConfigParser* p);
int handleRmFiltersStart(CVConfigParser* p, CVList* attributes);
int handleRmFiltersEnd(CVConfigParser* p);
int handleRmFilterValuesStart(CVConfigParser* p, CVList* attributes);

int handleServerGroupStart(CVConfigParser* p, CVList* attributes);
int handleServerGroupEnd(CVConfigParser* p);
int handleServerStart(CVConfigParser* p, CVList* attributes, bool clusterAddress);
int handleServerEnd(CVConfigParser* p);
int handleClusterAddressEnd(CVConfigParser* p);
int handlePrimaryServersStart(CVConfigParser* p);
int handlePrimaryServersEnd(CVConfigParser* p);
int handleBackupServersStart(CVConfigParser* p);
int handleBackupServersEnd(CVConfigParser* p);
int handleTransportStart(CVConfigParser* p, CVList* attributes);
int handleTransportEnd(CVConfigParser* p);

// Server-group helpers used at the ServerGroup end tag.
unsigned gcd(unsigned a, unsigned b);
// GCD of the weights, where a weight 0 counts as the first non-zero
// weight of the list; 1 when all are 0.  weights is not changed.
unsigned gcdReduce(const unsigned* weights, int count);
void normalizeServerGroupWeights(CVServerGroup* group);
void ensureLoneServerFailover(CVServerGroup* group);

// Resolution at the Config end tag.
int resolveConfigRoutes(CVConfigParser* p);
int addExactMatchUris(CVConfigParser* p);
int resolveServerLists(CVConfigParser* p);
// The route index of the resolved configuration (cv_route_index).  Never
// fails the parse: without an index the routes are walked.
void buildRouteIndex(CVConfigParser* p);

// The debug listing of the file, with secrets masked.
void logConfigListing(const char* filename);
// The text with the values of password attributes and of the Value of
// Property elements whose Name contains "password" replaced by "*****".
// Returns a malloc'ed string (free()), or null when memory runs out.
char* maskConfigSecrets(const char* text, size_t length, size_t* maskedLength);

}  // namespace cvparser
