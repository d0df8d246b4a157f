// The plug-in's TLS layer: loading the toolkit, setting up transports and
// shared environments, and secure streams against a TLS back end.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "latched_fd.h"
#include "cv_common_internal.h"
#include "cv_config.h"
#include "cv_list.h"
#include "cv_property.h"
#include "cv_transport.h"
#include "fake_callbacks.h"
#include "lib_security.h"
#include "lib_rio.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "test_host.h"
#include "tls_backend.h"

using corvidtest::LogCapture;
using corvidtest::TestPki;
using corvidtest::TlsBackend;

namespace {

// Holds the characters that pluginInstallRoot points into, so it sits at file scope and outlives
// the calls that set it.
std::string installRoot;

// Assigns the string first and takes its address afterwards, because the assignment may move the
// buffer and leave the earlier pointer stale. An empty root becomes a null pluginInstallRoot,
// which is how the tests produce an undefined install root.
void useRoot(const std::string& root)
{
    installRoot = root;
    pluginInstallRoot = installRoot.empty() ? nullptr : &installRoot[0];
}

// Binds the toolkit found under root afresh.
int loadFrom(const std::string& root)
{
    // Unloading comes first so that the return value speaks for the library under root and not for
    // one that an earlier test left bound.
    securityLibraryUnloadForTesting();
    useRoot(root);
    return loadSecurityLibrary();
}

// Opens a loopback connection to port and returns a non-blocking descriptor that the caller owns,
// or -1 with the socket already closed.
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
    // O_NONBLOCK is set after connect has finished. Set earlier, connect could return EINPROGRESS
    // and be taken for a failure. The current flags are read first so that they are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Builds an https transport and adds the properties in the order given. No connection is made and
// no environment is opened until initTransport runs, and callers release the result with
// transportDestroy.
CVTransport* secureTransport(std::initializer_list<std::pair<const char*, std::string>> props)
{
    CVTransport* t = transportCreate();
    transportSetHostname(t, "localhost");
    transportSetPort(t, 443);
    transportSetProtocol(t, "https");
    for (const auto& [name, value] : props) {
        CVProperty* p = propertyCreate();
        propertySetName(p, name);
        propertySetValue(p, value.c_str());
        // The property is handed to the transport and is not destroyed here.
        transportAddProperty(t, p);
    }
    return t;
}

// Fills in the arguments that these tests keep constant. The result is 1 when the transport got
// its environment and 0 when it did not. Callers that do not share environments pass a null list.
int initTransport(CVTransport* t, CVList* environs, int consolidate, const char* driver = nullptr, int autoSec = 0,
                  int certValidate = 0)
{
    return transportInitializeSecurity(t, environs, consolidate, driver, nullptr, 0, autoSec, certValidate);
}

// Creates the keys once for the suite and binds the toolkit anew for each test. The tests share
// the static members and only read them, so one test cannot spoil the keys of the next.
class SecurityTest : public ::testing::Test {
protected:
    // The keyring and the stash are made with the same password, so a test can open the keyring
    // with either a Password or a Stashfile property. The label "client" is the one that tests
    // pass as certLabel.
    static void SetUpTestSuite()
    {
        pki = new TestPki();
        ASSERT_TRUE(pki->ok());
        keyring = pki->makeKeyring("keys.p12", "Sekr1t-Pa55", "client");
        stash = pki->makeStash("keys.sth", "Sekr1t-Pa55");
        ASSERT_FALSE(keyring.empty());
        ASSERT_FALSE(stash.empty());
    }
    // SetUp leaves the toolkit bound after the last test, so it is unloaded here before the keys
    // are deleted.
    static void TearDownTestSuite()
    {
        securityLibraryUnloadForTesting();
        delete pki;
    }
    // A failed assertion here keeps the test body from running, so the bodies can rely on a bound
    // toolkit.
    void SetUp() override { ASSERT_EQ(loadFrom(CORVID_BINARY_DIR), 1); }

    // An initialised environment of the toolkit for the stream tests.
    HTSecurityConfig* environment(LogCapture&)
    {
        // The stash supplies the password, so the stream tests need no Password property.
        CVTransport* t = secureTransport({{"Keyring", keyring}, {"Stashfile", stash}});
        EXPECT_EQ(initTransport(t, nullptr, 0), 1);
        HTSecurityConfig* c = transportGetSecurityConfig(t);
        // Detaches the environment before the transport is destroyed, because transportDestroy
        // would close it too. The caller then owns it and must call htsecurityConfigDestroy once
        // its streams are gone.
        t->securityConfig = nullptr;
        transportDestroy(t);
        return c;
    }

