// cv_server_group_select: load balancing of a server group: the weighted
// round-robin walk with its shared and per-request positions, the weight
// refill, random selection, the backup fallback and the primary-server
// searches that session affinity uses.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"

namespace {

// Every thread that draws a random number shares this value, with relaxed atomics instead of a
// lock: it only adds variety to the seeds, and no other data is published through it.
std::atomic<unsigned> safetySeed {1};
// While this is null, getRandom mixes its own seed; once set, the function decides the seed alone
// from the safety seed and the time.
std::atomic<CVSelectSeedFunc> seedFunc {nullptr};

// Stepping through a run-time list: the next node, wrapping to the head.
CVListElement* nextWrapped(CVList* list, CVListElement* node)
{
    // A null node yields the head, so a position that was never set starts at the front. The last
    // node also leads to the head, and a list of one node returns that node again. Null comes back
    // only for a null or empty list.
    if (!list) return nullptr;
    if (node && node->next) return node->next;
    return list->head;
}

// The choice has to match the list that serverGroupGetRuntimeServerList returns, because the walks
// use this stored count as the bound for their steps and indexes into that list.
int runtimeCount(const CVServerGroup* group)
{
    return group->primaryServers ? group->numPrimaryServers : group->numServers;
}

// Weight arithmetic that stays inside [-CV_WLB_WEIGHT_LIMIT,
// CV_WLB_WEIGHT_LIMIT] so that no counter of a long-running process wraps.
int clampWeight(int64_t w)
{
    // The argument is 64 bits wide so that callers can add or subtract first and clamp afterwards,
    // with no int overflow in between.
    if (w > CV_WLB_WEIGHT_LIMIT) return CV_WLB_WEIGHT_LIMIT;
    if (w < -CV_WLB_WEIGHT_LIMIT) return -CV_WLB_WEIGHT_LIMIT;
    return static_cast<int>(w);
}

int64_t maxWeight(const CVServer* s)
{
    // Widening comes before the comparison, and the capped result stays 64 bits wide because the
    // refill multiplies it by a factor.
    int64_t m = s->wlbMaxWt;
    return m > CV_WLB_WEIGHT_LIMIT ? CV_WLB_WEIGHT_LIMIT : m;
}

// serverIsMarkedDown and serverHasReachedMaxConnections without a call
// for the usual server: up, and without a connection limit.
inline bool markedDown(const CVServer* s) { return s->failedAt != 0; }
inline bool atConnectionLimit(CVServer* s) { return s->maxConnectionsCount > 0 && serverHasReachedMaxConnections(s); }

// The answer is 1 only if no run-time server can be picked with weight left, which includes an
// empty list. Backups outside the run-time list are not asked, although the refill that follows
// covers every server of the group.
int weightsNeedReset(CVServerGroup* group)
{
    CVList* list = serverGroupGetRuntimeServerList(group);
    for (CVListElement* e = list ? list->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        if (!s) continue;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_server_group: weights_need_reset: %s: %u max, %d cur.", s->name, s->wlbMaxWt,
                     s->wlbCurrentWt);
        // Weight held by a server that is down or full does not count. Otherwise that weight,
        // which nobody can spend, would hold back the refill while the usable servers sit at zero.
        if (!markedDown(s) && !atConnectionLimit(s) && s->wlbCurrentWt > 0) return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server_group: weights_need_reset: Time to reset the weights");
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------

unsigned selectGetSafetySeed() { return safetySeed.load(std::memory_order_relaxed); }

// The seed is stored as given; the next stir brings it below 100000.
void selectSetSafetySeed(unsigned seed) { safetySeed.store(seed, std::memory_order_relaxed); }

void selectSetSeedFunc(CVSelectSeedFunc func) { seedFunc.store(func, std::memory_order_relaxed); }

static void stirSeed(unsigned add)
{
    // Load and store are separate steps, so two threads stirring at once may lose one of the
    // additions. That costs some variety and nothing else. The sum wraps at 100000: 98000 stirred
    // by 3571 becomes 1571.
    unsigned s = safetySeed.load(std::memory_order_relaxed);
    safetySeed.store((s + add) % 100000u, std::memory_order_relaxed);
}

// Returns an index from 0 to numServers - 1. A count of zero or less also gives 0, so a caller
// must check for an empty list itself before using the result as an index.
int getRandom(int numServers, time_t curTime)
{
    if (numServers <= 0) return 0;
    // Each call seeds a fresh generator and takes only its first number, so without this stir a
    // thread drawing twice within one second could compute the same seed and get the same index
    // again.
    stirSeed(3571);
    unsigned safety = safetySeed.load(std::memory_order_relaxed);
    unsigned seed;
    CVSelectSeedFunc f = seedFunc.load(std::memory_order_relaxed);
    if (f) {
        seed = f(safety, curTime);
    } else {
        // The process ID only stirs the seed: read once, not a system call per draw.
        static const uint32_t pid = static_cast<uint32_t>(getpid());
        // The thread ID separates threads that draw in the same second. All terms are unsigned, so
        // the product and the sum may wrap without undefined behaviour.
        uint32_t tid = static_cast<uint32_t>(pthread_self());
        seed = safety + (static_cast<uint32_t>(curTime) + pid) * tid;
    }
    // rand_r changes only the local seed, so concurrent draws share no generator state.
    return rand_r(&seed) % numServers;
}

// ---------------------------------------------------------------------------
// Weights
// ---------------------------------------------------------------------------

void assureWeightsValid(CVServerGroup* group)
{
    // The caller must hold loadBalanceLock, since the weights of all servers are read and
    // rewritten here. The refill is done only when weightsNeedReset finds no usable server with
    // weight left, so calling this before each pick is cheap in effect.
    if (!group) return;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server_group: assureWeightsValid: group %s", group->name);
    if (!weightsNeedReset(group)) return;

    // One common factor is used for the whole group so that the configured proportions survive. It
    // is the smallest number of rounds that lifts every server with a debt and a positive maximum
    // above zero.
    int64_t factor = 1;
    CVList* all = group->servers;
    for (CVListElement* e = all ? all->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        if (!s) continue;
        int64_t mx = maxWeight(s);
        // Affinity picks can push a weight below zero, and that debt is what raises the factor.
        // The test for a positive maximum also keeps the division below from dividing by zero.
        if (s->wlbCurrentWt < 0 && mx > 0) {
            // With a weight of -5 and a maximum of 2, k is 5 / 2 + 1 = 3, and the refill gives -5
            // + 6 = 1. The added 1 matters when the division is exact: -4 with maximum 2 also
            // gives 3 and ends at 2, where a factor of 2 would end at 0.
            int64_t k = -static_cast<int64_t>(s->wlbCurrentWt) / mx + 1;
            if (k > factor) factor = k;
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: assureWeightsValid: max multiplication factor %d.", static_cast<int>(factor));

    for (CVListElement* e = all ? all->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        // A server marked down keeps its old weight and takes part again at the first refill after
        // it is up.
        if (!s || markedDown(s)) continue;
        // Weight left unused (a server at its connection limit, a backup or
        // a server outside the run-time list) is not carried over: the
        // refill raises every server to factor x its weight at most, so the
        // proportions hold and no weight grows without bound.
        int64_t cur = s->wlbCurrentWt > 0 ? 0 : s->wlbCurrentWt;
        // With factor 1 and a maximum of 5, a server that still has 4 ends at 5, not 9, while one
        // at -2 ends at 3. A server whose maximum is 0 never rises above zero here.
        s->wlbCurrentWt = clampWeight(cur + factor * maxWeight(s));
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_server_group: assureWeightsValid: Server %s: %u max, %d cur.", s->name, s->wlbMaxWt,
                     s->wlbCurrentWt);
    }
}

// The caller holds loadBalanceLock. Only the weight and the affinity counter are booked here; the
// connection itself is counted separately through serverGroupIncrementConnectionCount.
void lockedServerGroupUseServer(CVServer* server, int roundRobinLB, int withAffinity, int ignoreAffinity)
{
    // An ordinary round-robin pick costs one unit of weight. An affinity pick costs one as well,
    // unless the group ignores affinity requests in its balancing. Since affinity does not ask
    // whether weight is left, the result may be negative.
    if (!server) return;
    if (roundRobinLB && (!withAffinity || !ignoreAffinity))
        server->wlbCurrentWt = clampWeight(static_cast<int64_t>(server->wlbCurrentWt) - 1);
    if (withAffinity) server->totalAffinityConnectionsCount++;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: lockedServerGroupUseServer: Server %s picked, weight %d.", server->name,
                 server->wlbCurrentWt);
}

// Books a server that session affinity has chosen, taking the lock that lockedServerGroupUseServer
// expects to be held. In a group with another scheme than round robin, only the affinity counter
// changes.
void serverGroupDecrementAffinityServer(CVServerGroup* group, CVServer* server)
{
    if (!group || !server) return;
    DVMutexGuard guard(group->loadBalanceLock);
    int rr = group->loadBalanceScheme == CV_LB_ROUND_ROBIN;
    // The refill comes before the charge, so the pick is paid from the new weights: if all servers
    // stand at 0 and this one has a maximum of 2, it goes to 2 and then to 1.
    if (rr) assureWeightsValid(group);
    lockedServerGroupUseServer(server, rr, 1, group->ignoreAffinityRequests);
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

int serverGroupGetServerIterator(CVServerGroup* group, int serverNumber)
{
    // Numbers count from 0 along the run-time list, and a number past its end returns 0 with the
    // shared position unchanged. The caller holds loadBalanceLock. The round-robin walk steps
    // before it looks, so setting 0 in the list A, B, C makes B the next candidate.
    if (!group || serverNumber < 0) return 0;
    CVList* list = serverGroupGetRuntimeServerList(group);
    CVListElement* e = list ? list->head : nullptr;
    for (int i = 0; e && i < serverNumber; i++) e = e->next;
    if (!e) return 0;
    group->curRoundRobinIterator = e;
    return 1;
}

CVServer* serverGroupGetServer(CVServerGroup* group, int serverNumber)
{
    // The index is resolved by walking from the head, with null for a number past the end, so a
    // stored count larger than the list does no harm to the caller that checks the result.
    if (!group || serverNumber < 0) return nullptr;
    CVList* list = serverGroupGetRuntimeServerList(group);
    CVListElement* e = list ? list->head : nullptr;
    for (int i = 0; e && i < serverNumber; i++) e = e->next;
    return e ? static_cast<CVServer*>(e->object) : nullptr;
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

static CVServer* backupWalk(CVServerGroup* group, time_t curTime, int* status, const CVRequest* avoid)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog,
                 "cv_server_group: serverGroupGetNextUpBackupServer: Getting the next up "
                 "backup server");
    CVList* list = group ? group->backupServers : nullptr;
    // The walk starts at the head each time and keeps no position, so the backups are not rotated:
    // the second one is used only while the first is unusable or passed over. The caller holds
    // loadBalanceLock.
    for (CVListElement* e = list ? list->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        if (!s || (avoid && requestHasTried(avoid, s))) continue;
        int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
        // After a failed walk the status is that of the last server checked; it stays untouched if
        // none was checked.
        if (status) *status = st;
        if (st == CV_SERVER_STATUS_OK) {
            // The connection is counted under the same lock hold as the check, so two requests
            // cannot both take the last free place of a server.
            serverGroupIncrementConnectionCount(s);
            return s;
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: serverGroupGetNextUpBackupServer: No backup servers is "
                 "selected");
    return nullptr;
}

CVServer* serverGroupGetNextUpBackupServer(CVServerGroup* group, time_t curTime, int* status)
{
    return backupWalk(group, curTime, status, nullptr);
}

namespace {

// How a selection walks: whether servers the request already tried are
// passed over, whether weights count, and whether a walk that finds
// nothing says so (a walk that has a fallback after it stays quiet).
struct Walk {
    // Null means that no server is passed over, which is what the plain selection functions use.
    const CVRequest* avoid = nullptr;
    bool ignoreWeights = false;
    bool quiet = false;
};

bool avoided(const Walk& w, const CVServer* s) { return w.avoid && requestHasTried(w.avoid, s); }

CVServer* roundRobinWalk(CVServerGroup* group, time_t curTime, int* status, CVRequest* request, const Walk& w)
{
    if (!group) return nullptr;
    if (!request) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "NewserverGroupNextRoundRobin : Null request");
        return nullptr;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: NewserverGroupNextRoundRobinServer: Round Robin load "
                 "balancing");
    // Reading the count without the lock is allowed because the lists are settings, fixed once the
    // configuration is built.
    int n = runtimeCount(group);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: NewserverGroupNextRoundRobinServer: numPrimaryServers "
                 "is %d",
                 n);

    CVServer* chosen = nullptr;
    {
        DVMutexGuard guard(group->loadBalanceLock);
        // Refilling has to precede the walk; with every weight spent, a full turn would otherwise
        // find no server although some are up.
        assureWeightsValid(group);
        CVList* list = serverGroupGetRuntimeServerList(group);
        if (list && list->head) {
            // At most n steps make one full turn of the list. A server that is skipped uses up a
            // step too.
            for (int attempt = 0; attempt < n; attempt++) {
                stirSeed(1);
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "New attempts %d numberservers %d", attempt, n);
                // The first walk of the group starts at a random node, so its first pick is not
                // tied to the head of the list.
                if (!group->curRoundRobinIterator) {
                    if (CV_LOG_ON(CV_LOG_TRACE))
                        logTrace(cvLog,
                                 "cv_server_group: NewserverGroupNextRoundRobinServer: "
                                 "Initializing Round Robin Iterator");
                    int start = getRandom(n, curTime);
                    CVListElement* e = list->head;
                    for (int i = 0; i < start; i++) e = nextWrapped(list, e);
                    group->curRoundRobinIterator = e;
                }
                CVListElement* pos;
                // Only the first step of a request moves the shared position; later steps move the
                // request's own. With A, B, C and the shared position at A, a request looks at B,
                // finds it down and goes on to C, while the shared position stays at B and the
                // next request starts at C.
                if (request->Attempt != 0 && request->Iterator) {
                    // Iterator must be a node of this group's run-time list, because its next
                    // pointer is followed without a check.
                    pos = nextWrapped(list, static_cast<CVListElement*>(request->Iterator));
                } else {
                    pos = nextWrapped(list, group->curRoundRobinIterator);
                    group->curRoundRobinIterator = pos;
                    request->Attempt = 1;
                }
                request->Iterator = pos;
                CVServer* s = pos ? static_cast<CVServer*>(pos->object) : nullptr;
                if (!s || avoided(w, s)) continue;
                int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, w.ignoreWeights ? 1 : 0);
                if (status) *status = st;
                if (st == CV_SERVER_STATUS_OK) {
                    // A pick made with weights ignored (failover to an untried
                    // server whose weight is spent) takes no weight.
                    if (!w.ignoreWeights) lockedServerGroupUseServer(s, 1, 0, group->ignoreAffinityRequests);
                    serverGroupIncrementConnectionCount(s);
                    chosen = s;
                    break;
                }
            }
        }
    }
    if (chosen) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: NewserverGroupNextRoundRobinServer: use "
                     "server %s",
                     chosen->name);
        return chosen;
    }
    // The failover passes are quiet since other candidates follow them, and an error there would
    // report a failure that may not happen.
    if (!w.quiet && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "cv_server_group: NewserverGroupNextRoundRobinServer: Failed to find a "
                 "server in group %s; all could be down or have reached the maximum "
                 "connections limit",
                 group->name);
    return nullptr;
}

}  // namespace

