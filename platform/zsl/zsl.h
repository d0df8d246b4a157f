/* zsl.h: the TLS toolkit interface (library libzsl8ssl.so).
 *
 * An environment holds the settings shared by many connections: the key
 * database (a PKCS#12 file), its password or stash file, the label of the
 * client certificate, protocol switches and the socket I/O callbacks.  It
 * is opened, configured through attributes, then initialised; after that
 * it is read-only and many threads may open connections in it at once.
 * A connection is opened in an initialised environment, given a socket
 * and other attributes, and then runs the client handshake; each
 * connection is used by one thread at a time.
 *
 * Every operation returns ZSL_OK (0) or a return code; zsl_strerror gives
 * a readable text for every code.  ZSL_ERR_TIMEOUT (502) means that a
 * socket wait of the I/O callbacks timed out.
 *
 * Key database: the certificates without a private key are the trust
 * anchors for the server certificates; the certificate with a private key
 * whose friendly name equals ZSL_KEYRING_LABEL is the client certificate
 * (without a label no client certificate is presented).  The password is
 * ZSL_KEYRING_PW or, when that is not set, the content of the stash file
 * ZSL_KEYRING_STASH_FILE (made by zsl-stash; a stash readable or writable
 * by other users is refused).
 *
 * Server identity: when ZSL_PEER_HOSTNAME is set on a connection, the
 * server certificate must match that name (a DNS name, or an IP address
 * in text form); the name is also sent as the server name indication.
 */
#ifndef ZSL_H
#define ZSL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* zsl_handle;

/* Return codes. */
enum {
    ZSL_OK = 0,
    ZSL_ERR_NO_MEMORY = 1,
    ZSL_ERR_BAD_HANDLE = 2,
    ZSL_ERR_BAD_ATTRIBUTE = 3,
    ZSL_ERR_BAD_VALUE = 4,
    ZSL_ERR_BAD_STATE = 5,
    ZSL_ERR_NOT_SUPPORTED = 6,
    ZSL_ERR_NOT_READABLE = 7,
    ZSL_ERR_NO_KEYRING = 10,
    ZSL_ERR_KEYRING_OPEN = 11,
    ZSL_ERR_KEYRING_FORMAT = 12,
    ZSL_ERR_KEYRING_PASSWORD = 13,
    ZSL_ERR_NO_PASSWORD = 14,
    ZSL_ERR_STASH_OPEN = 15,
    ZSL_ERR_STASH_FORMAT = 16,
    ZSL_ERR_STASH_PERMISSIONS = 17,
    ZSL_ERR_LABEL_NOT_FOUND = 18,
    ZSL_ERR_NO_TRUST_ANCHORS = 19,
    ZSL_ERR_KEY_MISMATCH = 20,
    ZSL_ERR_PKCS11_DRIVER_LOAD = 30,
    ZSL_ERR_PKCS11_NOT_SUPPORTED = 31,
    ZSL_ERR_FIPS_UNAVAILABLE = 32,
    ZSL_ERR_ACCELERATOR_UNAVAILABLE = 33,
    ZSL_ERR_TLS_SETUP = 40,
    ZSL_ERR_HANDSHAKE_FAILED = 401,
    ZSL_ERR_PEER_ALERT = 402,
    ZSL_ERR_CERT_VALIDATION = 403,
    ZSL_ERR_SOCKET_CLOSED = 404,
    ZSL_ERR_SOCKET_IO = 405,
    ZSL_ERR_PROTOCOL = 406,
    ZSL_ERR_BAD_PEER_ID = 407,
    ZSL_ERR_UNKNOWN_PEER_ID = 408,
    ZSL_ERR_NO_PEER_CERT = 409,
    ZSL_ERR_NOT_CONNECTED = 410,
    ZSL_ERR_TIMEOUT = 502,
    /* Codes of zsl_get_last_validation_error. */
    ZSL_VAL_UNTRUSTED = 650,
    ZSL_VAL_EXPIRED = 651,
    ZSL_VAL_NOT_YET_VALID = 652,
    ZSL_VAL_NAME_MISMATCH = 653,
    ZSL_VAL_BAD_SIGNATURE = 654,
    ZSL_VAL_SELF_SIGNED = 655,
    ZSL_VAL_OTHER = 656
};

