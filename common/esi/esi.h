// esi: the Edge Side Includes processor's entry points and the callback
// table through which it reaches the core.  The processor never touches
// the core's objects: a request is an opaque handle ("req", in practice
// the core's CVRequest) and every operation on it goes through
// ESI_CallBacks, filled by the bridge (cv_esi).
#pragma once

#define ESI_PRINTF(a, b) __attribute__((format(printf, a, b)))

#include <cstddef>

// What the processor looks at in a client request before the page is
// fetched: what getURL, getQueryString, getContentLength and hasStream
// give, and its headers' facts found in one pass (each as the first
// header of its name would give it).
struct ESI_RequestFacts {
    const char* url;          // getURL
    const char* queryString;  // getQueryString
    int contentLength;        // the request group's getContentLength
    int hasStream;            // hasStream
    int conditional;          // If-Match or If-None-Match
    int transferEncoding;     // Transfer-Encoding
    int capability;           // Surrogate-Capability (the client's own)
};

// What the processor looks at in a back end's answer before deciding how
// to write it.
struct ESI_ResponseFacts {
    const char* surrogateControl;  // value, or null
};

// Operations on a core request, its outgoing HTTP request and its
// response.  Setters return 0 on success and non-zero on failure.
struct ESI_RequestCallBacks {
    void* (*create)();
    void* (*copy)(void* req);
    void* (*dup)(void* req);
    void (*destroy)(void* req);
    void (*esiStreamEnd)(void* req);
    const char* (*getServerGroup)(void* req);
    int (*setServerGroup)(void* req, const char* name);
    int (*getServerGroupNumberOfMarkedUpServers)(void* req);
    const char* (*getServer)(void* req);
    void* (*getVHostGroup)(void* req);
    int (*setVHostGroup)(void* req, void* group);
    const char* (*getMethod)(void* req);
    int (*setMethod)(void* req, const char* method);
    const char* (*getScheme)(void* req);
    int (*setScheme)(void* req, const char* scheme);
    const char* (*getURL)(void* req);
    int (*setURL)(void* req, const char* url);
    const char* (*getQueryString)(void* req);
    int (*setQueryString)(void* req, const char* query);
    int (*getContentLength)(void* req);
    int (*setContentLength)(void* req, int length);
    const char* (*getHeader)(void* req, const char* name);
    int (*setHeader)(void* req, const char* name, const char* value);
    const char* (*getCookie)(void* req, const char* name);
    int (*setCookie)(void* req, const char* cookie);
    int (*sendAwaitResponse)(void* req, long forcedTimeout, int useExistingStream);
    int (*writeBody)(void* req, const char* bytes, int length);
    // Number of cookies of the outgoing request whose name equals `name`
    // without regard to case (over every Cookie header).  A cache ID is
    // never built from a cookie that occurs more than once.
    int (*getCookieCount)(void* req, const char* name);
    // Whether the request's HTTP client holds a back-end connection that
    // the next exchange can use (1) or not (0).
    int (*hasStream)(void* req);
    // Clears the host context of a request that outlives the client
    // request it was copied from, so that no host callback reaches a
    // finished client.  May be null.
    void (*detachHost)(void* req);
    // The socket of the request's back-end connection, or -1.  May be null.
    int (*getSocket)(void* req);
    // 1: reads on the request's connection wait without a time-out; 0:
    // they use the server's I/O time-out again.  0 on success.  May be null.
    int (*setReadWait)(void* req, int unlimited);
    // Name of the index-th (from 0) marked-up server of the request's
    // group, in the group's order, or null past the last: the servers that
    // getServerGroupNumberOfMarkedUpServers counts.  May be null.
    const char* (*getServerGroupMarkedUpServer)(void* req, int index);
    // Pins the request to the server of that name in its group: its next
    // sendAwaitResponse uses that server only, with no balancing step and
    // no failover to another server.  0, or -1 when the group has no such
    // server.  May be null (together with the entry above): the core then
    // chooses the server.
    int (*setServer)(void* req, const char* name);
    // Fills the facts of the request and of its outgoing request's
    // headers: 0, or non-zero when they cannot be read.  May be null (with addHeader): the
    // processor then keeps a state record for every request.
    int (*getRequestFacts)(void* req, ESI_RequestFacts* facts);
    // Adds a header that the outgoing request does not have yet, at the
    // end: what setHeader does then.  Name and value stay unchanged until
    // the process ends, so the header may refer to them instead of
    // copies.  0 on success.  May be null.
    int (*addHeader)(void* req, const char* name, size_t nameLen, const char* value, size_t valueLen);
};

struct ESI_ResponseCallBacks {
    int (*getStatus)(void* req);
    int (*setStatus)(void* req, int status);
    int (*getContentLength)(void* req);
    const char* (*getMessage)(void* req);
    int (*setMessage)(void* req, const char* message);
    const char* (*getHeader)(void* req, const char* name);
    int (*setHeader)(void* req, const char* name, const char* value);
    const char* (*getHeaderAtIndex)(void* req, int index, const char** value);
    const char* (*readBody)(void* req, int* length);
    int (*writeHeaders)(void* req);
    int (*writeBody)(void* req, const char* bytes, int length);
    int (*killsocket)(void* req);
    // Streams the back end's answer (status, headers, body) to the client
    // as the core relays an answer that needs no processing: 0, or the
    // core's result code.  May be null: the processor then relays through
    // readBody and writeBody.
    int (*relayResponse)(void* req);
    // Fills the facts of the back end's answer: 0, or non-zero when they
    // cannot be read.  May be null.
    int (*getResponseFacts)(void* req, ESI_ResponseFacts* facts);
};

// Each writes one line to the core log at its level, when the core log
// admits it.
struct ESI_LogCallBacks {
    void (*err)(const char* fmt, ...) ESI_PRINTF(1, 2);
    void (*warn)(const char* fmt, ...) ESI_PRINTF(1, 2);
    void (*stats)(const char* fmt, ...) ESI_PRINTF(1, 2);
    void (*detail)(const char* fmt, ...) ESI_PRINTF(1, 2);
    void (*debug)(const char* fmt, ...) ESI_PRINTF(1, 2);
    void (*trace)(const char* fmt, ...) ESI_PRINTF(1, 2);
};

struct ESI_CallBacks {
    ESI_RequestCallBacks request;
    ESI_ResponseCallBacks response;
    ESI_LogCallBacks log;
};

// Sets up (or, on a reload, re-tunes) the processor: settings, the rules
// cache (emptied), the response cache (capacity changed, entries kept),
// the invalidation monitors and the cache-ID form.  maxCacheSize is in
// bytes (0 or less: no limit); logLevel is the ESI level 0..6.  0 on
// success, else the first failing step's result.
int esiInit(const char* deviceName, int maxIncludeDepth, int maxCacheSize, int enableInvalidationMonitor, int logLevel,
            int enableToPassCookies, ESI_CallBacks* cb, int esiCacheidFull);

// Stops using the invalidation monitors and empties both caches; safe
// when ESI was never initialised.
void esiClean();

// The request handler: serves one matched request from the cache or the
// back end.  0 when the answer was written, else a result code for the
// core.  A page that no cache-ID rule names and whose answer carries no
// Surrogate-Control goes out through the core's relay without any state
// record of the processor (while messages below detail are the only ones
// written); every other answer is processed as usual.
int esiHandleRequest(void* cbArg);
