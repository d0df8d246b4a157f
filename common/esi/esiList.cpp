// esiList: the doubly linked list.
#include "esiList.h"

#include <cstdlib>

#include "esiUtil.h"

// Links untyped objects through separately allocated elements, with head, tail and count kept in
// step by linkAfter and esiListRemove. Adding hands obj to the list: if the element cannot be
// allocated, the destructor disposes of it. Removal hands the object back undestroyed, while
// cleaning destroys what is left. Sorted insertion relies on the list already being in comparer
// order, which the head and tail adds do not check.
ESI_List* esiListCreate(ESI_CmpFcn comparer, ESI_DestructorFcn destructor)
{
    ESI_List* list = static_cast<ESI_List*>(esiMalloc(sizeof(ESI_List)));
    if (!list) return nullptr;
    list->comparer = comparer;
    list->destructor = destructor;
    list->allowDuplicates = true;
    list->head = list->tail = nullptr;
    list->count = 0;
    return list;
}

namespace {

ESI_ListEle* newEle(ESI_List* list, void* obj)
{
    ESI_ListEle* ele = static_cast<ESI_ListEle*>(malloc(sizeof(ESI_ListEle)));
    if (!ele) {
        esiError("ESI: esiListAdd: malloc failure");
        // The caller must not use obj after this failure when the list has a destructor.
        if (list->destructor && obj) list->destructor(obj);
        return nullptr;
    }
    ele->object = obj;
    ele->prev = ele->next = nullptr;
    return ele;
}

// Links ele right after `after` (null: at the head).
void linkAfter(ESI_List* list, ESI_ListEle* after, ESI_ListEle* ele)
{
    ele->prev = after;
    // Both neighbours are settled before either is changed; an empty list gives null here, so ele
    // becomes head and tail at once.
    ele->next = after ? after->next : list->head;
    if (ele->next)
        ele->next->prev = ele;
    else
        list->tail = ele;
    if (after)
        after->next = ele;
    else
        list->head = ele;
    ++list->count;
}

}  // namespace

ESI_ListEle* esiListAddHead(ESI_List* list, void* obj)
{
    if (!list) return nullptr;
    ESI_ListEle* ele = newEle(list, obj);
    if (ele) linkAfter(list, nullptr, ele);
    return ele;
}

ESI_ListEle* esiListAddTail(ESI_List* list, void* obj)
{
    if (!list) return nullptr;
    ESI_ListEle* ele = newEle(list, obj);
    if (ele) linkAfter(list, list->tail, ele);
    return ele;
}

ESI_ListEle* esiListInsert(ESI_List* list, void* obj)
{
    if (!list || !list->comparer) return nullptr;
    ESI_ListEle* at = list->tail;
    while (at && list->comparer(at->object, obj) > 0) at = at->prev;
    // Here at is the last element not greater than obj, or null when obj belongs at the head.
    // Inserting 3 into 1, 3, 5 stops at 3: with duplicates allowed the new one follows it,
    // otherwise obj is destroyed and the existing element returned, so the result may not hold
    // obj.
    if (at && !list->allowDuplicates && list->comparer(at->object, obj) == 0) {
        if (list->destructor && obj) list->destructor(obj);
        return at;
    }
    ESI_ListEle* ele = newEle(list, obj);
    if (ele) linkAfter(list, at, ele);
    return ele;
}

void* esiListRemove(ESI_List* list, ESI_ListEle* ele)
{
    // ele must belong to this list, which is not checked. The count test also covers a destructor
    // that calls back during esiListClean, where the count is already zero.
    if (!list || !ele || list->count == 0) return nullptr;
    if (ele->prev)
        ele->prev->next = ele->next;
    else
        list->head = ele->next;
    if (ele->next)
        ele->next->prev = ele->prev;
    else
        list->tail = ele->prev;
    --list->count;
    void* obj = ele->object;
    free(ele);
    return obj;
}

void* esiListRemoveHead(ESI_List* list) { return list ? esiListRemove(list, list->head) : nullptr; }
void* esiListRemoveTail(ESI_List* list) { return list ? esiListRemove(list, list->tail) : nullptr; }
ESI_ListEle* esiListGetHead(const ESI_List* list) { return list ? list->head : nullptr; }
ESI_ListEle* esiListGetTail(const ESI_List* list) { return list ? list->tail : nullptr; }
ESI_ListEle* esiListGetNext(const ESI_ListEle* ele) { return ele ? ele->next : nullptr; }
ESI_ListEle* esiListGetPrev(const ESI_ListEle* ele) { return ele ? ele->prev : nullptr; }
void* esiListGetObj(const ESI_ListEle* ele) { return ele ? ele->object : nullptr; }
int esiListGetCount(const ESI_List* list) { return list ? list->count : 0; }

void esiListClean(ESI_List* list)
{
    if (!list) return;
    ESI_ListEle* ele = list->head;
    // Detach first: a destructor may look at the list.
    list->head = list->tail = nullptr;
    list->count = 0;
    while (ele) {
        ESI_ListEle* next = ele->next;
        // Both fields are read before the element is freed, and the destructor runs last, so it
        // never sees a live element for its object.
        void* obj = ele->object;
        free(ele);
        if (obj && list->destructor) list->destructor(obj);
        ele = next;
    }
}

void esiListDestroy(ESI_List* list)
{
    if (!list) return;
    esiListClean(list);
    free(list);
}