    static TestPki* pki;
    static std::string keyring, stash;
};
// The class only declares its static members, so they need a definition here. pki stays null until
// SetUpTestSuite runs.
TestPki* SecurityTest::pki = nullptr;
std::string SecurityTest::keyring, SecurityTest::stash;

}  // namespace

// Checks the path building alone first, then the two ways a load fails before any library is
// found: no root at all, and a root with nothing under it.
TEST(SecurityLoad, InstallPath)
{
    // A root with a trailing slash and one without must give the same path, with exactly one
    // separator before zsl8.
    for (const char* root : {"/opt/x/", "/opt/x"}) {
        useRoot(root);
        char* p = getLocalZeltraPath();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "/opt/x/zsl8/zsl8_32") << root;
        // The path is heap memory that belongs to the caller, so each pass frees its own.
        free(p);
    }
    LogCapture log(CV_LOG_DEBUG);
    // Drops any toolkit still bound, so that the loads below have to look for one.
    securityLibraryUnloadForTesting();
    useRoot("");
    EXPECT_EQ(getLocalZeltraPath(), nullptr);
    EXPECT_EQ(loadSecurityLibrary(), 0);
    EXPECT_TRUE(log.contains("PluginInstallRoot is not defined."));
    EXPECT_TRUE(log.contains("security library install path could not be  determined."));
    // Now the root is defined but holds no library, so the log must show the full path that was
    // tried.
    useRoot("/nonexistent");
    EXPECT_EQ(loadSecurityLibrary(), 0);
    EXPECT_TRUE(log.contains("Failed to load zsl library from /nonexistent/zsl8/zsl8_32"));
}

// A library without zsl_attribute_get_cert_info is refused with 0, while the second variant still
// loads with 1. The roots are given with and without a trailing slash.
TEST(SecurityLoad, RequiredAndOptionalFunctions)
{
    LogCapture log(CV_LOG_DEBUG);
    EXPECT_EQ(loadFrom(std::string(CORVID_ZSL_VARIANT_DIR) + "/nocertinfo/"), 0);
    EXPECT_TRUE(log.contains("lib_security: loadSecurityLibrary: zsl_attribute_get_cert_info function undefined"));
    // Both a keyring and a password are set, so neither of the missing-setting errors can be the
    // reason why the initialisation fails. What remains is the library that did not load.
    CVTransport* t = secureTransport({{"Keyring", "/tmp/k.p12"}, {"Password", "x"}});
    EXPECT_EQ(initTransport(t, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("cv_transport: transportInitializeSecurity: Unable to load security library"));
    transportDestroy(t);
    EXPECT_EQ(loadFrom(std::string(CORVID_ZSL_VARIANT_DIR) + "/novalerr"), 1);
    EXPECT_EQ(loadFrom(CORVID_BINARY_DIR), 1);
    // The library search path is reported, never changed in the process.
    const char* ld = getenv("LD_LIBRARY_PATH");
    EXPECT_TRUE(ld == nullptr || strstr(ld, "zsl8_32") == nullptr);
    // Leaves no toolkit bound for the tests that run next.
    securityLibraryUnloadForTesting();
}

// The toolkit's I/O callbacks on a non-blocking socket: a time-out of 0
// or less waits for the peer instead of failing at once; a positive one
// fails with EAGAIN when it runs out.
TEST(SecurityCallbacks, WaitsFollowTheTimeout)
{
    // Time-outs are in seconds and delays in milliseconds. With {1, 1600} the wait ends after 1000
    // ms, 600 ms before the byte is sent, so the read fails. With {5, 150} the byte arrives well
    // within the limit.
    const struct {
        long timeout;
        int delayMs;
        bool delivered;
    } cases[] = {{0, 150, true}, {-1, 150, true}, {5, 150, true}, {1, 1600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The socket has to be non-blocking. On a blocking one the kernel would do the waiting and
        // the time-out in the user data would not be tested.
        ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL, 0) | O_NONBLOCK), 0);
        cv_plg_zsl_userdata ud {1, c.timeout};
        // Sends one byte after the delay. In the failing case the read has already given up by
        // then, yet the send must still succeed because sv[0] is still open.
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            EXPECT_EQ(send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
        });
        char b = 0;
        const int n = plugin_ssl_read(sv[0], &b, 1, &ud);
        if (c.delivered) {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(b, 'x');
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EAGAIN);
        }
        // The join comes before the closes because the thread still uses sv[1], and closing sv[0]
        // early would make its late send fail.
        peer.join();
        close(sv[0]);
        close(sv[1]);
    }
}

