// zsl_conn: connections: the socket I/O through the environment's
// callbacks, the client handshake with certificate validation, session
// reuse through peer IDs, record reads and writes, the partner
// certificate and the close.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "zsl_internal.h"

namespace zsl {

namespace {

constexpr size_t kMaxUserData = 256;
constexpr size_t kMaxHostname = 255;
// A peer ID is this prefix and 32 hexadecimal digits, 37 characters in all.
constexpr const char* kPeerIdPrefix = "zsl1-";

// ---- socket BIO over the I/O callbacks ----

// Empties this thread's error queue.  Clearing walks every slot of the
// queue even when it is empty, which costs more than a look at it, and
// the queue is empty nearly always.
inline void clearErrors()
{
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// Runs an I/O callback.  The callback may wait, and a host that runs
// many connections on one thread runs others meanwhile; whatever they
// left on this thread's error queue is not this connection's, so a queue
// that was empty before the call is emptied again after it.
template <typename Fn> int callIo(Fn fn, Connection* c, char* buf, int len)
{
    // Entries that were there before the call may belong to this connection's own operation, so a
    // queue that was not empty is left alone.
    const bool wasClean = ERR_peek_error() == 0;
    const int n = fn(c->fd, buf, len, c->userData.empty() ? nullptr : c->userData.data());
    // The BIO functions decide between a time-out and an error by errno, which the clean-up in
    // between could change.
    const int saved = errno;
    if (wasClean) clearErrors();
    errno = saved;
    return n;
}

// OpenSSL calls this whenever it needs bytes from the peer. Besides the count it leaves notes on
// the connection: timedOut and ioErrno, from which failureCode later picks the return code, and
// socketFull for ZSL_READ_PENDING.
int bioRead(BIO* bio, char* buf, int len)
{
    auto* c = static_cast<Connection*>(BIO_get_data(bio));
    // A retry flag left from an earlier wait would make SSL_get_error report a real failure as a
    // wait.
    BIO_clear_retry_flags(bio);
    if (c == nullptr || len <= 0) return 0;
    int n;
    if (c->haveIo) {
        n = callIo(c->io.io_read, c, buf, len);
    } else {
        do n = static_cast<int>(recv(c->fd, buf, static_cast<size_t>(len), 0));
        while (n < 0 && errno == EINTR);
    }
    // A read that came back short (or at the end) emptied the socket.
    c->socketFull = n == len;
    // Asking for 16384 bytes and getting 16384 sets socketFull; getting 1000, the end or an error
    // clears it. At the end, 0 is returned with ioErrno still 0, which is how the callers tell a
    // closed peer from a socket error.
    if (n >= 0) return n;
    // The retry flag makes SSL_get_error answer WANT_READ, and timedOut turns that into
    // ZSL_ERR_TIMEOUT.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->timedOut = true;
        BIO_set_retry_read(bio);
    } else {
        c->ioErrno = errno;
    }
    return -1;
}

// The counterpart of bioRead. A short count is passed on as it is, and OpenSSL calls again for the
// rest. MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a signal that could end the
// host process.
int bioWrite(BIO* bio, const char* buf, int len)
{
    auto* c = static_cast<Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (c == nullptr || len <= 0) return 0;
    int n;
    if (c->haveIo) {
        n = callIo(c->io.io_write, c, const_cast<char*>(buf), len);
    } else {
        do n = static_cast<int>(send(c->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
        while (n < 0 && errno == EINTR);
    }
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->timedOut = true;
        BIO_set_retry_write(bio);
    } else {
        // A write that took nothing sets no errno, so EPIPE stands in; with 0 failureCode would
        // report a closed socket instead of an I/O error.
        c->ioErrno = n < 0 ? errno : EPIPE;
    }
    return -1;
}

// OpenSSL flushes its BIO during the handshake and takes 0 for a failure. Nothing is buffered
// here, so a flush succeeds at once; the other controls are answered as unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

std::once_flag bioOnce;
BIO_METHOD* bioMethodPtr = nullptr;

// All connections share one method table, built by the first caller. If that fails the pointer
// stays null, the attempt is not repeated, and zsl_secure_soc_open reports ZSL_ERR_NO_MEMORY.
BIO_METHOD* bioMethod()
{
    std::call_once(bioOnce, [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zsl socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_ctrl(m, bioCtrl);
        }
        bioMethodPtr = m;
    });
    return bioMethodPtr;
}

// The method is released when the library is unloaded.
__attribute__((destructor)) void freeBioMethod()
{
    if (bioMethodPtr != nullptr) BIO_meth_free(bioMethodPtr);
    bioMethodPtr = nullptr;
}

// ---- validation, alerts ----

std::string nameText(const X509_NAME* name)
{
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr) return std::string();
    // The RFC 2253 form prints the name in reverse order, so O=Org, CN=host becomes CN=host,O=Org.
    // Leaving out ESC_MSB keeps non-ASCII characters as UTF-8 instead of backslash escapes.
    X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data still belongs to the BIO and must be copied before BIO_free.
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data != nullptr && n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string());
    BIO_free(b);
    return s;
}

