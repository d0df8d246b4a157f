// lib_security: TLS toolkit binding, environments, I/O callbacks and the
// secure steps of streams.
#include "lib_security.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cv_log.h"
#include "lib_rio.h"
#include "lib_sched.h"
#include "lib_security_config.h"
#include "lib_stream.h"

// Loads the TLS toolkit at run time, fills a table of its functions and hands the record and
// stream functions to the rio and stream layers. The order is loadSecurityLibrary, then
// initializeSecurity for a configuration, then securityStreamOpen and securityStreamClose for each
// connection. The toolkit reaches the socket through callbacks defined here, which wait in
// rioWaitFd for the time-out held in the connection's user data. That record starts with the
// handshake time-out and is switched to the server I/O time-out once the handshake call has
// returned. The table, library handle and callback table are shared by the whole process.
int fipsEnable = 0;
// Read by getLocalZeltraPath; while it is null, no toolkit path can be built and
// loadSecurityLibrary returns 0.
char* pluginInstallRoot = nullptr;

namespace {

// One element of the certificate array that attribute_get_cert_info returns. The data is read with
// its explicit length, never as a NUL-terminated string, and a null data pointer is skipped.
struct CertElem {
    int cert_data_id;
    char* cert_data_p;
    int cert_data_l;
};

// The table handed to the toolkit as ZSL_IO_CALLBACK. The order and types of its members are a
// binary interface shared with the toolkit, so they must not be rearranged, and the entries left
// null must stay in place.
struct IoCallbacks {
    int (*io_read)(int, void*, int, void*);
    int (*io_write)(int, void*, int, void*);
    void* io_getpeerid;
    int (*io_setsocketoptions)(int, int, void*);
    void* io_wouldblock;
    void* io_rsvd1;
};

// One reference per toolkit operation, filled once by name.
struct ZslBinding {
    int (*environment_open)(void** env);
    int (*environment_close)(void** env);
    int (*environment_init)(void* env);
    int (*secure_soc_open)(void* env, void** conn);
    int (*secure_soc_init)(void* conn);
    int (*secure_soc_close)(void** conn);
    int (*secure_soc_read)(void* conn, char* buf, int size, int* count);
    int (*secure_soc_write)(void* conn, const char* buf, int count, int* written);
    // Not called here and not on the required list, so a toolkit without it still loads. The same
    // tolerance holds for get_last_validation_error and the two enum operations, whose users test
    // for null first.
    void* secure_soc_misc;
    int (*attribute_set_buffer)(void* h, int attr, const char* buf, int len);
    int (*attribute_get_buffer)(void* h, int attr, char** buf, int* len);
    int (*get_last_validation_error)(void* conn);
    int (*attribute_set_numeric_value)(void* h, int attr, int value);
    int (*attribute_get_numeric_value)(void* h, int attr, int* value);
    int (*attribute_set_enum)(void* h, int attr, int value);
    int (*attribute_get_enum)(void* h, int attr, int* value);
    int (*attribute_set_callback)(void* env, int kind, const void* table);
    const char* (*strerror_)(int rc);
    int (*attribute_get_cert_info)(void* conn, int kind, CertElem** elems, int* count);
};

// Written under loadMutex, but read without it: users rely on the loaded flag or on a null test of
// the slot they need. It must therefore not change while secure streams are in use.
ZslBinding zsl {};
// Set with release order as the last step of a load, so a thread that reads true with acquire
// order also sees the filled table and the installed hooks.
std::atomic<bool> securityLibraryLoaded {false};
void* securityLibraryHandle = nullptr;
// Serializes loading and unloading, so that two threads asking for the toolkit at once open it a
// single time; the second finds the flag set and returns 1.
std::mutex loadMutex;
// Has static storage because its address is given to the toolkit: it stays valid after
// initializeSecurity returns, whether or not the toolkit makes a copy. Each initializeSecurity
// call writes the same values again.
IoCallbacks iocallback {};

const char* const kSigalgs =
    "ZSL_TLS_SIGALG_RSA_WITH_SHA1,ZSL_TLS_SIGALG_RSA_WITH_SHA224,ZSL_TLS_SIGALG_RSA_WITH_SHA256,"
    "ZSL_TLS_SIGALG_RSA_WITH_SHA384,ZSL_TLS_SIGALG_RSA_WITH_SHA512,ZSL_TLS_SIGALG_ECDSA_WITH_SHA224,"
    "ZSL_TLS_SIGALG_ECDSA_WITH_SHA256,ZSL_TLS_SIGALG_ECDSA_WITH_SHA384,ZSL_TLS_SIGALG_ECDSA_WITH_SHA512";

const char* errText(int rc) { return securityErrorText(rc); }

// Enumerated settings go through the enum operation when the toolkit has
// it, else through the numeric one.
int setEnum(void* h, int attr, int value)
{
    if (zsl.attribute_set_enum) return zsl.attribute_set_enum(h, attr, value);
    return zsl.attribute_set_numeric_value(h, attr, value);
}

int getEnum(void* h, int attr, int* value)
{
    if (zsl.attribute_get_enum) return zsl.attribute_get_enum(h, attr, value);
    return zsl.attribute_get_numeric_value(h, attr, value);
}

// Copies the record out with memcpy, because the toolkit hands it over as an untyped pointer whose
// alignment is not known here. Missing user data gives 0, which userWaitMs turns into a wait
// without limit.
int readUserTimeout(void* user_data)
{
    if (user_data == nullptr) return 0;
    cv_plg_zsl_userdata ud;
    memcpy(&ud, user_data, sizeof ud);
    return static_cast<int>(ud.timeout);
}

// The socket wait of the toolkit's I/O callbacks, in milliseconds: the
// time-out of the user data, none when it is 0 or less (the socket is
// non-blocking, so "no time-out" must wait, not fail at once).
long userWaitMs(void* user_data)
{
    const long t = readUserTimeout(user_data);
    if (t <= 0) return -1;
    // Seconds become milliseconds, capped so that the product cannot overflow an int: 30 gives
    // 30000, while 2147484 is above INT_MAX / 1000 = 2147483 and gives INT_MAX.
    return t > INT_MAX / 1000 ? INT_MAX : t * 1000;
}

// Computes the library search path that the toolkit's own dependencies
// would need and reports it.  The process environment is not changed:
// changing it while other threads run is unsafe, and the loader reads it
// only at process start; the toolkit is opened by its absolute path.
void updateOSLibpath(const char* installDir)
{
    const char* name = "LD_LIBRARY_PATH";
    const char* old = getenv(name);
    char* value = nullptr;
    const int n = old && *old ? asprintf(&value, "%s/lib:/usr/lib:/lib:%s", installDir, old)
                              : asprintf(&value, "%s/lib:/usr/lib:/lib", installDir);
    // After a failed asprintf the contents of value are undefined, so this path returns without
    // freeing it.
    if (n < 0) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            if (old && *old)
                logError(cvLog,
                         "lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for ZSL failed, could not append "
                         "/usr/lib.");
            else
                logError(cvLog, "lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for ZSL failed.");
        }
        return;
    }
    const char* now = getenv(name);
    if ((now == nullptr || strcmp(now, value) != 0) && CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "lib_security: updateOSLibpath: Could not set the path to the libraries.");
        logDebug(cvLog, "Use the operating system to set %s to %s.", name, value);
        logDebug(cvLog, "OS reporting %s", now ? now : "");
    }
    free(value);
}

