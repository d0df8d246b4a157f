// Running one request on a worker: the filter events in order, the host's
// own answer when no filter handles it, the response framing, and what
// happens to the connection afterwards.
#include "tundra_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib_short_copy.h"
#include "tundra_server.h"
#include "tundra_util.h"

namespace tundra {

namespace {

constexpr int64_t kLingerMs = 2000;

bool keepAliveWanted(const RequestState& rq)
{
    if (rq.h.connClose) return false;
    return rq.h.minor >= 1 || rq.h.connKeepAlive;
}

// Calls one event on every filter registered for it, in load order, until
// one answers handled or error.
unsigned int raiseEvent(Conn* c, unsigned int event, void* data, bool stopOnResult)
{
    Server* srv = c->srv;
    if (!(srv->eventMask & event)) return TS_REQ_NOT_HANDLED;
    RequestState& rq = *c->req;
    for (size_t i = 0; i < srv->filters.size(); ++i) {
        const Filter& f = srv->filters[i];
        if (!(f.eventFlags & event)) continue;
        unsigned int r;
        try {
            r = f.proc(&rq.contexts[i], event, data);
        } catch (...) {
            r = TS_REQ_ERROR;
        }
        if (stopOnResult && (r == TS_REQ_HANDLED || r == TS_REQ_ERROR)) return r;
    }
    return TS_REQ_NOT_HANDLED;
}

bool anySent(const RequestState& rq) { return rq.headSent || rq.rawMode || rq.bytesSent > 0; }

// The request headers filters see, made to agree with what the host
// decided: the authority of an absolute-form target is the request's host
// (it replaces Host, so routing and the forwarded Host cannot differ), and
// the body's length, given as a list of equal values or as repeated equal
// headers, becomes one Content-Length.
void normaliseFields(RequestState& rq)
{
    std::vector<HttpField>& f = rq.fields;
    auto named = [](std::string_view want) {
        return [want](const HttpField& x) { return httpEqualsNoCase(x.name, want); };
    };
    if (rq.h.absoluteForm) {
        auto first = std::find_if(f.begin(), f.end(), named("host"));
        size_t at = first == f.end() ? 0 : static_cast<size_t>(first - f.begin());
        std::erase_if(f, named("host"));
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), HttpField {"Host", rq.h.host});
    }
    if (rq.h.hasContentLength) {
        char num[24];
        auto r = std::to_chars(num, num + sizeof num, rq.h.contentLength);
        std::string_view canonical(num, static_cast<size_t>(r.ptr - num));
        auto first = std::find_if(f.begin(), f.end(), named("content-length"));
        if (std::count_if(f.begin(), f.end(), named("content-length")) != 1 || first->value != canonical) {
            size_t at = static_cast<size_t>(first - f.begin());
            const std::string& value = rq.owned.emplace_back(canonical);
            std::erase_if(f, named("content-length"));
            f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), HttpField {"Content-Length", value});
        }
    }
}

// Ends the names and values of the header lines in the head's copy with
// a terminator, written over the colon and the line end or blank that
// follow them (bytes no view covers), so that the header list can hand
// them out in place.  The request line is left as it is: the log and the
// record read it whole.
void terminateFields(RequestState& rq)
{
    char* base = rq.head.data();
    const size_t lineEnd = rq.head.find("\r\n");
    if (lineEnd == std::string::npos) return;
    const char* from = base + lineEnd + 2;
    const char* to = base + rq.head.size();
    auto endAt = [&](std::string_view v) {
        const char* end = v.data() + v.size();
        if (v.data() != nullptr && v.data() >= from && end < to) base[end - base] = '\0';
    };
    for (const auto& f : rq.fields) {
        endAt(f.name);
        endAt(f.value);
    }
}

// The literal equal to a usual method, or an empty view.  Compared with
// constant lengths, which the compiler does inline.
std::string_view usualMethod(std::string_view m)
{
    auto is = [m](std::string_view u) { return std::memcmp(m.data(), u.data(), u.size()) == 0; };
    switch (m.size()) {
    case 3:
        if (is("GET")) return "GET";
        if (is("PUT")) return "PUT";
        break;
    case 4:
        if (is("HEAD")) return "HEAD";
        if (is("POST")) return "POST";
        break;
    case 5:
        if (is("PATCH")) return "PATCH";
        if (is("TRACE")) return "TRACE";
        break;
    case 6:
        if (is("DELETE")) return "DELETE";
        break;
    case 7:
        if (is("OPTIONS")) return "OPTIONS";
        break;
    default:
        break;
    }
    return {};
}

