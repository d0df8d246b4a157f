// tundra_util: small helpers of the tundra web server: status texts,
// content types, the Date header, log escaping and the access log.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tundra {

// Standard reason phrase of an HTTP status ("Unknown" when none).
const char* utilReasonPhrase(int status);

// Content type for a file name, by its extension.
const char* utilContentType(std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT" for now; cached per second and thread.
std::string_view utilHttpDate();
// The same format for any time into out (at least 30 bytes).
void utilFormatHttpDate(time_t t, char* out, size_t size);

// Appends s to out with '"', '\\', control characters and bytes >= 0x7f
// written as \xHH, so logged text can neither forge lines nor fields.
void utilAppendEscaped(std::string& out, std::string_view s);

// Monotonic seconds (for time-outs) and milliseconds.
int64_t utilMonoMs();

// Access log: one line per request in the combined log format.
struct AccessLogEntry {
    std::string_view remoteAddr;
    std::string_view requestLine;  // "-" when there was none
    int status = 0;
    uint64_t bytes = 0;  // body bytes sent
    std::string_view referer;
    std::string_view userAgent;
};

// Opens (appends to) the access log; false when it cannot be opened.
bool accessLogOpen(const std::string& path);
bool accessLogEnabled();
void accessLogWrite(const AccessLogEntry& e);
void accessLogClose();
// Opens the access log's file again by name (after it was moved away) in
// place of the old one; lines being written go whole to one or the other.
// false, the old file kept, when it cannot be opened.
bool accessLogReopen();

}  // namespace tundra
