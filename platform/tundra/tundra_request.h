// tundra_request: answering a request on a worker: the response head and
// body as filters and the host produce them.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

#include "tundra_conn.h"

namespace tundra {

// Produces the status line and headers from req.respHeaders (raising the
// response event first); they go out with the next body write.
void responseHead(Conn* c, int status, std::string_view reason);
// Writes body bytes after the head (or raw bytes when there is none);
// false when the client connection failed.
bool responseWrite(Conn* c, const char* data, size_t len);
// responseWrite of count pieces (at most TS_WRITE_PIECES_MAX) as one
// buffer: with the pending head and any chunk framing in one send.
bool responseWritev(Conn* c, const struct iovec* pieces, int count);
// A complete small answer from the host (error pages).
void responseSimple(Conn* c, int status, std::string_view extraName = {}, std::string_view extraValue = {});
// Anything still pending goes out.
bool responseFlush(Conn* c);
// Ends the answer: the last chunk when the host frames it and it is
// complete, then anything pending; false when the client connection failed.
bool responseEnd(Conn* c, bool complete);

// Serves the request from the document root (GET/HEAD) or answers 404/405.
void staticServe(Conn* c);

// SERVER_NAME of the request: the Host header's host, else the configured name.
std::string_view requestServerName(const Conn* c);

}  // namespace tundra