// SSLenv_compare returns 0 for equal settings and 1 for different ones, the way strcmp signals
// equality. The rest checks the directory test on paths and the result for a null configuration.
TEST(SecurityConfig, CompareAndDirectoryCheck)
{
    // A null argument leaves that setting untouched, so a case can compare an unset value with a
    // set one.
    auto make = [](const char* keyring, const char* label) {
        HTSecurityConfig* c = htsecurityConfigCreate();
        if (keyring) htsecurityConfigSetKeyring(c, keyring);
        if (label) htsecurityConfigSetCertLabel(c, label);
        return c;
    };
    struct Case {
        const char *k1, *l1, *k2, *l2;
        int rc;
    } cases[] = {
        {"/tmp/a.p12", nullptr, "/tmp/a.p12", nullptr, 0}, {"/tmp/a.p12", "a", "/tmp/a.p12", "a", 0},
        {"/tmp/a.p12", "a", "/tmp/a.p12", "b", 1},         {"/tmp/a.p12", "a", "/tmp/a.p12", nullptr, 1},
        {"/tmp/a.p12", nullptr, "/tmp/A.p12", nullptr, 1}, {nullptr, nullptr, "/tmp/a.p12", nullptr, 1},
    };
    // A label on one side only counts as a difference: "a" against null gives 1. Paths are
    // compared with regard to case, so /tmp/a.p12 and /tmp/A.p12 differ as well.
    for (const Case& c : cases) {
        HTSecurityConfig* a = make(c.k1, c.l1);
        HTSecurityConfig* b = make(c.k2, c.l2);
        EXPECT_EQ(SSLenv_compare(a, b), c.rc)
            << (c.k1 ? c.k1 : "-") << " " << (c.l1 ? c.l1 : "-") << " / " << (c.l2 ? c.l2 : "-");
        htsecurityConfigDestroy(a);
        htsecurityConfigDestroy(b);
    }
    // Two null configurations do not count as equal, so a missing one never matches another
    // missing one.
    EXPECT_EQ(SSLenv_compare(nullptr, nullptr), 1);
    // Only the directory has to exist: /tmp/none.p12 passes because /tmp is there, whether or not
    // the file is.
    EXPECT_EQ(lib_checkDirExists("/tmp/none.p12"), 1);
    EXPECT_EQ(lib_checkDirExists("/nonexistent-dir/x.p12"), 0);
    // A name without a slash passes, and so does one of 1100 characters.
    EXPECT_EQ(lib_checkDirExists("relative.p12"), 1);
    EXPECT_EQ(lib_checkDirExists(std::string(1100, 'x').c_str()), 1);
    // A null configuration gives -1, which keeps it apart from the 1 that a shared environment
    // reports.
    EXPECT_EQ(htsecurityConfigGetCommon(nullptr), -1);
}

