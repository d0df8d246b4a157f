// cv_uri_group: named URI lists kept in ascending score order.
#include "cv_uri_group.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// The last node of each score present in the group, by ascending score.
// A group holds few distinct scores (one per count of literal characters),
// so a sorted vector is both smaller and faster than a tree.
struct CVUriGroupOrder {
    std::vector<std::pair<int, CVListElement*>> lastOfScore;
};

namespace {

int scoreOf(const CVListElement* e) { return static_cast<const CVUri*>(e->object)->score; }

// The node a URI of `score` goes after: the last node whose score is not
// higher, or null when every node scores higher (or the list is empty).
CVListElement* insertAfter(const CVUriGroup* group, int score)
{
    CVList* list = group->uris;
    if (!list->head || scoreOf(list->head) > score) return nullptr;
    if (scoreOf(list->tail) <= score) return list->tail;  // the usual case: ascending or equal scores
    if (group->order) {
        const auto& last = group->order->lastOfScore;
        auto it = std::upper_bound(last.begin(), last.end(), score,
                                   [](int s, const std::pair<int, CVListElement*>& e) { return s < e.first; });
        return std::prev(it)->second;  // the head scores no higher, so there is one
    }
    CVListElement* cur = list->head;
    while (cur->next && scoreOf(cur->next) <= score) cur = cur->next;
    return cur;
}

CVUriGroupOrder* createOrder()
{
    try {
        std::unique_ptr<CVUriGroupOrder> order(new CVUriGroupOrder);
        order->lastOfScore.reserve(4);
        return order.release();
    } catch (...) {
        return nullptr;
    }
}

// Records `node` (just inserted) as the last of its score.  On failure the
// lookup is dropped and later inserts walk the list.
void noteLastOfScore(CVUriGroup* group, CVListElement* node)
{
    if (!group->order) return;
    const int score = scoreOf(node);
    try {
        auto& last = group->order->lastOfScore;
        auto it = std::lower_bound(last.begin(), last.end(), score,
                                   [](const std::pair<int, CVListElement*>& e, int s) { return e.first < s; });
        if (it != last.end() && it->first == score)
            it->second = node;
        else
            last.insert(it, {score, node});
    } catch (...) {
        delete group->order;
        group->order = nullptr;
    }
}

}  // namespace

int uriGroupAddUri(CVUriGroup* group, CVUri* uri)
{
    if (!group || !uri) return 0;
    CVList* list = group->uris;
    // The lookup is made with the first URI; a group that already has URIs
    // without one keeps walking its list.
    if (!list->head && !group->order) group->order = createOrder();
    CVListElement* cur = insertAfter(group, uri->score);
    if (!cur) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s to front of list", orNull(uri->name));
        if (!listAddToHead(list, uri)) return 0;
        group->uriCount++;
        noteLastOfScore(group, list->head);
        return 1;
    }
    CVUri* curUri = static_cast<CVUri*>(cur->object);
    if (!cur->next) {
        if (CV_LOG_ON(CV_LOG_TRACE))
            logTrace(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s after %s(end of list)", orNull(uri->name),
                     orNull(curUri->name));
    } else if (CV_LOG_ON(CV_LOG_DEBUG)) {
        CVUri* nextUri = static_cast<CVUri*>(cur->next->object);
        logDebug(cvLog, "cv_uri_group: uriGroupAddUri: Adding uri %s(%d) after %s(%d) and before %s(%d)",
                 orNull(uri->name), uri->score, orNull(curUri->name), curUri->score, orNull(nextUri->name),
                 nextUri->score);
    }
    if (!listAddAfterElement(list, uri, cur)) return 0;
    group->uriCount++;
    noteLastOfScore(group, cur->next);
    return 1;
}

const char* uriGroupGetName(const CVUriGroup* group) { return group ? group->name : nullptr; }

int uriGroupGetUriCount(const CVUriGroup* group) { return group ? group->uriCount : 0; }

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
    delete group->order;
    free(group);
    return 1;
}
