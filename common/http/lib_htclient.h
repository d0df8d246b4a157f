// lib_htclient: ties one outgoing request, its response and the stream in
// use together, with the budget of resends after a time-out.
#pragma once
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"

struct DVStream;

struct HTClient {
    HTRequest* request;
    HTResponse* response;
    DVStream* stream;  // null at creation
    DVMemPool* pool;
    int retryLimit;  // -1 unlimited, 0 none
    int retryCount;
};

HTClient* htclientCreate(DVMemPool* pool, int maxheaders);
HTClient* htclientDup(HTClient* client);
HTRequest* htclientGetRequest(HTClient* client);
HTResponse* htclientGetResponse(HTClient* client);
DVStream* htclientGetStream(HTClient* client);
// Destroys the current stream, if any, then stores the new one (may be null).
int htclientSetStream(HTClient* client, DVStream* stream);
int htclientGetRetryLimit(HTClient* client);
void htclientSetRetryLimit(HTClient* client, int limit);
int htclientGetRetryCount(HTClient* client);
int htclientIncrementRetryCount(HTClient* client);
int htclientRetryAllowed(HTClient* client);