template <typename T> void bind(T& slot, const char* name)
{
    // A name the library does not export leaves the slot null, because dlsym returns null for it.
    // The required list in loadSecurityLibrary decides afterwards whether that is fatal.
    slot = reinterpret_cast<T>(dlsym(securityLibraryHandle, name));
}

}  // namespace

// Works before the toolkit is loaded and after it is unloaded: with no strerror function, or when
// that returns null, a fixed text is used. The result is therefore never null and can go straight
// into a %s. Callers must not free it.
const char* securityErrorText(int rc)
{
    if (zsl.strerror_ != nullptr) {
        const char* t = zsl.strerror_(rc);
        if (t != nullptr) return t;
    }
    return rc == ZSL_TIMEOUT_RC ? "Socket operation timed out" : "security library error";
}

// Returns 0 when there is nothing to close, -1 when the toolkit is not bound, and otherwise the
// toolkit's own code. It passes on the address of the handle, so the toolkit can clear the
// caller's variable.
int securityCloseEnvironment(void** env_handle)
{
    if (env_handle == nullptr || *env_handle == nullptr) return 0;
    if (zsl.environment_close == nullptr) return -1;
    return zsl.environment_close(env_handle);
}

// Returns a newly allocated path that the caller must free, or null when the root is unset or
// memory runs out.
char* getLocalZeltraPath()
{
    const char* root = pluginInstallRoot;
    if (root == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "lib_security: getLocalZeltraPath:security library not found. PluginInstallRoot is not defined.");
        return nullptr;
    }
    const size_t len = strlen(root);
    // Adds the separating slash only when the root lacks one: "/opt/p" and "/opt/p/" both give
    // "/opt/p/zsl8/zsl8_32". The length test keeps an empty root from being indexed at -1.
    const char* tail = len > 0 && root[len - 1] == '/' ? "zsl8/zsl8_32" : "/zsl8/zsl8_32";
    char* path = nullptr;
    if (asprintf(&path, "%s%s", root, tail) < 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_security: getLocalZeltraPath: Failed to determine security library Install Location");
        return nullptr;
    }
    return path;
}

int securityLibraryIsLoaded() { return securityLibraryLoaded.load(std::memory_order_acquire) ? 1 : 0; }

