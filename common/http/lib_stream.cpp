// lib_stream: connections to back-end servers over RFILE.
#include "lib_stream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_log.h"

namespace {

// Request threads may read these pointers while another thread installs them, hence the atomics.
// The release stores pair with the acquire loads in openStreamToHost and destroyStream, so
// whatever was set up before the install is visible to the thread that calls through the pointer.
std::atomic<StreamSecureOpenFunc> secureOpen {nullptr};
std::atomic<StreamSecureCloseFunc> secureClose {nullptr};

const char* const kNoInfo = "No Information Available";

}  // namespace

// Installing a null open function makes later secure opens fail with *rtn set to 2, while plain
// streams keep working.
void streamSetSecureFuncs(StreamSecureOpenFunc openFn, StreamSecureCloseFunc closeFn)
{
    secureOpen.store(openFn, std::memory_order_release);
    secureClose.store(closeFn, std::memory_order_release);
}

DVStream* openStream(int soc, long short_timeout, long serverioTimeout, HTSecurityConfig* securityConfig, int* rtn,
                     const char* zsl_peerid)
{
    return openStreamToHost(soc, short_timeout, serverioTimeout, securityConfig, rtn, zsl_peerid, nullptr);
}

// Builds the stream in order: zeroed object, TLS handshake if securityConfig is given, then the
// buffered RFILE on top. *rtn becomes 0 on success, 2 when the secure step fails and 3 when the
// object or the RFILE cannot be created. No failure path gets as far as rclose on soc.
DVStream* openStreamToHost(int soc, long short_timeout, long serverioTimeout, HTSecurityConfig* securityConfig,
                           int* rtn, const char* zsl_peerid, const char* hostname)
{
    int dummy = 0;
    if (rtn == nullptr) rtn = &dummy;
    // A short time-out below 1 counts as unset: 5 with a server time-out of 60 gives a 5
    // handshake, 0 with 60 gives 60.
    const long handshakeTimeout = short_timeout >= 1 ? short_timeout : serverioTimeout;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_stream: openStream: Opening the %s stream soc=%d short_t=%ld",
                 securityConfig != nullptr ? "SSL" : "", soc, short_timeout);

    // The zeroed fields let destroyStream clean up a stream that failed at any later step, since
    // it tests or frees pointers that are still null.
    DVStream* stream = static_cast<DVStream*>(calloc(1, sizeof(DVStream)));
    if (stream == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_stream: openStream: Failed to create stream");
        *rtn = 3;
        return nullptr;
    }
    stream->tsocket = soc;

    if (securityConfig != nullptr) {
        StreamSecureOpenFunc fn = secureOpen.load(std::memory_order_acquire);
        int ok = 0;
        if (fn == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_stream: openStream: Failed in r_zsl_secure_soc_open: %s(zsl rc = %d)",
                         "security library not loaded", -1);
        } else {
            // The host name is only lent for the duration of the call. It is cleared right after,
            // so the stream keeps no pointer into the caller's string.
            stream->peerHostname = hostname;
            ok = fn(stream, securityConfig, handshakeTimeout, serverioTimeout, zsl_peerid);
            stream->peerHostname = nullptr;
        }
        if (!ok) {
            destroyStream(stream);
            *rtn = 2;
            return nullptr;
        }
    }

    // This has to follow the secure open, which supplies the TLS handle and certificate text
    // passed here. For a plain stream both are still null.
    stream->fpbuff = rdopen(soc, serverioTimeout, stream->sslHandle, stream->saved_cert);
    if (stream->fpbuff == nullptr) {
        destroyStream(stream);
        *rtn = 3;
        return nullptr;
    }
    stream->fpbuff->serverioTimeout = serverioTimeout;
    // Keeps the caller's raw value, not the handshakeTimeout derived from it.
    stream->fpbuff->short_timeout = short_timeout;
    *rtn = 0;
    return stream;
}

int destroyStream(DVStream* stream)
{
    if (stream == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_stream: destroyStream: Destroying the stream");
    // The TLS connection is closed while its socket is still open: its
    // close message must not go to a socket number that another thread
    // may already have reused.  Pending output goes out through TLS first.
    if (stream->sslHandle != nullptr) {
        if (stream->fpbuff != nullptr) {
            rflushout(stream->fpbuff);
            // Resetting the pointer drops whatever the flush could not send. Together with the
            // cleared handle, this keeps rclose from using the closed TLS connection or sending
            // leftover bytes in the clear.
            stream->fpbuff->outbufp = stream->fpbuff->outbuffer;
            stream->fpbuff->sslHandle = nullptr;
        }
        StreamSecureCloseFunc fn = secureClose.load(std::memory_order_acquire);
        if (fn != nullptr) fn(stream);
        stream->sslHandle = nullptr;
    }
    if (stream->fpbuff != nullptr) {
        rclose(stream->fpbuff);
        stream->fpbuff = nullptr;
    }
    // Freed after rclose because the RFILE was given the same pointer when it was opened.
    free(stream->saved_cert);
    // The connection is closed: it no longer counts against its owner.
    if (stream->openCount != nullptr) stream->openCount->fetch_sub(1, std::memory_order_acq_rel);
    free(stream);
    return 1;
}

int flushStream(DVStream* stream)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_stream: flushStream: Flushing the stream");
    if (stream == nullptr) return 0;
    return rflush(stream->fpbuff);
}

