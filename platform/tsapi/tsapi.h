/* tsapi.h: the TSAPI filter interface of the Tundra web server.
 *
 * A filter is a shared library with three C entry points:
 *
 *   unsigned int FilterInit(TSFilterInitData* init);
 *   unsigned int HttpFilterProc(TSFilterContext* ctx, unsigned int eventType, void* eventData);
 *   unsigned int TerminateFilter(unsigned int reserved);
 *
 * The host calls FilterInit once, single-threaded, after loading the
 * library; the filter sets appFilterVersion, eventFlags and filterDesc and
 * answers TS_EVENT_HANDLED (success) or TS_REQ_ERROR (the host refuses to
 * start).  HttpFilterProc is called on the host's worker threads, many at
 * once, one request per call, for every event in eventFlags.  TerminateFilter
 * is called once at shut-down after the last request has finished.  A
 * fourth entry point, FilterControl, is optional (see below).
 *
 * Per request and filter the host hands out one TSFilterContext; it stays
 * the same for every event of that request, so privateContext carries the
 * filter's own per-request state from one event to the next.  The host never
 * touches privateContext except to clear it to null before the first event.
 *
 * Events of one request, in order: TS_NOTIFY_RAW_REQUEST,
 * TS_NOTIFY_PARSED_REQUEST, TS_NOTIFY_MAP_URL (only when the host serves
 * the request from its document root), TS_NOTIFY_RESPONSE (when the status
 * line goes out), TS_NOTIFY_END_REQUEST (always last, also after errors).
 * The whole request body has been read before the first event.
 *
 * Strings the host returns (header text, request record, body) belong to
 * the host and stay valid until the end of the request unless an operation
 * says otherwise.  All operations may be called only on the thread that
 * runs the current event of that request.
 *
 * Operations return 1 for success and 0 for failure unless described
 * otherwise; on failure *errID (when not null) receives a TS_ERR_* code,
 * on success 0.
 */
#ifndef TSAPI_H
#define TSAPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version the host puts into serverFilterVersion; a filter answers with
 * its own in appFilterVersion.  Version 3 adds the host service (see
 * TSFilterInitData3 below); each side reads what version 3 adds only when
 * the other side's version is 3 or later.  Version 3 hosts also offer the
 * list operations at the end of TSFilterContext, found by its contextSize
 * (TS_CONTEXT_HAS). */
#define TS_FILTER_VERSION 3u
#define TS_FILTER_VERSION_HOST_SERVICE 3u

#define TS_MAX_FILTER_DESC_LEN 256

/* Event numbers (also the bits of eventFlags). */
#define TS_NOTIFY_RAW_REQUEST 1u
#define TS_NOTIFY_PARSED_REQUEST 2u
#define TS_NOTIFY_AUTHENTICATE 4u
#define TS_NOTIFY_USERNAME_LIST 8u
#define TS_NOTIFY_MAP_URL 16u
#define TS_NOTIFY_RESPONSE 32u
#define TS_NOTIFY_END_REQUEST 128u

/* Results of HttpFilterProc, FilterInit and TerminateFilter.
 *  TS_REQ_NOT_HANDLED: the filter does not answer the request; the next
 *      filter is asked, and at last the host serves it itself.
 *  TS_REQ_HANDLED: the filter has written the whole response; no later
 *      filter sees the request event and the host adds nothing.
 *  TS_EVENT_HANDLED: the filter is done with this event; processing goes
 *      on as for TS_REQ_NOT_HANDLED.  Success of FilterInit/TerminateFilter.
 *  TS_REQ_ERROR: the request failed: the host answers 500 when nothing was
 *      sent yet, else it ends the connection so that the client sees the
 *      answer cut (no last chunk, or a reset).  From FilterInit: the
 *      filter could not initialise and the host does not start. */
#define TS_REQ_NOT_HANDLED 0u
#define TS_REQ_HANDLED 1u
#define TS_EVENT_HANDLED 2u
#define TS_REQ_ERROR 3u

/* Error codes delivered through errID. */
#define TS_ERR_NONE 0u
#define TS_ERR_INVALID_PARAMETER 1u   /* null or malformed argument */
#define TS_ERR_INSUFFICIENT_BUFFER 2u /* the value does not fit the buffer */
#define TS_ERR_INVALID_INDEX 3u       /* unknown server variable */
#define TS_ERR_NOT_SUPPORTED 4u       /* unknown ServerSupport request type */
#define TS_ERR_INVALID_STATE 5u       /* e.g. headers already sent */
#define TS_ERR_IO 6u                  /* the client connection failed */

