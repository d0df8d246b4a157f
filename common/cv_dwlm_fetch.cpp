// cv_dwlm_fetch: fetching a partition table for a group on the request's
// own initiative, from the first server that delivers one.
#include "cv_common_internal.h"
#include "cv_dwlm.h"
#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_transport.h"
#include "lib_htclient.h"
#include "lib_htresponse.h"
#include "lib_stream.h"

namespace {

// A pick that was never used for an exchange is taken back: its pending
// and total counts and any retry it claimed.
void undoPick(CVServerGroup* group, CVServer* s)
{
    // The counts are tested and lowered under one hold of the group lock, and the tests keep a
    // count that is already 0 from going negative.
    DVMutexGuard guard(group->loadBalanceLock);
    if (s->currentConnectionsCount > 0) s->currentConnectionsCount--;
    if (s->totalConnectionsCount > 0) s->totalConnectionsCount--;
    serverSetRetrying(s, 0);
}

}  // namespace

void getPartitionTableForServerGroup(CVRequest* request)
{
    if (!request) return;
    CVServerGroup* group = request->serverGroup;
    CVRequestInfo* reqInfo = request->reqInfo;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog,
                 "cv_common: getPartitionTableForServerGroup: req=%p, reqinfo=%p, "
                 "transport=%p, grp=%p",
                 static_cast<void*>(request), static_cast<void*>(reqInfo), static_cast<void*>(request->transport),
                 static_cast<void*>(group));
    if (!group || !reqInfo || !request->client) return;
    HTClient* client = request->client;
    // One pick per server in the group at most: with 3 servers the loop makes up to 3 picks, and
    // each failure below moves on to the next by continue.
    int attempts = group->numServers;
    for (int i = 0; i < attempts; i++) {
        int status = 0;
        CVServer* server = NewserverGroupSelectServer(group, reqInfo->time, &status, request);
        if (!server) continue;
        // corvidFindTransport is given just the request, so the pick has to be stored there first.
        requestSetServer(request, server);
        if (corvidFindTransport(request) != CV_RC_OK || !request->transport) {
            undoPick(group, server);
            continue;
        }
        int rc = 0, newStream = 0;
        DVStream* stream =
            corvidGetStream(request->transport, reqInfo, &rc, &newStream, 5, 10, 0, request->transport->connectionttl);
        // No stream together with CV_RC_OK would be recorded below as a healthy server, so it is
        // turned into a failure first.
        if (!stream && rc == CV_RC_OK) rc = CV_RC_SERVER_FAILED;
        {
            // Both outcomes are recorded. The inner block ends the lock here, so it is not held
            // during the network exchange that follows.
            DVMutexGuard guard(group->loadBalanceLock);
            serverSetFailoverStatus(server, stream ? CV_RC_OK : rc, 0);
        }
        if (!stream) continue;
        // The client holds the stream from here on, whichever way this attempt ends.
        htclientSetStream(client, stream);
        // "-1" is sent even when the group already holds a table; the comparison with the stored
        // version is made when the answer is installed.
        if (corvidGetDWLMTable(stream, CV_DWLM_NO_VERSION) != CV_RC_OK) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "cv_common  :getPartitionTableForServerGroup : Failed to retrieved "
                         "dwlmTable for server group from server %s.Trying another server",
                         server->name);
            continue;
        }
        HTResponse* response = htclientGetResponse(client);
        if (!response || !htresponseRead(response, stream)) continue;
        const char* table = htresponseGetHeader(response, CV_DWLM_TABLE_HEADER);
        if (!table) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "No table version found in partition table update. Requesting "
                         "from another server.");
            continue;
        }
        const char* version = htresponseGetHeader(response, CV_DWLM_VERSION_HEADER);
        // With onlyIfChanged set, 1 (installed) and 0 (same version) both end the search, since
        // the group then holds what this server offers. Only -1 leads to another server.
        int r = dwlmUpdateTableLogged(group, table, version, 1,
                                      " cv_common: getPartitionTableForServerGroup: stored: '%s' new: '%s'",
                                      "Not updating table. Current version %s, obtained version %s");
        // A table that was refused (malformed) is asked for elsewhere.
        if (r < 0) continue;
        if (r == 1 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     "cv_common : getPartitionTableForServerGroup : Retrieved dwlmTable for "
                     "server group from server %s",
                     server->name);
        break;
    }
}