// Folds OpenSSL's many verification errors into the few toolkit codes. The exact number is not
// lost: verifyCallback writes it to the validation log.
int validationCode(int x509err)
{
    switch (x509err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return ZSL_VAL_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return ZSL_VAL_NOT_YET_VALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return ZSL_VAL_NAME_MISMATCH;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return ZSL_VAL_BAD_SIGNATURE;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return ZSL_VAL_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return ZSL_VAL_UNTRUSTED;
    default:
        return ZSL_VAL_OTHER;
    }
}

// Records what OpenSSL's chain check finds and returns its verdict unchanged, so it cannot accept
// a certificate that OpenSSL refused. Without a connection behind the SSL object it just passes
// the verdict on.
int verifyCallback(int ok, X509_STORE_CTX* store)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* c = ssl ? static_cast<Connection*>(SSL_get_ex_data(ssl, connectionExIndex())) : nullptr;
    if (c == nullptr) return ok;
    // An exception must not travel through OpenSSL's C frames. When memory runs out, some
    // diagnostics are missing but the verdict stands.
    try {
        // The server's own certificate is kept with a reference of its own, so that
        // zsl_attribute_get_cert_info can still describe it when the handshake fails and the SSL
        // object holds none. It is the first one in the chain the server sent.
        if (c->peerCert == nullptr) {
            STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
            X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
            if (leaf == nullptr) leaf = X509_STORE_CTX_get0_cert(store);
            if (leaf != nullptr && X509_up_ref(leaf) == 1) c->peerCert = leaf;
        }
        if (!ok) {
            const int err = X509_STORE_CTX_get_error(store);
            const int depth = X509_STORE_CTX_get_error_depth(store);
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            const std::string subject = cert != nullptr ? nameText(X509_get_subject_name(cert)) : std::string();
            // Subject and code keep the first failure; further ones are only added to the log,
            // separated by "; ".
            if (c->failSubject.empty()) c->failSubject = subject;
            if (c->validationError == 0) c->validationError = validationCode(err);
            char line[160];
            // An expired server certificate gives: depth=0 error=10 (certificate has expired),
            // followed by its subject.
            snprintf(line, sizeof line, "depth=%d error=%d (%s)", depth, err, X509_verify_cert_error_string(err));
            if (!c->validationLog.empty()) c->validationLog += "; ";
            c->validationLog += line;
            if (!subject.empty()) c->validationLog += " subject=" + subject;
        }
    } catch (...) { }
    return ok;
}

// Notes alerts received from the peer; alerts sent and other handshake events are skipped.
void infoCallback(const SSL* ssl, int where, int ret)
{
    if (!(where & SSL_CB_READ_ALERT)) return;
    auto* c = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionExIndex()));
    if (c == nullptr) return;
    // OpenSSL packs the level into the high byte and the description into the low one, while
    // ZSL_TLS_ALERT_VALUE wants them the other way round. A fatal (2) handshake failure (40)
    // arrives as 0x0228 and is stored as 40 * 256 + 2 = 10242.
    const int level = (ret >> 8) & 0xff;
    const int description = ret & 0xff;
    c->alert = description * 256 + level;
    // A warning, such as the close message, changes the alert value but must not make a handshake
    // error look like ZSL_ERR_PEER_ALERT.
    if (level == SSL3_AL_FATAL) c->fatalAlert = true;
}

// ---- peer IDs ----

