// lib_htrequest: sending a request and its body to a back-end server.
//
// A request with a body announces "Expect: 100-Continue" and sends the
// body only after the back end answered 100, so that a refusal leaves the
// client's body unread.  While the body is copied it is also kept (up to
// the post buffer size) so that the request can be sent again to another
// server.  A body without a length goes out with chunked coding.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cv_log.h"
#include "lib_hthook.h"
#include "lib_htrequest.h"
#include "lib_stream.h"
#include "lib_util.h"

namespace {

// Interim (1xx) answers skipped before the awaited 100 Continue.
constexpr int kMaxInterim = 16;
constexpr int kContinueLine = 8191;  // at most 8,190 bytes per line
// waitForContinue: the back end sent its final answer instead.
constexpr int kEarlyAnswer = -1;

// Succeeds when writeBuffer took all len bytes; a short count is a failure, since no caller here
// resumes in the middle of a text. A length of 0 succeeds without touching the stream, so text may
// be null then, as it may be for an empty body in htrequestWriteBody.
bool put(DVStream* stream, const char* text, size_t len)
{
    if (len == 0) return true;
    return writeBuffer(stream, text, static_cast<int>(len)) == static_cast<int>(len);
}

// Takes the length from the terminator, so it suits fixed texts such as CRLF but not body bytes,
// which may contain a zero byte. A null text counts as a failed write.
bool put(DVStream* stream, const char* text) { return text != nullptr && put(stream, text, strlen(text)); }

// Removes one line end, either LF or CRLF: "abc\r\n" has length 5, loses the LF and then the CR,
// and becomes "abc". A line cut short by the buffer has no LF and stays as it is, unless its last
// byte is a CR.
void stripLineEnd(char* line)
{
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
}

// Logs one received header line "name: value" at detail level with the
// value of a credential header masked.
void logHeaderLine(const char* line)
{
    char buf[CV_LOG_ESCAPE_MAX];
    const char* colon = strchr(line, ':');
    if (colon != nullptr) {
        char name[256];
        size_t n = static_cast<size_t>(colon - line);
        // The name is copied because htheaderIsSensitive takes a terminated string and the line
        // must stay unchanged. The strict compare leaves one byte for the terminator, so names of
        // up to 255 bytes fit.
        if (n < sizeof name) {
            memcpy(name, line, n);
            name[n] = '\0';
            if (htheaderIsSensitive(name)) {
                char nb[512];
                logDetail(cvLog, "   %s: %s", logEscape(nb, sizeof nb, name), HT_MASKED_VALUE);
                return;
            }
        }
    }
    logDetail(cvLog, "   %s", logEscape(buf, sizeof buf, line));
}

// Reads one whole line into buf (cut to size - 1 bytes; the rest of a
// longer line is read and dropped).  Null when nothing could be read.
char* readWholeLine(DVStream* stream, char* buf, int size)
{
    int len = 0;
    if (readLineLen(stream, buf, size, &len) == nullptr) return nullptr;
    // No LF at the end means that the line was longer than buf or that the stream ended. The rest
    // is read off here so that the next read starts at a new line and not in the middle of this
    // one.
    if (len > 0 && buf[len - 1] != '\n') {
        char rest[512];
        int rlen = 0;
        while (readLineLen(stream, rest, sizeof rest, &rlen) != nullptr) {
            if (rlen > 0 && rest[rlen - 1] == '\n') break;
        }
    }
    return buf;
}

// waitForContinue may have put short_timeout into ioTimeout. This puts the normal server timeout
// back, so that the reads after the wait do not run with the shortened one.
void restoreTimeout(DVStream* stream)
{
    RFILE* r = streamGetReader(stream);
    if (r != nullptr) r->ioTimeout = r->serverioTimeout;
}

// Common end of a failed write while the body is being sent. Part of the body may be out already,
// so the connection is marked for closing. The result depends on contentBuffered: when it is 1,
// the body bytes taken from the client are still held and another server can be tried; otherwise
// the request cannot be repeated.
int failWrite(HTRequest* request, DVStream* stream)
{
    HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
    setStreamIsClosing(stream, 1);
    if (request->contentBuffered == 1) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWrite: Write failed and request will be retried");
        return CV_RC_RETRY_ELSEWHERE;
    }
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "lib_htrequest: htrequestWrite: Write failed and request is not retried");
    return CV_RC_SERVER_IO_ERROR;
}

// Gets the next piece of the client's body through the request's hook. With result 0, the count in
// got decides: zero bytes is the normal end for writeChunkedBody, but a body cut short for
// writeBodyWithLength, which knows how much is still due.
int readClientBody(HTRequest* request, char* buf, int len, int* got)
{
    return htExchangeReadBody(request->hook, request->arg, buf, len, got);
}

// Maps a failed body read: a 4xx such as 413 becomes CV_RC_BAD_REQUEST, and other codes become
// CV_RC_CLIENT_ERROR. Neither is a retry code, as another server could not supply the client's
// missing bytes.
int clientFailureCode(int rc) { return rc >= 400 && rc <= 499 ? CV_RC_BAD_REQUEST : CV_RC_CLIENT_ERROR; }