// The default Walk counts weights, logs a failure and does not pass over servers the request has
// already tried.
CVServer* NewserverGroupNextRoundRobinServer(CVServerGroup* group, time_t curTime, int* status, CVRequest* request)
{
    return roundRobinWalk(group, curTime, status, request, Walk {});
}

namespace {

CVServer* randomWalk(CVServerGroup* group, time_t curTime, int* status, const Walk& w)
{
    if (!group) return nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server_group: serverGroupNextRandomServer: Random load balancing");
    int n = runtimeCount(group);
    if (n < 0) n = 0;

    // One tried flag per run-time index; small groups use the stack.
    unsigned char local[256];
    unsigned char* tried = local;
    unsigned char* heap = nullptr;
    // A group of 256 run-time servers still fits the stack array; 257 need the heap.
    if (n > static_cast<int>(sizeof local)) {
        heap = new (std::nothrow) unsigned char[static_cast<size_t>(n)];
        if (!heap) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "cv_server_group: serverGroupNextRandomServer:unable to allocate "
                         "space for serverList");
            return nullptr;
        }
        tried = heap;
    }
    for (int i = 0; i < n; i++) tried[i] = 0;

    CVServer* found = nullptr;
    int remaining = n;
    // Lowering remaining here means that a request which has tried every server leaves without a
    // single draw.
    if (w.avoid) {
        // Servers the request already tried count as drawn.
        DVMutexGuard guard(group->loadBalanceLock);
        CVList* list = serverGroupGetRuntimeServerList(group);
        int i = 0;
        // The bound on i keeps the writes inside tried even if the list is longer than its stored
        // count.
        for (CVListElement* e = list ? list->head : nullptr; e && i < n; e = e->next, ++i) {
            if (avoided(w, static_cast<CVServer*>(e->object))) {
                tried[i] = 1;
                remaining--;
            }
        }
    }
    // A failed draw marks one more index, so the loop normally ends when remaining reaches 0, and
    // this cap of 15 draws per server, 60 for a group of four, is an upper bound.
    long draws = 15L * (group->numServers > 0 ? group->numServers : 0);
    for (long d = 0; d < draws && remaining > 0 && !found; d++) {
        int r = getRandom(n, curTime);
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupNextRandomServer:Random disposition "
                     "selected %d",
                     r);
        // A draw that hits a used index moves on to the next unused one, wrapping at the end. With
        // n = 4, r = 2 and indexes 2 and 3 used, it tries 3 and then settles on 0, so no draw is
        // wasted.
        if (tried[r]) {
            for (int k = 1; k < n; k++) {
                int idx = (r + k) % n;
                if (!tried[idx]) {
                    r = idx;
                    break;
                }
            }
        }
        if (tried[r]) continue;
        CVServer* s = nullptr;
        // Starting as down makes a missing server count as a failed draw, which marks its index
        // below.
        int st = CV_SERVER_STATUS_DOWN;
        {
            // The lock is taken anew for each draw, covering the check and the connection count
            // together. The tried flags belong to this call and need no lock.
            DVMutexGuard guard(group->loadBalanceLock);
            s = serverGroupGetServer(group, r);
            if (s) {
                st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
                if (status) *status = st;
            }
            if (s && st == CV_SERVER_STATUS_OK) serverGroupIncrementConnectionCount(s);
        }
        if (s && st == CV_SERVER_STATUS_OK) {
            if (CV_LOG_ON(CV_LOG_DETAIL))
                logDetail(cvLog, "cv_server_group: serverGroupNextRandomServer: use server %s", s->name);
            found = s;
            break;
        }
        tried[r] = 1;
        remaining--;
    }
    // For a small group heap is still null, and delete[] on null does nothing.
    delete[] heap;
    if (!found && !w.quiet && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "cv_server_group: serverGroupNextRandomServer: Failed to find a server; "
                 "all could be down or have reached the maximum connections limit");
    return found;
}

}  // namespace

