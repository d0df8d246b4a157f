/*
 * Turns statuses, file names, times and untrusted text into the strings a web server sends or
 * logs, and writes the access log. The text helpers keep no shared state; the cached date and the
 * log line buffer belong to each thread. The log is shared through one atomic descriptor, where -1
 * means off: opening publishes it, writers load it once per line, reopening swaps the file behind
 * the same number, and closing puts -1 back. Opening belongs to start-up, before request threads
 * run.
 */
#include "tundra_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tundra {

const char* utilReasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

// Looks up the part after the last dot, ignoring ASCII case; whatever is not in the table becomes
// application/octet-stream.
const char* utilContentType(std::string_view path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and
    // the slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string_view ext = path.substr(dot + 1);
    char low[8];
    // At most 7 characters fit the check, and the longest table entry, "woff2", has 5, so a longer
    // extension could not match anyway.
    if (ext.size() >= sizeof low) return "application/octet-stream";
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        // Setting bit 0x20 lowers an ASCII letter: 'P' (0x50) becomes 'p' (0x70). Other bytes stay
        // as they are.
        low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    }
    std::string_view e(low, ext.size());
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},       {"txt", "text/plain"},
        {"css", "text/css"},          {"js", "text/javascript"},  {"mjs", "text/javascript"},
        {"json", "application/json"}, {"xml", "application/xml"}, {"csv", "text/csv"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},
        {"webp", "image/webp"},       {"pdf", "application/pdf"}, {"wasm", "application/wasm"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},    {"zip", "application/zip"},
        {"gz", "application/gzip"},   {"mp4", "video/mp4"},       {"mp3", "audio/mpeg"},
    };
    for (const auto& t : kTypes)
        if (e == t.ext) return t.type;
    return "application/octet-stream";
}

// The text takes 29 characters and the NUL. The day and month names come from the process's time
// locale, so the English names HTTP needs depend on the C locale.
void utilFormatHttpDate(time_t t, char* out, size_t size)
{
    struct tm tmv;
    gmtime_r(&t, &tmv);
    std::strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
}

// The view points into this thread's buffer, which a later call on the same thread may overwrite;
// copy the text to keep it longer.
std::string_view utilHttpDate()
{
    thread_local time_t cached = 0;
    thread_local char buf[40];
    thread_local size_t len = 0;
    time_t now = std::time(nullptr);
    // Testing for a difference, not for a later time, also renews the text after the clock was set
    // back.
    if (now != cached) {
        utilFormatHttpDate(now, buf, sizeof buf);
        len = std::strlen(buf);
        cached = now;
    }
    return {buf, len};
}

// A quote becomes \x22 and a backslash \x5c, so an escape in the log cannot be confused with the
// same characters in the input. UTF-8 is escaped byte by byte: C3 A9 gives \xc3\xa9.
void utilAppendEscaped(std::string& out, std::string_view s)
{
    static const char kHex[] = "0123456789abcdef";
    // The bytes must be unsigned: as a signed char, 0xC3 would be negative and index kHex out of
    // range.
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 4);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

int64_t utilMonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that it runs in 64 bits. 12 s and 345678901 ns
    // give 12345; the fraction of a millisecond is cut off.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
std::atomic<int> gAccessFd {-1};
std::string gAccessPath;  // written at start-up, before any request thread
}  // namespace

// The path is stored before the descriptor is published, because accessLogReopen takes a valid
// descriptor to mean that the path is set. A failed open changes neither.
bool accessLogOpen(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    gAccessPath = path;
    gAccessFd.store(fd);
    return true;
}

bool accessLogReopen()
{
    int fd = gAccessFd.load();
    // With the log off there is nothing to reopen, which counts as success.
    if (fd < 0) return true;
    // The new file is opened under a second number first, so a failure here leaves the current
    // descriptor untouched.
    int nfd = ::open(gAccessPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (nfd < 0) return false;
    // The descriptor number stays: a request thread writes each line with
    // one write() to it, which lands whole in the old file or the new one,
    // and never on a descriptor that was closed and reused.
    bool ok = ::dup3(nfd, fd, O_CLOEXEC) >= 0;
    ::close(nfd);
    return ok;
}

bool accessLogEnabled() { return gAccessFd.load(std::memory_order_relaxed) >= 0; }

// Builds a line such as: host - - [06/Nov/1994:08:49:37 +0000] "GET / HTTP/1.1" 200 512 "-" "-".
// Text that comes from the request is escaped; a status or byte count of 0 and an empty referer or
// user agent appear as a dash.
void accessLogWrite(const AccessLogEntry& e)
{
    int fd = gAccessFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    try {
        // The string keeps its capacity between requests, so a thread allocates again only for a
        // line longer than its earlier ones.
        thread_local std::string line;
        line.clear();
        utilAppendEscaped(line, e.remoteAddr);
        // The two dashes fill the identity and user fields of the format, for which the entry has
        // no values.
        line += " - - [";
        char tbuf[64];
        time_t now = std::time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        std::strftime(tbuf, sizeof tbuf, "%d/%b/%Y:%H:%M:%S %z", &tmv);
        line += tbuf;
        line += "] \"";
        utilAppendEscaped(line, e.requestLine);
        line += "\" ";
        char num[48];
        if (e.status > 0)
            std::snprintf(num, sizeof num, "%d ", e.status);
        else
            std::snprintf(num, sizeof num, "- ");
        line += num;
        if (e.bytes > 0)
            std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(e.bytes));
        else
            std::snprintf(num, sizeof num, "-");
        line += num;
        line += " \"";
        if (e.referer.empty())
            line += '-';
        else
            utilAppendEscaped(line, e.referer);
        line += "\" \"";
        if (e.userAgent.empty())
            line += '-';
        else
            utilAppendEscaped(line, e.userAgent);
        line += "\"\n";
        // One write per line on an O_APPEND descriptor: lines of concurrent
        // requests never interleave.
        ssize_t w = ::write(fd, line.data(), line.size());
        (void)w;
    } catch (...) {
        // Out of memory: the line is lost, the request is not.
    }
}

void accessLogClose()
{
    // The exchange hands the descriptor to one caller only, so a second close finds -1 and does
    // nothing.
    int fd = gAccessFd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

}  // namespace tundra
