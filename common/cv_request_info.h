// cv_request_info: the records exchanged with the host adapter: the
// per-request information (CVRequestInfo, with its extended part), the
// host's callback table and the initialisation record.  Types only plus
// the record operations; the pipeline's entry points are in cv_common.h.
#pragma once
#include <ctime>

#include "cv_rc.h"
#include "lib_mpool.h"

struct HTRequest;
struct HTResponse;
struct HTExchangeHook;
struct ReqMetricsDetail;
struct ReqMetricsCorrelator;

struct CVExtendedRequestInfo {
    char* authType;
    char* clientCert;
    char* cipherSuite;
    char* isSecure;
    char* protocol;
    char* remoteAddr;
    char* remoteHost;
    char* remoteUser;
    char* serverName;
    char* serverPort;
    char* scheme;
    char* sslSessionID;
    char* pmirmCorrelator;
};

struct CVRequestInfo {
    char* hostname;
    int port;
    char* method;
    char* uri;
    char* encodedUri;
    char* queryString;
    time_t time;
    void* cbArg;
    char* client_port_printable;
    CVExtendedRequestInfo extReqInfo;
    ReqMetricsDetail* rmDetail;
    ReqMetricsCorrelator* rmCorrelator;
    DVMemPool* pool;
    int chunkedRequestContent;
    int hostHdrPort;
    void* armArg;
    void* armInit;
    int dwlmStatus;
    long forced_serveriotimeout;
    int forced_serveriotimeout_set;
    int forced_serveriotimeoutretry;
    int forced_serveriotimeoutretry_set;
    int use_short_timeouts;
    char* xctid;
};

struct CVLog;

// The host's callback table; every slot returns 0 for success.
struct CVWebserverCallbacks {
    int (*get_headers)(CVRequestInfo* reqInfo, HTRequest* request, int removeSpecialHeaders);
    int (*get_extended_info)(CVRequestInfo* reqInfo);
    int (*read_body)(CVRequestInfo* reqInfo, char* buf, int len, int* bytesRead);
    int (*write_headers)(CVRequestInfo* reqInfo, HTResponse* response);
    int (*write_body)(CVRequestInfo* reqInfo, const char* buf, int len);
    int (*set_status)(CVRequestInfo* reqInfo, int state);  // state: a CVRequestStatus
    int (*pipedLogOpen)(CVLog* log);
    int (*pipedLogClose)(CVLog* log);
};

// Installed once by the host adapter; null until then.
extern CVWebserverCallbacks* cvCallbacks;

// Passes a stage of the request (a CVRequestStatus) to the host's set_status callback, when
// the host offers one and the request carries the host's argument.
void requestInfoSetStatus(CVRequestInfo* info, int state);

// What an outgoing request and its response report through, with the
// request's CVRequestInfo as argument: stages to the host, the client's
// body through read_body, body bytes to the request metrics.
extern const HTExchangeHook requestInfoExchangeHook;

struct CVInitInfo {
    const char* filename;
    const char* cv_name;
};

int requestInfoInit(CVRequestInfo* info);
CVRequestInfo* requestInfoCreate();
void requestInfoDestroy(CVRequestInfo* info);
int extRequestInfoInit(CVExtendedRequestInfo* ext);

const char* requestInfoGetHostname(const CVRequestInfo* info);
const char* requestInfoGetEncodedUri(const CVRequestInfo* info);
int requestInfoGetPort(const CVRequestInfo* info);
const char* requestInfoGetMethod(const CVRequestInfo* info);
const char* requestInfoGetUri(const CVRequestInfo* info);
const char* requestInfoGetQueryString(const CVRequestInfo* info);
time_t requestInfoGetTime(const CVRequestInfo* info);
void* requestInfoGetCallbackArg(const CVRequestInfo* info);
CVExtendedRequestInfo* requestInfoGetExtRequestInfo(CVRequestInfo* info);
ReqMetricsDetail* requestInfoGetReqMetricsDetail(const CVRequestInfo* info);

const char* extRequestInfoGetAuthType(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetClientCert(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetCipherSuite(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetIsSecure(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetProtocol(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetRemoteAddr(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetRemoteHost(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetRemoteUser(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetServerName(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetServerPort(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetScheme(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetSSLSessionID(const CVExtendedRequestInfo* ext);
const char* extRequestInfoGetPmirmCorrelator(const CVExtendedRequestInfo* ext);