CVServer* serverGroupNextRandomServer(CVServerGroup* group, time_t curTime, int* status)
{
    return randomWalk(group, curTime, status, Walk {});
}

// The caller keeps the position in *iterator: null starts at the head, and a node starts at the
// one after it. Unlike the backup walk, this search does not count a connection for the server it
// returns, so that is left to the caller, as is holding the lock.
CVServer* serverGroupGetNextUpPrimaryServer(CVServerGroup* group, void** iterator, time_t curTime, int* status)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog,
                 "cv_server_group: serverGroupGetNextUpPrimaryServer: Getting the next up "
                 "primary server");
    CVList* list = group ? group->primaryServers : nullptr;
    if (list && list->head && group->numPrimaryServers >= 1 && iterator) {
        CVListElement* pos = static_cast<CVListElement*>(*iterator);
        for (int i = 0; i < group->numPrimaryServers; i++) {
            pos = nextWrapped(list, pos);
            *iterator = pos;
            CVServer* s = static_cast<CVServer*>(pos->object);
            if (!s) continue;
            int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
            if (status) *status = st;
            if (st == CV_SERVER_STATUS_OK) return s;
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: serverGroupGetNextUpPrimaryServer: No primary servers "
                 "is selected");
    return nullptr;
}

CVServer* serverGroupGetRandomUpPrimaryServer(CVServerGroup* group, void** iterator, time_t curTime, int* status,
                                              int random, int totalServers)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog,
                 "cv_server_group: serverGroupGetRandomUpPrimaryServer: Getting the random "
                 "up primary server");
    CVList* list = group ? group->primaryServers : nullptr;
    if (list && list->head && iterator) {
        CVListElement* pos = static_cast<CVListElement*>(*iterator);
        if (!pos) pos = list->head;
        // The start is moved by random steps and that node itself is checked first, without
        // another step. With A, B, C, a null position and random = 4, the search begins at B.
        for (int i = 0; i < random; i++) pos = nextWrapped(list, pos);
        // totalServers limits how many nodes are examined; the walk wraps, so a larger value than
        // the list length only visits servers again.
        for (int i = 0; i < totalServers; i++) {
            *iterator = pos;
            CVServer* s = static_cast<CVServer*>(pos->object);
            if (s) {
                int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
                if (status) *status = st;
                if (st == CV_SERVER_STATUS_OK) return s;
            }
            pos = nextWrapped(list, pos);
        }
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers "
                 "is selected");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Selection by the group's scheme, then the backups
