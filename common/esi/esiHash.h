// esiHash: a hash table from string keys to untyped values.  The table
// does not copy keys: a key must live as long as its entry.  It starts
// with 16 buckets and doubles them whenever the entries outnumber them.
// Not thread-safe: its owner locks it.
#pragma once
#include "esiList.h"

struct ESI_HashEle {
    ESI_HashEle* next;
    int hash;
    const char* key;
    void* val;
};

struct ESI_HashTable {
    ESI_HashEle** array;  // max + 1 chain heads
    int count;
    int max;  // bucket count minus one: a power of two minus one
    ESI_DestructorFcn destructor;
};

struct ESI_HashIterator {
    ESI_HashTable* ht;
    ESI_HashEle* current;
    ESI_HashEle* next;
    int index;  // next bucket to visit
};

ESI_HashTable* esiHashTableCreate(ESI_DestructorFcn destructor);
// hash = hash * 33 + byte (signed char), wrapping in 32 bits.
int esiHashCompute(const char* key);
void* esiHashGet(ESI_HashTable* ht, const char* key, int hash);
// A non-null val adds or replaces (the entry takes the new key pointer)
// and returns the previous value (null when there was none or it was val
// itself); a null val removes the entry and returns its value.  An add
// that runs out of memory adds nothing and returns null.
void* esiHashPut(ESI_HashTable* ht, const char* key, int hash, void* val);
// As esiHashPut; *failed (when given) is set to 1 when an add ran out of
// memory, else 0.
void* esiHashPutChecked(ESI_HashTable* ht, const char* key, int hash, void* val, int* failed);
int esiHashGetCount(const ESI_HashTable* ht);

ESI_HashIterator* esiHashIteratorCreate(ESI_HashTable* ht);
void esiHashIteratorStart(ESI_HashIterator* it, ESI_HashTable* ht);
// Advances to the next entry; false at the end.  The current entry may be
// removed before the next call.
bool esiHashNext(ESI_HashIterator* it);
const char* esiHashThisKey(const ESI_HashIterator* it);
void* esiHashThisVal(const ESI_HashIterator* it);
void esiHashIteratorDestroy(ESI_HashIterator* it);

// Removes every entry, calling the destructor on each value.
void esiHashTableClean(ESI_HashTable* ht);
void esiHashTableDestroy(ESI_HashTable* ht);
