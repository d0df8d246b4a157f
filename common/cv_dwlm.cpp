// cv_dwlm: partition tables: parsing and installing a table, locked reads
// of the stored version, the lookup by partition ID, partition routing and
// the explicit table request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cv_dwlm.h"
#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"

namespace {

// Keeps a server group's partition table, a list of partition ID and clone ID pairs, and routes
// requests by it. Table text is checked and parsed without a lock, then swapped in together with
// its version under the group's loadBalanceLock, which also guards the reads. Routing matches the
// request's IDs against the table, finds the server with the paired clone ID, and falls back to
// ordinary selection when that server is down. The caller's dwlmStatus carries the progress from
// one attempt to the next and tells when a newer table should be requested. That request is
// written here too.
char* dupRange(const char* s, size_t n)
{
    char* d = static_cast<char*>(malloc(n + 1));
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// A version is echoed in the header of every forwarded request, so it
// must fit one header value: bounded length, no control characters.
bool versionAcceptable(const char* v)
{
    // No version at all is acceptable; the update stores it as an empty string.
    if (!v) return true;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; p++, n++) {
        // Exactly CV_DWLM_VERSION_MAX characters still pass, one more fails. The unsigned type
        // matters: as signed chars, bytes from 0x80 up would be negative and count as control
        // characters.
        if (n >= CV_DWLM_VERSION_MAX || *p < 0x20 || *p == 0x7f) return false;
    }
    return true;
}

// Every non-empty element between ";" must be "partitionID:cloneID" with
// both parts non-empty and no further ":".
bool tableWellFormed(std::string_view t)
{
    while (!t.empty()) {
        size_t semi = t.find(';');
        std::string_view e = t.substr(0, semi);
        if (!e.empty()) {
            size_t colon = e.find(':');
            // The tests refuse, in order, "abc", ":c", "p:" and "p:c:d". Empty elements were
            // skipped, so "p1:c1;;p2:c2;" is well formed, and so is an empty text.
            if (colon == std::string_view::npos || colon == 0 || colon + 1 == e.size() ||
                e.find(':', colon + 1) != std::string_view::npos)
                return false;
        }
        // Without a further ";" the element was the rest of the text, and npos + 1 must not be
        // used as a length.
        if (semi == std::string_view::npos) break;
        t.remove_prefix(semi + 1);
    }
    return true;
}

// A missing new version equals a stored empty one, matching what the update stores. With nothing
// stored yet the answer is false, so a first table gets installed even without a version.
bool sameVersion(const char* stored, const char* v) { return stored && strcmp(stored, v ? v : "") == 0; }

// Gives the log a printable form of a version that may be null, so the result can be passed to a
// string format.
void escapeFor(char* buf, size_t size, const char* s)
{
    if (s)
        logEscape(buf, size, s);
    else
        snprintf(buf, size, "null");
}

}  // namespace

// ---------------------------------------------------------------------------
// Table object
// ---------------------------------------------------------------------------

int pcPairDestroy(void* p)
{
    // Called by the list for each pair it destroys. The pair owns both strings.
    PCPair* pair = static_cast<PCPair*>(p);
    if (!pair) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server: pcPairDestroy: Destroying PCPairings");
    free(pair->partitionID);
    free(pair->cloneID);
    free(pair);
    return 1;
}

