// zsl_internal: the objects behind the toolkit's handles.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zsl.h"

namespace zsl {

constexpr uint32_t kEnvMagic = 0x7a736c45;   // "zslE"
constexpr uint32_t kConnMagic = 0x7a736c43;  // "zslC"
constexpr uint32_t kDeadMagic = 0xdeadbeef;

// Resumable sessions of an environment, keyed by peer ID.  Shared by the
// environment and its connections (a connection may outlive a closed
// environment's handle for a moment), guarded by its own mutex.
struct SessionCache {
    struct Entry {
        SSL_SESSION* session = nullptr;  // owned; null until a session arrives
        std::string host;                // the name the session was verified for
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::list<std::string> order;  // oldest first, for eviction
    static constexpr size_t kMaxEntries = 256;

    ~SessionCache();
    // Creates (or keeps) the entry for id; evicts the oldest beyond the bound.
    void touch(const std::string& id, const std::string& host);
    // Replaces the entry's session (takes ownership of session).
    void store(const std::string& id, SSL_SESSION* session);
    // A new reference to the entry's session, or null; *known tells
    // whether the id exists and *host its verified name.
    SSL_SESSION* get(const std::string& id, bool* known, std::string* host);
};

struct Environment {
    uint32_t magic = kEnvMagic;
    bool initialised = false;
    std::string keyring, password, label, stash;
    std::string pkcs11Driver, pkcs11Token, pkcs11Password;
    std::string sigalgs;  // OpenSSL form of ZSL_SSL_EXTN_SIGALG
    std::string version;
    bool haveSigalgs = false;
    std::map<int, int> enums;  // enumerated and 0/1 switches
    zsl_iocallback io {};
    bool haveIo = false;
    SSL_CTX* ctx = nullptr;
    std::shared_ptr<SessionCache> cache;
};

struct Connection {
    uint32_t magic = kConnMagic;
    SSL_CTX* ctx = nullptr;  // a reference of its own
    std::shared_ptr<SessionCache> cache;
    zsl_iocallback io {};
    bool haveIo = false;
    SSL* ssl = nullptr;
    int fd = -1;
    std::vector<unsigned char> userData;
    std::string hostname;
    std::string offeredId;                  // the peer ID set before the handshake
    std::string peerId;                     // the session's ID after the handshake
    SSL_SESSION* pendingSession = nullptr;  // arrived before the ID was known
    bool handshakeStarted = false;
    bool handshakeDone = false;
    bool prepared = false;   // ZSL_SOCKET_PREPARE sent after the handshake
    bool failed = false;     // fatal error or time-out: no close message
    bool timedOut = false;   // the last I/O callback timed out
    bool socketFull = true;  // the last socket read filled what it asked for
    int ioErrno = 0;
    int alert = 0;  // last alert received: description * 256 + level
    bool fatalAlert = false;
    int validationError = 0;
    std::string failSubject;
    std::string validationLog;
    X509* peerCert = nullptr;  // leaf certificate as seen during validation
    std::vector<std::string> certTexts;
    std::vector<zsl_cert_data_elem> certElems;
};

Environment* asEnv(zsl_handle h);
Connection* asConn(zsl_handle h);

// Builds the environment's TLS context from its settings.
int environmentBuild(Environment* env);
// Checks the configured PKCS#11 driver: the code to report for it.
int pkcs11Check(const Environment* env);

// Index of the Connection pointer in SSL ex data.
int connectionExIndex();

}  // namespace zsl
