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
// mpoolAlloc past its common case: another block of the chain, a new
// block, a null pool, a negative size.
void* mpoolAllocSlow(DVMemPool* pool, int32_t size);
// Returns size usable bytes, or null for a null pool, a negative or
// overflowing size, or memory exhaustion.  Inline: nearly every request
// is carved from the first block with a few instructions.
inline void* mpoolAlloc(DVMemPool* pool, int32_t size)
{
#ifndef CORVID_ASAN
    if (pool != nullptr && size >= 0) {
        // A multiple of 8 strictly greater than size.
        const int64_t reserve = static_cast<int64_t>(size) + 8 - (size % 8);
        if (reserve <= pool->free) {
            void* result = pool->currentAddress;
            pool->currentAddress += reserve;
            pool->free -= static_cast<int32_t>(reserve);
            return result;
        }
    }
#endif
    return mpoolAllocSlow(pool, size);
}
void* mpoolCalloc(DVMemPool* pool, int32_t count, int32_t size);
char* mpoolStrdup(DVMemPool* pool, const char* str);
void mpoolDestroy(DVMemPool* pool);
