// Streams: plain open, the secure hooks, closed peers, certificate text
// and alert decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_callbacks.h"
#include "lib_stream.h"

namespace {

// F_GETFD changes nothing and fails on a closed descriptor. A number that has been reused would
// look open.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// With a null configuration the stream is opened without a TLS handle or certificate text. The I/O
// time-out of 30 goes to both reader time-outs, while the short one stays 0.
TEST(LibStream, PlainStreamNeedsNoToolkit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int rtn = -1;
    DVStream* s = openStream(sv[0], 0, 30, nullptr, &rtn, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rtn, 0);
    EXPECT_EQ(s->sslHandle, nullptr);
    EXPECT_EQ(s->saved_cert, nullptr);
    RFILE* r = streamGetReader(s);
    EXPECT_EQ(r->ioTimeout, 30);
    EXPECT_EQ(r->serverioTimeout, 30);
    EXPECT_EQ(r->short_timeout, 0);
    EXPECT_EQ(writeLine(s, "ping\n", 5), 5);
    EXPECT_EQ(flushStream(s), 1);
    char buf[16] = {};
    ASSERT_EQ(recv(sv[1], buf, sizeof buf, 0), 5);
    // A closed peer: no line, no buffer.
    close(sv[1]);
    // The peer is closed and sent nothing, so the reads must report failure instead of waiting.
    EXPECT_EQ(readLine(s, buf, sizeof buf), nullptr);
    EXPECT_EQ(readBuffer(s, buf, sizeof buf), -1);
    EXPECT_EQ(setStreamIsClosing(s, 1), 1);
    EXPECT_EQ(streamIsClosing(s), 1);
    EXPECT_EQ(closeStreamSocket(s), 1);
    EXPECT_EQ(streamTimedOut(s), 1);
    EXPECT_EQ(destroyStream(s), 1);
    EXPECT_FALSE(fdIsOpen(sv[0]));
}

// The fake open records its arguments here; -1 would show that it was not called.
long seenHandshake = -1;
long seenServerIo = -1;
std::string seenPeer;
// Stands for a failed handshake: a return of 0 makes openStream return null with rtn 2.
int secureOpenFails(DVStream*, HTSecurityConfig*, long handshake, long serverio, const char* peer)
{
    seenHandshake = handshake;
    seenServerIo = serverio;
    // A std::string cannot be built from a null pointer, so a missing peer id is stored as empty.
    seenPeer = peer ? peer : "";
    return 0;
}
int closes = 0;
// Gives the stream a handle and certificate text as a successful handshake would, and passes on
// the formatter's result as its own.
int secureOpenOk(DVStream* s, HTSecurityConfig*, long, long, const char*)
{
    // Static, so its address stays valid after the return. Only the address matters.
    static int handle;
    s->sslHandle = &handle;
    return streamFormatPartnerCert("CN=backend", nullptr, &s->saved_cert);
}
void secureClose(DVStream* s)
{
    ++closes;
    s->sslHandle = nullptr;
}

// Goes through three states in turn: no hooks, a failing open and a working one.
TEST(LibStream, SecureOpenGoesThroughTheHooks)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Just a non-null pointer to select the secure path; the fake hooks ignore it.
    HTSecurityConfig* config = reinterpret_cast<HTSecurityConfig*>(&sv);
    int rtn = -1;
    streamSetSecureFuncs(nullptr, nullptr);
    EXPECT_EQ(openStream(sv[0], 0, 30, config, &rtn, nullptr), nullptr);
    EXPECT_EQ(rtn, 2);

    streamSetSecureFuncs(secureOpenFails, secureClose);
    EXPECT_EQ(openStream(sv[0], 0, 30, config, &rtn, "peer-1"), nullptr);
    EXPECT_EQ(rtn, 2);
    EXPECT_EQ(seenHandshake, 30);  // no short time-out: the I/O time-out
    EXPECT_EQ(seenServerIo, 30);
    EXPECT_EQ(seenPeer, "peer-1");
    EXPECT_TRUE(fdIsOpen(sv[0]));  // the socket stays with the caller

    streamSetSecureFuncs(secureOpenOk, secureClose);
    DVStream* s = openStream(sv[0], 3, 30, config, &rtn, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rtn, 0);
    EXPECT_STREQ(s->saved_cert, "PARTNER CERTIFICATE DN=CN=backend, Serial=No Information Available");
    EXPECT_EQ(streamGetReader(s)->sslHandle, s->sslHandle);
    EXPECT_EQ(streamGetReader(s)->saved_cert, s->saved_cert);
    // Reset here so that only the close made by destroyStream is counted.
    closes = 0;
    destroyStream(s);
    EXPECT_EQ(closes, 1);
    // The hooks are global, so they are removed for the tests that follow.
    streamSetSecureFuncs(nullptr, nullptr);
    close(sv[1]);
}

// The value packs description * 256 + level: 40 * 256 + 2 = 10242 is description 40 at level 2. A
// value of 0 means no alert and logs nothing.
TEST(LibStream, AlertDecoding)
{
    corvidtest::LogCapture log(CV_LOG_ERROR);
    cv_print_alert_value(0);
    EXPECT_EQ(log.text(), "");
    cv_print_alert_value(40 * 256 + 2);
    EXPECT_TRUE(log.contains("Backend server sent fatal alert [level 2 (fatal), description 40 (handshake_failure)]"));
    log.clear();
    // Level 7 is not a known level, so it is logged as 0 with an empty name, while description 48
    // is still decoded.
    cv_print_alert_value(48 * 256 + 7);
    EXPECT_TRUE(log.contains("Backend server sent  alert [level 0 (), description 48 (unknown_ca)]"));
    EXPECT_STREQ(streamAlertDescriptionName(10), "unexpeced_message");
    EXPECT_STREQ(streamAlertDescriptionName(99), "unknown_alert");
}

}  // namespace
