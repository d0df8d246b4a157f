// lib_htresponse: reading the status line, the headers and the body of a
// back end's answer.  Anything malformed is a failed read that also marks
// the connection as closing, so that it is never reused out of step.
#include <climits>
#include <cstring>
#include <strings.h>

#include "cv_log.h"
#include "lib_hthook.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "lib_util.h"

namespace {

// Informational answers skipped before the final status.
constexpr int kMaxInterim = 16;
constexpr int kLinePiece = HT_LINE_MAX + 1;  // rgets count: at most 8,190 bytes

size_t stripLineEnd(char* text, size_t n)
{
    if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    if (n > 0 && text[n - 1] == '\r') text[--n] = '\0';
    return n;
}

bool endsWithLF(const char* text, int len) { return len > 0 && text[len - 1] == '\n'; }

// True when a piece of len bytes holds nothing but blanks, CRs and LFs.
bool isEmptyPiece(const char* text, int len)
{
    for (int i = 0; i < len; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
    return true;
}

// A piece of len bytes (not NUL-terminated) as text for the log.
struct PieceText {
    char text[HT_LINE_BUFSIZE];
    PieceText(const char* piece, int len)
    {
        const size_t n = len < static_cast<int>(sizeof text) ? static_cast<size_t>(len) : sizeof text - 1;
        memcpy(text, piece, n);
        text[n] = '\0';
    }
};

// NUL bytes from the peer would silently cut a line: make them blanks.
void blankNuls(char* text, int len)
{
    // memchr finds the rare NUL a word at a time.
    char* end = text + len;
    for (char* p = text; p < end && (p = static_cast<char*>(memchr(p, '\0', static_cast<size_t>(end - p)))) != nullptr;)
        *p++ = ' ';
}

// Turns every CR and LF in text into a blank.
void blankLineEnds(char* text, size_t len)
{
    if (memchr(text, '\r', len) == nullptr && memchr(text, '\n', len) == nullptr) return;
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
}

int fail(HTResponse* response, DVStream* stream, int kind, int line)
{
    htresponseSetError(response, kind, nullptr, line);
    setStreamIsClosing(stream, 1);
    return 0;
}

// The value of one header being assembled: in a stack buffer, moved to a
// big pool buffer when it outgrows it.
struct Value {
    char small[HT_LINE_BUFSIZE];
    char* data = small;
    size_t len = 0;
    size_t cap = sizeof small - 1;
    bool big = false;

    bool grow(DVMemPool* pool)
    {
        if (big) return false;
        char* b = static_cast<char*>(mpoolCalloc(pool, 1, HT_BIG_HEADER_BUFSIZE));
        if (b == nullptr) return false;
        memcpy(b, data, len);
        data = b;
        cap = HT_BIG_HEADER_BUFSIZE - 1;
        big = true;
        return true;
    }
};

enum class AppendResult {
    Ok,
    NoMemory,
    TooLong
};

// Appends text to the value, moving to the big buffer when needed; the
// value never exceeds limit bytes.
AppendResult append(Value& v, DVMemPool* pool, const char* text, size_t n, size_t limit)
{
    if (v.len + n > limit) return AppendResult::TooLong;
    if (v.len + n > v.cap) {
        if (v.big) return AppendResult::TooLong;
        if (!v.grow(pool)) return AppendResult::NoMemory;
        if (v.len + n > v.cap) return AppendResult::TooLong;
    }
    memcpy(v.data + v.len, text, n);
    v.len += n;
    v.data[v.len] = '\0';
    return AppendResult::Ok;
}

void logHeader(const char* prefix, const char* name, const char* value)
{
    char en[512], ev[CV_LOG_ESCAPE_MAX];
    logDetail(cvLog, "%s%s: %s", prefix, logEscape(en, sizeof en, name), htheaderLogValue(name, value, ev, sizeof ev));
}

bool hasToken(const char* value, const char* token)
{
    const size_t tlen = strlen(token);
    const char* p = value;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        if (static_cast<size_t>(end - start) == tlen && strncasecmp(start, token, tlen) == 0) return true;
    }
    return false;
}

// What one header block (the interim answers before it included) may take
// from the back end: a peer that never ends its header block is cut off
// here instead of being read without end.
struct HeadBudget {
    size_t bytes = 0;
    int lines = 0;
    bool exceeded = false;
};

// Reads one piece of a line (at most count - 1 bytes) with NULs blanked.
// A whole line already in the stream's read buffer is used where it lies
// (not NUL-terminated, valid until the next read); anything else is copied
// into buf.  Either way the piece is *len bytes at the result.  With a
// budget, the piece is counted against it; a piece beyond it is not
// returned.
char* readPiece(DVStream* stream, char* buf, int count, int* len, HeadBudget* budget = nullptr)
{
    if (budget != nullptr && budget->exceeded) return nullptr;
    char* got = nullptr;
    RFILE* r = stream != nullptr ? stream->fpbuff : nullptr;
    if (r != nullptr && r->error == 0 && r->eof == 0 && count > 1 && r->inbufp < r->get_limit) {
        // Input is buffered: a whole line there is used in place (what
        // rgetsInPlace does, without the call); a part line is copied.
        size_t avail = static_cast<size_t>(r->get_limit - r->inbufp);
        if (avail > static_cast<size_t>(count) - 1) avail = static_cast<size_t>(count) - 1;
        const void* lf = memchr(r->inbufp, '\n', avail);
        if (lf != nullptr) {
            const size_t n = static_cast<size_t>(static_cast<const unsigned char*>(lf) - r->inbufp) + 1;
            got = reinterpret_cast<char*>(r->inbufp);
            r->inbufp += n;
            *len = static_cast<int>(n);
        } else if ((got = readLineLen(stream, buf, count, len)) == nullptr) {
            return nullptr;
        }
    } else if ((got = rgetsInPlace(r, count, len)) == nullptr &&
               (got = readLineLen(stream, buf, count, len)) == nullptr) {
        return nullptr;
    }
    blankNuls(got, *len);
    if (budget != nullptr) {
        budget->bytes += static_cast<size_t>(*len);
        if (endsWithLF(got, *len)) ++budget->lines;
        if (budget->bytes > HT_MAX_HEAD_BYTES || budget->lines > HT_MAX_HEAD_LINES) {
            budget->exceeded = true;
            return nullptr;
        }
    }
    return got;
}

// Reads and drops header lines up to the blank line.  False when the input
// ended or failed first, or the budget ran out.
bool skipHeaderBlock(DVStream* stream, HeadBudget* budget)
{
    char buf[512];
    int len = 0;
    bool atLineStart = true;
    for (char* line; (line = readPiece(stream, buf, sizeof buf, &len, budget)) != nullptr;) {
        if (atLineStart && isEmptyPiece(line, len) && endsWithLF(line, len)) return true;
        atLineStart = endsWithLF(line, len);
    }
    return false;
}

int failTooLarge(HTResponse* response, DVStream* stream, const HeadBudget& budget, int line)
{
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog,
                 "lib_htresponse: htresponseRead: Response header block exceeds its limit of %d bytes or %d lines "
                 "(%zu bytes, %d lines read)",
                 HT_MAX_HEAD_BYTES, HT_MAX_HEAD_LINES, budget.bytes, budget.lines);
    return fail(response, stream, HT_ERR_INVALID_FORMAT, line);
}

