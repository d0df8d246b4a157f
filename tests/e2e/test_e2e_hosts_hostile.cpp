// Hostile clients against each host, written once: the request streams of
// the parser's fuzz corpus, then request bodies mutated from a fixed seed
// (wrong, doubled or huge lengths, broken chunk framing, binary bytes,
// messages cut anywhere, connections reset instead of closed), all to a
// route that forwards them.  No process of the host may crash (the
// scenario's teardown reads its output for a fault or a child that died by
// a signal) and sound requests are answered whole afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e_scenario.h"

using corvide2e::HostKind;
using corvide2e::Instance;
using corvidtest::FakeBackend;
using namespace std::chrono_literals;

namespace {

// The client streams of the corpus; the leading bytes that choose the
// harness's limits are not part of the stream.
std::vector<std::string> corpusStreams()
{
    std::vector<std::string> out;
    const std::pair<const char*, size_t> dirs[] = {{"tundra_http", 2}, {"tundra_headers", 1}};
    for (const auto& [name, skip] : dirs) {
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(std::string(CORVID_SOURCE_DIR) + "/fuzz/corpus/" + name, ec)) {
            std::string data = corvide2e::readFile(e.path().string());
            if (data.size() > skip) out.push_back(data.substr(skip));
        }
    }
    return out;
}

// One mutated request with a body, from the generator's state.
std::string mutatedRequest(std::mt19937& rng)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string body;
    const int bodyLen = pick(4) == 0 ? 20000 + pick(50000) : pick(300);
    for (int i = 0; i < bodyLen; ++i) body.push_back(static_cast<char>(rng()));
    std::string head =
        std::string(pick(2) ? "POST" : "PUT") + " /app/fuzz" + std::to_string(pick(1000)) + " HTTP/1.1\r\nHost: x\r\n";
    std::string framed;
    switch (pick(7)) {
    case 0:  // the right length
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        framed = body;
        break;
    case 1:  // a length longer than the body: the client stops early
        head += "Content-Length: " + std::to_string(body.size() + 1 + pick(100000)) + "\r\n";
        framed = body;
        break;
    case 2:  // two lengths that differ, or a list
        head += "Content-Length: " + std::to_string(body.size()) +
            "\r\nContent-Length: " + std::to_string(body.size() / 2) + "\r\n";
        framed = body;
        break;
    case 3:  // a length that is no number or overflows
        head += std::string("Content-Length: ") +
            (pick(2)       ? "-5"
                 : pick(2) ? "99999999999999999999999"
                           : "12abc") +
            "\r\n";
        framed = body;
        break;
    case 4: {  // chunks, sound or with their sizes wrong
        head += "Transfer-Encoding: chunked\r\n";
        size_t at = 0;
        while (at < body.size()) {
            size_t n = std::min(body.size() - at, static_cast<size_t>(1 + pick(4000)));
            char size[32];
            snprintf(size, sizeof size, "%zx", pick(5) == 0 ? n + static_cast<size_t>(pick(50)) : n);
            framed += std::string(size) + (pick(6) == 0 ? ";ext=1" : "") + "\r\n" + body.substr(at, n) + "\r\n";
            at += n;
        }
        if (pick(3)) framed += pick(4) == 0 ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
        break;
    }
    case 5:  // chunk sizes that are not hexadecimal or overflow
        head += "Transfer-Encoding: chunked\r\n";
        framed = std::string(pick(2) ? "zz" : "FFFFFFFFFFFFFFFFFFFF") + "\r\n" + body + "\r\n0\r\n\r\n";
        break;
    default:  // both framings at once
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nTransfer-Encoding: chunked\r\n";
        framed = body;
        break;
    }
    if (pick(3) == 0) head += "Expect: 100-continue\r\n";
    std::string msg = head + "\r\n" + framed;
    // Cut anywhere, head included, now and then.
    if (pick(4) == 0) msg.resize(static_cast<size_t>(pick(static_cast<int>(msg.size()) + 1)));
    return msg;
}

// Sends the bytes on a new connection, reads what comes for a moment and
// closes the connection, or resets it when reset is set.
void sendAndDrop(int port, const std::string& bytes, bool reset)
{
    int fd = corvide2e::connectTo(port);
    if (fd < 0) return;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    char buf[16384];
    auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    if (reset) {
        linger lg {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(fd);
}

class HostileScenario : public corvide2e::InstanceTest { };

TEST_P(HostileScenario, CorpusStreamsAndMutatedBodiesCostNoProcess)
{
    FakeBackend* b = inst->addBackend("b");
    ASSERT_TRUE(b);
    corvide2e::HostOptions o;
    o.processes = 2;
    // Every target is routed, so that every stream reaches the plug-in.
    ASSERT_TRUE(inst->start("RefreshInterval=\"-1\"", {{"cluster", "/*", "", {{"c1", b}}}}, o));
    const auto streams = corpusStreams();
    ASSERT_GE(streams.size(), 10u);
    for (const auto& s : streams) sendAndDrop(inst->port(), s, false);

    std::mt19937 rng(20261225);
    for (int i = 0; i < 40; ++i) sendAndDrop(inst->port(), mutatedRequest(rng), i % 3 == 0);

    for (int i = 0; i < 4; ++i) {
        auto r = corvide2e::get(inst->port(), "/app/after?body=5000");
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
        EXPECT_TRUE(r.body == FakeBackend::patternBody(5000));
    }
    const std::string body(1000, 'k');
    auto post = corvide2e::rawExchange(inst->port(),
                                       "POST /app/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                       "Content-Length: 1000\r\n\r\n" +
                                           body);
    ASSERT_EQ(post.status, 200) << post.raw.substr(0, 300);
    EXPECT_EQ(b->request(b->requestCount() - 1).body, body);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostileScenario,
                         ::testing::Values(HostKind::Tundra, HostKind::HttpdEvent, HostKind::HttpdWorker,
                                           HostKind::HttpdPrefork),
                         [](const ::testing::TestParamInfo<HostKind>& info) {
                             return std::string(corvide2e::hostKindName(info.param));
                         });

}  // namespace