/* Attributes. */
enum {
    ZSL_USER_DATA = 200,              /* connection, buffer: handed to the I/O callbacks */
    ZSL_KEYRING_FILE = 201,           /* environment, text */
    ZSL_KEYRING_PW = 202,             /* environment, text (write only) */
    ZSL_KEYRING_LABEL = 203,          /* environment, text */
    ZSL_KEYRING_STASH_FILE = 204,     /* environment, text */
    ZSL_PKCS11_DRIVER_PATH = 213,     /* environment, text */
    ZSL_PKCS11_TOKEN_LABEL = 214,     /* environment, text */
    ZSL_PKCS11_TOKEN_PWD = 215,       /* environment, text (write only) */
    ZSL_PEER_ID = 217,                /* connection, text: session to offer / the session's id */
    ZSL_VERSION_NUMBER = 220,         /* environment, text (read only) */
    ZSL_VALIDATIONFAIL_SUBJECT = 235, /* connection, text (read only) */
    ZSL_SSL_EXTN_SIGALG = 245,        /* environment, text: comma-separated ZSL_TLS_SIGALG_* names */
    ZSL_VALIDATION_LOG = 248,         /* connection, text (read only) */
    ZSL_FD = 300,                     /* connection, numeric: the connected socket */
    ZSL_TLS_ALERT_VALUE = 330,        /* connection, numeric (read only): description * 256 + level */
    ZSL_SID_FIRST = 406,              /* connection, enum (read only) */
    ZSL_PROTOCOL_TLSV1 = 407,         /* environment, enum */
    ZSL_ACCELERATOR_RAINBOW_CS = 408,
    ZSL_ACCELERATOR_NCIPHER_NF = 409,
    ZSL_FIPS_MODE_PROCESSING = 415,
    ZSL_PKCS11_ACCELERATOR_MODE = 417,
    ZSL_PKIX_CERT_VALIDATION_MODE = 422,
    ZSL_PROTOCOL_TLSV10 = 436, /* environment, 0 or 1 */
    ZSL_PROTOCOL_TLSV11 = 437,
    ZSL_PROTOCOL_TLSV12 = 438,
    ZSL_VACCINATE = 497,         /* environment, 0 or 1: secure defaults */
    ZSL_PARTNER_CERT_INFO = 700, /* certificate kind of zsl_attribute_get_cert_info */
    ZSL_IO_CALLBACK = 800,       /* callback kind of zsl_attribute_set_callback */
    ZSL_PEER_HOSTNAME = 950,     /* connection, text: name the server certificate must match */
    ZSL_READ_PENDING = 951       /* connection, numeric (read only): ZSL_READ_PENDING_* bits */
};

/* Bits of ZSL_READ_PENDING.  A connection reads its socket in large pieces
 * and keeps what it does not return yet: BUFFERED says that bytes received
 * from the peer (application data, or records not looked at yet) wait in
 * the connection, so the next zsl_secure_soc_read may answer without
 * touching the socket.  SOCKET says that the last read of the socket took
 * all the bytes it asked for, so more may wait there; without it the
 * socket was empty when it was last read.  0: nothing waits anywhere. */
#define ZSL_READ_PENDING_BUFFERED 1
#define ZSL_READ_PENDING_SOCKET 2