// Reads the rest of a physical line whose first piece filled the line
// buffer; appends it to the value.  0 on success, else the failure kind.
int readRestOfLine(HTResponse* response, DVStream* stream, const char* name, Value& v, size_t limit, bool* tooLong,
                   HeadBudget* budget)
{
    char buf[kLinePiece];
    int len = 0;
    for (char* piece; (piece = readPiece(stream, buf, sizeof buf, &len, budget)) != nullptr;) {
        if (CV_LOG_ON(CV_LOG_DETAIL)) {
            char eb[CV_LOG_ESCAPE_MAX];
            PieceText shown(piece, len);
            stripLineEnd(shown.text, static_cast<size_t>(len));
            logDetail(cvLog, "             %s",
                      htheaderIsSensitive(name) ? HT_MASKED_VALUE : logEscape(eb, sizeof eb, shown.text));
        }
        AppendResult r = append(v, response->pool, piece, static_cast<size_t>(len), limit);
        if (r == AppendResult::NoMemory) return HT_ERR_ALLOCATION_FAILURE;
        if (r == AppendResult::TooLong) {
            *tooLong = true;
            return HT_ERR_INVALID_FORMAT;
        }
        if (endsWithLF(piece, len)) break;
    }
    return 0;
}

// Parses a chunk-size line: hexadecimal digits (either case) with an
// overflow check; whatever follows the digits (extensions) is ignored.
bool parseChunkSize(const char* line, int64_t* size)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    int64_t n = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        if (n > (INT64_MAX - d) / 16) return false;
        n = n * 16 + d;
    }
    if (digits == 0) return false;
    *size = n;
    return true;
}

}  // namespace