// Returns 1 when the toolkit is ready, also on repeated calls, and 0 on failure. A failure leaves
// the flag false, the handle null and the table empty, so a later call starts afresh. Nothing is
// published to the other layers until the required functions have been found.
int loadSecurityLibrary()
{
    std::lock_guard<std::mutex> guard(loadMutex);
    const bool loaded = securityLibraryLoaded.load(std::memory_order_acquire);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: loadSecurityLibrary: ZELTRA Library %s loaded", loaded ? "already" : "not yet");
    if (loaded) return 1;

    char* installDir = getLocalZeltraPath();
    if (installDir == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "lib_security: loadSecurityLibrary: security library install path could not be  determined.");
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: loadSecurityLibrary: security library loading from %s", installDir);
    updateOSLibpath(installDir);

    // Opened by absolute path: in the install directory, else in its lib/.
    static const char* const candidates[] = {"%s/libzsl8ssl.so", "%s/lib/libzsl8ssl.so"};
    // The first candidate that opens wins. A file that exists but cannot be opened is logged with
    // the loader's reason and the next one is tried; a missing file is passed over without a
    // message.
    for (const char* fmt : candidates) {
        char* path = nullptr;
        if (asprintf(&path, fmt, installDir) < 0) continue;
        // RTLD_NOW makes unresolved function references fail here, at load time, rather than at a
        // first call in the middle of a request. RTLD_GLOBAL lets libraries opened later resolve
        // symbols against this one.
        if (access(path, F_OK) == 0) securityLibraryHandle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        if (securityLibraryHandle == nullptr && access(path, F_OK) == 0 && CV_LOG_ON(CV_LOG_DEBUG)) {
            const char* why = dlerror();
            logDebug(cvLog, "lib_security: loadSecurityLibrary: %s", why ? why : path);
        }
        free(path);
        if (securityLibraryHandle != nullptr) break;
    }
    if (securityLibraryHandle == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_security: loadSecurityLibrary: Failed to load zsl library from %s", installDir);
        free(installDir);
        return 0;
    }
    free(installDir);

    // The empty table serves twice: it clears the slots before binding, and it is put back if a
    // required function turns out to be missing.
    ZslBinding b {};
    zsl = b;
    bind(zsl.environment_open, "zsl_environment_open");
    bind(zsl.environment_close, "zsl_environment_close");
    bind(zsl.environment_init, "zsl_environment_init");
    bind(zsl.secure_soc_open, "zsl_secure_soc_open");
    bind(zsl.secure_soc_init, "zsl_secure_soc_init");
    bind(zsl.secure_soc_close, "zsl_secure_soc_close");
    bind(zsl.secure_soc_read, "zsl_secure_soc_read");
    bind(zsl.secure_soc_write, "zsl_secure_soc_write");
    bind(zsl.secure_soc_misc, "zsl_secure_soc_misc");
    bind(zsl.attribute_set_buffer, "zsl_attribute_set_buffer");
    bind(zsl.attribute_get_buffer, "zsl_attribute_get_buffer");
    bind(zsl.get_last_validation_error, "zsl_get_last_validation_error");
    bind(zsl.attribute_set_numeric_value, "zsl_attribute_set_numeric_value");
    bind(zsl.attribute_get_numeric_value, "zsl_attribute_get_numeric_value");
    bind(zsl.attribute_set_enum, "zsl_attribute_set_enum");
    bind(zsl.attribute_get_enum, "zsl_attribute_get_enum");
    bind(zsl.attribute_set_callback, "zsl_attribute_set_callback");
    bind(zsl.strerror_, "zsl_strerror");
    bind(zsl.attribute_get_cert_info, "zsl_attribute_get_cert_info");

    // The functions called elsewhere without a null test must be listed here. When a call to a
    // newly bound function is added, either list it or guard the call, as is done for the enum
    // operations.
    const struct {
        const void* fn;
        const char* name;
    } required[] = {
        {reinterpret_cast<const void*>(zsl.environment_open), "zsl_environment_open"},
        {reinterpret_cast<const void*>(zsl.environment_close), "zsl_environment_close"},
        {reinterpret_cast<const void*>(zsl.environment_init), "zsl_environment_init"},
        {reinterpret_cast<const void*>(zsl.secure_soc_open), "zsl_secure_soc_open"},
        {reinterpret_cast<const void*>(zsl.secure_soc_init), "zsl_secure_soc_init"},
        {reinterpret_cast<const void*>(zsl.secure_soc_close), "zsl_secure_soc_close"},
        {reinterpret_cast<const void*>(zsl.secure_soc_read), "zsl_secure_soc_read"},
        {reinterpret_cast<const void*>(zsl.secure_soc_write), "zsl_secure_soc_write"},
        {reinterpret_cast<const void*>(zsl.attribute_set_numeric_value), "zsl_attribute_set_numeric_value"},
        {reinterpret_cast<const void*>(zsl.attribute_get_numeric_value), "zsl_attribute_get_numeric_value"},
        {reinterpret_cast<const void*>(zsl.attribute_set_buffer), "zsl_attribute_set_buffer"},
        {reinterpret_cast<const void*>(zsl.attribute_get_buffer), "zsl_attribute_get_buffer"},
        {reinterpret_cast<const void*>(zsl.strerror_), "zsl_strerror"},
        {reinterpret_cast<const void*>(zsl.attribute_set_callback), "zsl_attribute_set_callback"},
        {reinterpret_cast<const void*>(zsl.attribute_get_cert_info), "zsl_attribute_get_cert_info"},
    };
    for (const auto& r : required) {
        if (r.fn == nullptr) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_security: loadSecurityLibrary: %s function undefined", r.name);
            // Undoes the load completely: the table is emptied because its pointers lead into the
            // library being closed, and the handle is cleared because the loop above takes a
            // non-null handle for success.
            dlclose(securityLibraryHandle);
            securityLibraryHandle = nullptr;
            zsl = b;
            return 0;
        }
    }
    // The hooks go in after the table is complete and before the flag is raised, so a stream
    // opened by a thread that has seen the flag finds its read, write and await functions
    // installed.
    rioSetSecureFuncs(zsl.secure_soc_read, zsl.secure_soc_write);
    rioSetSecureAwaitFunc(securityAwaitInput);
    streamSetSecureFuncs(securityStreamOpen, securityStreamClose);
    securityLibraryLoaded.store(true, std::memory_order_release);
    return 1;
}

