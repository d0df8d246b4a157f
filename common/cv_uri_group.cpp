// cv_uri_group: named URI lists kept in ascending score order.
#include "cv_uri_group.h"

#include <cstdlib>
#include <cstring>

#include "cv_config_iter.h"
#include "cv_log.h"
#include "cv_uri.h"

namespace {
int destroyUriObj(void* o) { return uriDestroy(static_cast<CVUri*>(o)); }
const char* orNull(const char* s) { return s ? s : "(null)"; }
}  // namespace

CVUriGroup* uriGroupCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_uri_group: uriGroupCreate: Creating uri group");
    CVUriGroup* group = static_cast<CVUriGroup*>(calloc(1, sizeof(CVUriGroup)));
    if (group) group->uris = listCreate();
    if (!group || !group->uris) {
        free(group);
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_uri_group: uriGroupCreate: Failed to create uri group");
        return nullptr;
    }
    listSetDestroyFunc(group->uris, destroyUriObj);
    return group;
}

int uriGroupSetName(CVUriGroup* group, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_uri_group: uriGroupSetName: Setting the name %s", orNull(name));
    if (!group || !name) return 0;
    char* copy = strdup(name);
    if (!copy) return 0;
    free(group->name);
    group->name = copy;
    return 1;
}

int uriGroupAddUri(CVUriGroup* group, CVUri* uri)
{
    if (!group || !uri) return 0;
    CVList* list = group->uris;
    CVListElement* cur = list->head;
    if (!cur || static_cast<CVUri*>(cur->object)->score > uri->score) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s to front of list", orNull(uri->name));
        return listAddToHead(list, uri) ? 1 : 0;
    }
    for (;;) {
        CVUri* curUri = static_cast<CVUri*>(cur->object);
        CVListElement* next = cur->next;
        if (!next) {
            if (CV_LOG_ON(CV_LOG_TRACE))
                logTrace(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s after %s(end of list)", orNull(uri->name),
                         orNull(curUri->name));
            return listAddToTail(list, uri) ? 1 : 0;
        }
        CVUri* nextUri = static_cast<CVUri*>(next->object);
        if (nextUri->score > uri->score) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s(%d) after %s(%d) and before %s(%d)",
                         orNull(uri->name), uri->score, orNull(curUri->name), curUri->score, orNull(nextUri->name),
                         nextUri->score);
            return listAddAfter(list, uri, curUri) ? 1 : 0;
        }
        cur = next;
    }
}

const char* uriGroupGetName(const CVUriGroup* group) { return group ? group->name : nullptr; }

CVUri* uriGroupGetFirstUri(CVUriGroup* group, void** iterator)
{
    return group ? cvListFirst<CVUri>(group->uris, iterator) : nullptr;
}

CVUri* uriGroupGetNextUri(CVUriGroup* group, void** iterator)
{
    return group ? cvListNext<CVUri>(group->uris, iterator) : nullptr;
}

int uriGroupDestroy(CVUriGroup* group)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_uri_group: uriGroupDestroy: Destroying uri group");
    if (!group) return 1;
    free(group->name);
    listDestroy(group->uris);
    free(group);
    return 1;
}
