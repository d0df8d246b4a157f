// cv_route_index: the route index of one configuration generation.
#include "cv_route_index.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cv_config.h"
#include "cv_log.h"
#include "cv_route.h"
#include "cv_route_match.h"
#include "cv_uri.h"
#include "cv_uri_group.h"
#include "cv_vhost.h"
#include "cv_vhost_group.h"
#include "lib_pattern.h"

namespace {

// Most groups one side of a request may match before the other side's
// routes are scored group by group.  Kept on the stack.
constexpr size_t kMaxHits = 64;

// How far ahead building asks for the table slots it will write.
constexpr size_t kPrefetchAhead = 8;

// --- keys --------------------------------------------------------------------

// FNV-1a, one byte at a time, so that the hash of every prefix (or, fed
// backwards, every suffix) of a text comes out of one pass over it.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;
inline uint64_t hashStep(uint64_t h, unsigned char c) { return (h ^ c) * 0x100000001b3ULL; }

// Mixes in the length and spreads the bits (a bijection for a fixed
// length), so that keys can index a power-of-two table directly.
inline uint64_t hashFinish(uint64_t h, uint64_t length)
{
    uint64_t x = h + length * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline uint64_t pairKey(uint32_t vhostGroup, uint32_t uriGroup)
{
    return hashFinish((uint64_t(vhostGroup) << 32) | uriGroup, 0);
}
inline uint64_t portKey(int port) { return hashFinish(uint32_t(port), 1); }

inline unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

struct Span {
    const uint32_t* ids = nullptr;
    uint32_t count = 0;
};

// An immutable open-addressing table from 64-bit keys to lists of ids.
// Equal keys share one list; a lookup costs one probe sequence.
class KeyTable {
public:
    void build(std::vector<std::pair<uint64_t, uint32_t>>& items)
    {
        if (items.empty()) return;
        // At most half full.  Items sorted by their home slot (equal keys
        // together) fill the table from one end to the other.
        size_t capacity = 2;
        while (capacity < items.size() * 2) capacity <<= 1;
        slots_.assign(capacity, Slot {});
        mask_ = capacity - 1;
        // A counting sort by home slot keeps the build linear in the items;
        // within one slot equal keys are brought together.
        std::vector<uint32_t> start(capacity + 1, 0);
        for (const auto& item : items) start[(item.first & mask_) + 1]++;
        for (size_t at = 0; at < capacity; ++at) start[at + 1] += start[at];
        std::vector<std::pair<uint64_t, uint32_t>> sorted(items.size());
        {
            std::vector<uint32_t> fill(start.begin(), start.end() - 1);
            for (const auto& item : items) sorted[fill[item.first & mask_]++] = item;
        }
        for (size_t at = 0; at < capacity; ++at)
            if (start[at + 1] - start[at] > 1) std::sort(sorted.begin() + start[at], sorted.begin() + start[at + 1]);
        items.swap(sorted);
        ids_.reserve(items.size());
        for (size_t i = 0; i < items.size();) {
            size_t j = i;
            while (j < items.size() && items[j].first == items[i].first) ++j;
            Slot slot {items[i].first, static_cast<uint32_t>(ids_.size()), static_cast<uint32_t>(j - i)};
            for (size_t k = i; k < j; ++k) ids_.push_back(items[k].second);
            size_t at = slot.key & mask_;
            while (slots_[at].count) at = (at + 1) & mask_;
            slots_[at] = slot;
            i = j;
        }
    }

    bool empty() const { return slots_.empty(); }

    Span find(uint64_t key) const
    {
        Span span;
        if (slots_.empty()) return span;
        for (size_t at = key & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (!slot.count) return span;
            if (slot.key == key) {
                span.ids = &ids_[slot.start];
                span.count = slot.count;
                return span;
            }
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t start = 0;
        uint32_t count = 0;  // 0: free
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> ids_;
    size_t mask_ = 0;
};

// --- pattern sets ----------------------------------------------------------

// Distinct compiled patterns sorted by what a text must contain for them
// to match: the whole text (no star), a literal prefix, a literal suffix,
// or neither.  A lookup yields every pattern that may match (and a few
// whose hash merely collides); the caller confirms each with the matcher.
class PatternSet {
public:
    explicit PatternSet(bool ignoreCase) : ignoreCase_(ignoreCase) { }

    // Where a pattern goes and under which key; worked out while the
    // pattern is at hand, filed later.
    struct Shape {
        enum Kind : uint8_t {
            EXACT,
            PREFIX,
            SUFFIX,
            REST
        } kind;
        uint32_t length;  // of the literal prefix or suffix
        uint64_t key;
    };

    Shape shape(const DVPattern* pattern) const
    {
        const DVPattern* last = pattern;
        while (last->next) last = last->next;
        if (!pattern->wild && !pattern->next)
            return {Shape::EXACT, 0, forward(pattern->text, static_cast<size_t>(pattern->textLength))};
        // A first segment without a star before it must open the text; a
        // last segment with text (no trailing star) must close it.
        const size_t prefix = pattern->wild ? 0 : static_cast<size_t>(pattern->textLength);
        const size_t suffix = static_cast<size_t>(last->textLength);
        if (prefix > 0 && prefix >= suffix)
            return {Shape::PREFIX, static_cast<uint32_t>(prefix), forward(pattern->text, prefix)};
        if (suffix > 0) return {Shape::SUFFIX, static_cast<uint32_t>(suffix), backward(last->text, suffix)};
        return {Shape::REST, 0, 0};
    }

    void add(const Shape& shape, uint32_t id)
    {
        switch (shape.kind) {
        case Shape::EXACT:
            pendingExact_.emplace_back(shape.key, id);
            break;
        case Shape::PREFIX:
            pendingPrefix_.emplace_back(shape.key, id);
            noteLength(prefixLengths_, prefixSeen_, shape.length);
            break;
        case Shape::SUFFIX:
            pendingSuffix_.emplace_back(shape.key, id);
            noteLength(suffixLengths_, suffixSeen_, shape.length);
            break;
        case Shape::REST:
            rest_.push_back(id);
            break;
        }
    }

    // Room for `count` patterns, so that filing them copies nothing.
    void reserve(size_t count)
    {
        pendingExact_.reserve(count);
        pendingPrefix_.reserve(count);
        pendingSuffix_.reserve(count);
    }

    void seal()
    {
        exact_.build(pendingExact_);
        prefix_.build(pendingPrefix_);
        suffix_.build(pendingSuffix_);
        std::vector<std::pair<uint64_t, uint32_t>>().swap(pendingExact_);
        std::vector<std::pair<uint64_t, uint32_t>>().swap(pendingPrefix_);
        std::vector<std::pair<uint64_t, uint32_t>>().swap(pendingSuffix_);
        std::sort(prefixLengths_.begin(), prefixLengths_.end());
        std::sort(suffixLengths_.begin(), suffixLengths_.end());
        std::vector<bool>().swap(prefixSeen_);
        std::vector<bool>().swap(suffixSeen_);
    }

    // Calls visit(id) for each candidate of text[0, length); stops and
    // answers false as soon as visit does.
    template <class Visit> bool candidates(const char* text, size_t length, Visit&& visit) const
    {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
        if (!exact_.empty() || !prefix_.empty()) {
            const size_t maxPrefix = prefixLengths_.empty() ? 0 : prefixLengths_.back();
            const size_t stop = exact_.empty() ? std::min(length, maxPrefix) : length;
            uint64_t h = kHashSeed;
            size_t next = 0;
            for (size_t i = 0; i < stop; ++i) {
                h = hashStep(h, fold(s[i]));
                if (next < prefixLengths_.size() && prefixLengths_[next] == i + 1) {
                    ++next;
                    if (!visitAll(prefix_.find(hashFinish(h, i + 1)), visit)) return false;
                }
            }
            if (!exact_.empty() && !visitAll(exact_.find(hashFinish(h, length)), visit)) return false;
        }
        if (!suffix_.empty()) {
            const size_t stop = std::min(length, static_cast<size_t>(suffixLengths_.back()));
            uint64_t h = kHashSeed;
            size_t next = 0;
            for (size_t n = 1; n <= stop; ++n) {
                h = hashStep(h, fold(s[length - n]));
                if (next < suffixLengths_.size() && suffixLengths_[next] == n) {
                    ++next;
                    if (!visitAll(suffix_.find(hashFinish(h, n)), visit)) return false;
                }
            }
        }
        for (uint32_t id : rest_)
            if (!visit(id)) return false;
        return true;
    }

    size_t restCount() const { return rest_.size(); }

private:
    unsigned char fold(unsigned char c) const { return ignoreCase_ ? lowerAscii(c) : c; }

    // Keeps each length once; patterns share few lengths, so the list
    // stays short and is sorted once when the set is sealed.
    static void noteLength(std::vector<uint32_t>& lengths, std::vector<bool>& seen, uint32_t length)
    {
        if (length >= seen.size()) seen.resize(std::max<size_t>(length + 1, seen.size() * 2), false);
        if (seen[length]) return;
        seen[length] = true;
        lengths.push_back(length);
    }

    uint64_t forward(const char* text, size_t length) const
    {
        uint64_t h = kHashSeed;
        for (size_t i = 0; i < length; ++i) h = hashStep(h, fold(static_cast<unsigned char>(text[i])));
        return hashFinish(h, length);
    }
    uint64_t backward(const char* text, size_t length) const
    {
        uint64_t h = kHashSeed;
        for (size_t n = 1; n <= length; ++n) h = hashStep(h, fold(static_cast<unsigned char>(text[length - n])));
        return hashFinish(h, length);
    }

    template <class Visit> static bool visitAll(Span span, Visit& visit)
    {
        for (uint32_t i = 0; i < span.count; ++i)
            if (!visit(span.ids[i])) return false;
        return true;
    }

    bool ignoreCase_;
    KeyTable exact_, prefix_, suffix_;
    std::vector<uint32_t> prefixLengths_, suffixLengths_;  // distinct; sorted once sealed
    std::vector<bool> prefixSeen_, suffixSeen_;            // while filing: lengths already listed
    std::vector<uint32_t> rest_;
    std::vector<std::pair<uint64_t, uint32_t>> pendingExact_, pendingPrefix_, pendingSuffix_;
};

// --- records -------------------------------------------------------------

// One virtual host of a group that can score (score above 0).
struct HostEntry {
    uint32_t group;
    int port;  // -1: any port
    int score;
    int exactMatch;
    const CVVhost* vhost;
};

// One URI of a group that can score.  A URI group is walked in its order
// and the walk stops at the first URI whose score exceeds the length of
// the request URI, so a URI is reached only when the request URI is at
// least as long as the highest score up to and including it.
struct UriEntry {
    uint32_t group;
    uint32_t position;  // in the group's order: the first of equals wins
    int score;
    int exactMatch;
    int minLength;
    CVUri* uri;
};

// A distinct compiled pattern and the entries (of any group) that carry it,
// so that a pattern shared by many groups is matched once per request.
struct Distinct {
    const DVPattern* pattern;
    uint32_t first;
    uint32_t count;
    // For a literal followed by a lone trailing "*" ("/app/*"): the
    // literal's length, as a text matches it exactly when it begins with
    // the literal; -1 for any other pattern.
    int literalPrefix = -1;
};

int literalPrefixLength(const DVPattern* p)
{
    if (p == nullptr || p->wild || p->next == nullptr) return -1;
    const DVPattern* star = p->next;
    return star->wild && star->textLength == 0 && star->next == nullptr ? p->textLength : -1;
}

// The first route, in matching order, of one (virtual-host group, URI
// group) pair.  Later routes of the same pair score the same and lose
// every tie to it.
struct Pair {
    uint32_t vhostGroup;  // 0: the route has none (any host)
    uint32_t uriGroup;    // 0: any URI
    int routeNumber;
    CVRoute* route;
};

// Rows of pair ids per group id (compressed: row g is ids[start[g], start[g+1])).
struct Rows {
    std::vector<uint32_t> start;
    std::vector<uint32_t> ids;

    void build(size_t groups, const std::vector<Pair>& pairs, uint32_t Pair::*member)
    {
        start.assign(groups + 1, 0);
        for (const Pair& p : pairs) start[p.*member + 1]++;
        for (size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
        ids.assign(pairs.size(), 0);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (uint32_t i = 0; i < pairs.size(); ++i) ids[fill[pairs[i].*member]++] = i;
    }
    size_t count(uint32_t group) const { return start[group + 1] - start[group]; }
};

}  // namespace

struct CVRouteIndex {
    std::vector<CVVhostGroup*> vhostGroups {nullptr};  // by id; 0 is "no group"
    std::vector<CVUriGroup*> uriGroups {nullptr};

    PatternSet hostPatterns {true};
    std::vector<Distinct> hostDistinct;
    std::vector<HostEntry> hostEntries;
    KeyTable anyHostByPort;                // "*:port" virtual hosts, entry ids
    std::vector<uint32_t> anyHostAnyPort;  // "*:*"

    PatternSet uriPatterns {false};
    std::vector<Distinct> uriDistinct;
    std::vector<UriEntry> uriEntries;

    std::vector<Pair> pairs;  // in matching order
    KeyTable pairTable;       // pairKey -> pair id
    Rows byVhostGroup, byUriGroup;
    int routes = 0;
    // Whether some pair has no virtual-host group (any host) or no URI
    // group (any URI): only then is the "no group" member of that side
    // looked up.
    bool pairsWithoutVhostGroup = false;
    bool pairsWithoutUriGroup = false;
};

namespace {

// --- building --------------------------------------------------------------

template <class Group>
uint32_t groupId(std::unordered_map<const void*, uint32_t>& ids, std::vector<Group*>& groups, Group* group)
{
    if (!group) return 0;
    auto [it, added] = ids.emplace(group, static_cast<uint32_t>(groups.size()));
    if (added) groups.push_back(group);
    return it->second;
}

// A hash of the compiled pattern (segments, stars and texts), to find
// patterns that are the same without comparing their names.
uint64_t patternSignature(const DVPattern* p)
{
    uint64_t h = kHashSeed;
    for (; p; p = p->next) {
        h = hashStep(h, p->wild ? 0x80 : 0x81);
        for (int i = 0; i < p->textLength; ++i) h = hashStep(h, static_cast<unsigned char>(p->text[i]));
        h = hashFinish(h, static_cast<uint64_t>(p->textLength));
    }
    return h;
}

// An entry found while building, with the pattern it carries, its
// signature and where the set files it: worked out while the pattern is
// at hand, since large configurations do not stay in the caches until
// the patterns are filed.
template <class Entry> struct Found {
    const DVPattern* pattern;
    uint64_t signature;
    PatternSet::Shape shape;
    Entry entry;
};

template <class Entry> Found<Entry> foundEntry(const PatternSet& set, const DVPattern* pattern, const Entry& entry)
{
    return Found<Entry> {pattern, patternSignature(pattern), set.shape(pattern), entry};
}

bool samePattern(const DVPattern* a, const DVPattern* b)
{
    for (; a && b; a = a->next, b = b->next)
        if (a->wild != b->wild || a->textLength != b->textLength || std::memcmp(a->text, b->text, a->textLength) != 0)
            return false;
    return !a && !b;
}

// Groups entries by their compiled pattern into Distinct records (the
// entries of one pattern made contiguous) and files each distinct pattern
// in the set, matching each one once per request however many groups
// carry it.
template <class Entry>
void fileDistinct(const std::vector<Found<Entry>>& found, std::vector<Distinct>& distinct, std::vector<Entry>& entries,
                  PatternSet& set)
{
    // Open addressing over signatures; equal signatures are confirmed
    // segment by segment.
    size_t capacity = 2;
    while (capacity < found.size() * 2) capacity <<= 1;
    std::vector<std::pair<uint64_t, uint32_t>> slots(capacity, {0, UINT32_MAX});
    std::vector<uint32_t> of(found.size());
    set.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        // Large configurations outgrow the caches: ask for the slots a few
        // entries ahead.
        if (i + kPrefetchAhead < found.size())
            __builtin_prefetch(&slots[found[i + kPrefetchAhead].signature & (capacity - 1)]);
        const uint64_t signature = found[i].signature;
        size_t at = signature & (capacity - 1);
        while (slots[at].second != UINT32_MAX &&
               !(slots[at].first == signature && samePattern(distinct[slots[at].second].pattern, found[i].pattern)))
            at = (at + 1) & (capacity - 1);
        if (slots[at].second == UINT32_MAX) {
            slots[at] = {signature, static_cast<uint32_t>(distinct.size())};
            set.add(found[i].shape, static_cast<uint32_t>(distinct.size()));
            distinct.push_back(Distinct {found[i].pattern, 0, 0, literalPrefixLength(found[i].pattern)});
        }
        of[i] = slots[at].second;
        distinct[of[i]].count++;
    }
    uint32_t at = static_cast<uint32_t>(entries.size());
    std::vector<uint32_t> fill(distinct.size());
    for (size_t d = 0; d < distinct.size(); ++d) {
        distinct[d].first = fill[d] = at;
        at += distinct[d].count;
    }
    entries.resize(at);
    for (size_t i = 0; i < found.size(); ++i) entries[fill[of[i]]++] = found[i].entry;
    set.seal();
}

void indexVhosts(CVRouteIndex* ix)
{
    std::vector<Found<HostEntry>> found;
    std::vector<std::pair<uint64_t, uint32_t>> byPort;
    std::vector<HostEntry> anyHost;
    for (uint32_t g = 1; g < ix->vhostGroups.size(); ++g) {
        void* it = nullptr;
        CVVhostGroup* group = ix->vhostGroups[g];
        for (CVVhost* v = vhostGroupGetFirstVhost(group, &it); v; v = vhostGroupGetNextVhost(group, &it)) {
            // Only a virtual host that scores can make its group match.
            if (v->score <= 0) continue;
            HostEntry e {g, v->port, v->score, v->exactMatch, v};
            if (!v->hostname) {
                anyHost.push_back(e);
            } else if (v->pattern) {  // a host name that did not compile matches nothing
                found.push_back(foundEntry(ix->hostPatterns, v->pattern, e));
            }
        }
    }
    fileDistinct(found, ix->hostDistinct, ix->hostEntries, ix->hostPatterns);
    for (const HostEntry& e : anyHost) {
        const uint32_t id = static_cast<uint32_t>(ix->hostEntries.size());
        ix->hostEntries.push_back(e);
        if (e.port == -1)
            ix->anyHostAnyPort.push_back(id);
        else
            byPort.emplace_back(portKey(e.port), id);
    }
    ix->anyHostByPort.build(byPort);
}

void indexUris(CVRouteIndex* ix)
{
    std::vector<Found<UriEntry>> found;
    size_t uris = 0;
    for (uint32_t g = 1; g < ix->uriGroups.size(); ++g)
        uris += static_cast<size_t>(uriGroupGetUriCount(ix->uriGroups[g]));
    found.reserve(uris);
    for (uint32_t g = 1; g < ix->uriGroups.size(); ++g) {
        void* it = nullptr;
        CVUriGroup* group = ix->uriGroups[g];
        int highest = 0;
        bool first = true;
        uint32_t position = 0;
        for (CVUri* u = uriGroupGetFirstUri(group, &it); u; u = uriGroupGetNextUri(group, &it), ++position) {
            highest = first ? u->score : std::max(highest, u->score);
            first = false;
            if (u->score <= 0 || !u->pattern) continue;
            found.push_back(
                foundEntry(ix->uriPatterns, u->pattern, UriEntry {g, position, u->score, u->exactMatch, highest, u}));
        }
    }
    fileDistinct(found, ix->uriDistinct, ix->uriEntries, ix->uriPatterns);
}

void indexRoutes(CVRouteIndex* ix, CVConfig* config)
{
    std::unordered_map<const void*, uint32_t> vhostIds, uriIds;
    std::unordered_map<uint64_t, uint32_t> seen;
    void* it = nullptr;
    int number = 0;
    for (CVRoute* r = configGetFirstRoute(config, &it); r; r = configGetNextRoute(config, &it)) {
        ++number;
        const uint32_t v = groupId(vhostIds, ix->vhostGroups, r->vhostGroup);
        const uint32_t u = groupId(uriIds, ix->uriGroups, r->uriGroup);
        const uint64_t key = (uint64_t(v) << 32) | u;
        if (seen.emplace(key, static_cast<uint32_t>(ix->pairs.size())).second) ix->pairs.push_back({v, u, number, r});
    }
    ix->routes = number;
    for (const Pair& p : ix->pairs) {
        if (p.vhostGroup == 0) ix->pairsWithoutVhostGroup = true;
        if (p.uriGroup == 0) ix->pairsWithoutUriGroup = true;
    }
    std::vector<std::pair<uint64_t, uint32_t>> keys;
    keys.reserve(ix->pairs.size());
    for (uint32_t i = 0; i < ix->pairs.size(); ++i)
        keys.emplace_back(pairKey(ix->pairs[i].vhostGroup, ix->pairs[i].uriGroup), i);
    ix->pairTable.build(keys);
    ix->byVhostGroup.build(ix->vhostGroups.size(), ix->pairs, &Pair::vhostGroup);
    ix->byUriGroup.build(ix->uriGroups.size(), ix->pairs, &Pair::uriGroup);
}

// --- matching ----------------------------------------------------------------

// The best member of each group that matched, as the walk of that group
// keeps it: higher score, then higher exact-match count, then earlier.
struct Hit {
    uint32_t group;
    int score;
    int exactMatch;
    uint32_t position;
    CVUri* uri;  // the group's best URI (URI side only)
};

struct Hits {
    Hit items[kMaxHits + 1];  // one more for the "no group" member
    size_t count = 0;
    bool overflow = false;

    bool offer(uint32_t group, int score, int exactMatch, uint32_t position, CVUri* uri)
    {
        for (size_t i = 0; i < count; ++i) {
            Hit& h = items[i];
            if (h.group != group) continue;
            if (score > h.score || (score == h.score && exactMatch > h.exactMatch) ||
                (score == h.score && exactMatch == h.exactMatch && position < h.position))
                h = Hit {group, score, exactMatch, position, uri};
            return true;
        }
        if (count == kMaxHits) {
            overflow = true;
            return false;
        }
        items[count++] = Hit {group, score, exactMatch, position, uri};
        return true;
    }

    // Adds the "no group" member (it matches without scoring) and sorts by
    // group id for lookups.  The usual few hits are put in order by
    // insertion (stable, as the sort is for so few), without the sort's
    // set-up.
    void finish()
    {
        items[count++] = Hit {0, 0, 0, 0, nullptr};
        auto byGroup = [](const Hit& a, const Hit& b) { return a.group < b.group; };
        if (count > 16) {
            std::sort(items, items + count, byGroup);
            return;
        }
        for (size_t i = 1; i < count; ++i) {
            if (!byGroup(items[i], items[i - 1])) continue;
            Hit moving = items[i];
            size_t j = i;
            for (; j > 0 && byGroup(moving, items[j - 1]); --j) items[j] = items[j - 1];
            items[j] = moving;
        }
    }

    const Hit* find(uint32_t group) const
    {
        const Hit* end = items + count;
        const Hit* at = std::lower_bound(items, end, group, [](const Hit& h, uint32_t g) { return h.group < g; });
        return at != end && at->group == group ? at : nullptr;
    }
};

class Tracer {
public:
    Tracer(CVRouteIndexTrace fn, void* context) : fn_(fn), context_(context) { }
    bool on() const { return fn_ != nullptr; }
    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (!fn_) return;
        char line[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        fn_(context_, line);
    }

private:
    CVRouteIndexTrace fn_;
    void* context_;
};

const char* orNone(const char* s) { return s ? s : "(none)"; }

void collectHosts(const CVRouteIndex* ix, const char* host, int port, Hits& hits, const Tracer& trace)
{
    auto offer = [&](const HostEntry& e) {
        if (e.port != port && e.port != -1) return true;
        if (trace.on())
            trace("vhost *:%d of group %s: matches, score %d, exact %d", e.port,
                  orNone(vhostGroupGetName(ix->vhostGroups[e.group])), e.score, e.exactMatch);
        return hits.offer(e.group, e.score, e.exactMatch, 0, nullptr);
    };
    const Span byPort = ix->anyHostByPort.find(portKey(port));
    for (uint32_t i = 0; i < byPort.count; ++i)
        if (!offer(ix->hostEntries[byPort.ids[i]])) return;
    for (uint32_t id : ix->anyHostAnyPort)
        if (!offer(ix->hostEntries[id])) return;
    if (!host) return;
    ix->hostPatterns.candidates(host, strlen(host), [&](uint32_t d) {
        const Distinct& dp = ix->hostDistinct[d];
        const HostEntry* first = &ix->hostEntries[dp.first];
        const HostEntry* end = first + dp.count;
        bool portFits = false;
        for (const HostEntry* e = first; e != end && !portFits; ++e) portFits = e->port == port || e->port == -1;
        if (!portFits) return true;
        const bool matched = patternCaseMatch(dp.pattern, host) != nullptr;
        for (const HostEntry* e = first; e != end; ++e) {
            if (e->port != port && e->port != -1) continue;
            if (trace.on())
                trace("vhost %s:%d of group %s: %s, score %d, exact %d", e->vhost->hostname, e->port,
                      orNone(vhostGroupGetName(ix->vhostGroups[e->group])), matched ? "matches" : "does not match",
                      e->score, e->exactMatch);
            if (matched && !hits.offer(e->group, e->score, e->exactMatch, 0, nullptr)) return false;
        }
        return true;
    });
}

// `uri` is the request URI cut at ';'; `wholeLength` the length before the cut.
void collectUris(const CVRouteIndex* ix, const char* uri, size_t wholeLength, Hits& hits, const Tracer& trace)
{
    const size_t length = strlen(uri);
    ix->uriPatterns.candidates(uri, length, [&](uint32_t d) {
        const Distinct& dp = ix->uriDistinct[d];
        const UriEntry* first = &ix->uriEntries[dp.first];
        const UriEntry* end = first + dp.count;
        bool reached = false;
        for (const UriEntry* e = first; e != end && !reached; ++e)
            reached = static_cast<size_t>(e->minLength) <= wholeLength;
        if (!reached) return true;
        const bool matched = dp.literalPrefix >= 0 ? length >= static_cast<size_t>(dp.literalPrefix) &&
                std::memcmp(uri, dp.pattern->text, static_cast<size_t>(dp.literalPrefix)) == 0
                                                   : patternMatch(dp.pattern, uri) != nullptr;
        for (const UriEntry* e = first; e != end; ++e) {
            if (static_cast<size_t>(e->minLength) > wholeLength) continue;
            if (trace.on())
                trace("uri %s of group %s: %s, score %d, exact %d", e->uri->name,
                      orNone(uriGroupGetName(ix->uriGroups[e->group])), matched ? "matches" : "does not match",
                      e->score, e->exactMatch);
            if (matched && !hits.offer(e->group, e->score, e->exactMatch, e->position, e->uri)) return false;
        }
        return true;
    });
}

// The ranking of the walk over candidate routes: higher score, then
// higher exact-match count, then the earlier route.  In "any" mode the
// first candidate ends the search.
struct Ranking {
    bool any;
    const Tracer& trace;
    const Pair* best = nullptr;
    int score = 0;
    int exactMatch = 0;
    char* affinityCookie = nullptr;
    char* affinityURL = nullptr;
    bool found = false;

    // false: stop searching
    bool consider(const Pair& p, int s, int e, char* cookie, char* url)
    {
        if (any) {
            found = true;
            return false;
        }
        if (trace.on())
            trace("route VirtualHostGroup=%s UriGroup=%s ServerGroup=%s: score %d, exact %d",
                  orNone(p.route->vhostGroupName), orNone(p.route->uriGroupName), orNone(p.route->serverGroupName), s,
                  e);
        const bool better = s > score || (s == score && e > exactMatch) ||
            (s == score && e == exactMatch && best && p.routeNumber < best->routeNumber);
        if (better) {
            best = &p;
            score = s;
            exactMatch = e;
            affinityCookie = cookie;
            affinityURL = url;
        }
        return true;
    }
};

bool consider(Ranking& rank, const Pair& p, const Hit& v, const Hit& u)
{
    return rank.consider(p, v.score + u.score, v.exactMatch + u.exactMatch, u.uri ? u.uri->affinityCookie : nullptr,
                         u.uri ? u.uri->affinityURL : nullptr);
}

// Both sides known: the candidate routes are the pairs of a matched
// virtual-host group and a matched URI group.  Reached the cheapest way:
// every combination through the pair table, or the rows of one side
// checked against the other.
void rankFromHits(const CVRouteIndex* ix, const Hits& vh, const Hits& uh, Ranking& rank)
{
    const size_t combinations = vh.count * uh.count;
    size_t viaVhosts = 0, viaUris = 0;
    for (size_t i = 0; i < vh.count; ++i) viaVhosts += ix->byVhostGroup.count(vh.items[i].group);
    for (size_t i = 0; i < uh.count; ++i) viaUris += ix->byUriGroup.count(uh.items[i].group);

    if (combinations <= viaVhosts && combinations <= viaUris) {
        for (size_t i = 0; i < vh.count; ++i) {
            for (size_t j = 0; j < uh.count; ++j) {
                const Span s = ix->pairTable.find(pairKey(vh.items[i].group, uh.items[j].group));
                if (s.count && !consider(rank, ix->pairs[s.ids[0]], vh.items[i], uh.items[j])) return;
            }
        }
    } else if (viaVhosts <= viaUris) {
        for (size_t i = 0; i < vh.count; ++i) {
            const Rows& rows = ix->byVhostGroup;
            for (uint32_t k = rows.start[vh.items[i].group]; k < rows.start[vh.items[i].group + 1]; ++k) {
                const Pair& p = ix->pairs[rows.ids[k]];
                const Hit* u = uh.find(p.uriGroup);
                if (u && !consider(rank, p, vh.items[i], *u)) return;
            }
        }
    } else {
        for (size_t j = 0; j < uh.count; ++j) {
            const Rows& rows = ix->byUriGroup;
            for (uint32_t k = rows.start[uh.items[j].group]; k < rows.start[uh.items[j].group + 1]; ++k) {
                const Pair& p = ix->pairs[rows.ids[k]];
                const Hit* v = vh.find(p.vhostGroup);
                if (v && !consider(rank, p, *v, uh.items[j])) return;
            }
        }
    }
}

// Only the virtual-host side is known: each route of a matched
// virtual-host group has its URI group matched on its own.
void rankFromVhosts(const CVRouteIndex* ix, const Hits& vh, char* uri, Ranking& rank)
{
    const Rows& rows = ix->byVhostGroup;
    for (size_t i = 0; i < vh.count; ++i) {
        for (uint32_t k = rows.start[vh.items[i].group]; k < rows.start[vh.items[i].group + 1]; ++k) {
            const Pair& p = ix->pairs[rows.ids[k]];
            int score = vh.items[i].score, exact = vh.items[i].exactMatch;
            char* cookie = nullptr;
            char* url = nullptr;
            if (corvidUriMatch(ix->uriGroups[p.uriGroup], uri, &score, &exact, &cookie, &url) &&
                !rank.consider(p, score, exact, cookie, url))
                return;
        }
    }
}

// Only the URI side is known: the mirror image.
void rankFromUris(const CVRouteIndex* ix, const Hits& uh, const char* host, int port, Ranking& rank)
{
    const Rows& rows = ix->byUriGroup;
    for (size_t j = 0; j < uh.count; ++j) {
        for (uint32_t k = rows.start[uh.items[j].group]; k < rows.start[uh.items[j].group + 1]; ++k) {
            const Pair& p = ix->pairs[rows.ids[k]];
            int score = 0, exact = 0;
            if (corvidVhostMatch(ix->vhostGroups[p.vhostGroup], host, port, &score, &exact) &&
                !consider(rank, p, Hit {p.vhostGroup, score, exact, 0, nullptr}, uh.items[j]))
                return;
        }
    }
}

// 1 ranked, -1 both sides overflowed.
int search(const CVRouteIndex* ix, const char* host, int port, char* uri, Ranking& rank)
{
    Hits vh, uh;
    collectHosts(ix, host, port, vh, rank.trace);
    if (uri) {
        const size_t wholeLength = strlen(uri);
        char* semicolon = strchr(uri, ';');
        if (semicolon) *semicolon = '\0';
        collectUris(ix, uri, wholeLength, uh, rank.trace);
        if (semicolon) *semicolon = ';';
    }
    if (vh.overflow && uh.overflow) {
        if (rank.trace.on())
            rank.trace("more than %d groups match on both sides: every route is walked", static_cast<int>(kMaxHits));
        return -1;
    }
    if (!vh.overflow && !uh.overflow && vh.count <= 1 && uh.count <= 1 && !rank.trace.on()) {
        // The usual request: at most one group on each side.  With the
        // "no group" members that makes at most four pairs, looked up
        // directly (the ranking does not depend on the order in which
        // routes are considered; only the trace shows it).
        if (ix->pairsWithoutVhostGroup) vh.items[vh.count++] = Hit {0, 0, 0, 0, nullptr};
        if (ix->pairsWithoutUriGroup) uh.items[uh.count++] = Hit {0, 0, 0, 0, nullptr};
        for (size_t i = 0; i < vh.count; ++i)
            for (size_t j = 0; j < uh.count; ++j) {
                const Hit& v = vh.items[i];
                const Hit& u = uh.items[j];
                const Span span = ix->pairTable.find(pairKey(v.group, u.group));
                for (uint32_t k = 0; k < span.count; ++k) {
                    const Pair& p = ix->pairs[span.ids[k]];
                    if (p.vhostGroup != v.group || p.uriGroup != u.group) continue;
                    if (!consider(rank, p, v, u)) return 1;
                    break;
                }
            }
        return 1;
    }
    if (!vh.overflow) vh.finish();
    if (!uh.overflow) uh.finish();
    if (vh.overflow) {
        if (rank.trace.on())
            rank.trace("more than %d virtual-host groups match: the routes of the matching URI groups are scored",
                       static_cast<int>(kMaxHits));
        rankFromUris(ix, uh, host, port, rank);
    } else if (uh.overflow) {
        if (rank.trace.on())
            rank.trace("more than %d URI groups match: the routes of the matching virtual-host groups are scored",
                       static_cast<int>(kMaxHits));
        rankFromVhosts(ix, vh, uri, rank);
    } else {
        rankFromHits(ix, vh, uh, rank);
    }
    return 1;
}

}  // namespace

CVRouteIndex* routeIndexCreate(CVConfig* config)
{
    if (!config) return nullptr;
    CVRouteIndex* ix = nullptr;
    try {
        ix = new CVRouteIndex;
        indexRoutes(ix, config);
        indexVhosts(ix);
        indexUris(ix);
    } catch (...) {
        delete ix;
        if (CV_LOG_ON(CV_LOG_WARN))
            logWarn(cvLog, "cv_route_index: routeIndexCreate: Out of memory; routes are matched one by one");
        return nullptr;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog,
                 "cv_route_index: routeIndexCreate: %d routes in %d pairs of groups; %d host and %d URI patterns, %d "
                 "URI patterns tried for every request",
                 ix->routes, static_cast<int>(ix->pairs.size()), static_cast<int>(ix->hostDistinct.size()),
                 static_cast<int>(ix->uriDistinct.size()), static_cast<int>(ix->uriPatterns.restCount()));
    return ix;
}

int routeIndexDestroy(CVRouteIndex* index)
{
    delete index;
    return 1;
}

int routeIndexFind(const CVRouteIndex* index, const char* host, int port, char* uri, CVRouteMatch* match,
                   CVRouteIndexTrace traceFn, void* context)
{
    if (!match) return 0;
    *match = CVRouteMatch {};
    if (!index) return -1;
    Tracer trace(traceFn, context);
    Ranking rank {false, trace};
    if (search(index, host, port, uri, rank) < 0) return -1;
    if (!rank.best) return 0;
    match->route = rank.best->route;
    match->routeNumber = rank.best->routeNumber;
    match->score = rank.score;
    match->exactMatch = rank.exactMatch;
    match->affinityCookie = rank.affinityCookie;
    match->affinityURL = rank.affinityURL;
    return 1;
}

int routeIndexAnyRoute(const CVRouteIndex* index, const char* host, int port, char* uri)
{
    if (!index) return -1;
    Tracer trace(nullptr, nullptr);
    Ranking rank {true, trace};
    if (search(index, host, port, uri, rank) < 0) return -1;
    return rank.found ? 1 : 0;
}
