// esiMonitor: the invalidation monitors (see the header).
#include "esiMonitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "esiResponse.h"
#include "esiRule.h"

namespace {

std::atomic<int> enabled {0};
std::atomic<ESI_Monitors*> registry {nullptr};

// Monitor connections being opened, one entry per attempt: its group and
// the server it was sent to (empty when the core chooses the server), so
// that a burst of fetches opens one connection per server rather than one
// each.  Guarded by the registry lock.
struct Pending {
    std::string group;
    std::string server;
};
std::vector<Pending>& pendingAttempts()
{
    static auto* attempts = new std::vector<Pending>();
    return *attempts;
}
// Raised by esiMonitorClean: an attempt begun before it registers nothing.
// Guarded by the registry lock.
unsigned cleanGeneration = 0;

// Private headers of the client whose request the monitor's is copied
// from: the monitor's connection outlives that client and must not speak
// for it.
const char* const kClientHeaders[] = {"$CVRA", "$CVRH", "$CVAT", "$CVCC", "$CVCS", "$CVRU", "$CVSI", "rmcorrelator"};

// The longest string the wire format can carry (its length is a signed short).
constexpr size_t kMaxWireString = 32767;

ESI_Monitors* mons() { return registry.load(std::memory_order_acquire); }

char* dupOrNull(const char* s) { return s ? esiStrDup(s) : nullptr; }

// Registered monitors of a group (all for null); registry lock held.
int countLocked(ESI_Monitors* m, const char* group)
{
    int n = 0;
    for (ESI_ListEle* e = esiListGetHead(m->list); e; e = esiListGetNext(e)) {
        const ESI_Monitor* mon = static_cast<const ESI_Monitor*>(esiListGetObj(e));
        if (!group || (mon->serverGroup && strcmp(mon->serverGroup, group) == 0)) ++n;
    }
    return n;
}

bool registeredLocked(ESI_Monitors* m, const char* group, const char* server)
{
    for (ESI_ListEle* e = esiListGetHead(m->list); e; e = esiListGetNext(e)) {
        const ESI_Monitor* mon = static_cast<const ESI_Monitor*>(esiListGetObj(e));
        if (mon->serverGroup && mon->server && strcmp(mon->serverGroup, group) == 0 && strcmp(mon->server, server) == 0)
            return true;
    }
    return false;
}

// Stops a monitor from another thread: the flag, and a shut-down of its
// socket so that a blocked read or write returns.  Registry lock held,
// which keeps the monitor (and its duplicate socket) alive.
void markDownLocked(ESI_Monitor* mon)
{
    esiDebug("ESI: esiMonitorMarkDown");
    mon->stopped.store(1, std::memory_order_release);
    if (mon->wakeFd >= 0) shutdown(mon->wakeFd, SHUT_RDWR);
}

void markDown(ESI_Monitor* mon)
{
    esiDebug("ESI: esiMonitorMarkDown");
    mon->stopped.store(1, std::memory_order_release);
}

bool isStopped(const ESI_Monitor* mon) { return mon->stopped.load(std::memory_order_acquire) != 0; }

void setReadWait(ESI_Monitor* mon, int unlimited)
{
    ESI_CallBacks* cb = esiCb();
    if (cb && cb->request.setReadWait) cb->request.setReadWait(mon->request, unlimited);
}

// --- reading ---

bool readChar(ESI_Monitor* mon, unsigned char* c)
{
    if (mon->in.cur >= mon->in.end) {
        ESI_CallBacks* cb = esiCb();
        int len = 0;
        const char* piece = cb ? cb->response.readBody(mon->request, &len) : nullptr;
        if (!piece || len < 1) {
            esiDebug("ESI: esiMonitorReadChar: no input read");
            markDown(mon);
            return false;
        }
        esiDebug("ESI: esiMonitorReadChar: read %d chars", len);
        mon->in.cur = piece;
        mon->in.end = piece + len;
    }
    *c = static_cast<unsigned char>(*mon->in.cur++);
    return true;
}

bool readBytes(ESI_Monitor* mon, unsigned char* out, int n)
{
    for (int i = 0; i < n; ++i)
        if (!readChar(mon, &out[i])) return false;
    return true;
}

// Big-endian, signed; -1 on a failed read.
int readShort(ESI_Monitor* mon)
{
    unsigned char b[2];
    if (!readBytes(mon, b, 2)) return -1;
    const int v = static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
    esiDebug("ESI: esiMonitorReadShort: %d", v);
    return v;
}

bool readInt(ESI_Monitor* mon, int* v)
{
    unsigned char b[4];
    if (!readBytes(mon, b, 4)) return false;
    const uint32_t u = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
        (static_cast<uint32_t>(b[2]) << 8) | b[3];
    *v = static_cast<int32_t>(u);
    esiDebug("ESI: esiMonitorReadInt: %d", *v);
    return true;
}

// The string in strBuf (terminated), or null for a negative length or a
// failed read.
const char* readStr(ESI_Monitor* mon)
{
    const int len = readShort(mon);
    if (len < 0) return nullptr;
    if (mon->in.strBufLen < len + 1) {
        char* grown = static_cast<char*>(esiMalloc(static_cast<size_t>(len) + 1));
        if (!grown) return nullptr;
        esiFree(mon->in.strBuf);
        mon->in.strBuf = grown;
        mon->in.strBufLen = len + 1;
    }
    if (!readBytes(mon, reinterpret_cast<unsigned char*>(mon->in.strBuf), len)) return nullptr;
    mon->in.strBuf[len] = '\0';
    if (esiLogOn(ESI_LEVEL_DEBUG)) {
        ESI_Esc esc;
        esiDebug("ESI: esiMonitorReadStr: '%s'", esc(mon->in.strBuf));
    }
    return mon->in.strBuf;
}

// --- writing ---

bool writeDirect(ESI_Monitor* mon, const char* bytes, int n, const char* failure)
{
    ESI_CallBacks* cb = esiCb();
    // Replies keep the server's I/O time-out: an invalidator that stops
    // reading ends its monitor instead of holding the thread for ever.
    setReadWait(mon, 0);
    const int rc = cb ? cb->request.writeBody(mon->request, bytes, n) : -1;
    setReadWait(mon, 1);
    if (rc != 0) {
        esiDebug("%s", failure);
        markDown(mon);
        return false;
    }
    return true;
}

bool flushOut(ESI_Monitor* mon)
{
    if (mon->out.curLen <= 0) return true;
    esiDebug("ESI: esiMonitorFlushOut: %d bytes (mon=%p)", mon->out.curLen, static_cast<void*>(mon));
    const int n = mon->out.curLen;
    mon->out.curLen = 0;
    return writeDirect(mon, mon->out.buf, n, "ESI: esiMonitorFlushOut: failed to write");
}

bool writeOut(ESI_Monitor* mon, const char* bytes, int n)
{
    if (isStopped(mon)) return false;
    if (mon->out.curLen + n > mon->out.maxLen) {
        if (!flushOut(mon)) return false;
        if (n > mon->out.maxLen) return writeDirect(mon, bytes, n, "ESI: esiMonitorWriteOut: failed to write");
    }
    memcpy(mon->out.buf + mon->out.curLen, bytes, static_cast<size_t>(n));
    mon->out.curLen += n;
    return true;
}

bool writeInt(ESI_Monitor* mon, int v)
{
    esiDebug("ESI: esiMonitorWriteInt: %d", v);
    const uint32_t u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                       static_cast<char>(u)};
    return writeOut(mon, b, 4);
}