// Both the name and the value match in any case, so "expect: 100-continue" counts. An Expect
// header with a different value does not match and is sent like an ordinary header.
inline bool isExpectContinue(const HTHeader* h)
{
    constexpr uint64_t kKeyExpect = htheaderNameKeyOf("Expect");
    return h->value != nullptr && htheaderNameIs(h, "Expect", kKeyExpect) && strcasecmp(h->value, "100-Continue") == 0;
}

// A request with Transfer-Encoding is always sent with exactly
// "Transfer-Encoding: chunked" and no Content-Length, so that the back end
// finds the end of the body where it is sent.
// True when the request goes with a Transfer-Encoding header.
bool normaliseTransferEncoding(HTRequest* request)
{
    // The flag spares the header search for requests that cannot have the header.
    if (request->mayHaveTransferEncoding == 0) return false;
    const char* te = htrequestGetHeaderNamed(request, "Transfer-Encoding");
    if (te == nullptr) return false;
    bool present = true;
    // Noted once, while the value is still the client's. The code below may rewrite the header to
    // "chunked", so a second attempt would otherwise report every such request as chunked. Just
    // the first seven characters count: "Chunked" gives 1, "gzip, chunked" gives 0.
    if (request->teWasChunked < 0) request->teWasChunked = strncasecmp(te, "chunked", 7) == 0 ? 1 : 0;
    constexpr uint64_t kKeyTransferEncoding = htheaderNameKeyOf("Transfer-Encoding");
    // htrequestGetHeaderNamed yields one value and cannot show that the header occurs twice, so
    // the headers are counted.
    int count = 0;
    for (int i = 0; i < request->numHeaders; ++i)
        if (htheaderNameIs(request->headers[i], "Transfer-Encoding", kKeyTransferEncoding)) ++count;
    // A single header that reads exactly "chunked" is left alone. "Chunked", "gzip, chunked" or
    // two headers of this name are replaced by one plain "chunked".
    if (count != 1 || strcmp(te, "chunked") != 0) {
        htrequestSetHeader(request, "Transfer-Encoding", nullptr);
        present = htrequestSetHeader(request, "Transfer-Encoding", "chunked") == 1;
    }
    htrequestSetHeader(request, "Content-Length", nullptr);
    // With the length at 0, htrequestWrite passes over writeBodyWithLength and takes the chunked
    // path.
    request->contentLength = 0;
    return present;
}

// Waits for the back end's interim answer; 0 when it is 100 Continue,
// else the attempt's result code.
int waitForContinue(HTRequest* request, DVStream* stream, void* reqInfo)
{
    RFILE* r = streamGetReader(stream);
    // The shortened wait needs the hook's consent, a reader and a short_timeout above 0; otherwise
    // the timeout in force stays as it is.
    const int shortTimeouts = htExchangeShortTimeouts(request->hook, reqInfo);
    const bool shortened = shortTimeouts == 1 && r != nullptr && r->short_timeout > 0;
    if (shortened) r->ioTimeout = r->short_timeout;
    char line[kContinueLine + 1];
    // Counts the interim answers already skipped. The ones at interim 0 to 15 may be passed over;
    // at 16, the seventeenth answer, another 102 to 199 ends the wait as a failure, so a back end
    // cannot hold the request here with endless interim answers.
    for (int interim = 0;; ++interim) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_htrequest: htrequestWrite: Waiting for the continue response");
        if (readWholeLine(stream, line, kContinueLine) == nullptr) {
            // A timeout gets its own result, CV_RC_SERVER_FAILED, and an extra flag on the reader,
            // which tells it apart from a timeout elsewhere in the exchange. Other read failures,
            // such as a closed connection, end in CV_RC_RETRY_ELSEWHERE below.
            if (r != nullptr && (r->error & RIO_ERR_TIMEOUT) != 0) {
                r->error |= RIO_ERR_CONTINUE_TIMEOUT;
                if (CV_LOG_ON(CV_LOG_DETAIL)) {
                    if (shortTimeouts == 0)
                        logDetail(
                            cvLog,
                            "lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response");
                    else
                        logDetail(
                            cvLog,
                            "lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response "
                            "using shortened timeout (connectTimeout) $d");
                }
                restoreTimeout(stream);
                HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
                return CV_RC_SERVER_FAILED;
            }
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "lib_htrequest: htrequestWrite: Failed to read the first line of the continue response");
            restoreTimeout(stream);
            HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
            return CV_RC_RETRY_ELSEWHERE;
        }
        // Stripped before parsing, and also because this text may be kept as earlyAnswer, which
        // holds the status line without its line end.
        stripLineEnd(line);
        if (CV_LOG_ON(CV_LOG_DETAIL)) {
            char eb[CV_LOG_ESCAPE_MAX];
            logDetail(cvLog, "   %s", logEscape(eb, sizeof eb, line));
        }
        char proto[64];
        int status = 0;
        const char* reason = nullptr;
        // A line that does not yield at least three parts is not taken as a status line. No body
        // byte has been sent in this attempt, so another server can be tried.
        if (htheaderParseStatusLine(line, proto, sizeof proto, &status, &reason) < 3) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "lib_htrequest: htrequestWrite: Failed to read correct number of args for continue response");
            restoreTimeout(stream);
            HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
            return CV_RC_RETRY_ELSEWHERE;
        }
        request->MightbeKeepalive = 0;
        if (status >= 200 && status <= 599) {
            // The back end's final answer instead of 100 Continue: the body is
            // not sent, and this status line starts the response, whose
            // headers and body follow on the connection.
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWrite: Read %d; not sending the post content", status);
            restoreTimeout(stream);
            // The copy goes into the request's pool because line is a local buffer that ends with
            // this function.
            request->earlyAnswer = mpoolStrdup(request->pool, line);
            if (request->earlyAnswer == nullptr) {
                HTREQUEST_SET_ERROR(request, HT_ERR_ALLOCATION_FAILURE, "ALLOCATION_FAILURE");
                return CV_RC_RETRY_ELSEWHERE;
            }
            return kEarlyAnswer;
        }
        // An interim answer may carry headers of its own. They are read off up to the blank line;
        // left unread, the first of them would be taken for the next status line, or for the start
        // of the final response.
        while (readWholeLine(stream, line, kContinueLine) != nullptr) {
            if (isempty(line)) break;
            stripLineEnd(line);
            if (CV_LOG_ON(CV_LOG_DETAIL)) logHeaderLine(line);
        }
        // The one return that leaves a shortened timeout in place; htrequestWrite calls
        // restoreTimeout right after it.
        if (status == 100) return 0;
        // Informational answers (102, 103, ...) precede the real one.
        if (status >= 102 && status <= 199 && interim < kMaxInterim) continue;
        // Reached by 101, by a status below 100 or above 599, and by an interim answer beyond the
        // permitted number. None of them allows the body to be sent.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWrite: Read %d; not sending the post content", status);
        restoreTimeout(stream);
        HTREQUEST_SET_ERROR(request, HT_ERR_INVALID_FORMAT, "INVALID_FORMAT");
        return status >= 400 && status <= 499 ? CV_RC_BAD_REQUEST : CV_RC_RETRY_ELSEWHERE;
    }
}

