// zsl_keyring: reads the PKCS#12 key database and builds the TLS client
// context of an environment: trust anchors, client certificate, protocol
// limits, signature algorithms and session caching.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "zsl_internal.h"
#include "zsl_stash_format.h"

namespace zsl {

namespace {

// Turns the settings of an Environment into the SSL_CTX used for its connections. environmentBuild
// obtains the password, loadKeyring parses the file, and collectBags sorts what it finds into a
// Contents, whose keys are then paired with certificates. That pairing decides a certificate's
// role: without a key it is a candidate trust anchor, with one it can only serve as the client
// identity chosen by label. The finished context carries newSessionCallback, which runs later,
// during connections, and passes sessions on to the shared SessionCache. If signature algorithms
// are set, env->sigalgs must already have the form sigalgsConvert produces.
struct KeyItem {
    EVP_PKEY* key = nullptr;
    std::string localId;
    std::string name;
};
struct CertItem {
    X509* cert = nullptr;
    std::string localId;
    std::string name;
    bool hasKey = false;
    EVP_PKEY* key = nullptr;  // borrowed from the key list
};

// Owns the keys and certificates read from the file. CertItem::key points to one of these keys, so
// it is valid only while this object lives, and a copy of the object would free everything twice.
struct Contents {
    std::vector<KeyItem> keys;
    std::vector<CertItem> certs;
    ~Contents()
    {
        for (auto& k : keys) EVP_PKEY_free(k.key);
        for (auto& c : certs) X509_free(c.cert);
    }
};

// The attribute is raw bytes that may include zeros, so the string is built with an explicit
// length. An empty result means no usable ID, and loadKeyring then compares the keys themselves.
std::string bagLocalId(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (t == nullptr || t->type != V_ASN1_OCTET_STRING) return std::string();
    const ASN1_OCTET_STRING* os = t->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(os)),
                       static_cast<size_t>(ASN1_STRING_length(os)));
}

// OpenSSL returns a newly allocated string, which is copied and freed here. Without a name the
// result is empty, and loadKeyring may fill it in from the paired key.
std::string bagName(const PKCS12_SAFEBAG* bag)
{
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    if (name == nullptr) return std::string();
    std::string s(name);
    OPENSSL_free(name);
    return s;
}

// Descends into nested safe contents, adding to the same out. A bag that cannot be decoded, or is
// of another kind, is skipped rather than failing the load, so a missing item shows only later,
// for example as ZSL_ERR_LABEL_NOT_FOUND.
void collectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pw, int pwLen, Contents& out)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const int nid = PKCS12_SAFEBAG_get_nid(bag);
        if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) {
            EVP_PKEY* key = nullptr;
            if (nid == NID_keyBag) {
                // A plain key bag only lends its key info, so nothing is freed here; the shrouded
                // form below yields a decrypted copy that must be freed.
                const PKCS8_PRIV_KEY_INFO* in = PKCS12_SAFEBAG_get0_p8inf(bag);
                if (in != nullptr) key = EVP_PKCS82PKEY(in);
            } else {
                PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pw, pwLen);
                if (p8 == nullptr) continue;
                key = EVP_PKCS82PKEY(p8);
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
            if (key == nullptr) continue;
            out.keys.push_back(KeyItem {key, bagLocalId(bag), bagName(bag)});
        } else if (nid == NID_certBag) {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) continue;
            // This is a reference of our own, so the certificate outlives the bag, which
            // loadKeyring frees after collecting.
            X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
            if (cert == nullptr) continue;
            out.certs.push_back(CertItem {cert, bagLocalId(bag), bagName(bag)});
        } else if (nid == NID_safeContentsBag) {
            collectBags(PKCS12_SAFEBAG_get0_safes(bag), pw, pwLen, out);
        }
    }
}

int readFile(const std::string& path, std::string& data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ZSL_ERR_KEYRING_OPEN;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return ZSL_ERR_KEYRING_OPEN;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The bound is 64 << 20 = 67108864 bytes, tested after each piece of at most 4096. It also
        // keeps the size within the int that loadKeyring passes to BIO_new_mem_buf.
        if (data.size() > (64u << 20)) {
            close(fd);
            return ZSL_ERR_KEYRING_FORMAT;
        }
    }
    close(fd);
    return ZSL_OK;
}

