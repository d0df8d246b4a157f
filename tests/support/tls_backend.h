// tls_backend: test certificates and a TLS back-end server for the TLS
// tests, both made during the test run (no key material is kept).
//
// TestPki makes, in its own temporary directory, a certificate authority,
// server certificates for "localhost" and 127.0.0.1 (valid, expired,
// issued by an unknown authority, issued for another host name), a
// client certificate, and builds key databases (PKCS#12, with the openssl
// command line) and stash files (with zsl-stash).
//
// TlsBackend is an HTTP/1.1 server over TLS on 127.0.0.1 (port 0) with a
// thread per connection.  It counts full and resumed handshakes and the
// connections that ended with a TLS close message.
//
// ScriptedTlsPeer serves one TLS connection and answers its first request
// with records made in memory, sent in pieces of chosen sizes: how the
// bytes of an answer meet the reader's socket reads is up to the test.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvidtest {

class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

    // PEM files.
    std::string caCert, serverCert, serverKey, expiredCert, expiredKey, strangerCert, strangerKey, otherHostCert,
        otherHostKey, clientCert, clientKey, clientCaCert;

    // A key database with the CA as trust anchor and, when label is not
    // empty, the client certificate and key under that friendly name.
    // Returns its path ("" on failure).
    std::string makeKeyring(const std::string& name, const std::string& password, const std::string& label = "");
    // A stash file of password made by the zsl-stash tool at toolPath
    // (mode 0600); "" on failure.
    std::string makeStashWith(const std::string& toolPath, const std::string& name, const std::string& password);
#ifdef CORVID_BIN_DIR
    std::string makeStash(const std::string& name, const std::string& password)
    {
        return makeStashWith(CORVID_BIN_DIR "/zsl-stash", name, password);
    }
#endif

private:
    bool ok_ = false;
    std::string dir_;
};

class TlsBackend {
public:
    enum class Mode {
        Http,    // answers every request with 200 and the body "ok"
        Silent,  // accepts TCP connections and never answers
        Alert    // refuses every handshake with a fatal handshake_failure alert
    };
    TlsBackend(const std::string& certFile, const std::string& keyFile, Mode mode = Mode::Http,
               const std::string& clientCaFile = "");
    ~TlsBackend();
    TlsBackend(const TlsBackend&) = delete;
    TlsBackend& operator=(const TlsBackend&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    int fullHandshakes() const { return full_.load(); }
    int resumedHandshakes() const { return resumed_.load(); }
    int cleanCloses() const { return cleanCloses_.load(); }
    int requests() const { return requests_.load(); }
    // Subject of the client certificate of the last handshake ("" if none).
    std::string lastClientSubject() const;
    // Waits until cleanCloses() reaches n (at most timeoutMs); true if it did.
    bool waitCleanCloses(int n, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd);

    Mode mode_;
    void* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::atomic<int> full_ {0}, resumed_ {0}, cleanCloses_ {0}, requests_ {0};
    mutable std::mutex mutex_;
    std::string lastClient_;
    std::vector<std::thread> threads_;
    std::vector<int> silentFds_;
    std::vector<int> liveFds_;
    std::thread acceptThread_;
};

class ScriptedTlsPeer {
public:
    struct Script {
        std::vector<std::string> records;  // application data, one record each
        bool closeNotify = false;          // the TLS close message after them
        bool closeSocket = false;          // then the end of the stream (FIN)
        // Sizes of the first sends of the answer's bytes (one send each,
        // 20 ms apart); what is left goes in one last send.
        std::vector<size_t> pieces;
    };
    ScriptedTlsPeer(const std::string& certFile, const std::string& keyFile, Script script);
    ~ScriptedTlsPeer();
    ScriptedTlsPeer(const ScriptedTlsPeer&) = delete;
    ScriptedTlsPeer& operator=(const ScriptedTlsPeer&) = delete;

    int port() const { return port_; }
    // Waits until every byte of the answer went out (at most timeoutMs).
    bool waitSent(int timeoutMs);

private:
    void serve();

    Script script_;
    void* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::mutex mutex_;  // fd_, sent_
    int fd_ = -1;
    std::condition_variable sentCv_;
    bool sent_ = false;
    std::thread thread_;
};

}  // namespace corvidtest