// Takes things down in the reverse sense of a load: first the hooks and the flag, then the table,
// and the library last, since the hooks and the table point into it. No secure stream may be in
// use, because the mutex holds off a concurrent load but not toolkit calls already running.
void securityLibraryUnloadForTesting()
{
    std::lock_guard<std::mutex> guard(loadMutex);
    rioSetSecureFuncs(nullptr, nullptr);
    rioSetSecureAwaitFunc(nullptr);
    streamSetSecureFuncs(nullptr, nullptr);
    securityLibraryLoaded.store(false, std::memory_order_release);
    zsl = ZslBinding {};
    if (securityLibraryHandle != nullptr) dlclose(securityLibraryHandle);
    securityLibraryHandle = nullptr;
}

// The result is always 1 and carries no information. Callers that write "return logSSLError(rc),
// 0" use the comma operator to log and return 0 in one statement.
int logSSLError(int errorCode)
{
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "lib_security: logSSLError: str_security (zsl error %d):  %s", errorCode, errText(errorCode));
    return 1;
}

// Opens an environment and sets its key store and PKCS#11 attributes, without initializing it;
// initializeSecurity adds protocol and callback settings before that last step. Returns 1, or 0 at
// the first required setting that is refused. Null driver and password strings are accepted.
int setZslEnvironment(HTSecurityConfig* sc, const char* ssl_pkcsdriver, const char* ssl_pkcspassword)
{
    if (sc == nullptr || !securityLibraryLoaded.load(std::memory_order_acquire)) return 0;
    void* env = nullptr;
    int rc = zsl.environment_open(&env);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: r_zsl_environment_open() rc=%d; env_handle=%p", rc, env);
    if (rc != 0) {
        logSSLError(rc);
        return 0;
    }
    char* version = nullptr;
    int versionLen = 0;
    const int vrc = zsl.attribute_get_buffer(env, ZSL_VERSION_NUMBER, &version, &versionLen);
    // The version is wanted for the log alone, so a failure here does not stop the set-up. It is
    // printed with its length rather than as a terminated string.
    if (vrc == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "LIb_SECURITY: setZslEnvironment show Zeltra version =%.*s= ", versionLen,
                     version ? version : "");
    } else if (CV_LOG_ON(CV_LOG_ERROR)) {
        logError(cvLog, "LIb_SECURITY: setZslEnvironment can't determine the Zeltra version =%d=%s= ", vrc,
                 errText(vrc));
    }

    // Stored before the settings below are made, so that after one of them fails the environment
    // can still be reached through the configuration and closed.
    htsecurityConfigSetEnvHandle(sc, env);
    const char* keyring = htsecurityConfigGetKeyring(sc);
    // The key ring is set even when none is configured, as an empty string; the password is set
    // only when it is not null, and the label and stash file only when they are not empty. Of the
    // password, only the result code is logged.
    rc = zsl.attribute_set_buffer(env, ZSL_KEYRING_FILE, keyring ? keyring : "", 0);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_KEYRING_FILE rc=%d; ssl_value=%s", rc,
                 keyring ? keyring : "");
    if (rc != 0) return logSSLError(rc), 0;

    if (const char* pw = htsecurityConfigGetPassword(sc)) {
        rc = zsl.attribute_set_buffer(env, ZSL_KEYRING_PW, pw, 0);
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_KEYRING_PW rc=%d", rc);
        if (rc != 0) return logSSLError(rc), 0;
    }

    const char* label = htsecurityConfigGetCertLabel(sc);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_KEYRING_LABEL=%s", label ? label : "-----");
    if (label != nullptr && *label) {
        rc = zsl.attribute_set_buffer(env, ZSL_KEYRING_LABEL, label, 0);
        if (rc != 0) return logSSLError(rc), 0;
    }

    const char* stash = htsecurityConfigGetStashfile(sc);
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_KEYRING_STASH_FILE=%s", stash ? stash : "----");
    if (stash != nullptr && *stash) {
        rc = zsl.attribute_set_buffer(env, ZSL_KEYRING_STASH_FILE, stash, 0);
        if (rc != 0) return logSSLError(rc), 0;
    }

    // A non-empty driver path is what selects PKCS#11; the password and label alone do not.
    const bool pkcs = ssl_pkcsdriver != nullptr && *ssl_pkcsdriver;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_PKCS11_DRIVER_PATH=%s",
                 ssl_pkcsdriver ? ssl_pkcsdriver : "");
    if (pkcs) {
        rc = zsl.attribute_set_buffer(env, ZSL_PKCS11_DRIVER_PATH, ssl_pkcsdriver, 0);
        if (rc != 0) return logSSLError(rc), 0;
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: htsecurityConfigGetCertLabel: %s", label ? label : "");
        if (label != nullptr) {
            // With PKCS#11 the part of the label before the first colon names the token:
            // "tok1:web" gives a length of 4 and "tok1". A label without a colon is used whole.
            // The buffer cuts the name at 255 characters.
            const char* colon = strchr(label, ':');
            const int tokenLen = colon ? static_cast<int>(colon - label) : static_cast<int>(strlen(label));
            char token[256];
            snprintf(token, sizeof token, "%.*s", tokenLen, label);
            rc = zsl.attribute_set_buffer(env, ZSL_PKCS11_TOKEN_LABEL, token, 0);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_PKCS11_TOKEN_LABEL=%s", token);
            if (rc != 0) return logSSLError(rc), 0;
        }
        if (ssl_pkcspassword != nullptr) {
            rc = zsl.attribute_set_buffer(env, ZSL_PKCS11_TOKEN_PWD, ssl_pkcspassword, 0);
            if (rc != 0) return logSSLError(rc), 0;
        }
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_PKCS11_SYMMETRIC_CIPHER_ON");
        // A refusal of the accelerator is tolerated, but a refusal of the cipher mode set next
        // ends the set-up with 0.
        if (setEnum(env, ZSL_ACCELERATOR_RAINBOW_CS, ZSL_ACCELERATOR_RAINBOW_CS_ON) == 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_ACCELERATOR_NCIPHER_NF_ON");
        rc = setEnum(env, ZSL_PKCS11_ACCELERATOR_MODE, ZSL_PKCS11_SYMMETRIC_CIPHER_ON);
        if (rc != 0) return logSSLError(rc), 0;
    } else {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_PKCS11_SYMMETRIC_CIPHER_OFF");
        if (setEnum(env, ZSL_PKCS11_ACCELERATOR_MODE, ZSL_PKCS11_SYMMETRIC_CIPHER_OFF) == 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: ZSL_ACCELERATOR_NCIPHER_NF_OFF");
        rc = setEnum(env, ZSL_ACCELERATOR_NCIPHER_NF, ZSL_ACCELERATOR_NCIPHER_NF_OFF);
        if (rc != 0) return logSSLError(rc), 0;
    }
    return 1;
}

// Must come after the environment's attributes have been set. Returns 0 when there is no handle or
// the toolkit is not bound, as well as when the toolkit reports an error.
int zslEnvironmentInitialize(HTSecurityConfig* sc)
{
    void* env = htsecurityConfigGetEnvHandle(sc);
    if (env == nullptr || zsl.environment_init == nullptr) return 0;
    const int rc = zsl.environment_init(env);
    if (rc != 0) {
        logSSLError(rc);
        return 0;
    }
    return 1;
}

// Prepares one configuration's environment from opening to initialization and returns 1 when
// connections can be made with it. After a 0 the handle may already be stored in the
// configuration, so the owner still has it to close. loadSecurityLibrary must have succeeded
// first, or setZslEnvironment returns 0.
int initializeSecurity(HTSecurityConfig* sc, int /*ssl_consolidate*/, const char* ssl_pkcsdriver,
                       const char* ssl_pkcspassword, int strict_security, int autoSecurity, int CertValidate)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: initializeSecurity: Initializing...");
    if (!setZslEnvironment(sc, ssl_pkcsdriver, ssl_pkcspassword)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_security: initializeSecurity: Failed to set zsl environment. rc=%d", 0);
        return 0;
    }
    void* env = htsecurityConfigGetEnvHandle(sc);
    // A refusal of this protocol setting, or of those further down, is logged at debug level and
    // does not end the set-up.
    int rc = setEnum(env, ZSL_PROTOCOL_TLSV1, ZSL_PROTOCOL_TLSV1_ON);
    if (rc != 0 && CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: setZslEnvironment: enable TLS support rc=%d : %s", rc, errText(rc));

    // Stays 1 unless autoSecurity is 1, so without automatic security the block below names the
    // protocol versions one by one. A final value of 0 skips that block.
    int status = 1;
    if (autoSecurity == 1) {
        rc = setEnum(env, ZSL_VACCINATE, 1);
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: zsl_vaccinate rc=%d", rc);
        status = rc;
        if (CertValidate == 0) {
            rc = setEnum(env, ZSL_PKIX_CERT_VALIDATION_MODE, ZSL_PKIX_CERT_VALIDATION_MODE_OFF);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "lib_security: certificate_validation_strict_rfc5280 rc=%d", rc);
            status = rc;
        }
    }
    if (status != 0) {
        rc = setEnum(env, ZSL_PROTOCOL_TLSV10, ZSL_TRUE);
        if (rc != 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: enable TLSv10 support rc=%d : %s", rc, errText(rc));
        rc = setEnum(env, ZSL_PROTOCOL_TLSV11, ZSL_TRUE);
        if (rc != 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: enable TLSv11 support rc=%d : %s", rc, errText(rc));
        rc = setEnum(env, ZSL_PROTOCOL_TLSV12, ZSL_TRUE);
        if (rc != 0 && CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security: setZslEnvironment: enable TLSv12 support rc=%d : %s", rc, errText(rc));
        // Here rc still holds the result of enabling TLS 1.2, so the signature algorithm list is
        // set only when that version was accepted. The list's own result goes into src and is only
        // logged.
        if (rc == 0 && strict_security == 1) {
            const int src = zsl.attribute_set_buffer(env, ZSL_SSL_EXTN_SIGALG, kSigalgs, 0);
            if (src != 0 && CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_security: TLS12 set attributes failed %d", src);
        }
    }

    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security: initializeSecurity: Setting FIPS environment over SSL transports");
    if (fipsEnable) {
        rc = setEnum(env, ZSL_FIPS_MODE_PROCESSING, ZSL_FIPS_MODE_PROCESSING_ON);
        if (rc != 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "libSecurity: Failed to enable FIPS support for SSL with code %d", rc);
            logSSLError(rc);
        } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
            logDebug(cvLog, "libSecurity: FIPS support for SSL  successfully enabled");
        }
    } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
        logDebug(cvLog, "libSecurity: FIPS support for SSL is disabled");
    }

    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: initializeSecurity: setting ZSL iocallback");
    iocallback.io_read = plugin_ssl_read;
    iocallback.io_write = plugin_ssl_write;
    iocallback.io_getpeerid = nullptr;
    iocallback.io_setsocketoptions = setsocketoptions_callback;
    iocallback.io_wouldblock = nullptr;
    iocallback.io_rsvd1 = nullptr;
    // Unlike the protocol settings this one is fatal: without the callbacks, the toolkit's socket
    // waits would not go through rioWaitFd or follow the time-out in the user data.
    if (zsl.attribute_set_callback(env, ZSL_IO_CALLBACK, &iocallback) != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_security: initializeSecurity: Failed to set ZSL iocallback");
        return 0;
    }
    if (!zslEnvironmentInitialize(sc)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "lib_security: initializeSecurity: Failed to initialize ZSL environment. Secure transports are "
                     "not possible.");
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security: initializeSecurity: Finished performing SSL setup");
    return 1;
}

// Logs what the toolkit knows about a certificate validation failure. It does nothing when error
// logging is off or the handle is null, so error paths can call it without checks, even after a
// failed open.
void zsl_error(void* sslHandle)
{
    if (sslHandle == nullptr || zsl.attribute_get_buffer == nullptr || !CV_LOG_ON(CV_LOG_ERROR)) return;
    char* text = nullptr;
    int len = 0;
    char esc[CV_LOG_ESCAPE_MAX];
    char copy[CV_LOG_ESCAPE_MAX];
    if (zsl.attribute_get_buffer(sslHandle, ZSL_VALIDATIONFAIL_SUBJECT, &text, &len) == 0 && text && len > 0) {
        // The toolkit's text comes with a length, so it is first copied into a bounded, terminated
        // buffer and then escaped, because the peer chose its contents and it goes into the log.
        snprintf(copy, sizeof copy, "%.*s", len, text);
        logError(cvLog, "Subject [%s] failed certificate validation", logEscape(esc, sizeof esc, copy));
    }
    if (zsl.attribute_get_buffer(sslHandle, ZSL_VALIDATION_LOG, &text, &len) == 0 && text && len > 0) {
        snprintf(copy, sizeof copy, "%.*s", len, text);
        logError(cvLog, "X509 Certificate validation log: [%s]", logEscape(esc, sizeof esc, copy));
    }
    if (zsl.get_last_validation_error != nullptr) {
        const int code = zsl.get_last_validation_error(sslHandle);
        if (code != 0) logError(cvLog, "%s", errText(code));
    }
}

namespace {

// The peer certificate's printable DN and serial number (escaped for the
// log), "" when missing; false when the certificate cannot be read.
bool partnerCert(void* sslHandle, char* dn, size_t dnSize, char* serial, size_t serialSize)
{
    if (sslHandle == nullptr || zsl.attribute_get_cert_info == nullptr) return false;
    CertElem* elems = nullptr;
    int count = 0;
    if (zsl.attribute_get_cert_info(sslHandle, ZSL_PARTNER_CERT_INFO, &elems, &count) != 0 || elems == nullptr)
        return false;
    // The outputs are set only from here on; after a false result they hold nothing usable, and
    // both callers return before reading them.
    dn[0] = serial[0] = '\0';
    char raw[1024];
    for (int i = 0; i < count; ++i) {
        const CertElem& e = elems[i];
        if (e.cert_data_p == nullptr) continue;
        if (e.cert_data_id != CERT_SERIAL_NUMBER && e.cert_data_id != CERT_DN_PRINTABLE) continue;
        // Each value is cut at 1023 bytes and terminated before escaping. If an element id occurs
        // more than once, the last one replaces the earlier ones.
        snprintf(raw, sizeof raw, "%.*s", e.cert_data_l, e.cert_data_p);
        if (e.cert_data_id == CERT_SERIAL_NUMBER)
            logEscape(serial, serialSize, raw);
        else
            logEscape(dn, dnSize, raw);
    }
    return true;
}

}  // namespace

// Returns 0 without touching *saved_cert when no certificate can be read. Otherwise a missing name
// or serial number is passed on as null rather than as an empty string, and the formatter's result
// is returned.
int savePartnerCert(void* sslHandle, char** saved_cert)
{
    char dn[2048], serial[256];
    if (saved_cert == nullptr || !partnerCert(sslHandle, dn, sizeof dn, serial, sizeof serial)) return 0;
    return streamFormatPartnerCert(dn[0] ? dn : nullptr, serial[0] ? serial : nullptr, saved_cert);
}

void showPartnerCert(void* sslHandle, const char* mod, const char* section)
{
    char dn[2048], serial[256];
    if (!partnerCert(sslHandle, dn, sizeof dn, serial, sizeof serial)) return;
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "%s: %s: DN=%s, Serial=%s", mod ? mod : "", section ? section : "",
                 dn[0] ? dn : "No Information Available", serial[0] ? serial : "No Information Available");
}

