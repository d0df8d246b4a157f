// tundra_echo_filter: a TSAPI filter for testing the tundra host end to
// end.  Steered by the request path:
//   /echo/headers          the GetAllHeaders text
//   /echo/list             GetHeaderList and GetRequestVariables, each
//                          text taken up to its terminator
//   /echo/header?NAME      GetHeader(NAME)
//   /echo/body             the body (GetRequestContents), X-Body-Length
//   /echo/vars             the server variables, one "NAME=value" a line
//   /echo/request          the GetRequest record
//   /echo/status/NNN       answers with status NNN
//   /echo/chunked          a chunked answer written piece by piece
//   /echo/large?n=N        N bytes written in 10000-byte pieces
//   /echo/stream?n=N&fail=1  N bytes of unknown length in 1000-byte pieces;
//                          with fail=1 it returns error after them
//   /echo/slow?ms=N        answers after N ms (at most 5000)
//   /echo/raw              writes its own status line (no ServerSupport)
//   /echo/error            returns error before writing anything
//   /echo/error-after      announces 100 bytes, writes 10, returns error
//   /echo/overrun          announces 5 bytes, writes 10, returns handled
//   /echo/nothing          returns handled without writing
//   /echo/badheader        passes a header value with a CR to ServerSupport
//   /echo/events?id=X      the events seen by the request with X-Trace-Id X
//   anything else          declined: the host serves it
// In the raw-request event, "X-Set-Header: name=value", "X-Add-Header:
// name=value" and "X-Remove-Header: name" change the request headers; with
// "X-Echo-Mark" the response event adds "X-Echo-Response: seen".  The
// map-URL event rewrites "/mapped/P" to "/P" and "/mapescape" to a path
// outside the root.
// Environment: TUNDRA_ECHO_FAIL_INIT=1 makes FilterInit fail;
// TUNDRA_ECHO_TERMINATE_FILE names a file TerminateFilter writes;
// TUNDRA_ECHO_TSAPI_VERSION and TUNDRA_ECHO_FIBER_SAFE: see FilterInit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tsapi/tsapi.h"

#define ECHO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct EchoState {
    std::string trace;
    std::string traceId;
    bool mark = false;
};

const TSHostService* gHost = nullptr;  // the host service, when the host offers one
std::mutex gTraceMutex;
std::map<std::string, std::string> gTraces;

void record(EchoState* st, unsigned int event)
{
    if (!st->trace.empty()) st->trace += ',';
    st->trace += std::to_string(event);
}