// Builds the whole list or returns null; a partial table is not returned. The caller owns the
// list. Text without any pair gives an empty list, which is different from null.
CVList* ParsePartitionIDs(const char* parseString)
{
    if (!parseString) return nullptr;
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char esc[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "cv_common: ParsePartitionIDs: Parsing partitionID pair from '%s'",
                 logEscape(esc, sizeof esc, parseString));
    }
    std::string_view text(parseString);
    // Checking everything first lets the loop below rely on a colon with text on both sides.
    if (!tableWellFormed(text)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: ParsePartitionIDs: Malformed partition table; it is "
                     "ignored");
        return nullptr;
    }
    CVList* list = listCreate();
    if (!list) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: ParsePartitionIDs: Failed to allocate space for clone id "
                     "from pool");
        return nullptr;
    }
    // Set before the first pair is added, so that destroying the list on a later failure frees the
    // pairs already in it.
    listSetDestroyFunc(list, pcPairDestroy);
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view e = text.substr(0, semi);
        if (!e.empty()) {
            size_t colon = e.find(':');
            // Zeroed memory keeps the string pointers null until they are filled, so the failure
            // path can free a half-built pair.
            PCPair* pair = static_cast<PCPair*>(calloc(1, sizeof(PCPair)));
            if (pair) {
                pair->partitionID = dupRange(e.data(), colon);
                // For "12:abc" the colon is at 2, so the clone ID starts at offset 3 and has 6 - 2
                // - 1 = 3 characters.
                pair->cloneID = dupRange(e.data() + colon + 1, e.size() - colon - 1);
            }
            // When the add fails the list does not hold the pair, so it is freed by hand here and
            // the earlier ones through the list. Adding at the tail keeps the table's order, which
            // decides between duplicate IDs.
            if (!pair || !pair->partitionID || !pair->cloneID || !listAddToTail(list, pair)) {
                if (pair) {
                    free(pair->partitionID);
                    free(pair->cloneID);
                    free(pair);
                }
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog,
                             "cv_common: ParsePartitionIDs: Failed to allocate space for "
                             "clone id from pool");
                listDestroy(list);
                return nullptr;
            }
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char a[256], b[256];
                logDebug(cvLog, "cv_common: ParsePartitionIDs: Adding partitionID / clone pair '%s' : '%s'",
                         logEscape(a, sizeof a, pair->partitionID), logEscape(b, sizeof b, pair->cloneID));
            }
        }
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_common: ParsePartitionIDs: Returning partitionID / cloneid pair list");
    return list;
}

// Returns -1 if the table or its version is refused or memory runs out, 0 if the version is
// unchanged, and 1 if installed. A null format string turns off its log line. On -1 and 0 the
// stored table stays as it was.
int dwlmUpdateTableLogged(CVServerGroup* group, const char* header, const char* version, int onlyIfChanged,
                          const char* changedFmt, const char* sameFmt)
{
    if (!group || !header) return -1;
    if (!versionAcceptable(version)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: dwlmUpdateTable: Partition table version is too long or "
                     "malformed; the table is ignored");
        return -1;
    }
    // Parse outside the lock; only the swap is guarded.
    CVList* list = ParsePartitionIDs(header);
    if (!list) return -1;
    // A missing version becomes an empty string, so an installed table has a version to compare
    // with later.
    char* v = strdup(version ? version : "");
    if (!v) {
        listDestroy(list);
        return -1;
    }
    // The replaced values are carried out of the locked block and freed after it, which keeps the
    // lock short.
    CVList* oldList = nullptr;
    char* oldVersion = nullptr;
    int installed = 0;
    {
        DVMutexGuard guard(group->loadBalanceLock);
        // Compared under the same lock as the swap, so no other update can slip in between. Equal
        // versions skip the install even if the table text differs.
        if (onlyIfChanged && sameVersion(group->dwlmTableVersion, version)) {
            if (sameFmt && CV_LOG_ON(CV_LOG_TRACE)) {
                char a[CV_DWLM_VERSION_MAX * 4 + 8], b[CV_DWLM_VERSION_MAX * 4 + 8];
                escapeFor(a, sizeof a, group->dwlmTableVersion);
                escapeFor(b, sizeof b, version);
                logTrace(cvLog, sameFmt, a, b);
            }
        } else {
            if (changedFmt && CV_LOG_ON(CV_LOG_DEBUG)) {
                char a[CV_DWLM_VERSION_MAX * 4 + 8], b[CV_DWLM_VERSION_MAX * 4 + 8];
                escapeFor(a, sizeof a, group->dwlmTableVersion);
                escapeFor(b, sizeof b, version);
                logDebug(cvLog, changedFmt, a, b);
            }
            oldList = group->dwlmPairList;
            oldVersion = group->dwlmTableVersion;
            group->dwlmPairList = list;
            group->dwlmTableVersion = v;
            // Stored after the version pointer, with release order, to pair with the acquire load
            // in serverGroupCopyDWLMTableVersion.
            __atomic_store_n(&group->hasDWLMTableVersion, v != nullptr ? 1 : 0, __ATOMIC_RELEASE);
            // Ownership has moved to the group; nulling both locals keeps the cleanup below from
            // freeing what was just installed.
            list = nullptr;
            v = nullptr;
            installed = 1;
        }
    }
    if (oldList) listDestroy(oldList);
    free(oldVersion);
    // Still set only when the version was unchanged and the new list was not needed.
    if (list) listDestroy(list);
    free(v);
    return installed;
}

