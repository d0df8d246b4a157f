// cv_common_internal: the request pipeline's building blocks between the
// entry points of cv_common.h: the outgoing request (client and private
// headers), the server loop with failover, the reply to the client, and
// the connections with their keep-alive pools.  The ESI processor uses
// the same functions for its own requests and fragments.
#pragma once
#include <cstddef>

#include "cv_common.h"

struct CVConfig;
struct CVTransport;
struct DVStream;
struct HTClient;
struct HTRequest;

// Private request headers sent to the application servers.
#define CV_HDR_AUTH_TYPE "$CVAT"
#define CV_HDR_CLIENT_CERT "$CVCC"
#define CV_HDR_CIPHER_SUITE "$CVCS"
#define CV_HDR_IS_SECURE "$CVIS"
#define CV_HDR_SCHEME "$CVSC"
#define CV_HDR_PROTOCOL "$CVPR"
#define CV_HDR_REMOTE_ADDR "$CVRA"
#define CV_HDR_REMOTE_HOST "$CVRH"
#define CV_HDR_REMOTE_USER "$CVRU"
#define CV_HDR_SERVER_NAME "$CVSN"
#define CV_HDR_SERVER_PORT "$CVSP"
#define CV_HDR_SSL_SESSION "$CVSI"
#define CV_HDR_RM_CORRELATOR "rmcorrelator"

// The extended handshake that proves a new connection's server alive.
#define CV_EXTENDED_HANDSHAKE_REQUEST "HEAD /_CV/EH HTTP/1.1\r\nHost: _CV_EH\r\n\r\n"

// ---------------------------------------------------------------------------
// The outgoing request
// ---------------------------------------------------------------------------

// Builds request->client: method, URL, query, the client's headers (via
// get_headers), Host, the private headers and the body rules.  A result
// code: CV_RC_INTERNAL_ERROR no client, CV_RC_BAD_REQUEST a body where
// none is accepted or an ambiguous length, CV_RC_POST_TOO_LARGE a body
// over postSizeLimit (-1: no limit), or get_headers' code.
int corvidCreateClient(CVRequest* request, int removeSpecialHeaders, int postSizeLimit);

// corvidCreateClient's answer for a request with more headers than
// MaximumHeaders: it cannot be forwarded whole.  Never leaves the
// pipeline: corvidHandleRequest answers the client with 431 instead.
#define CV_RC_HEADERS_TOO_MANY 431
// Header slots beyond MaximumHeaders for the headers the plug-in adds
// (Host, the private headers, Expect and the like), so that they never
// compete with the client's.
#define CV_PLUGIN_HEADER_RESERVE 32
// Writes the answer 431 (Request Header Fields Too Large) to the client
// through the host.  CV_RC_OK, or the host's failure code.
int corvidReplyHeadersTooMany(CVRequest* request);

// Sets every private header from the extended request information.  The
// plug-in's own headers always replace what the client sent (a header
// without a value removes the client's copy); only "$CVRA" and "$CVRH"
// set by a verified trusted proxy are kept when enableTrustedProxy is on.
// `config` is the generation the request holds; null takes a reference to
// the current one for the call.  0.
int corvidAddSpecialHeaders(CVRequestInfo* reqInfo, HTRequest* htrequest, int enableTrustedProxy, CVConfig* config);
int corvidAddSpecialHeaders(CVRequestInfo* reqInfo, HTRequest* htrequest, int enableTrustedProxy);

// The value of "$CVSP": the port the request arrived on (decimal text in
// the request's pool) when AppServerPortPreference asks for the web
// server's port, else the extended information's server port; may be null.
const char* corvidGetPortForAppServerCfg(CVRequestInfo* reqInfo, CVConfig* config);
const char* corvidGetPortForAppServer(CVRequestInfo* reqInfo);

// ---------------------------------------------------------------------------
// The exchange
// ---------------------------------------------------------------------------

// The server loop: chooses servers until one answers or the cluster is
// exhausted.  force_serverio_timeout -1: each server's own I/O time-out;
// useExistingStream 1: the request already holds server, transport and
// connection.  A result code.
int corvidWriteRequestReadResponse(CVRequest* request, long force_serverio_timeout, int useExistingStream);

// One attempt against the request's current server and transport.
int corvidExecute(CVRequest* request, int waitForContinue, long connectTimeout, long serverIOTimeout,
                  int useExtendedHandshake, int keepaliveTimeout, int useExistingStream);

// What a failed response read means for the attempt.
int ServerActionfromReadRC(CVRequest* request, HTClient* client, int timedOut, CVRequestInfo* reqInfo);

// Relays status, headers and body of the response to the client.  A body
// that ends early gives CV_RC_SERVER_IO_ERROR, and a connection whose
// body was not read to its end is destroyed rather than pooled.
int corvidReplyToBrowser(CVRequest* request);

// The ChunkedResponse setting of the current configuration (0 without one).
int corvidGetChunkedResponse();
// The same setting of the generation a request holds.
int corvidGetChunkedResponseFor(const CVRequest* request);

// Marks the request's ARM transaction as blocked on (or back from) the
// back end; 1 when that happened, 0 when ARM is not active for it.
int startArmBlock(CVRequest* request);
int stopArmBlock(CVRequest* request);

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

// Chooses request->transport among the server's plain and secure ones.
// CV_RC_OK, or CV_RC_NOT_FOUND when no transport fits.
int corvidFindTransport(CVRequest* request);

// A connection to the transport: the oldest fresh, open idle one, else a
// new one over every resolved address.  *rc 0 with *newStream 1 (new) or
// 0 (reused); null with *rc 5 (no socket for the last address) or 2.
// `config` is the generation the request holds (for the no-delay
// setting); the form without it takes a reference for the call.
DVStream* corvidGetStreamCfg(CVTransport* transport, CVRequestInfo* reqInfo, int* rc, int* newStream,
                             long connectTimeout, long serverIOTimeout, int useExtendedHandshake, int keepaliveTimeout,
                             CVConfig* config);
DVStream* corvidGetStream(CVTransport* transport, CVRequestInfo* reqInfo, int* rc, int* newStream, long connectTimeout,
                          long serverIOTimeout, int useExtendedHandshake, int keepaliveTimeout);

// 1 when the server answered the extended handshake with 200.
int corvidExtendedHandshake(DVStream* stream);
// 1 when the peer closed the idle connection (or sent something unasked).
int corvidSocketIsClosed(int fd);
// Sets TCP no-delay when `config` (null: the current one) asks for it.
void maybeDisableNagling(int fd, CVConfig* config);
void maybeDisableNagling(int fd);
// Gives the request's connection back to its transport's idle queue, or
// destroys it when the back end closes it; `who` begins the debug lines.
void corvidReleaseConnection(CVRequest* request, const char* who);
// Destroys every idle connection of the transport.
void closeKeepAliveStreams(CVTransport* transport);

// Client host and URL of a request for failure messages: the outgoing
// "$CVRH" (or "$CVRA") and URL, escaped into the buffers ("" when absent).
[[gnu::cold]] void corvidFailureContext(CVRequest* request, char* host, size_t hostSize, char* url, size_t urlSize);