// ---------------------------------------------------------------------------

namespace {

// A pinned request's only server: taken as it stands (its weight neither
// counts nor is spent, no shared position moves), once per exchange loop.
CVServer* pinnedPick(CVServerGroup* group, time_t curTime, int* status, CVRequest* request)
{
    CVServer* s = request->pinnedServer;
    // A second pass gets null here, and since the caller returns this result directly, a pinned
    // request never moves to another server or to the backups.
    if (request->numTried > 0) return nullptr;
    DVMutexGuard guard(group->loadBalanceLock);
    const int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
    *status = st;
    if (st != CV_SERVER_STATUS_OK) return nullptr;
    serverGroupIncrementConnectionCount(s);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: NewserverGroupSelectServer: use pinned server %s", s->name);
    return s;
}

}  // namespace

CVServer* NewserverGroupSelectServer(CVServerGroup* group, time_t curTime, int* status, CVRequest* request)
{
    if (!group) return nullptr;
    int localStatus = 0;
    // The helpers may then write through status without a check, which pinnedPick relies on.
    if (!status) status = &localStatus;
    if (request && request->pinnedServer) return pinnedPick(group, curTime, status, request);
    CVServer* server = nullptr;
    if (request && request->numTried > 0) {
        // A failover pass: first the servers this request has not tried,
        // the weights deciding among them and, when all their weight is
        // spent, their order alone; then the untried backups.  Only when
        // none is usable may a server be tried again.
        Walk w;
        w.avoid = request;
        w.quiet = true;
        if (group->loadBalanceScheme == CV_LB_ROUND_ROBIN) {
            // Each walk takes and releases the lock itself, so it must not be held here. The
            // second walk goes on from where the first left the request's position.
            server = roundRobinWalk(group, curTime, status, request, w);
            if (!server) {
                w.ignoreWeights = true;
                server = roundRobinWalk(group, curTime, status, request, w);
            }
        } else if (group->loadBalanceScheme == CV_LB_RANDOM) {
            server = randomWalk(group, curTime, status, w);
        }
        if (!server && group->backupServers) {
            // backupWalk expects the lock to be held, unlike the two walks above.
            DVMutexGuard guard(group->loadBalanceLock);
            server = backupWalk(group, curTime, status, request);
        }
        if (server) return server;
    }
    // Reached on a first pass, or when failover found no untried server; tried servers may now be
    // picked again. Round robin needs a request and returns null without one, while random
    // selection does not.
    if (group->loadBalanceScheme == CV_LB_ROUND_ROBIN)
        server = NewserverGroupNextRoundRobinServer(group, curTime, status, request);
    else if (group->loadBalanceScheme == CV_LB_RANDOM)
        server = serverGroupNextRandomServer(group, curTime, status);
    if (!server && group->backupServers) {
        DVMutexGuard guard(group->loadBalanceLock);
        server = serverGroupGetNextUpBackupServer(group, curTime, status);
    }
    return server;
}