// Each case breaks one setting and expects the same outcome: a result of 0, no configuration left
// on the transport, and a log line that names the cause.
TEST_F(SecurityTest, TransportSettingErrors)
{
    LogCapture log(CV_LOG_DEBUG);
    // props only views its array of pairs. Copying a Case does not copy the strings, so the cases
    // must not be used outside this test.
    struct Case {
        std::initializer_list<std::pair<const char*, std::string>> props;
        const char* message;
    };
    const Case cases[] = {
        {{{"Keyring", keyring}}, "No stashfile or keyring password given"},
        {{{"Password", "x"}}, "Keyring was not set"},
        {{{"Keyring", keyring}, {"Password", "x"}, {"Keyfile", "/tmp/x"}}, "unknown property: Keyfile"},
        {{{"Keyring", keyring}, {"Password", "wrong"}},
         "Failed to initialize security. Secure transports are not possible."},
    };
    for (const Case& c : cases) {
        // Clearing the log ties the expected message to this case and not to an earlier one.
        log.clear();
        CVTransport* t = secureTransport(c.props);
        EXPECT_EQ(initTransport(t, nullptr, 0), 0) << c.message;
        EXPECT_EQ(transportGetSecurityConfig(t), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        transportDestroy(t);
    }
    // The log still holds the output of the last pass, so the wrong-password case has to stay last
    // in the table.
    EXPECT_TRUE(log.contains("The key database password is not correct"));
}

// Two transports name the same keyring but different passwords. With consolidation the second one
// takes over the environment of the first and its password is not tried; without it, the second
// opens its own and fails.
TEST_F(SecurityTest, SharingFollowsConsolidation)
{
    for (int consolidate : {1, 0}) {
        LogCapture log(CV_LOG_DEBUG);
        CVList* environs = listCreate();
        // The list owns the environments put into it and frees them through this function when it
        // is destroyed.
        listSetDestroyFunc(environs,
                           [](void* o) { return htsecurityConfigDestroy(static_cast<HTSecurityConfig*>(o)); });
        CVTransport* a = secureTransport({{"Keyring", keyring}, {"Password", "Sekr1t-Pa55"}});
        CVTransport* b = secureTransport({{"Keyring", keyring}, {"Password", "a different one"}});
        ASSERT_EQ(initTransport(a, environs, consolidate), 1);
        EXPECT_EQ(initTransport(b, environs, consolidate), consolidate ? 1 : 0)
            << "without sharing the second transport opens its own environment with its own password";
        // With sharing, 2 - 1 = 1 environment is initialised. Without it there are 2 attempts, and
        // the second one fails on its password.
        EXPECT_EQ(log.count("lib_security: initializeSecurity: Initializing..."), 2u - consolidate);
        if (consolidate) {
            // Sharing means the very same object, not an equal copy. The configuration made for
            // the second transport is dropped as a duplicate.
            EXPECT_EQ(transportGetSecurityConfig(a), transportGetSecurityConfig(b));
            EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(a)), 1);
            EXPECT_TRUE(log.contains("duplicate; destroying"));
        }
        // The transports go before the list, so none of them is left pointing at an environment
        // that the list has freed.
        transportDestroy(a);
        transportDestroy(b);
        listDestroy(environs);
    }
    // Without sharing, equal settings still give two environments.
    LogCapture log(CV_LOG_DEBUG);
    CVTransport* a = secureTransport({{"Keyring", keyring}, {"Stashfile", stash}});
    CVTransport* b = secureTransport({{"Keyring", keyring}, {"Stashfile", stash}});
    ASSERT_EQ(initTransport(a, nullptr, 0), 1);
    ASSERT_EQ(initTransport(b, nullptr, 0), 1);
    EXPECT_NE(transportGetSecurityConfig(a), transportGetSecurityConfig(b));
    transportDestroy(a);
    transportDestroy(b);
    // Each transport closes the environment it owns, which gives two close lines. This log was
    // created after the loop, so closes from the loop are not counted.
    EXPECT_EQ(log.count("close env_handle="), 2u);
}

// First checks how certLabel is split for a PKCS#11 driver, then how autoSec affects the protocol
// switches of an environment.
TEST_F(SecurityTest, Pkcs11TokenLabelAndVersionSwitches)
{
    LogCapture log(CV_LOG_DEBUG);
    // The part of the label before the colon names the token, so "token1:mycert" must give the
    // token label token1.
    CVTransport* t =
        secureTransport({{"Keyring", keyring}, {"Password", "Sekr1t-Pa55"}, {"certLabel", "token1:mycert"}});
    // The driver does not exist, so the initialisation fails, but the token label has been set and
    // logged by then.
    EXPECT_EQ(initTransport(t, nullptr, 0, "/nonexistent/libpkcs11.so"), 0);
    EXPECT_TRUE(log.contains("lib_security: setZslEnvironment: ZSL_PKCS11_TOKEN_LABEL=token1\n") ||
                log.contains("ZSL_PKCS11_TOKEN_LABEL=token1"));
    // The search for "token1" would also match "token1:mycert". This line rules out that the whole
    // label was passed on.
    EXPECT_FALSE(log.contains("ZSL_PKCS11_TOKEN_LABEL=token1:"));
    EXPECT_TRUE(log.contains("The PKCS#11 driver could not be loaded"));
    transportDestroy(t);

    // The lookup goes through the global symbol scope, so it depends on the toolkit being loaded
    // there. The cast is not checked by the compiler, so the signature must be kept in step with
    // the toolkit by hand.
    auto getEnum = reinterpret_cast<int (*)(void*, int, int*)>(dlsym(RTLD_DEFAULT, "zsl_attribute_get_enum"));
    ASSERT_NE(getEnum, nullptr);
    for (int autoSec : {1, 0}) {
        CVTransport* s = secureTransport({{"Keyring", keyring}, {"Stashfile", stash}, {"certLabel", "client"}});
        ASSERT_EQ(initTransport(s, nullptr, 0, nullptr, autoSec, 1), 1);
        int v = 0;
        const int rc = getEnum(htsecurityConfigGetEnvHandle(transportGetSecurityConfig(s)), ZSL_PROTOCOL_TLSV10, &v);
        // Only the return code matters, not the value in v: the query must succeed with autoSec 0
        // and fail with autoSec 1.
        EXPECT_EQ(rc == 0, autoSec == 0) << "version switches are set only without vaccination";
        transportDestroy(s);
    }
}

