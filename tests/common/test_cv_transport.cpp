// Transports: the keep-alive queue, address resolution, properties and
// destruction.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cv_log.h"
#include "cv_property.h"
#include "cv_transport.h"
#include "lib_stream.h"
#include "fake_callbacks.h"

namespace {

// Each test works on a fresh transport, and newStream supplies real streams without any network by
// opening them over one end of a socket pair. Streams given to the transport with
// transportStreamEnqueue are its to destroy; those taken back with transportStreamDequeue must be
// destroyed by the test. The other ends of the pairs are collected in peers_ and closed after the
// transport is gone. Other tests set the host name, port, protocol and peer id and read back what
// the transport made of them.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        transport_ = transportCreate();
        ASSERT_NE(transport_, nullptr);
    }

    void TearDown() override
    {
        // The destroy test leaves a null pointer here, so transportDestroy is also called with
        // null.
        transportDestroy(transport_);
        for (int fd : peers_) close(fd);
    }

    // A plain stream over one end of a socket pair.
    DVStream* newStream()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        // The far end stays open for the whole test; closing it early would make the stream look
        // dropped by its peer.
        peers_.push_back(fds[1]);
        int rtn = -1;
        DVStream* s = openStream(fds[0], 5, 5, nullptr, &rtn, nullptr);
        // When no stream comes back, the descriptor still belongs to this helper.
        if (s == nullptr) close(fds[0]);
        return s;
    }

    bool logged(const std::string& fragment) const { return capture_.contains(fragment); }

    corvidtest::LogCapture capture_ {CV_LOG_TRACE};
    CVTransport* transport_ = nullptr;
    std::vector<int> peers_;
};

TEST_F(TransportTest, QueueHandsOutTheOldestConnectionFirst)
{
    DVStream* a = newStream();
    DVStream* b = newStream();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    time_t before = time(nullptr);
    EXPECT_EQ(transportStreamEnqueue(transport_, a), 1);
    EXPECT_EQ(transportStreamEnqueue(transport_, b), 1);
    // Enqueueing stamps the time in whole seconds, so it may equal the time read before.
    EXPECT_GE(a->last_used, before);
    EXPECT_TRUE(logged("cv_transport: transportStreamEnqueue: Adding existing stream to the queue"));

    // No loop function is installed in this test and the order is first in, first out; a caller on
    // an event loop gets the stream put back last instead.
    EXPECT_EQ(transportStreamDequeue(transport_), a);
    EXPECT_EQ(transportStreamDequeue(transport_), b);
    EXPECT_EQ(transportStreamDequeue(transport_), nullptr);
    EXPECT_TRUE(logged("cv_transport: transportStreamDequeue: Checking for existing stream from the queue"));
    destroyStream(a);
    destroyStream(b);
}

TEST_F(TransportTest, NullConnectionIsRefused)
{
    EXPECT_EQ(transportStreamEnqueue(transport_, nullptr), 0);
    EXPECT_TRUE(logged("cv_transport: transportStreamEnqueue: Tried to enqueue a NULL stream"));
    EXPECT_EQ(transportStreamDequeue(transport_), nullptr);
}

TEST_F(TransportTest, DestroyReleasesQueuedConnectionsAndProperties)
{
    // The sanitizer build's leak check verifies that nothing stays behind.
    ASSERT_EQ(transportStreamEnqueue(transport_, newStream()), 1);
    ASSERT_EQ(transportStreamEnqueue(transport_, newStream()), 1);
    CVProperty* p = propertyCreate();
    propertySetName(p, "keyring");
    propertySetValue(p, "/opt/key.kdb");
    EXPECT_EQ(transportAddProperty(transport_, p), 1);
    EXPECT_TRUE(logged("cv_transport: transportAddProperty: Adding property keyring"));
    void* it = nullptr;
    // The very pointer that was added comes back: the property is kept, not copied, and the test
    // must not destroy it.
    EXPECT_EQ(transportGetFirstProperty(transport_, &it), p);
    EXPECT_EQ(transportGetNextProperty(transport_, &it), nullptr);
    transportDestroy(transport_);
    // Keeps TearDown from destroying the same transport twice.
    transport_ = nullptr;
    EXPECT_TRUE(logged("cv_transport: transportDestroy: Destroying transport"));
}

TEST_F(TransportTest, ResolvesEveryAddressOrNone)
{
    transportSetHostname(transport_, "localhost");
    transportSetPort(transport_, 8080);
    ASSERT_EQ(transportSetServerAddress(transport_), 1);
    struct addrinfo* ai = transportGetServerAddress(transport_);
    ASSERT_NE(ai, nullptr);
    // Only the local pointer walks along; the list stays with the transport. Without a socket type
    // in the lookup, getaddrinfo would list an address once per type.
    for (; ai != nullptr; ai = ai->ai_next) EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);

    transportSetHostname(transport_, "no-such-host.invalid");
    EXPECT_EQ(transportSetServerAddress(transport_), 0);
    // A failed lookup also drops the addresses found earlier for "localhost", so no connection can
    // go to the old host.
    EXPECT_EQ(transportGetServerAddress(transport_), nullptr);
    EXPECT_TRUE(logged("cv_transport: transportSetServerAddress: Failed to resolve address [no-such-host.invalid] and "
                       "port [8080], error"));
}

TEST_F(TransportTest, SettersCopyAndProtocolDecidesSecurity)
{
    std::string host = "backend";
    transportSetHostname(transport_, host.c_str());
    // Changing the caller's buffer shows whether the setter took a copy.
    host[0] = 'X';
    EXPECT_STREQ(transportGetHostname(transport_), "backend");
    EXPECT_EQ(transportIsSecure(transport_), 0);
    // The protocol is compared without regard to case; with none set, as above, the transport is
    // not secure.
    transportSetProtocol(transport_, "hTTpS");
    EXPECT_EQ(transportIsSecure(transport_), 1);
    transportSetConnectionTTL(transport_, 28);
    EXPECT_EQ(transportGetConnectionTTL(transport_), 28);

    char buf[16];
    EXPECT_EQ(transportGetPeerId(transport_, buf, sizeof buf), 0);
    EXPECT_EQ(transportSetPeerIdIfUnset(transport_, "peer-1"), 1);
    // The first id wins: "peer-2" is refused and "peer-1" is what the buffer receives below.
    EXPECT_EQ(transportSetPeerIdIfUnset(transport_, "peer-2"), 0);
    EXPECT_EQ(transportGetPeerId(transport_, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "peer-1");
}

}  // namespace
