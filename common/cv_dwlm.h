// cv_dwlm: partition tables.  A server group may hold a table, received
// from its servers with a version, that maps partition IDs (segments of a
// session ID) to the clone ID of the server that owns them.  The table
// travels in the response headers "$CVPT" (pairs partitionID:cloneID
// separated by ";") and "_CV_HAPRT_WLMVERSION"; every forwarded request
// names the version held, and "GET /_CV/PT" asks a server for the table.
//
// The table and its version are read and replaced only under the group's
// loadBalanceLock.  Code outside this file never reads
// dwlmTableVersion or dwlmPairList directly: it uses the locked copies
// and comparisons below, since an update frees and replaces both.
#pragma once
#include <ctime>

#include "cv_list.h"
#include "cv_server_group.h"

struct CVServerGroup;
struct CVServer;
struct CVRequest;
struct DVStream;
struct DVMemPool;
struct HTResponse;

#define CV_DWLM_TABLE_HEADER "$CVPT"
#define CV_DWLM_VERSION_HEADER "_CV_HAPRT_WLMVERSION"
// Version sent when the group holds no table.
#define CV_DWLM_NO_VERSION "-1"
// Longest version accepted from a back end; longer ones refuse the table.
#define CV_DWLM_VERSION_MAX 256

// dwlmStatus of a request (CVRequestInfo.dwlmStatus).
enum {
    CV_DWLM_INITIAL = 20,            // no partition routing has happened yet
    CV_DWLM_LOOKED_UP = 21,          // a lookup was done
    CV_DWLM_FETCH_TABLE = 22,        // the next exchange fetches the table instead
    CV_DWLM_TABLE_UPDATED = 23,      // that exchange returned a table
    CV_DWLM_TABLE_NOT_UPDATED = 24,  // that exchange returned none
    CV_DWLM_NO_SERVER = 25,          // no server could be found
    CV_DWLM_REROUTED = 26            // sent to a server chosen by load balancing
};

struct PCPair {
    char* partitionID;  // owned
    char* cloneID;      // owned
};

// A list of PCPair (destroy function pcPairDestroy), possibly empty.
// Null when a copy fails or when the text is malformed: a non-empty
// element between ";" that is not exactly "partitionID:cloneID" with both
// parts non-empty.  An empty text is an empty table.
CVList* ParsePartitionIDs(const char* parseString);
int pcPairDestroy(void* pair);

// Under the group lock: parses the table and, when it is well formed and
// the version acceptable (at most CV_DWLM_VERSION_MAX characters, no
// control characters; a missing version counts as ""), replaces table
// and version.  1 when installed, 0 when refused (the old table stays).
int dwlmUpdateTable(CVServerGroup* group, const char* dwlmTableHeader, const char* dwlmTableVersion);
// As dwlmUpdateTable, but only when the group holds no table version or a
// different one; the comparison and the update are one locked step.
// 1 installed, 0 not (same version, or refused).
int dwlmUpdateTableIfChanged(CVServerGroup* group, const char* dwlmTableHeader, const char* dwlmTableVersion);
// The common core of the two above, with the messages to log under the
// lock: changedFmt (debug) before an install, sameFmt (trace) when the
// version is unchanged; each gets the stored and the new version ("null"
// when missing).  1 installed, 0 same version, -1 refused.
int dwlmUpdateTableLogged(CVServerGroup* group, const char* dwlmTableHeader, const char* dwlmTableVersion,
                          int onlyIfChanged, const char* changedFmt, const char* sameFmt);
// The rule for every back-end response: when it carries "$CVPT", install
// the table if its version differs from the stored one (debug
// " cv_common: corvidExecute: stored: '%s' new: '%s'") and remove both
// headers from the response.  1 when the response carried a table.
int dwlmHandleResponseTable(CVServerGroup* group, HTResponse* response);

// Locked reads of the stored table.
// A copy of the version in the pool, or null when the group has none.
char* serverGroupCopyDWLMTableVersion(CVServerGroup* group, DVMemPool* pool);
// 1 when the group holds a table of exactly this version (null counts as "").
int serverGroupDWLMVersionEquals(CVServerGroup* group, const char* version);
// 1 when the group holds a table.
int serverGroupHasDWLMTable(CVServerGroup* group);

// Lock held.  The clone ID the table gives for the first ID of cloneIDs
// that it knows (the IDs before it and that one are taken from the list),
// or null.  The result points into the table: valid while the lock is held.
const char* serverGroupMatchPartitionID(CVServerGroup* group, CVList* cloneIDs) CV_REQUIRES(group->loadBalanceLock);
// Lock held.  The run-time server, else the backup, with this clone ID.
CVServer* serverGroupGetServerByID(CVServerGroup* group, const char* cloneID);
// Partition routing for one session text's IDs (consumed); updates
// *dwlmStatus and *failOver as the request moves through the states.
CVServer* serverGroupFindDwlmServer(CVServerGroup* group, CVList* cloneIDs, time_t curTime, int* status,
                                    int* dwlmStatus, int* failOver, CVRequest* request);

// Writes "GET /_CV/PT" with the given version ("-1" when null) and flushes:
// CV_RC_OK, or CV_RC_RETRY_ELSEWHERE when the write failed.
int corvidGetDWLMTable(DVStream* stream, const char* dwlmTableVersion);
// Fetches a table for the request's group from the first server that
// delivers one; the connection used stays attached to the request's client.
void getPartitionTableForServerGroup(CVRequest* request);
