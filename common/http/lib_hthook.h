// lib_hthook: how an outgoing request and its response report to their
// owner without knowing it.  The owner (the request pipeline) installs a
// table of functions and an argument on the HTRequest and the HTResponse;
// the HTTP library calls them for the stages of the exchange, the client's
// body and the byte counts.  Every slot may be null.
#pragma once

#include "cv_rc.h"

struct HTExchangeHook {
    // A stage of the exchange was reached (a CVRequestStatus).
    void (*setStatus)(void* arg, int state);
    // Reads up to len bytes of the client's body into buf, *got set to the
    // count; a result code.
    int (*readBody)(void* arg, char* buf, int len, int* got);
    // n body bytes were read from the client.
    void (*bodyBytesRead)(void* arg, long n);
    // The body is forwarded with chunked coding; chunked is 1 when the
    // client sent it chunked, else 0.
    void (*chunkedBody)(void* arg, int chunked);
    // 1 when the short (connect) time-out applies to the wait for the
    // back end's first answer, 0 when not, -1 when the owner cannot tell.
    int (*shortTimeouts)(void* arg);
};

inline void htExchangeSetStatus(const HTExchangeHook* hook, void* arg, int state)
{
    if (hook != nullptr && hook->setStatus != nullptr && arg != nullptr) hook->setStatus(arg, state);
}

inline int htExchangeReadBody(const HTExchangeHook* hook, void* arg, char* buf, int len, int* got)
{
    *got = 0;
    if (hook == nullptr || hook->readBody == nullptr) return CV_RC_CLIENT_ERROR;
    return hook->readBody(arg, buf, len, got);
}

inline void htExchangeBodyBytesRead(const HTExchangeHook* hook, void* arg, long n)
{
    if (hook != nullptr && hook->bodyBytesRead != nullptr && arg != nullptr) hook->bodyBytesRead(arg, n);
}

inline void htExchangeChunkedBody(const HTExchangeHook* hook, void* arg, int chunked)
{
    if (hook != nullptr && hook->chunkedBody != nullptr && arg != nullptr) hook->chunkedBody(arg, chunked);
}

inline int htExchangeShortTimeouts(const HTExchangeHook* hook, void* arg)
{
    if (hook == nullptr || hook->shortTimeouts == nullptr || arg == nullptr) return -1;
    return hook->shortTimeouts(arg);
}
