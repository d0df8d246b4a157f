// Feeds arbitrary bytes as a back end's answer through htresponseRead and
// htresponseReadBody over a socket pair.  The first input byte chooses the
// body block size and the header capacity; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "cv_log.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"

namespace {

void discard(CVLog*, CVLogLevel, const char*) { }

CVLog* quietLog()
{
    // Formats every message, writes none.
    static CVLog log = {nullptr, CV_LOG_TRACE, nullptr, discard, nullptr};
    return &log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cvLog = quietLog();
    if (size == 0) return 0;
    const int chunkSize = (data[0] & 0x0f) == 0 ? 0 : (data[0] & 0x0f) * 7;
    const int maxHeaders = 1 + (data[0] >> 4) * 5;
    ++data;
    --size;
    if (size > 60000) size = 60000;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    setnonblock(sv[0]);
    int rtn = 0;
    DVStream* stream = openStream(sv[0], 0, 1, nullptr, &rtn, nullptr);
    DVMemPool* pool = mpoolCreate();
    HTResponse* response = stream && pool ? htresponseCreate(pool, maxHeaders) : nullptr;
    if (response != nullptr) {
        htresponseRead(response, stream);  // a 503 still has a readable body
        for (int i = 0; i < 100000; ++i) {
            int len = 0;
            char* block = htresponseReadBody(response, stream, chunkSize, &len);
            if (block == nullptr || len <= 0) break;
            volatile char sink = block[len - 1];
            (void)sink;
        }
    }
    destroyStream(stream);
    if (stream == nullptr) close(sv[0]);
    close(sv[1]);
    mpoolDestroy(pool);
    return 0;
}
