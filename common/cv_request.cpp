// cv_request: accessors of the per-request routing object.
#include "cv_request.h"

#include "lib_mpool.h"

// Reads and writes the fields of the routing object, and keeps its list of servers already tried.
// The macro generates a getter and setter pair per pointer field; getters give null and setters
// give 0 for a null object. Setters store the bare pointer, so ownership stays where it was. The
// tried list grows in the memory pool of the attached request info, so that must be set before the
// first server is added.
#define CV_REQUEST_FIELD(Type, getter, setter, field)                                                                  \
    Type getter(const CVRequest* r) { return r ? r->field : nullptr; }                                                 \
    int setter(CVRequest* r, Type v)                                                                                   \
    {                                                                                                                  \
        if (!r) return 0;                                                                                              \
        r->field = v;                                                                                                  \
        return 1;                                                                                                      \
    }

CV_REQUEST_FIELD(CVRequestInfo*, requestGetRequestInfo, requestSetRequestInfo, reqInfo)
CV_REQUEST_FIELD(CVVhostGroup*, requestGetVhostGroup, requestSetVhostGroup, vhostGroup)
CV_REQUEST_FIELD(CVServerGroup*, requestGetServerGroup, requestSetServerGroup, serverGroup)
CV_REQUEST_FIELD(CVServer*, requestGetServer, requestSetServer, server)
CV_REQUEST_FIELD(CVConfig*, requestGetConfig, requestSetConfig, config)
CV_REQUEST_FIELD(CVTransport*, requestGetTransport, requestSetTransport, transport)
CV_REQUEST_FIELD(HTClient*, requestGetClient, requestSetClient, client)

#undef CV_REQUEST_FIELD

const char* requestGetAffinityCookie(const CVRequest* r) { return r ? r->affinityCookie : nullptr; }

int requestSetAffinityCookie(CVRequest* r, char* v)
{
    if (!r) return 0;
    r->affinityCookie = v;
    return 1;
}

const char* requestGetAffinityURL(const CVRequest* r) { return r ? r->affinityURL : nullptr; }

int requestSetAffinityURL(CVRequest* r, char* v)
{
    if (!r) return 0;
    r->affinityURL = v;
    return 1;
}

void requestClearTried(CVRequest* r)
{
    // Only the count is reset; the array and its capacity stay for the next loop to reuse.
    if (r) r->numTried = 0;
}

bool requestHasTried(const CVRequest* r, const CVServer* server)
{
    if (!r || !server) return false;
    // Servers are compared by pointer, and only the first numTried slots hold valid entries.
    for (int i = 0; i < r->numTried; ++i)
        if (r->tried[i] == server) return true;
    return false;
}

int requestAddTried(CVRequest* r, CVServer* server)
{
    if (!r || !server) return 0;
    // A server already listed counts as success and takes no second slot.
    if (requestHasTried(r, server)) return 1;
    if (r->numTried == r->triedCapacity) {
        DVMemPool* pool = r->reqInfo ? r->reqInfo->pool : nullptr;
        // Capacity starts at 8 and doubles: the 9th distinct server moves the list to 16 slots.
        const int capacity = r->triedCapacity > 0 ? 2 * r->triedCapacity : 8;
        CVServer** grown = pool
            ? static_cast<CVServer**>(mpoolAlloc(pool, static_cast<int32_t>(capacity * sizeof(CVServer*))))
            : nullptr;
        // Without a pool or memory the old list, count and capacity are left as they were.
        if (!grown) return 0;
        for (int i = 0; i < r->numTried; ++i) grown[i] = r->tried[i];
        // The old array is not freed here, because it belongs to the pool.
        r->tried = grown;
        r->triedCapacity = capacity;
    }
    r->tried[r->numTried++] = server;
    return 1;
}