std::string header(TSGetHeaderFn get, TSFilterContext* ctx, const char* name)
{
    char buf[4096];
    unsigned int err = 0;
    int n = get(ctx, name, buf, sizeof buf, &err);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string serverVariable(TSFilterContext* ctx, const char* name)
{
    char buf[512];
    unsigned int size = sizeof buf;
    unsigned int err = 0;
    if (!ctx->GetServerVariable(ctx, name, buf, &size, &err)) return "<error " + std::to_string(err) + ">";
    return buf;
}

unsigned int respond(TSFilterContext* ctx, unsigned int status, const std::string& body,
                     const std::string& extraHeaders = "")
{
    std::string headers =
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n";
    TSResponseHeaders rh = {status, nullptr, headers.c_str()};
    unsigned int err = 0;
    if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
    if (!body.empty() && !ctx->WriteClient(ctx, body.data(), static_cast<unsigned int>(body.size()), 0, &err))
        return TS_REQ_ERROR;
    return TS_REQ_HANDLED;
}

long queryNumber(const std::string& url, const char* key, long dflt)
{
    size_t q = url.find('?');
    if (q == std::string::npos) return dflt;
    std::string k = std::string(key) + "=";
    size_t at = url.find(k, q);
    if (at == std::string::npos) return dflt;
    return std::strtol(url.c_str() + at + k.size(), nullptr, 10);
}

void applyChange(TSFilterRawRequest* raw, TSFilterContext* ctx, const std::string& change, bool add)
{
    size_t eq = change.find('=');
    if (eq == std::string::npos) return;
    std::string name = change.substr(0, eq), value = change.substr(eq + 1);
    unsigned int err = 0;
    if (add)
        raw->AddHeader(ctx, name.c_str(), value.c_str(), &err);
    else
        raw->SetHeader(ctx, name.c_str(), value.c_str(), &err);
}

unsigned int onRaw(TSFilterContext* ctx, TSFilterRawRequest* raw)
{
    auto* st = new EchoState;
    ctx->privateContext = st;
    record(st, TS_NOTIFY_RAW_REQUEST);
    st->traceId = header(raw->GetHeader, ctx, "X-Trace-Id");
    st->mark = !header(raw->GetHeader, ctx, "X-Echo-Mark").empty();
    std::string set = header(raw->GetHeader, ctx, "X-Set-Header");
    if (!set.empty()) applyChange(raw, ctx, set, false);
    std::string add = header(raw->GetHeader, ctx, "X-Add-Header");
    if (!add.empty()) applyChange(raw, ctx, add, true);
    std::string rm = header(raw->GetHeader, ctx, "X-Remove-Header");
    if (!rm.empty()) {
        unsigned int err = 0;
        raw->SetHeader(ctx, rm.c_str(), "", &err);
    }
    return TS_EVENT_HANDLED;
}

unsigned int onParsed(TSFilterContext* ctx, TSFilterParsedRequest* parsed)
{
    auto* st = static_cast<EchoState*>(ctx->privateContext);
    if (st) record(st, TS_NOTIFY_PARSED_REQUEST);
    TSFilterRequest req;
    unsigned int err = 0;
    if (!ctx->GetRequest(ctx, &req, &err)) return TS_REQ_ERROR;
    std::string url = req.URL;
    std::string path = url.substr(0, url.find('?'));
    if (path.rfind("/echo/", 0) != 0) return TS_REQ_NOT_HANDLED;
    std::string what = path.substr(6);

    if (what == "headers") {
        char* text = nullptr;
        int n = parsed->GetAllHeaders(ctx, &text, &err);
        return respond(ctx, 200, n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string());
    }
    if (what == "list") {
        // Each text is read as far as its terminator, so one that is not
        // ended where its length says shows.
        auto text = [](const char* p, unsigned int len) {
            std::string t = p ? p : "(null)";
            return t.size() == len ? t : t + " (length " + std::to_string(len) + ")";
        };
        const TSHeaderField* fields = nullptr;
        unsigned int count = 0;
        if (!ctx->GetHeaderList(ctx, &fields, &count, &err)) return TS_REQ_ERROR;
        std::string out;
        for (unsigned int i = 0; i < count; ++i)
            out += text(fields[i].name, fields[i].nameLen) + ": " + text(fields[i].value, fields[i].valueLen) + "\n";
        TSRequestVariables v;
        std::memset(&v, 0, sizeof v);
        v.size = sizeof v;
        if (!ctx->GetRequestVariables(ctx, &v, &err)) return TS_REQ_ERROR;
        out += "SERVER_NAME=" + text(v.serverName, v.serverNameLen) +
            "\nSERVER_PORT=" + text(v.serverPort, v.serverPortLen) +
            "\nREQUEST_METHOD=" + text(v.requestMethod, v.requestMethodLen) + "\n";
        return respond(ctx, 200, out);
    }
    if (what == "header") {
        size_t q = url.find('?');
        std::string name = q == std::string::npos ? "" : url.substr(q + 1);
        return respond(ctx, 200, header(parsed->GetHeader, ctx, name.c_str()));
    }
    if (what == "body") {
        char* body = nullptr;
        int n = ctx->GetRequestContents(ctx, &body, &err);
        if (n < 0 || err) return TS_REQ_ERROR;
        // A second call must give the whole body again.
        char* again = nullptr;
        int n2 = ctx->GetRequestContents(ctx, &again, &err);
        if (n2 != n || again != body || req.contentReadLen != static_cast<unsigned int>(n)) return TS_REQ_ERROR;
        return respond(ctx, 200, std::string(body, static_cast<size_t>(n)),
                       "X-Body-Length: " + std::to_string(n) + "\r\n");
    }
    if (what == "vars") {
        static const char* kNames[] = {"SERVER_NAME",     "SERVER_PORT",    "REMOTE_ADDR", "REMOTE_HOST",
                                       "HTTPS",           "REQUEST_METHOD", "AUTH_TYPE",   "REMOTE_USER",
                                       "SERVER_PROTOCOL", "QUERY_STRING",   "URL",         "NO_SUCH_VARIABLE"};
        std::string out;
        for (const char* n : kNames) out += std::string(n) + "=" + serverVariable(ctx, n) + "\n";
        // Too small a buffer: refused, and the needed size is reported.
        char tiny[2];
        unsigned int size = sizeof tiny;
        int okTiny = ctx->GetServerVariable(ctx, "REQUEST_METHOD", tiny, &size, &err);
        out += "TINY=" + std::to_string(okTiny) + "," + std::to_string(err) + "," + std::to_string(size) + "\n";
        return respond(ctx, 200, out);
    }
    if (what == "request") {
        std::string out = std::string("method=") + req.method + "\nurl=" + req.URL + "\nversion=" + req.version +
            "\nclientCertLen=" + std::to_string(req.clientCertLen) + "\n";
        // The URL buffer is the filter's to change during the event.
        char* qm = std::strchr(req.URL, '?');
        if (qm) {
            *qm = '\0';
            out += std::string("path=") + req.URL + "\n";
            *qm = '?';
        }
        return respond(ctx, 200, out);
    }
    if (what.rfind("status/", 0) == 0) {
        unsigned int code = static_cast<unsigned int>(std::strtoul(what.c_str() + 7, nullptr, 10));
        if (code == 204 || code == 304) return respond(ctx, code, "");
        return respond(ctx, code, "status " + std::to_string(code) + "\n");
    }
    if (what == "chunked") {
        TSResponseHeaders rh = {200, nullptr, "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        const char* pieces[] = {"6\r\nhello \r\n", "5\r\nworld\r\n", "0\r\n\r\n"};
        for (const char* p : pieces)
            if (!ctx->WriteClient(ctx, p, static_cast<unsigned int>(std::strlen(p)), 0, &err)) return TS_REQ_ERROR;
        return TS_REQ_HANDLED;
    }
    if (what == "large") {
        long n = queryNumber(url, "n", 0);
        if (n < 0 || n > (64L << 20)) return TS_REQ_ERROR;
        std::string headers = "Content-Length: " + std::to_string(n) + "\r\n";
        TSResponseHeaders rh = {200, nullptr, headers.c_str()};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        std::string piece(10000, 'x');
        for (long sent = 0; sent < n;) {
            unsigned int len = static_cast<unsigned int>(std::min<long>(10000, n - sent));
            if (!ctx->WriteClient(ctx, piece.data(), len, 0, &err)) return TS_REQ_ERROR;
            sent += len;
        }
        return TS_REQ_HANDLED;
    }
    if (what == "stream") {
        long n = queryNumber(url, "n", 0);
        if (n < 0 || n > (64L << 20)) return TS_REQ_ERROR;
        TSResponseHeaders rh = {200, nullptr, "Content-Type: text/plain\r\n"};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        std::string piece(1000, 's');
        for (long sent = 0; sent < n;) {
            unsigned int len = static_cast<unsigned int>(std::min<long>(1000, n - sent));
            if (!ctx->WriteClient(ctx, piece.data(), len, 0, &err)) return TS_REQ_ERROR;
            sent += len;
        }
        return queryNumber(url, "fail", 0) ? TS_REQ_ERROR : TS_REQ_HANDLED;
    }
    if (what == "slow") {
        long ms = queryNumber(url, "ms", 100);
        if (ms < 0) ms = 0;
        if (ms > 5000) ms = 5000;
        // On the host's fibers the sleep goes to a helper thread.
        if (gHost != nullptr)
            gHost->RunBlocking(
                [](void* a) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<long*>(a)));
                    return 0;
                },
                &ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return respond(ctx, 200, "slow\n");
    }
    if (what == "raw") {
        static const char kRaw[] = "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\n\r\nraw";
        if (!ctx->WriteClient(ctx, kRaw, sizeof kRaw - 1, 0, &err)) return TS_REQ_ERROR;
        return TS_REQ_HANDLED;
    }
    if (what == "error") return TS_REQ_ERROR;
    if (what == "error-after") {
        TSResponseHeaders rh = {200, nullptr, "Content-Length: 100\r\n"};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        ctx->WriteClient(ctx, "0123456789", 10, 0, &err);
        return TS_REQ_ERROR;
    }
    if (what == "overrun") {
        TSResponseHeaders rh = {200, nullptr, "Content-Length: 5\r\n"};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        ctx->WriteClient(ctx, "0123456789", 10, 0, &err);
        return TS_REQ_HANDLED;
    }
    if (what == "nothing") return TS_REQ_HANDLED;
    if (what == "badheader") {
        TSResponseHeaders rh = {200, nullptr, "X-Bad: a\rSet-Cookie: injected=1\r\n"};
        if (!ctx->ServerSupport(ctx, TS_REQ_SEND_RESPONSE_HEADER, &rh, 0, 0, &err)) return TS_REQ_ERROR;
        return TS_REQ_HANDLED;
    }
    if (what == "events") {
        size_t at = url.find("id=");
        std::string id = at == std::string::npos ? "" : url.substr(at + 3);
        std::string trace;
        {
            std::lock_guard<std::mutex> lk(gTraceMutex);
            auto it = gTraces.find(id);
            if (it != gTraces.end()) trace = it->second;
        }
        return respond(ctx, trace.empty() ? 404 : 200, trace);
    }
    return TS_REQ_NOT_HANDLED;
}