// `text` as a terminated view: `usual` when it is not empty, else a copy
// in `copy`.
std::string_view terminatedText(std::string_view text, std::string_view usual, std::string& copy)
{
    if (!usual.empty()) return usual;
    copy.assign(text);
    return copy;
}

void runRequest(Conn* c)
{
    Server* srv = c->srv;
    RequestState& rq = *c->req;
    rq.contexts.resize(srv->filters.size());
    for (auto& ctx : rq.contexts) filterContextInit(ctx, c);
    unsigned int method = filterMethodCode(rq.h.method);

    unsigned int r = TS_REQ_NOT_HANDLED;
    if (srv->eventMask & TS_NOTIFY_RAW_REQUEST) {
        TSFilterRawRequest raw = filterRawRequestData(method);
        r = raiseEvent(c, TS_NOTIFY_RAW_REQUEST, &raw, true);
    }
    if (r != TS_REQ_HANDLED && r != TS_REQ_ERROR && (srv->eventMask & TS_NOTIFY_PARSED_REQUEST)) {
        TSFilterParsedRequest parsed = filterParsedRequestData(method);
        r = raiseEvent(c, TS_NOTIFY_PARSED_REQUEST, &parsed, true);
    }
    // Whether the answer is whole: a filter that failed, or that wrote and
    // then declined, leaves it cut, and so does a body short of its length.
    bool complete = true;
    if (r == TS_REQ_ERROR || (r == TS_REQ_HANDLED && !anySent(rq))) {
        // A filter that claims the request but sent nothing failed as well.
        if (!anySent(rq))
            responseSimple(c, 500);
        else
            complete = false;
    } else if (r != TS_REQ_HANDLED) {
        if (!anySent(rq))
            staticServe(c);
        else
            complete = false;
    }
    if (rq.headSent && rq.lengthKnown && !rq.noBody && rq.bodySent != rq.declared) complete = false;
    if (!complete) {
        rq.aborted = true;
        rq.closeAfter = true;
    }
    if (!responseEnd(c, complete)) rq.ioError = true;
    if (rq.rawMode) rq.closeAfter = true;

    if (srv->eventMask & TS_NOTIFY_END_REQUEST) {
        TSFilterEndRequest end;
        end.responseCode = static_cast<unsigned int>(rq.status);
        end.bytesSent = rq.bytesSent;
        raiseEvent(c, TS_NOTIFY_END_REQUEST, &end, false);
    }
    if (accessLogEnabled()) {
        AccessLogEntry e;
        e.remoteAddr = c->peerAddr;
        size_t eol = rq.head.find("\r\n");
        e.requestLine = std::string_view(rq.head).substr(0, eol);
        e.status = rq.status;
        e.bytes = rq.bodySent;
        for (const auto& f : rq.fields) {
            if (f.name.size() == 7 && httpEqualsNoCase(f.name, "referer"))
                e.referer = f.value;
            else if (f.name.size() == 10 && httpEqualsNoCase(f.name, "user-agent"))
                e.userAgent = f.value;
        }
        accessLogWrite(e);
    }
}

// Closes after the answer: the write side first, then the input is drained
// until the client closes, so that unread input cannot reset the answer away.
// A cut answer without chunks ends with a reset instead: a clean end would
// complete a body delimited by the close, and hide a short one.  So does an
// answer whose writes failed or made no progress for the time-out: a plain
// close would leave what is still queued for a client that does not read
// with the kernel, and the client would never learn that it was cut off.
void lingerClose(Conn* c)
{
    const RequestState& rq = *c->req;
    if (rq.ioError || (rq.aborted && !rq.hostChunked && !rq.chunkedResp)) {
        connReset(c);
        return;
    }
    if (c->ssl) {
        connClose(c);
        return;
    }
    connStartDrain(c, kLingerMs);
}

}  // namespace

void RequestState::reset()
{
    head.clear();
    h.clear();
    fields.clear();
    if (!owned.empty()) owned.clear();  // a deque's clear walks its map even when empty
    if (body.capacity() > 65536)
        std::string().swap(body);
    else
        body.clear();
    bodyHave = 0;
    chunk.reset();
    continueSent = false;
    method = {};
    version = {};
    methodCopy.clear();
    versionCopy.clear();
    isHead = false;
    url.clear();
    allHeaders.clear();
    allHeadersValid = false;
    fieldList.clear();
    fieldText.clear();
    fieldListValid = false;
    serverNameText = {};
    serverName.clear();
    portText[0] = '\0';
    portLen = 0;
    startMs = 0;
    status = 0;
    headSent = rawMode = noBody = lengthKnown = chunkedResp = hostChunked = aborted = false;
    declared = bodySent = bytesSent = 0;
    closeAfter = ioError = inResponseEvent = false;
    out.clear();
    respHeaders.clear();
    respAll.clear();
}

