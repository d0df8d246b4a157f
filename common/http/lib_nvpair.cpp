// lib_nvpair: a name/value pair of owned heap strings.
#include "lib_nvpair.h"
#include "lib_string.h"

#include <cstdlib>
#include <cstring>

// Allocates, fills and frees pairs. The zeroed allocation leaves both strings null, so
// nvpairDestroy can free a pair whose name or value was never set. Getters lend pointers the pair
// still owns, and setters return 0 for a null pair.
NVPair* nvpairCreate() { return static_cast<NVPair*>(calloc(1, sizeof(NVPair))); }

int nvpairSetName(NVPair* pair, const char* name)
{
    if (pair == nullptr) return 0;
    return stringReplaceCopyNonNull(&pair->name, name);
}

int nvpairSetValue(NVPair* pair, const char* value)
{
    if (pair == nullptr) return 0;
    return stringReplaceCopyNonNull(&pair->value, value);
}

const char* nvpairGetName(const NVPair* pair) { return pair != nullptr ? pair->name : nullptr; }

const char* nvpairGetValue(const NVPair* pair) { return pair != nullptr ? pair->value : nullptr; }

int nvpairDestroy(NVPair* pair)
{
    if (pair == nullptr) return 1;
    free(pair->name);
    free(pair->value);
    free(pair);
    return 1;
}