int loadKeyring(const std::string& path, const std::string& password, Contents& out)
{
    std::string data;
    int rc = readFile(path, data);
    if (rc != ZSL_OK) return rc;
    // The BIO reads data in place without copying it, so data must stay unchanged until parsing is
    // over.
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (bio == nullptr) return ZSL_ERR_NO_MEMORY;
    PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (p12 == nullptr) return ZSL_ERR_KEYRING_FORMAT;

    const char* pw = password.c_str();
    int pwLen = static_cast<int>(password.size());
    if (PKCS12_mac_present(p12)) {
        if (PKCS12_verify_mac(p12, pw, pwLen) != 1) {
            // An empty password may have been stored as "no password".
            if (password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
                // The two forms of an empty password derive different keys, so the one that
                // matched the MAC must also be used for decryption below.
                pw = nullptr;
                pwLen = 0;
            } else {
                PKCS12_free(p12);
                return ZSL_ERR_KEYRING_PASSWORD;
            }
        }
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) {
        PKCS12_free(p12);
        return ZSL_ERR_KEYRING_FORMAT;
    }
    rc = ZSL_OK;
    for (int i = 0; i < sk_PKCS7_num(safes) && rc == ZSL_OK; ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(p7, pw, pwLen);
        else
            continue;
        if (bags == nullptr) {
            // An encrypted part that does not unpack is reported as a wrong password, which can
            // still happen here when the file has no MAC. A plain part needs no password, so its
            // failure counts as a format error.
            rc = nid == NID_pkcs7_encrypted ? ZSL_ERR_KEYRING_PASSWORD : ZSL_ERR_KEYRING_FORMAT;
            break;
        }
        collectBags(bags, pw, pwLen, out);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    // The file image can contain unencrypted key bags, so it is overwritten before the buffer is
    // released.
    OPENSSL_cleanse(&data[0], data.size());
    if (rc != ZSL_OK) return rc;

    // Pair keys with certificates: by local key ID, else by the key itself.
    for (auto& c : out.certs) {
        for (auto& k : out.keys) {
            // Two empty IDs do not count as a match. A certificate with an ID is matched by ID
            // alone, and the first fitting key wins.
            const bool idMatch = !c.localId.empty() && c.localId == k.localId;
            if (idMatch || (c.localId.empty() && X509_check_private_key(c.cert, k.key) == 1)) {
                c.hasKey = true;
                c.key = k.key;
                if (c.name.empty()) c.name = k.name;
                break;
            }
        }
    }
    // Failed key comparisons leave entries in OpenSSL's per-thread error queue, where they could
    // mislead a later SSL_get_error.
    ERR_clear_error();
    return ZSL_OK;
}

// One ZSL_TLS_SIGALG_* name in OpenSSL's list form; null when unknown.
const char* sigalgName(const std::string& name)
{
    static const struct {
        const char* zsl;
        const char* ossl;
    } table[] = {
        {"ZSL_TLS_SIGALG_RSA_WITH_SHA1", "RSA+SHA1"},
        {"ZSL_TLS_SIGALG_RSA_WITH_SHA224", "RSA+SHA224"},
        // RSA with a SHA-2 hash covers the PSS form that TLS 1.3 requires.
        {"ZSL_TLS_SIGALG_RSA_WITH_SHA256", "RSA+SHA256:rsa_pss_rsae_sha256"},
        {"ZSL_TLS_SIGALG_RSA_WITH_SHA384", "RSA+SHA384:rsa_pss_rsae_sha384"},
        {"ZSL_TLS_SIGALG_RSA_WITH_SHA512", "RSA+SHA512:rsa_pss_rsae_sha512"},
        {"ZSL_TLS_SIGALG_ECDSA_WITH_SHA224", "ECDSA+SHA224"},
        {"ZSL_TLS_SIGALG_ECDSA_WITH_SHA256", "ECDSA+SHA256"},
        {"ZSL_TLS_SIGALG_ECDSA_WITH_SHA384", "ECDSA+SHA384"},
        {"ZSL_TLS_SIGALG_ECDSA_WITH_SHA512", "ECDSA+SHA512"},
    };
    for (const auto& e : table)
        if (name == e.zsl) return e.ossl;
    return nullptr;
}

// OpenSSL calls this when a new session is ready. Returning 1 keeps the reference passed in, which
// then belongs to pendingSession or the cache; returning 0 leaves its release to OpenSSL. Before
// the peer ID is known only the newest session is held.
int newSessionCallback(SSL* ssl, SSL_SESSION* session)
{
    auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionExIndex()));
    if (conn == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
    if (conn->peerId.empty()) {
        // The handshake has not finished: keep it until the ID is known.
        if (conn->pendingSession != nullptr) SSL_SESSION_free(conn->pendingSession);
        conn->pendingSession = session;
        return 1;
    }
    conn->cache->store(conn->peerId, session);
    return 1;
}

int envEnum(const Environment* env, int attribute, int fallback)
{
    auto it = env->enums.find(attribute);
    return it == env->enums.end() ? fallback : it->second;
}

}  // namespace

// Converts the comma-separated ZSL_TLS_SIGALG_* list into OpenSSL's form.
int sigalgsConvert(const std::string& list, std::string& out)
{
    out.clear();
    size_t start = 0;
    // The <= gives an empty list or a trailing comma one more pass with an empty name, which is
    // skipped. Two names such as ZSL_TLS_SIGALG_RSA_WITH_SHA1, ZSL_TLS_SIGALG_ECDSA_WITH_SHA256
    // become RSA+SHA1:ECDSA+SHA256.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) {
            const char* o = sigalgName(name);
            // One unknown name rejects the entire list; out then holds only the names converted so
            // far.
            if (o == nullptr) return ZSL_ERR_BAD_VALUE;
            if (!out.empty()) out += ':';
            out += o;
        }
        start = end + 1;
    }
    return out.empty() ? ZSL_ERR_BAD_VALUE : ZSL_OK;
}

