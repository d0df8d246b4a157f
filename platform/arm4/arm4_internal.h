// arm4_internal: what the agent's sources share: the line writer, JSON
// text escaping and the layout of the agent's own correlators.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "arm4.h"

namespace arm4 {

// The agent's correlator: length (2 bytes, big-endian), layout version,
// flags, a 16-byte trace ID shared by a whole chain of transactions, the
// 8-byte ID of this transaction and the 8-byte ID of its parent (zero for
// a root).
constexpr size_t kCorrLength = 36;
constexpr uint8_t kCorrVersion = 1;
constexpr size_t kCorrTraceOffset = 4;
constexpr size_t kCorrSpanOffset = 20;
constexpr size_t kCorrParentOffset = 28;
// The smallest length a correlator of any agent can state (length field,
// format and flags).
constexpr size_t kCorrMinLength = 4;

// Writes text at out as the inside of a JSON string: quotes, backslashes
// and control characters escaped, valid UTF-8 kept, any other byte
// written as the code point of the same value.  out must have room for
// six bytes per byte of text; returns the end of what was written.
char* jsonEscapeTo(char* out, std::string_view text);
// The same, appended to a string.
void jsonEscape(std::string& out, std::string_view text);
// Writes bytes at out as upper-case hexadecimal text (two per byte);
// returns the end.
char* hexTo(char* out, const uint8_t* bytes, size_t n);

// The line writer.  Lines go to a buffer that a writer thread hands to the
// file named by ARM4_FILE_ENV; a request thread only copies its line.  When
// the buffer holds more than its limit, lines are dropped and counted (the
// count is written as its own line later).
bool writerEnabled();
void writerPut(std::string_view line);  // line with its trailing newline
// Waits, at most timeoutMs, until every line put before the call is in
// the file.  true when it got there.
bool writerFlush(int timeoutMs);

}  // namespace arm4
