// tundra_conn: a client connection and the request it is working on.
//
// Ownership: a connection belongs either to its event loop (while it waits
// for or reads a request) or to one worker (while a request is processed
// and answered); `mu` is held by whichever works on it.  The socket is
// registered edge-triggered once: an event raises `pendingEvent`, and the
// loop handles it only if it gets the lock; otherwise the holder sees the
// flag when it lets go (see connServicePending).  The loop never blocks
// on a connection's lock.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tsapi/tsapi.h"
#include "tundra_http.h"

typedef struct ssl_st SSL;

namespace tundra {

struct Fiber;
struct Loop;
struct Server;

// What an epoll event's data pointer refers to.
enum class PollKind : int {
    Conn,
    Listener,
    Wake,
    FdWait  // a descriptor a fiber waits on (tundra_fiber.h)
};

struct Pollable {
    PollKind kind;
};

enum class Phase : int {
    Handshake,       // TLS handshake in progress
    ReadHead,        // waiting for / reading a header block
    ReadBodyLength,  // reading a body of known length
    ReadBodyChunked,
    AtWorker,  // a worker processes the request
    Drain,     // error sent, discarding input until EOF or time-out
    Dead,      // closed; the loop frees it
};

struct RequestState;

// What the connections of one event loop take while they read or run a
// request and give back when they go idle: input buffers of kBlock bytes
// and request states (reset, keeping their strings' small capacities).  At
// most kKeep of each stay free; more go back to malloc.  `mu` guards both
// lists; it is taken by the loop and by the workers running the loop's
// requests, only for a push or pop.  With fibers only the loop's own
// thread uses them (loopOnly, set by the loop before it runs), and `mu` is
// not taken.
struct ConnPools {
    static constexpr size_t kBlock = 16384;
    static constexpr size_t kKeep = 64;
    std::mutex mu;
    bool loopOnly = false;
    std::vector<char*> buffers;
    std::vector<RequestState*> requests;

    ConnPools() = default;
    ConnPools(const ConnPools&) = delete;
    ConnPools& operator=(const ConnPools&) = delete;
    ~ConnPools();
    char* takeBuffer();  // a block of kBlock bytes; throws bad_alloc
    void giveBuffer(char* b);
    RequestState* takeRequest();  // a reset state; throws bad_alloc
    void giveRequest(RequestState* r);
};

// Input buffer: bytes received and not yet consumed, [start, end).  Empty
// between requests: its block comes from `pool` when bytes arrive.
struct InBuffer {
    ConnPools* pool = nullptr;
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t start = 0;
    size_t end = 0;

    size_t size() const { return end - start; }
    const char* begin() const { return data.get() + start; }
    void consume(size_t n);
    // Makes room for at least `want` more bytes without growing beyond
    // `limit` in total; returns the free space (0 when full).
    size_t reserve(size_t want, size_t limit);
    char* tail() { return data.get() + end; }
    void release();
    // Gives the block back when nothing is buffered.
    void releaseIfEmpty()
    {
        if (start == end && data) release();
    }
};

// A response header: views into the filter's memory for the call that
// sends the head, or into RequestState::owned for what the host or the
// response event adds.  Only read while the head is being produced.
struct RespHeader {
    std::string_view name;
    std::string_view value;
    HttpRespName kind = HttpRespName::Other;  // set by responseHead as it frames the answer
};

// Everything of the request being processed; reset between requests.
struct RequestState {
    std::string head;  // copy of the header block; head views point here
    HttpHead h;
    std::vector<HttpField> fields;  // current request headers (filters may change)
    std::deque<std::string> owned;  // storage of changed header names/values (request and response)
    std::string body;
    uint64_t bodyHave = 0;
    ChunkDecoder chunk;
    bool continueSent = false;
    // Terminated texts for the request record: a literal for the usual
    // methods and versions, else a copy in methodCopy / versionCopy.
    std::string_view method;
    std::string_view version;
    std::string methodCopy;
    std::string versionCopy;
    bool isHead = false;
    std::string url;         // writable copy of the target (path and query)
    std::string allHeaders;  // GetAllHeaders text, rebuilt after changes
    bool allHeadersValid = false;
    // GetHeaderList: the fields as terminated names and values in
    // fieldText, rebuilt after changes like allHeaders.
    std::vector<TSHeaderField> fieldList;
    std::string fieldText;
    bool fieldListValid = false;
    // SERVER_NAME and SERVER_PORT for GetRequestVariables, terminated:
    // the name viewed where it is, or copied into serverName.
    std::string_view serverNameText;
    std::string serverName;
    char portText[8] = {0};
    unsigned char portLen = 0;
    int64_t startMs = 0;