// A value of 0 is taken as "no alert" and, like a failed query, prints nothing.
void cv_print_alert(void* sslHandle)
{
    if (sslHandle == nullptr || zsl.attribute_get_numeric_value == nullptr) return;
    int value = 0;
    if (zsl.attribute_get_numeric_value(sslHandle, ZSL_TLS_ALERT_VALUE, &value) != 0 || value == 0) return;
    cv_print_alert_value(value);
}

// Tries the socket first and waits only when it is empty. After a positive wait it loops back to
// recv, so a hang-up or socket error reported by the wait shows up as recv's own result. Returns
// the byte count, 0 when the peer closed, or -1 with errno set. Each wait gets the full time-out
// again.
int plugin_ssl_read(int fd, void* data, int len, void* user_data)
{
    for (;;) {
        const ssize_t n = recv(fd, data, static_cast<size_t>(len), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (rioWaitFd(fd, POLLIN, userWaitMs(user_data)) > 0) continue;
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "returning NATIVE_WOULDBLOCK [timed out]");
        // Set after the log call, which may change errno. A failed wait is reported the same way
        // as a time-out.
        errno = EAGAIN;
        return -1;
    }
}

// The counterpart of plugin_ssl_read, waiting for room to send. A short send is returned as it is,
// so the result can be less than len.
int plugin_ssl_write(int fd, void* data, int len, void* user_data)
{
    for (;;) {
        // No SIGPIPE for a peer that has gone: the write fails with EPIPE.
        const ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (rioWaitFd(fd, POLLOUT, userWaitMs(user_data)) > 0) continue;
        errno = EAGAIN;
        return -1;
    }
}