void requestPrepare(Conn* c)
{
    RequestState& rq = *c->req;
    // The parsed list becomes the request's (nothing reads the parse's
    // afterwards); both keep their capacity for the next request.
    rq.fields.clear();
    rq.fields.swap(rq.h.fields);
    normaliseFields(rq);
    terminateFields(rq);
    // The parser took only "HTTP/1." and a digit as a version.
    const std::string_view v = rq.h.version;
    const std::string_view usualVersion = v == "HTTP/1.1" ? "HTTP/1.1" : v == "HTTP/1.0" ? "HTTP/1.0" : "";
    rq.method = terminatedText(rq.h.method, usualMethod(rq.h.method), rq.methodCopy);
    rq.version = terminatedText(v, usualVersion, rq.versionCopy);
    rq.isHead = rq.h.method == "HEAD";
    rq.url.assign(rq.h.pathQuery);
    rq.startMs = loopNowMs(c->loop);
}

namespace {

// Runs the ready request of c and any pipelined after it; returns with c
// waiting for input, draining or closed.
void processLocked(Conn* c)
{
    Server* srv = c->srv;
    try {
        while (true) {
            runRequest(c);
            RequestState& rq = *c->req;
            bool keep = !rq.closeAfter && !rq.ioError && keepAliveWanted(rq) &&
                !srv->stopping.load(std::memory_order_acquire) && srv->keepaliveMs > 0;
            if (!keep) {
                lingerClose(c);
                return;
            }
            // Between requests the connection holds no request state; the
            // next complete head takes one again.
            connDropRequest(c);
            c->setPhase(Phase::ReadHead);
            int64_t now = loopNowMs(c->loop);
            c->requestStarted = c->in.size() > 0;
            c->requestStartMs = now;
            c->deadlineMs.store(now + (c->requestStarted ? srv->requestTimeoutMs : srv->keepaliveMs),
                                std::memory_order_relaxed);
            int status = 0;
            Advance a = connAdvance(c, &status);
            if (a == Advance::Complete) {
                c->setPhase(Phase::AtWorker);
                continue;  // a pipelined request: answered in order, here
            }
            if (a == Advance::Error) {
                connFailRequest(c, status);
                return;
            }
            c->in.releaseIfEmpty();
            // A busy client's next request is read here, without a hand-over.
            if (connAwaitNext(c)) continue;
            c->in.releaseIfEmpty();
            // Input the loop left in the socket raises no new event.
            if (c->maybeUnread) c->pendingEvent.store(1, std::memory_order_seq_cst);
            return;
        }
    } catch (...) {
        connClose(c);
    }
}

}  // namespace

void requestProcess(Conn* c)
{
    c->refs.fetch_add(1, std::memory_order_acq_rel);  // keeps c alive after unlocking
    while (true) {
        {
            // A fiber that owns the connection is the only one to touch it
            // (its loop keeps off until it is done): no lock to take.
            std::unique_lock<std::mutex> lk(c->mu, std::defer_lock);
            if (!c->fiberOwned) lk.lock();
            processLocked(c);
            connRelease(c);  // a draining or waiting connection is the loop's again
        }
        // An event that came while this worker held the lock was left to it.
        // (A read-modify-write, so that it is ordered after the unlock.)
        if (c->getPhase() == Phase::Dead || c->pendingEvent.fetch_add(0, std::memory_order_seq_cst) == 0) break;
        if (!connServicePending(c)) break;  // nothing ready, or the loop has it
    }
    c->refs.fetch_sub(1, std::memory_order_acq_rel);  // the last touch of c
}