namespace {

// Usable as far as can be seen without claiming anything (no retry is
// claimed, weights do not count).
bool usableUnclaimed(CVServer* s, int retryInterval, time_t now)
{
    // A server marked down still counts when serverRetryNow allows a retry, so failover is not
    // ruled out just because the remaining servers have failed before.
    if (!s || serverHasReachedMaxConnections(s)) return false;
    return !serverIsMarkedDown(s) || serverRetryNow(s, retryInterval, now);
}

}  // namespace

int serverGroupHasUntriedServer(CVServerGroup* group, const CVRequest* request, time_t now)
{
    if (!group) return 0;
    // A cluster address stands for servers that are not told apart here.
    if (group->clusterAddrServer) return 1;
    DVMutexGuard guard(group->loadBalanceLock);
    // The same two lists are searched that selection draws on. The answer holds only while the
    // lock is held: another request may take the last free place before this one selects.
    for (CVList* list : {serverGroupGetRuntimeServerList(group), group->backupServers}) {
        for (CVListElement* e = list ? list->head : nullptr; e; e = e->next) {
            CVServer* s = static_cast<CVServer*>(e->object);
            if (s && !requestHasTried(request, s) && usableUnclaimed(s, group->retryInterval, now)) return 1;
        }
    }
    return 0;
}

