// The TLS toolkit library on its own: stash files, key database errors,
// handshakes against a TLS back end, peer IDs, alerts and time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tls_backend.h"
#include "zsl.h"
#include "zsl_stash_format.h"

using corvidtest::TestPki;
using corvidtest::TlsBackend;

namespace {

// Connects to a port of the loopback address. The caller owns the descriptor returned; on failure
// the socket is closed here and the result is -1.
int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// I/O callbacks that wait up to the int in the user data (seconds).
int waitFor(int fd, short ev, void* ud)
{
    int secs = 0;
    // Copied byte by byte, since the user data is a plain buffer with no promise of alignment.
    // Without user data the wait is zero seconds, so poll only looks and returns at once.
    if (ud) memcpy(&secs, ud, sizeof secs);
    pollfd p {fd, ev, 0};
    return poll(&p, 1, secs * 1000);
}
int testRead(int fd, void* d, int n, void* ud)
{
    // Tries the socket first and waits only when it is empty. The limit holds for each wait, not
    // for the whole read. A result of 0 is the peer's end of stream and goes back as it is.
    for (;;) {
        const ssize_t r = recv(fd, d, static_cast<size_t>(n), MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EAGAIN) return -1;
        if (waitFor(fd, POLLIN, ud) <= 0) {
            // Tells the library that the time ran out and the socket did not fail; the tests with
            // a silent back end expect ZSL_ERR_TIMEOUT from it. A failed poll is reported the same
            // way.
            errno = EAGAIN;
            return -1;
        }
    }
}
// As testRead, but before each wait leaves an error on the thread's
// queue, as another connection served on the same thread meanwhile may.
int pollutingRead(int fd, void* d, int n, void* ud)
{
    for (;;) {
        const ssize_t r = recv(fd, d, static_cast<size_t>(n), MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EAGAIN) return -1;
        // Raised before the wait, so the foreign error is on the queue whether the wait ends with
        // data or with a time-out.
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
        if (waitFor(fd, POLLIN, ud) <= 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}
int testWrite(int fd, void* d, int n, void*)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test program.
    return static_cast<int>(send(fd, d, static_cast<size_t>(n), MSG_NOSIGNAL));
}

// Owns an environment handle. The tests declare it ahead of the connections opened from it, so
// these are destroyed first and the environment closes last.
struct Env {
    zsl_handle h = nullptr;
    ~Env()
    {
        if (h) zsl_environment_close(&h);
    }
};

// Opens an environment, applies the settings given and returns the code of its initialisation, or
// -1 when not even the handle could be had. An empty keyring or a null pointer leaves that setting
// unmade, which is how the tests reach the errors for missing settings. The setters' results are
// not looked at.
int initEnv(Env& env, const std::string& keyring, const char* pw, const char* stash = nullptr,
            const char* label = nullptr, zsl_io_read_fn reader = testRead)
{
    if (zsl_environment_open(&env.h) != ZSL_OK) return -1;
    // A length of 0 goes with NUL-terminated text; binary values, such as the wait in handshake,
    // are passed with their size.
    if (!keyring.empty()) zsl_attribute_set_buffer(env.h, ZSL_KEYRING_FILE, keyring.c_str(), 0);
    if (pw) zsl_attribute_set_buffer(env.h, ZSL_KEYRING_PW, pw, 0);
    if (stash) zsl_attribute_set_buffer(env.h, ZSL_KEYRING_STASH_FILE, stash, 0);
    if (label) zsl_attribute_set_buffer(env.h, ZSL_KEYRING_LABEL, label, 0);
    zsl_iocallback cb {reader, testWrite, nullptr, nullptr, nullptr, nullptr};
    zsl_attribute_set_callback(env.h, ZSL_IO_CALLBACK, &cb);
    return zsl_environment_init(env.h);
}

// Owns a connection handle and its socket. The handle is closed first, while the descriptor it was
// given is still open; the other way round, the library could touch a number that is closed or
// already belongs to another socket.
struct Conn {
    zsl_handle h = nullptr;
    int fd = -1;
    ~Conn()
    {
        if (h) zsl_secure_soc_close(&h);
        if (fd >= 0) close(fd);
    }
};

// Opens a connection to port, offers peerId, runs the handshake.
int handshake(Conn& c, const Env& env, int port, const char* host, const char* peerId = nullptr, int waitSecs = 5)
{
    c.fd = connectTo(port);
    // -1 stands for a failure before the handshake began, apart from the library's own codes. What
    // was opened so far stays in c and is released by its destructor.
    if (c.fd < 0 || zsl_secure_soc_open(env.h, &c.h) != ZSL_OK) return -1;
    zsl_attribute_set_numeric_value(c.h, ZSL_FD, c.fd);
    // The host name has to be set before the peer ID, because setting the ID already compares it
    // with the name and refuses a session that belongs to another host.
    if (host) zsl_attribute_set_buffer(c.h, ZSL_PEER_HOSTNAME, host, 0);
    zsl_attribute_set_buffer(c.h, ZSL_USER_DATA, reinterpret_cast<const char*>(&waitSecs), sizeof waitSecs);
    // The result is dropped, so a refused ID shows only as a full handshake; tests that care about
    // the refusal set the ID themselves.
    if (peerId) zsl_attribute_set_buffer(c.h, ZSL_PEER_ID, peerId, 0);
    return zsl_secure_soc_init(c.h);
}

// Sends one request and returns what a single read yields, or an empty string on failure. The
// answer may be cut short, so callers compare only its beginning.
std::string exchange(Conn& c)
{
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    int n = 0;
    // The size without the literal's closing NUL, which is not part of the request.
    if (zsl_secure_soc_write(c.h, req, sizeof req - 1, &n) != ZSL_OK) return "";
    char buf[512];
    if (zsl_secure_soc_read(c.h, buf, sizeof buf, &n) != ZSL_OK) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// One set of certificates and one key database serve the whole suite. Tests may add files of other
// names to the directory but must leave the shared ones as they are.
class ZslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki = new TestPki();
        ASSERT_TRUE(pki->ok());
        // The last argument labels the client's key and certificate; a database made without it
        // holds trust anchors only.
        keyring = pki->makeKeyring("keys.p12", "k3y-pass", "client");
        ASSERT_FALSE(keyring.empty());
    }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    static TestPki* pki;
    static std::string keyring;
};
TestPki* ZslTest::pki = nullptr;
std::string ZslTest::keyring;

}  // namespace

