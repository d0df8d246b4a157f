// lib_htheader: one HTTP header (name and value copied into the request's
// pool) and the header-value helpers shared by requests and responses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib_mpool.h"

// Hard upper bound of header slots of a request or a response.
#define HT_MAX_HEADERS 4000

// errorType values of requests and responses.
enum {
    HT_ERR_READ_FAILED = 1,
    HT_ERR_WRITE_FAILED = 2,
    HT_ERR_INVALID_FORMAT = 3,
    HT_ERR_ALLOCATION_FAILURE = 4
};

struct HTHeader {
    char* name;
    char* value;
};

HTHeader* htheaderCreate(const char* name, const char* value, DVMemPool* pool);
const char* htheaderGetName(const HTHeader* header);
const char* htheaderGetValue(const HTHeader* header);
int htheaderSetName(HTHeader* header, const char* name, DVMemPool* pool);
int htheaderSetValue(HTHeader* header, const char* value, DVMemPool* pool);

// Parses a Content-Length value: optional blanks, one or more decimal
// digits, optional blanks.  1 with *out set when valid; 0 for a negative,
// non-numeric, empty or overflowing value (*out untouched).
int htheaderParseContentLength(const char* value, int64_t* out);

// Splits a status line like "%s %d %s": protocol (copied into proto,
// cut to protoSize - 1), a status code of one to three digits, and the
// first word of the reason phrase (*reason points at it).  Returns the
// number of fields found: -1 for an empty or blank line, else 1 to 3.
int htheaderParseStatusLine(const char* line, char* proto, size_t protoSize, int* code, const char** reason);

// 1 for the names whose values are credentials or session state
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie).
int htheaderIsSensitive(const char* name);
// The value to show in a log line for header `name`: a mask for the
// sensitive names, else the value escaped into buf by logEscape.
const char* htheaderLogValue(const char* name, const char* value, char* buf, size_t size);
// The mask written in place of a sensitive value.
#define HT_MASKED_VALUE "*****"