bool writeShort(ESI_Monitor* mon, int v)
{
    esiDebug("ESI: esiMonitorWriteShort: %d", v);
    const uint16_t u = static_cast<uint16_t>(v);
    const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
    return writeOut(mon, b, 2);
}

bool writeStr(ESI_Monitor* mon, const std::string& s)
{
    if (esiLogOn(ESI_LEVEL_DEBUG)) {
        ESI_Esc esc;
        esiDebug("ESI: esiMonitorWriteStr: '%s'", esc(s.c_str()));
    }
    return writeShort(mon, static_cast<int>(s.size())) && writeOut(mon, s.data(), static_cast<int>(s.size()));
}

// --- statistics ---

struct Counter {
    int bit;
    int code;
    ESI_Counter (*value)();
    const char* debug;
};

const Counter kCounters[] = {
    {0x80, 7, esiResponseCacheGetNumHits, "ESI: esiMonitorRun: cache hits"},
    {0x100, 8, esiRulesCacheGetNumMisses, "ESI: esiMonitorRun: misses by url"},
    {0x200, 9, esiResponseCacheGetNumMisses, "ESI: esiMonitorRun: misses by id"},
    {0x400, 10, esiResponseCacheGetNumExpires, "ESI: esiMonitorRun: expires"},
    {0x800, 11, esiResponseCacheGetNumEvicts, "ESI: esiMonitorRun: evictions"},
    {0x4000, 14, esiResponseCacheGetNumInvReqs, "ESI: esiMonitorRun: invalidate requests"},
    {0x8000, 15, esiResponseCacheGetNumInvEles, "ESI: esiMonitorRun: invalidated elements"},
};
constexpr int kEntriesBit = 0x1000;

