// Filter loading and the TSAPI host operations.
#include "tundra_filters.h"

#include <dlfcn.h>

#include <sys/uio.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "tundra_request.h"
#include "tundra_server.h"
#include "tundra_service.h"

namespace tundra {

namespace {

// Checks only the context and its serverContext. Callers go on to dereference c->req unchecked, so
// a context may be used only while its connection has a request state.
Conn* connOf(TSFilterContext* ctx) { return ctx ? static_cast<Conn*>(ctx->serverContext) : nullptr; }

// Failure result shared by the operations: it returns 0 so a caller can finish with a single
// return statement. A null errID is accepted, and the code is then dropped.
int fail(unsigned int* errID, unsigned int code)
{
    if (errID) *errID = code;
    return 0;
}

// Success result. It resets errID, so a return value of 0 with TS_ERR_NONE can mean an empty or
// absent value, while 0 with another code means failure.
int ok(unsigned int* errID, int value = 1)
{
    if (errID) *errID = TS_ERR_NONE;
    return value;
}

// Copies value with a terminator into buffer of size bytes; false (and an
// empty buffer) when it does not fit.
bool copyOut(std::string_view value, char* buffer, size_t size)
{
    if (!buffer || size == 0) return false;
    // The terminator counts towards the size: "abc" needs 4 bytes, and with size 3 the buffer
    // becomes an empty string rather than a cut-off one.
    if (value.size() + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
    return true;
}

// The null tests come first because the two syntax checks read the strings. Header changes pass
// through here before text from a filter can enter a field list.
bool validNameValue(const char* name, const char* value)
{
    return name && value && httpIsToken(name) && httpIsFieldValue(value);
}

std::string_view trimmed(const char* value)
{
    // Building the view reads up to the terminator, so value must not be null; callers run
    // validNameValue first. The result points into the caller's string and lives no longer than
    // it.
    std::string_view v(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Value of every field named `name`, joined; false when there is none.
template <typename List, typename Name, typename Value>
bool joinFields(const List& list, std::string_view name, std::string& out, Name nameOf, Value valueOf)
{
    // Kept apart from out, because a field that is present with an empty value also leaves out
    // empty.
    bool found = false;
    out.clear();
    // Repeated fields are joined with a comma, as HTTP lists are, but cookie pairs are separated
    // by a semicolon. Two Cookie fields "a=1" and "b=2" give "a=1; b=2".
    const char* sep = httpEqualsNoCase(name, "cookie") ? "; " : ", ";
    for (const auto& f : list) {
        if (!httpEqualsNoCase(nameOf(f), name)) continue;
        if (found) out += sep;
        out += valueOf(f);
        found = true;
    }
    return found;
}

// Turns a lookup into the GetHeader result: the length without the terminator, or 0. A missing
// header is not an error, so it gives 0 with TS_ERR_NONE, just as an empty value does.
int headerResult(std::string_view value, bool found, char* buffer, unsigned int size, unsigned int* errID)
{
    if (!found) {
        if (buffer && size) buffer[0] = '\0';
        return ok(errID, 0);
    }
    // A null or zero-sized buffer ends here too when the header exists, since copyOut refuses
    // both.
    if (!copyOut(value, buffer, size)) return fail(errID, TS_ERR_INSUFFICIENT_BUFFER);
    return ok(errID, static_cast<int>(value.size()));
}

// ---- request operations ----

int tsGetRequest(TSFilterContext* ctx, TSFilterRequest* r, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !r) return fail(errID, TS_ERR_INVALID_PARAMETER);
    RequestState& rq = *c->req;
    // The record receives pointers into the request state, not copies, so they are good only while
    // that state keeps these strings unchanged.
    r->method = rq.method.data();
    r->URL = rq.url.data();
    r->version = rq.version.data();
    r->userName = "";
    r->password = "";
    // Without a client certificate the pointer is null and the length 0, so a filter can test
    // either one.
    r->clientCert = c->clientCert.empty() ? nullptr : reinterpret_cast<const unsigned char*>(c->clientCert.data());
    r->clientCertLen = static_cast<unsigned int>(c->clientCert.size());
    r->contentRead = rq.body.data();
    r->contentReadLen = static_cast<unsigned int>(rq.body.size());
    return ok(errID);
}

int tsGetRequestContents(TSFilterContext* ctx, char** contents, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !contents) {
        // The failure value is -1 here, not the 0 that fail returns, because 0 is the valid length
        // of an empty body.
        if (errID) *errID = TS_ERR_INVALID_PARAMETER;
        return -1;
    }
    *contents = c->req->body.data();
    return ok(errID, static_cast<int>(c->req->body.size()));
}

// Picks the value as a view first and copies it out in one place at the end. The size argument
// works both ways: buffer capacity on entry, bytes needed with the terminator on return.
int tsGetServerVariable(TSFilterContext* ctx, const char* name, void* buffer, unsigned int* size, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !name || !size) return fail(errID, TS_ERR_INVALID_PARAMETER);
    char* out = static_cast<char*>(buffer);
    const RequestState& rq = *c->req;
    std::string_view n(name);
    std::string_view value;
    // Backs the numeric values. It must be declared outside the branches because value still
    // points into it when copyOut runs; 24 bytes hold the 20 digits of the largest 64-bit size and
    // a terminator.
    char num[24];
    if (n == "SERVER_NAME") {
        value = requestServerName(c);
    } else if (n == "SERVER_PORT") {
        std::snprintf(num, sizeof num, "%d", c->localPort);
        value = num;
    } else if (n == "REMOTE_ADDR" || n == "REMOTE_HOST") {
        value = c->peerAddr;  // no reverse look-ups
    } else if (n == "REMOTE_PORT") {
        std::snprintf(num, sizeof num, "%d", c->peerPort);
        value = num;
    } else if (n == "HTTPS") {
        value = c->ssl ? "ON" : "OFF";
    } else if (n == "REQUEST_METHOD") {
        value = rq.method;
    } else if (n == "AUTH_TYPE" || n == "REMOTE_USER") {
        value = "";
    } else if (n == "SERVER_PROTOCOL") {
        value = rq.version;
    } else if (n == "SERVER_SOFTWARE") {
        value = "Tundra";
    } else if (n == "URL") {
        // When there is no question mark, find returns npos and substr keeps the whole string. For
        // "/a/b?x=1" the URL is "/a/b" and QUERY_STRING is "x=1".
        value = std::string_view(rq.h.pathQuery).substr(0, rq.h.pathQuery.find('?'));
    } else if (n == "QUERY_STRING") {
        size_t q = rq.h.pathQuery.find('?');
        // A target without a question mark and one that ends in it both give an empty query
        // string.
        value = q == std::string_view::npos ? std::string_view() : rq.h.pathQuery.substr(q + 1);
    } else if (n == "CONTENT_LENGTH") {
        // Reports the number of body bytes held, not the text of the header, so a chunked request
        // with 11 bytes of body gives "11". A request with neither form of length gets an empty
        // value.
        if (rq.h.hasContentLength || rq.h.chunked) {
            std::snprintf(num, sizeof num, "%zu", rq.body.size());
            value = num;
        }
    } else {
        // For an unknown name the buffer is emptied but the size is left as the caller passed it.
        if (out && *size) out[0] = '\0';
        return fail(errID, TS_ERR_INVALID_INDEX);
    }
    // The capacity has to be saved before the needed size overwrites it. SERVER_SOFTWARE with a
    // capacity of 4 fails with TS_ERR_INSUFFICIENT_BUFFER and a size of 7, six letters and the
    // terminator; a null buffer can be used the same way to ask for the size.
    unsigned int have = *size;
    *size = static_cast<unsigned int>(value.size() + 1);
    if (!copyOut(value, out, have)) return fail(errID, TS_ERR_INSUFFICIENT_BUFFER);
    return ok(errID);
}

int tsWriteClient(TSFilterContext* ctx, const void* buffer, unsigned int length, unsigned int, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    // A null buffer is accepted when the length is 0.
    if (!c || (!buffer && length)) return fail(errID, TS_ERR_INVALID_PARAMETER);
    // Body data is refused during the response event, while the filter is still working on the
    // head.
    if (c->req->inResponseEvent) return fail(errID, TS_ERR_INVALID_STATE);
    if (!responseWrite(c, static_cast<const char*>(buffer), length)) return fail(errID, TS_ERR_IO);
    return ok(errID);
}

// The connection whose response head a filter may send now, or null with
// errID set.
Conn* headConn(TSFilterContext* ctx, unsigned int code, std::string_view reason, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c) {
        fail(errID, TS_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    // Keeps the status code to three digits, the form a status line requires.
    if (code < 100 || code > 999) {
        fail(errID, TS_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    RequestState& rq = *c->req;
    // A head can go out once, and not in raw mode or from inside the response event, where the
    // header list is being edited. Both head-sending operations depend on this test before they
    // touch respHeaders.
    if (rq.headSent || rq.rawMode || rq.inResponseEvent) {
        fail(errID, TS_ERR_INVALID_STATE);
        return nullptr;
    }
    // The reason becomes part of the status line, so it has to pass the same check as a field
    // value. An absent reason arrives here as an empty view.
    if (!httpIsFieldValue(reason)) {
        fail(errID, TS_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    return c;
}

// Most values have no blank at either end: two tests, and no loop.
inline std::string_view trimOws(std::string_view v)
{
    auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    if (v.empty() || (!blank(v.front()) && !blank(v.back()))) return v;
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

int tsServerSupport(TSFilterContext* ctx, unsigned int sfType, void* pData, unsigned long, unsigned long,
                    unsigned int* errID)
{
    if (!connOf(ctx)) return fail(errID, TS_ERR_INVALID_PARAMETER);
    // Sending a response head is the one request this entry point supports; other codes are
    // refused before pData is interpreted.
    if (sfType != TS_REQ_SEND_RESPONSE_HEADER) return fail(errID, TS_ERR_NOT_SUPPORTED);
    auto* hdr = static_cast<TSResponseHeaders*>(pData);
    if (!hdr) return fail(errID, TS_ERR_INVALID_PARAMETER);
    std::string_view reason = hdr->reasonText ? std::string_view(hdr->reasonText) : std::string_view();
    // headConn has already set errID when it returns null, so the code must not be overwritten
    // here.
    Conn* c = headConn(ctx, hdr->responseCode, reason, errID);
    if (!c) return 0;
    RequestState& rq = *c->req;

    // Header lines, each "Name: value", up to the end or an empty line.
    // A line that is not a valid field is refused rather than passed on,
    // so no text can split the response.
    rq.respHeaders.clear();
    // The parsed names and values are views into this text, with no copies made, so headerText
    // must stay unchanged until the head has been produced.
    std::string_view text = hdr->headerText ? std::string_view(hdr->headerText) : std::string_view();
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // With no newline left, nl is npos and the rest of the text is the line, so the last
        // header needs no line ending. "A: 1\r\nB:2" gives A with "1" and B with "2".
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // An empty line ends the headers, and text after it is ignored rather than sent as body.
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !httpIsToken(line.substr(0, colon))) {
            // Fields accepted from earlier lines are dropped as well, so a refused call leaves no
            // partial list in the request state.
            rq.respHeaders.clear();
            return fail(errID, TS_ERR_INVALID_PARAMETER);
        }
        std::string_view value = trimOws(line.substr(colon + 1));
        if (!httpIsFieldValue(value)) {
            rq.respHeaders.clear();
            return fail(errID, TS_ERR_INVALID_PARAMETER);
        }
        rq.respHeaders.push_back({line.substr(0, colon), value});
    }
    responseHead(c, static_cast<int>(hdr->responseCode), reason);
    return ok(errID);
}

// The same head from a list: every field is checked as a line of the text
// would be, and nothing is sent when one fails.
int tsSendResponseHeaderList(TSFilterContext* ctx, unsigned int code, const char* reasonText,
                             const TSHeaderField* fields, unsigned int count, unsigned int* errID)
{
    // A null list is fine with a count of 0, which sends a head without fields from the filter.
    if (count > 0 && !fields) return fail(errID, TS_ERR_INVALID_PARAMETER);
    std::string_view reason = reasonText ? std::string_view(reasonText) : std::string_view();
    Conn* c = headConn(ctx, code, reason, errID);
    if (!c) return 0;
    RequestState& rq = *c->req;
    // The fields are only viewed: they stay the filter's until this call
    // returns, and the head is produced before it does.
    rq.respHeaders.resize(count);
    // The list already has its final size, so this pointer stays valid through the loop. Entries
    // are filled by index instead of being appended.
    RespHeader* to = rq.respHeaders.data();
    for (unsigned int i = 0; i < count; ++i) {
        const TSHeaderField& f = fields[i];
        // A null name gets length 0 whatever nameLen says, so the view never covers memory that is
        // not there. The test below then refuses the field.
        const std::string_view name(f.name, f.name ? f.nameLen : 0);
        const std::string_view value(f.value ? f.value : "", f.valueLen);
        // The order matters: a null value with a non-zero length is refused before
        // httpIsFieldValue could read past the empty literal that stands in for it.
        if (!f.name || (!f.value && f.valueLen > 0) || !httpIsToken(name) || !httpIsFieldValue(value)) {
            rq.respHeaders.clear();
            return fail(errID, TS_ERR_INVALID_PARAMETER);
        }
        to[i] = {name, trimOws(value)};
    }
    responseHead(c, static_cast<int>(code), reason);
    return ok(errID);
}

int tsWriteClientV(TSFilterContext* ctx, const TSBuffer* pieces, unsigned int count, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    // The limit on count must be tested before the loop, because it is what keeps the writes
    // inside the fixed array on the stack.
    if (!c || count > TS_WRITE_PIECES_MAX || (count > 0 && !pieces)) return fail(errID, TS_ERR_INVALID_PARAMETER);
    struct iovec v[TS_WRITE_PIECES_MAX];
    for (unsigned int i = 0; i < count; ++i) {
        if (!pieces[i].data && pieces[i].length) return fail(errID, TS_ERR_INVALID_PARAMETER);
        // iovec has no const form, hence the cast; the pieces are only gathered for output. They
        // are all checked before the write starts, so a bad third piece does not leave the first
        // two sent.
        v[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
    }
    if (c->req->inResponseEvent) return fail(errID, TS_ERR_INVALID_STATE);
    if (!responseWritev(c, v, static_cast<int>(count))) return fail(errID, TS_ERR_IO);
    return ok(errID);
}

// Whether a view is followed by a terminator.  Every view of the request
// fields points into memory that goes on past it (the head, a kept string
// or a literal), so the byte after it can be read.
bool terminated(std::string_view v) { return v.data() != nullptr && v.data()[v.size()] == '\0'; }

// The request headers as terminated names and values, built once per
// version of the headers.  Those of the head are terminated there already
// (see requestPrepare) and are handed out in place; the others are copied.
int tsGetHeaderList(TSFilterContext* ctx, const TSHeaderField** fields, unsigned int* count, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !fields || !count) return fail(errID, TS_ERR_INVALID_PARAMETER);
    RequestState& rq = *c->req;
    // Later calls return the same list until reqChangeHeader clears the flag. The next call then
    // rebuilds the list and its text in place, so pointers from before the change must not be
    // kept.
    if (!rq.fieldListValid) {
        size_t bytes = 0;
        for (const auto& f : rq.fields) {
            // Counts just what place will append: an unterminated "X-A" adds 4 bytes, a terminated
            // one nothing. The two must agree, since growth beyond the reservation could move the
            // text under pointers already stored.
            if (!terminated(f.name)) bytes += f.name.size() + 1;
            if (!terminated(f.value)) bytes += f.value.size() + 1;
        }
        rq.fieldText.clear();
        rq.fieldText.reserve(bytes);
        // Pointers into the copies are taken once the text no longer moves.
        auto place = [&rq](std::string_view v) {
            if (terminated(v)) return v.data();
            // The offset is taken before appending, so it marks where this copy starts. A view
            // with a null pointer also comes this way and becomes a pointer to an empty string.
            const size_t at = rq.fieldText.size();
            rq.fieldText.append(v);
            rq.fieldText += '\0';
            return static_cast<const char*>(rq.fieldText.data() + at);
        };
        rq.fieldList.resize(rq.fields.size());
        TSHeaderField* e = rq.fieldList.data();
        for (const auto& f : rq.fields) {
            e->name = place(f.name);
            e->nameLen = static_cast<unsigned int>(f.name.size());
            e->value = place(f.value);
            e->valueLen = static_cast<unsigned int>(f.value.size());
            ++e;
        }
        rq.fieldListValid = true;
    }
    *fields = rq.fieldList.data();
    *count = static_cast<unsigned int>(rq.fieldList.size());
    return ok(errID);
}

int tsGetRequestVariables(TSFilterContext* ctx, TSRequestVariables* vars, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    // The caller states in size how large its record is; a record smaller than the base part is
    // refused, as the assignments below would write past its end.
    if (!c || !vars || vars->size < TS_REQUEST_VARIABLES_BASE_SIZE) return fail(errID, TS_ERR_INVALID_PARAMETER);
    RequestState& rq = *c->req;
    // An empty portText doubles as the mark that name and port are not prepared yet. Once a port
    // has been written, later calls reuse both.
    if (rq.portText[0] == '\0') {
        // The name is handed out in place when it is terminated where it
        // is (a Host value without a port, the configured name).
        const std::string_view name = requestServerName(c);
        // Otherwise the name is copied into serverName, whose string supplies the terminator. For
        // a Host of "example.com:8080" the byte after the name is the colon, so that name needs
        // the copy.
        rq.serverNameText = terminated(name) ? name : std::string_view(rq.serverName.assign(name));
        // to_chars writes no terminator, so one byte is held back for it. Port 8080 leaves "8080"
        // in portText and 4 in portLen.
        auto r = std::to_chars(rq.portText, rq.portText + sizeof rq.portText - 1, c->localPort);
        // On failure the text is made empty, which also means the next call tries again.
        if (r.ec != std::errc()) r.ptr = rq.portText;
        *r.ptr = '\0';
        rq.portLen = static_cast<unsigned char>(r.ptr - rq.portText);
    }
    vars->serverName = rq.serverNameText.data();
    vars->serverPort = rq.portText;
    vars->requestMethod = rq.method.data();
    vars->remoteAddr = c->peerAddr;  // no reverse look-ups
    vars->remoteHost = c->peerAddr;
    vars->remoteUser = "";
    vars->authType = "";
    vars->https = c->ssl ? "ON" : "OFF";
    // The lengths are written only if the caller's record covers the full structure; a size
    // between the base and the full one is treated as the base.
    if (vars->size >= sizeof(TSRequestVariables)) {
        const auto peerLen = static_cast<unsigned int>(std::strlen(c->peerAddr));
        vars->serverNameLen = static_cast<unsigned int>(rq.serverNameText.size());
        vars->serverPortLen = rq.portLen;
        vars->requestMethodLen = static_cast<unsigned int>(rq.method.size());
        vars->remoteAddrLen = peerLen;
        vars->remoteHostLen = peerLen;
        vars->remoteUserLen = 0;
        vars->authTypeLen = 0;
        // The lengths of "ON" and "OFF", which must match the text chosen for https above.
        vars->httpsLen = c->ssl ? 2 : 3;
    }
    return ok(errID);
}

int reqGetAllHeaders(TSFilterContext* ctx, char** text, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !text) return fail(errID, TS_ERR_INVALID_PARAMETER);
    RequestState& rq = *c->req;
    if (!rq.allHeadersValid) {
        // Starts with the request line including its line end, taken from the received head. The
        // fields come from the current list instead, so changes made by filters show up; no empty
        // line is added at the end.
        rq.allHeaders.assign(rq.head, 0, rq.head.find("\r\n") + 2);
        for (const auto& f : rq.fields) {
            rq.allHeaders.append(f.name);
            rq.allHeaders += ": ";
            rq.allHeaders.append(f.value);
            rq.allHeaders += "\r\n";
        }
        rq.allHeadersValid = true;
    }
    *text = rq.allHeaders.data();
    return ok(errID, static_cast<int>(rq.allHeaders.size()));
}

int reqGetHeader(TSFilterContext* ctx, const char* name, char* buffer, unsigned int size, unsigned int* errID)
{
    Conn* c = connOf(ctx);
    if (!c || !name) return fail(errID, TS_ERR_INVALID_PARAMETER);
    // Kept per thread so its storage is reused between calls. The result is copied into the
    // caller's buffer before returning, so the next call may overwrite it.
    thread_local std::string joined;
    bool found = joinFields(
        c->req->fields, name, joined, [](const HttpField& f) { return f.name; },
        [](const HttpField& f) { return f.value; });
    return headerResult(joined, found, buffer, size, errID);
}

// Common part of set and add. Set removes all fields of that name, ignoring case, and appends the
// new one at the end of the list; add leaves the existing ones alone.
int reqChangeHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID, bool replace)
{
    Conn* c = connOf(ctx);
    if (!c || !validNameValue(name, value)) return fail(errID, TS_ERR_INVALID_PARAMETER);
    RequestState& rq = *c->req;
    std::string_view v = trimmed(value);
    if (replace) {
        std::string_view n(name);
        std::erase_if(rq.fields, [n](const HttpField& f) { return httpEqualsNoCase(f.name, n); });
    }
    // Setting a value that is empty or only blanks deletes the header, because nothing is appended
    // after the removal. Adding the same value appends a field with an empty value.
    if (!v.empty() || !replace) {
        // The field list holds views, so the text needs an owner that outlives this call. The
        // container must keep its elements in place as it grows, or this second insertion would
        // already invalidate the first reference.
        const std::string& ns = rq.owned.emplace_back(name);
        const std::string& vs = rq.owned.emplace_back(v);
        rq.fields.push_back({ns, vs});
    }
    // Both cached forms were built from the old list. Code that changes rq.fields must clear both
    // flags, or filters would go on seeing the previous headers.
    rq.allHeadersValid = false;
    rq.fieldListValid = false;
    return ok(errID);
}

int reqSetHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID)
{
    return reqChangeHeader(ctx, name, value, errID, true);
}

int reqAddHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID)
{
    return reqChangeHeader(ctx, name, value, errID, false);
}

// ---- response operations (during the response event) ----

RequestState* responseState(TSFilterContext* ctx, unsigned int* errID)
{
    // Gate for the response header operations: outside the response event they fail with
    // TS_ERR_INVALID_STATE. Callers return 0 on null without touching errID, which is set here.
    Conn* c = connOf(ctx);
    if (!c) {
        fail(errID, TS_ERR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!c->req->inResponseEvent) {
        fail(errID, TS_ERR_INVALID_STATE);
        return nullptr;
    }
    return c->req;
}

int respGetAllHeaders(TSFilterContext* ctx, char** text, unsigned int* errID)
{
    RequestState* rq = responseState(ctx, errID);
    if (!rq) return 0;
    if (!text) return fail(errID, TS_ERR_INVALID_PARAMETER);
    char line[48];
    // The status line carries the code but no reason, as in "HTTP/1.1 404".
    std::snprintf(line, sizeof line, "HTTP/1.1 %d\r\n", rq->status);
    // Rebuilt on each call, unlike the request headers, so there is no flag to clear after a
    // change. The pointer returned earlier is invalidated by the next call.
    rq->respAll = line;
    for (const auto& h : rq->respHeaders) {
        rq->respAll += h.name;
        rq->respAll += ": ";
        rq->respAll += h.value;
        rq->respAll += "\r\n";
    }
    *text = rq->respAll.data();
    return ok(errID, static_cast<int>(rq->respAll.size()));
}

int respGetHeader(TSFilterContext* ctx, const char* name, char* buffer, unsigned int size, unsigned int* errID)
{
    RequestState* rq = responseState(ctx, errID);
    if (!rq) return 0;
    if (!name) return fail(errID, TS_ERR_INVALID_PARAMETER);
    thread_local std::string joined;
    bool found = joinFields(
        rq->respHeaders, name, joined, [](const RespHeader& h) { return h.name; },
        [](const RespHeader& h) { return h.value; });
    return headerResult(joined, found, buffer, size, errID);
}

// Follows the same rules as reqChangeHeader, including deletion by setting an empty value, but
// works on respHeaders.
int respChangeHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID, bool replace)
{
    RequestState* rq = responseState(ctx, errID);
    if (!rq) return 0;
    if (!validNameValue(name, value)) return fail(errID, TS_ERR_INVALID_PARAMETER);
    std::string_view v = trimmed(value);
    if (replace) {
        std::string_view n(name);
        std::erase_if(rq->respHeaders, [n](const RespHeader& h) { return httpEqualsNoCase(h.name, n); });
    }
    if (!v.empty() || !replace) {
        // The response list holds views as well, so name and value are kept in the request's owned
        // strings.
        const std::string& ns = rq->owned.emplace_back(name);
        const std::string& vs = rq->owned.emplace_back(v);
        rq->respHeaders.push_back({ns, vs});
    }
    return ok(errID);
}

int respSetHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID)
{
    return respChangeHeader(ctx, name, value, errID, true);
}

int respAddHeader(TSFilterContext* ctx, const char* name, const char* value, unsigned int* errID)
{
    return respChangeHeader(ctx, name, value, errID, false);
}

// Wraps an operation so that no C++ exception (allocation failure) crosses
// into a filter: it fails instead.
template <auto Fn, typename... A> int guarded(A... a)
{
    try {
        return Fn(a...);
    } catch (...) {
        // 0 is the failure value of the operations wrapped this way. An operation that reports
        // failure differently needs its own wrapper, as guardedContents does.
        return 0;
    }
}

int guardedContents(TSFilterContext* ctx, char** contents, unsigned int* errID)
{
    try {
        return tsGetRequestContents(ctx, contents, errID);
    } catch (...) {
        // Returning 0 here would look like a request with an empty body.
        return -1;
    }
}

}  // namespace