// Follows one secure stream from the handshake through a request and its answer to the close,
// checking what the stream and the toolkit hold on the way.
TEST_F(SecurityTest, SecureStreamLifecycle)
{
    LogCapture log(CV_LOG_TRACE);
    HTSecurityConfig* env = environment(log);
    ASSERT_NE(env, nullptr);
    TlsBackend be(pki->serverCert, pki->serverKey);
    const int fd = connectTo(be.port());
    int rtn = -1;
    DVStream* s = openStreamToHost(fd, 0, 7, env, &rtn, nullptr, "localhost");
    // The checks below read fields of s, so the test has to stop here if the open failed.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rtn, 0);
    ASSERT_NE(s->zsl_peerid, nullptr);
    ASSERT_NE(s->saved_cert, nullptr);
    EXPECT_NE(std::string(s->saved_cert).find("PARTNER CERTIFICATE DN=CN=localhost,O=Corvid Test, Serial=1234"),
              std::string::npos)
        << s->saved_cert;
    // No peer id was passed to the open, so there is no earlier session to resume.
    EXPECT_TRUE(log.contains("SSL handshake was new"));
    EXPECT_TRUE(log.contains("setting ZSL_USER_DATA (timeout=7)")) << "short time-out 0: the I/O time-out";
    // The toolkit holds the whole user data and it was switched in place.
    auto getBuffer =
        reinterpret_cast<int (*)(void*, int, char**, int*)>(dlsym(RTLD_DEFAULT, "zsl_attribute_get_buffer"));
    char* ud = nullptr;
    int len = 0;
    ASSERT_EQ(getBuffer(s->sslHandle, ZSL_USER_DATA, &ud, &len), 0);
    // The length is checked before the copy, so that memcpy cannot read past what the toolkit
    // holds.
    ASSERT_EQ(len, static_cast<int>(sizeof(cv_plg_zsl_userdata)));
    cv_plg_zsl_userdata copy;
    // Copying the bytes avoids reading the struct through a char pointer that may not be aligned
    // for it.
    memcpy(&copy, ud, sizeof copy);
    EXPECT_EQ(copy.handshake_complete, 1);
    EXPECT_EQ(copy.timeout, 7);

    const char req[] = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The size of the array includes the terminating zero, which must not be sent, hence the - 1.
    ASSERT_EQ(writeBuffer(s, req, sizeof req - 1), static_cast<int>(sizeof req - 1));
    flushStream(s);
    char line[256];
    ASSERT_NE(readLine(s, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
    // The TLS close message reaches the back end before the socket closes.
    // The back end's thread may be given the freed descriptor number at
    // once, so the socket counts as closed when the number is free or
    // names another file.
    struct stat before { };
    // The inode and device are taken while the socket is still open, as they are what identifies
    // it after the close.
    ASSERT_EQ(fstat(fd, &before), 0);
    destroyStream(s);
    EXPECT_TRUE(be.waitCleanCloses(1, 3000));
    struct stat after { };
    const bool stillOurs = fstat(fd, &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev;
    EXPECT_FALSE(stillOurs) << "destroyStream closes the socket";
    // The environment is destroyed after the stream that was opened on it.
    htsecurityConfigDestroy(env);
}

// The first three cases fail when the server's certificate is checked, the fourth on an alert from
// the back end and the last because the back end never answers. The caller sees the same result
// each time, so the log lines are what tells them apart.
TEST_F(SecurityTest, FailedHandshakesAreReported)
{
    struct Case {
        const char* what;
        std::string cert, key;
        TlsBackend::Mode mode;
        std::initializer_list<const char*> lines;
    };
    const Case cases[] = {
        {"expired",
         pki->expiredCert,
         pki->expiredKey,
         TlsBackend::Mode::Http,
         {"Subject [CN=localhost,O=Corvid Test] failed certificate validation", "X509 Certificate validation log: [",
          "The certificate has expired",
          "Failed in r_zsl_secure_soc_init: The server certificate failed validation(zsl rc = 403) PARTNER CERTIFICATE "
          "DN="}},
        {"unknown issuer",
         pki->strangerCert,
         pki->strangerKey,
         TlsBackend::Mode::Http,
         {"failed certificate validation", "The certificate does not chain to a trusted signer certificate"}},
        {"host name",
         pki->otherHostCert,
         pki->otherHostKey,
         TlsBackend::Mode::Http,
         {"Subject [CN=other.test,O=Corvid Test] failed certificate validation",
          "does not match the server's host name"}},
        {"alert",
         pki->serverCert,
         pki->serverKey,
         TlsBackend::Mode::Alert,
         {"Backend server sent fatal alert [level 2 (fatal), description 40 (handshake_failure)]"}},
        {"silent",
         pki->serverCert,
         pki->serverKey,
         TlsBackend::Mode::Silent,
         {"lib_stream: timeout during handshake operation", "(zsl rc = 502)",
          "returning NATIVE_WOULDBLOCK [timed out]"}},
    };
    LogCapture log(CV_LOG_DEBUG);
    HTSecurityConfig* env = environment(log);
    for (const Case& c : cases) {
        // Several cases share the text "failed certificate validation", so without this an earlier
        // case could satisfy a later one.
        log.clear();
        TlsBackend be(c.cert, c.key, c.mode);
        const int fd = connectTo(be.port());
        int rtn = -1;
        // The short time-out of 1 limits the handshake. The silent back end therefore costs about
        // a second and not the 30 of the I/O time-out.
        EXPECT_EQ(openStreamToHost(fd, 1, 30, env, &rtn, nullptr, "localhost"), nullptr) << c.what;
        EXPECT_EQ(rtn, 2) << c.what;
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << c.what << ": the socket stays open for the caller";
        for (const char* line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.what << ": " << line << "\n" << log.text();
        // A failed open leaves the socket with the caller, so it is closed here.
        close(fd);
    }
    htsecurityConfigDestroy(env);
}

// The first pass has no peer id and makes a full handshake. The other 49 passes offer the id
// remembered from it and must resume that session.
TEST_F(SecurityTest, FiftyConnectionsShareOneSession)
{
    LogCapture log(CV_LOG_DEBUG);
    HTSecurityConfig* env = environment(log);
    TlsBackend be(pki->serverCert, pki->serverKey);
    std::string peerId;  // what the transport remembers
    for (int i = 0; i < 50; ++i) {
        const int fd = connectTo(be.port());
        int rtn = -1;
        DVStream* s = openStreamToHost(fd, 0, 5, env, &rtn, peerId.empty() ? nullptr : peerId.c_str(), "localhost");
        ASSERT_NE(s, nullptr) << i;
        // The id is copied into a string because the stream it comes from is destroyed at the end
        // of the pass.
        if (peerId.empty() && s->zsl_peerid) peerId = s->zsl_peerid;
        const char req[] = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
        writeBuffer(s, req, sizeof req - 1);
        flushStream(s);
        char line[256];
        ASSERT_NE(readLine(s, line, sizeof line), nullptr) << i;
        destroyStream(s);
    }
    // 1 full and 49 resumed handshakes add up to the 50 connections, so no pass fell back to a
    // full handshake.
    EXPECT_EQ(be.fullHandshakes(), 1);
    EXPECT_EQ(be.resumedHandshakes(), 49);
    htsecurityConfigDestroy(env);
}

// A full request through the pipeline over TLS: no secret in a TRACE log.
TEST_F(SecurityTest, PipelineOverTlsKeepsSecrets)
{
    // Both servers in the configuration point to this one back end. s1 opens its keyring with a
    // password and s2 with the stash, so both ways are covered.
    TlsBackend be(pki->serverCert, pki->serverKey);
    corvidtest::TestHost host;
    const std::string p = std::to_string(be.port());
    // SSLConsolidate is on, but s1 has a certLabel and s2 has none. By the rules of SSLenv_compare
    // their settings differ although the keyring is the same.
    const std::string xml = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\" SSLConsolidate=\"true\">\n"
                            "  <Property Name=\"PluginInstallRoot\" Value=\"" CORVID_BINARY_DIR "\"/>\n"
                            "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
                            "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
                            "  <ServerGroup Name=\"cluster\">\n"
                            "    <Server Name=\"s1\"><Transport Hostname=\"localhost\" Port=\"" +
        p +
        "\" Protocol=\"https\">\n"
        "      <Property Name=\"Keyring\" Value=\"" +
        keyring +
        "\"/>\n"
        "      <Property Name=\"Password\" Value=\"Sekr1t-Pa55\"/>\n"
        "      <Property Name=\"certLabel\" Value=\"client\"/>\n"
        "    </Transport></Server>\n"
        "    <Server Name=\"s2\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
        p +
        "\" Protocol=\"https\">\n"
        "      <Property Name=\"Keyring\" Value=\"" +
        keyring +
        "\"/>\n"
        "      <Property Name=\"Stashfile\" Value=\"" +
        stash +
        "\"/>\n"
        "    </Transport></Server>\n"
        "  </ServerGroup>\n"
        "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"cluster\"/>\n</Config>\n";
    ASSERT_TRUE(host.writeConfig(xml));
    // The capture starts before init, so it also covers the reading of the configuration, where
    // the password appears in plain text.
    LogCapture log(CV_LOG_TRACE);
    ASSERT_EQ(host.init(), 0);
    for (int i = 0; i < 4; ++i) {
        corvidtest::HostRequest r;
        EXPECT_EQ(host.handle(r), 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.responseBody, "ok");
    }
    const std::string text = log.text();
    // Shows that the password setting was logged at all. Without this, the missing secret below
    // would prove nothing.
    EXPECT_NE(text.find("Setting password"), std::string::npos);
    // The search uses just the first part of the password, so a log line with a cut-off password
    // is caught too.
    EXPECT_EQ(text.find("Sekr1t"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_GE(be.requests(), 4);
}

// An idle pooled TLS connection is tested as a plain one is: from the
// host's latched events when the toolkit says its last read emptied the
// socket, by a look at the socket otherwise; and what the toolkit read
// ahead (a close message that came with the answer) counts as input that
// no look at the socket would see.
using namespace corvidtest::latched;

TEST_F(SecurityTest, PooledConnectionIsTestedWithWhatTheToolkitHolds)
{
    using Script = corvidtest::ScriptedTlsPeer::Script;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // In the second case nothing is latched and no look is made, yet the stream is refused because
    // the toolkit already holds the close message. In the third, the latched POLLIN leads to one
    // look at the socket, which finds that the peer has gone.
    const struct {
        const char* name;
        Script script;
        bool peerGoesWhileIdle;
        int latched;
        bool reused;
        int looks;
    } cases[] = {
        {"socket emptied, nothing latched", Script {{answer}, false, false, {}}, false, 0, true, 0},
        {"close message read with the answer", Script {{answer}, true, false, {}}, false, 0, false, 0},
        {"peer went while idle", Script {{answer}, false, false, {}}, true, POLLIN, false, 1},
    };
    LogCapture log(CV_LOG_ERROR);
    HTSecurityConfig* env = environment(log);
    ASSERT_NE(env, nullptr);
    // These hooks apply to the whole process, so they are reset at the end of the test.
    rioSetWaitFunc(countingLook);
    rioSetFdFuncs(fakeFdEvents, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that a case can end the peer while the connection lies idle in the
        // pool.
        auto peer = std::make_unique<corvidtest::ScriptedTlsPeer>(pki->serverCert, pki->serverKey, c.script);
        const int fd = connectTo(peer->port());
        ASSERT_GE(fd, 0);
        int rtn = -1;
        DVStream* s = openStreamToHost(fd, 0, 5, env, &rtn, nullptr, "localhost");
        ASSERT_NE(s, nullptr);
        const char req[] = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(writeBuffer(s, req, sizeof req - 1), static_cast<int>(sizeof req - 1));
        ASSERT_EQ(flushStream(s), 1);
        // The script must have sent its output before the first read, otherwise the close message
        // might not be read together with the answer.
        ASSERT_TRUE(peer->waitSent(5000));
        char line[256];
        for (const char* want : {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"}) {
            ASSERT_NE(readLine(s, line, sizeof line), nullptr);
            EXPECT_STREQ(line, want);
        }
        // Takes exactly the two body bytes, so no part of the answer is left over to be mistaken
        // for unexpected input on the idle connection.
        ASSERT_EQ(readBuffer(s, line, 2), 2);
        CVTransport* t = transportCreate();
        transportSetHostname(t, "127.0.0.1");
        transportSetPort(t, 1);  // nothing listens: no new connection instead
        transportSetProtocol(t, "HTTP");
        ASSERT_EQ(transportStreamEnqueue(t, s), 1);
        if (c.peerGoesWhileIdle) {
            peer.reset();
            pollfd p {fd, POLLIN, 0};
            // Waits until the end of the stream has reached this side, so the look at the socket
            // does not depend on timing.
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "the peer's end of the stream arrives";
        }
        latchedAnswer = c.latched;
        // The open and the reads may have used the wait hook too. Resetting the counter here
        // leaves just the looks made by corvidGetStream.
        looks = 0;
        int rc = -1, newStream = -1;
        DVStream* got = corvidGetStream(t, nullptr, &rc, &newStream, 2, 5, 0, 28);
        // Port 1 offers no replacement, so the call returns either the pooled stream or null.
        // After this call s is only compared and not used, because a refused stream may already be
        // gone.
        EXPECT_EQ(got == s, c.reused);
        EXPECT_EQ(looks.load(), c.looks);
        if (got) destroyStream(got);
        transportDestroy(t);
    }
    rioSetFdFuncs(nullptr, nullptr);
    rioSetWaitFunc(nullptr);
    htsecurityConfigDestroy(env);
}

// An answer that never comes: the read after the request waits for it
// with the I/O time-out, once (not once more inside the toolkit), and
// fails as a TLS read time-out.
std::atomic<int> timedOutWaits {0};
// Passes the wait on to rioPollFd and returns its result unchanged. It counts a call only if it
// had a non-zero time-out and ended without an event, since a call with 0 is a look and not a
// wait.
int countingWait(int fd, int events, long timeoutMs)
{
    const int rc = rioPollFd(fd, events, timeoutMs);
    if (timeoutMs != 0 && rc == 0) ++timedOutWaits;
    return rc;
}

TEST_F(SecurityTest, AnswerThatNeverComesTimesOutOnce)
{
    LogCapture log(CV_LOG_DEBUG);
    HTSecurityConfig* env = environment(log);
    ASSERT_NE(env, nullptr);
    // The empty script gives no answer to send, so the handshake succeeds but the read finds
    // nothing.
    corvidtest::ScriptedTlsPeer peer(pki->serverCert, pki->serverKey, {});
    const int fd = connectTo(peer.port());
    int rtn = -1;
    DVStream* s = openStreamToHost(fd, 0, 1, env, &rtn, nullptr, "localhost");
    ASSERT_NE(s, nullptr);
    const char req[] = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(writeBuffer(s, req, sizeof req - 1), static_cast<int>(sizeof req - 1));
    ASSERT_EQ(flushStream(s), 1);
    log.clear();
    timedOutWaits = 0;
    // The hook goes in after the request has been flushed, so waits during the handshake or the
    // write are not counted.
    rioSetWaitFunc(countingWait);
    char line[256];
    EXPECT_EQ(readLine(s, line, sizeof line), nullptr);
    // Taken out right after the read, before the checks.
    rioSetWaitFunc(nullptr);
    EXPECT_EQ(timedOutWaits.load(), 1);
    // Both flags have to be set: the time-out is reported as a kind of read error and not in place
    // of one.
    EXPECT_EQ(rerror(streamGetReader(s)), RIO_ERR_READ | RIO_ERR_TIMEOUT);
    EXPECT_EQ(rerrno(streamGetReader(s)), EAGAIN);
    EXPECT_TRUE(log.contains("returning NATIVE_WOULDBLOCK [timed out]")) << log.text();
    // The 11 is the value of EAGAIN on Linux, the same error that rerrno reports above.
    EXPECT_TRUE(log.contains("Read failed, rc=11 (SSL read timeout)")) << log.text();
    destroyStream(s);
    htsecurityConfigDestroy(env);
}
