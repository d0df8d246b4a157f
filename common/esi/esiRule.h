// esiRule: cache-ID rules and the rules cache.  A cacheable response names
// in its cacheid directive the rules by which requests for its URL path
// become cache IDs: the full URL ("URL"), the path alone ("()"), or the
// path plus chosen query parameters, cookies and request headers
// ("(query..., cookies..., headers...)" with optional [x], name-only <x>
// and value lists x={a b} / x!={a b}).  The rules are remembered per path
// in the rules cache and applied to every later request for that path.
//
// A value from the request is percent-encoded ('%' and ':') before it is
// joined, and a query parameter or cookie named by a rule that occurs
// more than once in the request (names compared without case) gives the
// request no cache ID at all, so that no request can be made to share
// another's ID.
#pragma once
#include "esiCache.h"
#include "esiList.h"

struct ESI_Request;

enum ESI_RuleType {
    EsiRuleFullURL = 0,
    EsiRuleURLPath = 1,
    EsiRuleList = 2
};

// Where a generic rule's element takes its value from.
enum {
    ESI_RULE_QUERY = 0,
    ESI_RULE_COOKIE = 1,
    ESI_RULE_HEADER = 2
};

struct ESI_RuleEle {
    int type;  // ESI_RULE_*; 3 and above: no source, always absent
    char* name;
    bool isOptional;   // [name]
    bool nameOnly;     // <name>: the ID carries the name without the value
    bool equals;       // "=" (true) or "!=" (false), with a value list
    char** valueList;  // word list or null
};

struct ESI_Rule {
    ESI_RuleType type;
    ESI_List* eleList;  // ESI_RuleEle*, only for EsiRuleList
};

// The rules of one URL path: the object of the rules cache.
struct ESI_Rules {
    int refcnt;
    char* path;      // the cache key
    ESI_List* list;  // ESI_Rule*, in written order
    ESI_CacheEle* object;
};

// The default bound of the rules cache's entries.
#define ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES 10000

// Creates the rules cache, or empties it when it exists.  0 or -1.
int esiRulesInit();
// Bounds the number of URL paths whose rules are remembered (applied at
// once to an existing cache; the oldest learned go first).
void esiRulesSetMaxEntries(int maxEntries);
void esiRulesCacheInvalidate();
ESI_Counter esiRulesCacheGetNumMisses();
void esiRulesCacheResetCounters();
ESI_Cache* esiRulesGetCache();

// The cache ID of the request by the rules learned for its path; a new
// string owned by the caller, or null.
char* esiRulesGetCacheId(ESI_Request* req);
// True when surely no cache-ID rules are known for the path whose
// esiHashCompute is pathHash, so that
// esiRulesGetCacheId would find none: its lookup is then counted as the
// miss it would be.  False when there may be rules (nothing counted).
bool esiRulesSurelyUnknown(int pathHash);
// Whether no rules at all are known now (nothing counted): a path's hash
// is then not needed to tell.
bool esiRulesLookEmpty();
// Counts the miss of a lookup that esiRulesLookEmpty found to have no
// rules to look at.
void esiRulesCountSureMiss();
// Parses rulesString, remembers the rules for the request's path and
// returns the request's cache ID by them (or null).
char* esiRulesAddAndGetCacheId(ESI_Request* req, const char* rulesString);

// Parsing and evaluation without the cache (also used by the fuzz target).
ESI_List* esiRuleListCreate(const char* text);  // null when the text is invalid
void esiRuleListDestroy(ESI_List* rules);
char* esiRuleListGetCacheId(ESI_Request* req, ESI_List* rules);