std::string_view requestServerName(const Conn* c)
{
    std::string_view host = c->req->h.host;
    if (host.empty()) return c->srv->serverName;
    if (host.front() == '[') {
        size_t close = host.find(']');
        return host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

void responseHead(Conn* c, int status, std::string_view reason)
{
    Server* srv = c->srv;
    RequestState& rq = *c->req;
    rq.status = status;
    rq.noBody = rq.isHead || status < 200 || status == 204 || status == 304;

    if ((srv->eventMask & TS_NOTIFY_RESPONSE) && !rq.inResponseEvent) {
        rq.inResponseEvent = true;
        TSFilterResponse data = filterResponseData(static_cast<unsigned int>(status));
        raiseEvent(c, TS_NOTIFY_RESPONSE, &data, false);
        rq.inResponseEvent = false;
    }

    // Framing of the body, from the headers the response carries.  The
    // connection headers are the host's own.
    // One pass: what frames the body, and the size of the lines that go
    // out as they are (those of the lengths apart: a transfer coding
    // drops them).
    bool hasDate = false, hasServer = false, hasTe = false, chunked = false;
    bool clSeen = false, clBad = false;
    uint64_t cl = 0;
    size_t keptBytes = 0;
    size_t lengthBytes = 0;
    for (auto& h : rq.respHeaders) {
        const size_t line = h.name.size() + 2 + h.value.size() + 2;
        h.kind = httpRespNameOf(h.name);
        switch (h.kind) {
        case HttpRespName::Other:
            break;
        case HttpRespName::Date:
            hasDate = true;
            break;
        case HttpRespName::Server:
            hasServer = true;
            break;
        case HttpRespName::Connection:
        case HttpRespName::KeepAlive:
            continue;  // the host's own
        case HttpRespName::ContentLength: {
            uint64_t n = 0;
            bool ok = !h.value.empty() && h.value.size() <= 18;
            for (char ch : h.value) {
                if (ch < '0' || ch > '9')
                    ok = false;
                else
                    n = n * 10 + static_cast<uint64_t>(ch - '0');
            }
            if (!ok || (clSeen && n != cl)) clBad = true;
            clSeen = true;
            cl = n;
            lengthBytes += line;
            continue;
        }
        case HttpRespName::TransferEncoding: {
            hasTe = true;
            std::string_view v = h.value;
            size_t comma = v.rfind(',');
            std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
            while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
            while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
            chunked = httpEqualsNoCase(last, "chunked");
            break;
        }
        }
        keptBytes += line;
    }
    if (hasTe) {
        rq.chunkedResp = chunked;
        if (!chunked || rq.h.minor == 0) rq.closeAfter = true;
    } else if (clSeen && !clBad) {
        rq.lengthKnown = true;
        rq.declared = cl;
    } else if (!rq.noBody && !clBad && rq.h.minor >= 1) {
        // Length unknown: chunks for an HTTP/1.1 client, so that the
        // connection can stay open and a cut answer shows as one.
        rq.hostChunked = true;
    } else if (!rq.noBody || clBad) {
        rq.closeAfter = true;  // the body ends where the connection does
    }
    bool keep =
        !rq.closeAfter && keepAliveWanted(rq) && !srv->stopping.load(std::memory_order_acquire) && srv->keepaliveMs > 0;
    if (!keep) rq.closeAfter = true;

    // The head is built in the request's reused buffer: its size first,
    // then one pass of copies.
    char code[16];
    auto cr = std::to_chars(code, code + sizeof code, status);
    const std::string_view codeText(code, static_cast<size_t>(cr.ptr - code));
    const std::string_view reasonText = reason.empty() ? std::string_view(utilReasonPhrase(status)) : reason;
    const std::string_view date = hasDate ? std::string_view() : utilHttpDate();
    constexpr std::string_view kServer = "Server: Tundra\r\n";
    constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
    constexpr std::string_view kClose = "Connection: close\r\n";
    constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
    const std::string_view connLine = rq.closeAfter ? kClose : rq.h.minor == 0 ? kKeepAlive : std::string_view();
    // Headers the host owns are dropped: the connection ones always, a
    // length beside a transfer coding.
    auto dropped = [hasTe](const RespHeader& h) {
        return h.kind == HttpRespName::Connection || h.kind == HttpRespName::KeepAlive ||
            (hasTe && h.kind == HttpRespName::ContentLength);
    };
    size_t size = 9 + codeText.size() + 1 + reasonText.size() + 2;
    if (!hasDate) size += 6 + date.size() + 2;
    if (!hasServer) size += kServer.size();
    size += keptBytes + (hasTe ? 0 : lengthBytes);
    if (rq.hostChunked) size += kChunked.size();
    size += connLine.size() + 2;

    std::string& o = rq.out;
    o.resize(size);
    char* p = o.data();
    auto put = [&p](std::string_view piece) {
        shortCopy(p, piece.data(), piece.size());
        p += piece.size();
    };
    put("HTTP/1.1 ");
    std::memcpy(p, codeText.data(), codeText.size());
    p += codeText.size();
    *p++ = ' ';
    put(reasonText);
    put("\r\n");
    if (!hasDate) {
        put("Date: ");
        put(date);
        put("\r\n");
    }
    if (!hasServer) put(kServer);
    for (const auto& h : rq.respHeaders) {
        if (dropped(h)) continue;
        put(h.name);
        put(": ");
        put(h.value);
        put("\r\n");
    }
    if (rq.hostChunked) put(kChunked);
    put(connLine);
    put("\r\n");
    // The headers may view the caller's memory, which is not kept.
    rq.respHeaders.clear();
    rq.headSent = true;
}

bool responseWritev(Conn* c, const struct iovec* pieces, int count)
{
    RequestState& rq = *c->req;
    if (rq.ioError) return false;
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += pieces[i].iov_len;
    if (!rq.headSent && !rq.rawMode) {
        // The filter writes its own status line: the host cannot see the
        // framing, so the connection ends with this answer.
        rq.rawMode = true;
        rq.closeAfter = true;
        char start[12];
        size_t have = 0;
        for (int i = 0; i < count && have < sizeof start; ++i) {
            size_t take = std::min(pieces[i].iov_len, sizeof start - have);
            std::memcpy(start + have, pieces[i].iov_base, take);
            have += take;
        }
        if (have == sizeof start && std::memcmp(start, "HTTP/1.", 7) == 0) {
            int st = 0;
            for (int i = 9; i < 12; ++i) {
                char ch = start[i];
                if (ch < '0' || ch > '9') {
                    st = 0;
                    break;
                }
                st = st * 10 + (ch - '0');
            }
            rq.status = st;
        }
    }
    size_t n = len;
    if (rq.headSent) {
        if (rq.noBody) {
            n = 0;
        } else if (rq.lengthKnown && n > rq.declared - rq.bodySent) {
            n = static_cast<size_t>(rq.declared - rq.bodySent);  // never more than announced
            rq.closeAfter = true;
        }
        rq.bodySent += n;
    }
    // The pending head, the chunk size line, up to n bytes of the pieces
    // and the chunk's line end go out together.
    struct iovec v[TS_WRITE_PIECES_MAX + 3];
    int k = 0;
    char sizeLine[24];
    size_t framing = 0;
    if (!rq.out.empty()) v[k++] = {rq.out.data(), rq.out.size()};
    if (n && rq.hostChunked) {
        auto r = std::to_chars(sizeLine, sizeLine + sizeof sizeLine - 2, n, 16);
        for (char* p = sizeLine; p < r.ptr; ++p)
            if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        size_t sl = static_cast<size_t>(r.ptr - sizeLine);
        v[k++] = {sizeLine, sl};
        framing = sl + 2;
    }
    size_t left = n;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t take = std::min(pieces[i].iov_len, left);
        if (take == 0) continue;
        v[k++] = {pieces[i].iov_base, take};
        left -= take;
    }
    if (n && rq.hostChunked) v[k++] = {const_cast<char*>("\r\n"), 2};
    if (k == 0) return true;
    bool ok = connSendv(c, v, k);
    rq.bytesSent += rq.out.size() + n + framing;
    rq.out.clear();
    if (!ok) {
        rq.ioError = true;
        rq.closeAfter = true;
    }
    return ok;
}

bool responseWrite(Conn* c, const char* data, size_t len)
{
    struct iovec piece = {const_cast<char*>(data), len};
    return responseWritev(c, &piece, data != nullptr || len > 0 ? 1 : 0);
}

bool responseFlush(Conn* c)
{
    RequestState& rq = *c->req;
    if (rq.out.empty()) return !rq.ioError;
    return responseWrite(c, nullptr, 0);
}

bool responseEnd(Conn* c, bool complete)
{
    RequestState& rq = *c->req;
    // Only a whole answer gets the last chunk: without it the client sees
    // that the body was cut.
    if (complete && rq.hostChunked && !rq.ioError) rq.out += "0\r\n\r\n";
    return responseFlush(c);
}

void responseSimple(Conn* c, int status, std::string_view extraName, std::string_view extraValue)
{
    RequestState& rq = *c->req;
    char body[96];
    int bl = std::snprintf(body, sizeof body, "%d %s\n", status, utilReasonPhrase(status));
    rq.respHeaders.clear();
    rq.respHeaders.push_back({"Content-Type", "text/plain"});
    char len[16];
    auto lr = std::to_chars(len, len + sizeof len, bl);
    rq.respHeaders.push_back({"Content-Length", std::string_view(len, static_cast<size_t>(lr.ptr - len))});
    if (!extraName.empty()) rq.respHeaders.push_back({extraName, extraValue});
    responseHead(c, status, {});
    responseWrite(c, body, static_cast<size_t>(bl));
}

}  // namespace tundra