int filtersControl(std::vector<Filter>& filters, unsigned int request, void* data)
{
    // Counts answers without stopping at the first, so later filters still receive the request.
    int handled = 0;
    for (auto& f : filters)
        if (f.control && f.control(request, data) == TS_EVENT_HANDLED) ++handled;
    return handled;
}

bool filterLoad(const std::string& path, Filter& out, std::string& err)
{
    // RTLD_NOW resolves the library's functions here, so a missing one fails the load instead of
    // ending the process at a later call. RTLD_LOCAL keeps its symbols from being used to resolve
    // those of libraries loaded afterwards.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message when read, so it is called once and the pointer kept; it can
        // also return null.
        const char* e = ::dlerror();
        err = "cannot load filter " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    auto init = reinterpret_cast<TSFilterInitFn>(::dlsym(h, "FilterInit"));
    auto proc = reinterpret_cast<TSHttpFilterProcFn>(::dlsym(h, "HttpFilterProc"));
    auto term = reinterpret_cast<TSTerminateFilterFn>(::dlsym(h, "TerminateFilter"));
    // TerminateFilter and FilterControl are optional: a null pointer is stored for them and tested
    // before each call.
    if (!init || !proc) {
        err = "filter " + path + " does not export FilterInit and HttpFilterProc";
        ::dlclose(h);
        return false;
    }
    // A version 2 filter sees the version 2 record at the front of this
    // one and ignores the rest.
    TSFilterInitData3 data3;
    // Zeroed first, so flags and description fields that the filter does not fill in read as 0 and
    // empty text.
    std::memset(&data3, 0, sizeof data3);
    TSFilterInitData& data = data3.base;
    data.serverFilterVersion = TS_FILTER_VERSION;
    data3.hostService = serviceGet();
    unsigned int r = init(&data);
    // The filter may have printed through the same stdio buffer; flushing makes its start-up
    // messages appear now, also when it refused to start.
    std::fflush(stdout);
    if (r != TS_EVENT_HANDLED) {
        err = "filter " + path + " failed to initialise (FilterInit returned " + std::to_string(r) + ")";
        // Not unloaded: the filter may have left threads or handlers behind.
        return false;
    }
    // The filter fills this array itself and may have used its full length, so the last byte is
    // forced to a terminator before the array is read as a string.
    data.filterDesc[TS_MAX_FILTER_DESC_LEN - 1] = '\0';
    // The output record is first written here, so a failed load leaves it as the caller passed it.
    out.path = path;
    out.handle = h;
    out.proc = proc;
    out.terminate = term;
    out.control = reinterpret_cast<TSFilterControlFn>(::dlsym(h, "FilterControl"));
    out.eventFlags = data.eventFlags;
    out.desc = data.filterDesc;
    out.version = data.appFilterVersion;
    // The flag counts only together with a new enough appFilterVersion; the same bit set by an
    // older filter is ignored.
    out.fiberSafe =
        data.appFilterVersion >= TS_FILTER_VERSION_HOST_SERVICE && (data.initFlags & TS_INIT_FIBER_SAFE) != 0;
    out.closeNotify =
        data.appFilterVersion >= TS_FILTER_VERSION_HOST_SERVICE && (data.initFlags & TS_INIT_FD_CLOSE_NOTIFY) != 0;
    return true;
}