/* ServerSupport request types. */
#define TS_REQ_SEND_RESPONSE_HEADER 1u /* pData: TSResponseHeaders* */

/* requestMethod values of the event records. */
#define TS_METHOD_OTHER 0u
#define TS_METHOD_GET 1u
#define TS_METHOD_HEAD 2u
#define TS_METHOD_POST 3u
#define TS_METHOD_PUT 4u
#define TS_METHOD_DELETE 5u
#define TS_METHOD_OPTIONS 6u
#define TS_METHOD_TRACE 7u
#define TS_METHOD_PATCH 8u

/* Filter initialisation record, filled by the host and completed by the
 * filter in FilterInit. */
typedef struct TSFilterInitData {
    unsigned int serverFilterVersion;        /* in: TS_FILTER_VERSION */
    unsigned int appFilterVersion;           /* out: the filter's interface version */
    unsigned int eventFlags;                 /* out: OR of the TS_NOTIFY_* it wants */
    unsigned int initFlags;                  /* in: 0; out: TS_INIT_* (version 3), else 0 */
    char filterDesc[TS_MAX_FILTER_DESC_LEN]; /* out: terminated description */
} TSFilterInitData;

/* The host service, version 3.
 *
 * A host may run requests on fibers: many requests share one event-loop
 * thread, and a request that waits is parked while the loop runs others.
 * It does so only when every loaded filter declares itself fiber-safe by
 * setting TS_INIT_FIBER_SAFE in initFlags; otherwise every request runs
 * on a worker thread of its own, as with version 2.  A fiber-safe filter:
 *   - waits for its sockets only through WaitFd (never a blocking call,
 *     poll, select or a sleep on the request's path);
 *   - holds no lock across WaitFd, Yield or RunBlocking, and keeps no
 *     thread-local data that must survive one of them (another request of
 *     the same thread may run meanwhile);
 *   - runs anything that must block the thread (file parsing with name
 *     resolution, a slow library call) through RunBlocking;
 *   - calls Yield in long stretches of work (every 64 KiB relayed, after
 *     a TLS handshake), so that one request cannot stall its loop.
 * The host's operations (WriteClient, ServerSupport ...) park the calling
 * fiber themselves while the client is slow.
 *
 * Every function may be called from any thread: on a thread that is not
 * one of the host's fibers (a filter's own thread, worker mode) WaitFd
 * polls, RunBlocking calls fn directly, Yield returns at once and
 * LoopIndex answers -1. */
typedef struct TSHostService {
    unsigned int size; /* sizeof(TSHostService) of the host */
    /* Waits until fd is ready for events (POLLIN and/or POLLOUT) or
     * timeoutMs milliseconds passed (negative: no limit; 0: look only).
     * Result: the ready events (POLLERR/POLLHUP included, > 0), 0 on time-out,
     * -1 with errno on failure. */
    int (*WaitFd)(int fd, int events, long timeoutMs);
    /* Runs fn(arg) on a helper thread while the caller is parked, and
     * returns fn's result. */
    int (*RunBlocking)(int (*fn)(void* arg), void* arg);
    /* Lets the other ready requests of the loop run first. */
    void (*Yield)(void);
    /* Index of the event loop the caller runs on (0 .. loopCount - 1), -1 off
     * the loops. */
    int (*LoopIndex)(void);
    int loopCount; /* number of event loops */
    /* The members below are there only when size covers them; a filter
     * checks size before it uses one.
     *
     * The readiness the host has seen for fd, taken: POLLIN, POLLHUP and
     * POLLERR bits of the events the caller's loop has latched for fd
     * since the caller last waited on it or asked; 0 when none came; -1
     * when the host cannot tell (off the loops, or fd is not watched by
     * the caller's loop): poll fd then.  Latched readiness may be stale
     * (the bytes may have been read since): a filter that acts on a
     * positive answer confirms it. */
    int (*FdEvents)(int fd);
    /* Called by the filter just before it closes a descriptor it has
     * passed to WaitFd (from any thread): the host forgets what it knew of
     * it, so that a new descriptor with the same number starts afresh. */
    void (*FdClosing)(int fd);
} TSHostService;

/* initFlags bits (version 3). */
#define TS_INIT_FIBER_SAFE 1u /* out: the filter keeps the fiber rules above */
/* out: the filter calls FdClosing before closing every descriptor it
 * waited on.  Only when every filter sets it does the host keep those
 * descriptors registered with its loops from one wait to the next (and
 * answer FdEvents); otherwise each wait registers the descriptor anew. */
#define TS_INIT_FD_CLOSE_NOTIFY 2u