int htresponseRead(HTResponse* response, DVStream* stream)
{
    if (response == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DETAIL))
        logDetail(cvLog, "lib_htresponse: htresponseRead: Reading the response: %lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(response)));
    char* pending = response->pendingStatusLine;
    response->pendingStatusLine = nullptr;
    if (response->numReads++ > 0) {
        const HTExchangeHook* hook = response->hook;
        void* arg = response->arg;
        htresponseInit(response);
        response->hook = hook;
        response->arg = arg;
    }
    htExchangeSetStatus(response->hook, response->arg, CV_STATUS_READ_RESPONSE);

    char lineBuf[HT_LINE_BUFSIZE];
    char* line = lineBuf;
    int len = 0;
    int status = 0;
    HeadBudget budget;
    for (int interim = 0;; ++interim) {
        if (pending != nullptr) {
            len = static_cast<int>(strnlen(pending, HT_LINE_MAX));
            line = lineBuf;
            memcpy(line, pending, static_cast<size_t>(len));
            line[len] = '\0';
            budget.bytes += static_cast<size_t>(len);
            ++budget.lines;
            pending = nullptr;
        } else if ((line = readPiece(stream, lineBuf, kLinePiece, &len, &budget)) == nullptr) {
            if (budget.exceeded) return failTooLarge(response, stream, budget, __LINE__);
            return fail(response, stream, HT_ERR_READ_FAILED, __LINE__);
        }
        // A piece read in place ends with its LF, which this turns into the
        // text's end; a copied one is NUL-terminated already.
        stripLineEnd(line, static_cast<size_t>(len));
        if (CV_LOG_ON(CV_LOG_DETAIL)) {
            char eb[CV_LOG_ESCAPE_MAX];
            logDetail(cvLog, "   %s", logEscape(eb, sizeof eb, line));
        }
        char proto[HT_LINE_BUFSIZE];
        const char* reason = nullptr;
        int fields = htheaderParseStatusLine(line, proto, sizeof proto, &status, &reason);
        if (fields < 3) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(
                    cvLog,
                    "lib_htresponse: htresponseRead: Response code %d received. Error occured in reading response %d.",
                    status, fields);
            return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
        }
        if (status == 101) {
            // A protocol switch cannot be relayed through this connection.
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog,
                         "lib_htresponse: htresponseRead: Response code %d received; the protocol switch is refused",
                         status);
            return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
        }
        if (status >= 100 && status <= 199) {
            // Informational answers (100, 102, 103, ...) precede the real one.
            if (!skipHeaderBlock(stream, &budget)) {
                if (budget.exceeded) return failTooLarge(response, stream, budget, __LINE__);
                return fail(response, stream, HT_ERR_READ_FAILED, __LINE__);
            }
            if (interim >= kMaxInterim) return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
            continue;
        }
        // The usual protocol and reason point at constants instead of
        // copies: nothing writes through them.
        if (strcmp(proto, "HTTP/1.1") == 0)
            response->protocol = "HTTP/1.1";
        else if (!htresponseSetProtocol(response, proto))
            return fail(response, stream, HT_ERR_ALLOCATION_FAILURE, __LINE__);
        if (strcmp(reason, "OK") == 0)
            response->message = "OK";
        else if (!htresponseSetMessage(response, reason))
            return fail(response, stream, HT_ERR_ALLOCATION_FAILURE, __LINE__);
        response->returnCode = status;
        break;
    }
    htExchangeSetStatus(response->hook, response->arg, CV_STATUS_READ_HEADERS);

    // Header loop: `line` holds the current physical line (first piece),
    // len bytes that need not be NUL-terminated.  Each header is copied
    // once, into the pool, before the next line is read over it; only a
    // folded or over-long value is assembled on the side first.
    line = readPiece(stream, lineBuf, kLinePiece, &len, &budget);
    bool haveLine = line != nullptr;
    bool cutOff = !haveLine;
    bool sawTransferEncoding = false;
    while (haveLine && !isEmptyPiece(line, len)) {
        const bool complete = endsWithLF(line, len);
        const char* lineEnd = line + len;
        char* colon = static_cast<char*>(memchr(line, ':', static_cast<size_t>(len)));
        if (colon == nullptr) {
            if (CV_LOG_ON(CV_LOG_DETAIL)) {
                char eb[CV_LOG_ESCAPE_MAX];
                logDetail(cvLog, "   %s", logEscape(eb, sizeof eb, PieceText(line, len).text));
            }
            return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
        }
        *colon = '\0';
        const size_t nameLen = static_cast<size_t>(colon - line);
        const uint64_t key = htheaderNameKey(line, nameLen);
        const char* start = colon + 1;
        while (start < lineEnd && (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n')) ++start;

        // The value is in `v` (assembled) or in the header's own text.
        Value v;
        bool assembled = false;
        size_t valueLen = static_cast<size_t>(lineEnd - start);
        HTHeader* header;
        if (complete || len < HT_LINE_MAX) {
            if (valueLen > 0 && start[valueLen - 1] == '\n') --valueLen;
            if (valueLen > 0 && start[valueLen - 1] == '\r') --valueLen;
            header = htheaderCreateKeyedLen(line, nameLen, key, start, valueLen, response->pool);
            if (header == nullptr) return fail(response, stream, HT_ERR_ALLOCATION_FAILURE, __LINE__);
        } else {
            header = htheaderCreateKeyedLen(line, nameLen, key, "", 0, response->pool);
            if (header == nullptr) return fail(response, stream, HT_ERR_ALLOCATION_FAILURE, __LINE__);
            assembled = true;
            append(v, response->pool, start, valueLen, HT_BIG_HEADER_MAX);
            bool tooLong = false;
            int kind = readRestOfLine(response, stream, header->name, v, HT_BIG_HEADER_MAX + 2, &tooLong, &budget);
            if (budget.exceeded) return failTooLarge(response, stream, budget, __LINE__);
            if (kind == HT_ERR_ALLOCATION_FAILURE) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "lib_htresponse: htresponseRead: Failed to allocate memory");
                return fail(response, stream, kind, __LINE__);
            }
            v.len = stripLineEnd(v.data, v.len);
            if (kind != 0 || v.len > HT_BIG_HEADER_MAX) {
                if (CV_LOG_ON(CV_LOG_WARN)) logWarn(cvLog, "Response header exceeds %d limit", HT_BIG_HEADER_BUFSIZE);
                return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
            }
            // A line end once more, as a value read in pieces always had.
            v.len = stripLineEnd(v.data, v.len);
        }
        const char* name = header->name;

        // Look-ahead: continuation lines start with a space or a tab; each
        // fold becomes one space.
        line = readPiece(stream, lineBuf, kLinePiece, &len, &budget);
        haveLine = line != nullptr;
        while (haveLine && (line[0] == ' ' || line[0] == '\t') && !isEmptyPiece(line, len)) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) {
                char eb[CV_LOG_ESCAPE_MAX];
                logDebug(cvLog, "Multi-line header...%s",
                         htheaderIsSensitive(name) ? HT_MASKED_VALUE
                                                   : logEscape(eb, sizeof eb, PieceText(line, len).text));
            }
            if (!assembled) {
                append(v, response->pool, header->value, valueLen, HT_BIG_HEADER_MAX);
                assembled = true;
            }
            const bool pieceComplete = endsWithLF(line, len);
            while (v.len > 0 && (v.data[v.len - 1] == ' ' || v.data[v.len - 1] == '\t')) v.data[--v.len] = '\0';
            const char* more = line;
            const char* moreEnd = line + len;
            while (more < moreEnd && (*more == ' ' || *more == '\t')) ++more;
            AppendResult r = append(v, response->pool, " ", 1, HT_BIG_HEADER_MAX + 2);
            if (r == AppendResult::Ok)
                r = append(v, response->pool, more, static_cast<size_t>(moreEnd - more), HT_BIG_HEADER_MAX + 2);
            bool tooLong = r == AppendResult::TooLong;
            int kind = r == AppendResult::NoMemory ? HT_ERR_ALLOCATION_FAILURE : 0;
            if (r == AppendResult::Ok && !pieceComplete && len >= HT_LINE_MAX)
                kind = readRestOfLine(response, stream, name, v, HT_BIG_HEADER_MAX + 2, &tooLong, &budget);
            if (budget.exceeded) return failTooLarge(response, stream, budget, __LINE__);
            if (kind == HT_ERR_ALLOCATION_FAILURE) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(cvLog, "lib_htresponse: htresponseRead: Failed to allocate memory");
                return fail(response, stream, kind, __LINE__);
            }
            if (tooLong) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "Response header exceeds 100k limit");
                return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
            }
            v.len = stripLineEnd(v.data, v.len);
            while (v.len > 0 && (v.data[v.len - 1] == ' ' || v.data[v.len - 1] == '\t')) v.data[--v.len] = '\0';
            line = readPiece(stream, lineBuf, kLinePiece, &len, &budget);
            haveLine = line != nullptr;
        }
        if (assembled) {
            if (v.len > HT_BIG_HEADER_MAX) {
                if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "Response header exceeds 100k limit");
                return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
            }
            // A value grown into the big buffer is in the pool already.
            if (v.big) {
                header->value = v.data;
            } else {
                char* copy = static_cast<char*>(mpoolAlloc(response->pool, static_cast<int32_t>(v.len + 1)));
                if (copy == nullptr) return fail(response, stream, HT_ERR_ALLOCATION_FAILURE, __LINE__);
                memcpy(copy, v.data, v.len + 1);
                header->value = copy;
            }
            valueLen = v.len;
        }
        char* value = header->value;
        // No CR or LF from the back end reaches a header value.
        blankLineEnds(value, valueLen);
        if (CV_LOG_ON(CV_LOG_DETAIL)) logHeader("   ", name, value);

        // The name's key tells the few names looked at here from the rest
        // with one comparison each; equal keys mean equal lengths, so the
        // letters are compared without looking for the end.
        constexpr uint64_t kKeyConnection = htheaderNameKeyOf("Connection");
        constexpr uint64_t kKeyContentLength = htheaderNameKeyOf("Content-Length");
        constexpr uint64_t kKeyTransferEncoding = htheaderNameKeyOf("Transfer-Encoding");
        if (key == kKeyConnection && htheaderSameLetters(name, "Connection", 10)) {
            if (hasToken(value, "close")) setStreamIsClosing(stream, 1);
        } else {
            htresponseAppendHeader(response, header);
            if (key == kKeyContentLength && htheaderSameLetters(name, "Content-Length", 14)) {
                if (response->returnCode == 304) {
                    htresponseSetHeader(response, "Content-Length", nullptr);
                } else {
                    int64_t length = 0;
                    if (!htheaderParseContentLength(value, &length) ||
                        (response->contentLength >= 0 && response->contentLength != length)) {
                        if (CV_LOG_ON(CV_LOG_ERROR)) {
                            char eb[512];
                            logError(cvLog, "lib_htresponse: htresponseRead: Invalid Content-Length |%s|",
                                     logEscape(eb, sizeof eb, value));
                        }
                        return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
                    }
                    response->contentLength = length;
                    response->contentRemaining = length;
                }
            } else if (key == kKeyTransferEncoding && htheaderSameLetters(name, "Transfer-Encoding", 17)) {
                sawTransferEncoding = true;
                response->isChunked = strcasecmp(value, "chunked") == 0 ? 1 : 0;
            }
        }
        if (!haveLine) cutOff = true;
    }
    if (budget.exceeded) return failTooLarge(response, stream, budget, __LINE__);
    if (haveLine && !endsWithLF(line, len)) cutOff = true;  // a blank piece at the end of input
    if (cutOff) {
        // Without the empty line that ends it, a header block is not known
        // to be complete (the back end died half way): a failed read, never
        // an answer.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htresponse: htresponseRead: The response header block ended before its empty line");
        return fail(response, stream, HT_ERR_READ_FAILED, __LINE__);
    }
    if (response->isChunked && response->contentLength >= 0) {
        // Two framings: the end of the body cannot be known for sure.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "lib_htresponse: htresponseRead: Response has both Content-Length and chunked Transfer-Encoding");
        return fail(response, stream, HT_ERR_INVALID_FORMAT, __LINE__);
    }
    const int code = response->returnCode;
    const bool hasBody = code != 304 && code != 204 && !(code >= 100 && code <= 199);
    if (hasBody && !response->isChunked && response->contentLength < 0) {
        // The body ends when the back end closes the connection.
        setStreamIsClosing(stream, 1);
    }
    (void)sawTransferEncoding;
    if (code == 503) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_htresponse: htresponseRead: Response code %d received; retrying", code);
        return 0;
    }
    return 1;
}

