// lib_htrequest_append: adding a header that the request is known not to
// have yet, without the search for a duplicate that htrequestSetHeader
// makes first.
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
