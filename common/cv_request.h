// cv_request: the per-request routing object.  It lives on the stack of
// corvidHandleRequest, or in the heap for requests the ESI processor makes.
#pragma once
#include "cv_request_info.h"

struct CVVhostGroup;
struct CVServerGroup;
struct CVServer;
struct CVConfig;
struct CVTransport;
struct HTClient;

struct CVRequest {
    CVRequestInfo* reqInfo;
    CVVhostGroup* vhostGroup;
    CVServerGroup* serverGroup;
    CVServer* server;
    CVConfig* config;  // the generation this request holds a reference to
    CVTransport* transport;
    HTClient* client;
    char* affinityCookie;
    char* affinityURL;
    void* Iterator;  // position of server selection in the cluster walk
    int Attempt;     // attempts made by server selection
    // Servers this request has tried in its current exchange loop: a
    // failover pass does not go back to one of them while an untried
    // usable server remains.  Pool memory; emptied when a loop starts.
    CVServer** tried;
    int numTried;
    int triedCapacity;
    // When set, the only server its exchanges may use: no balancing step
    // and no failover to another server (a monitor's connection to one
    // particular server).  A server of serverGroup.
    CVServer* pinnedServer;
};

CVRequest* requestCreate();

// The tried servers of the current exchange loop.
void requestClearTried(CVRequest* r);
int requestAddTried(CVRequest* r, CVServer* server);  // 1, or 0 when memory runs out
bool requestHasTried(const CVRequest* r, const CVServer* server);
CVRequest* requestDup(CVRequest* request);
void requestDestroy(CVRequest* request);

CVRequestInfo* requestGetRequestInfo(const CVRequest* r);
int requestSetRequestInfo(CVRequest* r, CVRequestInfo* v);
CVVhostGroup* requestGetVhostGroup(const CVRequest* r);
int requestSetVhostGroup(CVRequest* r, CVVhostGroup* v);
CVServerGroup* requestGetServerGroup(const CVRequest* r);
int requestSetServerGroup(CVRequest* r, CVServerGroup* v);
CVServer* requestGetServer(const CVRequest* r);
int requestSetServer(CVRequest* r, CVServer* v);
CVConfig* requestGetConfig(const CVRequest* r);
int requestSetConfig(CVRequest* r, CVConfig* v);
CVTransport* requestGetTransport(const CVRequest* r);
int requestSetTransport(CVRequest* r, CVTransport* v);
HTClient* requestGetClient(const CVRequest* r);
int requestSetClient(CVRequest* r, HTClient* v);
const char* requestGetAffinityCookie(const CVRequest* r);
int requestSetAffinityCookie(CVRequest* r, char* v);
const char* requestGetAffinityURL(const CVRequest* r);
int requestSetAffinityURL(CVRequest* r, char* v);