// With a driver configured the result is an error in either case: a library exporting
// C_GetFunctionList is recognised but reported as not supported, anything else as a load failure.
// environmentBuild therefore stops here whenever a driver is set.
int pkcs11Check(const Environment* env)
{
    if (env->pkcs11Driver.empty()) return ZSL_OK;
    void* lib = dlopen(env->pkcs11Driver.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return ZSL_ERR_PKCS11_DRIVER_LOAD;
    const bool isDriver = dlsym(lib, "C_GetFunctionList") != nullptr;
    dlclose(lib);
    return isDriver ? ZSL_ERR_PKCS11_NOT_SUPPORTED : ZSL_ERR_PKCS11_DRIVER_LOAD;
}

int environmentBuild(Environment* env)
{
    if (env->keyring.empty()) return ZSL_ERR_NO_KEYRING;
    if (!env->pkcs11Driver.empty()) return pkcs11Check(env);

    int rc = ZSL_OK;
    try {
        std::string password;
        // A password set directly wins over the stash file, which is read only when the password
        // is empty.
        if (!env->password.empty() || env->stash.empty()) {
            if (env->password.empty() && env->stash.empty()) return ZSL_ERR_NO_PASSWORD;
            password = env->password;
        } else {
            rc = stashRead(env->stash.c_str(), password);
            if (rc != ZSL_OK) return rc;
        }
        Contents contents;
        rc = loadKeyring(env->keyring, password, contents);
        wipe(password);
        if (rc != ZSL_OK) return rc;

        const CertItem* identity = nullptr;
        // Without a label no client certificate is set, even if the file holds keys. If several
        // certificates with keys share the label, the last one is taken, because the loop does not
        // stop at a match.
        if (!env->label.empty()) {
            for (const auto& c : contents.certs)
                if (c.hasKey && c.name == env->label) identity = &c;
            if (identity == nullptr) return ZSL_ERR_LABEL_NOT_FOUND;
        }
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return ZSL_ERR_NO_MEMORY;
        int anchors = 0;
        for (const auto& c : contents.certs) {
            if (c.hasKey) continue;
            // The store takes its own reference, so contents may free the certificate later. One
            // that cannot be added is passed over; the build fails only if no anchor remains.
            if (X509_STORE_add_cert(store, c.cert) == 1) ++anchors;
        }
        ERR_clear_error();
        if (anchors == 0) {
            X509_STORE_free(store);
            return ZSL_ERR_NO_TRUST_ANCHORS;
        }

        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            X509_STORE_free(store);
            return ZSL_ERR_TLS_SETUP;
        }
        // The context owns the store from here on, so the later error path frees only ctx.
        SSL_CTX_set_cert_store(ctx, store);
        // TLS 1.0 and 1.1 switches are accepted, but no connection is made
        // below TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // The first mode lets a repeated SSL_write pass the same data from another address, which
        // OpenSSL would otherwise reject as a bad retry. The second lets a read carry on past
        // records without application data.
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
        // Read the socket in pieces of a whole record buffer rather than a
        // record header and then its body: one socket read takes a whole
        // answer, or several records, at once (ZSL_READ_PENDING tells
        // what is kept).
        SSL_CTX_set_read_ahead(ctx, 1);
        if (envEnum(env, ZSL_PKIX_CERT_VALIDATION_MODE, ZSL_PKIX_CERT_VALIDATION_MODE_OFF) ==
            ZSL_PKIX_CERT_VALIDATION_MODE_ON)
            X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_X509_STRICT);
        if (env->haveSigalgs && SSL_CTX_set1_sigalgs_list(ctx, env->sigalgs.c_str()) != 1) rc = ZSL_ERR_TLS_SETUP;
        if (rc == ZSL_OK && identity != nullptr) {
            // The context takes its own references to both, so they survive the release of
            // contents on return.
            if (SSL_CTX_use_certificate(ctx, identity->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, identity->key) != 1)
                rc = ZSL_ERR_TLS_SETUP;
            else if (SSL_CTX_check_private_key(ctx) != 1)
                rc = ZSL_ERR_KEY_MISMATCH;
        }
        if (rc != ZSL_OK) {
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return rc;
        }
        // Client caching must be on for the callback below to be called, while the context's
        // internal cache stores nothing itself.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, newSessionCallback);
        // Set only after the steps above have succeeded, so a failed build leaves env->ctx as it
        // was.
        env->ctx = ctx;
        ERR_clear_error();
        return ZSL_OK;
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
}

}  // namespace zsl
