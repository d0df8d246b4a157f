// Helpers shared by the server-selection tests: groups built by hand
// through the server/group API, requests with a client and a pool, a
// fixed clock, a reproducible random seed and a capturing log.
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "cv_list.h"
#include "cv_log.h"
#include "cv_request.h"
#include "cv_select.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "fake_callbacks.h"
#include "test_host.h"

namespace seltest {

inline time_t clockNow = 1000000;
inline time_t fixedClock() { return clockNow; }

struct ServerDef {
    const char* name;
    const char* clone = nullptr;
    unsigned weight = 1;
    int maxConn = 0;
};

// A group whose servers iterate in the order given (the group's own list
// is last-added first, so they are added in reverse).
class Group {
public:
    explicit Group(std::initializer_list<ServerDef> defs, int scheme = CV_LB_ROUND_ROBIN)
    {
        g = serverGroupCreate();
        serverGroupSetName(g, "cluster");
        serverGroupSetLoadBalance(g, scheme);
        std::vector<ServerDef> v(defs);
        for (auto it = v.rbegin(); it != v.rend(); ++it) {
            CVServer* s = serverCreate();
            serverSetName(s, it->name);
            if (it->clone) serverSetCloneID(s, it->clone);
            serverSetWLBMaxWt(s, it->weight);
            serverSetMaxConnectionsCount(s, it->maxConn);
            serverGroupAddServer(g, s);
            byName[it->name] = s;
        }
    }
    ~Group() { serverGroupDestroy(g); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    CVServer* operator[](const std::string& name) { return byName.at(name); }

    void primary(std::initializer_list<const char*> names)
    {
        serverGroupSetPrimaryServerList(g, listOf(names), static_cast<int>(names.size()));
    }
    void backup(std::initializer_list<const char*> names)
    {
        serverGroupSetBackupServerList(g, listOf(names), static_cast<int>(names.size()));
    }
    // Marks a server down at the current clock (or `ago` seconds earlier).
    void down(const char* name, time_t ago = 0)
    {
        CVServer* s = byName.at(name);
        s->failedAt = clockNow - ago;
        s->wlbCurrentWt = 0;
    }

    CVServerGroup* g;
    std::map<std::string, CVServer*> byName;

private:
    CVList* listOf(std::initializer_list<const char*> names)
    {
        CVList* l = listCreate();
        for (const char* n : names) listAddToTail(l, byName.at(n));
        return l;
    }
};

// One request: information with a pool, a client with its outgoing
// request, the routing record.
class Request {
public:
    explicit Request(CVServerGroup* group)
    {
        info = requestInfoCreate();
        info->time = clockNow;
        client = htclientCreate(info->pool, 64);
        r.reqInfo = info;
        r.serverGroup = group;
        r.client = client;
        htrequestSetURL(ht(), "/app/index.html");
    }
    ~Request() { requestInfoDestroy(info); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    HTRequest* ht() { return htclientGetRequest(client); }
    void header(const char* name, const char* value) { htrequestSetHeader(ht(), name, value); }
    const char* failoverHeader() { return htrequestGetHeader(ht(), "$CVFO"); }
    std::string serverName() const { return r.server ? r.server->name : ""; }

    CVRequestInfo* info;
    HTClient* client;
    CVRequest r {};
};

// Picks a server for a fresh request and records a successful exchange,
// as the exchange loop does; returns the name ("" when none).
inline std::string pickAndFinish(CVServerGroup* g, int* status = nullptr)
{
    CVRequest r {};
    int st = 0;
    CVServer* s = NewserverGroupSelectServer(g, clockNow, status ? status : &st, &r);
    if (!s) return "";
    DVMutexGuard guard(g->loadBalanceLock);
    serverSetFailoverStatus(s, 0, 0);
    return s->name;
}

// Installs a deterministic seed and the fixed clock for one test, and
// puts the defaults back afterwards.
class SelectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clockNow = 1000000;
        serverSetClock(fixedClock);
        selectSetSafetySeed(1);
        selectSetSeedFunc([](unsigned safety, time_t) { return safety * 2654435761u; });
    }
    void TearDown() override
    {
        serverSetClock(nullptr);
        selectSetSeedFunc(nullptr);
        selectSetSafetySeed(1);
    }
};

// Log capture and silence come from the shared test support.
using corvidtest::LogCapture;
using corvidtest::QuietLog;

}  // namespace seltest
