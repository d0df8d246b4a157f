// test_host: the in-process host of the end-to-end pipeline tests.
#include "test_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cv_common.h"
#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_log.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "lib_mutex.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"

namespace corvidtest {

namespace {

// The cast holds only for a CVRequestInfo prepared by handle(), which stores the address of the
// caller's HostRequest in cbArg.
HostRequest* ctx(CVRequestInfo* info) { return static_cast<HostRequest*>(info->cbArg); }

// nullopt becomes a null pointer and an empty string becomes an empty copy, so the pipeline can
// tell a missing value from an empty one. The copy lives in the request's pool, which handle()
// destroys after the run.
char* poolCopy(CVRequestInfo* info, const std::optional<std::string>& v)
{
    return v ? mpoolStrdup(info->pool, v->c_str()) : nullptr;
}

int getHeaders(CVRequestInfo* info, HTRequest* request, int removeSpecialHeaders)
{
    for (const auto& [name, value] : ctx(info)->headers) {
        // Private headers are the plug-in's: a client's copies are dropped
        // when the cluster asks for it.
        if (removeSpecialHeaders && !name.empty() && name[0] == '$') continue;
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return 0;
}

int getExtendedInfo(CVRequestInfo* info)
{
    HostRequest* r = ctx(info);
    // A scripted failure returns before any field is filled, so extReqInfo keeps what it held
    // before the call.
    if (r->extendedInfoRc != 0) return r->extendedInfoRc;
    CVExtendedRequestInfo& e = info->extReqInfo;
    e.authType = poolCopy(info, r->authType);
    e.clientCert = poolCopy(info, r->clientCert);
    e.cipherSuite = poolCopy(info, r->cipherSuite);
    e.isSecure = poolCopy(info, r->isSecure);
    e.protocol = poolCopy(info, r->protocol);
    e.remoteAddr = poolCopy(info, r->remoteAddr);
    e.remoteHost = poolCopy(info, r->remoteHost);
    e.remoteUser = poolCopy(info, r->remoteUser);
    e.serverName = poolCopy(info, r->serverName);
    e.serverPort = poolCopy(info, r->serverPort);
    e.scheme = poolCopy(info, r->scheme);
    e.sslSessionID = poolCopy(info, r->sslSessionID);
    return 0;
}

// Hands out the body in consecutive pieces, with bodyOffset carrying the position from call to
// call. For a 10-byte body, bodyPiece 4 and len 8, the calls give 4, 4 and 2 bytes. After that
// each call gives 0 bytes and still returns 0, which is how the end of the body shows.
int readBody(CVRequestInfo* info, char* buf, int len, int* bytesRead)
{
    HostRequest* r = ctx(info);
    *bytesRead = 0;
    if (r->failBodyRead) return 7;
    size_t& offset = r->bodyOffset;
    size_t want = static_cast<size_t>(len);
    if (r->bodyPiece > 0 && want > r->bodyPiece) want = r->bodyPiece;
    // The sizes are unsigned, so they are compared before subtracting: an offset past the end
    // would otherwise wrap to a huge count instead of 0.
    const size_t left = r->body.size() > offset ? r->body.size() - offset : 0;
    if (want > left) want = left;
    memcpy(buf, r->body.data() + offset, want);
    offset += want;
    *bytesRead = static_cast<int>(want);
    return 0;
}

int writeHeaders(CVRequestInfo* info, HTResponse* response)
{
    HostRequest* r = ctx(info);
    // This return comes before headersWritten is set, so a refused header write also leaves the
    // request incomplete in handle().
    if (r->failWriteHeaders) return 7;
    r->headersWritten = true;
    r->status = htresponseGetReturnCode(response);
    r->reason = htresponseGetMessage(response) ? htresponseGetMessage(response) : "";
    // The list is replaced, not extended: if the pipeline writes headers twice, the later set is
    // the one a test sees.
    r->responseHeaders.clear();
    for (int i = 0; i < response->numHeaders; ++i) {
        const HTHeader* h = response->headers[i];
        // Null slots and nameless headers are skipped. A null value is recorded as an empty
        // string, since a std::string must not be built from a null pointer.
        if (h && h->name) r->responseHeaders.emplace_back(h->name, h->value ? h->value : "");
    }
    return 0;
}

int writeBody(CVRequestInfo* info, const char* buf, int len)
{
    HostRequest* r = ctx(info);
    if (len <= 0) return 0;
    // The limit is checked against the total including this piece, and a piece that would pass it
    // is refused whole. With a limit of 10 and 8 bytes stored, 2 more bytes are taken, but 3 more
    // return 7 and the stored body stays at 8.
    if (r->failWriteBodyAfter >= 0 && static_cast<long>(r->responseBody.size()) + len > r->failWriteBodyAfter) return 7;
    r->responseBody.append(buf, static_cast<size_t>(len));
    r->bodyPieces.push_back(len);
    return 0;
}

int setStatus(CVRequestInfo* info, int state)
{
    ctx(info)->statuses.push_back(state);
    return 0;
}

// The initialisers are positional, so their order must follow the members of CVWebserverCallbacks.
// The last two callbacks are left null.
CVWebserverCallbacks gTable = {getHeaders, getExtendedInfo, readBody, writeHeaders,
                               writeBody,  setStatus,       nullptr,  nullptr};

// Shared by all hosts of the process, and atomic so that hosts writing on different threads still
// draw different steps.
std::atomic<long> gMtimeStep {0};

}  // namespace

// Compares names without regard to case and returns the first match. Lengths are compared first
// because a string_view need not end in a null byte. An absent header and an empty one both give
// "", and hasResponseHeader tells them apart.
std::string HostRequest::responseHeader(std::string_view name) const
{
    for (const auto& [n, v] : responseHeaders)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return "";
}

bool HostRequest::hasResponseHeader(std::string_view name) const
{
    for (const auto& [n, v] : responseHeaders)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
    return false;
}

// cvCallbacks is global to the process. Hosts whose lifetimes overlap must be destroyed in reverse
// order of creation, or the wrong table is put back.
TestHost::TestHost() : previous_(cvCallbacks)
{
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/corvid-host-XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    path_ = dir_ + "/plugin-cfg.xml";
    cvCallbacks = &gTable;
}

TestHost::~TestHost()
{
    cvCallbacks = previous_;
    unlink(path_.c_str());
    // rmdir removes only an empty directory, hence the unlink before it.
    rmdir(dir_.c_str());
}

// The text goes to a second file that is renamed over the real one, so a reader of the
// configuration finds either the old version or the new one, never half of one. The modification
// time is set before the rename, so the new version never appears with another time.
bool TestHost::writeConfig(const std::string& xml)
{
    const std::string tmp = path_ + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    const bool ok = fwrite(xml.data(), 1, xml.size(), f) == xml.size();
    // fclose stands first in the condition so that the file is closed even after a short write,
    // and its result catches errors found while flushing.
    if (fclose(f) != 0 || !ok) return false;
    // Every version gets its own modification time, even within a second.
    struct timespec times[2];
    // The step counts up across writes, so two writes within second 1000, starting from step 0,
    // get the times 1001 and 1002. The times therefore lie slightly in the future.
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + (++gMtimeStep);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) return false;
    return rename(tmp.c_str(), path_.c_str()) == 0;
}

int TestHost::init()
{
    CVInitInfo initInfo;
    initInfo.filename = path_.c_str();
    initInfo.cv_name = "TestHost";
    return corvidInit(&initInfo);
}

int TestHost::handle(HostRequest& r)
{
    CVRequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    if (!info.pool) return r.rc = CV_RC_INTERNAL_ERROR;
    if (r.hostname) info.hostname = mpoolStrdup(info.pool, r.hostname->c_str());
    info.port = r.port;
    info.hostHdrPort = r.port;
    info.method = mpoolStrdup(info.pool, r.method.c_str());
    // With nullUri, both path fields stay as requestInfoInit left them.
    if (!r.nullUri) {
        info.uri = mpoolStrdup(info.pool, r.uri.c_str());
        info.encodedUri = mpoolStrdup(info.pool, (r.encodedUri ? *r.encodedUri : r.uri).c_str());
    }
    if (r.query) info.queryString = mpoolStrdup(info.pool, r.query->c_str());
    info.time = time(nullptr) + r.timeOffset;
    info.cbArg = &r;
    // Rewinding the offset lets the same HostRequest be run again with its body handed out from
    // the start.
    r.bodyOffset = 0;
    r.headersWritten = false;
    r.complete = false;
    r.status = 0;
    r.responseHeaders.clear();
    r.responseBody.clear();
    r.statuses.clear();
    r.rc = corvidHandleRequest(&info);
    // The callbacks copied what the client received into strings of r, so those results outlive
    // the pool.
    if (info.pool) mpoolDestroy(info.pool);
    r.complete = r.rc == CV_RC_OK && r.headersWritten;
    return r.rc;
}

// Attribute strings and extra are pasted in unescaped and must already be well-formed XML.
// RefreshInterval is set here, so configAttrs must not repeat it: XML forbids duplicate
// attributes.
std::string TestHost::clusterConfig(const std::vector<ServerSpec>& servers, const std::string& groupAttrs,
                                    const std::string& configAttrs, const std::string& extra)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\" " + configAttrs + ">\n";
    xml += extra;
    xml += "  <VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
    xml += "  <UriGroup Name=\"uris\"><Uri Name=\"/app/*\"/></UriGroup>\n";
    xml += "  <ServerGroup Name=\"cluster\" " + groupAttrs + ">\n";
    for (const ServerSpec& s : servers) {
        xml += "    <Server Name=\"" + s.name + "\" " + s.serverAttrs + ">\n";
        xml += "      <Transport Hostname=\"" + s.host + "\" Port=\"" + std::to_string(s.port) +
            "\" Protocol=\"http\" " + s.transportAttrs + "/>\n";
        xml += "    </Server>\n";
    }
    xml += "  </ServerGroup>\n";
    xml += "  <Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerGroup=\"cluster\"/>\n</Config>\n";
    return xml;
}