// Writes the size in upper-case hex without leading zeros, followed by CRLF: 255 gives "FF\r\n"
// and 4096 gives "1000\r\n". The caller must then send exactly that many bytes and a CRLF.
int writeChunkHead(DVStream* stream, int64_t size)
{
    // Large enough for any 64-bit size: 16 hex digits, CRLF and the terminator take 19 bytes.
    char head[32];
    int n = snprintf(head, sizeof head, "%" PRIX64 "\r\n", static_cast<uint64_t>(size));
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char shown[32];
        snprintf(shown, sizeof shown, "%" PRIX64, static_cast<uint64_t>(size));
        logDebug(cvLog, "lib_htrequest: htrequestWrite: Writing chunk of size %s %lld", shown,
                 static_cast<long long>(size));
    }
    return put(stream, head, static_cast<size_t>(n)) ? 1 : 0;
}

// Sends a body of known length: first what an earlier attempt kept, then the rest from the client.
// While buffering is on, contentBufSize equals the number of body bytes handled so far, and this
// is what lets a later attempt carry on from there. The caller passes a contentLength of at least
// 1 and a buf of HT_TRANSFER_BUFSIZE bytes.
int writeBodyWithLength(HTRequest* request, DVStream* stream, void* reqInfo, char* buf, int64_t postBufferSize)
{
    const int64_t length = request->contentLength;
    // A negative postBufferSize means no limit here, so a body of any length is kept if memory
    // allows. With 0, nothing is kept, as length is at least 1. A body exactly as long as the
    // limit still fits.
    if (length <= postBufferSize || postBufferSize < 0) {
        request->contentBuffered = 1;
        if (request->contentBuf == nullptr) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_htrequest: htrequestWrite: Allocating buffer of %lld for POST content ",
                         static_cast<long long>(length));
            // The allocation size is a 32-bit value. A longer body skips the call, so contentBuf
            // stays null and the code below turns buffering off.
            if (length <= INT32_MAX)
                request->contentBuf = static_cast<char*>(mpoolAlloc(request->pool, static_cast<int32_t>(length)));
            if (request->contentBuf == nullptr) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "lib_htrequest: htrequestWrite: Allocation failed for %lld bytes of POST content ",
                             static_cast<long long>(length));
                // Failing to get the buffer does not fail the request. The body is passed on
                // directly, but a write failure later cannot be retried elsewhere.
                request->contentBuffered = 0;
            }
        }
    } else {
        request->contentBuffered = 0;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(
                cvLog,
                "lib_htrequest: htrequestWrite: Post content is not buffered. Content length- %lld Buffer size- %lld",
                static_cast<long long>(length), static_cast<long long>(postBufferSize));
    }
    // Reports the whole declared length at once, before any of it is read. The chunked path has no
    // length in advance and reports chunk by chunk.
    htExchangeBodyBytesRead(request->hook, reqInfo, static_cast<long>(length));

    int64_t sent = 0;
    // A kept part means that an earlier attempt already took these bytes from the client, who will
    // not send them again. They go out first, and sent then starts behind them: with length 100
    // and 60 bytes kept, the loop below reads the remaining 40.
    if (request->contentBuffered == 1 && request->contentBufSize >= 1) {
        if (!put(stream, request->contentBuf, static_cast<size_t>(request->contentBufSize))) {
            HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
            setStreamIsClosing(stream, 1);
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(
                    cvLog,
                    "lib_htrequest: htrequestWrite: Failed to write the buffered content and request will be retried");
            // Still a retry, as the kept bytes are untouched by the failed write.
            return CV_RC_RETRY_ELSEWHERE;
        }
        sent = request->contentBufSize;
    }
    while (sent < length) {
        const int64_t missing = length - sent;
        // Asks for no more than is still due. This keeps the read within buf and away from bytes
        // behind the body, and it keeps the copy into contentBuf, which has room for exactly
        // length bytes, within bounds.
        const int want = missing < HT_TRANSFER_BUFSIZE ? static_cast<int>(missing) : HT_TRANSFER_BUFSIZE;
        int got = 0;
        int rc = readClientBody(request, buf, want, &got);
        if (rc != 0) {
            if (rc != CV_RC_CLIENT_ERROR && CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWrite: Failed to read the body 1");
            HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
            setStreamIsClosing(stream, 1);
            return clientFailureCode(rc);
        }
        // A count above want would mean more bytes than buf was offered for, so it is refused
        // along with the early end.
        if (got <= 0 || got > want) {
            // The client's body ended before its declared length.
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog,
                         "lib_htrequest: htrequestWrite: Client body ended after %lld of the expected %lld bytes",
                         static_cast<long long>(sent), static_cast<long long>(length));
            HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
            setStreamIsClosing(stream, 1);
            return CV_RC_CLIENT_ERROR;
        }
        request->MightbeKeepalive = 0;
        // Counted whether or not the bytes are kept. htrequestWrite compares this with
        // contentBufSize to decide whether the body can still be sent again.
        request->contentConsumed += got;
        if (request->contentBuffered == 1) {
            // Kept before it is written to the back end. If the write below fails, the buffer then
            // already holds these bytes, and failWrite can rightly offer a retry.
            memcpy(request->contentBuf + request->contentBufSize, buf, static_cast<size_t>(got));
            request->contentBufSize += got;
        }
        if (!put(stream, buf, static_cast<size_t>(got))) return failWrite(request, stream);
        sent += got;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_htrequest: htrequesWrite: Read %lld of the expected %lld bytes so far",
                     static_cast<long long>(sent), static_cast<long long>(length));
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestWrite: Done reading content with a contentLength %lld",
                 static_cast<long long>(length));
    // Small writes may still be waiting in the output buffer, so success is reported after the
    // flush, and a failed flush is treated like any other failed write.
    if (!flushStream(stream)) return failWrite(request, stream);
    return CV_RC_OK;
}

