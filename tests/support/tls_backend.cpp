// tls_backend: test certificates and a TLS back end.
#include "tls_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace corvidtest {

namespace {

// A listening socket on a free loopback port: the descriptor (port set),
// or -1 (nothing left open) when none could be made.
int listenLoopback(int backlog, int& port)
{
    // SOCK_CLOEXEC keeps the socket out of programs the test process starts, which could otherwise
    // hold the port open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Owns both objects. The OpenSSL free functions accept null, so a half-filled instance can be
// destroyed. It must not be copied, as both copies would free the same pointers, so it is passed
// by reference.
struct Issued {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Issued()
    {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

bool addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates that values such as "hash" and "keyid" are computed
    // from: the subject's key for the first, the issuer's key identifier for the second.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for cn signed by issuer (self-signed when issuer is null),
// valid from now+fromSec to now+toSec.
bool issue(Issued& out, const char* cn, const Issued* issuer, long fromSec, long toSec, bool ca, const char* san,
           long serial)
{
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    if (out.key == nullptr || out.cert == nullptr) return false;
    // The version field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Offsets are seconds from now, and negative ones lie in the past. The expired certificate
    // uses -30 days to -1 day, so it ran out yesterday.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromSec);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toSec);
    // The public key must be in place before the extensions are added, because the subject key
    // identifier is a hash of it.
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvid Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* issuerCert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
    bool ok = addExt(out.cert, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
        addExt(out.cert, issuerCert, NID_subject_key_identifier, "hash") &&
        addExt(out.cert, issuerCert, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    if (issuer != nullptr) ok = ok && addExt(out.cert, issuerCert, NID_authority_key_identifier, "keyid");
    if (san != nullptr) ok = ok && addExt(out.cert, issuerCert, NID_subject_alt_name, san);
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, hence the comparison with 0.
    return ok && X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0;
}

// Writes the certificate if one is given, otherwise the private key without encryption. The file
// mode is narrowed before any content is written.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fchmod(fileno(f), 0600);
    bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose is the left operand so that the file is closed even when the write failed.
    ok = fclose(f) == 0 && ok;
    return ok;
}

bool writeText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fchmod(fileno(f), 0600);
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Failing in the ClientHello callback ends the handshake before a certificate is sent, so the
// client receives a handshake_failure alert.
int clientHelloRefuse(SSL*, int* alert, void*)
{
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

TestPki::TestPki()
{
    char tmpl[] = "/tmp/corvid-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    Issued ca, stranger, server, expired, strangerLeaf, otherHost, client, clientCa;
    const long day = 86400;
    // Issuers come before the certificates they sign, and the chain stops at the first failure.
    // Each bad server certificate departs from the good one in one checked property: expired in
    // its dates, strangerLeaf in its issuer, otherHost in its names. A rejection in a test can
    // thus be tied to a single check.
    ok_ = issue(ca, "Corvid Test CA", nullptr, -day, 30 * day, true, nullptr, 1) &&
        issue(stranger, "Unknown CA", nullptr, -day, 30 * day, true, nullptr, 2) &&
        issue(server, "localhost", &ca, -day, 30 * day, false, "DNS:localhost,IP:127.0.0.1", 0x1234) &&
        issue(expired, "localhost", &ca, -30 * day, -day, false, "DNS:localhost,IP:127.0.0.1", 0x1235) &&
        issue(strangerLeaf, "localhost", &stranger, -day, 30 * day, false, "DNS:localhost,IP:127.0.0.1", 0x1236) &&
        issue(otherHost, "other.test", &ca, -day, 30 * day, false, "DNS:other.test", 0x1237) &&
        issue(clientCa, "Corvid Client CA", nullptr, -day, 30 * day, true, nullptr, 3) &&
        issue(client, "corvid-plugin", &clientCa, -day, 30 * day, false, nullptr, 0x2001);
    if (!ok_) return;
    // Without a keyPath only the certificate is written, so the keys of the CAs stay in memory and
    // go with the Issued objects. The unknown CA's own certificate is not written either.
    auto pem = [&](const char* base, Issued& i, std::string* certPath, std::string* keyPath) {
        *certPath = dir_ + "/" + base + ".pem";
        bool ok = writePem(*certPath, i.cert, nullptr);
        if (keyPath) {
            *keyPath = dir_ + "/" + base + ".key";
            ok = ok && writePem(*keyPath, nullptr, i.key);
        }
        return ok;
    };
    ok_ = pem("ca", ca, &caCert, nullptr) && pem("server", server, &serverCert, &serverKey) &&
        pem("expired", expired, &expiredCert, &expiredKey) &&
        pem("stranger", strangerLeaf, &strangerCert, &strangerKey) &&
        pem("otherhost", otherHost, &otherHostCert, &otherHostKey) && pem("client", client, &clientCert, &clientKey) &&
        pem("clientca", clientCa, &clientCaCert, nullptr);
}

TestPki::~TestPki()
{
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

// An empty label gives a keyring with just the CA certificate. Otherwise it holds the client
// certificate and key under that label, plus the CA certificate. The password reaches the openssl
// tool through a short-lived file, which keeps it off the command line, and that file is removed
// whether or not the tool succeeds. Failure gives an empty path.
std::string TestPki::makeKeyring(const std::string& name, const std::string& password, const std::string& label)
{
    const std::string path = dir_ + "/" + name;
    const std::string pwFile = dir_ + "/" + name + ".pw";
    if (!writeText(pwFile, password + "\n")) return "";
    std::string cmd = "openssl pkcs12 -export -out '" + path + "' -passout 'file:" + pwFile + "'";
    if (label.empty())
        cmd += " -nokeys -in '" + caCert + "'";
    else
        cmd += " -in '" + clientCert + "' -inkey '" + clientKey + "' -name '" + label + "' -certfile '" + caCert + "'";
    cmd += " >/dev/null 2>&1";
    const int rc = system(cmd.c_str());
    unlink(pwFile.c_str());
    return rc == 0 ? path : "";
}

// The tool gets the target path as its argument and the password as one line on standard input.
// pclose closes that input and waits for the tool to exit, so the path is returned only after a
// successful end.
std::string TestPki::makeStashWith(const std::string& toolPath, const std::string& name, const std::string& password)
{
    const std::string path = dir_ + "/" + name;
    const std::string cmd = "'" + toolPath + "' '" + path + "'";
    FILE* p = popen(cmd.c_str(), "w");
    if (p == nullptr) return "";
    fputs((password + "\n").c_str(), p);
    return pclose(p) == 0 ? path : "";
}

TlsBackend::TlsBackend(const std::string& certFile, const std::string& keyFile, Mode mode,
                       const std::string& clientCaFile)
    : mode_(mode)
{
    // The server's socket writes may meet a client that has gone.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    // Stored at once so that the destructor frees the context even if a later step returns early.
    ctx_ = ctx;
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    static const unsigned char sid[] = "corvid-tls-backend";
    // OpenSSL refuses to resume sessions when client certificates are requested and no session id
    // context is set. The length leaves out the terminating null.
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    if (mode == Mode::Alert) SSL_CTX_set_client_hello_cb(ctx, clientHelloRefuse, nullptr);
    if (!clientCaFile.empty()) {
        SSL_CTX_load_verify_locations(ctx, clientCaFile.c_str(), nullptr);
        // SSL_VERIFY_PEER alone requests a certificate but does not demand one: a client without a
        // certificate still connects, while one whose certificate fails verification is refused.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    listenFd_ = listenLoopback(128, port_);
    if (listenFd_ < 0) return;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Once the accept thread is joined, no new connections or threads can appear.
// Shutting the sockets down then wakes threads blocked in a read or write. The mutex is released
// before the joins because serve() takes it on its way out, and the context is freed after its
// last user has ended.
TlsBackend::~TlsBackend()
{
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // shutdown leaves the descriptor open, since serve() is the one that closes it.
        for (int fd : liveFds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : silentFds_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsBackend::lastClientSubject() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return lastClient_;
}

bool TlsBackend::waitCleanCloses(int n, int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (cleanCloses_.load() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void TlsBackend::acceptLoop()
{
    while (!stop_) {
        pollfd p {listenFd_, POLLIN, 0};
        // The 50 ms wait bounds how long a change of stop_ goes unnoticed.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (mode_ == Mode::Silent) {
            // The connection is accepted but never read or answered, so the client's handshake
            // hangs. No lock is needed: this thread alone touches the list until the destructor
            // has joined it.
            silentFds_.push_back(fd);
            continue;
        }
        // The descriptor is listed before its thread starts, so serve() finds it there when it
        // removes it at the end.
        std::lock_guard<std::mutex> g(mutex_);
        liveFds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsBackend::serve(int fd)
{
    // The 10 s limits on socket reads and writes keep a stalled client from holding the thread
    // forever.
    timeval tv {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        if (SSL_session_reused(ssl))
            ++resumed_;
        else
            ++full_;
        // The get1 call returns a reference of its own, which is freed below. For TestPki's client
        // certificate the stored text is "/O=Corvid Test/CN=corvid-plugin".
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            char buf[256];
            X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
            std::lock_guard<std::mutex> g(mutex_);
            lastClient_ = buf;
            X509_free(peer);
        }
        std::string in;
        char buf[4096];
        // The buffer is examined before each read, so requests that arrived together are answered
        // one after another without waiting for more data. Bytes beyond the first request stay in
        // the buffer for the next round.
        for (;;) {
            const size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t bodyLen = 0;
                std::string lower = in.substr(0, head);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const size_t cl = lower.find("content-length:");
                // 15 is the length of "content-length:", and strtoul skips the blank after it.
                // Only the lowercased head is searched, so the same text inside a body has no
                // effect.
                if (cl != std::string::npos) bodyLen = strtoul(lower.c_str() + cl + 15, nullptr, 10);
                // The 4 is the blank-line separator: a 40-byte head with a 5-byte body is complete
                // at 49 bytes.
                if (in.size() >= head + 4 + bodyLen) {
                    in.erase(0, head + 4 + bodyLen);
                    ++requests_;
                    const bool isHead = lower.compare(0, 5, "head ") == 0;
                    const std::string rsp = isHead ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                                   : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    if (SSL_write(ssl, rsp.data(), static_cast<int>(rsp.size())) <= 0) break;
                    continue;
                }
            }
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                // SSL_ERROR_ZERO_RETURN means the client sent close_notify. A bare TCP close or a
                // time-out ends the loop without being counted.
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) ++cleanCloses_;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // SSL_set_fd does not hand over ownership of the socket, so it is still open here and is
    // closed below.
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Removal and close share one lock, so the destructor cannot shut down a number that the
        // system has already given to something else.
        liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), fd), liveFds_.end());
        close(fd);
    }
}

ScriptedTlsPeer::ScriptedTlsPeer(const std::string& certFile, const std::string& keyFile, Script script)
    : script_(std::move(script))
{
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    ctx_ = ctx;
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    listenFd_ = listenLoopback(4, port_);
    if (listenFd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
}

ScriptedTlsPeer::~ScriptedTlsPeer()
{
    stop_ = true;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Wakes serve() if it is blocked on the connection. fd_ is negative before the accept and
        // after the close, when there is nothing to wake.
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Returns at once if the answer has already gone out. If the handshake fails, sent_ is never set
// and the wait runs to its time-out.
bool ScriptedTlsPeer::waitSent(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return sentCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return sent_; });
}

void ScriptedTlsPeer::serve()
{
    int fd = -1;
    for (int i = 0; i < 200 && !stop_ && fd < 0; ++i) {  // at most 10 s
        pollfd p {listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        fd_ = fd;
    }
    timeval tv {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        // The answer's records are made in memory, then sent as scripted.
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem != nullptr && in.find("\r\n\r\n") != std::string::npos) {
            // Only the write side moves to memory; reads still come from the socket. The SSL
            // object now owns the buffer, so BIO_free is needed only on the branch that skips this
            // call.
            SSL_set0_wbio(ssl, mem);
            // Each string gets its own SSL_write and so starts a new TLS record. A close_notify,
            // if scripted, lands in the same buffer after them.
            for (const std::string& r : script_.records) SSL_write(ssl, r.data(), static_cast<int>(r.size()));
            if (script_.closeNotify) SSL_shutdown(ssl);
            char* data = nullptr;
            // data points into the buffer itself and stays valid until SSL_free.
            const long total = BIO_get_mem_data(mem, &data);
            size_t at = 0;
            for (size_t piece : script_.pieces) {
                if (at >= static_cast<size_t>(total) || stop_) break;
                // The last piece is cut to what is left: 100 bytes with pieces 5, 60 and 80 go out
                // as 5, 60 and 35. If the pieces add up to less, the remainder follows in one send
                // after the loop.
                piece = std::min(piece, static_cast<size_t>(total) - at);
                if (send(fd, data + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) break;
                at += piece;
                // The pause gives the client time to read a piece before the next arrives, so
                // records can reach it split at the scripted places.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (at < static_cast<size_t>(total)) send(fd, data + at, static_cast<size_t>(total) - at, MSG_NOSIGNAL);
            // Closes the sending direction only, so the client sees the end of the stream while
            // the loop below can still wait for it to leave. Without closeNotify, that end comes
            // with no TLS close message.
            if (script_.closeSocket) shutdown(fd, SHUT_WR);
        } else if (mem != nullptr) {
            BIO_free(mem);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            sent_ = true;
        }
        sentCv_.notify_all();
        // Until the client goes (or the peer is destroyed).
        while (!stop_ && recv(fd, buf, sizeof buf, 0) > 0) { }
    }
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    // fd_ is reset and the socket closed under one lock, so the destructor never shuts down a
    // descriptor that is already closed.
    std::lock_guard<std::mutex> g(mutex_);
    fd_ = -1;
    close(fd);
}

}  // namespace corvidtest