/* The version 3 initialisation record: a host of version 3 passes this
 * record (its first member is the version 2 record) to FilterInit. */
typedef struct TSFilterInitData3 {
    TSFilterInitData base;
    const TSHostService* hostService; /* in: never null from a version 3 host */
} TSFilterInitData3;

/* Request record filled by GetRequest. */
typedef struct TSFilterRequest {
    const char* method; /* "GET", ... */
    /* Path and query string as received ("/a%20b?x=1").  The filter may
     * change the buffer in place (without growing the text) while it
     * handles an event; every GetRequest of the request returns the same
     * buffer. */
    char* URL;
    const char* version;  /* "HTTP/1.1" or "HTTP/1.0" */
    const char* userName; /* "" : the host does not authenticate */
    const char* password; /* "" : never exposed */
    /* DER certificate the TLS client presented (verified against the
     * configured client CA), or null with length 0. */
    const unsigned char* clientCert;
    unsigned int clientCertLen;
    const char* contentRead;     /* the whole request body (decoded) */
    unsigned int contentReadLen; /* its length */
} TSFilterRequest;

/* Response headers record for ServerSupport(TS_REQ_SEND_RESPONSE_HEADER).
 * headerText: header lines "Name: value\r\n" and optionally the final empty
 * line; the host adds Date, Server and Connection itself and decides the
 * connection's fate from Content-Length / Transfer-Encoding.  Without
 * either, the host frames the body itself: in chunks for an HTTP/1.1
 * client, up to the close for HTTP/1.0. */
typedef struct TSResponseHeaders {
    unsigned int responseCode; /* 100..999 */
    const char* reasonText;    /* null: the standard text for the code */
    const char* headerText;    /* may be null */
} TSResponseHeaders;

struct TSFilterContext;

/* A header as a list entry: name and value with their lengths, each
 * followed by a terminator (name[nameLen] and value[valueLen] are '\0'). */
typedef struct TSHeaderField {
    const char* name;
    unsigned int nameLen;
    const char* value;
    unsigned int valueLen;
} TSHeaderField;

/* One piece of a gathered write. */
typedef struct TSBuffer {
    const void* data;
    unsigned int length;
} TSBuffer;

/* The most pieces WriteClientV takes in one call. */
#define TS_WRITE_PIECES_MAX 8u

/* The server variables a filter asks for on every request, in one record
 * (see GetRequestVariables).  The caller sets size to sizeof the record it
 * knows; the host fills what both know.  Every string is terminated, ""
 * when the host has no value, and stays valid until the end of the
 * request. */
typedef struct TSRequestVariables {
    unsigned int size;
    const char* serverName;    /* SERVER_NAME */
    const char* serverPort;    /* SERVER_PORT */
    const char* requestMethod; /* REQUEST_METHOD */
    const char* remoteAddr;    /* REMOTE_ADDR */
    const char* remoteHost;    /* REMOTE_HOST */
    const char* remoteUser;    /* REMOTE_USER */
    const char* authType;      /* AUTH_TYPE */
    const char* https;         /* HTTPS: "ON" or "OFF" */
    /* The lengths of the strings above, so that a filter can take them
     * without measuring them.  A host that knows these members fills them
     * when size covers them; one that does not leaves them as they were,
     * so a filter presets them to TS_VARIABLE_LENGTH_UNSET and measures
     * the strings whose length is still that. */
    unsigned int serverNameLen;
    unsigned int serverPortLen;
    unsigned int requestMethodLen;
    unsigned int remoteAddrLen;
    unsigned int remoteHostLen;
    unsigned int remoteUserLen;
    unsigned int authTypeLen;
    unsigned int httpsLen;
} TSRequestVariables;

/* The size of the record before the lengths: what older filters pass. */
#define TS_REQUEST_VARIABLES_BASE_SIZE offsetof(TSRequestVariables, serverNameLen)
#define TS_VARIABLE_LENGTH_UNSET 0xffffffffu

/* Header operations.  GetHeader returns the value's length and copies the
 * terminated value into buffer; 0 with an empty buffer when the header is
 * absent or its value does not fit (errID TS_ERR_INSUFFICIENT_BUFFER).
 * Several headers of the same name are joined with ", ".  SetHeader replaces
 * every header of that name by one (an empty value removes them); AddHeader
 * appends one.  Names must be tokens and values may not hold control
 * characters other than tab (errID TS_ERR_INVALID_PARAMETER). */