// Returns 0 when nothing is pending, a mix of the two masked bits when something is, and -1 when
// the toolkit cannot tell. Callers must therefore treat -1 as "unknown" and not test it for bits.
int securityReadPending(void* sslHandle)
{
    if (sslHandle == nullptr || zsl.attribute_get_numeric_value == nullptr) return -1;
    int value = 0;
    if (zsl.attribute_get_numeric_value(sslHandle, ZSL_READ_PENDING, &value) != 0 || value < 0) return -1;
    return value & (ZSL_READ_PENDING_BUFFERED | ZSL_READ_PENDING_SOCKET);
}

int securityAwaitInput(void* sslHandle, int fd)
{
    // Only an empty socket whose every later arrival raises an event can
    // be waited on: with bytes kept in the connection, or possibly left in
    // the socket by a read that filled its buffer, a host that waits for
    // edges would wait for the time-out.  Those go straight to the read.
    if (securityReadPending(sslHandle) != 0) return 1;
    char* ud = nullptr;
    int len = 0;
    // Uses the same record as the I/O callbacks, so this wait has the time-out that the read
    // itself would have had. Without a complete record the time-out is unknown and the read goes
    // straight to the toolkit.
    if (zsl.attribute_get_buffer == nullptr || zsl.attribute_get_buffer(sslHandle, ZSL_USER_DATA, &ud, &len) != 0 ||
        ud == nullptr || len < static_cast<int>(sizeof(cv_plg_zsl_userdata)))
        return 1;
    if (rioWaitFd(fd, POLLIN, userWaitMs(ud)) != 0) return 1;  // ready, or a failed wait the read will meet
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "returning NATIVE_WOULDBLOCK [timed out]");
    return 0;
}