struct IdCopy {
    ESI_Monitor* mon;
    std::vector<std::string>* ids;
};

// Copies one cache ID under the cache's lock; the IDs are written after
// the lock is released.  IDs too long for the wire format are skipped.
int copyCacheId(void* obj, void* arg)
{
    IdCopy* c = static_cast<IdCopy*>(arg);
    if (isStopped(c->mon)) return 0;
    const char* id = esiResponseGetCacheId(static_cast<const ESI_Response*>(obj));
    if (id) {
        const size_t len = strlen(id);
        if (len <= kMaxWireString) {
            try {
                c->ids->emplace_back(id, len);
            } catch (...) {
                return 0;
            }
        }
    }
    return 2;
}

void gatherStats(ESI_Monitor* mon, int what)
{
    esiDebug("ESI: esiMonitorRun: gatherWhat = 0x%x", what);
    if (!writeInt(mon, 2)) return;
    for (const Counter& c : kCounters) {
        if ((what & c.bit) == 0) continue;
        esiDebug("%s", c.debug);
        if (!writeInt(mon, c.code) || !writeInt(mon, static_cast<int>(c.value()))) return;
    }
    if (what & kEntriesBit) {
        esiDebug("ESI: esiMonitorRun: begin cache entries");
        std::vector<std::string> ids;
        IdCopy copy {mon, &ids};
        esiResponseCacheScan(copyCacheId, &copy);
        for (const std::string& id : ids) {
            if (isStopped(mon)) return;
            if (!writeInt(mon, 12) || !writeStr(mon, id) || !writeInt(mon, 6)) return;
        }
        esiDebug("ESI: esiMonitorRun: end cache entries");
    }
    if (!writeInt(mon, 6)) return;
    flushOut(mon);
    esiDebug("ESI: esiMonitorRun: gather end");
}

void blockSignals()
{
    esiDebug("ESI: esiMonitorRun: Block the synchronous signals");
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGIOT, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP}) sigdelset(&set, sig);
    esiDebug("ESI: esiMonitorRun: Using pthread_sigmask for blocking signals");
    const int rc = pthread_sigmask(SIG_SETMASK, &set, nullptr);
    esiDebug("ESI: esiMonitorRun: signal blocking - %d", rc);
}

void emptyCaches()
{
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}

