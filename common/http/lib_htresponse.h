// lib_htresponse: the back end's answer: status line and headers read by
// htresponseRead, the body pulled block by block by htresponseReadBody
// (Content-Length, chunked, or until the connection closes).  Everything
// lives in the request's pool.
#pragma once
#include <cstdint>

#include "lib_htheader.h"
#include "lib_mpool.h"

struct DVStream;
struct HTExchangeHook;

// Line buffer of the status and header lines, and the limits of one
// header value that outgrows it.
#define HT_LINE_BUFSIZE 8192
#define HT_LINE_MAX 8190
#define HT_BIG_HEADER_BUFSIZE 409603
#define HT_BIG_HEADER_MAX 409600
// Limits of one response header block from the back end, status line and
// interim answers included (and, separately, of the trailers of a chunked
// body): at most this many bytes and lines.  A back end that sends more is
// a failed read; the connection is not used again.
#define HT_MAX_HEAD_BYTES (1024 * 1024)
#define HT_MAX_HEAD_LINES 4500
// Default body block and the block buffer of chunked bodies.
#define HT_DEFAULT_BLOCK 65536

struct HTResponse {
    // Protocol and message are never written through: they point at the
    // pool's copies of what was read, or at the defaults' constant text.
    const char* protocol;
    int returnCode;
    const char* message;
    void* content;
    char* username;
    char* password;
    int authType;
    int64_t contentLength;     // -1 when none was received
    int64_t contentRemaining;  // -1 at first
    int errorType;
    int hadError;
    int isChunked;
    int chunkLength;  // capacity of the block buffer
    char* chunk;      // block buffer; null until the first block
    int numReads;
    const HTExchangeHook* hook;  // the owner's reports; null: none
    void* arg;                   // passed to every hook call
    DVMemPool* pool;
    HTHeader** headers;  // maxHeaders + 1 slots; always null-terminated
    int numHeaders;
    int maxHeaders;
    int64_t chunkRemaining;  // bytes of the current chunk not yet returned
    // A status line already read from the connection (by the request
    // writer); the next htresponseRead starts with it.  Null otherwise.
    char* pendingStatusLine;
};

HTResponse* htresponseCreate(DVMemPool* pool, int maxheaders);
int htresponseInit(HTResponse* response);

int htresponseSetProtocol(HTResponse* response, const char* protocol);
int htresponseSetMessage(HTResponse* response, const char* message);
int htresponseSetReturnCode(HTResponse* response, int code);
int htresponseSetContent(HTResponse* response, void* content);
int htresponseSetContentLength(HTResponse* response, int64_t length);
int htresponseSetUsername(HTResponse* response, const char* username);
int htresponseSetPassword(HTResponse* response, const char* password);
int htresponseSetAuthType(HTResponse* response, int authType);
int htresponseSetHook(HTResponse* response, const HTExchangeHook* hook, void* arg);

const char* htresponseGetProtocol(const HTResponse* response);
int htresponseGetReturnCode(const HTResponse* response);
const char* htresponseGetMessage(const HTResponse* response);
void* htresponseGetContent(const HTResponse* response);
int64_t htresponseGetContentLength(const HTResponse* response);
const char* htresponseGetUsername(const HTResponse* response);
const char* htresponsGetPassword(const HTResponse* response);
int htresponseGetAuthType(const HTResponse* response);
int htresponseGetError(const HTResponse* response);
int htresponseGetChunkLength(const HTResponse* response);
void* htresponseGetArg(const HTResponse* response);

[[gnu::cold]] int htresponseSetError(HTResponse* response, int value, const char* message, int lineNumber);
// Makes the next htresponseRead take this line (copied) as the status line
// instead of reading one; the headers are read from the connection.
int htresponseSetStatusLine(HTResponse* response, const char* line);

int htresponseSetHeader(HTResponse* response, const char* name, const char* value);
// htresponseSetHeader with a value, the lengths and the name's key known.
int htresponseAddHeaderKeyed(HTResponse* response, const char* name, size_t nameLen, uint64_t key, const char* value,
                             size_t valueLen);
// Appends a header already built in the response's pool (its texts stay
// where they are); 0 when the response holds its maximum number already.
int htresponseAppendHeader(HTResponse* response, HTHeader* header);
const char* htresponseGetHeader(HTResponse* response, const char* name);
// The same for a name written in the source (its key known at compile time).
const char* htresponseGetHeaderNamed(HTResponse* response, HTHeaderName name);
// htresponseSetHeader(response, name, nullptr) for such a name.
int htresponseRemoveHeaderNamed(HTResponse* response, HTHeaderName name);
// 1 when the response has a header of either name (any case), else 0.
int htresponseHasHeaderNamedEither(HTResponse* response, HTHeaderName a, HTHeaderName b);
char** htresponseGetHeaders(HTResponse* response, const char* name);
HTHeader* htresponseGetHeaderAtIndex(HTResponse* response, int index);
int htresponseClearHeaders(HTResponse* response);

// 1 on success, 0 on failure (also for a 503 status, whose headers have
// been read and whose body can still be read).
int htresponseRead(HTResponse* response, DVStream* stream);
// The next body block (valid until the next call) with its length in
// *len_p; null at the end (*len_p 0, or -1 for a body read until close)
// or on failure (*len_p -1 and a read error recorded).
char* htresponseReadBody(HTResponse* response, DVStream* stream, int chunkSize, int* len_p);
char* htresponseGetContentBlock(HTResponse* response, DVStream* stream, int chunkSize, int* length);
char* htresponseGetChunk(HTResponse* response, DVStream* stream, int* length);
int htresponseDestroyChunkedFooters(HTResponse* response, DVStream* stream);

#define HTRESPONSE_SET_ERROR(resp, v, msg) htresponseSetError((resp), (v), (msg), __LINE__)
