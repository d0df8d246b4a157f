// lib_htrequest_append: adding a header whose name's length (and key) and
// value's length the caller already knows, without measuring them again.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib_htrequest.h"

// What htrequestSetHeader(request, name, value) does for a name that no
// header of the request has (in any case), with the same log lines: the
// header is added at the end ("Connection" is left alone).  `key` is
// htheaderNameKey(name, nameLen); valueLen is strlen(value).  1, or 0 when
// the request has no room left or memory runs out.
int htrequestAppendHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value,
                               size_t valueLen);
// htrequestSetHeader(request, name, value) for a non-null value, with
// nameLen == strlen(name) and valueLen == strlen(value): the same
// "Connection" rule, duplicate test, limit and log lines.
int htrequestSetHeaderLen(HTRequest* request, const char* name, size_t nameLen, const char* value, size_t valueLen);
// The common tail of the above: logs the setting and adds the header at
// the end, with no "Connection" rule and no duplicate test.  1, or 0 when
// no slot is free or memory runs out.
int htrequestAddHeaderKeyed(HTRequest* request, const char* name, size_t nameLen, uint64_t key, const char* value,
                            size_t valueLen);
// htrequestAddHeaderKeyed with the caller's own texts in the header
// instead of copies in the request's pool: name and value must stay
// unchanged and alive until the request and its pool are done with (a
// constant, or text owned by something that ends after the request).
// 1, or 0 when no slot is free or memory runs out.
int htrequestAddHeaderRef(HTRequest* request, const char* name, uint64_t key, const char* value);
// Whether the header is "Connection" (key is its name's key): the
// connection to the back end is managed here, never by the client.
bool htrequestIsConnectionHeaderText(const char* name);
// Inline: nearly every name differs from "Connection" in its key.
inline bool htrequestIsConnectionHeader(const char* name, uint64_t key)
{
    return key == htheaderNameKeyOf("Connection") && htrequestIsConnectionHeaderText(name);
}
// The debug line of a header being set, its value shown as the log shows
// header values.
void htrequestLogSetHeader(const char* name, const char* value);