typedef int (*TSGetAllHeadersFn)(struct TSFilterContext* ctx, char** text, unsigned int* errID);
typedef int (*TSGetHeaderFn)(struct TSFilterContext* ctx, const char* name, char* buffer, unsigned int size,
                             unsigned int* errID);
typedef int (*TSSetHeaderFn)(struct TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID);

/* Event data of TS_NOTIFY_PARSED_REQUEST.  GetAllHeaders returns the length
 * of a terminated text whose first line is the request line, followed by one
 * "Name: value" line per header in arrival order, lines ending in "\r\n". */
typedef struct TSFilterParsedRequest {
    unsigned int requestMethod; /* TS_METHOD_* */
    TSGetAllHeadersFn GetAllHeaders;
    TSGetHeaderFn GetHeader;
} TSFilterParsedRequest;

/* Event data of TS_NOTIFY_RAW_REQUEST: the parsed-request operations plus
 * changing the client's request headers, which later events (and
 * GetAllHeaders) see.  The body is already framed: changing Content-Length
 * or Transfer-Encoding here changes only what filters see. */
typedef struct TSFilterRawRequest {
    unsigned int requestMethod;
    TSGetAllHeadersFn GetAllHeaders;
    TSGetHeaderFn GetHeader;
    TSSetHeaderFn SetHeader;
    TSSetHeaderFn AddHeader;
} TSFilterRawRequest;

/* Event data of TS_NOTIFY_RESPONSE, raised just before the status line and
 * headers go out.  The header operations work on the response headers and
 * may change them; GetAllHeaders gives the status line and the headers. */
typedef struct TSFilterResponse {
    unsigned int responseCode;
    TSGetAllHeadersFn GetAllHeaders;
    TSGetHeaderFn GetHeader;
    TSSetHeaderFn SetHeader;
    TSSetHeaderFn AddHeader;
} TSFilterResponse;

/* Event data of TS_NOTIFY_MAP_URL, raised when the host is about to serve a
 * file from its document root.  physicalPath holds the file's path relative
 * to the root ("/dir/file.html"); the filter may rewrite it.  Whatever it
 * holds, the host opens it only below the root. */
typedef struct TSFilterMapURL {
    const char* URL;
    char* physicalPath;
    unsigned int physicalPathSize;
} TSFilterMapURL;

/* Event data of TS_NOTIFY_AUTHENTICATE and TS_NOTIFY_USERNAME_LIST.  This
 * host keeps no user database and does not raise these events; the records
 * exist so that filters written for them compile. */
typedef struct TSFilterAuthent {
    char* user;
    unsigned int userSize;
    char* password;
    unsigned int passwordSize;
} TSFilterAuthent;

typedef struct TSFilterUserNameList {
    const char* userName;
    unsigned int reserved;
} TSFilterUserNameList;

/* Event data of TS_NOTIFY_END_REQUEST. */
typedef struct TSFilterEndRequest {
    unsigned int responseCode; /* status sent, 0 when none */
    unsigned long long bytesSent;
} TSFilterEndRequest;

