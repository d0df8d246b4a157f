// cv_config_iter: the untyped iterators (void*) of the configuration
// objects' First/Next functions, over CVList positions.
#pragma once
#include "cv_list.h"

template <typename T> inline T* cvListFirst(CVList* list, void** iterator)
{
    if (!list || !iterator) return nullptr;
    CVListIterator it = nullptr;
    void* object = listGetHead(list, &it);
    *iterator = it;
    return static_cast<T*>(object);
}

template <typename T> inline T* cvListNext(CVList* list, void** iterator)
{
    if (!list || !iterator || !*iterator) return nullptr;
    CVListIterator it = static_cast<CVListIterator>(*iterator);
    void* object = listGetNext(list, &it);
    *iterator = it;
    return static_cast<T*>(object);
}
