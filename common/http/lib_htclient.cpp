// lib_htclient: one outgoing request, its response and the stream in use.
#include "lib_htclient.h"

#include "cv_log.h"
#include "lib_stream.h"

// Record, request and response are all taken from the same pool, and failure of any one of them
// gives null, so a client that is returned has both a request and a response.
HTClient* htclientCreate(DVMemPool* pool, int maxheaders)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "lib_htclient: htclientCreate: Creating the client with no stream");
    HTClient* client = static_cast<HTClient*>(mpoolAlloc(pool, sizeof(HTClient)));
    if (client == nullptr) return nullptr;
    client->stream = nullptr;
    client->request = htrequestCreate(pool, maxheaders);
    if (client->request == nullptr) return nullptr;
    client->response = htresponseCreate(pool, maxheaders);
    if (client->response == nullptr) return nullptr;
    client->pool = pool;
    client->retryLimit = -1;
    client->retryCount = 0;
    return client;
}

// Copies the request but makes a new response, with as many header slots as the request allows.
// The retry limit carries over while the count starts again at 0. The stream is not shared, since
// htclientSetStream on either client could then destroy the one still held by the other.
HTClient* htclientDup(HTClient* client)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htclient: htclientCreate: Creating the client with no stream");
    if (client == nullptr || client->request == nullptr) return nullptr;
    HTClient* dup = static_cast<HTClient*>(mpoolCalloc(client->pool, 1, sizeof(HTClient)));
    if (dup == nullptr) return nullptr;
    dup->request = htrequestDup(client->request);
    if (dup->request == nullptr) return nullptr;
    dup->response = htresponseCreate(client->pool, client->request->maxHeaders);
    if (dup->response == nullptr) return nullptr;
    dup->pool = client->pool;
    dup->stream = nullptr;
    dup->retryLimit = client->retryLimit;
    dup->retryCount = 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htclient: Initializing response object from ESI inherited request object");
    return dup;
}

HTRequest* htclientGetRequest(HTClient* client) { return client ? client->request : nullptr; }
HTResponse* htclientGetResponse(HTClient* client) { return client ? client->response : nullptr; }
DVStream* htclientGetStream(HTClient* client) { return client ? client->stream : nullptr; }

int htclientSetStream(HTClient* client, DVStream* stream)
{
    if (client == nullptr) return 0;
    // Storing the stream already held must not destroy it, or the client would keep a pointer to a
    // dead stream. Passing null destroys the current stream and leaves none.
    if (client->stream != nullptr && client->stream != stream) destroyStream(client->stream);
    client->stream = stream;
    return 1;
}

int htclientGetRetryLimit(HTClient* client) { return client ? client->retryLimit : 0; }

void htclientSetRetryLimit(HTClient* client, int limit)
{
    if (client != nullptr) client->retryLimit = limit;
}

int htclientGetRetryCount(HTClient* client) { return client ? client->retryCount : 0; }

// Returns the count after the increment, or 0 for a null client. The limit is not looked at here;
// htclientRetryAllowed does that.
int htclientIncrementRetryCount(HTClient* client)
{
    if (client == nullptr) return 0;
    return ++client->retryCount;
}

// Only answers the question and counts nothing, so the caller must increment separately. With a
// limit of 2, counts 0 and 1 are allowed and count 2 is refused. A null client is allowed.
int htclientRetryAllowed(HTClient* client)
{
    if (client == nullptr) return 1;
    if (client->retryLimit == 0) return 0;
    if (client->retryLimit < 0) return 1;
    return client->retryCount < client->retryLimit ? 1 : 0;
}
