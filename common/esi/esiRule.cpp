// esiRule: parsing cache-ID rules, computing cache IDs, the rules cache.
#include "esiRule.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "esiRequest.h"

namespace {

// Turns rule text into lists of rules, and a request plus such a list into the string its response
// is cached under. esiRuleListCreate parses the text, and rulesGetCacheId tries the rules in order
// until one yields an ID or ends the search. The parsed lists are kept per URL path in one shared
// cache: esiRulesAddAndGetCacheId fills it from a rules string, and esiRulesGetCacheId answers
// later requests for the same path from it. esiRulesInit has to run before anything can be stored
// or found. While an ID is built, a second, masked copy grows beside it for the log.
std::atomic<ESI_Cache*> rulesCache {nullptr};
// Kept apart from the cache so that a limit set before the cache exists is not lost; esiRulesInit
// applies it on creation and on each later call.
std::atomic<int> rulesMaxEntries {ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// The cast matters because isalnum is undefined for negative char values. '*' counts as a name
// character so that the whole-query element "*" parses like a name.
bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*'; }

// --- the rule objects ---

void ruleEleDestroy(void* p)
{
    ESI_RuleEle* e = static_cast<ESI_RuleEle*>(p);
    if (!e) return;
    free(e->name);
    esiNameListDestroy(e->valueList);
    free(e);
}

// Frees the elements along with the rule, because the element list was created with ruleEleDestroy
// as its destructor. URL and path rules have a null eleList here.
void ruleDestroy(void* p)
{
    ESI_Rule* r = static_cast<ESI_Rule*>(p);
    if (!r) return;
    esiListDestroy(r->eleList);
    free(r);
}

// Copies [from, to) into a new zero-terminated string that the caller frees. `to` must not lie
// before `from`, or the length wraps around; equal pointers give an empty string.
char* copyRange(const char* from, const char* to)
{
    const size_t n = static_cast<size_t>(to - from);
    char* s = static_cast<char*>(esiMalloc(n + 1));
    if (!s) return nullptr;
    memcpy(s, from, n);
    s[n] = '\0';
    return s;
}

// The first `ch` in [p, end), with the error when there is none.
const char* findClosing(const char* p, const char* end, char ch)
{
    // The search is bounded by `end` rather than by the terminating zero, so for an optional
    // element it cannot run past the closing bracket.
    const void* c = memchr(p, ch, static_cast<size_t>(end - p));
    if (!c) {
        ESI_Esc e;
        esiError("ESI: findClosing: no closing '%c' at '%s'", ch, e(p));
    }
    return static_cast<const char*>(c);
}

// Name, operator and value list of an element between `p` and `end`.
bool parseEleBody(ESI_RuleEle* ele, const char* p, const char* end)
{
    const char* nameEnd;
    if (*p == '<') {
        ele->nameOnly = true;
        const char* gt = findClosing(p + 1, end, '>');
        if (!gt) return false;
        ele->name = copyRange(p + 1, gt);
        nameEnd = gt + 1;
    } else {
        nameEnd = p;
        while (nameEnd < end && isNameChar(*nameEnd)) ++nameEnd;
        ele->name = copyRange(p, nameEnd);
    }
    if (!ele->name) return false;
    p = nameEnd;
    // A bare name is complete: valueList stays null, so whatever value the request carries is
    // accepted and `equals` is not consulted.
    if (p >= end) return true;
    if (*p == '=') {
        ele->equals = true;
        ++p;
    } else if (*p == '!' && p + 1 < end && p[1] == '=') {
        ele->equals = false;
        p += 2;
    } else {
        ESI_Esc e;
        esiError("ESI: parseRuleEleList: invalid operator at '%s'", e(p));
        return false;
    }
    if (p >= end || *p != '{') {
        ESI_Esc e;
        esiError("ESI: parseRuleEleValues: expecting '{' at '%s'", e(p));
        return false;
    }
    const char* close = findClosing(p + 1, end, '}');
    if (!close) return false;
    // The brace must close the element. For example, "lang={en}x" is rejected here because 'x'
    // follows the '}'.
    if (close + 1 != end) {
        ESI_Esc e;
        esiError("ESI: parseRuleEleValues: invalid rule termination at '%s'", e(close + 1));
        return false;
    }
    char* values = copyRange(p + 1, close);
    if (!values) return false;
    ele->valueList = esiNameListCreate(values);
    free(values);
    return ele->valueList != nullptr;
}

ESI_RuleEle* ruleEleCreate(int type, const char* text)
{
    {
        ESI_Esc e;
        esiDebug("ESI: ruleEleCreate: type=%d, string='%s'", type, e(text));
    }
    ESI_RuleEle* ele = static_cast<ESI_RuleEle*>(calloc(1, sizeof(ESI_RuleEle)));
    if (!ele) return nullptr;
    ele->type = type;
    const char* p = text;
    const char* end = text + strlen(text);
    // Brackets mark an optional element and are stripped by moving both ends inwards:
    // "[lang={en}]" reaches parseEleBody as "lang={en}".
    if (*p == '[') {
        ele->isOptional = true;
        const char* close = findClosing(p + 1, end, ']');
        if (!close) {
            ruleEleDestroy(ele);
            return nullptr;
        }
        // Whatever follows the closing bracket is ignored.
        p = p + 1;
        end = close;
    }
    if (!parseEleBody(ele, p, end)) {
        ruleEleDestroy(ele);
        return nullptr;
    }
    return ele;
}

// Splits one comma group into elements and appends them to the rule.
bool ruleEleListCreate(ESI_Rule* rule, int type, const char* text)
{
    {
        ESI_Esc e;
        esiDebug("ESI: ruleEleListCreate: '%s'", e(text));
    }
    const char* p = text;
    const char* end = text + strlen(text);
    while (p < end) {
        while (p < end && isBlank(*p)) ++p;
        if (p >= end) break;
        const char* blank = p;
        while (blank < end && !isBlank(*blank)) ++blank;
        // Looks for an opening bracket or brace before the first blank. In "id={a b} x" the first
        // blank lies inside the braces, but '{' is found before it, so the element is extended to
        // the matching '}' and becomes "id={a b}"; "x" is taken in the next round.
        const char* open = p;
        while (open < blank && *open != '[' && *open != '{') ++open;
        const char* eleEnd = blank;
        if (open < blank) {
            const char* close = strchr(p, *open == '[' ? ']' : '}');
            if (close && close < end && close + 1 < end && isBlank(close[1]))
                eleEnd = close + 1;
            else
                eleEnd = end;  // runs on: the group's last element
        }
        char* eleText = copyRange(p, eleEnd);
        if (!eleText) return false;
        {
            ESI_Esc e;
            esiDebug("ESI: ruleEleListCreate: About to create '%s'", e(eleText));
        }
        ESI_RuleEle* ele = ruleEleCreate(type, eleText);
        free(eleText);
        if (!ele || !esiListAddTail(rule->eleList, ele)) return false;
        p = eleEnd;
    }
    esiDebug("ESI: ruleEleListCreate: done");
    return true;
}

// Only EsiRuleList rules get an element list. ruleGetCacheId returns for the other two types
// before it would touch eleList, so null is fine there.
ESI_Rule* ruleCreate(ESI_RuleType type)
{
    ESI_Rule* r = static_cast<ESI_Rule*>(calloc(1, sizeof(ESI_Rule)));
    if (!r) return nullptr;
    r->type = type;
    if (type == EsiRuleList) {
        r->eleList = esiListCreate(nullptr, ruleEleDestroy);
        if (!r->eleList) {
            free(r);
            return nullptr;
        }
    }
    return r;
}

// Content of a generic rule: comma groups of query, cookie and header
// elements.
ESI_Rule* genericRuleCreate(const char* content)
{
    ESI_Rule* rule = ruleCreate(EsiRuleList);
    if (!rule) return nullptr;
    const char* p = content;
    // The position of a group is its element type, so the ESI_RULE_ constants must be numbered in
    // group order from 0. An empty group adds no elements but still counts: in "id,,Accept" the
    // name "id" gets type 0 and "Accept" type 2.
    for (int type = 0;; ++type) {
        // Groups are cut at each comma before braces are looked at, so a value list cannot contain
        // a comma.
        const char* comma = strchr(p, ',');
        char* group = comma ? copyRange(p, comma) : esiStrDup(p);
        const bool ok = group && ruleEleListCreate(rule, type, group);
        free(group);
        if (!ok) {
            ruleDestroy(rule);
            return nullptr;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return rule;
}

// --- cache IDs ---

enum EleResult {
    ELE_VALUE,      // *value set (possibly empty)
    ELE_NO_MATCH,   // the rule fails
    ELE_AMBIGUOUS,  // the request names the parameter or cookie twice
};

bool isSensitiveHeader(const char* name)
{
    // Header names are case-insensitive, hence strcasecmp. The answer affects only what is logged;
    // the ID itself carries the real value.
    return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0 ||
        strcasecmp(name, "Cookie") == 0 || strcasecmp(name, "Set-Cookie") == 0;
}

// The element's part of the ID, and the same part as it may appear in a
// log line (cookie and credential values masked).
EleResult ruleEleGetCacheId(ESI_Request* req, const ESI_RuleEle* ele, std::string* part, std::string* logPart)
{
    const char* value = nullptr;
    bool secret = false;
    ESI_Esc en, ev;
    if (ele->type == ESI_RULE_QUERY) {
        int count = 0;
        // "*" stands for the entire query string. The count stays 0 in this case, so repeated
        // parameters do not make it ambiguous.
        if (strcmp(ele->name, "*") == 0) {
            value = esiRequestGetQueryString(req);
        } else {
            value = esiUrlGetQueryValueCount(esiRequestGetUrl(req), ele->name, &count);
        }
        esiDebug("ESI: ruleEleGetCacheId: query: name='%s', value='%s'", en(ele->name), ev(value));
        // A repeated parameter has no single value to put in the ID, so the request gets no ID
        // rather than one built from an arbitrary occurrence.
        if (count > 1) {
            esiDebug("ESI: ruleEleGetCacheId: query parameter '%s' given %d times ... no cache id", en(ele->name),
                     count);
            return ELE_AMBIGUOUS;
        }
    } else if (ele->type == ESI_RULE_COOKIE) {
        secret = true;
        const int count = esiRequestGetCookieCount(req, ele->name);
        value = esiRequestGetCookie(req, ele->name);
        esiDebug("ESI: ruleEleGetCacheId: cookie: name='%s', value='%s'", en(ele->name),
                 value ? ESI_MASKED_VALUE : "null");
        if (count > 1) {
            esiDebug("ESI: ruleEleGetCacheId: cookie '%s' given %d times ... no cache id", en(ele->name), count);
            return ELE_AMBIGUOUS;
        }
    } else if (ele->type == ESI_RULE_HEADER) {
        secret = isSensitiveHeader(ele->name);
        value = esiRequestGetHeader(req, ele->name);
        esiDebug("ESI: ruleEleGetCacheId: header: name='%s', value='%s'", en(ele->name),
                 secret && value ? ESI_MASKED_VALUE : ev(value));
    }
    part->clear();
    logPart->clear();
    // An absent value fails a mandatory element before its value list is looked at, so
    // "lang!={en}" does not match a request that has no lang at all.
    if (!value) {
        if (ele->isOptional) {
            esiDebug("ESI: ruleEleGetCacheId: null value, but optional");
            return ELE_VALUE;
        }
        esiDebug("ESI: ruleEleGetCacheId: null value ... no match");
        return ELE_NO_MATCH;
    }
    if (ele->valueList) {
        bool listed = false;
        for (char** w = ele->valueList; *w; ++w)
            if (strcmp(*w, value) == 0) listed = true;
        // One comparison serves both operators. With "lang!={en}" and the value "en", listed is
        // true and equals is false, so they differ and the element mismatches; with the value "fr"
        // both are false and it passes.
        if (listed != ele->equals) {
            if (ele->isOptional) {
                esiDebug("ESI: ruleEleGetCacheId: value mismatch, but optional");
                return ELE_VALUE;
            }
            esiDebug("ESI: ruleEleGetCacheId: value mismatch");
            return ELE_NO_MATCH;
        }
    }
    // The value had to be present and pass the list, but it is left out of the ID, so requests
    // that differ only in this value share one cached response.
    if (ele->nameOnly) {
        esiDebug("ESI: ruleEleGetCacheId: return name only");
        *part = ele->name;
        *logPart = ele->name;
        return ELE_VALUE;
    }
    esiDebug("ESI: ruleEleGetCacheId: return name and value");
    // The value goes in encoded, while the name is taken as written in the rule. The encoded
    // string is a separate allocation, freed below.
    char* encoded = esiCacheIdEncode(value);
    if (!encoded) throw std::bad_alloc();
    *part = std::string(ele->name) + "=" + encoded;
    *logPart = secret ? std::string(ele->name) + "=" + ESI_MASKED_VALUE : *part;
    free(encoded);
    return ELE_VALUE;
}

// esiStrJoin's rule: the separator only between two non-empty parts.
void join(std::string* into, char sep, const std::string& part)
{
    if (part.empty()) return;
    if (!into->empty()) into->push_back(sep);
    into->append(part);
}

// RULE_NEXT means that this rule does not fit the request but a later one may. RULE_STOP gives up
// on the whole list, so that an ambiguous request does not fall through to a less specific rule.
enum RuleResult {
    RULE_ID,    // *id set
    RULE_NEXT,  // no ID; try the next rule
    RULE_STOP,  // no ID, and the search ends
};

// Joins method, scheme, path and element parts. A GET over http for /a with the elements "<id>"
// and "<lang>", both present, gives "GET_http_/a_id:lang".
RuleResult ruleGetCacheId(ESI_Request* req, const ESI_Rule* rule, std::string* id, std::string* logId)
{
    // Method and scheme lead every ID, so a GET and a HEAD for the same URL are cached apart.
    std::string prefix;
    join(&prefix, '_', esiStrVal(esiRequestGetMethod(req)));
    join(&prefix, '_', esiRequestGetScheme(req) ? esiRequestGetScheme(req) : "");
    const char* path = esiRequestGetUrlPath(req);
    if (rule->type == EsiRuleFullURL || rule->type == EsiRuleURLPath) {
        const char* what = rule->type == EsiRuleFullURL ? esiRequestGetFullUrl(req) : path;
        if (!what) return RULE_STOP;
        *id = prefix;
        join(id, '_', what);
        *logId = *id;
        return RULE_ID;
    }
    // A generic rule can end up without elements, as "( )" does. It is skipped; otherwise it would
    // match every request like a path rule.
    if (esiListGetCount(rule->eleList) == 0) return RULE_NEXT;
    std::string values, logValues, part, logPart;
    for (ESI_ListEle* le = esiListGetHead(rule->eleList); le; le = esiListGetNext(le)) {
        switch (ruleEleGetCacheId(req, static_cast<ESI_RuleEle*>(esiListGetObj(le)), &part, &logPart)) {
        case ELE_NO_MATCH:
            return RULE_NEXT;
        case ELE_AMBIGUOUS:
            return RULE_STOP;
        case ELE_VALUE:
            break;
        }
        // Empty parts from optional elements add neither text nor separator, so the remaining
        // parts stay joined by single colons.
        join(&values, ':', part);
        join(&logValues, ':', logPart);
    }
    *id = prefix;
    join(id, '_', path ? path : "");
    *logId = *id;
    // The log form was copied just before this, while the ID held no element values; from here the
    // two differ wherever a value is masked.
    join(id, '_', values);
    join(logId, '_', logValues);
    return RULE_ID;
}

// The ID (a new string) and, in *logForm, the same ID with cookie and
// credential values masked for log lines.
char* rulesGetCacheId(ESI_Request* req, ESI_List* rules, std::string* logForm)
{
    esiDebug("ESI: rulesGetCacheId: searching for a matching rule");
    try {
        std::string id, logId;
        int number = 0;
        for (ESI_ListEle* le = esiListGetHead(rules); le; le = esiListGetNext(le)) {
            ++number;
            const RuleResult r = ruleGetCacheId(req, static_cast<ESI_Rule*>(esiListGetObj(le)), &id, &logId);
            if (r == RULE_ID) {
                ESI_Esc e;
                esiDebug("ESI: rulesGetCacheId: matched rule number %d; cache id = '%s'", number, e(logId.c_str()));
                char* result = esiStrDup(id.c_str());
                if (logForm && result) *logForm = logId;
                return result;
            }
            if (r == RULE_STOP) break;
        }
    } catch (...) {
        esiError("ESI: rulesGetCacheId: out of memory");
        return nullptr;
    }
    esiDebug("ESI: rulesGetCacheId: no matching rule found");
    return nullptr;
}

// --- the rules cache's object functions (cache lock held) ---

void rulesDestroy(ESI_Rules* rules)
{
    {
        ESI_Esc e;
        esiDebug("ESI: rulesDestroy: %s", e(rules->path));
    }
    esiRuleListDestroy(rules->list);
    free(rules->path);
    free(rules);
}

const char* rulesGetKey(void* o) { return static_cast<ESI_Rules*>(o)->path; }
void rulesIncr(void* o) { ++static_cast<ESI_Rules*>(o)->refcnt; }
// The count starts at 0 from calloc and is raised when the cache stores the object. A reader that
// obtained the rules therefore keeps them alive even if the cache drops them meanwhile.
void rulesDecr(void* o)
{
    ESI_Rules* r = static_cast<ESI_Rules*>(o);
    if (--r->refcnt < 1) rulesDestroy(r);
}
ESI_CacheEle* rulesGetObject(void* o) { return static_cast<ESI_Rules*>(o)->object; }
void rulesSetObject(void* o, ESI_CacheEle* ele) { static_cast<ESI_Rules*>(o)->object = ele; }

// Computes the ID and logs it (masked) with `what`.
char* cacheIdWithLog(ESI_Request* req, ESI_List* rules, const char* what)
{
    std::string logForm;
    char* id = nullptr;
    // id is assigned before anything is logged, so an exception from the logging is swallowed and
    // the computed ID is still returned.
    try {
        id = rulesGetCacheId(req, rules, &logForm);
        ESI_Esc e;
        esiDetail("%s'%s'", what, id ? e(logForm.c_str()) : "null");
    } catch (...) { }
    return id;
}

}  // namespace

// Rules follow one another without separators: "(id)()URL" is a generic rule, a path rule and a
// full-URL rule, tried in that order. A blank between them is an invalid start. One bad rule
// discards the whole list, while empty text gives an empty list, not null.
ESI_List* esiRuleListCreate(const char* text)
{
    if (!text) return nullptr;
    ESI_List* rules = esiListCreate(nullptr, ruleDestroy);
    if (!rules) return nullptr;
    const char* p = text;
    while (*p) {
        ESI_Rule* rule = nullptr;
        if (strncmp(p, "URL", 3) == 0) {
            esiDebug("ESI: ruleListCreate: adding URL rule");
            rule = ruleCreate(EsiRuleFullURL);
            p += 3;
        } else if (*p == '(') {
            // Takes the first ')', so the content of a rule cannot contain one.
            const char* close = strchr(p + 1, ')');
            if (!close) {
                esiRuleListDestroy(rules);
                return nullptr;
            }
            if (close == p + 1) {
                esiDebug("ESI: ruleListCreate: adding PATH rule");
                rule = ruleCreate(EsiRuleURLPath);
            } else {
                esiDebug("ESI: ruleListCreate: adding generic rule");
                char* content = copyRange(p + 1, close);
                rule = content ? genericRuleCreate(content) : nullptr;
                free(content);
            }
            p = close + 1;
        } else {
            ESI_Esc e;
            esiError("ESI: ruleListCreate: invalid start of rule at '%s'", e(p));
        }
        // Also reached with a null rule after an invalid start; p has not moved in that case, so
        // returning here is what ends the loop.
        if (!rule || !esiListAddTail(rules, rule)) {
            esiRuleListDestroy(rules);
            return nullptr;
        }
    }
    esiDebug("ESI: ruleListCreate: success");
    return rules;
}

void esiRuleListDestroy(ESI_List* rules) { esiListDestroy(rules); }

char* esiRuleListGetCacheId(ESI_Request* req, ESI_List* rules) { return rulesGetCacheId(req, rules, nullptr); }

// Callable repeatedly: later calls keep the same cache object, so pointers to it stay valid, but
// empty it and apply the current limit.
int esiRulesInit()
{
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    if (cache) {
        esiCacheInvalidate(cache);
        esiCacheSetMaxEntries(cache, rulesMaxEntries.load(std::memory_order_relaxed));
        return 0;
    }
    cache = esiCacheCreate("rulesCache", rulesGetKey, nullptr, nullptr, nullptr, rulesIncr, rulesDecr, rulesGetObject,
                           rulesSetObject, 0);
    if (!cache) {
        esiError("ESI: esiRulesInit: unable to create rules cache");
        return -1;
    }
    esiCacheSetMaxEntries(cache, rulesMaxEntries.load(std::memory_order_relaxed));
    // Published last and with release order, so a thread that loads the pointer with acquire sees
    // a cache that is fully set up, its entry limit included.
    rulesCache.store(cache, std::memory_order_release);
    return 0;
}

void esiRulesSetMaxEntries(int maxEntries)
{
    // Zero or less selects the default, so this cannot be used to ask for an unlimited cache.
    if (maxEntries <= 0) maxEntries = ESI_RULES_CACHE_DEFAULT_MAX_ENTRIES;
    rulesMaxEntries.store(maxEntries, std::memory_order_relaxed);
    esiCacheSetMaxEntries(rulesCache.load(std::memory_order_acquire), maxEntries);
}

void esiRulesCacheInvalidate() { esiCacheInvalidate(rulesCache.load(std::memory_order_acquire)); }
ESI_Counter esiRulesCacheGetNumMisses() { return esiCacheGetNumMisses(rulesCache.load(std::memory_order_acquire)); }
void esiRulesCacheResetCounters() { esiCacheResetCounters(rulesCache.load(std::memory_order_acquire)); }
ESI_Cache* esiRulesGetCache() { return rulesCache.load(std::memory_order_acquire); }

// Returns a new string the caller frees. Null can mean that no rules are cached for the path or
// that the cached rules gave no ID; the log tells the two apart.
char* esiRulesGetCacheId(ESI_Request* req)
{
    const char* path = esiRequestGetUrlPath(req);
    ESI_Esc e;
    esiDebug("ESI: esiRulesGetCacheId: getting cache id for '%s'", e(path));
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    if (!path || !cache) return nullptr;
    ESI_Rules* rules = static_cast<ESI_Rules*>(esiCacheObtainObj(cache, path));
    if (!rules) {
        esiDetail("ESI: esiRulesGetCacheId: cache miss; no rule for '%s'", e(path));
        return nullptr;
    }
    // Runs while the reference obtained above is held, since another thread may invalidate the
    // cache and would otherwise free the list in use. The ID is a separate string and outlives the
    // release below.
    char* id = cacheIdWithLog(req, rules->list, "ESI: esiRulesGetCacheId: cache id is ");
    esiCacheReleaseObj(cache, rules);
    return id;
}

bool esiRulesSurelyUnknown(int pathHash)
{
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    // Without a cache nothing can be found, so the path counts as surely unknown. False does not
    // promise a hit; it means the regular lookup is needed.
    return !cache || esiCacheSurelyMisses(cache, pathHash);
}

bool esiRulesLookEmpty()
{
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    return !cache || esiCacheLooksEmpty(cache);
}

// Adds a miss to the statistics without a lookup, for a caller that skipped esiRulesGetCacheId.
void esiRulesCountSureMiss()
{
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    if (cache) esiCacheCountMiss(cache);
}

// Parses the rules, computes this request's ID from them and offers them to the cache for later
// requests. The ID is returned even if the cache refuses the rules, and the rules are offered even
// if they gave no ID. The caller frees the ID.
char* esiRulesAddAndGetCacheId(ESI_Request* req, const char* rulesString)
{
    const char* path = esiRequestGetUrlPath(req);
    if (!path || !rulesString) return nullptr;
    {
        ESI_Esc eu, er;
        esiDetail("ESI: esiRulesAddAndGetCacheId: URL = '%s', rules = '%s'", eu(path), er(rulesString));
        esiDebug("ESI: rulesCreate: parsing '%s'", er(rulesString));
    }
    ESI_Rules* rules = static_cast<ESI_Rules*>(calloc(1, sizeof(ESI_Rules)));
    if (!rules) return nullptr;
    // The path is copied because the cached rules outlive the request it came from.
    rules->path = esiStrDup(path);
    rules->list = esiRuleListCreate(rulesString);
    if (!rules->path || !rules->list) {
        esiRuleListDestroy(rules->list);
        free(rules->path);
        free(rules);
        return nullptr;
    }
    // Must come before the store: once the cache owns the rules, another thread can cause them to
    // be evicted and freed, so they may not be touched afterwards.
    char* id = cacheIdWithLog(req, rules->list, "ESI: esiRulesAddAndGetCacheId: cache id is ");
    ESI_Cache* cache = rulesCache.load(std::memory_order_acquire);
    // Stored, the cache holds the only reference; refused, nothing does.
    if (!cache || esiCacheStoreObj(cache, rules) != 0) {
        esiRuleListDestroy(rules->list);
        free(rules->path);
        free(rules);
    }
    return id;
}
