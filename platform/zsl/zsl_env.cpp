// zsl_env: environments, the attribute operations, return-code texts and
// the session cache.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "zsl_internal.h"
#include "zsl_stash_format.h"

namespace zsl {

// These are declared here by hand, so a change to a signature must be repeated here. The public
// attribute functions below hand connection handles to the four conn functions, and envSetBuffer
// uses sigalgsConvert.
int sigalgsConvert(const std::string& list, std::string& out);
int connSetBuffer(Connection* c, int attribute, const char* buf, size_t len);
int connGetBuffer(Connection* c, int attribute, char** buf, int* len);
int connSetNumeric(Connection* c, int attribute, int value);
int connGetNumeric(Connection* c, int attribute, int* value);

// Turns an opaque handle into an Environment by comparing its magic tag. Null or a different tag
// gives nullptr, which lets the entry points try asEnv first and asConn second on the same handle.
Environment* asEnv(zsl_handle h)
{
    auto* e = static_cast<Environment*>(h);
    return e != nullptr && e->magic == kEnvMagic ? e : nullptr;
}

Connection* asConn(zsl_handle h)
{
    auto* c = static_cast<Connection*>(h);
    return c != nullptr && c->magic == kConnMagic ? c : nullptr;
}

// Drops the one reference the cache holds for each stored session. Callers of get hold references
// of their own, so sessions they still use outlive the cache.
SessionCache::~SessionCache()
{
    for (auto& [id, e] : entries)
        if (e.session != nullptr) SSL_SESSION_free(e.session);
}

// Registers an id with its host so that a later store can attach a session to it. An id already
// present keeps its first host and its place in the order, so eviction goes by first registration
// and not by recent use.
void SessionCache::touch(const std::string& id, const std::string& host)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = entries.find(id);
    if (it != entries.end()) return;
    entries[id].host = host;
    // Each id enters the map and the order list together, under one lock. Eviction relies on both
    // holding the same ids.
    order.push_back(id);
    // The new id sits at the back, so the oldest goes first. With kMaxEntries ids present, a new
    // one makes kMaxEntries + 1, and one pass removes the front id and brings the count back to
    // the limit.
    while (entries.size() > kMaxEntries && !order.empty()) {
        auto old = entries.find(order.front());
        if (old != entries.end()) {
            if (old->second.session != nullptr) SSL_SESSION_free(old->second.session);
            entries.erase(old);
        }
        order.pop_front();
    }
}

// Takes over the caller's reference to the session in every case: it is kept in the entry or freed
// here. The caller must not free it or go on using it without another reference.
void SessionCache::store(const std::string& id, SSL_SESSION* session)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = entries.find(id);
    // The id was never registered, or was evicted since its touch. No entry is created, because
    // there would be no host to go with it.
    if (it == entries.end()) {
        SSL_SESSION_free(session);
        return;
    }
    // A newer session for the same id replaces the older one, whose reference must be dropped or
    // it would leak.
    if (it->second.session != nullptr) SSL_SESSION_free(it->second.session);
    it->second.session = session;
}

// Looks up an id and reports two things separately: *known says whether the id is registered,
// while the result may still be null because no session has been stored for it. *host is written
// only for a known id. A non-null result is a reference the caller must free.
SSL_SESSION* SessionCache::get(const std::string& id, bool* known, std::string* host)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = entries.find(id);
    *known = it != entries.end();
    if (!*known) return nullptr;
    *host = it->second.host;
    SSL_SESSION* s = it->second.session;
    // The extra reference is taken while the lock is held. Otherwise a store or an eviction on
    // another thread could free the session before the caller got to use it.
    if (s != nullptr) SSL_SESSION_up_ref(s);
    return s;
}

