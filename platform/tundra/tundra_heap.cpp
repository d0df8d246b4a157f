// Heap trimming after mass closes.
//
// glibc keeps, per thread, the last chunks freed of each small size (up to
// 7 of each of 64 sizes, 16 to 1032 bytes) for fast reuse, and counts them
// as in use: malloc_trim neither merges nor returns them.  After thousands
// of connections close on an event loop, those few hundred chunks lie
// scattered over the whole area the connections had used, one to a page,
// and keep about 1.4 MB per loop resident that a trim cannot give back.
// heapTrim takes them out of the cache, refills the cache with chunks
// carved side by side from the trimmed heap, and frees the scattered ones
// past the full cache, where a second trim merges and returns them.
#include "tundra_heap.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tundra {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

constexpr int kSizes = 64;   // cached sizes: chunks of 32 to 1040 bytes
constexpr int kPerSize = 7;  // chunks cached per size
constexpr int kChunks = kSizes * kPerSize;

// A request that lands in the i-th cached chunk size (32 + 16 i bytes).
constexpr size_t requestForSize(int i) { return 24 + 16 * static_cast<size_t>(i); }

void takeEach(void** out)
{
    for (int i = 0; i < kSizes; ++i)
        for (int k = 0; k < kPerSize; ++k) out[i * kPerSize + k] = std::malloc(requestForSize(i));
}

void freeAll(void** chunks)
{
    for (int j = 0; j < kChunks; ++j) std::free(chunks[j]);
}

}  // namespace

void heapTrim()
{
    // Both arrays on the stack: nothing of the heap moves while they fill.
    void* cached[kChunks];
    void* fresh[kChunks];
    takeEach(cached);  // empties the cache (and takes some more when it held fewer)
    ::malloc_trim(0);
    takeEach(fresh);  // from the merged free space, next to each other
    freeAll(fresh);   // fills the cache again
    freeAll(cached);  // the cache is full: into the heap's free lists
    ::malloc_trim(0);
}

#else

// Other allocators (and the sanitizers' own) keep no such cache.
void heapTrim()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

#endif

}  // namespace tundra