// A monitor's copy of the client request, prepared for the invalidator:
// no network I/O yet.  Null on failure (logged).
ESI_Monitor* monitorPrepare(void* cbArg)
{
    ESI_CallBacks* cb = esiCb();
    const char* group = cb->request.getServerGroup(cbArg);
    esiDebug("ESI: esiMonitorCreate: server group '%s'", esiStrVal(group));
    void* copy = cb->request.copy(cbArg);
    if (!copy) {
        esiError("ESI: esiMonitorCreate: unable to copy request for '%s'", esiStrVal(group));
        return nullptr;
    }
    // The client request ends long before the monitor does.
    if (cb->request.detachHost) cb->request.detachHost(copy);
    ESI_Monitor* mon = esiMonitorAlloc(copy);
    if (!mon) {
        cb->request.destroy(copy);
        return nullptr;
    }
    mon->serverGroup = dupOrNull(cb->request.getServerGroup(copy));
    const char* sg = esiStrVal(mon->serverGroup);
    const char* failure = nullptr;
    if (!mon->serverGroup)
        failure = "ESI: esiMonitorCreate: unable to copy request for '%s'";
    else if (cb->request.setMethod(copy, "POST") != 0)
        failure = "ESI: esiMonitorCreate: unable to set method for '%s'";
    else if (cb->request.setScheme(copy, "http") != 0)
        failure = "ESI: esiMonitorCreate: unable to set scheme for '%s'";
    else if (cb->request.setURL(copy, ESI_INVALIDATOR_PATH) != 0)
        failure = "ESI: esiMonitorCreate: unable to set URL path for '%s'";
    else if (cb->request.setHeader(copy, "Transfer-Encoding", "chunked") != 0)
        failure = "ESI: esiMonitorCreate: unable to set Transfer-Encoding header for '%s'";
    else if (cb->request.setHeader(copy, "Connection", "Keep-Alive") != 0)
        failure = "ESI: esiMonitorCreate: unable to set Connection header for '%s'";
    if (failure) {
        esiError(failure, sg);
        esiMonitorFree(mon);
        return nullptr;
    }
    for (const char* h : kClientHeaders) cb->request.setHeader(copy, h, nullptr);
    return mon;
}

// Opens the monitor's connection: the POST and the answer's head, with
// the server's own I/O time-out.  On the monitor's thread, no lock held.
bool monitorConnect(ESI_Monitor* mon)
{
    ESI_CallBacks* cb = esiCb();
    void* copy = mon->request;
    const char* sg = esiStrVal(mon->serverGroup);
    esiDebug("ESI: esiMonitorCreate: sending request to '%s' for server group '%s'", ESI_INVALIDATOR_PATH, sg);
    if (cb->request.sendAwaitResponse(copy, -1, 0) != 0) {
        esiError("ESI: esiMonitorCreate: unable to send request to '%s' for server group '%s'", ESI_INVALIDATOR_PATH,
                 sg);
        return false;
    }
    const int status = cb->response.getStatus(copy);
    if (status != 200) {
        // The answer concerns only the monitor: it is logged and dropped,
        // never shown to a client.
        esiError("ESI: esiMonitorCreate: unable to talk to invalidator servlet '%s' for server group '%s'",
                 ESI_INVALIDATOR_PATH, sg);
        if (esiLogOn(ESI_LEVEL_DEBUG)) {
            ESI_Esc esc;
            esiDebug("ESI: esiMonitorWriteError: status: %d; message: %s", status, esc(cb->response.getMessage(copy)));
        }
        return false;
    }
    mon->server = dupOrNull(cb->request.getServer(copy));
    if (!mon->server) {
        esiError("ESI: esiMonitorCreate: unable to get the server name that handled the request to invalidator "
                 "servlet '%s' for server group '%s'",
                 ESI_INVALIDATOR_PATH, sg);
        return false;
    }
    const int fd = cb->request.getSocket ? cb->request.getSocket(copy) : -1;
    mon->wakeFd = fd >= 0 ? dup(fd) : -1;
    // From here on the reads wait for the next message without a time-out.
    setReadWait(mon, 1);
    return true;
}

// Whether an attempt for the group (and, when given, that server) is
// under way; registry lock held.
bool pendingLocked(const char* group, const char* server)
{
    for (const Pending& p : pendingAttempts())
        if (p.group == group && (!server || p.server == server)) return true;
    return false;
}

// One attempt of the group for that server ("" for the core's choice) is
// over; registry lock held.
void pendingDoneLocked(const char* group, const std::string& server)
{
    auto& pending = pendingAttempts();
    for (size_t i = 0; i < pending.size(); ++i)
        if (group && pending[i].group == group && pending[i].server == server) {
            pending.erase(pending.begin() + static_cast<long>(i));
            return;
        }
}