namespace {

// Gate shared by envSetEnum and envGetEnum. An attribute added here without its own case in
// envSetEnum falls to the default there and accepts only ZSL_TRUE and ZSL_FALSE.
bool isEnumAttribute(int attribute)
{
    switch (attribute) {
    case ZSL_PROTOCOL_TLSV1:
    case ZSL_ACCELERATOR_RAINBOW_CS:
    case ZSL_ACCELERATOR_NCIPHER_NF:
    case ZSL_FIPS_MODE_PROCESSING:
    case ZSL_PKCS11_ACCELERATOR_MODE:
    case ZSL_PKIX_CERT_VALIDATION_MODE:
    case ZSL_PROTOCOL_TLSV10:
    case ZSL_PROTOCOL_TLSV11:
    case ZSL_PROTOCOL_TLSV12:
    case ZSL_VACCINATE:
        return true;
    default:
        return false;
    }
}

// Finds out whether the provider can be loaded by actually loading it, then undoes the load.
bool fipsAvailable()
{
    // A private library context keeps the trial away from the default one, where explicitly
    // loading a provider would stop OpenSSL from loading its default provider by itself.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib == nullptr) return false;
    OSSL_PROVIDER* p = OSSL_PROVIDER_load(lib, "fips");
    const bool ok = p != nullptr;
    if (p != nullptr) OSSL_PROVIDER_unload(p);
    OSSL_LIB_CTX_free(lib);
    // A failed load leaves entries in the thread's OpenSSL error queue, which a later TLS call
    // could mistake for its own. This empties the whole queue, including entries from before this
    // call.
    ERR_clear_error();
    return ok;
}

// Checks run from general to specific: unknown attribute, then an environment already initialised,
// then the value. Nothing is stored unless all pass, so a refused call leaves the earlier setting
// in place.
int envSetEnum(Environment* env, int attribute, int value)
{
    if (!isEnumAttribute(attribute)) return ZSL_ERR_BAD_ATTRIBUTE;
    if (env->initialised) return ZSL_ERR_BAD_STATE;
    switch (attribute) {
    case ZSL_PROTOCOL_TLSV1:
        if (value != ZSL_PROTOCOL_TLSV1_ON && value != ZSL_PROTOCOL_TLSV1_OFF) return ZSL_ERR_BAD_VALUE;
        break;
    case ZSL_ACCELERATOR_RAINBOW_CS:
        // Asking for the accelerator gets its own code, so the caller can tell a valid but
        // unavailable choice from a meaningless value. Only the OFF value is ever stored.
        if (value == ZSL_ACCELERATOR_RAINBOW_CS_ON) return ZSL_ERR_ACCELERATOR_UNAVAILABLE;
        if (value != ZSL_ACCELERATOR_RAINBOW_CS_OFF) return ZSL_ERR_BAD_VALUE;
        break;
    case ZSL_ACCELERATOR_NCIPHER_NF:
        if (value == ZSL_ACCELERATOR_NCIPHER_NF_ON) return ZSL_ERR_ACCELERATOR_UNAVAILABLE;
        if (value != ZSL_ACCELERATOR_NCIPHER_NF_OFF) return ZSL_ERR_BAD_VALUE;
        break;
    case ZSL_FIPS_MODE_PROCESSING:
        if (value == ZSL_FIPS_MODE_PROCESSING_ON) {
            // The FIPS provider is not used by the contexts this build
            // makes; accept the switch only where the provider exists
            // and otherwise say so.
            if (!fipsAvailable()) return ZSL_ERR_FIPS_UNAVAILABLE;
            // Both outcomes refuse the ON value; the code only tells the caller whether the
            // provider was found.
            return ZSL_ERR_NOT_SUPPORTED;
        }
        if (value != ZSL_FIPS_MODE_PROCESSING_OFF) return ZSL_ERR_BAD_VALUE;
        break;
    case ZSL_PKCS11_ACCELERATOR_MODE:
        if (value == ZSL_PKCS11_SYMMETRIC_CIPHER_ON) {
            // A problem found by pkcs11Check is reported as it is. Success there still becomes
            // ZSL_ERR_PKCS11_NOT_SUPPORTED, so ON is never stored.
            const int rc = pkcs11Check(env);
            return rc == ZSL_OK ? ZSL_ERR_PKCS11_NOT_SUPPORTED : rc;
        }
        if (value != ZSL_PKCS11_SYMMETRIC_CIPHER_OFF) return ZSL_ERR_BAD_VALUE;
        break;
    case ZSL_PKIX_CERT_VALIDATION_MODE:
        if (value != ZSL_PKIX_CERT_VALIDATION_MODE_ON && value != ZSL_PKIX_CERT_VALIDATION_MODE_OFF)
            return ZSL_ERR_BAD_VALUE;
        break;
    default:
        // Covers ZSL_PROTOCOL_TLSV10, ZSL_PROTOCOL_TLSV11, ZSL_PROTOCOL_TLSV12 and ZSL_VACCINATE,
        // which are plain switches.
        if (value != ZSL_TRUE && value != ZSL_FALSE) return ZSL_ERR_BAD_VALUE;
        break;
    }
    env->enums[attribute] = value;
    return ZSL_OK;
}

int envGetEnum(Environment* env, int attribute, int* value)
{
    if (!isEnumAttribute(attribute)) return ZSL_ERR_BAD_ATTRIBUTE;
    auto it = env->enums.find(attribute);
    // A known attribute with no stored value is an error here, not a default, and *value stays
    // untouched.
    if (it == env->enums.end()) return ZSL_ERR_BAD_STATE;
    *value = it->second;
    return ZSL_OK;
}

// Maps a text attribute to its field, for both reading and writing. The password fields are
// included, so a reader must screen them out first, as envGetBuffer does. Null means the attribute
// is not a text setting held here.
std::string* envText(Environment* env, int attribute)
{
    switch (attribute) {
    case ZSL_KEYRING_FILE:
        return &env->keyring;
    case ZSL_KEYRING_PW:
        return &env->password;
    case ZSL_KEYRING_LABEL:
        return &env->label;
    case ZSL_KEYRING_STASH_FILE:
        return &env->stash;
    case ZSL_PKCS11_DRIVER_PATH:
        return &env->pkcs11Driver;
    case ZSL_PKCS11_TOKEN_LABEL:
        return &env->pkcs11Token;
    case ZSL_PKCS11_TOKEN_PWD:
        return &env->pkcs11Password;
    default:
        return nullptr;
    }
}

int envSetBuffer(Environment* env, int attribute, const char* buf, size_t len)
{
    if (attribute == ZSL_SSL_EXTN_SIGALG) {
        if (env->initialised) return ZSL_ERR_BAD_STATE;
        std::string converted;
        // Converts into a local string first, so a list that is refused leaves the earlier setting
        // and haveSigalgs unchanged.
        const int rc = sigalgsConvert(std::string(buf, len), converted);
        if (rc != ZSL_OK) return rc;
        env->sigalgs = converted;
        env->haveSigalgs = true;
        return ZSL_OK;
    }
    std::string* slot = envText(env, attribute);
    // The version is a known attribute that can only be read, hence a different code from an
    // unknown one.
    if (slot == nullptr) return attribute == ZSL_VERSION_NUMBER ? ZSL_ERR_BAD_STATE : ZSL_ERR_BAD_ATTRIBUTE;
    if (env->initialised) return ZSL_ERR_BAD_STATE;
    // An embedded NUL would cut the text short wherever it is used as a C string. Passing "abc"
    // with length 4 counts the terminator and is refused; length 3 is right.
    if (memchr(buf, '\0', len) != nullptr) return ZSL_ERR_BAD_VALUE;
    // The slot may hold a password, and assign alone could leave parts of the old text in memory.
    wipe(*slot);
    slot->assign(buf, len);
    return ZSL_OK;
}

// Hands out a pointer into the environment's own string, not a copy. The caller must not free it,
// and it stays good only until that attribute is set again or the environment is closed.
int envGetBuffer(Environment* env, int attribute, char** buf, int* len)
{
    std::string* slot = nullptr;
    if (attribute == ZSL_VERSION_NUMBER) {
        // Built on first request and kept in the environment, because the returned pointer needs
        // storage that outlives this call.
        if (env->version.empty()) env->version = std::string("ZSL 8 (") + OpenSSL_version(OPENSSL_VERSION) + ")";
        slot = &env->version;
    } else if (attribute == ZSL_KEYRING_PW || attribute == ZSL_PKCS11_TOKEN_PWD) {
        return ZSL_ERR_NOT_READABLE;
    } else if (attribute == ZSL_SSL_EXTN_SIGALG) {
        // Reads back the converted form that envSetBuffer stored, which may differ from the text
        // the caller passed in.
        slot = &env->sigalgs;
    } else {
        slot = envText(env, attribute);
    }
    if (slot == nullptr) return ZSL_ERR_BAD_ATTRIBUTE;
    *buf = &(*slot)[0];
    *len = static_cast<int>(slot->size());
    return ZSL_OK;
}

void envFree(Environment* env)
{
    // SSL_CTX is reference counted, so this gives up only the environment's share; an SSL object
    // made from it keeps it alive.
    if (env->ctx != nullptr) SSL_CTX_free(env->ctx);
    // Must come before the delete, since the string destructor releases its memory without
    // clearing it.
    wipe(env->password);
    wipe(env->pkcs11Password);
    env->magic = kDeadMagic;
    delete env;
}

}  // namespace

}  // namespace zsl