// Sends a body of unknown length as chunks until the client's body ends. Bytes kept from an
// earlier attempt go first, and new ones are kept as long as they fit into postBufferSize. The
// caller passes a buf that must hold HT_MAX_CHUNK bytes.
int writeChunkedBody(HTRequest* request, DVStream* stream, void* reqInfo, char* buf, int64_t postSizeLimit,
                     int64_t postBufferSize)
{
    if (reqInfo != nullptr) {
        // Passes on what the client's own header said, noted before the request's header was
        // normalised to "chunked".
        htExchangeChunkedBody(request->hook, reqInfo, request->teWasChunked == 1 ? 1 : 0);
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog,
                     request->teWasChunked == 1
                         ? "lib_htrequest: htrequestWrite: transfer-encoding value is chunked"
                         : "lib_htrequest: htrequestWrite: transfer-encoding value is not chunked");
    }
    // Here a negative size turns buffering off, unlike in writeBodyWithLength: without a known
    // length there is no size to allocate.
    if (postBufferSize < 1) {
        request->contentBuffered = 0;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_htrequest: htrequestWrite: Post content is not buffered. Buffer size- %lld",
                     static_cast<long long>(postBufferSize));
    } else if (request->contentBuf == nullptr) {
        request->contentBuffered = 1;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_htrequest: htrequestWrite: Allocating buffer of %lld for POST content ",
                     static_cast<long long>(postBufferSize));
        // The whole limit is allocated at once because the body's length is not known yet. If this
        // is impossible, the body is sent without being kept.
        if (postBufferSize <= INT32_MAX)
            request->contentBuf = static_cast<char*>(mpoolAlloc(request->pool, static_cast<int32_t>(postBufferSize)));
        if (request->contentBuf == nullptr) request->contentBuffered = 0;
    }
    // An existing buffer keeps its state: once the body outgrew it, the
    // kept part is not the whole body and must never be resent as such.

    int64_t total = 0;
    // The kept bytes go out as one chunk, however they were divided the first time; chunk borders
    // carry no meaning. 300 kept bytes become "12C\r\n", the bytes and CRLF.
    if (request->contentBuffered == 1 && request->contentBufSize >= 1) {
        if (!writeChunkHead(stream, request->contentBufSize) ||
            !put(stream, request->contentBuf, static_cast<size_t>(request->contentBufSize)) || !put(stream, "\r\n")) {
            HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
            setStreamIsClosing(stream, 1);
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWrite: Write failed and request will be retried");
            return CV_RC_RETRY_ELSEWHERE;
        }
        // The size limit applies to the whole body, so the bytes from the earlier attempt count
        // towards it.
        total = request->contentBufSize;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestWrite: Chunked request content");
    for (;;) {
        int got = 0;
        int rc = readClientBody(request, buf, HT_MAX_CHUNK, &got);
        if (rc != 0 || got < 0 || got > HT_MAX_CHUNK) {
            // Never end a cut body with the last chunk: the back end must
            // not take it as complete.
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "lib_htrequest: htrequestWrite: just_read is %d; reading of chunked content failed rc=%d", got,
                         rc);
            HTREQUEST_SET_ERROR(request, HT_ERR_READ_FAILED, "READ_FAILED");
            setStreamIsClosing(stream, 1);
            return rc != 0 ? clientFailureCode(rc) : CV_RC_CLIENT_ERROR;
        }
        // An empty read is the end of the client's body. It must leave the loop before a chunk
        // head is written, as a chunk of size 0 would tell the back end that the body is over.
        if (got == 0) break;
        total += got;
        request->MightbeKeepalive = 0;
        request->contentConsumed += got;
        if (request->contentBuffered == 1) {
            if (request->contentBufSize + got <= postBufferSize) {
                memcpy(request->contentBuf + request->contentBufSize, buf, static_cast<size_t>(got));
                request->contentBufSize += got;
            } else {
                // The buffer no longer holds the whole body. With postBufferSize 1000, 900 bytes
                // kept and 200 just read, contentBufSize stays 900 while contentConsumed is 1100,
                // so failWrite stops offering a retry and a later htrequestWrite refuses to send
                // the request.
                request->contentBuffered = 0;
            }
        }
        // Tested before the chunk is written, so the piece that crosses the limit is not sent. A
        // total equal to the limit passes, and a negative limit switches the test off.
        if (postSizeLimit >= 0 && total > postSizeLimit) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(
                    cvLog,
                    "cv_common: corvidCreateClient: POST (request content) greater than the size limit; please adjust "
                    "PostSizeLimit attribute for this server group if you wish to allow for this. %lld > %lld.",
                    static_cast<long long>(total), static_cast<long long>(postSizeLimit));
            // The back end has been promised a body that will not be finished, so the connection
            // cannot carry another request.
            setStreamIsClosing(stream, 1);
            return CV_RC_POST_TOO_LARGE;
        }
        if (!writeChunkHead(stream, got)) return failWrite(request, stream);
        htExchangeBodyBytesRead(request->hook, reqInfo, got);
        if (!put(stream, buf, static_cast<size_t>(got)) || !put(stream, "\r\n")) return failWrite(request, stream);
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestWrite: just_read is 0; end chunked content");
    // The last chunk, "0\r\n", and the blank line that ends the trailer part tell the back end
    // that the body is complete, so they are sent only after the client's body ended normally.
    if (!put(stream, "0\r\n") || !put(stream, "\r\n") || !flushStream(stream)) return failWrite(request, stream);
    return CV_RC_OK;
}