unsigned int onMapUrl(TSFilterContext* ctx, TSFilterMapURL* map)
{
    auto* st = static_cast<EchoState*>(ctx->privateContext);
    if (st) record(st, TS_NOTIFY_MAP_URL);
    std::string p = map->physicalPath;
    std::string rewritten;
    if (p.rfind("/mapped/", 0) == 0)
        rewritten = p.substr(7);
    else if (p == "/mapescape")
        rewritten = "/../outside.txt";
    if (!rewritten.empty() && rewritten.size() < map->physicalPathSize)
        std::memcpy(map->physicalPath, rewritten.c_str(), rewritten.size() + 1);
    return TS_EVENT_HANDLED;
}

unsigned int onResponse(TSFilterContext* ctx, TSFilterResponse* resp)
{
    auto* st = static_cast<EchoState*>(ctx->privateContext);
    if (!st) return TS_EVENT_HANDLED;
    record(st, TS_NOTIFY_RESPONSE);
    if (st->mark) {
        unsigned int err = 0;
        resp->SetHeader(ctx, "X-Echo-Response", "seen", &err);
        std::string type = header(resp->GetHeader, ctx, "Content-Type");
        resp->AddHeader(ctx, "X-Echo-Status", std::to_string(resp->responseCode).c_str(), &err);
        if (!type.empty()) resp->AddHeader(ctx, "X-Echo-Saw-Type", type.c_str(), &err);
    }
    return TS_EVENT_HANDLED;
}