void filtersTerminate(std::vector<Filter>& filters)
{
    // Reverse order lets a filter shut down while those loaded before it are still running. The
    // library handles are left open.
    for (auto it = filters.rbegin(); it != filters.rend(); ++it)
        if (it->terminate) it->terminate(0);
    std::fflush(stdout);
}

void filterContextInit(TSFilterContext& ctx, Conn* conn)
{
    // The size and revision tell the filter which layout it was given. conn must not be null,
    // since its ssl member is read below.
    ctx.contextSize = sizeof(TSFilterContext);
    ctx.revision = TS_FILTER_VERSION;
    // connOf reads this pointer back on each operation, which is how a call from a filter finds
    // its connection.
    ctx.serverContext = conn;
    ctx.secure = conn->ssl ? 1u : 0u;
    ctx.privateContext = nullptr;
    // The table holds the guarded wrappers, not the operations themselves, so exceptions stop at
    // this boundary. The types listed must match the operation's parameters, so both change
    // together.
    ctx.GetRequest = guarded<tsGetRequest, TSFilterContext*, TSFilterRequest*, unsigned int*>;
    ctx.GetRequestContents = guardedContents;
    ctx.GetServerVariable =
        guarded<tsGetServerVariable, TSFilterContext*, const char*, void*, unsigned int*, unsigned int*>;
    ctx.WriteClient = guarded<tsWriteClient, TSFilterContext*, const void*, unsigned int, unsigned int, unsigned int*>;
    ctx.ServerSupport =
        guarded<tsServerSupport, TSFilterContext*, unsigned int, void*, unsigned long, unsigned long, unsigned int*>;
    ctx.GetHeaderList = guarded<tsGetHeaderList, TSFilterContext*, const TSHeaderField**, unsigned int*, unsigned int*>;
    ctx.GetRequestVariables = guarded<tsGetRequestVariables, TSFilterContext*, TSRequestVariables*, unsigned int*>;
    ctx.SendResponseHeaderList = guarded<tsSendResponseHeaderList, TSFilterContext*, unsigned int, const char*,
                                         const TSHeaderField*, unsigned int, unsigned int*>;
    ctx.WriteClientV = guarded<tsWriteClientV, TSFilterContext*, const TSBuffer*, unsigned int, unsigned int*>;
}