// The request line piece by piece, each failure logged by what failed:
// for a line longer than the room left in the output buffer.
bool putRequestLineInPieces(HTRequest* request, DVStream* stream, const char* method, const char* url,
                            const char* proto)
{
    // Pairs a text with the message for its failure, so that one loop can write the parts and
    // still name the one that failed.
    struct Piece {
        const char* text;
        const char* failure;
    };
    const Piece head[] = {
        {method, "lib_htrequest: htrequestWriteRequestLine: Failed writing the method"},
        {" ", "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after method"},
        {url, "lib_htrequest: htrequestWriteRequestLine: Failed writing the URL"},
    };
    for (const Piece& p : head) {
        if (!put(stream, p.text, strlen(p.text))) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", p.failure);
            return false;
        }
    }
    // A null query string means no question mark, while an empty one still gives "/a?".
    // putRequestLine makes the same choice, so both ways produce the same bytes.
    if (request->queryString != nullptr) {
        if (!put(stream, "?", 1)) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWriteRequestLine: Failed writing the question mark");
            return false;
        }
        if (!put(stream, request->queryString, strlen(request->queryString))) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWriteRequestLine: Failed writing the query string");
            return false;
        }
    }
    const Piece tail[] = {
        {" ", "lib_htrequest: htrequestWriteRequestLine: Failed writing the space after URL"},
        {proto, "lib_htrequest: htrequestWriteRequestLine: Failed writing the protocol"},
        {"\r\n", "lib_htrequest: htrequestWriteRequestLine: Failed writing the new line"},
    };
    for (const Piece& p : tail) {
        if (!put(stream, p.text, strlen(p.text))) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", p.failure);
            return false;
        }
    }
    return true;
}

// The request line in one copy into the pending output; false when it
// does not fit there as it stands (nothing written then).
bool putRequestLine(DVStream* stream, const char* method, const char* url, const char* query, const char* proto)
{
    const size_t methodLen = strlen(method);
    const size_t urlLen = strlen(url);
    const size_t queryLen = query != nullptr ? strlen(query) : 0;
    const size_t protoLen = strlen(proto);
    // Must match the copies below to the byte, as the reserved space becomes output. For "GET",
    // "/a", "x=1" and "HTTP/1.1" it is 3 + 1 + 2 + (1 + 3) + 1 + 8 + 2 = 21.
    const size_t total = methodLen + 1 + urlLen + (query != nullptr ? 1 + queryLen : 0) + 1 + protoLen + 2;
    char* at = streamReserve(stream, total);
    if (at == nullptr) return false;
    memcpy(at, method, methodLen);
    at += methodLen;
    *at++ = ' ';
    memcpy(at, url, urlLen);
    at += urlLen;
    if (query != nullptr) {
        *at++ = '?';
        memcpy(at, query, queryLen);
        at += queryLen;
    }
    *at++ = ' ';
    memcpy(at, proto, protoLen);
    at += protoLen;
    at[0] = '\r';
    at[1] = '\n';
    return true;
}