// Enters a connected monitor into the registry unless a monitor of the
// same group and server is registered, monitoring was switched off, or
// the monitors were forgotten since the attempt began.
bool monitorRegister(ESI_Monitor* mon, unsigned generation, const std::string& target)
{
    ESI_Monitors* m = mon->mons;
    ESI_LockGuard guard(m->lock, "esiMonitorStart");
    pendingDoneLocked(mon->serverGroup, target);
    if (!enabled.load(std::memory_order_relaxed) || generation != cleanGeneration) return false;
    if (registeredLocked(m, mon->serverGroup, mon->server)) {
        esiDebug("ESI: esiMonitorCreate: Persistent connection already exists to the server %s_%s", mon->serverGroup,
                 mon->server);
        return false;
    }
    mon->listEle = esiListAddTail(m->list, mon);
    if (!mon->listEle) return false;
    esiWarn("ESI: esiMonitorCreate: invalidation monitor started for '%s_%s'", mon->serverGroup, mon->server);
    esiDebug("ESI: esiMonitorStart: Current number of monitors: '%d'", countLocked(m, mon->serverGroup));
    return true;
}

struct Start {
    ESI_Monitor* mon;
    unsigned generation;
    std::string target;  // the server the connection was sent to; empty: the core's choice
};

// The thread body: opens the connection, registers, serves it, then
// leaves the registry and destroys the monitor.
void* monitorRun(void* arg)
{
    Start* start = static_cast<Start*>(arg);
    ESI_Monitor* mon = start->mon;
    const unsigned generation = start->generation;
    const std::string target = std::move(start->target);
    delete start;
    blockSignals();
    if (!monitorConnect(mon)) {
        ESI_LockGuard guard(mon->mons->lock, "esiMonitorStart");
        pendingDoneLocked(mon->serverGroup, target);
    } else if (monitorRegister(mon, generation, target)) {
        esiDebug("ESI: esiMonitorCreate: successfully created for '%s_%s'", mon->serverGroup, mon->server);
        esiDebug("ESI: esiMonitorRun: entry");
        esiMonitorServe(mon);
        esiWarn("ESI: esiMonitorRun: monitor for %s_%s terminating...", esiStrVal(mon->serverGroup),
                esiStrVal(mon->server));
        // Counting and leaving in one lock section: of two monitors of a
        // group that end together, exactly one sees itself as the last.
        bool last = false;
        {
            ESI_Monitors* m = mon->mons;
            ESI_LockGuard guard(m->lock, "esiMonitorRun");
            if (mon->listEle) {
                const int count = countLocked(m, mon->serverGroup);
                esiDebug("ESI: esiMonitorRun: Current number of monitors: '%d'", count);
                last = count == 1;
                esiListRemove(m->list, mon->listEle);
                mon->listEle = nullptr;
            }
        }
        if (last) {
            esiWarn("ESI: esiMonitorRun: Invalidating cache for %s_%s.", esiStrVal(mon->serverGroup),
                    esiStrVal(mon->server));
            emptyCaches();
        }
    }
    esiMonitorFree(mon);
    return nullptr;
}

