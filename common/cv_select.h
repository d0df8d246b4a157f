// cv_select: choosing a server of a group for a request: weighted round
// robin and random balancing with the backup fallback, the searches for
// another primary server that session affinity uses, the affinity search
// itself (session IDs from the SSL cookie, the affinity cookie and the
// URL, clone IDs cut from them, the clone search of a group) and
// corvidFindServer, the exchange loop's entry point.
//
// All run-time reads and writes happen under the group's loadBalanceLock;
// functions documented "lock held" expect the caller to hold it, the
// others take it themselves.  The lock is never held while talking to a
// back end.
#pragma once
#include <cstddef>
#include <ctime>

#include "cv_list.h"
#include "cv_server_group.h"

struct CVServerGroup;
struct CVServer;
struct CVRequest;
struct DVMemPool;

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

// The process-wide seed (starts at 1), stirred by every random draw and
// every round-robin attempt.  Updated without a lock: a lost update is
// harmless, so it is a relaxed atomic.
unsigned selectGetSafetySeed();
void selectSetSafetySeed(unsigned seed);

// The per-draw seed of getRandom is SafetySeed + (curTime + pid) * tid in
// unsigned 32-bit arithmetic.  Tests may install a function that derives
// it otherwise (for example from the safety seed alone, to make a run
// reproducible); null restores the default.
typedef unsigned (*CVSelectSeedFunc)(unsigned safetySeed, time_t curTime);
void selectSetSeedFunc(CVSelectSeedFunc func);

// A number from 0 to numServers - 1; 0 when numServers <= 0.
int getRandom(int numServers, time_t curTime);

// ---------------------------------------------------------------------------
// Load balancing
// ---------------------------------------------------------------------------

// Limits that keep weight arithmetic far from int overflow however long
// the process runs: a current weight never goes below
// -CV_WLB_WEIGHT_LIMIT, and a refill never leaves one above
// CV_WLB_WEIGHT_LIMIT.
#define CV_WLB_WEIGHT_LIMIT (1 << 29)

// The group's scheme (round robin or random), then the first usable
// backup.  Null when no server is usable; *status holds the status of the
// last candidate checked (left alone when none was).  A request with a
// pinned server gets that server when it is usable and the request has
// not tried a server yet, else null; the group's positions and weights
// are left alone.
CVServer* NewserverGroupSelectServer(CVServerGroup* group, time_t curTime, int* status, CVRequest* request);
CVServer* NewserverGroupNextRoundRobinServer(CVServerGroup* group, time_t curTime, int* status, CVRequest* request);
CVServer* serverGroupNextRandomServer(CVServerGroup* group, time_t curTime, int* status);

// Takes the lock.  The index-th (from 0, in list order) run-time server
// that is marked up (the servers serverGroupGetNumberOfMarkedUpServers
// counts), or null past the last.  Claims nothing.
CVServer* serverGroupGetMarkedUpServer(CVServerGroup* group, int index);
// Takes the lock.  The run-time server of that name (exact comparison),
// or null.
CVServer* serverGroupFindRuntimeServer(CVServerGroup* group, const char* name);

// Takes the lock.  1 when a run-time or backup server that the request
// has not tried in its exchange loop is usable (down servers due for a
// retry included, weights not counted), else 0; always 1 for a group with
// a cluster address.  Claims nothing.
int serverGroupHasUntriedServer(CVServerGroup* group, const CVRequest* request, time_t now);
// Takes the lock.  Gives back what a session-affinity pick of the server
// took: its counts, its weight, the retry it claimed.
void serverGroupUndoAffinityPick(CVServerGroup* group, CVServer* server);

// Lock held.  The first backup (in the order written) usable with weights
// ignored; its counts are incremented, its weight is untouched.
CVServer* serverGroupGetNextUpBackupServer(CVServerGroup* group, time_t curTime, int* status);

// Lock held.  *iterator is a position in the primary list (a
// CVListIterator); the walk advances it and wraps.  Counts are left to
// the caller.
CVServer* serverGroupGetNextUpPrimaryServer(CVServerGroup* group, void** iterator, time_t curTime, int* status);
CVServer* serverGroupGetRandomUpPrimaryServer(CVServerGroup* group, void** iterator, time_t curTime, int* status,
                                              int random, int totalServers);

// Shared position / run-time server by 0-based index (lock held).
int serverGroupGetServerIterator(CVServerGroup* group, int serverNumber) CV_REQUIRES(group->loadBalanceLock);
CVServer* serverGroupGetServer(CVServerGroup* group, int serverNumber);

// Lock held.  Weight and affinity accounting of one pick.
void lockedServerGroupUseServer(CVServer* server, int roundRobinLB, int withAffinity, int ignoreAffinity);
// Takes the lock.  Accounting for a request routed by affinity.
void serverGroupDecrementAffinityServer(CVServerGroup* group, CVServer* server);
// Lock held.  Refills the weights when no run-time server has weight left.
void assureWeightsValid(CVServerGroup* group);

// ---------------------------------------------------------------------------
// Session affinity
// ---------------------------------------------------------------------------

#define CV_SSL_SESSION_COOKIE "SSLJSESSION"
#define CV_DEFAULT_AFFINITY_COOKIE "JSESSIONID"
#define CV_DEFAULT_AFFINITY_URL "jsessionid"
#define CV_FAILOVER_HEADER "$CVFO"

// Result codes of corvidHandleSessionAffinity.
enum {
    CV_AFFINITY_FOUND = 0,
    CV_AFFINITY_NONE = 1,
    CV_AFFINITY_DWLM_NO_SERVER = 25
};

// CV_RC_OK (server stored in the request), CV_RC_SERVER_FAILED
// (partition routing found no server), CV_RC_NOT_FOUND or
// CV_RC_SERVER_BUSY (all candidates at their connection limit).
int corvidFindServer(CVRequest* request);
int corvidHandleSessionAffinity(CVRequest* request);

// Session texts ("<tag>=<value>") found in parseString, which is cut in
// place; null when there is none.  The texts point into parseString.
CVList* corvidParseSessionID(DVMemPool* pool, char* parseString, const char* tagValue);
// Clone IDs of a session text, copied into the pool, in order; an empty
// list when there is none; null only when a copy fails.
CVList* corvidParseCloneIDs(DVMemPool* pool, const char* parseString, char cloneSeparator);

// Lock taken and released inside.  Consumes (empties) cloneIDs; the caller
// still destroys the list.  *failOver is 1 when the session's own server
// could not be used.
CVServer* serverGroupFindClone(CVServerGroup* group, CVList* cloneIDs, time_t curTime, int* status, int* failOver);

// Session IDs in log lines.  Writes into buf (always terminated, cut to
// fit) the text with the session ID proper hidden: with the log at TRACE
// its first characters followed by "***", otherwise "***" alone.  Clone
// IDs after the separator stay visible.  With tag set, text is a URL or
// URL segment and every "<tag>=<value>" in it is masked; otherwise text
// is one session value.  The result is also escaped like logEscape.
const char* corvidMaskSessionText(char* buf, size_t size, const char* text, const char* tag, char cloneSeparator);
