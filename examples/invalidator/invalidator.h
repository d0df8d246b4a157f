// invalidator: the application side of the cache-invalidation protocol,
// as a library that an application server (or a test) embeds.
//
// A plug-in opens one long-lived "POST /_VerdigrisEsi/esiInvalidator"
// with a chunked body on each application server.  The server answers
// 200 with a chunked body and then pushes binary messages (big-endian
// ints, shorts and strings) as chunks; the plug-in's replies come back as
// chunks of the request body.  InvalidatorHub keeps those connections:
// adopt() takes one over once its request head has been read, push()
// sends a message to every connected plug-in, replies() gives the decoded
// reply bytes of one connection.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cvinv {

inline constexpr const char* kInvalidatorPath = "/_VerdigrisEsi/esiInvalidator";

// Wire encoding.
std::string encodeInt(int32_t v);
std::string encodeShort(int16_t v);
std::string encodeString(const std::string& s);  // short length, then the bytes
// Messages.
std::string msgGetPid();
std::string msgStatistics(int32_t gatherWhat);
std::string msgResetCounters();
std::string msgInvalidateAll();
std::string msgInvalidateId(const std::string& depid);

// Big-endian readers over reply bytes: each advances *pos; false when the
// bytes run out.
bool decodeInt(const std::string& bytes, size_t* pos, int32_t* v);
bool decodeString(const std::string& bytes, size_t* pos, std::string* s);

// A statistics reply read back: counters by code, and the cache IDs listed.
struct Statistics {
    std::vector<std::pair<int32_t, int32_t>> counters;
    std::vector<std::string> ids;
};
// Parses one statistics record at *pos; false when it is incomplete or
// malformed.
bool decodeStatistics(const std::string& bytes, size_t* pos, Statistics* out);

class InvalidatorHub {
public:
    InvalidatorHub() = default;
    ~InvalidatorHub();
    InvalidatorHub(const InvalidatorHub&) = delete;
    InvalidatorHub& operator=(const InvalidatorHub&) = delete;

    // Serves one connection whose POST head has been read (`leftover`:
    // bytes read past the head) on the calling thread until the plug-in
    // or close() ends it: answers 200 with a chunked body, then decodes
    // the replies.  With `readReplies` false it never reads again (an
    // invalidator that stops reading).
    void adopt(int fd, std::string leftover, bool readReplies = true);

    // Sends a message to every open connection; the number reached.
    size_t push(const std::string& message);
    // Open connections now, and all that were ever adopted.
    size_t open() const;
    size_t adopted() const;
    [[nodiscard]] bool waitOpen(size_t n, std::chrono::milliseconds timeout) const;
    // Decoded reply bytes of the index-th adopted connection.
    std::string replies(size_t index) const;
    [[nodiscard]] bool waitReplies(size_t index, size_t bytes, std::chrono::milliseconds timeout) const;
    // Ends every open connection.
    void close();

private:
    struct Conn {
        int fd = -1;
        bool open = true;
        std::string replies;
        std::mutex sendMu;  // one chunk at a time
    };
    mutable std::mutex mu_;  // guards conns_ and each Conn's open and replies
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace cvinv