// Copies one int from the start of the user data, so the handshake flag has to stay the first
// member of that record. The socket's mode is left alone while the flag is 0; once
// securityStreamOpen has set it to 1, a prepare request makes the socket non-blocking.
int setsocketoptions_callback(int fd, int cmd, void* user_data)
{
    if (cmd == ZSL_SOCKET_PREPARE && user_data != nullptr) {
        int handshakeComplete = 0;
        memcpy(&handshakeComplete, user_data, sizeof handshakeComplete);
        if (handshakeComplete > 0) setnonblock(fd);
    }
    return 0;
}

// Opens a secure connection on the stream's connected socket and performs the handshake. The
// descriptor, host name, user data and session id are set before secure_soc_init, which uses them.
// Returns 1 on success and 0 on failure, with any handle left in the stream for
// securityStreamClose. The caller must hold no lock counted by mutexHeldCount, because success
// ends in schedYield.
int securityStreamOpen(DVStream* stream, HTSecurityConfig* sc, long handshakeTimeout, long serverioTimeout,
                       const char* peerId)
{
    if (stream == nullptr || !securityLibraryLoaded.load(std::memory_order_acquire)) return 0;
    void* ssl = nullptr;
    int rc = zsl.secure_soc_open(htsecurityConfigGetEnvHandle(sc), &ssl);
    // Stored before the result is checked, so a failure here or further down leaves the handle
    // where securityStreamClose finds it.
    stream->sslHandle = ssl;
    if (rc != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_stream: openStream: Failed in r_zsl_secure_soc_open: %s(zsl rc = %d)", errText(rc),
                     rc);
        zsl_error(ssl);
        return 0;
    }
    rc = zsl.attribute_set_numeric_value(ssl, ZSL_FD, stream->tsocket);
    if (rc != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_stream: openStream: Failed in r_zsl_attribute_set_numeric_value: %s(zsl rc = %d)",
                     errText(rc), rc);
        zsl_error(ssl);
        return 0;
    }
    if (stream->peerHostname != nullptr && *stream->peerHostname) {
        rc = zsl.attribute_set_buffer(ssl, ZSL_PEER_HOSTNAME, stream->peerHostname, 0);
        if (rc != 0) {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "lib_stream: openStream: Failed in r_zsl_attribute_set_buffer: %s(zsl rc = %d)",
                         errText(rc), rc);
            zsl_error(ssl);
            return 0;
        }
    }
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "lib_stream: openStream: setting ZSL_USER_DATA (timeout=%d)",
                 static_cast<int>(handshakeTimeout));
    cv_plg_zsl_userdata ud {};
    ud.handshake_complete = 0;
    ud.timeout = handshakeTimeout;
    // This value is a binary record that contains zero bytes, so its size is passed along with it.
    // The callbacks read the handshake time-out from it until it is overwritten below.
    rc = zsl.attribute_set_buffer(ssl, ZSL_USER_DATA, reinterpret_cast<const char*>(&ud), static_cast<int>(sizeof ud));
    if (rc != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_stream: openStream: Failed in r_zsl_attribute_set_buffer: %s(zsl rc = %d)",
                     errText(rc), rc);
        zsl_error(ssl);
        return 0;
    }
    // A refused session id is not fatal: the handshake goes on without it.
    if (peerId != nullptr) {
        rc = zsl.attribute_set_buffer(ssl, ZSL_PEER_ID, peerId, 0);
        if (rc != 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "Couldn't set SSL Peer ID (zsl rc = %d) %s", rc, errText(rc));
            zsl_error(ssl);
        }
    }
    // Kept apart from rc, which the next steps reuse. The handshake's result is examined only
    // after the user data is switched and the peer's certificate saved, so that the failure
    // message can include that certificate.
    const int hrc = zsl.secure_soc_init(ssl);

    // From now on every socket wait inside the toolkit uses the server I/O
    // time-out.  The toolkit's copy is changed in place only when it holds
    // the whole record.
    char* copy = nullptr;
    int copyLen = 0;
    rc = zsl.attribute_get_buffer(ssl, ZSL_USER_DATA, &copy, &copyLen);
    if (rc != 0 || copy == nullptr || copyLen < static_cast<int>(sizeof ud)) {
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            if (rc != 0)
                logError(cvLog,
                         "lib_stream: openStream: Failed in r_zsl_attribute_get_buffer(ZSL_USER_DATA): %s(zsl rc = %d)",
                         errText(rc), rc);
            else
                logError(cvLog,
                         "lib_stream: openStream: Failed in r_zsl_attribute_get_buffer(ZSL_USER_DATA): %s(zsl rc = %d)",
                         "the toolkit's copy is shorter than the user data", copyLen);
        }
        zsl_error(ssl);
        return 0;
    }
    ud.handshake_complete = 1;
    ud.timeout = serverioTimeout;
    // Writes through the toolkit's own pointer, which is why the length was checked first; a
    // shorter copy would be overrun. ZSL_USER_DATA is not set a second time.
    memcpy(copy, &ud, sizeof ud);
    savePartnerCert(ssl, &stream->saved_cert);

    if (hrc != 0) {
        if (hrc == ZSL_TIMEOUT_RC) {
            if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "lib_stream: timeout during handshake operation");
            zsl_error(ssl);
        }
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_stream: openStream: Failed in r_zsl_secure_soc_init: %s(zsl rc = %d) %s", errText(hrc),
                     hrc, stream->saved_cert ? stream->saved_cert : "");
        cv_print_alert(ssl);
        zsl_error(ssl);
        return 0;
    }

    char* id = nullptr;
    int idLen = 0;
    rc = zsl.attribute_get_buffer(ssl, ZSL_PEER_ID, &id, &idLen);
    if (rc == 0 && id != nullptr && idLen > 0) {
        // Only the toolkit's pointer is kept; the id is not copied and must not be freed through
        // the stream. When no id is available the connection is still good and the field is left
        // as it was.
        stream->zsl_peerid = id;
    } else {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "Couldn't determine SSL Peer ID (zsl rc = %d) %s", rc, errText(rc));
        zsl_error(ssl);
    }
    int first = 0;
    if (getEnum(ssl, ZSL_SID_FIRST, &first) == 0 && CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "SSL handshake was %s", first == ZSL_SID_IS_FIRST ? "new" : "reused");
    // A handshake is a long stretch of work: let the thread's other
    // requests run before this one goes on.
    schedYield();
    return 1;
}

// Can be called more than once and on plain streams, since a null handle returns at once. A close
// error is only logged. The handle is cleared in every case, also when the toolkit has been
// unloaded and its close function is gone, so no later call can use it.
void securityStreamClose(DVStream* stream)
{
    if (stream == nullptr || stream->sslHandle == nullptr) return;
    if (zsl.secure_soc_close != nullptr) {
        const int rc = zsl.secure_soc_close(&stream->sslHandle);
        if (rc != 0 && CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_stream: destroyStream: Failed in r_zsl_secure_soc_close: %s(zsl rc = %d)", errText(rc),
                     rc);
    }
    stream->sslHandle = nullptr;
}
