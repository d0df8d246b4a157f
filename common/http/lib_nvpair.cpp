// lib_nvpair: a name/value pair of owned heap strings.
#include "lib_nvpair.h"

#include <cstdlib>
#include <cstring>

namespace {

// Replaces *slot with a heap copy of text; 1 when copied, 0 otherwise
// (the old string is kept when the copy fails).
int nvpairReplace(char** slot, const char* text)
{
    if (text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    free(*slot);
    *slot = copy;
    return 1;
}

}  // namespace

NVPair* nvpairCreate()
{
    return static_cast<NVPair*>(calloc(1, sizeof(NVPair)));
}

int nvpairSetName(NVPair* pair, const char* name)
{
    if (pair == nullptr) return 0;
    return nvpairReplace(&pair->name, name);
}

int nvpairSetValue(NVPair* pair, const char* value)
{
    if (pair == nullptr) return 0;
    return nvpairReplace(&pair->value, value);
}

const char* nvpairGetName(const NVPair* pair)
{
    return pair != nullptr ? pair->name : nullptr;
}

const char* nvpairGetValue(const NVPair* pair)
{
    return pair != nullptr ? pair->value : nullptr;
}

int nvpairDestroy(NVPair* pair)
{
    if (pair == nullptr) return 1;
    free(pair->name);
    free(pair->value);
    free(pair);
    return 1;
}
