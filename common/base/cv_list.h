// cv_list: doubly linked list of untyped objects, also used as FIFO queue
// and LIFO stack.  No operation locks: a list shared between threads is
// guarded by its owner's mutex.  The list owns its nodes, never its
// objects (except through destroyFunc when the list is destroyed).
#pragma once

enum CVListAddType {
    CV_LIST_HEAD = 1,
    CV_LIST_TAIL = 2
};

struct CVListElement {
    void* object;
    CVListElement* prev;
    CVListElement* next;
};

typedef int (*CVListDestroyFunc)(void* object);

struct CVList {
    CVListAddType addType;
    CVListDestroyFunc destroyFunc;
    CVListElement* head;
    CVListElement* tail;
    // One node kept from the last removal for the next insertion, so that
    // a queue that is filled and emptied by turns (the keep-alive queue of
    // a transport) does not allocate a node each time.  Owned; null when
    // there is none.
    CVListElement* spare = nullptr;
};

// Opaque iterator: a pointer to the current node, held by the caller.
typedef CVListElement* CVListIterator;

CVList* listCreate();
int listSetDestroyFunc(CVList* list, CVListDestroyFunc func);
int listSetAddType(CVList* list, CVListAddType type);
int listAdd(CVList* list, void* object);
int listAddToHead(CVList* list, void* object);
int listAddToTail(CVList* list, void* object);
int listAddAfter(CVList* list, void* object, void* addAfter);
// Inserts object after the node `at` of the list, without searching for it.
int listAddAfterElement(CVList* list, void* object, CVListElement* at);
void* listGetHead(CVList* list, CVListIterator* iter);
void* listGetNext(CVList* list, CVListIterator* iter);
int listEnqueue(CVList* list, void* object);
int listPush(CVList* list, void* object);
void* listDequeue(CVList* list);
void* listPop(CVList* list);
int listDestroy(CVList* list);
