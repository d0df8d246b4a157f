// lib_nvpair: a name/value pair of owned heap strings (the attributes of
// one XML element).
#pragma once

struct NVPair {
    char* name;
    char* value;
};

NVPair* nvpairCreate();
int nvpairSetName(NVPair* pair, const char* name);
int nvpairSetValue(NVPair* pair, const char* value);
const char* nvpairGetName(const NVPair* pair);
const char* nvpairGetValue(const NVPair* pair);
int nvpairDestroy(NVPair* pair);