int dwlmUpdateTable(CVServerGroup* group, const char* dwlmTableHeader, const char* dwlmTableVersion)
{
    // Installs even when the version is the same. The comparison folds -1 and 0 into 0.
    return dwlmUpdateTableLogged(group, dwlmTableHeader, dwlmTableVersion, 0, nullptr, nullptr) == 1;
}

int dwlmUpdateTableIfChanged(CVServerGroup* group, const char* dwlmTableHeader, const char* dwlmTableVersion)
{
    // Here 0 can mean an unchanged version as well as a refused table.
    return dwlmUpdateTableLogged(group, dwlmTableHeader, dwlmTableVersion, 1, nullptr, nullptr) == 1;
}

// Returns 1 whenever the response carries a table header, even if there is no group or the table
// is refused. A version header without a table is left alone.
int dwlmHandleResponseTable(CVServerGroup* group, HTResponse* response)
{
    if (!response) return 0;
    const char* table = htresponseGetHeader(response, CV_DWLM_TABLE_HEADER);
    if (!table) return 0;
    const char* version = htresponseGetHeader(response, CV_DWLM_VERSION_HEADER);
    if (group)
        dwlmUpdateTableLogged(group, table, version, 1, " cv_common: corvidExecute: stored: '%s' new: '%s'", nullptr);
    // Cleared after the update, which still needs the texts read from these headers.
    htresponseSetHeader(response, CV_DWLM_TABLE_HEADER, nullptr);
    if (version) htresponseSetHeader(response, CV_DWLM_VERSION_HEADER, nullptr);
    return 1;
}

char* serverGroupCopyDWLMTableVersion(CVServerGroup* group, DVMemPool* pool)
{
    // The atomic flag spares the lock for groups that have not received a table.
    if (!group || !__atomic_load_n(&group->hasDWLMTableVersion, __ATOMIC_ACQUIRE)) return nullptr;
    // The string is copied while locked because the next update frees the stored one; the caller
    // gets a copy from its own pool.
    DVMutexGuard guard(group->loadBalanceLock);
    return group->dwlmTableVersion ? mpoolStrdup(pool, group->dwlmTableVersion) : nullptr;
}

int serverGroupDWLMVersionEquals(CVServerGroup* group, const char* version)
{
    if (!group) return 0;
    DVMutexGuard guard(group->loadBalanceLock);
    return sameVersion(group->dwlmTableVersion, version) ? 1 : 0;
}

int serverGroupHasDWLMTable(CVServerGroup* group)
{
    if (!group) return 0;
    DVMutexGuard guard(group->loadBalanceLock);
    // An installed table without pairs still counts as a table.
    return group->dwlmPairList != nullptr;
}

// ---------------------------------------------------------------------------
// Lookup and routing
// ---------------------------------------------------------------------------

const char* serverGroupMatchPartitionID(CVServerGroup* group, CVList* cloneIDs)
{
    // Takes no lock: the caller must hold loadBalanceLock for the call and for as long as it uses
    // the result, which belongs to the table.
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_server_group: serverGroupMatchPartitionID: Looking for partitionID");
    if (!group || !cloneIDs) return nullptr;
    CVList* table = group->dwlmPairList;
    // IDs are removed as they are tried, the matching one included, so a repeated call goes on
    // with the next ID. Without a table the list is drained and null returned.
    while (const char* id = static_cast<const char*>(listDequeue(cloneIDs))) {
        for (CVListElement* e = table ? table->head : nullptr; e; e = e->next) {
            PCPair* pair = static_cast<PCPair*>(e->object);
            if (!pair || !pair->partitionID) continue;
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char a[256], b[256];
                logDebug(cvLog,
                         "cv_server_group: serverGroupMatchPartitionID: Comparing "
                         "curCloneID '%s' to partitionID '%s'",
                         logEscape(a, sizeof a, id), logEscape(b, sizeof b, pair->partitionID));
            }
            // The first equal entry wins, so a later duplicate of the same partition ID has no
            // effect.
            if (strcmp(id, pair->partitionID) == 0) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) {
                    char a[256];
                    logDebug(cvLog,
                             "cv_server_group: serverGroupMatchPartitionID: Match found "
                             "for partitionID '%s'",
                             logEscape(a, sizeof a, pair->partitionID));
                }
                return pair->cloneID;
            }
        }
    }
    return nullptr;
}