TEST(ZslStash, RoundTripAndRejects)
{
    std::string data, pw;
    ASSERT_TRUE(zsl::stashEncode("secret pass", data));
    // Only tells that the text is not stored in the clear; how it is encoded is left open.
    EXPECT_EQ(data.find("secret"), std::string::npos) << "the password must not stand in the file";
    ASSERT_EQ(zsl::stashDecode(data, pw), ZSL_OK);
    EXPECT_EQ(pw, "secret pass");
    EXPECT_EQ(zsl::stashDecode("not a stash", pw), ZSL_ERR_STASH_FORMAT);
    // One byte short of a complete stash must be refused as malformed, not decoded to a shorter or
    // garbled password.
    data.pop_back();
    EXPECT_EQ(zsl::stashDecode(data, pw), ZSL_ERR_STASH_FORMAT);
    // One character over the limit: the encoder refuses instead of cutting the password.
    EXPECT_FALSE(zsl::stashEncode(std::string(zsl::kStashMaxPassword + 1, 'x'), data));
}

TEST_F(ZslTest, StashToolAndPermissions)
{
    const std::string stash = pki->makeStash("keys.sth", "k3y-pass");
    ASSERT_FALSE(stash.empty());
    struct stat st;
    ASSERT_EQ(stat(stash.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Env env;
        // No password is passed, so success proves that it came from the stash.
        EXPECT_EQ(initEnv(env, keyring, nullptr, stash.c_str()), ZSL_OK);
    }
    // The content stays the same and only the mode changes, so the refusal below can come from
    // nothing but the permissions.
    chmod(stash.c_str(), 0644);
    Env env;
    EXPECT_EQ(initEnv(env, keyring, nullptr, stash.c_str()), ZSL_ERR_STASH_PERMISSIONS);
}

TEST_F(ZslTest, EnvironmentErrors)
{
    const std::string anchorsOnly = pki->makeKeyring("anchors.p12", "pw2");
    // A file that exists and can be read but is no key database, which separates the format error
    // from the open error of the missing file.
    const std::string notP12 = pki->caCert;
    // A null pw, stash or label means that the setting is not made at all, which differs from an
    // empty value.
    struct Case {
        const char* what;
        std::string keyring;
        const char* pw;
        const char* stash;
        const char* label;
        int rc;
    } cases[] = {
        {"good, with label", keyring, "k3y-pass", nullptr, "client", ZSL_OK},
        {"good, anchors only", anchorsOnly, "pw2", nullptr, nullptr, ZSL_OK},
        {"no keyring", "", "k3y-pass", nullptr, nullptr, ZSL_ERR_NO_KEYRING},
        {"no password", keyring, nullptr, nullptr, nullptr, ZSL_ERR_NO_PASSWORD},
        {"wrong password", keyring, "wrong", nullptr, nullptr, ZSL_ERR_KEYRING_PASSWORD},
        {"missing file", pki->dir() + "/none.p12", "x", nullptr, nullptr, ZSL_ERR_KEYRING_OPEN},
        {"not PKCS#12", notP12, "x", nullptr, nullptr, ZSL_ERR_KEYRING_FORMAT},
        {"unknown label", keyring, "k3y-pass", nullptr, "nobody", ZSL_ERR_LABEL_NOT_FOUND},
        {"label of a key-less file", anchorsOnly, "pw2", nullptr, "client", ZSL_ERR_LABEL_NOT_FOUND},
        {"missing stash", keyring, nullptr, "/nonexistent/x.sth", nullptr, ZSL_ERR_STASH_OPEN},
    };
    for (const Case& c : cases) {
        Env env;
        EXPECT_EQ(initEnv(env, c.keyring, c.pw, c.stash, c.label), c.rc) << c.what;
    }
}

TEST_F(ZslTest, SettingsAndTexts)
{
    Env env;
    ASSERT_EQ(zsl_environment_open(&env.h), ZSL_OK);
    char* buf = nullptr;
    int len = 0;
    ASSERT_EQ(zsl_attribute_set_buffer(env.h, ZSL_KEYRING_PW, "hidden", 0), ZSL_OK);
    // The password can be set but not read back.
    EXPECT_EQ(zsl_attribute_get_buffer(env.h, ZSL_KEYRING_PW, &buf, &len), ZSL_ERR_NOT_READABLE);
    ASSERT_EQ(zsl_attribute_get_buffer(env.h, ZSL_VERSION_NUMBER, &buf, &len), ZSL_OK);
    EXPECT_NE(std::string(buf, static_cast<size_t>(len)).find("OpenSSL"), std::string::npos);
    EXPECT_EQ(zsl_attribute_set_buffer(env.h, ZSL_SSL_EXTN_SIGALG,
                                       "ZSL_TLS_SIGALG_RSA_WITH_SHA256,ZSL_TLS_SIGALG_ECDSA_WITH_SHA256", 0),
              ZSL_OK);
    // A single unknown name is enough to have the list refused when it is set, not later in a
    // handshake.
    EXPECT_EQ(zsl_attribute_set_buffer(env.h, ZSL_SSL_EXTN_SIGALG, "ZSL_TLS_SIGALG_MD5", 0), ZSL_ERR_BAD_VALUE);
    EXPECT_EQ(zsl_attribute_set_enum(env.h, ZSL_PROTOCOL_TLSV12, ZSL_TRUE), ZSL_OK);
    int v = 0;
    EXPECT_EQ(zsl_attribute_get_enum(env.h, ZSL_PROTOCOL_TLSV12, &v), ZSL_OK);
    EXPECT_EQ(v, ZSL_TRUE);
    // A protocol switch nobody has set has no value to report; the getter returns an error instead
    // of a default.
    EXPECT_EQ(zsl_attribute_get_enum(env.h, ZSL_PROTOCOL_TLSV10, &v), ZSL_ERR_BAD_STATE) << "never set";
    EXPECT_EQ(zsl_attribute_set_enum(env.h, ZSL_PKCS11_ACCELERATOR_MODE, ZSL_PKCS11_SYMMETRIC_CIPHER_OFF), ZSL_OK);
    EXPECT_EQ(zsl_attribute_set_enum(env.h, 9999, 1), ZSL_ERR_BAD_ATTRIBUTE);
    // PKCS#11: accepted as settings, refused clearly when the driver cannot be loaded.
    EXPECT_EQ(zsl_attribute_set_buffer(env.h, ZSL_PKCS11_DRIVER_PATH, "/nonexistent/libp11.so", 0), ZSL_OK);
    EXPECT_EQ(zsl_attribute_set_buffer(env.h, ZSL_PKCS11_TOKEN_LABEL, "token1", 0), ZSL_OK);
    // Switching the accelerator on loads the driver at once, so the bad path, accepted as text
    // above, fails here. Switching it off earlier needed no driver.
    EXPECT_EQ(zsl_attribute_set_enum(env.h, ZSL_PKCS11_ACCELERATOR_MODE, ZSL_PKCS11_SYMMETRIC_CIPHER_ON),
              ZSL_ERR_PKCS11_DRIVER_LOAD);
    zsl_attribute_set_buffer(env.h, ZSL_KEYRING_FILE, keyring.c_str(), 0);
    // The password set at the top is wrong for this key database, yet the driver's error is the
    // one reported.
    EXPECT_EQ(zsl_environment_init(env.h), ZSL_ERR_PKCS11_DRIVER_LOAD);
    // Every code has a readable text.
    for (int rc : {0, 1, 5, 13, 17, 30, 401, 403, 502, 651, 653, 12345}) {
        const char* t = zsl_strerror(rc);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(strlen(t), 5u) << rc;
    }
    // An unknown code still gets a text, and the number stands in it so that a log entry can be
    // traced.
    EXPECT_NE(std::string(zsl_strerror(12345)).find("12345"), std::string::npos);
}

TEST_F(ZslTest, HandshakeOutcomes)
{
    Env env;
    ASSERT_EQ(initEnv(env, keyring, "k3y-pass"), ZSL_OK);
    // The validation field is 0 for an accepted certificate and otherwise gives the reason behind
    // the general ZSL_ERR_CERT_VALIDATION. A null host sets no name, and then the certificate
    // refused for localhost is accepted.
    struct Case {
        const char* what;
        std::string cert, key;
        const char* host;
        int rc;
        int validation;
    } cases[] = {
        {"valid, by name", pki->serverCert, pki->serverKey, "localhost", ZSL_OK, 0},
        {"valid, by address", pki->serverCert, pki->serverKey, "127.0.0.1", ZSL_OK, 0},
        {"expired", pki->expiredCert, pki->expiredKey, "localhost", ZSL_ERR_CERT_VALIDATION, ZSL_VAL_EXPIRED},
        {"unknown issuer", pki->strangerCert, pki->strangerKey, "localhost", ZSL_ERR_CERT_VALIDATION,
         ZSL_VAL_UNTRUSTED},
        {"other host", pki->otherHostCert, pki->otherHostKey, "localhost", ZSL_ERR_CERT_VALIDATION,
         ZSL_VAL_NAME_MISMATCH},
        {"other host, no name given", pki->otherHostCert, pki->otherHostKey, nullptr, ZSL_OK, 0},
    };
    for (const Case& c : cases) {
        // A back end for each row, as the certificate is fixed when it starts.
        TlsBackend be(c.cert, c.key);
        ASSERT_TRUE(be.ok());
        Conn conn;
        EXPECT_EQ(handshake(conn, env, be.port(), c.host), c.rc) << c.what;
        EXPECT_EQ(zsl_get_last_validation_error(conn.h), c.validation) << c.what;
        char* buf = nullptr;
        int len = 0;
        ASSERT_EQ(zsl_attribute_get_buffer(conn.h, ZSL_VALIDATION_LOG, &buf, &len), ZSL_OK);
        // The log has text exactly when the handshake was refused.
        EXPECT_EQ(len > 0, c.rc != ZSL_OK) << c.what;
        // The partner certificate is known whether or not it was accepted.
        zsl_cert_data_elem* el = nullptr;
        int n = 0;
        ASSERT_EQ(zsl_attribute_get_cert_info(conn.h, ZSL_PARTNER_CERT_INFO, &el, &n), ZSL_OK) << c.what;
        std::string dn, serial;
        // The elements are picked by their ID, so their order does not matter.
        for (int i = 0; i < n; ++i) {
            if (el[i].cert_data_id == CERT_DN_PRINTABLE) dn = el[i].cert_data_p;
            if (el[i].cert_data_id == CERT_SERIAL_NUMBER) serial = el[i].cert_data_p;
        }
        EXPECT_NE(dn.find("CN="), std::string::npos) << c.what;
        EXPECT_FALSE(serial.empty()) << c.what;
        if (c.rc == ZSL_OK) {
            EXPECT_EQ(exchange(conn).substr(0, 15), "HTTP/1.1 200 OK") << c.what;
        }
    }
}

TEST_F(ZslTest, PeerIdResumesTheSession)
{
    Env env;
    ASSERT_EQ(initEnv(env, keyring, "k3y-pass"), ZSL_OK);
    TlsBackend be(pki->serverCert, pki->serverKey);
    // Filled inside the block below and used after it, when the connection that issued the ID is
    // already closed.
    std::string id;
    {
        Conn first;
        ASSERT_EQ(handshake(first, env, be.port(), "localhost"), ZSL_OK);
        int sid = 0;
        ASSERT_EQ(zsl_attribute_get_enum(first.h, ZSL_SID_FIRST, &sid), ZSL_OK);
        // The first connection has nothing to resume and must report a new session.
        EXPECT_EQ(sid, ZSL_SID_IS_FIRST);
        char* buf = nullptr;
        int len = 0;
        ASSERT_EQ(zsl_attribute_get_buffer(first.h, ZSL_PEER_ID, &buf, &len), ZSL_OK);
        id.assign(buf, static_cast<size_t>(len));
        EXPECT_EQ(strlen(buf), id.size()) << "a NUL-terminated text";
        exchange(first);  // the session ticket arrives with the first read
    }
    // The same ID serves three connections in turn, so using it once must not spend it.
    for (int i = 0; i < 3; ++i) {
        Conn again;
        ASSERT_EQ(handshake(again, env, be.port(), "localhost", id.c_str()), ZSL_OK);
        int sid = 0;
        zsl_attribute_get_enum(again.h, ZSL_SID_FIRST, &sid);
        EXPECT_EQ(sid, ZSL_SID_IS_NOT_FIRST);
        exchange(again);
    }
    // The back end's own count confirms what the client reports: four connections, one full
    // handshake and three resumed.
    EXPECT_EQ(be.fullHandshakes(), 1);
    EXPECT_EQ(be.resumedHandshakes(), 3);
    // An unknown or malformed ID is rejected and the handshake goes on as new;
    // a session is never offered to another host name.
    for (const char* bad : {"zsl1-00000000000000000000000000000000", "garbage"}) {
        // Built by hand instead of through handshake, which hides the result of setting the peer
        // ID.
        Conn c;
        c.fd = connectTo(be.port());
        ASSERT_EQ(zsl_secure_soc_open(env.h, &c.h), ZSL_OK);
        zsl_attribute_set_numeric_value(c.h, ZSL_FD, c.fd);
        const int wait = 5;
        zsl_attribute_set_buffer(c.h, ZSL_USER_DATA, reinterpret_cast<const char*>(&wait), sizeof wait);
        EXPECT_NE(zsl_attribute_set_buffer(c.h, ZSL_PEER_ID, bad, 0), ZSL_OK);
        EXPECT_EQ(zsl_secure_soc_init(c.h), ZSL_OK);
    }
    Conn other;
    other.fd = connectTo(be.port());
    ASSERT_EQ(zsl_secure_soc_open(env.h, &other.h), ZSL_OK);
    // Same machine and port, but the session was made under the name localhost; the name decides,
    // not the address. The ID is refused when it is set, so no handshake is needed.
    zsl_attribute_set_buffer(other.h, ZSL_PEER_HOSTNAME, "127.0.0.1", 0);
    EXPECT_EQ(zsl_attribute_set_buffer(other.h, ZSL_PEER_ID, id.c_str(), 0), ZSL_ERR_BAD_PEER_ID);
}

TEST_F(ZslTest, AlertTimeoutAndClientCertificate)
{
    Env env;
    ASSERT_EQ(initEnv(env, keyring, "k3y-pass", nullptr, "client"), ZSL_OK);
    {
        TlsBackend be(pki->serverCert, pki->serverKey, TlsBackend::Mode::Alert);
        Conn c;
        EXPECT_EQ(handshake(c, env, be.port(), "localhost"), ZSL_ERR_PEER_ALERT);
        int alert = 0;
        ASSERT_EQ(zsl_attribute_get_numeric_value(c.h, ZSL_TLS_ALERT_VALUE, &alert), ZSL_OK);
        // The alert's description stands in the high byte and its level in the low one: 40 * 256 +
        // 2 = 10242 is a fatal handshake failure.
        EXPECT_EQ(alert, 40 * 256 + 2);
    }
    {
        TlsBackend be(pki->serverCert, pki->serverKey, TlsBackend::Mode::Silent);
        Conn c;
        const auto t0 = std::chrono::steady_clock::now();
        // The last argument cuts the wait to one second through the user data that testRead gets.
        EXPECT_EQ(handshake(c, env, be.port(), "localhost", nullptr, 1), ZSL_ERR_TIMEOUT);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // The lower bound shows that the callback really waited, with some slack below 1000 ms.
        // The upper one lies at the default wait of five seconds, so a lost setting would be
        // noticed.
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 5000);
    }
    {
        TlsBackend be(pki->serverCert, pki->serverKey, TlsBackend::Mode::Http, pki->clientCaCert);
        Conn c;
        ASSERT_EQ(handshake(c, env, be.port(), "localhost"), ZSL_OK);
        EXPECT_EQ(exchange(c).substr(0, 15), "HTTP/1.1 200 OK");
        // Checked after the exchange: under TLS 1.3 a client can finish its handshake before the
        // server has processed the client certificate, and the answer proves that it has.
        EXPECT_NE(be.lastClientSubject().find("CN=corvid-plugin"), std::string::npos);
    }
}