TSFilterRawRequest filterRawRequestData(unsigned int method)
{
    TSFilterRawRequest d;
    d.requestMethod = method;
    // These operations carry no request of their own; they find it through the context passed to
    // each call. Changes made with SetHeader and AddHeader are seen by later GetHeader calls.
    d.GetAllHeaders = guarded<reqGetAllHeaders, TSFilterContext*, char**, unsigned int*>;
    d.GetHeader = guarded<reqGetHeader, TSFilterContext*, const char*, char*, unsigned int, unsigned int*>;
    d.SetHeader = guarded<reqSetHeader, TSFilterContext*, const char*, const char*, unsigned int*>;
    d.AddHeader = guarded<reqAddHeader, TSFilterContext*, const char*, const char*, unsigned int*>;
    return d;
}

TSFilterParsedRequest filterParsedRequestData(unsigned int method)
{
    // Offers only the two reading operations, so a filter cannot change request headers through
    // this record.
    TSFilterParsedRequest d;
    d.requestMethod = method;
    d.GetAllHeaders = guarded<reqGetAllHeaders, TSFilterContext*, char**, unsigned int*>;
    d.GetHeader = guarded<reqGetHeader, TSFilterContext*, const char*, char*, unsigned int, unsigned int*>;
    return d;
}

TSFilterResponse filterResponseData(unsigned int status)
{
    TSFilterResponse d;
    d.responseCode = status;
    // These go through responseState, so a filter that keeps the record and calls it after the
    // response event gets TS_ERR_INVALID_STATE.
    d.GetAllHeaders = guarded<respGetAllHeaders, TSFilterContext*, char**, unsigned int*>;
    d.GetHeader = guarded<respGetHeader, TSFilterContext*, const char*, char*, unsigned int, unsigned int*>;
    d.SetHeader = guarded<respSetHeader, TSFilterContext*, const char*, const char*, unsigned int*>;
    d.AddHeader = guarded<respAddHeader, TSFilterContext*, const char*, const char*, unsigned int*>;
    return d;
}

unsigned int filterMethodCode(std::string_view m)
{
    // The comparison is exact because HTTP methods are case-sensitive: "get" falls through to
    // TS_METHOD_OTHER, as does an empty or unlisted method.
    if (m == "GET") return TS_METHOD_GET;
    if (m == "HEAD") return TS_METHOD_HEAD;
    if (m == "POST") return TS_METHOD_POST;
    if (m == "PUT") return TS_METHOD_PUT;
    if (m == "DELETE") return TS_METHOD_DELETE;
    if (m == "OPTIONS") return TS_METHOD_OPTIONS;
    if (m == "TRACE") return TS_METHOD_TRACE;
    if (m == "PATCH") return TS_METHOD_PATCH;
    return TS_METHOD_OTHER;
}

}  // namespace tundra
