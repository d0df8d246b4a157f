// TLS listeners of the real tundra process: HTTPS server variable, client
// certificates requested and verified against --client-ca.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tundra_process.h"

using namespace corvidtest;

namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, a server certificate for localhost and a client certificate signed
// by it, and a client certificate from an unrelated CA.
bool makeCertificates(const std::string& d)
{
    auto ca = [&](const std::string& name) {
        return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + d + "/" +
                   name + ".key -out " + d + "/" + name + ".pem");
    };
    auto leaf = [&](const std::string& name, const std::string& issuer) {
        return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr") &&
            run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/" + issuer + ".pem -CAkey " +
                d + "/" + issuer + ".key -CAcreateserial -out " + d + "/" + name + ".pem");
    };
    return ca("ca") && ca("rogue") && leaf("localhost", "ca") && leaf("client", "ca") && leaf("intruder", "rogue");
}

// One request over TLS with an optional client certificate; the response
// text, or "" when the handshake or the exchange failed.
std::string tlsExchange(int port, const std::string& request, const std::string& certBase, int count = 1)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!certBase.empty()) {
        SSL_CTX_use_certificate_file(ctx, (certBase + ".pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (certBase + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    std::string out;
    int fd = connectTo(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    struct timeval tv = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl) == 1) {
        for (int i = 0; i < count; ++i) SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

TEST(TundraTls, ServesHttpsAndPassesVerifiedClientCertificates)
{
    TempDir tmp;
    const std::string& d = tmp.path;
    if (!makeCertificates(d)) GTEST_SKIP() << "openssl command-line tool not available";
    auto p =
        TundraProcess::start(d,
                             {"--listen", "127.0.0.1:0", "--listen-tls", "127.0.0.1:0", "--cert", d + "/localhost.pem",
                              "--key", d + "/localhost.key", "--client-ca", d + "/ca.pem", "--filter", echoFilter()});
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->tlsPort(), 0);
    EXPECT_NE(p->out().find(":" + std::to_string(p->tlsPort()) + " (tls)"), std::string::npos);
    const std::string keep = "GET /echo/vars HTTP/1.1\r\nHost: secure.example\r\n\r\n";
    const std::string last = "GET /echo/request HTTP/1.1\r\nHost: secure.example\r\nConnection: close\r\n\r\n";

    std::string anon = tlsExchange(p->tlsPort(), keep + last, "");
    EXPECT_NE(anon.find("HTTPS=ON\n"), std::string::npos) << anon;
    EXPECT_NE(anon.find("SERVER_PORT=" + std::to_string(p->tlsPort()) + "\n"), std::string::npos);
    EXPECT_NE(anon.find("clientCertLen=0\n"), std::string::npos) << "two requests on one connection";

    std::string withCert = tlsExchange(p->tlsPort(), last, d + "/client");
    EXPECT_NE(withCert.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(withCert.find("clientCertLen=0\n"), std::string::npos) << withCert;
    EXPECT_NE(withCert.find("clientCertLen="), std::string::npos);

    // A certificate from another CA: the handshake fails, nothing is served.
    EXPECT_EQ(tlsExchange(p->tlsPort(), last, d + "/intruder").find("HTTP/1.1"), std::string::npos);

    // Plain listener beside it; and the server is still well.
    Response plain = fetch(p->port(), get("/echo/vars"));
    EXPECT_NE(plain.body.find("HTTPS=OFF\n"), std::string::npos);
    int st = p->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p->err();
}

// One request on a new TLS connection made from ctx, offering `resume` when
// given; the answer, whether the session was resumed, and the session to
// offer next time (read after the whole answer: TLS 1.3 tickets come after
// the handshake).
struct TlsVisit {
    std::string answer;
    bool resumed = false;
    SSL_SESSION* session = nullptr;
};

TlsVisit tlsVisit(int port, SSL_CTX* ctx, SSL_SESSION* resume)
{
    static const std::string kRequest =
        "GET /echo/request HTTP/1.1\r\nHost: secure.example\r\nConnection: close\r\n\r\n";
    TlsVisit v;
    int fd = connectTo(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (resume) SSL_set_session(ssl, resume);
    struct timeval tv = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) v.answer.append(buf, static_cast<size_t>(n));
        v.resumed = SSL_session_reused(ssl) == 1;
        v.session = SSL_get1_session(ssl);
        // A connection freed without close_notify marks its session as not
        // to be resumed.
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return v;
}

// The listener keeps no session per client: resumption goes by tickets, in
// both protocol versions, and a resumed session still carries the verified
// client certificate.  A client that takes no tickets gets a full handshake.
TEST(TundraTls, ResumesSessionsByTicket)
{
    TempDir tmp;
    const std::string& d = tmp.path;
    if (!makeCertificates(d)) GTEST_SKIP() << "openssl command-line tool not available";
    auto p = TundraProcess::start(d,
                                  {"--listen-tls", "127.0.0.1:0", "--cert", d + "/localhost.pem", "--key",
                                   d + "/localhost.key", "--client-ca", d + "/ca.pem", "--filter", echoFilter()});
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->tlsPort(), 0);
    struct Case {
        const char* name;
        int version;
        bool tickets;
        bool clientCert;
        bool resumes;
    };
    const Case cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, true, false, true},
        {"TLS 1.3", TLS1_3_VERSION, true, false, true},
        {"TLS 1.2, client certificate", TLS1_2_VERSION, true, true, true},
        {"TLS 1.3, client certificate", TLS1_3_VERSION, true, true, true},
        {"TLS 1.2, client takes no tickets", TLS1_2_VERSION, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, c.version);
        SSL_CTX_set_max_proto_version(ctx, c.version);
        if (!c.tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        if (c.clientCert) {
            SSL_CTX_use_certificate_file(ctx, (d + "/client.pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, (d + "/client.key").c_str(), SSL_FILETYPE_PEM);
        }
        TlsVisit first = tlsVisit(p->tlsPort(), ctx, nullptr);
        EXPECT_NE(first.answer.find("HTTP/1.1 200 OK"), std::string::npos) << first.answer;
        EXPECT_FALSE(first.resumed);
        ASSERT_NE(first.session, nullptr);
        // Twice from the first session: a ticket is not used up.
        for (int again = 0; again < 2; ++again) {
            TlsVisit next = tlsVisit(p->tlsPort(), ctx, first.session);
            EXPECT_NE(next.answer.find("HTTP/1.1 200 OK"), std::string::npos) << next.answer;
            EXPECT_EQ(next.resumed, c.resumes);
            EXPECT_EQ(next.answer.find("clientCertLen=0\n") == std::string::npos, c.clientCert) << next.answer;
            SSL_SESSION_free(next.session);
        }
        SSL_SESSION_free(first.session);
        SSL_CTX_free(ctx);
    }
    int st = p->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p->err();
}

}  // namespace
