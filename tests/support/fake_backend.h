// fake_backend: an HTTP/1.1 back-end server for tests, listening on
// 127.0.0.1 (port 0 by default) with a thread per connection.
//
// Modes:
//  - Autonomous: answers every request itself, steered by request headers
//    "X-Fake-<Key>: value" or query parameters "<key>=value":
//      status=N     status code (default 200)
//      delay=MS     wait before answering
//      body=N       response body of N pattern bytes (default: echo the
//                   request body)
//      chunked=1    send the body with chunked coding (chunksize=N pieces)
//      nolength=1   no Content-Length: the body ends when the connection
//                   closes
//      close=1      "Connection: close" and close after the response
//      reset=1      reset the connection instead of answering
//      truncate=N   declare the full length but send only N body bytes,
//                   then close
//      continue=S   answer "Expect: 100-continue" with status S instead of
//                   100 ("none": send nothing and wait for the body)
//    Every response carries "X-Fake-Server: <name>" and the configured
//    extra headers (addResponseHeader).
//  - Scripted: plays raw byte steps in order (for malformed answers).
//  - Silent: accepts, reads and never answers.
// In every mode each received request is recorded: its raw bytes, method,
// URI, headers and (de-chunked) body.  Waits take a time-out and return
// whether the condition was met; tests must check the result.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvidtest {

struct RecordedRequest {
    std::string raw;  // bytes of the request as received (head and body)
    std::string method;
    std::string uri;
    std::string protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // the body, chunked coding removed
    bool chunked = false;   // the body came with chunked coding
    bool complete = false;  // head and body were received completely
    size_t connection = 0;  // 1-based number of the connection it came on

    // First value of the header (case-insensitive), or "" if absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
};

class FakeBackend {
public:
    enum class Mode {
        Autonomous,
        Scripted,
        Silent
    };

    struct Step {
        enum class Trigger {
            AfterRequest,  // once the next request (head and body) arrived
            AfterHead,     // once the next request's head arrived
            Immediately    // at once
        };
        Trigger trigger = Trigger::AfterRequest;
        std::string bytes;  // sent as they stand
        int delayMs = 0;    // wait before sending
        bool closeAfter = false;
        bool reset = false;  // close with a reset instead (after the bytes)
    };
    static Step reply(std::string bytes, bool closeAfter = false);
    static Step afterHead(std::string bytes);
    static Step now(std::string bytes, bool closeAfter = false);

    explicit FakeBackend(std::string name = "fake");
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Listens on 127.0.0.1:port (0 = any free port); false on failure.
    [[nodiscard]] bool start(int port = 0);
    // Closes the listener and every connection and joins the threads.
    void stop();
    // Starts again on the port used before.
    [[nodiscard]] bool restart();
    bool running() const { return running_.load(); }
    int port() const { return port_; }
    const std::string& name() const { return name_; }

    void setMode(Mode mode);
    void addResponseHeader(std::string name, std::string value);
    void clearResponseHeaders();
    // Appends steps for scripted mode; steps are consumed in order across
    // connections.
    void script(std::vector<Step> steps);

    size_t acceptedConnections() const { return accepted_.load(); }
    size_t closedConnections() const { return closed_.load(); }
    size_t requestCount() const;
    std::vector<RecordedRequest> requests() const;
    RecordedRequest request(size_t index) const;  // empty record if absent

    [[nodiscard]] bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    [[nodiscard]] bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;
    [[nodiscard]] bool waitForClosedConnections(size_t n, std::chrono::milliseconds timeout) const;

    // A blocking socket connected to the back end, or -1.
    int connectClient() const;

    // The deterministic body bytes used for body=N.
    static char patternByte(size_t index) { return static_cast<char>('a' + index % 26); }
    static std::string patternBody(size_t n, size_t offset = 0);

private:
    struct Conn;
    void acceptLoop();
    void serve(std::shared_ptr<Conn> conn);
    void serveAutonomous(Conn& c);
    void serveScripted(Conn& c);
    void serveSilent(Conn& c);
    bool readMore(Conn& c);
    bool readHead(Conn& c, RecordedRequest& req);
    bool readBody(Conn& c, RecordedRequest& req);
    void record(RecordedRequest req);
    bool nextStep(Step* step);
    bool sendAll(Conn& c, std::string_view bytes);
    bool sendPattern(Conn& c, size_t n);
    void sleepMs(int ms);

    std::string name_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> running_ {false};
    std::atomic<bool> stopping_ {false};
    std::atomic<Mode> mode_ {Mode::Autonomous};
    std::atomic<size_t> accepted_ {0};
    std::atomic<size_t> closed_ {0};
    std::thread acceptThread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::pair<std::string, std::string>> extraHeaders_;
    std::deque<Step> steps_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> connThreads_;
};

}  // namespace corvidtest