// One header line, name ": " value CRLF, in one copy into the pending
// output; false when it does not fit there as it stands (nothing written).
bool putHeaderLine(DVStream* stream, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    // The 4 extra bytes are ": " and CRLF: "Host" with the value "a.b" takes 4 + 3 + 4 = 11 bytes.
    char* at = streamReserve(stream, nameLen + valueLen + 4);
    if (at == nullptr) return false;
    memcpy(at, name, nameLen);
    at += nameLen;
    at[0] = ':';
    at[1] = ' ';
    at += 2;
    memcpy(at, value, valueLen);
    at += valueLen;
    at[0] = '\r';
    at[1] = '\n';
    return true;
}

// The same line in four writes, each failure logged by what failed.
bool putHeaderLineInPieces(DVStream* stream, const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    // After a failure at any step, part of the line may already be in the output, so the caller
    // must give up the request on this connection and not try the line again.
    if (!put(stream, name, nameLen)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the headerName");
        return false;
    }
    if (!put(stream, ": ", 2)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the colon");
        return false;
    }
    if (!put(stream, value, valueLen)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the headerValue");
        return false;
    }
    if (!put(stream, "\r\n", 2)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the new line");
        return false;
    }
    return true;
}

// An array and not a pointer, so that sizeof gives its length at compile time; the users subtract
// 1 for the terminator, which must not be sent.
constexpr char kExpectLine[] = "Expect: 100-Continue\r\n";

// The header lines, the Expect line when one is due and the blank line,
// in one copy into the pending output: the lines are measured first and
// written into one reservation.  false when they do not fit there as they
// stand or there are more headers than are measured at once; nothing is
// written or changed then, and the caller writes them line by line.
bool putHeadersAtOnce(HTRequest* request, DVStream* stream)
{
    // Size of the local array below. As at most n lines are stored, testing n once keeps count
    // within it.
    constexpr int kMeasured = 64;
    const int n = request->numHeaders;
    if (n > kMeasured) return false;
    struct Line {
        const HTHeader* header;
        const char* value;
        size_t nameLen;
        size_t valueLen;
    };
    Line lines[kMeasured];
    int count = 0;
    // Starts with the CRLF of the blank line. With the single header "Host: a.b" the total is 2 +
    // 11 = 13, and with the Expect line of 22 bytes added it is 35.
    size_t total = 2;
    bool expectWritten = false;
    for (int i = 0; i < n; ++i) {
        const HTHeader* h = request->headers[i];
        if (h == nullptr || h->name == nullptr) continue;
        if (isExpectContinue(h)) {
            // Only one is sent, and none on a request without a body unless
            // the server is configured to wait for the interim answer.
            if (expectWritten || (request->expectContent == 0 && request->waitForContinue == 0)) continue;
            expectWritten = true;
        }
        Line& line = lines[count++];
        line.header = h;
        line.value = h->value ? h->value : "";
        // A keyed name carries its length in its key.
        line.nameLen = h->nameKey != 0 ? static_cast<size_t>((h->nameKey >> 32) & 0x7fffffffu) : strlen(h->name);
        line.valueLen = strlen(line.value);
        total += line.nameLen + line.valueLen + 4;
    }
    // Added when the request has a body and the headers did not already supply the line, so that
    // it goes out once.
    const bool addExpect = request->expectContent == 1 && !expectWritten;
    if (addExpect) total += sizeof kExpectLine - 1;
    // Nothing in the request has been changed up to here. If the space is refused,
    // htrequestWriteHeaders can start over from the first header.
    char* at = streamReserve(stream, total);
    if (at == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        const Line& line = lines[i];
        htheaderCopyText(at, line.header->name, line.nameLen);
        at += line.nameLen;
        at[0] = ':';
        at[1] = ' ';
        at += 2;
        htheaderCopyText(at, line.value, line.valueLen);
        at += line.valueLen;
        at[0] = '\r';
        at[1] = '\n';
        at += 2;
    }
    if (addExpect) {
        memcpy(at, kExpectLine, sizeof kExpectLine - 1);
        at += sizeof kExpectLine - 1;
    }
    at[0] = '\r';
    at[1] = '\n';
    // Tells htrequestWrite to wait for the interim answer before it sends the body. It is set
    // after the reservation has succeeded, as the fallback loop reads this flag to decide about an
    // Expect header.
    if (expectWritten || addExpect) request->waitForContinue = 1;
    if (CV_LOG_ON(CV_LOG_DETAIL)) {
        for (int i = 0; i < count; ++i) {
            const HTHeader* h = lines[i].header;
            char en[512], ev[CV_LOG_ESCAPE_MAX];
            logDetail(cvLog, "   %s: %s", logEscape(en, sizeof en, h->name),
                      htheaderLogValue(h->name, lines[i].value, ev, sizeof ev));
        }
        if (addExpect) logDetail(cvLog, "   Expect: 100-Continue");
    }
    return true;
}

}  // namespace

