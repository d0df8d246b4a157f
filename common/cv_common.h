// cv_common: the request pipeline's entry points, as called by the host
// adapter, plus the configuration generations and route matching they
// use.
#pragma once
#include "cv_config_generation.h"
#include "cv_rc.h"
#include "cv_request.h"
#include "cv_request_info.h"
#include "cv_route_match.h"

extern DVMutex* reqMetricsMutex;

// Once, at host start-up, before any request.
int corvidInit(CVInitInfo* initInfo);
// For every request, from any host thread.
int corvidHandleRequest(CVRequestInfo* reqInfo);
int corvidBeginRequest(CVRequest* request);
int corvidEndRequest(CVRequest* request);
// Destroys and detaches the client's current connection so that
// corvidEndRequest does not pool it.
void corvidCloseConnection(CVRequest* request);
// The default request handler: forward with failover, then reply.
int corvidRequestHandler(CVRequest* request);
