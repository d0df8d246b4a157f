// lib_stream: one open connection to a back-end server: the socket, its
// buffered reader and writer (RFILE) and, for a secure transport, the TLS
// toolkit's connection handle.  The TLS steps of opening and closing are
// supplied by the security binding through streamSetSecureFuncs, so that
// this file never links against the toolkit.
#pragma once
#include <atomic>
#include <ctime>

#include "lib_rio.h"

struct HTSecurityConfig;

struct DVStream {
    int tsocket;
    RFILE* fpbuff;             // owned
    void* sslHandle;           // TLS connection; null for a plain stream
    int isClosing;             // 1: the back end closes after this response
    char* saved_cert;          // owned; "PARTNER CERTIFICATE DN=%s, Serial=%s"
    time_t last_used;          // when last put back into the keep-alive queue
    int mayHoldUnread;         // put back after a read that filled the buffer (or over
                               // TLS): the socket may hold bytes no event announces
    int error;                 // failure mark kept by the connection code
    char* zsl_peerid;          // the toolkit's session peer ID (not owned)
    const char* peerHostname;  // while a secure stream opens: the name its
                               // certificate must match (not owned)
    // The count of open connections of the owner that opened it (not
    // owned), decremented when the stream is destroyed; null: not counted.
    std::atomic<int>* openCount;
};

// User data handed to the toolkit for its I/O callbacks; passed with its
// real size (sizeof: 16 bytes with the padding).
struct cv_plg_zsl_userdata {
    int handshake_complete;  // 0 during the handshake, 1 after it
    long timeout;            // seconds one socket wait may take
};

// The secure half of openStream: opens the toolkit connection on
// stream->tsocket, runs the handshake with handshakeTimeout, switches the
// user data to serverioTimeout, stores sslHandle, saved_cert and
// zsl_peerid in the stream and logs its own failures.  peerId is the
// transport's remembered session (may be null).  1 on success, 0 on
// failure (the stream is then destroyed by openStream with rtn 2).
typedef int (*StreamSecureOpenFunc)(DVStream* stream, HTSecurityConfig* securityConfig, long handshakeTimeout,
                                    long serverioTimeout, const char* peerId);
// Releases stream->sslHandle (and sets it to null); logs its failures.
typedef void (*StreamSecureCloseFunc)(DVStream* stream);

void streamSetSecureFuncs(StreamSecureOpenFunc openFn, StreamSecureCloseFunc closeFn);

// rtn: 0 success, 2 a TLS step failed, 3 out of memory.  On failure the
// socket stays open and belongs to the caller.
DVStream* openStream(int soc, long short_timeout, long serverioTimeout, HTSecurityConfig* securityConfig, int* rtn,
                     const char* zsl_peerid);
// As openStream; a secure stream's back end must present a certificate
// that matches hostname (null: no name check).
DVStream* openStreamToHost(int soc, long short_timeout, long serverioTimeout, HTSecurityConfig* securityConfig,
                           int* rtn, const char* zsl_peerid, const char* hostname);
int destroyStream(DVStream* stream);
// Sends pending output and discards unread input: 1, or 0 when the
// pending output could not be sent (or for a null stream).
int flushStream(DVStream* stream);
char* readLine(DVStream* stream, char* buffer, int length);
// As readLine; *len receives the number of bytes stored.
char* readLineLen(DVStream* stream, char* buffer, int length, int* len);
int writeLine(DVStream* stream, const char* text, int length);
int readBuffer(DVStream* stream, char* buffer, int length);
int writeBuffer(DVStream* stream, const char* buffer, int length);
// rreserve on the stream's writer: room for length bytes in the pending
// output, or null (write them with writeBuffer then).
char* streamReserve(DVStream* stream, size_t length);
int streamIsClosing(DVStream* stream);
int setStreamIsClosing(DVStream* stream, int flag);
int closeStreamSocket(DVStream* stream);
int streamTimedOut(DVStream* stream);
int streamErrno(DVStream* stream);
RFILE* streamGetReader(DVStream* stream);
int streamGetSocket(DVStream* stream);

// Certificate text: stores a malloc'ed "PARTNER CERTIFICATE DN=%s,
// Serial=%s" in *saved_cert ("No Information Available" for a null part).
// Used by the security binding after it read the peer certificate.
int streamFormatPartnerCert(const char* dn, const char* serial, char** saved_cert);
// Alert decoding after a failed handshake: logs "Backend server sent %s
// alert [...]" for a non-zero alert value; nothing for 0.
void cv_print_alert_value(long value);
// Name of a TLS alert description code ("unknown_alert" if not listed).
const char* streamAlertDescriptionName(int code);
