// esiHash: the string-keyed hash table.
#include "esiHash.h"

#include <cstdlib>
#include <cstring>

#include "esiUtil.h"

namespace {

// Stores entries in singly linked chains, one per bucket, chosen by masking the caller's hash with
// max. A key must come with the same hash in every get and put; esiHashCompute supplies one. A put
// adds, replaces or removes in a single chain walk. The destructor runs only in esiHashTableClean,
// since replaced and removed values go back to the caller.
void noDestructor(void*) { }

// Relinks the existing entries, so only the array is allocated. The wider mask adds one bit: when
// max goes from 15 to 31, hash 17 moves from bucket 1 to 17 and hash 1 stays. An iterator keeps
// its old bucket index, so adding during a walk can skip or repeat entries.
void growTable(ESI_HashTable* ht)
{
    const int newMax = ht->max * 2 + 1;
    ESI_HashEle** array = static_cast<ESI_HashEle**>(calloc(static_cast<size_t>(newMax) + 1, sizeof(ESI_HashEle*)));
    // Without memory the table keeps working with longer chains.
    if (!array) return;
    esiDebug("ESI: esiResizeArray: growing from %d to %d", ht->max + 1, newMax + 1);
    for (int i = 0; i <= ht->max; ++i) {
        ESI_HashEle* e = ht->array[i];
        while (e) {
            ESI_HashEle* next = e->next;
            const int b = e->hash & newMax;
            e->next = array[b];
            array[b] = e;
            e = next;
        }
    }
    free(ht->array);
    ht->array = array;
    ht->max = newMax;
    esiDebug("ESI: esiResizeArray: done");
}

}  // namespace

ESI_HashTable* esiHashTableCreate(ESI_DestructorFcn destructor)
{
    ESI_HashTable* ht = static_cast<ESI_HashTable*>(esiMalloc(sizeof(ESI_HashTable)));
    if (!ht) return nullptr;
    ht->max = 15;
    ht->count = 0;
    ht->destructor = destructor ? destructor : noDestructor;
    ht->array = static_cast<ESI_HashEle**>(calloc(16, sizeof(ESI_HashEle*)));
    if (!ht->array) {
        esiError("ESI: esiHashTableCreate: malloc failure");
        free(ht);
        return nullptr;
    }
    return ht;
}

int esiHashCompute(const char* key)
{
    unsigned int h = 0;
    // Unsigned arithmetic makes the wrap well defined, and the signed char cast gives the same
    // hash whatever the platform's plain char is. "ab" gives 97 * 33 + 98 = 3299; a null key gives
    // 0.
    if (key)
        for (const char* p = key; *p; ++p) h = h * 33u + static_cast<unsigned int>(static_cast<signed char>(*p));
    return static_cast<int>(h);
}

void* esiHashGet(ESI_HashTable* ht, const char* key, int hash)
{
    if (!ht || !key) return nullptr;
    for (ESI_HashEle* e = ht->array[hash & ht->max]; e; e = e->next)
        if (e->hash == hash && strcmp(e->key, key) == 0) return e->val;
    return nullptr;
}

void* esiHashPut(ESI_HashTable* ht, const char* key, int hash, void* val)
{
    return esiHashPutChecked(ht, key, hash, val, nullptr);
}

void* esiHashPutChecked(ESI_HashTable* ht, const char* key, int hash, void* val, int* failed)
{
    if (failed) *failed = 0;
    if (!ht || !key) return nullptr;
    // With 16 buckets the 17th add grows the table. This must precede taking link, which points
    // into the array that growing frees.
    if (val && ht->count > ht->max) growTable(ht);
    // link is the pointer that leads to e, so unlinking needs no special case for the chain head,
    // and after a fruitless walk it is the null end where a new entry goes.
    ESI_HashEle** link = &ht->array[hash & ht->max];
    for (ESI_HashEle* e = *link; e; link = &e->next, e = e->next) {
        if (e->hash != hash || strcmp(e->key, key) != 0) continue;
        void* old = e->val;
        if (!val) {
            *link = e->next;
            free(e);
            --ht->count;
            return old;
        }
        // The old key may belong to the value being replaced, which the caller can now free.
        e->key = key;
        e->val = val;
        return old == val ? nullptr : old;
    }
    if (!val) return nullptr;
    ESI_HashEle* e = static_cast<ESI_HashEle*>(malloc(sizeof(ESI_HashEle)));
    if (!e) {
        esiError("ESI: esiHashPut: malloc failure");
        if (failed) *failed = 1;
        return nullptr;
    }
    e->next = nullptr;
    e->hash = hash;
    e->key = key;
    e->val = val;
    *link = e;  // the end of the bucket's chain
    ++ht->count;
    return nullptr;
}

int esiHashGetCount(const ESI_HashTable* ht) { return ht ? ht->count : 0; }

ESI_HashIterator* esiHashIteratorCreate(ESI_HashTable* ht)
{
    ESI_HashIterator* it = static_cast<ESI_HashIterator*>(esiMalloc(sizeof(ESI_HashIterator)));
    if (it) esiHashIteratorStart(it, ht);
    return it;
}

void esiHashIteratorStart(ESI_HashIterator* it, ESI_HashTable* ht)
{
    if (!it) return;
    it->ht = ht;
    it->current = nullptr;
    it->next = nullptr;
    it->index = 0;
}

bool esiHashNext(ESI_HashIterator* it)
{
    if (!it || !it->ht) return false;
    ESI_HashEle* e = it->next;
    while (!e && it->index <= it->ht->max) e = it->ht->array[it->index++];
    it->current = e;
    // Saved now so that the caller may remove the current entry before the next call.
    it->next = e ? e->next : nullptr;
    return e != nullptr;
}

const char* esiHashThisKey(const ESI_HashIterator* it) { return it && it->current ? it->current->key : nullptr; }
void* esiHashThisVal(const ESI_HashIterator* it) { return it && it->current ? it->current->val : nullptr; }
void esiHashIteratorDestroy(ESI_HashIterator* it) { free(it); }

void esiHashTableClean(ESI_HashTable* ht)
{
    if (!ht) return;
    for (int i = 0; i <= ht->max; ++i) {
        ESI_HashEle* e = ht->array[i];
        // The bucket is emptied before its destructors run, so a lookup from one cannot reach a
        // freed entry.
        ht->array[i] = nullptr;
        while (e) {
            ESI_HashEle* next = e->next;
            void* val = e->val;
            free(e);
            --ht->count;
            ht->destructor(val);
            e = next;
        }
    }
    ht->count = 0;
}

void esiHashTableDestroy(ESI_HashTable* ht)
{
    if (!ht) return;
    esiHashTableClean(ht);
    free(ht->array);
    free(ht);
}