char* htresponseGetContentBlock(HTResponse* response, DVStream* stream, int chunkSize, int* length)
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htresponse: htresponseGetContentBlock: Getting the next content block");
    if (response == nullptr || length == nullptr) return nullptr;
    if (response->chunk == nullptr) {
        if (chunkSize <= 0 || chunkSize > INT_MAX - 3) chunkSize = HT_DEFAULT_BLOCK;
        response->chunk = static_cast<char*>(mpoolAlloc(response->pool, chunkSize + 3));
        if (response->chunk == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htresponse: htresponseGetContentBlock: Failed to allocate the content block of %d",
                         chunkSize);
            *length = -1;
            return nullptr;
        }
        response->chunkLength = chunkSize;
    }
    int want = *length;
    if (want <= 0 || want > response->chunkLength) want = response->chunkLength;
    int got = readBuffer(stream, response->chunk, want);
    if (got != want) {
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "lib_htresponse: htresponseGetContentBlock: Read %d; not expected length of %d", got, want);
        *length = got < 0 ? -1 : got;
    } else {
        *length = got;
    }
    return response->chunk;
}

char* htresponseGetChunk(HTResponse* response, DVStream* stream, int* length)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htresponse: htresponseGetChunk: Getting the next chunk");
    if (response == nullptr || length == nullptr) return nullptr;
    *length = -1;
    if (response->chunk == nullptr) {
        response->chunk = static_cast<char*>(mpoolAlloc(response->pool, HT_DEFAULT_BLOCK + 3));
        if (response->chunk == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htresponse: htresponseGetChunk: Failed to allocate the chunk");
            return nullptr;
        }
        response->chunkLength = HT_DEFAULT_BLOCK;
    }
    if (response->chunkRemaining <= 0) {
        char lineBuf[HT_LINE_BUFSIZE];
        int len = 0;
        char* line = readPiece(stream, lineBuf, kLinePiece, &len);
        if (line == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk");
            return nullptr;
        }
        if (isEmptyPiece(line, len)) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next line");
            if ((line = readPiece(stream, lineBuf, kLinePiece, &len)) == nullptr) {
                if (CV_LOG_ON(CV_LOG_ERROR))
                    logError(
                        cvLog,
                        "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk after extra blank "
                        "line");
                return nullptr;
            }
        }
        // Ends the text at the LF of a piece read in place.
        stripLineEnd(line, static_cast<size_t>(len));
        int64_t size = 0;
        if (!parseChunkSize(line, &size)) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line");
            return nullptr;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            char eb[512];
            logDebug(cvLog, "lib_htresponse: htresponseGetChunk: Chunk length hex: %s -> %lld",
                     logEscape(eb, sizeof eb, line), static_cast<long long>(size));
        }
        if (size == 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are done");
            *length = 0;
            return nullptr;
        }
        response->chunkRemaining = size;
    }
    // A chunk larger than the block buffer is returned in pieces; the
    // CRLF after the chunk's data is read with its last piece.
    const bool last = response->chunkRemaining <= response->chunkLength;
    const int piece = last ? static_cast<int>(response->chunkRemaining) : response->chunkLength;
    const int want = last ? piece + 2 : piece;
    int got = readBuffer(stream, response->chunk, want);
    if (got != want || (last && (response->chunk[piece] != '\r' || response->chunk[piece + 1] != '\n'))) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", got);
        response->chunkRemaining = 0;
        return nullptr;
    }
    response->chunkRemaining -= piece;
    *length = piece;
    return response->chunk;
}