// The distinct names of the request's marked-up servers, in the group's
// order; empty when the table cannot name them.
std::vector<std::string> markedUpServers(void* cbArg)
{
    ESI_CallBacks* cb = esiCb();
    std::vector<std::string> names;
    if (!cb->request.getServerGroupMarkedUpServer || !cb->request.setServer) return names;
    constexpr int kMaxServers = 4096;
    for (int i = 0; i < kMaxServers; ++i) {
        const char* name = cb->request.getServerGroupMarkedUpServer(cbArg, i);
        if (!name) break;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
    return names;
}

// Starts one thread per missing monitor of the request's group.  Each
// attempt is sent to a marked-up server of the group that has no monitor
// and no attempt under way, chosen here: the fetches' balancing takes no
// part, so a pattern of fetches cannot keep the attempts off a server.
// Each thread opens its own connection, so no fetch waits for an
// invalidator.  When the table cannot pin a request to a server, the core
// chooses; while such attempts are under way, later fetches of the group
// start none.
int monitorStart(ESI_Monitors* m, void* cbArg)
{
    ESI_CallBacks* cb = esiCb();
    const char* sg = cb->request.getServerGroup(cbArg);
    if (!sg) return -1;
    const int n = cb->request.getServerGroupNumberOfMarkedUpServers(cbArg);
    const bool pinning = cb->request.getServerGroupMarkedUpServer && cb->request.setServer;
    int count = 0;
    unsigned generation = 0;
    std::vector<std::string> targets;
    try {
        {
            ESI_LockGuard guard(m->lock, "esiMonitorStart");
            count = countLocked(m, sg);
            esiDebug("ESI: esiMonitorStart: Number of monitors: '%d' Number of markedUp servers: '%d'", count, n);
            if (count >= n) {
                esiDebug("ESI: esiMonitorStart: monitor already started for all active servers in '%s'", sg);
                return 0;
            }
            int pending = 0;
            for (const Pending& p : pendingAttempts()) pending += p.group == sg ? 1 : 0;
            // Another fetch is opening them.
            if (pinning ? count + pending >= n : pending > 0) return 0;
        }
        // The servers are listed without the registry lock: the listing
        // takes the group's own lock.
        const std::vector<std::string> up = pinning ? markedUpServers(cbArg) : std::vector<std::string>();
        ESI_LockGuard guard(m->lock, "esiMonitorStart");
        if (pinning) {
            for (const std::string& server : up)
                if (!registeredLocked(m, sg, server.c_str()) && !pendingLocked(sg, server.c_str()))
                    targets.push_back(server);
        } else if (!pendingLocked(sg, nullptr)) {
            targets.assign(static_cast<size_t>(n - count), std::string());
        }
        if (targets.empty()) return 0;
        for (const std::string& server : targets) pendingAttempts().push_back(Pending {sg, server});
        generation = cleanGeneration;
    } catch (...) {
        return -1;
    }
    int started = 0;
    for (const std::string& target : targets) {
        ESI_Monitor* mon = monitorPrepare(cbArg);
        if (mon && !target.empty() && cb->request.setServer(mon->request, target.c_str()) != 0) {
            esiError("ESI: esiMonitorCreate: unable to choose server '%s' for '%s'", target.c_str(), sg);
            esiMonitorFree(mon);
            mon = nullptr;
        }
        Start* start = nullptr;
        try {
            if (mon) start = new Start {mon, generation, target};
        } catch (...) { }
        ESI_Thread* thread = start ? esiThreadCreate(monitorRun, start) : nullptr;
        if (thread) {
            // The thread owns the monitor; the record of a detached thread
            // is not needed.
            esiThreadDestroy(thread);
            ++started;
            continue;
        }
        delete start;
        esiMonitorFree(mon);
        ESI_LockGuard guard(m->lock, "esiMonitorStart");
        pendingDoneLocked(sg, target);
    }
    esiDebug("ESI: esiMonitorStart: Current number of monitors: '%d'", count);
    return count + started == 0 ? -1 : 0;
}

}  // namespace

ESI_Monitor* esiMonitorAlloc(void* request)
{
    ESI_Monitor* mon = new (std::nothrow) ESI_Monitor();
    if (!mon) return nullptr;
    mon->request = request;
    mon->wakeFd = -1;
    mon->out.maxLen = ESI_MONITOR_OUT_MAX;
    mon->mons = mons();
    return mon;
}

void esiMonitorFree(ESI_Monitor* mon)
{
    if (!mon) return;
    ESI_CallBacks* cb = esiCb();
    if (mon->request && cb) {
        // Shuts the connection down and detaches it from the request, so
        // that destroying the request closes nothing twice.
        const int rc = cb->response.killsocket(mon->request);
        esiDebug("ESI: esiMonitorDestroy: return code from killsocket =%d=", rc);
        cb->request.destroy(mon->request);
    }
    if (mon->wakeFd >= 0) close(mon->wakeFd);
    esiFree(mon->serverGroup);
    esiFree(mon->server);
    esiFree(mon->in.strBuf);
    esiThreadDestroy(mon->thread);
    delete mon;
}