// Walks either the runtime or the backup servers. The first server and the iterator must come from
// the same kind of walk that backups selects.
static CVServer* findByCloneIn(CVServerGroup* group, CVServer* first, void** it, int backups, const char* cloneID)
{
    for (CVServer* s = first; s;
         s = backups ? serverGroupGetNextBackupServer(group, it) : serverGroupGetNextRuntimeServer(group, it)) {
        // Skipped because strcmp needs a string; the loop still advances to the next server.
        if (!s->cloneID) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_server_group: serverGroupGetServerByID: Null clone ID for %s", s->name);
            continue;
        }
        if (CV_LOG_ON(CV_LOG_TRACE)) {
            char a[256];
            logTrace(cvLog,
                     "cv_server_group: serverGroupGetServerByID: Comparing curCloneID '%s' "
                     "to server clone id '%s'",
                     logEscape(a, sizeof a, cloneID), s->cloneID);
        }
        if (strcmp(cloneID, s->cloneID) == 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_server_group: serverGroupGetServerByID: Match for clone '%s'", s->cloneID);
            return s;
        }
    }
    return nullptr;
}

CVServer* serverGroupGetServerByID(CVServerGroup* group, const char* cloneID)
{
    if (!group || !cloneID) return nullptr;
    void* it = nullptr;
    // Runtime servers are searched first, so a backup is found only if none of them has the clone
    // ID.
    CVServer* s = findByCloneIn(group, serverGroupGetFirstRuntimeServer(group, &it), &it, 0, cloneID);
    if (s) return s;
    it = nullptr;
    return findByCloneIn(group, serverGroupGetFirstBackupServer(group, &it), &it, 1, cloneID);
}

// Returns a server with failOver 0, or null with failOver 1. Two examples when the matched server
// is down: from CV_DWLM_INITIAL the status goes through LOOKED_UP to FETCH_TABLE, while from
// TABLE_UPDATED it becomes REROUTED, since the table is already fresh. In both cases ordinary
// selection supplies the server.
CVServer* serverGroupFindDwlmServer(CVServerGroup* group, CVList* cloneIDs, time_t curTime, int* status,
                                    int* dwlmStatus, int* failOver, CVRequest* request)
{
    int localStatus = 0, localDwlm = CV_DWLM_INITIAL, localFailOver = 0;
    if (!status) status = &localStatus;
    if (!dwlmStatus) dwlmStatus = &localDwlm;
    if (!failOver) failOver = &localFailOver;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_server_group: serverGroupFindDwlmServer: Looking for dwlm pair");
    if (!group) {
        *failOver = 1;
        return nullptr;
    }
    int ds = *dwlmStatus;
    // In these states the table was already tried or could not be renewed, so the request goes
    // straight to ordinary selection.
    bool skipLookup = ds == CV_DWLM_LOOKED_UP || ds == CV_DWLM_FETCH_TABLE || ds == CV_DWLM_TABLE_NOT_UPDATED ||
        ds == CV_DWLM_REROUTED;
    if (!skipLookup) {
        bool noMatch = false;
        CVServer* found = nullptr;
        {
            // One lock covers both searches, because the clone ID returned by the first points
            // into the table.
            DVMutexGuard guard(group->loadBalanceLock);
            for (;;) {
                const char* cid = serverGroupMatchPartitionID(group, cloneIDs);
                if (!cid) {
                    noMatch = true;
                    break;
                }
                CVServer* s = serverGroupGetServerByID(group, cid);
                // The table may name a clone this group does not have; the next ID of the request
                // is tried then.
                if (!s) continue;
                if (CV_LOG_ON(CV_LOG_DEBUG))
                    logDebug(cvLog, "cv_server_group: serverGroupFindDwlmServer: Match for clone '%s'", s->cloneID);
                int st = serverGroupCheckServerStatus(s, group->retryInterval, curTime, 1);
                *status = st;
                if (st == CV_SERVER_STATUS_OK) {
                    // The connection is counted here for the table's choice, before the lock is
                    // released.
                    serverGroupIncrementConnectionCount(s);
                    found = s;
                    break;
                }
                if (*dwlmStatus == CV_DWLM_TABLE_UPDATED) {
                    *dwlmStatus = CV_DWLM_REROUTED;
                    if (CV_LOG_ON(CV_LOG_DEBUG))
                        logDebug(cvLog,
                                 "cv_server_group: serverGroupFindDwlmServer: Server '%s' is "
                                 "down.  Sending request to next up dwlm server (dwlmStatus = "
                                 "%d)",
                                 s->name, *dwlmStatus);
                } else {
                    *dwlmStatus = CV_DWLM_LOOKED_UP;
                    if (CV_LOG_ON(CV_LOG_DEBUG))
                        logDebug(cvLog,
                                 "cv_server_group: serverGroupFindDwlmServer: Server '%s' is "
                                 "down.  Will retrieve updated table from next up dwlm server "
                                 "(dwlmStatus = %d)",
                                 s->name, *dwlmStatus);
                }
                // A known server that is down ends the lookup; the remaining IDs are not tried.
                break;
            }
        }
        // No ID led to a server of this group. Ordinary selection is not used and dwlmStatus is
        // left unchanged; the caller is told to fail over.
        if (noMatch) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_server_group: serverGroupFindDwlmServer: Failed to find "
                         "dwlm server");
            *failOver = 1;
            return nullptr;
        }
        if (found) {
            *dwlmStatus = CV_DWLM_LOOKED_UP;
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_server_group: serverGroupFindDwlmServer: Available dwlm "
                         "server found (dwlmStatus = %d)",
                         *dwlmStatus);
            *failOver = 0;
            return found;
        }
    }
    int lbStatus = 0;
    // Runs after the guarded block has ended, so loadBalanceLock is not held by this method during
    // selection.
    CVServer* s = NewserverGroupSelectServer(group, curTime, &lbStatus, request);
    if (!s) {
        *dwlmStatus = CV_DWLM_NO_SERVER;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindDwlmServer: Failed to find server to "
                     "handle request (dwlmStatus = %d)",
                     *dwlmStatus);
        *failOver = 1;
        return nullptr;
    }
    // A lookup that found its server down asks for a new table from the server just chosen. Other
    // states only record that the request was rerouted.
    if (*dwlmStatus == CV_DWLM_LOOKED_UP || *dwlmStatus == CV_DWLM_FETCH_TABLE) {
        *dwlmStatus = CV_DWLM_FETCH_TABLE;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindDwlmServer: Retrieve updated dwlm "
                     "partition table from server %s (dwlmStatus = %d)",
                     s->name, *dwlmStatus);
    } else {
        *dwlmStatus = CV_DWLM_REROUTED;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_server_group: serverGroupFindDwlmServer: Retrying request on "
                     "server %s (dwlmStatus = %d)",
                     s->name, *dwlmStatus);
    }
    *failOver = 0;
    return s;
}

