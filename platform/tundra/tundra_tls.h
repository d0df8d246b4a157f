// tundra_tls: the TLS listeners' OpenSSL context and handshakes.
#pragma once
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tundra {

struct Conn;

// Context with the server certificate chain and key; with clientCa, client
// certificates are requested and, when presented, must verify against it.
SSL_CTX* tlsCreateContext(const std::string& cert, const std::string& key, const std::string& clientCa,
                          std::string& err);
void tlsDestroyContext(SSL_CTX* ctx);

// Creates the connection's SSL object; false on failure.
bool tlsAttach(Conn* c, SSL_CTX* ctx);
// Advances the handshake: 1 done, 0 in progress (c->tlsWantWrite says which
// readiness it waits for), -1 failed.
int tlsHandshake(Conn* c);
void tlsFree(Conn* c);

}  // namespace tundra
