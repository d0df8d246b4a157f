// tundra5_plugin: the TSAPI filter that connects the Tundra web server to
// the request pipeline.  The host calls the three entry points; the event
// handlers translate the host's records into a CVRequestInfo, and the
// callbacks installed in cvCallbacks let the pipeline read the request
// from the host and write the answer back through it.
#pragma once
#include <cstring>

#include "cv_log.h"
#include "cv_request_info.h"
#include "tsapi/tsapi.h"

struct HTRequest;
struct HTResponse;

// Verdicts returned to the host.
enum {
    TUNDRA_NOT_HANDLED = 0,    // the host serves the request itself
    TUNDRA_REQ_HANDLED = 1,    // the filter wrote the whole answer
    TUNDRA_EVENT_HANDLED = 2,  // done with the event; also init/terminate success
    TUNDRA_ERROR = 3
};

// Events the filter registers for: raw request, parsed request, response
// and end of request.
#define TUNDRA_EVENT_FLAGS                                                                                             \
    (TS_NOTIFY_RAW_REQUEST | TS_NOTIFY_PARSED_REQUEST | TS_NOTIFY_RESPONSE | TS_NOTIFY_END_REQUEST)
#define TUNDRA_FILTER_DESC "Corvid HTTP TSAPI Filter"
#define TUNDRA_WEBSERVER_NAME "Tundra"

// The adapter's per-request context, on the stack of the event handler;
// CVRequestInfo.cbArg points at it.
struct TSRequestInfo {
    TSFilterContext* fContext;
    TSFilterParsedRequest* fParsedRequest;
    TSFilterRequest fRequest;
    int total_read;                 // request body bytes already handed to the pipeline
    int chunkedResponse;            // the answer goes to the client in chunked form
    unsigned long long sinceYield;  // body bytes written since the last yield
    // The server variables in one record, when the host offers them
    // (haveVars); else each is asked for with GetServerVariable.
    TSRequestVariables vars;
    int haveVars;
};

// Whether the host's context offers a list operation (TSAPI version 3
// hosts): the member is within the host's context and set.
#define TUNDRA_HOST_HAS(ctx, member) ((ctx) != nullptr && TS_CONTEXT_HAS(ctx, member) && (ctx)->member != nullptr)

extern "C" {
__attribute__((visibility("default"))) unsigned int FilterInit(TSFilterInitData* init);
__attribute__((visibility("default"))) unsigned int HttpFilterProc(TSFilterContext* ctx, unsigned int eventType,
                                                                   void* eventData);
__attribute__((visibility("default"))) unsigned int TerminateFilter(unsigned int reserved);
__attribute__((visibility("default"))) unsigned int FilterControl(unsigned int request, void* data);
}

// The host-console log used until the configuration opens a log file.
extern CVLog initialLog;
// Takes the host's service (TSAPI version 3): the pipeline's waits,
// blocking work and yields go through it.  1 when it was usable (the
// filter then runs safely on the host's fibers), 2 when the host also
// latches socket events and takes close notices; 0, with the defaults
// restored, for a null or incomplete one.
int tundraUseHostService(const TSHostService* hs);

// The callback table installed by FilterInit.
extern CVWebserverCallbacks cv_callbacks;

// Event handlers.
unsigned int RawRequest(TSFilterContext* ctx, TSFilterRawRequest* eventData);
unsigned int ParsedRequest(TSFilterContext* ctx, TSFilterParsedRequest* eventData);
unsigned int Response(TSFilterContext* ctx, TSFilterResponse* eventData);
unsigned int EndRequest(TSFilterContext* ctx, TSFilterEndRequest* eventData);

// The host's verdict for a pipeline result code (logged at DEBUG).
unsigned int tundraMapResult(int rc);

// Callbacks for the pipeline.
int cb_get_headers(CVRequestInfo* reqInfo, HTRequest* htrequest, int removeSpecialHeaders);
int cb_get_extended_info(CVRequestInfo* reqInfo);
int cb_read_body(CVRequestInfo* reqInfo, char* buffer, int length, int* just_read);
int cb_write_headers(CVRequestInfo* reqInfo, HTResponse* response);
int cb_write_body(CVRequestInfo* reqInfo, const char* bytes, int length);

// Adds the client's headers in `text` (the request line first, then one
// "Name: value" line per header) to the outgoing request.  Lines holding
// a NUL, a carriage return anywhere but at their end, or no colon are
// skipped, and with removeSpecialHeaders so are headers whose names begin
// with "$".  0 for an empty text, else 1.
int tundra_parse_headers(const char* text, int length, HTRequest* htrequest, int removeSpecialHeaders);
// The same for the host's list of headers: entries whose name or value
// could hold a second header or a terminator are skipped, and with
// removeSpecialHeaders so are names that begin with "$".  1.
int tundra_add_header_list(const TSHeaderField* fields, unsigned int count, HTRequest* htrequest,
                           int removeSpecialHeaders);

// Reads a server variable into buffer (emptied first); 1 when the value is
// not empty.
int tsapi_extract(TSFilterContext* ctx, const char* name, char* buffer, unsigned int size);

// Fills ts->vars from the host in one call when it offers that; 1 then,
// with every length member of the record set (measured when the host did
// not give it).
int tundraLoadVariables(TSRequestInfo* ts);
// tsapi_extract for the request of ts: recordValue of recordLen bytes (the
// member of ts->vars for that variable and its length) when the record is
// loaded, else the host's
// variable `name`.  Same result and buffer rules: a value that does not
// fit leaves the buffer empty.
// Inline: the parsed-request event takes three of them.
inline int tundraVariable(TSRequestInfo* ts, const char* recordValue, unsigned int recordLen, const char* name,
                          char* buffer, unsigned int size)
{
    if (!ts->haveVars) return tsapi_extract(ts->fContext, name, buffer, size);
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (recordValue == nullptr || recordLen >= size) return 0;
    memcpy(buffer, recordValue, recordLen);
    buffer[recordLen] = '\0';
    return recordLen > 0 ? 1 : 0;
}

// ARM (tundra5_arm): whether the current configuration has ARM on; the
// process's registration, created once on first use; the start-up and
// shut-down steps; the start of a request's transaction from the raw
// request event (tundra_armRawRequest returns the request's ARM record
// for the context, or null).
struct armInitArgs_t;
bool tundraArmEnabled();
armInitArgs_t* tundraArmInitArgs();
void arm_TundraInit();
void arm_TundraTerminate();
void tundra_armStart(CVRequestInfo* reqInfo, TSFilterRawRequest* eventData);
void* tundra_armRawRequest(TSFilterContext* ctx, TSFilterRawRequest* eventData);
// Sets the transaction's correlator as the "arm_correlator" header of the
// request toward the back end (after the client's headers are copied in).
void tundra_armAddCorrelator(CVRequestInfo* reqInfo, HTRequest* htrequest);
