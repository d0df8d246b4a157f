// lib_security: the binding to the TLS toolkit (libzsl8ssl.so, loaded at
// run time from the installation root), the set-up of TLS environments,
// the socket I/O callbacks the toolkit reads and writes through, the
// validation report, and the secure half of opening and closing streams
// (installed into lib_stream and lib_rio when the toolkit is bound).
//
// The toolkit is loaded once per process while a configuration is read
// and stays loaded; environments are then used read-only by the request
// threads, each on its own connection handle.
#pragma once
#include <cstddef>

struct HTSecurityConfig;
struct DVStream;

// Process-wide settings made while a configuration file is parsed (under
// the configuration lock); they survive reloads.  The toolkit is started
// in FIPS mode when fipsEnable is set, and loaded from under the
// installation root.
extern int fipsEnable;
extern char* pluginInstallRoot;  // points at a property value, never a copy

// Toolkit numbering used by the plug-in.
enum {
    ZSL_USER_DATA = 200,
    ZSL_KEYRING_FILE = 201,
    ZSL_KEYRING_PW = 202,
    ZSL_KEYRING_LABEL = 203,
    ZSL_KEYRING_STASH_FILE = 204,
    ZSL_PKCS11_DRIVER_PATH = 213,
    ZSL_PKCS11_TOKEN_LABEL = 214,
    ZSL_PKCS11_TOKEN_PWD = 215,
    ZSL_PEER_ID = 217,
    ZSL_VERSION_NUMBER = 220,
    ZSL_VALIDATIONFAIL_SUBJECT = 235,
    ZSL_SSL_EXTN_SIGALG = 245,
    ZSL_VALIDATION_LOG = 248,
    ZSL_FD = 300,
    ZSL_TLS_ALERT_VALUE = 330,
    ZSL_SID_FIRST = 406,
    ZSL_PROTOCOL_TLSV1 = 407,
    ZSL_ACCELERATOR_RAINBOW_CS = 408,
    ZSL_ACCELERATOR_NCIPHER_NF = 409,
    ZSL_FIPS_MODE_PROCESSING = 415,
    ZSL_PKCS11_ACCELERATOR_MODE = 417,
    ZSL_PKIX_CERT_VALIDATION_MODE = 422,
    ZSL_PROTOCOL_TLSV10 = 436,
    ZSL_PROTOCOL_TLSV11 = 437,
    ZSL_PROTOCOL_TLSV12 = 438,
    ZSL_VACCINATE = 497,
    ZSL_PARTNER_CERT_INFO = 700,
    ZSL_IO_CALLBACK = 800,
    // The back end's host name, checked against its certificate.
    ZSL_PEER_HOSTNAME = 950,
    // What a connection holds unread (the ZSL_READ_PENDING_* bits).
    ZSL_READ_PENDING = 951,
    ZSL_READ_PENDING_BUFFERED = 1,  // received bytes wait inside the connection
    ZSL_READ_PENDING_SOCKET = 2,    // the last socket read filled its buffer: more may wait

    ZSL_TRUE = 1,
    ZSL_SID_IS_FIRST = 516,
    ZSL_PROTOCOL_TLSV1_ON = 518,
    ZSL_ACCELERATOR_RAINBOW_CS_ON = 530,
    ZSL_ACCELERATOR_NCIPHER_NF_OFF = 533,
    ZSL_FIPS_MODE_PROCESSING_ON = 544,
    ZSL_PKCS11_SYMMETRIC_CIPHER_ON = 549,
    ZSL_PKCS11_SYMMETRIC_CIPHER_OFF = 550,
    ZSL_PKIX_CERT_VALIDATION_MODE_OFF = 578,

    CERT_SERIAL_NUMBER = 602,
    CERT_DN_PRINTABLE = 616,

    ZSL_SOCKET_PREPARE = 901,
    ZSL_TIMEOUT_RC = 502
};

// 1 when the toolkit is bound, else 0.
int loadSecurityLibrary();
// Whether the toolkit is bound already.
int securityLibraryIsLoaded();
// The toolkit's install directory: PluginInstallRoot + "/zsl8/zsl8_32"
// (malloc'ed), or null when the root is not defined or memory ran out.
char* getLocalZeltraPath();

int initializeSecurity(HTSecurityConfig* securityConfig, int ssl_consolidate, const char* ssl_pkcsdriver,
                       const char* ssl_pkcspassword, int strict_security, int autoSecurity, int CertValidate);
int setZslEnvironment(HTSecurityConfig* securityConfig, const char* ssl_pkcsdriver, const char* ssl_pkcspassword);
int zslEnvironmentInitialize(HTSecurityConfig* securityConfig);

// Logs the toolkit's text for errorCode; returns 1.
[[gnu::cold]] int logSSLError(int errorCode);
// The validation report of a connection after a failed step.
[[gnu::cold]] void zsl_error(void* sslHandle);
void showPartnerCert(void* sslHandle, const char* mod, const char* section);
// Stores "PARTNER CERTIFICATE DN=%s, Serial=%s" for the peer certificate
// in *saved_cert (nothing when it cannot be read).
int savePartnerCert(void* sslHandle, char** saved_cert);
// Logs the alert a failed handshake left behind.
void cv_print_alert(void* sslHandle);

// I/O callbacks run by the toolkit on the request thread.  user_data is
// the connection's cv_plg_zsl_userdata.
int plugin_ssl_read(int fd, void* data, int len, void* user_data);
int plugin_ssl_write(int fd, void* data, int len, void* user_data);
int setsocketoptions_callback(int fd, int cmd, void* user_data);

// What waits unread on a secure connection: the ZSL_READ_PENDING_* bits
// (0: nothing; the socket was empty when it was last read, and anything
// that came since raised an event), or -1 when the toolkit cannot tell.
int securityReadPending(void* sslHandle);
// Installed into lib_rio (RioSecureAwaitFunc): before the first read of
// an answer, waits for the socket when the connection holds nothing
// unread, with the time-out of the I/O callbacks.  1: read now; 0: timed
// out.
int securityAwaitInput(void* sslHandle, int fd);

// Helpers for lib_security_config: close an environment, the toolkit's
// text for a code (usable before the toolkit is bound).
int securityCloseEnvironment(void** env_handle);
const char* securityErrorText(int rc);

// The secure half of openStream and destroyStream (installed into
// lib_stream by loadSecurityLibrary).
int securityStreamOpen(DVStream* stream, HTSecurityConfig* securityConfig, long handshakeTimeout, long serverioTimeout,
                       const char* peerId);
void securityStreamClose(DVStream* stream);

// Tests only: unbinds the toolkit so that another library can be loaded.
void securityLibraryUnloadForTesting();