// Errors that others left on the thread's queue while a callback waited
// change neither a good exchange nor the kind of a failure.
TEST_F(ZslTest, ErrorsLeftByOthersDuringAWaitAreNotTheConnections)
{
    Env env;
    ASSERT_EQ(initEnv(env, keyring, "k3y-pass", nullptr, "client", pollutingRead), ZSL_OK);
    {
        TlsBackend be(pki->serverCert, pki->serverKey, TlsBackend::Mode::Http, pki->clientCaCert);
        Conn c;
        ASSERT_EQ(handshake(c, env, be.port(), "localhost"), ZSL_OK);
        EXPECT_EQ(exchange(c).substr(0, 15), "HTTP/1.1 200 OK");
    }
    {
        TlsBackend be(pki->serverCert, pki->serverKey, TlsBackend::Mode::Silent);
        Conn c;
        // The callback returns its time-out with a foreign protocol error on the queue; the
        // library must go by errno and not report that error as its own.
        EXPECT_EQ(handshake(c, env, be.port(), "localhost", nullptr, 1), ZSL_ERR_TIMEOUT);
    }
    // The queue belongs to the thread, and later tests run on the same one.
    ERR_clear_error();
}

// A connection reads its socket in large pieces and keeps what it does not
// return yet; ZSL_READ_PENDING says what waits, so that a caller who trusts
// socket events knows when it cannot.  Records that come in pieces are
// read whole all the same.
TEST_F(ZslTest, ReadsAheadAndTellsWhatItKeeps)
{
    using Script = corvidtest::ScriptedTlsPeer::Script;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Below the 16384 bytes a TLS record can hold, so each of these texts fits in one record.
    const std::string big(16000, 'b');
    constexpr int kBuffered = ZSL_READ_PENDING_BUFFERED, kSocket = ZSL_READ_PENDING_SOCKET;
    const struct {
        const char* name;
        Script script;
        int readSize;
        // Waits until the peer has sent everything before the first read; otherwise what is
        // pending would depend on how far the peer had got.
        bool readAfterAllSent;
        // -1: depends on timing (the rest of a record that came in part is
        // read with exactly its size, which tells nothing of what follows)
        int pendingAfterFirstRead;
        int pendingAtEnd;  // once every byte of the records was read
    } cases[] = {
        {"answer and close message in one send", Script {{answer}, true, true, {}}, 512, true, kBuffered, kBuffered},
        {"two records in one send, small reads", Script {{"first-record", "second"}, false, false, {}}, 5, true,
         kBuffered, 0},
        {"a record split over many sends", Script {{answer}, false, false, {1, 2, 3, 10, 20}}, 512, false, -1, -1},
        {"more than one socket read takes", Script {{big, big, big}, false, false, {}}, 512, true, kBuffered | kSocket,
         0},
    };
    Env env;
    ASSERT_EQ(initEnv(env, keyring, "k3y-pass"), ZSL_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvidtest::ScriptedTlsPeer peer(pki->serverCert, pki->serverKey, c.script);
        ASSERT_GT(peer.port(), 0);
        Conn conn;
        ASSERT_EQ(handshake(conn, env, peer.port(), "localhost"), ZSL_OK);
        int pending = -1;
        // The attribute only reports; setting it is refused.
        EXPECT_EQ(zsl_attribute_set_numeric_value(conn.h, ZSL_READ_PENDING, 0), ZSL_ERR_BAD_STATE);
        const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        int n = 0;
        ASSERT_EQ(zsl_secure_soc_write(conn.h, req, sizeof req - 1, &n), ZSL_OK);
        if (c.readAfterAllSent) {
            ASSERT_TRUE(peer.waitSent(5000));
        }
        std::string want;
        for (const std::string& r : c.script.records) want += r;
        std::string got;
        std::vector<char> buf(static_cast<size_t>(c.readSize));
        // The three big records make 48000 bytes, at least 94 reads of 512. The bound is far above
        // that and only keeps a failing test from running on.
        for (int i = 0; i < 20000 && got.size() < want.size(); ++i) {
            ASSERT_EQ(zsl_secure_soc_read(conn.h, buf.data(), c.readSize, &n), ZSL_OK);
            // Zero bytes would mean the end of the stream before all records were delivered.
            ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
            got.append(buf.data(), static_cast<size_t>(n));
            if (i == 0 && c.pendingAfterFirstRead >= 0) {
                ASSERT_EQ(zsl_attribute_get_numeric_value(conn.h, ZSL_READ_PENDING, &pending), ZSL_OK);
                // In the first row the 40-byte answer fits in one read, yet the close message that
                // came with it is still kept, so the connection reports buffered data.
                EXPECT_EQ(pending, c.pendingAfterFirstRead) << "after the first read";
            }
        }
        // Compared as a plain truth value, so that a failure prints the lengths and not up to
        // 48000 bytes of text.
        EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes, or other bytes";
        ASSERT_EQ(zsl_attribute_get_numeric_value(conn.h, ZSL_READ_PENDING, &pending), ZSL_OK);
        if (c.pendingAtEnd >= 0) {
            EXPECT_EQ(pending, c.pendingAtEnd) << "once the records were read";
        }
        if (c.script.closeNotify) {
            // An orderly close is no error: the read succeeds with zero bytes.
            EXPECT_EQ(zsl_secure_soc_read(conn.h, buf.data(), c.readSize, &n), ZSL_OK);
            EXPECT_EQ(n, 0) << "the kept close message ends the stream";
        }
    }
}