char* readLineLen(DVStream* stream, char* buffer, int length, int* len)
{
    // Set before any early return, so the caller reads a defined length even when the result is
    // null.
    if (len != nullptr) *len = 0;
    if (stream == nullptr) return nullptr;
    return rgetsLen(buffer, length, stream->fpbuff, len);
}

char* readLine(DVStream* stream, char* buffer, int length) { return readLineLen(stream, buffer, length, nullptr); }

int writeLine(DVStream* stream, const char* text, int length)
{
    if (stream == nullptr || text == nullptr || length < 0) return -1;
    if (length == 0) return 0;
    // All or nothing: if only 7 of 10 bytes are accepted the result is -1, although those 7 may
    // already be on their way.
    return rwrite(text, 1, static_cast<size_t>(length), stream->fpbuff) == static_cast<size_t>(length) ? length : -1;
}

int readBuffer(DVStream* stream, char* buffer, int length)
{
    if (stream == nullptr || length <= 0) return -1;
    size_t n = rread(buffer, 1, static_cast<size_t>(length), stream->fpbuff);
    // End of data and a read error both become -1, so the result is never 0; streamTimedOut and
    // streamErrno help to tell them apart. A positive result may be smaller than length.
    if (n == 0 || n == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(n);
}

// Follows the same rules as writeLine: the full length, 0 for nothing to write, or -1.
int writeBuffer(DVStream* stream, const char* buffer, int length)
{
    if (stream == nullptr || buffer == nullptr || length < 0) return -1;
    if (length == 0) return 0;
    return rwrite(buffer, 1, static_cast<size_t>(length), stream->fpbuff) == static_cast<size_t>(length) ? length : -1;
}

char* streamReserve(DVStream* stream, size_t length)
{
    return stream != nullptr ? reinterpret_cast<char*>(rreserve(stream->fpbuff, length)) : nullptr;
}

int streamIsClosing(DVStream* stream) { return stream ? stream->isClosing : 0; }

int setStreamIsClosing(DVStream* stream, int flag)
{
    if (stream == nullptr) return 0;
    stream->isClosing = flag;
    return 1;
}

int closeStreamSocket(DVStream* stream)
{
    // Stops the RFILE but keeps the stream allocated; destroyStream is still needed to free it.
    if (stream != nullptr) rstop(stream->fpbuff);
    return 1;
}

int streamTimedOut(DVStream* stream) { return stream ? rtimedOut(stream->fpbuff) : 0; }
int streamErrno(DVStream* stream) { return stream ? rerrno(stream->fpbuff) : 0; }
RFILE* streamGetReader(DVStream* stream) { return stream ? stream->fpbuff : nullptr; }
// A null stream gives -1 because 0 is a valid descriptor.
int streamGetSocket(DVStream* stream) { return stream ? stream->tsocket : -1; }

// *saved_cert must be null or malloc'ed text on entry, since it is freed here. On success the new
// text belongs to the caller.
int streamFormatPartnerCert(const char* dn, const char* serial, char** saved_cert)
{
    if (saved_cert == nullptr) return 0;
    if (dn == nullptr) dn = kNoInfo;
    if (serial == nullptr) serial = kNoInfo;
    const char* fmt = "PARTNER CERTIFICATE DN=%s, Serial=%s";
    // The first snprintf only measures, so names of any length fit without truncation; the extra
    // byte allocated below is for the terminator.
    int n = snprintf(nullptr, 0, fmt, dn, serial);
    if (n < 0) return 0;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return 0;
    snprintf(text, static_cast<size_t>(n) + 1, fmt, dn, serial);
    // The old text goes only once the new one is complete, so a failure keeps it and dn or serial
    // may point into it.
    free(*saved_cert);
    *saved_cert = text;
    return 1;
}

// The results are string literals and must not be freed. Codes without a case give
// "unknown_alert", so the result can be printed without a null check.
const char* streamAlertDescriptionName(int code)
{
    switch (code) {
    case 0:
        return "close_notify";
    case 10:
        return "unexpeced_message";
    case 20:
        return "bad_record_mac";
    case 21:
        return "decryption_failed";
    case 40:
        return "handshake_failure";
    case 41:
        return "no_certificate";
    case 42:
        return "bad_certificate";
    case 43:
        return "unsupported_certificate";
    case 44:
        return "certificate_revoked";
    case 45:
        return "certificate_expired";
    case 46:
        return "certificate_unknown";
    case 47:
        return "illegal_parameter";
    case 48:
        return "unknown_ca";
    case 49:
        return "access_denied";
    case 50:
        return "decode_error";
    case 51:
        return "decrypt_error";
    case 70:
        return "protocol_version";
    case 71:
        return "insufficient_security";
    case 80:
        return "internal_error";
    case 100:
        return "no_renegotiation";
    case 110:
        return "unsupported_extension";
    default:
        return "unknown_alert";
    }
}

// The value packs the level in the low byte and the description above it: 10242 is 40 * 256 + 2,
// which logs level 2 (fatal), description 40 (handshake_failure). Zero means there is no alert to
// report.
void cv_print_alert_value(long value)
{
    if (value == 0) return;
    static const char* const levelNames[] = {"", "warning", "fatal"};
    int level = static_cast<int>(value % 256);
    int description = static_cast<int>(value / 256);
    // Keeps the index inside levelNames. The remainder of a negative value can be negative, and an
    // unknown level is logged as 0 with an empty name.
    if (level > 2 || level < 0) level = 0;
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "Backend server sent %s alert [level %d (%s), description %d (%s)]", levelNames[level], level,
                 levelNames[level], description, streamAlertDescriptionName(description));
}
