// lib_mpool: per-request bump allocator.  A pool is a chain of blocks of
// at least CV_MPOOL_BLOCK_SIZE data bytes; allocations are carved in
// multiples of 8 and live until mpoolDestroy releases the whole chain.
// A pool belongs to one request and so to one thread: no locking.
#pragma once
#include <cstdint>

#define CV_MPOOL_BLOCK_SIZE 16200

struct DVMemPool {
    unsigned char* baseAddress;
    unsigned char* currentAddress;
    int32_t size;
    int32_t free;
    DVMemPool* next;
};

DVMemPool* mpoolCreate();
// Returns size usable bytes, or null for a null pool, a negative or
// overflowing size, or memory exhaustion.
void* mpoolAlloc(DVMemPool* pool, int32_t size);
void* mpoolCalloc(DVMemPool* pool, int32_t count, int32_t size);
char* mpoolStrdup(DVMemPool* pool, const char* str);
void mpoolDestroy(DVMemPool* pool);
