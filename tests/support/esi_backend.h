// esi_backend: an HTTP/1.1 application server for the ESI end-to-end tests
// and benchmarks, listening on 127.0.0.1 (port 0), a thread per keep-alive
// connection.  Pages are served by request target ("/p?x=1"), falling back
// to the path alone; an unknown target answers 404.  It counts the
// requests each target received and records every request's head.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvidtest {

struct EsiBackendPage {
    enum class Fault {
        None,
        Truncate,  // declare the full length, send half of the body, close
        Reset      // reset the connection instead of answering
    };
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
    bool chunked = false;                                      // chunked coding instead of Content-Length
    Fault fault = Fault::None;
};

// Two dates a day apart, for Last-Modified and If-Modified-Since.
inline constexpr const char* kEsiDay0 = "Sun, 06 Nov 1994 08:49:37 GMT";
inline constexpr const char* kEsiDay1 = "Mon, 07 Nov 1994 08:49:37 GMT";

// A page with a Surrogate-Control header (none when `control` is empty)
// and the given headers besides.
EsiBackendPage esiPage(std::string body, std::string control = "content=\"ESI/1.0\", cacheid=\"URL\"",
                       std::vector<std::pair<std::string, std::string>> headers = {});

struct EsiBackendRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;  // "" when absent
    bool has(const std::string& name) const;
};

class EsiBackend {
public:
    EsiBackend() = default;
    ~EsiBackend();
    EsiBackend(const EsiBackend&) = delete;
    EsiBackend& operator=(const EsiBackend&) = delete;

    [[nodiscard]] bool start();
    void stop();
    int port() const { return port_; }

    void serve(const std::string& target, EsiBackendPage page);
    int hits(const std::string& target) const;
    std::vector<EsiBackendRequest> requests() const;
    size_t acceptedConnections() const { return accepted_.load(); }
    void clearCounts();
    // Hands every connection whose request is "POST <path>" to `handler`
    // once its head is read (with the bytes read past it); the handler
    // serves it on the connection's thread and returns when it ends.
    using TakeOver = std::function<void(int fd, const EsiBackendRequest& req, std::string leftover)>;
    void takeOver(std::string path, TakeOver handler);

private:
    void acceptLoop();
    void serveConnection(int fd);
    bool answer(int fd, const EsiBackendRequest& req, bool* keepAlive);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ {false};
    std::atomic<size_t> accepted_ {0};
    std::thread acceptThread_;
    mutable std::mutex mu_;  // guards everything below
    std::map<std::string, EsiBackendPage> pages_;
    std::map<std::string, int> hits_;
    std::vector<EsiBackendRequest> requests_;
    std::string takeOverPath_;
    TakeOver takeOver_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

}  // namespace corvidtest