// ---------------------------------------------------------------------------
// The explicit table request
// ---------------------------------------------------------------------------

int corvidGetDWLMTable(DVStream* stream, const char* dwlmTableVersion)
{
    static constexpr std::string_view kHead =
        "GET /_CV/PT HTTP/1.1\r\nHost: _CV_HAPART_WLMUPD:\r\n_CV_HAPRT_WLMVERSION:";
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_common: corvidGetDWLMTable: Sending request to get updated partition "
                 "table");
    // A version that could not be a header value asks for any table.
    const char* v = dwlmTableVersion && versionAcceptable(dwlmTableVersion) ? dwlmTableVersion : CV_DWLM_NO_VERSION;
    size_t vlen = strlen(v);
    // Counts the head, one space, the version and the four closing bytes; the terminator is added
    // separately for the buffer and is not sent.
    size_t len = kHead.size() + 1 + vlen + 4;
    // Sized to the version: no fixed buffer limits it.
    char local[512];
    // Short requests use the stack and longer ones the heap, so the free below must test which one
    // it was.
    char* buf = len + 1 <= sizeof local ? local : static_cast<char*>(malloc(len + 1));
    if (!buf) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: corvidGetDWLMTable: Failed writing the partition table "
                     "request");
        return CV_RC_RETRY_ELSEWHERE;
    }
    char* p = buf;
    memcpy(p, kHead.data(), kHead.size());
    p += kHead.size();
    *p++ = ' ';
    memcpy(p, v, vlen);
    p += vlen;
    memcpy(p, "\r\n\r\n", 4);
    p += 4;
    *p = '\0';
    // A null stream and a short write both end as a failed request.
    int ok = stream && writeBuffer(stream, buf, static_cast<int>(len)) == static_cast<int>(len);
    // The bytes are sent by the flush: a failed flush is a failed write.
    if (ok) ok = flushStream(stream);
    // Released before the result is examined, so success and failure both pass through it.
    if (buf != local) free(buf);
    if (!ok) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_common: corvidGetDWLMTable: Failed writing the partition table "
                     "request");
        return CV_RC_RETRY_ELSEWHERE;
    }
    // Means only that the request was flushed; the reply is not read here.
    return CV_RC_OK;
}