void serverGroupUndoAffinityPick(CVServerGroup* group, CVServer* server)
{
    if (!group || !server) return;
    DVMutexGuard guard(group->loadBalanceLock);
    // Call this once for each pick. The checks stop the counters at zero, but a second call would
    // take away counts that belong to other requests.
    if (server->currentConnectionsCount > 0) server->currentConnectionsCount--;
    if (server->totalConnectionsCount > 0) server->totalConnectionsCount--;
    if (server->totalAffinityConnectionsCount > 0) server->totalAffinityConnectionsCount--;
    // The condition mirrors the one in lockedServerGroupUseServer for an affinity pick, so a unit
    // is returned only where one was charged: 3 went to 2 and goes back to 3.
    if (group->loadBalanceScheme == CV_LB_ROUND_ROBIN && !group->ignoreAffinityRequests)
        server->wlbCurrentWt = clampWeight(static_cast<int64_t>(server->wlbCurrentWt) + 1);
    // A pick of a server marked down claimed its retry; it is given back.
    if (serverIsMarkedDown(server)) serverSetRetrying(server, 0);
}

CVServer* serverGroupGetMarkedUpServer(CVServerGroup* group, int index)
{
    if (!group || index < 0) return nullptr;
    DVMutexGuard guard(group->loadBalanceLock);
    CVList* list = serverGroupGetRuntimeServerList(group);
    for (CVListElement* e = list ? list->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        // The index counts only servers that are up, because the decrement is reached last in the
        // condition. With A up, B down and C up, index 1 gives C. The number of such servers can
        // change between calls, so a caller must expect null.
        if (s && s->failedAt == 0 && index-- == 0) return s;
    }
    return nullptr;
}

CVServer* serverGroupFindRuntimeServer(CVServerGroup* group, const char* name)
{
    if (!group || !name) return nullptr;
    DVMutexGuard guard(group->loadBalanceLock);
    CVList* list = serverGroupGetRuntimeServerList(group);
    for (CVListElement* e = list ? list->head : nullptr; e; e = e->next) {
        CVServer* s = static_cast<CVServer*>(e->object);
        // Names must match exactly, including case, and the first match wins. In a group with a
        // primary list only that list is searched, so a backup outside it is not found.
        if (s && s->name && strcmp(s->name, name) == 0) return s;
    }
    return nullptr;
}
