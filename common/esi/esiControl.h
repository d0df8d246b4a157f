// esiControl: the two small parsers that decide what the ESI processor does
// with a back-end response.  esiControlCreate reads a Surrogate-Control
// header value into an ESI_Control (parse the body? cache it, for how long,
// under which cache-ID rules and dependency groups?); the markup scanner
// cuts a body into data pieces and <esi:include> elements, leaving HTML
// comments (and any ESI tag inside them) untouched.
//
// A control and the element list of a response are built once, by the
// thread that fetched the response, and only read afterwards (a cached
// response is shared by many requests).
#pragma once
#include <cstdint>
#include <ctime>

#include "esiList.h"
#include "esiUrl.h"
#include "esiUtil.h"

struct ESI_Response;

struct ESI_Control {
    time_t createTime;        // when the header was parsed
    time_t expireTime;        // createTime + 86400 unless max-age says otherwise
    char* rules;              // the cacheid directive (owned), or null
    ESI_List* dependencies;   // ESI_GroupRef*, one per depid, in header order
    ESI_boolean shouldParse;  // a content directive was present
    ESI_boolean shouldCache;  // no no-store and a cacheid; may be cleared later
};

enum ESI_ResponseEleType {
    EsiBufEle = 0,
    EsiIncludeEle = 1
};

// A data piece: a view into the response's body (never a copy).
struct ESI_Buf {
    const char* ptr;
    int64_t len;
    ESI_Buf* next;
};

struct ESI_Include {
    ESI_Url* src;      // owned
    ESI_Url* alt;      // owned, may be null
    ESI_boolean cont;  // onerror="continue"
};

struct ESI_ResponseEle {
    ESI_ResponseEleType type;
    ESI_Buf buf;          // EsiBufEle
    ESI_Include include;  // EsiIncludeEle
};

// Null when the header is malformed (an unclosed quote, a required value
// missing) or memory runs out.  hdrVal is not modified.  The response is
// used only in a log line.
ESI_Control* esiControlCreate(ESI_Response* response, const char* hdrVal);
void esiControlDestroy(ESI_Control* ctrl);
ESI_boolean esiControlShouldParse(const ESI_Control* ctrl);           // false for null
ESI_boolean esiControlGetShouldCache(const ESI_Control* ctrl);        // false for null
void esiControlSetShouldCache(ESI_Control* ctrl, ESI_boolean value);  // ignored for null
time_t esiControlGetCreateTime(const ESI_Control* ctrl);
time_t esiControlGetExpireTime(const ESI_Control* ctrl);
const char* esiControlGetRules(const ESI_Control* ctrl);
ESI_List* esiControlGetDependencies(const ESI_Control* ctrl);

// The element list's destructor (frees an include's URLs).
void esiResponseEleDestroy(void* ele);

// Cuts body[0, len) into elements appended to eles: one data piece for the
// whole body when parse is false, else data pieces and include elements.
// *size grows by the data lengths, *hasInclude is set when an include is
// added.  0, or -1 for malformed markup (the elements added so far stay
// in eles for the caller to free).
int esiMarkupScan(const char* body, int64_t len, ESI_boolean parse, ESI_List* eles, int64_t* size,
                  ESI_boolean* hasInclude);

// Scans response->body into response->eles as its control asks.
int esiResponseProcessBody(ESI_Response* response);