// The map is empty both without a configuration and for an unknown group. The configuration is
// held during the walk and released once at the end.
std::map<std::string, ServerState> serverStates(const char* groupName)
{
    std::map<std::string, ServerState> out;
    CVConfig* config = corvidGetConfig();
    if (!config) return out;
    CVServerGroup* group = configGetServerGroup(config, groupName);
    if (group) {
        // The guard ends with this block, so the lock is let go before the configuration holding
        // the group is released.
        DVMutexGuard guard(serverGroupGetLoadBalanceLock(group));
        void* it = nullptr;
        for (CVServer* s = serverGroupGetFirstServer(group, &it); s; s = serverGroupGetNextServer(group, &it)) {
            ServerState st;
            st.markedDown = s->failedAt != 0;
            st.retrying = s->retrying;
            st.pending = s->currentConnectionsCount;
            st.failed = s->failedConnectionsCount;
            out[serverGetName(s)] = st;
        }
    }
    corvidReleaseConfig(config);
    return out;
}

std::set<std::string> markedDownServers(const char* groupName)
{
    std::set<std::string> out;
    for (const auto& [name, st] : serverStates(groupName))
        if (st.markedDown) out.insert(name);
    return out;
}

// port_ is set only after a connect has been seen to stay pending, so any earlier exit leaves ok()
// false.
SilentListener::SilentListener()
{
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) return;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address asks for port 0, so the system picks a free one. getsockname writes that port
    // back into addr, which the connects below use.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 0) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    // Fill the accept queue until a connect stays pending.
    for (int i = 0; i < 8; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        // Stored before the connect so that the destructor closes it on any exit. Keeping these
        // sockets open is what keeps the queue full.
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        if (errno != EINPROGRESS) return;
        pollfd p {fd, POLLOUT, 0};
        // A result of 0 means the connect neither succeeded nor failed within 200 ms, so the queue
        // is full. Otherwise the next of up to 8 sockets is tried.
        if (poll(&p, 1, 200) == 0) {
            port_ = ntohs(addr.sin_port);
            return;
        }
    }
}

SilentListener::~SilentListener()
{
    for (int fd : fillers_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
}

// The level belongs to the process-wide log, so other threads are silenced too, and nested
// instances must end in reverse order.
QuietLog::QuietLog() : saved_(cvLog->level) { cvLog->level = CV_LOG_UNCOND; }
QuietLog::~QuietLog() { cvLog->level = static_cast<CVLogLevel>(saved_); }

}  // namespace corvidtest
