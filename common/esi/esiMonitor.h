// esiMonitor: the invalidation monitors that keep the caches current.
//
// When monitoring is on, every back-end fetch makes sure that its server
// group has one monitor per marked-up server: a long-lived chunked POST to
// the invalidator path of that server, opened and then read by a detached
// thread of its own, so that no fetch waits for an invalidator.  The server sends big-endian binary messages in the response body
// (get PID, gather statistics, reset counters, invalidate everything,
// invalidate one dependency ID); replies go back as chunks of the request
// body.  When the last monitor of a group ends, both caches are emptied:
// invalidations from that group can no longer be received.
//
// Locks: the registry lock guards the registry's list, each registered
// monitor's listEle, and the wake-up of a registered monitor (stopped flag
// and socket shut-down).  No network I/O and no other ESI lock is taken
// while it is held.  A monitor's thread owns the monitor: it removes it
// from the registry and then destroys it.
#pragma once
#include <atomic>

#include "esiList.h"
#include "esiLock.h"
#include "esiThread.h"
#include "esiUtil.h"

// The invalidator servlet's path on every application server.
#define ESI_INVALIDATOR_PATH "/_VerdigrisEsi/esiInvalidator"
// Size of a monitor's reply buffer.
#define ESI_MONITOR_OUT_MAX 4196

struct ESI_Monitors;

struct ESI_Monitor {
    void* request;       // the core request of the connection (owned)
    char* serverGroup;   // owned
    char* server;        // owned: the server that accepted the connection
    ESI_Thread* thread;  // unused: the detached thread owns the monitor, not the reverse
    ESI_Monitors* mons;
    ESI_ListEle* listEle;      // registry element, null when not registered
    std::atomic<int> stopped;  // the thread ends at its next check
    int wakeFd;                // a duplicate of the connection's socket, for shutting it down; -1 none
    struct {
        const char* cur;  // unread part of the last piece of response body
        const char* end;
        char* strBuf;  // owned buffer for strings read
        int strBufLen;
    } in;
    struct {
        int curLen;
        int maxLen;
        char buf[ESI_MONITOR_OUT_MAX];
    } out;
};

struct ESI_Monitors {
    ESI_Lock* lock;
    ESI_List* list;  // of ESI_Monitor*, no destructor
};

// Remembers the setting and creates the registry once; disabling marks
// every registered monitor down.  0 or -1.
int esiMonitorInit(int enableInvalidationMonitor);
// Makes sure the request's server group has its monitors; 0, or -1 when
// the group has none at all afterwards.
int esiMonitorStartIfNotStarted(void* cbArg);
// Forgets every monitor and wakes their threads, which end without
// emptying any cache.
void esiMonitorClean();
int esiMonitorIsEnabled();
// Number of registered monitors (of one group, or of all for null).
int esiMonitorCount(const char* serverGroup);

// Serves the message stream of a connection: reads messages through the
// response readBody callback of `request` and writes the replies through
// its request writeBody callback, until the stream ends, a write fails,
// an unknown message type arrives or the monitor is stopped.  The monitor
// is not registered by this; the thread body and the fuzz target use it.
void esiMonitorServe(ESI_Monitor* monitor);
// A bare monitor over a request handle (not registered, no thread), and
// its destruction (socket killed, request destroyed).
ESI_Monitor* esiMonitorAlloc(void* request);
void esiMonitorFree(ESI_Monitor* monitor);
