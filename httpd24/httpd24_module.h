// httpd24_module: the Apache httpd 2.4 module that connects httpd to the
// request pipeline.  Each child process initialises the pipeline after
// the fork; an early hook claims the requests that a route takes, and
// the module's handler hands them to corvidHandleRequest.  The callbacks
// installed in cvCallbacks read the request from httpd (headers in order,
// addresses, TLS facts, the body through the input filters) and write
// the answer through the output filters, flushed per piece.
#pragma once
#include "cv_log.h"
#include "cv_request_info.h"

struct request_rec;
struct apr_bucket_brigade;
struct apr_pool_t;
struct HTRequest;
struct HTResponse;
struct armReqArgs_t;

#define CORVID_HANDLER_NAME "corvid-handler"
#define CORVID_WEBSERVER_NAME "Apache httpd"

// The adapter's per-request context, on the handler's stack;
// CVRequestInfo.cbArg points at it.
struct HDRequestInfo {
    request_rec* r;
    apr_bucket_brigade* bb;  // reused for every piece of the answer
    int bodySetUp;           // the input filters were asked for the body
    int bodyDone;            // the body is exhausted (or there is none)
    int headersSet;          // status and headers are in the request record
    int passed;              // something went down the output filters
    int eosSent;             // the whole answer went down, ended by EOS
    long long declared;      // the body length the head declares; -1 none
    long long written;       // body bytes passed so far
};

// What the module keeps of one request, in its request configuration (from
// the request's pool): whether a route took it, the path and query as the
// client sent them, and its ARM transaction.  An internal redirect starts
// without one.
struct HDRequestState {
    int routed;
    char* encodedUri;
    char* queryString;
    armReqArgs_t* arm;
};
// The request's state; created (zeroed) when create is set, else null
// when there is none.
HDRequestState* httpd24RequestState(request_rec* r, bool create);

// Initialises info and fills in what every use of the request needs from
// httpd's record: the host (the server's name when the request named
// none), the local port, the method and the URI.  The strings stay httpd's
// and outlive the request's handling.
void httpd24RequestInfoInit(CVRequestInfo* info, request_rec* r);

// Whether this child initialised the pipeline.
bool httpd24PipelineReady();

// ARM (httpd24_arm): the child's registration when ARM is on (after the
// pipeline is initialised) and its unregistration when the child exits;
// the transaction started when a request arrives and stopped with the
// final status when its pool goes.
void httpd24ArmChildInit(apr_pool_t* pchild);
int httpd24ArmPostReadRequest(request_rec* r);

// The callbacks for the pipeline.
int hd_get_headers(CVRequestInfo* reqInfo, HTRequest* htrequest, int removeSpecialHeaders);
int hd_get_extended_info(CVRequestInfo* reqInfo);
int hd_read_body(CVRequestInfo* reqInfo, char* buffer, int length, int* just_read);
int hd_write_headers(CVRequestInfo* reqInfo, HTResponse* response);
int hd_write_body(CVRequestInfo* reqInfo, const char* bytes, int length);

// Response headers that httpd owns and never takes from a back end.
bool httpd24SkipResponseHeader(const char* name);

// Base64 of the certificate in a PEM text (the lines between its BEGIN
// and END markers, without line breaks) copied into pool; null when the
// text holds no certificate.
char* httpd24PemToBase64(DVMemPool* pool, const char* pem);

extern CVWebserverCallbacks hd_callbacks;