int htresponseDestroyChunkedFooters(HTResponse* response, DVStream* stream)
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers");
    HeadBudget budget;
    skipHeaderBlock(stream, &budget);
    flushStream(stream);
    if (budget.exceeded) {
        // Trailers without end: the connection is not at a message boundary.
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "lib_htresponse: htresponseDestroyChunkedFooters: Chunked footers exceed their limit of %d bytes "
                     "or %d lines",
                     HT_MAX_HEAD_BYTES, HT_MAX_HEAD_LINES);
        if (response != nullptr) htresponseSetError(response, HT_ERR_READ_FAILED, nullptr, __LINE__);
        setStreamIsClosing(stream, 1);
    }
    return 1;
}

char* htresponseReadBody(HTResponse* response, DVStream* stream, int chunkSize, int* len_p)
{
    int dummy = 0;
    if (len_p == nullptr) len_p = &dummy;
    if (response == nullptr) {
        *len_p = -1;
        return nullptr;
    }
    const int code = response->returnCode;
    if (code == 304 || code == 204 || (code >= 100 && code <= 199)) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_htresponse: htresponseReadBody: No response body to read");
        *len_p = 0;
        flushStream(stream);
        return nullptr;
    }
    if (response->isChunked) {
        char* block = htresponseGetChunk(response, stream, len_p);
        if (block == nullptr) {
            if (*len_p == 0) {
                htresponseDestroyChunkedFooters(response, stream);
                RFILE* r = streamGetReader(stream);
                if (r != nullptr && rerror(r) != 0) htresponseSetError(response, HT_ERR_READ_FAILED, nullptr, __LINE__);
            } else {
                *len_p = -1;
                htresponseSetError(response, HT_ERR_READ_FAILED, nullptr, __LINE__);
                setStreamIsClosing(stream, 1);
            }
        }
        return block;
    }
    if (response->contentLength == -1) {
        char* block = htresponseGetContentBlock(response, stream, chunkSize > 0 ? chunkSize : HT_DEFAULT_BLOCK, len_p);
        if (*len_p < 0) {
            // The body ends with the connection; only a failed read is an error.
            setStreamIsClosing(stream, 1);
            RFILE* r = streamGetReader(stream);
            if (r == nullptr || rerror(r) != 0) htresponseSetError(response, HT_ERR_READ_FAILED, nullptr, __LINE__);
            return nullptr;
        }
        return block;
    }
    if (response->contentRemaining < 1) {
        *len_p = 0;
        return nullptr;
    }
    int64_t block = chunkSize > 0 ? chunkSize : HT_DEFAULT_BLOCK;
    if (block > response->contentRemaining) block = response->contentRemaining;
    *len_p = static_cast<int>(block);
    char* data = htresponseGetContentBlock(response, stream, static_cast<int>(block), len_p);
    if (data == nullptr || *len_p <= 0) {
        *len_p = -1;
        htresponseSetError(response, HT_ERR_READ_FAILED, nullptr, __LINE__);
        setStreamIsClosing(stream, 1);
        return nullptr;
    }
    response->contentRemaining -= *len_p;
    return data;
}
