// cv_vhost_group: a named list of virtual hosts.
#pragma once
#include "cv_list.h"

struct CVVhost;

struct CVVhostGroup {
    char* name;      // owned
    CVList* vhosts;  // CVVhost, owned; iterated last-added first
};

CVVhostGroup* vhostGroupCreate();
int vhostGroupSetName(CVVhostGroup* group, const char* name);
int vhostGroupAddVhost(CVVhostGroup* group, CVVhost* vhost);
const char* vhostGroupGetName(const CVVhostGroup* group);
CVVhost* vhostGroupGetFirstVhost(CVVhostGroup* group, void** iterator);
CVVhost* vhostGroupGetNextVhost(CVVhostGroup* group, void** iterator);
int vhostGroupDestroy(CVVhostGroup* group);
