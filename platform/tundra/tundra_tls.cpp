/*
 * Builds the OpenSSL server context from PEM files and drives the TLS handshake of one connection
 * at a time over its socket. The context comes first and is shared; each connection then gets its
 * own SSL object from tlsAttach, tlsHandshake is called again at each socket readiness until it
 * stops returning 0, and tlsFree ends it. The handshake reports through the Conn: the direction it
 * waits for and the client's verified certificate in DER form.
 */
#include "tundra_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tundra_conn.h"

namespace tundra {

namespace {

// Takes the oldest queued error, usually the root cause, and drops the rest so that they cannot be
// blamed on a later call of this thread.
std::string lastError()
{
    unsigned long e = ERR_get_error();
    char buf[256];
    if (!e) return "unknown error";
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

SSL_CTX* tlsCreateContext(const std::string& cert, const std::string& key, const std::string& clientCa,
                          std::string& err)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        err = "cannot create the TLS context: " + lastError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // With a moving write buffer, a repeated SSL_write may pass the same bytes at another address;
    // without it OpenSSL rejects the retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Resumption by session tickets only (TLS 1.2 and 1.3): the client
    // keeps its session, sealed with the context's ticket key.  A server
    // cache would hold every session of a closed client for hours, some
    // kilobytes each, and keep the memory of a burst of clients resident
    // long after they left; clients without tickets do a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
        err = "cannot load the certificate " + cert + ": " + lastError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The key is checked against the certificate loaded above, so the certificate has to come
    // first.
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        err = "cannot load the private key " + key + ": " + lastError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (!clientCa.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, clientCa.c_str(), nullptr) != 1) {
            err = "cannot load the client CA " + clientCa + ": " + lastError();
            SSL_CTX_free(ctx);
            return nullptr;
        }
        // These names are sent to clients as a hint which certificate to pick. The context takes
        // ownership of the list, so it is not freed here.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCa.c_str());
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        // Requested, not required; a certificate that is presented must verify.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx, 8);
        // Without a session ID context, OpenSSL fails the resumption of sessions when peer
        // verification is on. The length leaves out the final NUL: 6 bytes.
        static const unsigned char kSid[] = "tundra";
        SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
    }
    return ctx;
}

void tlsDestroyContext(SSL_CTX* ctx)
{
    if (ctx) SSL_CTX_free(ctx);
}

bool tlsAttach(Conn* c, SSL_CTX* ctx)
{
    c->ssl = SSL_new(ctx);
    if (!c->ssl) return false;
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and closing it stays
    // with the connection's owner.
    if (SSL_set_fd(c->ssl, c->fd) != 1) {
        SSL_free(c->ssl);
        c->ssl = nullptr;
        return false;
    }
    SSL_set_accept_state(c->ssl);
    return true;
}

int tlsHandshake(Conn* c)
{
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a plain
    // wait into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
        c->tlsWantWrite = false;
        X509* peer = SSL_get1_peer_certificate(c->ssl);
        if (peer) {
            // The result is X509_V_OK also when the client sent no certificate, hence the test of
            // peer before it.
            if (SSL_get_verify_result(c->ssl) == X509_V_OK) {
                int len = i2d_X509(peer, nullptr);
                if (len > 0) {
                    c->clientCert.resize(static_cast<size_t>(len));
                    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a
                    // copy; the first call, with null, only measured the length.
                    unsigned char* p = reinterpret_cast<unsigned char*>(c->clientCert.data());
                    i2d_X509(peer, &p);
                }
            }
            X509_free(peer);
        }
        return 1;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        c->tlsWantWrite = false;
        return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        c->tlsWantWrite = true;
        return 0;
    }
    ERR_clear_error();
    return -1;
}

void tlsFree(Conn* c)
{
    if (!c->ssl) return;
    SSL_free(c->ssl);
    c->ssl = nullptr;
}

}  // namespace tundra