unsigned int onEnd(TSFilterContext* ctx)
{
    auto* st = static_cast<EchoState*>(ctx->privateContext);
    if (!st) return TS_EVENT_HANDLED;
    record(st, TS_NOTIFY_END_REQUEST);
    if (!st->traceId.empty()) {
        std::lock_guard<std::mutex> lk(gTraceMutex);
        if (gTraces.size() > 1000) gTraces.clear();
        gTraces[st->traceId] = st->trace;
    }
    delete st;
    ctx->privateContext = nullptr;
    return TS_EVENT_HANDLED;
}

}  // namespace

ECHO_EXPORT unsigned int FilterInit(TSFilterInitData* init)
{
    const char* fail = std::getenv("TUNDRA_ECHO_FAIL_INIT");
    if (fail && std::strcmp(fail, "1") == 0) {
        std::printf("echo filter: refusing to initialise\n");
        return TS_REQ_ERROR;
    }
    // TUNDRA_ECHO_TSAPI_VERSION=2 plays a filter built before the host
    // service (its initFlags then carry a stray bit that must not count);
    // TUNDRA_ECHO_FIBER_SAFE=0 one that does not declare itself fiber-safe,
    // TUNDRA_ECHO_CLOSE_NOTIFY=0 one that does not report its closes.
    const char* version = std::getenv("TUNDRA_ECHO_TSAPI_VERSION");
    const char* safe = std::getenv("TUNDRA_ECHO_FIBER_SAFE");
    if (version && std::strcmp(version, "2") == 0) {
        init->appFilterVersion = 2;
        init->initFlags = TS_INIT_FIBER_SAFE;
    } else {
        init->appFilterVersion = TS_FILTER_VERSION;
        if (init->serverFilterVersion >= TS_FILTER_VERSION_HOST_SERVICE) {
            gHost = reinterpret_cast<TSFilterInitData3*>(init)->hostService;
            if (!(safe && std::strcmp(safe, "0") == 0)) init->initFlags |= TS_INIT_FIBER_SAFE;
            // It waits on no descriptor, so it never closes one unseen.
            const char* notify = std::getenv("TUNDRA_ECHO_CLOSE_NOTIFY");
            if (!(notify && std::strcmp(notify, "0") == 0)) init->initFlags |= TS_INIT_FD_CLOSE_NOTIFY;
        }
    }
    init->eventFlags = TS_NOTIFY_RAW_REQUEST | TS_NOTIFY_PARSED_REQUEST | TS_NOTIFY_MAP_URL | TS_NOTIFY_RESPONSE |
        TS_NOTIFY_END_REQUEST;
    std::snprintf(init->filterDesc, sizeof init->filterDesc, "tundra echo test filter");
    return TS_EVENT_HANDLED;
}

ECHO_EXPORT unsigned int HttpFilterProc(TSFilterContext* ctx, unsigned int eventType, void* eventData)
{
    try {
        switch (eventType) {
        case TS_NOTIFY_RAW_REQUEST:
            return onRaw(ctx, static_cast<TSFilterRawRequest*>(eventData));
        case TS_NOTIFY_PARSED_REQUEST:
            return onParsed(ctx, static_cast<TSFilterParsedRequest*>(eventData));
        case TS_NOTIFY_MAP_URL:
            return onMapUrl(ctx, static_cast<TSFilterMapURL*>(eventData));
        case TS_NOTIFY_RESPONSE:
            return onResponse(ctx, static_cast<TSFilterResponse*>(eventData));
        case TS_NOTIFY_END_REQUEST:
            return onEnd(ctx);
        default:
            return TS_REQ_NOT_HANDLED;
        }
    } catch (...) {
        return TS_REQ_ERROR;
    }
}

ECHO_EXPORT unsigned int TerminateFilter(unsigned int)
{
    const char* path = std::getenv("TUNDRA_ECHO_TERMINATE_FILE");
    if (path && *path) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fputs("terminated\n", f);
            std::fclose(f);
        }
    }
    return TS_EVENT_HANDLED;
}