int htrequestWriteRequestLine(HTRequest* request, DVStream* stream)
{
    if (request == nullptr) return 0;
    const char* method = request->method;
    const char* url = request->URL;
    const char* proto = request->protocol;
    // All three parts are needed for a request line; the query string is optional. Nothing has
    // been written when this returns 0.
    if (method == nullptr || url == nullptr || proto == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char e1[512], e2[CV_LOG_ESCAPE_MAX], e3[512];
            logDebug(cvLog, "   meth=%s URL=%s proto=%s", logEscape(e1, sizeof e1, method),
                     logEscape(e2, sizeof e2, url), logEscape(e3, sizeof e3, proto));
        }
        return 0;
    }
    // The single copy is tried first. When it reports false it has written nothing, so writing the
    // line in pieces cannot repeat any part of it.
    if (!putRequestLine(stream, method, url, request->queryString, proto)) {
        if (!putRequestLineInPieces(request, stream, method, url, proto)) return 0;
    }
    if (CV_LOG_ON(CV_LOG_DETAIL)) {
        char e1[512], e2[CV_LOG_ESCAPE_MAX], e3[CV_LOG_ESCAPE_MAX], e4[512];
        if (request->queryString != nullptr)
            logDetail(cvLog, "   %s %s?%s %s", logEscape(e1, sizeof e1, method), logEscape(e2, sizeof e2, url),
                      logEscape(e3, sizeof e3, request->queryString), logEscape(e4, sizeof e4, proto));
        else
            logDetail(cvLog, "   %s %s %s", logEscape(e1, sizeof e1, method), logEscape(e2, sizeof e2, url),
                      logEscape(e4, sizeof e4, proto));
    }
    return 1;
}

// Tries all lines in one reservation and falls back to one line at a time, for which it applies
// the same skipping and Expect rules. Both ways must stay in step, or the bytes sent would depend
// on how full the output buffer is. Returns 1, or 0 once a write has failed.
int htrequestWriteHeaders(HTRequest* request, DVStream* stream)
{
    if (request == nullptr) return 0;
    if (putHeadersAtOnce(request, stream)) return 1;
    bool expectWritten = false;
    for (int i = 0; i < request->numHeaders; ++i) {
        const HTHeader* h = request->headers[i];
        if (h == nullptr || h->name == nullptr) continue;
        const char* value = h->value ? h->value : "";
        if (isExpectContinue(h)) {
            // Only one is sent, and none on a request without a body unless
            // the server is configured to wait for the interim answer.
            if (expectWritten || (request->expectContent == 0 && request->waitForContinue == 0)) continue;
            expectWritten = true;
            // The same signal to htrequestWrite as in putHeadersAtOnce: an Expect line is going
            // out, so the body must wait for the answer.
            request->waitForContinue = 1;
        }
        // A keyed name carries its length in its key.
        const size_t nameLen =
            h->nameKey != 0 ? static_cast<size_t>((h->nameKey >> 32) & 0x7fffffffu) : strlen(h->name);
        const size_t valueLen = strlen(value);
        // Each line gets its own try at a single copy, so one very long value does not force the
        // other lines into pieces.
        if (!putHeaderLine(stream, h->name, nameLen, value, valueLen) &&
            !putHeaderLineInPieces(stream, h->name, nameLen, value, valueLen))
            return 0;
        if (CV_LOG_ON(CV_LOG_DETAIL)) {
            char en[512], ev[CV_LOG_ESCAPE_MAX];
            logDetail(cvLog, "   %s: %s", logEscape(en, sizeof en, h->name),
                      htheaderLogValue(h->name, value, ev, sizeof ev));
        }
    }
    if (request->expectContent == 1 && !expectWritten) {
        if (!put(stream, kExpectLine, sizeof kExpectLine - 1)) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the expect for post requests");
            return 0;
        }
        if (CV_LOG_ON(CV_LOG_DETAIL)) logDetail(cvLog, "   Expect: 100-Continue");
        request->waitForContinue = 1;
    }
    // The blank line ends the header part; without it the back end would go on waiting for
    // headers.
    if (!put(stream, "\r\n", 2)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWriteHeaders: Failed writing the blank line");
        return 0;
    }
    return 1;
}