bool validPeerId(const std::string& id)
{
    // This checks the form only; whether the ID exists is for the session cache to say.
    if (id.size() != strlen(kPeerIdPrefix) + 32 || id.compare(0, strlen(kPeerIdPrefix), kPeerIdPrefix) != 0)
        return false;
    for (size_t i = strlen(kPeerIdPrefix); i < id.size(); ++i)
        if (!isxdigit(static_cast<unsigned char>(id[i]))) return false;
    return true;
}

// Makes an ID from 16 random bytes, two digits each, so 0x0a is written as "0a". An empty result
// means that no random bytes were available.
std::string newPeerId()
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return std::string();
    std::string id(kPeerIdPrefix);
    char hex[3];
    for (unsigned char b : raw) {
        snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// Decides how zsl_secure_soc_init checks the server's name. The 16-byte buffer holds the larger of
// the two address kinds, IPv6.
bool isIpAddress(const std::string& name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

void prepareSocket(Connection* c)
{
    if (c->haveIo && c->io.io_setsocketoptions != nullptr)
        c->io.io_setsocketoptions(c->fd, ZSL_SOCKET_PREPARE, c->userData.empty() ? nullptr : c->userData.data());
}

// The toolkit code for a failed SSL operation.
int failureCode(Connection* c, int ret)
{
    // This has to run before the error queue is cleared, because SSL_get_error reads the queue to
    // classify the failure.
    const int err = SSL_get_error(c->ssl, ret);
    int rc;
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && c->timedOut)
        rc = ZSL_ERR_TIMEOUT;
    else if (err == SSL_ERROR_ZERO_RETURN)
        rc = ZSL_ERR_SOCKET_CLOSED;
    else if (err == SSL_ERROR_SYSCALL)
        rc = c->ioErrno != 0 ? ZSL_ERR_SOCKET_IO : ZSL_ERR_SOCKET_CLOSED;
    else if (err == SSL_ERROR_SSL)
        rc = ZSL_ERR_PROTOCOL;
    else
        rc = ZSL_ERR_SOCKET_IO;
    // Any failure that gets here, a time-out included, ends the use of the connection: later reads
    // and writes return ZSL_ERR_NOT_CONNECTED, and the close sends no close message.
    c->failed = true;
    return rc;
}

// Releases whatever the connection holds, also when zsl_secure_soc_open stopped halfway, hence the
// null tests. SSL_free releases the BIO attached to it as well. The user data is wiped before its
// memory is given back.
void freeConnection(Connection* c)
{
    if (c->ssl != nullptr) SSL_free(c->ssl);
    if (c->ctx != nullptr) SSL_CTX_free(c->ctx);
    if (c->pendingSession != nullptr) SSL_SESSION_free(c->pendingSession);
    if (c->peerCert != nullptr) X509_free(c->peerCert);
    if (!c->userData.empty()) OPENSSL_cleanse(c->userData.data(), c->userData.size());
    c->magic = kDeadMagic;
    delete c;
}

// The text pointer stays null for now: a growing certTexts may move its strings, so
// zsl_attribute_get_cert_info fills in the pointers after the last one is added. A build with
// ZSL_OMIT_CERT_INFO has no caller, hence maybe_unused.
[[maybe_unused]] void addCertText(Connection* c, int id, std::string text)
{
    c->certTexts.push_back(std::move(text));
    c->certElems.push_back(zsl_cert_data_elem {id, nullptr, 0});
}

// Gives OpenSSL's readable form, such as "Nov  6 08:49:37 1994 GMT".
[[maybe_unused]] std::string timeText(const ASN1_TIME* t)
{
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr) return std::string();
    ASN1_TIME_print(b, t);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data != nullptr && n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string());
    BIO_free(b);
    return s;
}

}  // namespace

