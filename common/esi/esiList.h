// esiList: a doubly linked list of untyped objects, with sorted insertion
// for lists that have a comparer.  Not thread-safe: its owner locks it.
#pragma once

typedef int (*ESI_CmpFcn)(const void* a, const void* b);
typedef void (*ESI_DestructorFcn)(void* obj);

struct ESI_ListEle {
    void* object;
    ESI_ListEle* prev;
    ESI_ListEle* next;
};

struct ESI_List {
    ESI_CmpFcn comparer;           // sorted insertion only; may be null
    ESI_DestructorFcn destructor;  // objects the list disposes of; may be null
    bool allowDuplicates;
    ESI_ListEle* head;
    ESI_ListEle* tail;
    int count;
};

ESI_List* esiListCreate(ESI_CmpFcn comparer, ESI_DestructorFcn destructor);
// The new element, or null when memory runs out (the destructor, when
// set, is then called on obj).
ESI_ListEle* esiListAddHead(ESI_List* list, void* obj);
ESI_ListEle* esiListAddTail(ESI_List* list, void* obj);
// Sorted insertion: after the last element that compares less than or
// equal to obj (walking from the tail), so that equal objects keep the
// order they were added in.
ESI_ListEle* esiListInsert(ESI_List* list, void* obj);
// Unlink and free the element; its object is returned, not destroyed.
void* esiListRemove(ESI_List* list, ESI_ListEle* ele);
void* esiListRemoveHead(ESI_List* list);
void* esiListRemoveTail(ESI_List* list);
ESI_ListEle* esiListGetHead(const ESI_List* list);
ESI_ListEle* esiListGetTail(const ESI_List* list);
ESI_ListEle* esiListGetNext(const ESI_ListEle* ele);
ESI_ListEle* esiListGetPrev(const ESI_ListEle* ele);
void* esiListGetObj(const ESI_ListEle* ele);
int esiListGetCount(const ESI_List* list);
// Frees every element, head to tail, calling the destructor on each
// non-null object after its element is freed.
void esiListClean(ESI_List* list);
void esiListDestroy(ESI_List* list);