    // The response.
    int status = 0;
    bool headSent = false;  // status line produced (maybe still in `out`)
    bool rawMode = false;   // the filter wrote its own status line
    bool noBody = false;    // HEAD, 1xx, 204, 304
    bool lengthKnown = false;
    bool chunkedResp = false;  // the filter frames the body as chunks
    bool hostChunked = false;  // length unknown: the host frames the body as chunks
    bool aborted = false;      // the answer is known to be incomplete
    uint64_t declared = 0;
    uint64_t bodySent = 0;
    uint64_t bytesSent = 0;  // every byte written to the client
    bool closeAfter = false;
    bool ioError = false;
    bool inResponseEvent = false;
    std::string out;                      // status line and headers waiting to go out
    std::vector<RespHeader> respHeaders;  // visible to the response event
    std::string respAll;

    std::vector<TSFilterContext> contexts;  // one per filter

    void reset();
};

struct Conn {
    Pollable poll {PollKind::Conn};
    std::mutex mu;
    Loop* loop = nullptr;
    Server* srv = nullptr;
    int fd = -1;
    SSL* ssl = nullptr;
    bool tlsWantWrite = false;  // the TLS layer waits for writability
    int localPort = 0;
    char peerAddr[INET6_ADDRSTRLEN] = {0};
    int peerPort = 0;
    std::string clientCert;  // DER, empty when none

    std::atomic<int> phase {static_cast<int>(Phase::ReadHead)};
    std::atomic<int> pendingEvent {0};  // the socket signalled, not yet handled
    std::atomic<int> refs {0};          // workers that may still look at it
    bool maybeUnread = false;           // input may wait in the socket (no edge will come)
    bool outArmed = false;              // registered for writability too (TLS)
    bool parked = false;                // the loop gets no input events (a worker waits on the socket)
    std::atomic<int64_t> deadlineMs {0};
    bool requestStarted = false;  // bytes of a request have arrived
    int64_t requestStartMs = 0;
    size_t registryIndex = 0;
    // The peer shut its side: set by the loop from the event (or by a
    // worker's poll), so that a read that empties the socket still goes on
    // to see the end of input that came with the last data.
    std::atomic<bool> peerClosed {false};
    // Fiber mode: set while a fiber of the loop owns the connection (from
    // the hand-over to the end of requestProcess); the loop then never
    // touches mu.  waiter/waitEvents: the owner parked on the socket.
    bool fiberOwned = false;
    Fiber* waiter = nullptr;
    uint32_t waitEvents = 0;

    InBuffer in;
    size_t scanFrom = 0;
    // The request being read (from its complete head on) or run; null
    // while the connection waits for a head, so that an idle connection
    // holds no request storage.  Taken from and given back to the loop's
    // ConnPools (connTakeRequest, connDropRequest).
    RequestState* req = nullptr;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { delete req; }

    Phase getPhase() const { return static_cast<Phase>(phase.load(std::memory_order_acquire)); }
    void setPhase(Phase p) { phase.store(static_cast<int>(p), std::memory_order_release); }
};

}  // namespace tundra