// The slot of an SSL object that leads back to its Connection. It is reserved once per process, on
// first use, and has to be the same for the code that sets it and the callbacks that read it.
int connectionExIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int connSetBuffer(Connection* c, int attribute, const char* buf, size_t len)
{
    switch (attribute) {
    case ZSL_USER_DATA:
        // Unlike the host name and the peer ID, user data may be replaced after the handshake has
        // started; the next I/O callback then sees the new copy.
        if (len == 0 || len > kMaxUserData) return ZSL_ERR_BAD_VALUE;
        c->userData.assign(reinterpret_cast<const unsigned char*>(buf),
                           reinterpret_cast<const unsigned char*>(buf) + len);
        return ZSL_OK;
    case ZSL_PEER_HOSTNAME:
        if (c->handshakeStarted) return ZSL_ERR_BAD_STATE;
        // OpenSSL gets the name as a C string, so with a NUL inside, only the part before it would
        // be checked.
        if (len == 0 || len > kMaxHostname || memchr(buf, '\0', len) != nullptr) return ZSL_ERR_BAD_VALUE;
        c->hostname.assign(buf, len);
        return ZSL_OK;
    // The host name has to be set before the peer ID, because the comparison below uses the name
    // the connection has at this moment.
    case ZSL_PEER_ID: {
        if (c->handshakeStarted) return ZSL_ERR_BAD_STATE;
        std::string id(buf, len);
        if (!validPeerId(id)) return ZSL_ERR_BAD_PEER_ID;
        bool known = false;
        std::string host;
        SSL_SESSION* s = c->cache->get(id, &known, &host);
        // An ID can be known without a session to go with it. It is then still accepted, a full
        // handshake follows, and the connection keeps the ID.
        if (!known) return ZSL_ERR_UNKNOWN_PEER_ID;
        // A session is offered only to the server name it was verified for.
        if (host != c->hostname) {
            if (s != nullptr) SSL_SESSION_free(s);
            return ZSL_ERR_BAD_PEER_ID;
        }
        c->offeredId = id;
        if (s != nullptr) {
            // SSL_set_session takes its own reference, so the one received from the cache is
            // released right after.
            SSL_set_session(c->ssl, s);
            SSL_SESSION_free(s);
        }
        return ZSL_OK;
    }
    // Attributes that exist but are read only answer with ZSL_ERR_BAD_STATE, unknown ones with
    // ZSL_ERR_BAD_ATTRIBUTE.
    case ZSL_VALIDATIONFAIL_SUBJECT:
    case ZSL_VALIDATION_LOG:
        return ZSL_ERR_BAD_STATE;
    default:
        return ZSL_ERR_BAD_ATTRIBUTE;
    }
}

int connGetBuffer(Connection* c, int attribute, char** buf, int* len)
{
    // Text attributes share the ending below. An empty text gives a pointer to its NUL and length
    // 0, not an error.
    std::string* text = nullptr;
    switch (attribute) {
    case ZSL_USER_DATA:
        if (c->userData.empty()) return ZSL_ERR_BAD_STATE;
        *buf = reinterpret_cast<char*>(c->userData.data());
        *len = static_cast<int>(c->userData.size());
        return ZSL_OK;
    case ZSL_PEER_ID:
        // After a finished handshake the ID is empty only when newPeerId failed.
        if (c->peerId.empty()) return c->handshakeDone ? ZSL_ERR_BAD_STATE : ZSL_ERR_NOT_CONNECTED;
        text = &c->peerId;
        break;
    case ZSL_PEER_HOSTNAME:
        text = &c->hostname;
        break;
    case ZSL_VALIDATIONFAIL_SUBJECT:
        text = &c->failSubject;
        break;
    case ZSL_VALIDATION_LOG:
        text = &c->validationLog;
        break;
    default:
        return ZSL_ERR_BAD_ATTRIBUTE;
    }
    *buf = &(*text)[0];
    *len = static_cast<int>(text->size());
    return ZSL_OK;
}

int connSetNumeric(Connection* c, int attribute, int value)
{
    if (attribute == ZSL_FD) {
        if (value < 0) return ZSL_ERR_BAD_VALUE;
        // The socket is fixed once the handshake starts, since the BIO functions read c->fd at
        // every call.
        if (c->handshakeStarted) return ZSL_ERR_BAD_STATE;
        c->fd = value;
        return ZSL_OK;
    }
    if (attribute == ZSL_TLS_ALERT_VALUE || attribute == ZSL_SID_FIRST || attribute == ZSL_READ_PENDING)
        return ZSL_ERR_BAD_STATE;
    return ZSL_ERR_BAD_ATTRIBUTE;
}

