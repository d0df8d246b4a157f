// esiResponse: the response cache and the responses of the ESI processor.
//
// This holds the interface the rest of the processor calls.  Fetching,
// storing and writing responses (and the response record with its
// Surrogate-Control data) are not built yet: until they are, the
// response cache is never created, esiResponseGet finds nothing and ESI
// is not installed as the request handler.
#pragma once
#include "esiCache.h"
#include "esiUtil.h"

struct ESI_Request;
struct ESI_Response;

// Creates the response cache with maxSize bytes (0 or less: no limit), or
// changes only the capacity of the existing one; stores the cookie
// setting.  0 or -1.
int esiResponseInit(int maxSize, int enableToPassCookies);
// The top-level (includeDepth 0) or an include's response, or null with a
// result code in *rc.
ESI_Response* esiResponseGet(ESI_Request* request, int includeDepth, ESI_boolean hasAlt, int* rc);
// Writes the assembled answer to the client: 0 or a result code.
int esiResponseWrite(ESI_Request* request);
// Gives back one reference to a response.
void esiResponseRelease(ESI_Response* response);

// The response cache (null until created) and its administration.
ESI_Cache* esiResponseGetCache();
// The capacity set by the last esiResponseInit (bytes; 0 or less: no limit).
long esiResponseGetMaxSize();
int esiResponseGetEnableToPassCookies();
void esiResponseCacheInvalidate();
void esiResponseCacheInvalidateGroup(const char* name);
void esiResponseCacheScan(ESI_CacheScanFcn fcn, void* arg);
ESI_Counter esiResponseCacheGetNumHits();
ESI_Counter esiResponseCacheGetNumMisses();
ESI_Counter esiResponseCacheGetNumExpires();
ESI_Counter esiResponseCacheGetNumEvicts();
ESI_Counter esiResponseCacheGetNumInvReqs();
ESI_Counter esiResponseCacheGetNumInvEles();
ESI_Counter esiResponseCacheGetNumInvMisses();
void esiResponseCacheResetCounters();