typedef struct TSFilterContext {
    unsigned int contextSize; /* sizeof(TSFilterContext) */
    unsigned int revision;    /* TS_FILTER_VERSION */
    void* serverContext;      /* the host's; do not touch */
    unsigned int secure;      /* 1 on a TLS connection */
    void* privateContext;     /* the filter's, null before the first event */

    /* Fills *request (see TSFilterRequest). */
    int (*GetRequest)(struct TSFilterContext* ctx, TSFilterRequest* request, unsigned int* errID);
    /* Returns the length of the whole request body and points *contents at
     * all of it, at every call; -1 on failure. */
    int (*GetRequestContents)(struct TSFilterContext* ctx, char** contents, unsigned int* errID);
    /* Copies the terminated value of a server variable into buffer.  *size
     * holds the buffer's size and receives the value's length plus one (also
     * when it does not fit, so the caller can retry).  Unknown name or too
     * small a buffer: 0 and an empty buffer. */
    int (*GetServerVariable)(struct TSFilterContext* ctx, const char* name, void* buffer, unsigned int* size,
                             unsigned int* errID);
    /* Sends length bytes to the client unchanged (after the response headers,
     * when ServerSupport sent them).  reserved: 0. */
    int (*WriteClient)(struct TSFilterContext* ctx, const void* buffer, unsigned int length, unsigned int reserved,
                       unsigned int* errID);
    /* sfType TS_REQ_SEND_RESPONSE_HEADER with a TSResponseHeaders* in pData:
     * sends the status line and header block (once per request). */
    int (*ServerSupport)(struct TSFilterContext* ctx, unsigned int sfType, void* pData, unsigned long ul1,
                         unsigned long ul2, unsigned int* errID);

    /* Version 3 list operations: the request and the response travel as
     * lists instead of text that each side would format and parse again.
     * A host that has them sets contextSize to cover them; a filter tests
     * TS_CONTEXT_HAS(ctx, member) and a non-null member, and uses the
     * operations above otherwise (an older host). */

    /* Points *fields at the client's request headers, in the order
     * GetAllHeaders gives them, and stores their number in *count.  The
     * list belongs to the host and stays valid until the request headers
     * change (SetHeader, AddHeader) or the request ends. */
    int (*GetHeaderList)(struct TSFilterContext* ctx, const TSHeaderField** fields, unsigned int* count,
                         unsigned int* errID);
    /* Fills *vars (see TSRequestVariables); the values are those
     * GetServerVariable gives for the same names. */
    int (*GetRequestVariables)(struct TSFilterContext* ctx, TSRequestVariables* vars, unsigned int* errID);
    /* ServerSupport(TS_REQ_SEND_RESPONSE_HEADER) with the headers as a
     * list: the same checks (a name that is not a token or a value with a
     * control character other than tab fails with TS_ERR_INVALID_PARAMETER
     * and sends nothing), the same framing and the same response event.
     * The host does not keep the list after the call.  The head goes out
     * with the first body bytes written. */
    int (*SendResponseHeaderList)(struct TSFilterContext* ctx, unsigned int responseCode, const char* reasonText,
                                  const TSHeaderField* fields, unsigned int count, unsigned int* errID);
    /* WriteClient of count pieces (at most TS_WRITE_PIECES_MAX) as if they
     * were one buffer, in as few system calls as the connection allows. */
    int (*WriteClientV)(struct TSFilterContext* ctx, const TSBuffer* pieces, unsigned int count, unsigned int* errID);
} TSFilterContext;

/* Whether the host's context has a member (the list operations above). */
#define TS_CONTEXT_HAS(ctx, member)                                                                                    \
    ((ctx)->contextSize >= offsetof(TSFilterContext, member) + sizeof(((TSFilterContext*)0)->member))

/* Optional entry point: operator requests.
 *
 *   unsigned int FilterControl(unsigned int request, void* data);
 *
 * A host that finds it (dlsym) may call it after FilterInit succeeded and
 * before TerminateFilter, on threads that run no request event, also while
 * requests run and from several threads at once.
 *  TS_CONTROL_RELOAD, data null: check the filter's configuration now and
 *      load it when it changed (requests already running finish with the
 *      configuration they started with).
 *  TS_CONTROL_REOPEN_LOGS, data null: reopen the filter's log files by
 *      name, after they were moved away; no line is lost or split between
 *      the old file and the new one.
 *  TS_CONTROL_STATUS, data TSFilterStatus*: write what the filter shows
 *      operators, in the format asked for, through data->write.  It never
 *      holds secrets, session IDs or client addresses.
 * Returns TS_EVENT_HANDLED when done, TS_REQ_NOT_HANDLED for a request or
 * format it does not know, TS_REQ_ERROR when it failed. */
#define TS_CONTROL_RELOAD 1u
#define TS_CONTROL_REOPEN_LOGS 2u
#define TS_CONTROL_STATUS 3u

/* Formats of TS_CONTROL_STATUS.
 *  TS_STATUS_PROMETHEUS: metric families in the Prometheus text exposition
 *      format (# HELP, # TYPE and sample lines), ready to be served as
 *      they are beside the host's own.
 *  TS_STATUS_HTML: an HTML fragment (no script) to be placed inside a
 *      page's body: headings and tables, text escaped. */
#define TS_STATUS_PROMETHEUS 1u
#define TS_STATUS_HTML 2u

typedef struct TSFilterStatus {
    unsigned int format; /* TS_STATUS_* */
    void* hostData;      /* the host's, passed back to write */
    /* Appends len bytes; 0 when the host takes no more (the filter stops). */
    int (*write)(void* hostData, const char* text, unsigned int len);
} TSFilterStatus;

/* Entry point types, for hosts that look them up with dlsym. */
typedef unsigned int (*TSFilterInitFn)(TSFilterInitData* init);
typedef unsigned int (*TSHttpFilterProcFn)(TSFilterContext* ctx, unsigned int eventType, void* eventData);
typedef unsigned int (*TSTerminateFilterFn)(unsigned int reserved);
typedef unsigned int (*TSFilterControlFn)(unsigned int request, void* data);

#ifdef __cplusplus
}
#endif

#endif /* TSAPI_H */
