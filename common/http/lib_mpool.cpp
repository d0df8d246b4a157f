// lib_mpool: per-request bump allocator over a chain of blocks.
//
// A block is one heap allocation: the DVMemPool header followed by its data
// area.  The header is padded to the strictest fundamental alignment so the
// data area suits any type; reservations are multiples of 8 bytes from it.
//
// Blocks of the common sizes are reused through a per-thread cache (below).
//
// In sanitizer builds (CORVID_ASAN) the pool passes every allocation through
// to the heap as a block of its own whose data area is exactly the requested
// size, so that AddressSanitizer sees a write past the end of an allocation.
// Those blocks are chained behind the first one and freed by mpoolDestroy.
#include "lib_mpool.h"
#include "lib_htheader.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
constexpr size_t kHeaderSize = (sizeof(DVMemPool) + kAlign - 1) / kAlign * kAlign;

// One heap allocation: header plus `capacity` data bytes; null on failure.
DVMemPool* mpoolBlockCreate(int32_t capacity)
{
    if (capacity < 0) return nullptr;
    void* mem = malloc(kHeaderSize + static_cast<size_t>(capacity));
    if (mem == nullptr) return nullptr;
    DVMemPool* block = static_cast<DVMemPool*>(mem);
    block->baseAddress = static_cast<unsigned char*>(mem) + kHeaderSize;
    block->currentAddress = block->baseAddress;
    block->size = capacity;
    block->free = capacity;
    block->next = nullptr;
    return block;
}

// The reservation for a request of `size` bytes: the smallest multiple of 8
// strictly greater than size.  -1 for a negative size or a reservation that
// does not fit a signed 32-bit count.
int32_t mpoolReservation(int64_t size)
{
    if (size < 0) return -1;
    int64_t reserve = size + 8 - (size % 8);
    if (reserve > INT32_MAX) return -1;
    return static_cast<int32_t>(reserve);
}

#ifndef CORVID_ASAN
// Blocks of the two sizes every request uses (the first block, and the
// block of a 64 KiB transfer or body buffer) go back to a small cache of
// the thread that releases them instead of to the heap, and the next pool
// made on that thread takes them from there: a request then costs no heap
// allocation for its pool.  A cached block is reset and is handed out as
// a fresh block is, with its bytes undefined; the cache holds only a few
// blocks, and a thread's cache is freed when the thread ends.
constexpr int32_t kLargeCapacity = 65544;  // the reservation of 65536 bytes
constexpr int kCachedPerSize = 4;

struct BlockCache {
    DVMemPool* blocks[2][kCachedPerSize] = {};
    int count[2] = {0, 0};
    ~BlockCache()
    {
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < count[k]; ++i) free(blocks[k][i]);
        count[0] = count[1] = 0;
    }
};

// Static TLS, as the mutex wrapper's count: touched on every pool.
__attribute__((tls_model("initial-exec"))) thread_local BlockCache blockCache;

int cacheClass(int32_t capacity)
{
    if (capacity == CV_MPOOL_BLOCK_SIZE) return 0;
    if (capacity == kLargeCapacity) return 1;
    return -1;
}

DVMemPool* cacheTake(int32_t capacity)
{
    const int k = cacheClass(capacity);
    if (k < 0 || blockCache.count[k] == 0) return nullptr;
    DVMemPool* block = blockCache.blocks[k][--blockCache.count[k]];
    block->currentAddress = block->baseAddress;
    block->free = block->size;
    block->next = nullptr;
    return block;
}

// 1 when the cache kept the block.
bool cacheGive(DVMemPool* block)
{
    const int k = cacheClass(block->size);
    if (k < 0 || blockCache.count[k] == kCachedPerSize) return false;
    blockCache.blocks[k][blockCache.count[k]++] = block;
    return true;
}
#endif

[[maybe_unused]] void* mpoolCarve(DVMemPool* block, int32_t reserve)
{
    void* result = block->currentAddress;
    block->currentAddress += reserve;
    block->free -= reserve;
    return result;
}

#ifndef CORVID_ASAN
// The first block is full: first fit over the rest of the chain, a new
// block appended only at the end.  Out of line, so that the common case
// above stays a few instructions.
__attribute__((noinline)) void* mpoolAllocFromChain(DVMemPool* pool, int32_t reserve)
{
    DVMemPool* block = pool;
    for (;;) {
        if (block->next == nullptr) {
            int32_t capacity = reserve > CV_MPOOL_BLOCK_SIZE ? reserve : CV_MPOOL_BLOCK_SIZE;
            DVMemPool* cached = cacheTake(capacity);
            block->next = cached != nullptr ? cached : mpoolBlockCreate(capacity);
            if (block->next == nullptr) return nullptr;
        }
        block = block->next;
        if (block->free >= reserve) return mpoolCarve(block, reserve);
    }
}
#endif

}  // namespace

DVMemPool* mpoolCreate()
{
#ifdef CORVID_ASAN
    // Pass-through mode: the first block only anchors the chain.
    return mpoolBlockCreate(0);
#else
    DVMemPool* block = cacheTake(CV_MPOOL_BLOCK_SIZE);
    return block != nullptr ? block : mpoolBlockCreate(CV_MPOOL_BLOCK_SIZE);
#endif
}

void* mpoolAllocSlow(DVMemPool* pool, int32_t size)
{
    if (pool == nullptr) return nullptr;
    int32_t reserve = mpoolReservation(size);
    if (reserve < 0) return nullptr;

#ifdef CORVID_ASAN
    // Exactly `size` bytes, so the byte after the allocation is outside the
    // heap region; the block goes right behind the first one.
    DVMemPool* own = mpoolBlockCreate(size);
    if (own == nullptr) return nullptr;
    own->currentAddress += size;
    own->free = 0;
    own->next = pool->next;
    pool->next = own;
    return own->baseAddress;
#else
    if (pool->free >= reserve) return mpoolCarve(pool, reserve);
    return mpoolAllocFromChain(pool, reserve);
#endif
}

void* mpoolCalloc(DVMemPool* pool, int32_t count, int32_t size)
{
    if (pool == nullptr || count < 0 || size < 0) return nullptr;
    int64_t total = static_cast<int64_t>(count) * static_cast<int64_t>(size);
    if (total > INT32_MAX) return nullptr;
    void* p = mpoolAlloc(pool, static_cast<int32_t>(total));
    if (p != nullptr) memset(p, 0, static_cast<size_t>(total));
    return p;
}

char* mpoolStrdup(DVMemPool* pool, const char* str)
{
    if (pool == nullptr || str == nullptr) return nullptr;
    size_t len = strlen(str);
    if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
    char* copy = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(len + 1)));
    if (copy == nullptr) return nullptr;
    htheaderCopyText(copy, str, len + 1);
    return copy;
}

void mpoolDestroy(DVMemPool* pool)
{
    while (pool != nullptr) {
        DVMemPool* next = pool->next;
#ifndef CORVID_ASAN
        if (!cacheGive(pool)) free(pool);
#else
        free(pool);
#endif
        pool = next;
    }
}