int connGetNumeric(Connection* c, int attribute, int* value)
{
    switch (attribute) {
    case ZSL_FD:
        *value = c->fd;
        return ZSL_OK;
    case ZSL_TLS_ALERT_VALUE:
        *value = c->alert;
        return ZSL_OK;
    case ZSL_SID_FIRST:
        if (!c->handshakeDone) return ZSL_ERR_NOT_CONNECTED;
        *value = SSL_session_reused(c->ssl) ? ZSL_SID_IS_NOT_FIRST : ZSL_SID_IS_FIRST;
        return ZSL_OK;
    case ZSL_READ_PENDING:
        // The two bits are independent: buffered bytes and a last socket read that was filled
        // completely give 1 | 2 = 3.
        if (!c->handshakeDone) return ZSL_ERR_NOT_CONNECTED;
        *value =
            (SSL_has_pending(c->ssl) ? ZSL_READ_PENDING_BUFFERED : 0) | (c->socketFull ? ZSL_READ_PENDING_SOCKET : 0);
        return ZSL_OK;
    default:
        return ZSL_ERR_BAD_ATTRIBUTE;
    }
}

}  // namespace zsl

using namespace zsl;

extern "C" {

// Ties together a connection, an SSL object and a socket BIO that point at each other; no socket
// is needed yet. The handle is set to null first, so a failed open leaves no stale value in it.
__attribute__((visibility("default"))) int zsl_secure_soc_open(zsl_handle env, zsl_handle* conn)
{
    if (conn == nullptr) return ZSL_ERR_BAD_VALUE;
    *conn = nullptr;
    Environment* e = asEnv(env);
    if (e == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (!e->initialised || e->ctx == nullptr) return ZSL_ERR_BAD_STATE;
    try {
        auto* c = new (std::nothrow) Connection();
        if (c == nullptr) return ZSL_ERR_NO_MEMORY;
        // The connection takes the environment's cache and I/O callbacks and its own reference to
        // the context, which freeConnection gives back.
        c->cache = e->cache;
        c->io = e->io;
        c->haveIo = e->haveIo;
        SSL_CTX_up_ref(e->ctx);
        c->ctx = e->ctx;
        c->ssl = SSL_new(e->ctx);
        BIO* bio = bioMethod() != nullptr ? BIO_new(bioMethod()) : nullptr;
        if (c->ssl == nullptr || bio == nullptr) {
            // The BIO does not belong to the SSL object before SSL_set_bio, so freeConnection
            // would miss it.
            if (bio != nullptr) BIO_free(bio);
            freeConnection(c);
            ERR_clear_error();
            return ZSL_ERR_NO_MEMORY;
        }
        BIO_set_data(bio, c);
        // OpenSSL refuses to read or write a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        // One BIO serves both directions; SSL_set_bio then takes over a single reference.
        SSL_set_bio(c->ssl, bio, bio);
        SSL_set_ex_data(c->ssl, connectionExIndex(), c);
        SSL_set_verify(c->ssl, SSL_VERIFY_PEER, verifyCallback);
        SSL_set_info_callback(c->ssl, infoCallback);
        SSL_set_connect_state(c->ssl);
        *conn = c;
        return ZSL_OK;
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
}

// Runs the whole client handshake in one call, waiting inside the I/O callbacks or the socket
// calls, and afterwards gives the session a peer ID for later connections.
__attribute__((visibility("default"))) int zsl_secure_soc_init(zsl_handle conn)
{
    Connection* c = asConn(conn);
    if (c == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (c->handshakeStarted || c->fd < 0) return ZSL_ERR_BAD_STATE;
    try {
        // Set before anything can fail: a connection gets one attempt, and a retry needs a new
        // connection.
        c->handshakeStarted = true;
        // Without a host name the certificate chain is still verified, but no name is compared.
        if (!c->hostname.empty()) {
            // An address is matched against the certificate's IP entries and not sent as server
            // name indication, which carries DNS names only.
            if (isIpAddress(c->hostname)) {
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), c->hostname.c_str()) != 1) {
                    c->failed = true;
                    return ZSL_ERR_BAD_VALUE;
                }
            } else if (SSL_set1_host(c->ssl, c->hostname.c_str()) != 1 ||
                       SSL_set_tlsext_host_name(c->ssl, c->hostname.c_str()) != 1) {
                c->failed = true;
                return ZSL_ERR_BAD_VALUE;
            }
        }
        prepareSocket(c);
        ERR_clear_error();
        c->timedOut = false;
        c->ioErrno = 0;
        const int ret = SSL_connect(c->ssl);
        if (ret != 1) {
            int rc = failureCode(c, ret);
            if (rc != ZSL_ERR_TIMEOUT) {
                // The most telling cause wins. A refused certificate reaches SSL_connect's caller
                // as a general TLS error, so the verification result is asked first, then a fatal
                // alert from the peer; what is left of the protocol errors becomes
                // ZSL_ERR_HANDSHAKE_FAILED. A time-out is reported as it is.
                if (SSL_get_verify_result(c->ssl) != X509_V_OK || c->validationError != 0)
                    rc = ZSL_ERR_CERT_VALIDATION;
                else if (c->fatalAlert)
                    rc = ZSL_ERR_PEER_ALERT;
                else if (rc == ZSL_ERR_PROTOCOL)
                    rc = ZSL_ERR_HANDSHAKE_FAILED;
            }
            ERR_clear_error();
            return rc;
        }
        c->handshakeDone = true;
        // The session's peer ID: the offered one (its slot is refreshed by
        // every later session), or a new one.
        c->peerId = !c->offeredId.empty() ? c->offeredId : newPeerId();
        // Without an ID the connection works normally, but its session is not put into the cache
        // here.
        if (!c->peerId.empty()) {
            // The host name goes along with the ID, because connSetBuffer later compares the name
            // the cache returns with that of the new connection.
            c->cache->touch(c->peerId, c->hostname);
            // A session that came in before the ID was settled has waited here. The cache takes it
            // over, and the pointer is cleared so that freeConnection does not release it too.
            if (c->pendingSession != nullptr) {
                c->cache->store(c->peerId, c->pendingSession);
                c->pendingSession = nullptr;
            }
        }
        return ZSL_OK;
    } catch (...) {
        c->failed = true;
        return ZSL_ERR_NO_MEMORY;
    }
}

namespace {

// Before a record read or write: the socket is prepared once after the
// handshake, and the error state of the previous call is cleared.
void beginRecordIo(Connection* c)
{
    if (!c->prepared) {
        c->prepared = true;
        prepareSocket(c);
    }
    clearErrors();
    c->timedOut = false;
    // An old errno would make a plain close by the peer look like ZSL_ERR_SOCKET_IO.
    c->ioErrno = 0;
}

}  // namespace

// Returns what one SSL_read delivers, which may be less than size. ZSL_OK with a count of 0 means
// the end of the data, not an empty read to be repeated.
__attribute__((visibility("default"))) int zsl_secure_soc_read(zsl_handle conn, char* buf, int size, int* count)
{
    Connection* c = asConn(conn);
    if (c == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (buf == nullptr || size <= 0 || count == nullptr) return ZSL_ERR_BAD_VALUE;
    *count = 0;
    if (!c->handshakeDone || c->failed) return ZSL_ERR_NOT_CONNECTED;
    beginRecordIo(c);
    const int n = SSL_read(c->ssl, buf, size);
    if (n > 0) {
        *count = n;
        return ZSL_OK;
    }
    const int err = SSL_get_error(c->ssl, n);
    // The peer sent its close message. The connection is not marked as failed, so writes remain
    // possible and zsl_secure_soc_close still answers with its own message.
    if (err == SSL_ERROR_ZERO_RETURN) return ZSL_OK;
    // Depending on its version, OpenSSL reports a missing close message as a system error without
    // errno or as a protocol error with a reason of its own. The queue must not be cleared before
    // this test.
    if ((err == SSL_ERROR_SYSCALL && c->ioErrno == 0) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // The peer closed the socket without a close message.
        ERR_clear_error();
        // Marks the connection so that zsl_secure_soc_close does not write a close message to a
        // peer that has gone.
        c->failed = true;
        return ZSL_OK;
    }
    const int rc = failureCode(c, n);
    ERR_clear_error();
    return rc;
}

__attribute__((visibility("default"))) int zsl_secure_soc_write(zsl_handle conn, const char* buf, int count,
                                                                int* written)
{
    Connection* c = asConn(conn);
    if (c == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (buf == nullptr || count < 0 || written == nullptr) return ZSL_ERR_BAD_VALUE;
    *written = 0;
    if (!c->handshakeDone || c->failed) return ZSL_ERR_NOT_CONNECTED;
    // SSL_write does not define a length of 0, so an empty write ends here, after the state check.
    if (count == 0) return ZSL_OK;
    beginRecordIo(c);
    const int n = SSL_write(c->ssl, buf, count);
    if (n > 0) {
        *written = n;
        return ZSL_OK;
    }
    const int rc = failureCode(c, n);
    ERR_clear_error();
    return rc;
}

// Frees the connection and clears the caller's handle; c->fd is not closed here and stays with the
// caller. On an error return the handle is unchanged.
__attribute__((visibility("default"))) int zsl_secure_soc_close(zsl_handle* conn)
{
    if (conn == nullptr) return ZSL_ERR_BAD_VALUE;
    Connection* c = asConn(*conn);
    if (c == nullptr) return ZSL_ERR_BAD_HANDLE;
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is done there is
    // nothing to close.
    if (c->handshakeDone && !c->failed) {
        // One close message; the peer's answer is not awaited.
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        ERR_clear_error();
    }
    freeConnection(c);
    *conn = nullptr;
    return ZSL_OK;
}

// No command is supported; the answer tells only whether the handle is valid.
__attribute__((visibility("default"))) int zsl_secure_soc_misc(zsl_handle conn, int /*command*/)
{
    return asConn(conn) != nullptr ? ZSL_ERR_NOT_SUPPORTED : ZSL_ERR_BAD_HANDLE;
}

#ifndef ZSL_OMIT_VALIDATION_ERROR
__attribute__((visibility("default"))) int zsl_get_last_validation_error(zsl_handle conn)
{
    Connection* c = asConn(conn);
    // 0 means that no failure was recorded, and an invalid handle gives 0 as well.
    return c != nullptr ? c->validationError : 0;
}
#endif

#ifndef ZSL_OMIT_CERT_INFO
// Lists four to six elements: both names and both dates are present in each list, the serial
// number and the common name when the certificate has them.
__attribute__((visibility("default"))) int zsl_attribute_get_cert_info(zsl_handle conn, int kind,
                                                                       zsl_cert_data_elem** elements, int* count)
{
    Connection* c = asConn(conn);
    if (c == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (kind != ZSL_PARTNER_CERT_INFO) return ZSL_ERR_BAD_ATTRIBUTE;
    if (elements == nullptr || count == nullptr) return ZSL_ERR_BAD_VALUE;
    X509* cert = c->ssl != nullptr ? SSL_get0_peer_certificate(c->ssl) : nullptr;
    // After a refused certificate this falls back to the copy that verifyCallback kept.
    if (cert == nullptr) cert = c->peerCert;
    if (cert == nullptr) return ZSL_ERR_NO_PEER_CERT;
    try {
        // Each call rebuilds the lists, so elements and texts returned by an earlier call are no
        // longer valid.
        c->certTexts.clear();
        c->certElems.clear();
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
        if (serial != nullptr && serial->length > 0) {
            BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
            // The digits come in pairs and upper case: serial 0xabc gives "0ABC". The two releases
            // below accept null.
            char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
            if (hex != nullptr) addCertText(c, CERT_SERIAL_NUMBER, hex);
            OPENSSL_free(hex);
            BN_free(bn);
        }
        addCertText(c, CERT_DN_PRINTABLE, nameText(X509_get_subject_name(cert)));
        addCertText(c, CERT_ISSUER_DN_PRINTABLE, nameText(X509_get_issuer_name(cert)));
        addCertText(c, CERT_NOT_BEFORE, timeText(X509_get0_notBefore(cert)));
        addCertText(c, CERT_NOT_AFTER, timeText(X509_get0_notAfter(cert)));
        char cn[256];
        // A common name longer than 255 bytes is cut to fit the buffer.
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
            addCertText(c, CERT_COMMON_NAME, cn);
        // Both lists were filled in step, so element i belongs to text i. No text is added after
        // this point, which keeps the pointers valid.
        for (size_t i = 0; i < c->certElems.size(); ++i) {
            c->certElems[i].cert_data_p = &c->certTexts[i][0];
            c->certElems[i].cert_data_l = static_cast<int>(c->certTexts[i].size());
        }
        *elements = c->certElems.data();
        *count = static_cast<int>(c->certElems.size());
        ERR_clear_error();
        return ZSL_OK;
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
}
#endif

}  // extern "C"
