// cv_list: doubly linked list of untyped objects (queue and stack too).
#include "cv_list.h"

#include <cstdlib>

#include "cv_log.h"

namespace {

// A zeroed node that refers to object (the list's spare one when it has
// it); null when memory runs out.
CVListElement* listElementCreate(CVList* list, void* object)
{
    CVListElement* e = list->spare;
    if (e != nullptr) {
        list->spare = nullptr;
        e->prev = nullptr;
        e->next = nullptr;
    } else {
        e = static_cast<CVListElement*>(calloc(1, sizeof(CVListElement)));
    }
    if (e != nullptr) e->object = object;
    return e;
}

// Frees the node only; the object belongs to the caller.
void listElementDestroy(CVListElement* e) { free(e); }

// A node taken out of the list: kept as its spare, or freed.
void listElementRelease(CVList* list, CVListElement* e)
{
    if (list->spare == nullptr) {
        e->object = nullptr;
        list->spare = e;
    } else {
        listElementDestroy(e);
    }
}

// Unlinks the head node and returns its object; null for an empty list.
void* listRemoveHead(CVList* list)
{
    if (list == nullptr || list->head == nullptr) return nullptr;
    CVListElement* e = list->head;
    void* object = e->object;
    list->head = e->next;
    if (list->head != nullptr)
        list->head->prev = nullptr;
    else
        list->tail = nullptr;
    listElementRelease(list, e);
    return object;
}

}  // namespace

CVList* listCreate()
{
    CVList* list = static_cast<CVList*>(calloc(1, sizeof(CVList)));
    if (list == nullptr) return nullptr;
    list->addType = CV_LIST_HEAD;
    list->destroyFunc = nullptr;
    list->head = nullptr;
    list->tail = nullptr;
    return list;
}

int listSetDestroyFunc(CVList* list, CVListDestroyFunc func)
{
    if (list == nullptr) return 0;
    list->destroyFunc = func;
    return 1;
}

int listSetAddType(CVList* list, CVListAddType type)
{
    if (list == nullptr) return 0;
    list->addType = type;
    return 1;
}

int listAdd(CVList* list, void* object)
{
    if (list == nullptr) return 0;
    if (list->addType != CV_LIST_HEAD) return listAddToTail(list, object);
    return listAddToHead(list, object);
}

int listAddToHead(CVList* list, void* object)
{
    if (list == nullptr) return 0;
    CVListElement* e = listElementCreate(list, object);
    if (e == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_list: listAddToHead: Failed to create list element");
        return 0;
    }
    e->next = list->head;
    if (list->head != nullptr)
        list->head->prev = e;
    else
        list->tail = e;
    list->head = e;
    return 1;
}

int listAddToTail(CVList* list, void* object)
{
    if (list == nullptr) return 0;
    CVListElement* e = listElementCreate(list, object);
    if (e == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_list: listAddToTail: Failed to create list element");
        return 0;
    }
    e->prev = list->tail;
    if (list->tail != nullptr)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    return 1;
}

namespace {

// Links a new element for object after at (an element of list that is not
// its tail); fn names the caller in the error line.  Returns 1, or 0 when
// no element could be made.
int linkAfter(CVList* list, void* object, CVListElement* at, const char* fn)
{
    CVListElement* e = listElementCreate(list, object);
    if (e == nullptr) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_list: %s: Failed to create list element", fn);
        return 0;
    }
    e->prev = at;
    e->next = at->next;
    at->next->prev = e;
    at->next = e;
    return 1;
}

}  // namespace

int listAddAfter(CVList* list, void* object, void* addAfter)
{
    if (list == nullptr) return 0;
    if (list->head == nullptr) return listAddToHead(list, object);
    CVListElement* at = list->head;
    while (at != nullptr && at->object != addAfter) at = at->next;
    if (at == nullptr) return 0;
    if (at == list->tail) return listAddToTail(list, object);
    return linkAfter(list, object, at, "listAddAfter");
}

int listAddAfterElement(CVList* list, void* object, CVListElement* at)
{
    if (list == nullptr || at == nullptr) return 0;
    if (at == list->tail) return listAddToTail(list, object);
    return linkAfter(list, object, at, "listAddAfterElement");
}

void* listGetHead(CVList* list, CVListIterator* iter)
{
    if (iter == nullptr) return nullptr;
    *iter = (list != nullptr) ? list->head : nullptr;
    return (*iter != nullptr) ? (*iter)->object : nullptr;
}

void* listGetNext(CVList* /*list*/, CVListIterator* iter)
{
    if (iter == nullptr || *iter == nullptr) return nullptr;
    *iter = (*iter)->next;
    return (*iter != nullptr) ? (*iter)->object : nullptr;
}

int listEnqueue(CVList* list, void* object) { return listAddToTail(list, object); }

int listPush(CVList* list, void* object) { return listAddToHead(list, object); }

void* listDequeue(CVList* list) { return listRemoveHead(list); }

void* listPop(CVList* list) { return listRemoveHead(list); }

int listDestroy(CVList* list)
{
    if (list == nullptr) return 1;
    CVListElement* e = list->head;
    while (e != nullptr) {
        CVListElement* next = e->next;
        if (list->destroyFunc != nullptr) list->destroyFunc(e->object);
        listElementDestroy(e);
        e = next;
    }
    listElementDestroy(list->spare);
    free(list);
    return 1;
}