// Runs one attempt to send the request: the resend check, the request line, the headers, the wait
// for 100 Continue if one is due, then the body. It may be called again for another server; the
// request carries the kept body and the counters from one attempt to the next. CV_RC_OK can also
// mean that the back end answered early, in which case earlyAnswer is set and the body was not
// sent.
int htrequestWrite(HTRequest* request, DVStream* stream, int64_t postSizeLimit, int64_t postBufferSize)
{
    if (request == nullptr) return CV_RC_INTERNAL_ERROR;
    void* reqInfo = request->arg;
    // The transfer buffer only for a request with a body; taken before
    // anything is sent, so that running out of memory sends nothing.
    char* buf = nullptr;
    if (request->expectContent != 0 &&
        (buf = static_cast<char*>(mpoolAlloc(request->pool, HT_TRANSFER_BUFSIZE))) == nullptr) {
        HTREQUEST_SET_ERROR(request, HT_ERR_ALLOCATION_FAILURE, "ALLOCATION_FAILURE");
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestWrite: Failed to allocate memory");
        return CV_RC_INTERNAL_ERROR;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) {
        char eu[CV_LOG_ESCAPE_MAX];
        logDebug(cvLog, "lib_htrequest: htrequestWrite: Writing the request reqInfo=%lx URL=%s size=%lld:",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(reqInfo)),
                 logEscape(eu, sizeof eu, request->URL), static_cast<long long>(request->contentBufSize));
    }
    // Body bytes that were consumed but not kept cannot be sent again.
    if (request->contentConsumed > 0 &&
        !(request->contentBuffered == 1 && request->contentBufSize == request->contentConsumed)) {
        // Refused before anything is sent, so the new server does not receive a request whose body
        // would lack its beginning or its end.
        HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWrite: Write failed and request is not retried");
        return CV_RC_SERVER_IO_ERROR;
    }
    htExchangeSetStatus(request->hook, reqInfo, CV_STATUS_WRITE_REQUEST);
    // Must run before the headers are written, as it may change them. The result is kept for
    // isChunked further down.
    const bool hasTransferEncoding = normaliseTransferEncoding(request);

    if (!htrequestWriteRequestLine(request, stream)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_htrequest: htrequestWrite: Failed writing the request line");
        HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
        return CV_RC_RETRY_ELSEWHERE;
    }
    if (request->waitForContinue == 1) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "  WaitForContinue specified in config, adding Expect: 100-Continue header");
        // The flag can come from the configuration or remain from an earlier attempt that sent the
        // line. Either way the header writers find this header in the list and do not add a second
        // Expect line.
        htrequestSetHeader(request, "Expect", "100-Continue");
    }
    if (!htrequestWriteHeaders(request, stream)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWrite: Failed writing the request headers");
        HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
        return CV_RC_RETRY_ELSEWHERE;
    }
    // The request must really leave the output buffer before the wait: a back end that has not
    // seen the headers cannot answer them, and the read would run into its timeout.
    if (!flushStream(stream)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htrequest: htrequestWrite: Failed writing the request headers");
        HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
        return CV_RC_RETRY_ELSEWHERE;
    }
    // Clears what an earlier attempt may have left, so that a status line from another server is
    // not taken for this one's.
    request->earlyAnswer = nullptr;
    if (request->waitForContinue == 1) {
        int rc = waitForContinue(request, stream, reqInfo);
        // Success without a body: the caller finds the status line in earlyAnswer and reads the
        // rest of the response from the connection.
        if (rc == kEarlyAnswer) return CV_RC_OK;
        if (rc != 0) return rc;
    }
    // Needed after a 100 Continue, which returns with the shortened timeout still set; without a
    // wait it does no more than confirm the normal value.
    restoreTimeout(stream);
    // Only an Expect header may have been added since the look above.
    request->isChunked = hasTransferEncoding ? 1 : 0;

    if (request->expectContent == 0) {
        if (!flushStream(stream)) {
            HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
            return CV_RC_RETRY_ELSEWHERE;
        }
        return CV_RC_OK;
    }
    htExchangeSetStatus(request->hook, reqInfo, CV_STATUS_WRITE_BODY);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htrequest: htrequestWrite: Writing the request content, length %lld",
                 static_cast<long long>(request->contentLength));
    // A request with Transfer-Encoding had its length set to 0 by normaliseTransferEncoding, so it
    // does not end up here even if the client also sent a Content-Length.
    if (request->contentLength >= 1) return writeBodyWithLength(request, stream, reqInfo, buf, postBufferSize);
    // Neither a length nor chunked coding, for instance a body declared with length 0: the headers
    // are all there is to send.
    if (!request->isChunked) {
        if (!flushStream(stream)) {
            HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
            return CV_RC_RETRY_ELSEWHERE;
        }
        return CV_RC_OK;
    }
    return writeChunkedBody(request, stream, reqInfo, buf, postSizeLimit, postBufferSize);
}

// Sends one piece of a body that the caller supplies itself, framed as a chunk when isChunked is
// set; htrequestWrite sets that flag, so it has to run first. Nothing is kept for a retry. Returns
// 1, or 0 on bad arguments or a failed write.
int htrequestWriteBody(HTRequest* request, DVStream* stream, const char* ptr, int lenToWrite)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htrequest: htrequestWriteBody");
    // A null ptr is accepted together with length 0, for which put does not touch it.
    if (request == nullptr || lenToWrite < 0 || (lenToWrite > 0 && ptr == nullptr)) return 0;
    bool ok;
    if (request->isChunked == 1) {
        // A 32-bit size has at most 8 hex digits, so with CRLF and the terminator 11 bytes are
        // enough. A length of 26 gives "1A\r\n".
        char head[16];
        int n = snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(lenToWrite));
        ok = put(stream, head, static_cast<size_t>(n));
        if (ok && lenToWrite > 0) ok = put(stream, ptr, static_cast<size_t>(lenToWrite)) && put(stream, "\r\n", 2);
    } else {
        // A body with a length is written as it stands.
        ok = put(stream, ptr, static_cast<size_t>(lenToWrite));
    }
    // Flushed on each call, so that the piece reaches the back end without waiting for the next
    // one.
    if (ok) ok = flushStream(stream) == 1;
    if (!ok) {
        HTREQUEST_SET_ERROR(request, HT_ERR_WRITE_FAILED, "WRITE_FAILED");
        return 0;
    }
    return 1;
}