/* Enumerated values. */
enum {
    ZSL_FALSE = 0,
    ZSL_TRUE = 1,
    ZSL_SID_IS_FIRST = 516,
    ZSL_SID_IS_NOT_FIRST = 517,
    ZSL_PROTOCOL_TLSV1_ON = 518,
    ZSL_PROTOCOL_TLSV1_OFF = 519,
    ZSL_ACCELERATOR_RAINBOW_CS_ON = 530,
    ZSL_ACCELERATOR_RAINBOW_CS_OFF = 531,
    ZSL_ACCELERATOR_NCIPHER_NF_ON = 532,
    ZSL_ACCELERATOR_NCIPHER_NF_OFF = 533,
    ZSL_FIPS_MODE_PROCESSING_ON = 544,
    ZSL_FIPS_MODE_PROCESSING_OFF = 545,
    ZSL_PKCS11_SYMMETRIC_CIPHER_ON = 549,
    ZSL_PKCS11_SYMMETRIC_CIPHER_OFF = 550,
    ZSL_PKIX_CERT_VALIDATION_MODE_ON = 577,
    ZSL_PKIX_CERT_VALIDATION_MODE_OFF = 578
};

/* Elements of the partner certificate. */
enum {
    CERT_SERIAL_NUMBER = 602, /* hexadecimal */
    CERT_ISSUER_DN_PRINTABLE = 603,
    CERT_NOT_BEFORE = 604,
    CERT_NOT_AFTER = 605,
    CERT_COMMON_NAME = 610,
    CERT_DN_PRINTABLE = 616
};

typedef struct zsl_cert_data_elem {
    int cert_data_id;
    char* cert_data_p; /* NUL-terminated, owned by the connection */
    int cert_data_l;
} zsl_cert_data_elem;

/* Command passed to io_setsocketoptions before a handshake and before the
 * first record read or write after it. */
#define ZSL_SOCKET_PREPARE 901

/* I/O callbacks.  io_read and io_write return the byte count, 0 when the
 * peer closed (read), or -1 with errno set; errno EAGAIN means the wait
 * timed out.  user_data points at the connection's copy of ZSL_USER_DATA. */
typedef int (*zsl_io_read_fn)(int fd, void* data, int len, void* user_data);
typedef int (*zsl_io_write_fn)(int fd, void* data, int len, void* user_data);
typedef int (*zsl_io_setsocketoptions_fn)(int fd, int cmd, void* user_data);

typedef struct zsl_iocallback {
    zsl_io_read_fn io_read;
    zsl_io_write_fn io_write;
    void* io_getpeerid; /* unused; null */
    zsl_io_setsocketoptions_fn io_setsocketoptions;
    void* io_wouldblock; /* unused; null */
    void* io_rsvd1;      /* unused; null */
} zsl_iocallback;

int zsl_environment_open(zsl_handle* env);
int zsl_environment_close(zsl_handle* env);
int zsl_environment_init(zsl_handle env);
int zsl_secure_soc_open(zsl_handle env, zsl_handle* conn);
int zsl_secure_soc_init(zsl_handle conn);
int zsl_secure_soc_close(zsl_handle* conn);
int zsl_secure_soc_read(zsl_handle conn, char* buf, int size, int* count);
int zsl_secure_soc_write(zsl_handle conn, const char* buf, int count, int* written);
int zsl_secure_soc_misc(zsl_handle conn, int command);
/* length 0: buf is a NUL-terminated text. */
int zsl_attribute_set_buffer(zsl_handle h, int attribute, const char* buf, int length);
/* *buf points into the handle's own copy, valid until the handle is
 * closed or the attribute set again; texts are NUL-terminated. */
int zsl_attribute_get_buffer(zsl_handle h, int attribute, char** buf, int* length);
int zsl_get_last_validation_error(zsl_handle conn);
int zsl_attribute_set_numeric_value(zsl_handle h, int attribute, int value);
int zsl_attribute_get_numeric_value(zsl_handle h, int attribute, int* value);
int zsl_attribute_set_enum(zsl_handle h, int attribute, int value);
int zsl_attribute_get_enum(zsl_handle h, int attribute, int* value);
int zsl_attribute_set_callback(zsl_handle env, int kind, const void* callbacks);
const char* zsl_strerror(int rc);
/* *elements is owned by the connection. */
int zsl_attribute_get_cert_info(zsl_handle conn, int kind, zsl_cert_data_elem** elements, int* count);

#ifdef __cplusplus
}
#endif

#endif