void esiMonitorServe(ESI_Monitor* mon)
{
    while (!isStopped(mon)) {
        int type = 0;
        if (!readInt(mon, &type)) break;
        if (isStopped(mon)) break;
        esiDebug("ESI: esiMonitorRun: msg type %d", type);
        mon->out.curLen = 0;
        bool go = true;
        switch (type) {
        case 1:
            esiDebug("ESI: esiMonitorRun: get PID");
            if (writeInt(mon, esiGetMyPid())) flushOut(mon);
            break;
        case 2: {
            esiDebug("ESI: esiMonitorRun: gather begin");
            int what = 0;
            if (!readInt(mon, &what) || isStopped(mon)) {
                go = false;
                break;
            }
            gatherStats(mon, what);
            break;
        }
        case 3:
            esiDebug("ESI: esiMonitorRun: reset counters");
            esiResponseCacheResetCounters();
            esiRulesCacheResetCounters();
            break;
        case 4:
            esiDebug("ESI: esiMonitorRun: invalidate cache");
            emptyCaches();
            break;
        case 5: {
            esiDebug("ESI: esiMonitorRun: invalidate id");
            const char* id = readStr(mon);
            if (!id) {
                go = false;
                break;
            }
            esiResponseCacheInvalidateGroup(id);
            break;
        }
        default:
            esiError("ESI: esiMonitorRun: invalid message type: %d", type);
            go = false;
            break;
        }
        if (!go) break;
    }
}

int esiMonitorInit(int enable)
{
    esiTrace("ESI: esiMonitorInit");
    enabled.store(enable ? 1 : 0, std::memory_order_relaxed);
    ESI_Monitors* m = mons();
    if (!m) {
        m = new (std::nothrow) ESI_Monitors();
        if (!m) return -1;
        m->lock = esiLockCreate("monitors");
        m->list = esiListCreate(nullptr, nullptr);
        if (!m->lock || !m->list) {
            esiLockDestroy(m->lock);
            esiListDestroy(m->list);
            delete m;
            return -1;
        }
        registry.store(m, std::memory_order_release);
        return 0;
    }
    if (!enable) {
        ESI_LockGuard guard(m->lock, "esiMonitorInit");
        for (ESI_ListEle* e = esiListGetHead(m->list); e; e = esiListGetNext(e))
            markDownLocked(static_cast<ESI_Monitor*>(esiListGetObj(e)));
    }
    return 0;
}

namespace {

// Kept out of line: a request while monitors are off pays for one test.
__attribute__((noinline)) int monitorStartDue(void* cbArg)
{
    ESI_Monitors* m = mons();
    if (!m || !esiCb()) return -1;
    return monitorStart(m, cbArg);
}

}  // namespace

int esiMonitorStartIfNotStarted(void* cbArg)
{
    if (!enabled.load(std::memory_order_relaxed)) return 0;
    return monitorStartDue(cbArg);
}

void esiMonitorClean()
{
    esiDebug("ESI: esiMonitorClean");
    ESI_Monitors* m = mons();
    if (!m) return;
    ESI_LockGuard guard(m->lock, "esiMonitorClean");
    ++cleanGeneration;
    // Forgotten monitors are woken as well, so that their threads end.
    while (ESI_ListEle* e = esiListGetHead(m->list)) {
        ESI_Monitor* mon = static_cast<ESI_Monitor*>(esiListGetObj(e));
        markDownLocked(mon);
        mon->listEle = nullptr;
        esiListRemove(m->list, e);
    }
}

int esiMonitorIsEnabled() { return enabled.load(std::memory_order_relaxed); }

int esiMonitorCount(const char* serverGroup)
{
    ESI_Monitors* m = mons();
    if (!m) return 0;
    ESI_LockGuard guard(m->lock, "esiMonitorCount");
    return countLocked(m, serverGroup);
}
