// cv_vhost_group: named lists of virtual hosts.
#include "cv_vhost_group.h"

#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "cv_config_iter.h"
#include "cv_vhost.h"

namespace {
// Keeps virtual hosts in a named list that owns them. vhostGroupCreate registers the destroy
// function on the list, so that destroying the group also destroys its hosts, and a host that was
// added must not be freed separately. Callers walk the hosts with the first and next functions,
// which share a position through the caller's iterator; a null group gives null from both.
int destroyVhostObj(void* o) { return vhostDestroy(static_cast<CVVhost*>(o)); }
}  // namespace

CVVhostGroup* vhostGroupCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_vhost_group: vhostGroupCreate: Creating vhost group");
    CVVhostGroup* group = static_cast<CVVhostGroup*>(calloc(1, sizeof(CVVhostGroup)));
    if (group) group->vhosts = listCreate();
    // Either allocation may have failed; free accepts the null group, so one branch serves both
    // cases.
    if (!group || !group->vhosts) {
        free(group);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_vhost_group: vhostGroupCreate: Failed to create vhost group");
        return nullptr;
    }
    listSetDestroyFunc(group->vhosts, destroyVhostObj);
    return group;
}

int vhostGroupSetName(CVVhostGroup* group, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_vhost_group: vhostGroupSetName: Setting the name %s", name ? name : "(null)");
    if (!group || !name) return 0;
    // The copy is made before the old name is freed, so when memory runs out the group keeps the
    // name it had.
    char* copy = strdup(name);
    if (!copy) return 0;
    free(group->name);
    group->name = copy;
    return 1;
}

int vhostGroupAddVhost(CVVhostGroup* group, CVVhost* vhost)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_vhost_group: vhostGroupAddVhost: Adding the vhost");
    if (!group || !vhost) return 0;
    // Hosts are not sorted by score here, unlike the URIs of a URI group.
    return listAdd(group->vhosts, vhost) ? 1 : 0;
}

const char* vhostGroupGetName(const CVVhostGroup* group) { return group ? group->name : nullptr; }

CVVhost* vhostGroupGetFirstVhost(CVVhostGroup* group, void** iterator)
{
    return group ? cvListFirst<CVVhost>(group->vhosts, iterator) : nullptr;
}

CVVhost* vhostGroupGetNextVhost(CVVhostGroup* group, void** iterator)
{
    return group ? cvListNext<CVVhost>(group->vhosts, iterator) : nullptr;
}

int vhostGroupDestroy(CVVhostGroup* group)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_vhost_group: vhostGroupDestroy: Destroying vhost group");
    if (!group) return 1;
    free(group->name);
    listDestroy(group->vhosts);
    free(group);
    return 1;
}