using namespace zsl;

extern "C" {

__attribute__((visibility("default"))) int zsl_environment_open(zsl_handle* env)
{
    if (env == nullptr) return ZSL_ERR_BAD_VALUE;
    *env = nullptr;
    // The nothrow new covers only the allocation itself. The constructor and make_shared can still
    // throw, and no exception may cross the C interface.
    try {
        auto* e = new (std::nothrow) Environment();
        if (e == nullptr) return ZSL_ERR_NO_MEMORY;
        e->cache = std::make_shared<SessionCache>();
        *env = e;
        return ZSL_OK;
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
}

// Takes the address of the handle so that it can be nulled after a successful close. A second
// close through the same variable then gets ZSL_ERR_BAD_HANDLE.
__attribute__((visibility("default"))) int zsl_environment_close(zsl_handle* env)
{
    if (env == nullptr) return ZSL_ERR_BAD_VALUE;
    Environment* e = asEnv(*env);
    if (e == nullptr) return ZSL_ERR_BAD_HANDLE;
    envFree(e);
    *env = nullptr;
    return ZSL_OK;
}

// Builds the environment from the settings made so far and then freezes them: the environment's
// setters return ZSL_ERR_BAD_STATE from here on.
__attribute__((visibility("default"))) int zsl_environment_init(zsl_handle env)
{
    Environment* e = asEnv(env);
    if (e == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (e->initialised) return ZSL_ERR_BAD_STATE;
    const int rc = environmentBuild(e);
    // Set only on success, so after a failed build the settings can still be changed and init
    // called again.
    if (rc == ZSL_OK) e->initialised = true;
    return rc;
}

// Installs the caller's I/O callbacks, or with a null pointer goes back to having none. Like the
// other settings, this must happen before init.
__attribute__((visibility("default"))) int zsl_attribute_set_callback(zsl_handle env, int kind, const void* callbacks)
{
    Environment* e = asEnv(env);
    if (e == nullptr) return ZSL_ERR_BAD_HANDLE;
    if (kind != ZSL_IO_CALLBACK) return ZSL_ERR_BAD_ATTRIBUTE;
    if (e->initialised) return ZSL_ERR_BAD_STATE;
    if (callbacks == nullptr) {
        e->io = zsl_iocallback {};
        e->haveIo = false;
        return ZSL_OK;
    }
    const auto* cb = static_cast<const zsl_iocallback*>(callbacks);
    if (cb->io_read == nullptr || cb->io_write == nullptr) return ZSL_ERR_BAD_VALUE;
    // The structure is copied, so the caller's own need not outlive the call, but the functions it
    // points to must.
    e->io = *cb;
    e->haveIo = true;
    return ZSL_OK;
}

__attribute__((visibility("default"))) int zsl_attribute_set_buffer(zsl_handle h, int attribute, const char* buf,
                                                                    int length)
{
    if (buf == nullptr || length < 0) return ZSL_ERR_BAD_VALUE;
    // Length 0 means NUL-terminated text: "abc" with 0 gives 3 bytes. An empty value is therefore
    // passed as "" with 0, and a buffer without a terminator needs its exact length.
    const size_t len = length == 0 ? strlen(buf) : static_cast<size_t>(length);
    // Building and assigning strings can allocate, and a C caller cannot handle an exception.
    try {
        if (Environment* e = asEnv(h)) return envSetBuffer(e, attribute, buf, len);
        if (Connection* c = asConn(h)) return connSetBuffer(c, attribute, buf, len);
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
    return ZSL_ERR_BAD_HANDLE;
}

__attribute__((visibility("default"))) int zsl_attribute_get_buffer(zsl_handle h, int attribute, char** buf,
                                                                    int* length)
{
    if (buf == nullptr || length == nullptr) return ZSL_ERR_BAD_VALUE;
    // Needed on the environment side because the version text is built on its first read.
    try {
        if (Environment* e = asEnv(h)) return envGetBuffer(e, attribute, buf, length);
        if (Connection* c = asConn(h)) return connGetBuffer(c, attribute, buf, length);
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
    return ZSL_ERR_BAD_HANDLE;
}

__attribute__((visibility("default"))) int zsl_attribute_set_enum(zsl_handle h, int attribute, int value)
{
    if (Environment* e = asEnv(h)) {
        // Storing a value may add a map entry, which allocates.
        try {
            return envSetEnum(e, attribute, value);
        } catch (...) {
            return ZSL_ERR_NO_MEMORY;
        }
    }
    // Connections take no enumerated settings. ZSL_SID_FIRST is recognised but refused with a code
    // of its own.
    if (asConn(h) != nullptr) return attribute == ZSL_SID_FIRST ? ZSL_ERR_NOT_SUPPORTED : ZSL_ERR_BAD_ATTRIBUTE;
    return ZSL_ERR_BAD_HANDLE;
}

__attribute__((visibility("default"))) int zsl_attribute_get_enum(zsl_handle h, int attribute, int* value)
{
    if (value == nullptr) return ZSL_ERR_BAD_VALUE;
    if (Environment* e = asEnv(h)) return envGetEnum(e, attribute, value);
    // For a connection the enumerated and numeric reads are the same call.
    if (Connection* c = asConn(h)) return connGetNumeric(c, attribute, value);
    return ZSL_ERR_BAD_HANDLE;
}

// Numeric values: the connection's socket and alert value, and the
// environment's switches (the same as their enumerated form).
__attribute__((visibility("default"))) int zsl_attribute_set_numeric_value(zsl_handle h, int attribute, int value)
{
    if (Environment* e = asEnv(h)) {
        try {
            return envSetEnum(e, attribute, value);
        } catch (...) {
            return ZSL_ERR_NO_MEMORY;
        }
    }
    if (Connection* c = asConn(h)) return connSetNumeric(c, attribute, value);
    return ZSL_ERR_BAD_HANDLE;
}

__attribute__((visibility("default"))) int zsl_attribute_get_numeric_value(zsl_handle h, int attribute, int* value)
{
    if (value == nullptr) return ZSL_ERR_BAD_VALUE;
    if (Environment* e = asEnv(h)) return envGetEnum(e, attribute, value);
    if (Connection* c = asConn(h)) return connGetNumeric(c, attribute, value);
    return ZSL_ERR_BAD_HANDLE;
}

// Returns text the caller must not free. Known codes give constant strings; an unknown code gives
// a per-thread buffer that the next unknown code on the same thread overwrites.
__attribute__((visibility("default"))) const char* zsl_strerror(int rc)
{
    switch (rc) {
    case ZSL_OK:
        return "No error";
    case ZSL_ERR_NO_MEMORY:
        return "Out of memory";
    case ZSL_ERR_BAD_HANDLE:
        return "The handle is not a valid environment or connection";
    case ZSL_ERR_BAD_ATTRIBUTE:
        return "The attribute is not known for this kind of handle";
    case ZSL_ERR_BAD_VALUE:
        return "The value is not valid for the attribute";
    case ZSL_ERR_BAD_STATE:
        return "The operation is not allowed in the handle's current state";
    case ZSL_ERR_NOT_SUPPORTED:
        return "The operation or setting is not supported";
    case ZSL_ERR_NOT_READABLE:
        return "The attribute cannot be read back";
    case ZSL_ERR_NO_KEYRING:
        return "No key database file was given";
    case ZSL_ERR_KEYRING_OPEN:
        return "The key database file could not be opened or read";
    case ZSL_ERR_KEYRING_FORMAT:
        return "The key database file is not a valid PKCS#12 file";
    case ZSL_ERR_KEYRING_PASSWORD:
        return "The key database password is not correct";
    case ZSL_ERR_NO_PASSWORD:
        return "Neither a key database password nor a stash file was given";
    case ZSL_ERR_STASH_OPEN:
        return "The stash file could not be opened or read";
    case ZSL_ERR_STASH_FORMAT:
        return "The stash file is not a valid stash file";
    case ZSL_ERR_STASH_PERMISSIONS:
        return "The stash file may be read or written by other users; restrict it to the server's user";
    case ZSL_ERR_LABEL_NOT_FOUND:
        return "No certificate with a private key has the given label in the key database";
    case ZSL_ERR_NO_TRUST_ANCHORS:
        return "The key database holds no signer (trust anchor) certificates";
    case ZSL_ERR_KEY_MISMATCH:
        return "The private key does not match the certificate";
    case ZSL_ERR_PKCS11_DRIVER_LOAD:
        return "The PKCS#11 driver could not be loaded";
    case ZSL_ERR_PKCS11_NOT_SUPPORTED:
        return "PKCS#11 tokens are not supported by this toolkit";
    case ZSL_ERR_FIPS_UNAVAILABLE:
        return "FIPS mode is not available: no FIPS provider is installed";
    case ZSL_ERR_ACCELERATOR_UNAVAILABLE:
        return "The cryptographic accelerator is not available";
    case ZSL_ERR_TLS_SETUP:
        return "The TLS context could not be set up";
    case ZSL_ERR_HANDSHAKE_FAILED:
        return "The TLS handshake failed";
    case ZSL_ERR_PEER_ALERT:
        return "The TLS handshake failed: the server sent a fatal alert";
    case ZSL_ERR_CERT_VALIDATION:
        return "The server certificate failed validation";
    case ZSL_ERR_SOCKET_CLOSED:
        return "The connection was closed by the peer";
    case ZSL_ERR_SOCKET_IO:
        return "A socket read or write failed";
    case ZSL_ERR_PROTOCOL:
        return "TLS protocol error";
    case ZSL_ERR_BAD_PEER_ID:
        return "The peer ID is not valid for this connection";
    case ZSL_ERR_UNKNOWN_PEER_ID:
        return "The peer ID names no known session";
    case ZSL_ERR_NO_PEER_CERT:
        return "No partner certificate is available";
    case ZSL_ERR_NOT_CONNECTED:
        return "The connection has not completed its handshake";
    case ZSL_ERR_TIMEOUT:
        return "Socket operation timed out";
    case ZSL_VAL_UNTRUSTED:
        return "The certificate does not chain to a trusted signer certificate";
    case ZSL_VAL_EXPIRED:
        return "The certificate has expired";
    case ZSL_VAL_NOT_YET_VALID:
        return "The certificate is not yet valid";
    case ZSL_VAL_NAME_MISMATCH:
        return "The certificate does not match the server's host name";
    case ZSL_VAL_BAD_SIGNATURE:
        return "The certificate signature is not valid";
    case ZSL_VAL_SELF_SIGNED:
        return "The certificate is self-signed and not trusted";
    case ZSL_VAL_OTHER:
        return "The certificate failed validation";
    default: {
        // The longest result is 28 characters of text plus 11 for -2147483648, so 39 and the
        // terminator fit in 64.
        static thread_local char buf[64];
        snprintf(buf, sizeof buf, "Unknown toolkit return code %d", rc);
        return buf;
    }
    }
}

}  // extern "C"
