// esiControl: the Surrogate-Control parser and the ESI markup scanner.
#include "esiControl.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "esiCache.h"
#include "esiResponse.h"

namespace {

// Seconds in one day (24 * 60 * 60), the lifetime a control gets when no max-age applies to it.
constexpr time_t kDefaultLifetime = 86400;
constexpr std::string_view kTagStart = "<esi:";
// A tag ends at "/>" alone; a plain ">" does not end it, so the scan goes on to the next "/>".
constexpr std::string_view kTagEnd = "/>";
constexpr std::string_view kCommentStart = "<!--";
constexpr std::string_view kCommentEnd = "-->";
constexpr std::string_view kInclude = "<esi:include";

// Header values separate their parts with spaces and tabs only, while tags also accept line ends,
// hence two tests.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Markup may break a tag over lines.
bool isTagBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives the dependency list a destroy function of the void* form it calls, so that destroying the
// list also destroys the references in it.
void groupRefDestroy(void* ref) { esiGroupRefDestroy(static_cast<ESI_GroupRef*>(ref)); }

// The position of the first double quote at or after from that is not
// preceded by a backslash, or npos.
size_t closingQuote(std::string_view s, size_t from)
{
    // Callers pass the position after the opening quote, so s[i - 1] is at first that quote and ""
    // yields an empty value. The backslash only keeps a quote from closing the value; it is not
    // removed, so "a\"b" is stored as a\"b with the backslash in it.
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) return i;
    return std::string_view::npos;
}

// Leading decimal digits as seconds, saturated; 0 when there are none.
time_t secondsValue(std::string_view v)
{
    // Parsing stops at the first character that is not a digit, so "60s" gives 60 and "-5" gives
    // 0. The bound is tested after each digit: n is at most INT_MAX before the multiplication,
    // which therefore cannot overflow a long long, and "2147483648" returns INT_MAX where int has
    // 32 bits.
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return static_cast<time_t>(n);
}

// One directive of the header.
struct Directive {
    // The two flags tell a part that is absent from one that is present but empty: "content=" has
    // a value, the empty one, while "content" has none.
    std::string name;
    std::string value;
    bool hasValue = false;
    std::string target;
    bool hasTarget = false;
};

// Reads the directive at s[*pos]; false on an unclosed quote.
bool readDirective(std::string_view s, size_t* pos, Directive* d)
{
    // Works on a copy of the position, and *pos moves only on success. For "max-age=60;edge,
    // no-store" the name is [0,7), the value "60" starts at 8, the target "edge" at 11, and the
    // comma at 15 is passed, leaving *pos at 16. The caller skips blanks first, so each successful
    // call consumes at least one character and its loop ends.
    size_t p = *pos;
    const size_t n = s.size();
    auto skipBlanks = [&] {
        while (p < n && isBlank(s[p])) ++p;
    };
    const size_t nameStart = p;
    while (p < n && s[p] != '=' && s[p] != ',' && s[p] != ';' && !isBlank(s[p])) ++p;
    d->name.assign(s.substr(nameStart, p - nameStart));
    skipBlanks();
    if (p < n && s[p] == '=') {
        ++p;
        skipBlanks();
        d->hasValue = true;
        // A quoted value may hold commas, semicolons and blanks; an unquoted one ends at the first
        // of them.
        if (p < n && s[p] == '"') {
            const size_t q = closingQuote(s, p + 1);
            if (q == std::string_view::npos) {
                esiError("ESI: esiControlCreate: no closing \" in Surrogate-Control header value");
                return false;
            }
            d->value.assign(s.substr(p + 1, q - p - 1));
            p = q + 1;
        } else {
            const size_t v = p;
            while (p < n && s[p] != ',' && s[p] != ';' && !isBlank(s[p])) ++p;
            d->value.assign(s.substr(v, p - v));
        }
        skipBlanks();
    }
    if (p < n && s[p] == ';') {
        ++p;
        skipBlanks();
        // The target runs to a comma or blank, so a further ';' or '=' becomes part of it. A ';'
        // with nothing after it still sets hasTarget, with an empty target.
        const size_t t = p;
        while (p < n && s[p] != ',' && !isBlank(s[p])) ++p;
        d->target.assign(s.substr(t, p - t));
        d->hasTarget = true;
        skipBlanks();
    }
    skipBlanks();
    // The comma is optional: "no-store max-age=5" reads as two directives, because the blank
    // already ended the first.
    if (p < n && s[p] == ',') ++p;
    *pos = p;
    return true;
}

// Applies one directive to the control; false when a required value is
// missing or memory runs out.
bool applyDirective(ESI_Control* ctrl, const Directive& d, bool* noStore)
{
    // Only the presence of '=' is checked, so an empty value passes.
    auto required = [&](const char* name) {
        if (d.hasValue) return true;
        esiError("ESI: esiControlCreate: no value for '%s'", name);
        return false;
    };
    if (d.name == "cacheid") {
        if (!required("cacheid")) return false;
        // The copy is made before the old string is freed, so that on failure ctrl still owns a
        // valid rules pointer for esiControlDestroy. When cacheid is repeated the last one wins.
        char* rules = esiStrDup(d.value.c_str());
        if (!rules) return false;
        free(ctrl->rules);
        ctrl->rules = rules;
    } else if (d.name == "depid") {
        if (!required("depid")) return false;
        ESI_GroupRef* ref = esiGroupRefCreate(d.value.c_str());
        // The list takes over the reference with this call, even when the append fails, so nothing
        // is freed here. Repeated depid directives add up instead of replacing each other.
        if (!ref || !esiListAddTail(ctrl->dependencies, ref)) return false;
    } else if (d.name == "no-store") {
        esiDebug("ESI: esiControlCreate: no store");
        *noStore = true;
    } else if (d.name == "max-age") {
        if (!required("max-age")) return false;
        // Counts from the creation time, which controlCreate sets before it reads any directive.
        // With several max-age directives the last one applied wins.
        ctrl->expireTime = ctrl->createTime + secondsValue(d.value);
        if (esiLogOn(ESI_LEVEL_DEBUG)) {
            char when[64];
            struct tm tmv;
            const time_t t = ctrl->expireTime;
            // A time that cannot be broken down or formatted is logged as plain seconds instead.
            if (!gmtime_r(&t, &tmv) || !strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &tmv))
                snprintf(when, sizeof when, "%lld", static_cast<long long>(t));
            esiDebug("ESI: esiControlCreate: expire time: %s", when);
        }
    } else if (d.name == "content") {
        if (!required("content")) return false;
        // The value is only logged: any content directive that has one turns parsing on, whatever
        // it says.
        ctrl->shouldParse = 1;
        ESI_Esc e;
        esiDebug("ESI: esiControlCreate: content: %s", e(d.value.c_str()));
    } else if (d.name == "serial") {
        esiDebug("ESI: esiControlCreate: serial");
    } else {
        ESI_Esc e;
        // An unknown directive does not fail the header, and those after it still apply.
        esiWarn("ESI: esiControlCreate: unknown directive: %s", e(d.name.c_str()));
    }
    return true;
}

// --- markup ---

bool addData(const char* ptr, int64_t len, ESI_List* eles, int64_t* size)
{
    esiDebug("ESI: esiResponseAddData");
    ESI_ResponseEle* ele = static_cast<ESI_ResponseEle*>(calloc(1, sizeof(ESI_ResponseEle)));
    if (!ele) return false;
    ele->type = EsiBufEle;
    // The element points into the body instead of copying it, so the body must stay in place and
    // unchanged for as long as the element is used.
    ele->buf.ptr = ptr;
    ele->buf.len = len;
    // Size grows only once the element is in the list, so it stays the sum of the data lengths
    // there; includes add nothing to it.
    if (!esiListAddTail(eles, ele)) return false;
    *size += len;
    esiDebug("ESI: esiResponseAddData: added %lld bytes", static_cast<long long>(len));
    return true;
}

// Parses the tag text (from "<esi:" up to but excluding "/>") into an
// include element appended to eles.
bool addEsiTag(std::string_view tag, ESI_List* eles, ESI_boolean* hasInclude)
{
    const std::string text(tag);
    ESI_Esc et;
    esiDebug("ESI: esiResponseAddEsiTag: '%s'", et(text.c_str()));
    // The size test guarantees that there is a character after "<esi:include" to look at, and that
    // character must be a blank. Thus "<esi:includes src=..." and a bare "<esi:include" are both
    // refused.
    if (text.size() <= kInclude.size() || text.compare(0, kInclude.size(), kInclude) != 0 ||
        !isTagBlank(text[kInclude.size()])) {
        esiError("ESI: esiResponseAddEsiTag: unsupported ESI tag: %s", et(text.c_str()));
        return false;
    }
    ESI_ResponseEle* ele = static_cast<ESI_ResponseEle*>(calloc(1, sizeof(ESI_ResponseEle)));
    if (!ele) return false;
    ele->type = EsiIncludeEle;
    bool ok = true;
    const size_t n = text.size();
    size_t p = kInclude.size() + 1;
    // Each round reads one name=value pair, with blanks allowed around '='. Errors clear ok and
    // leave the loop, so that the element is freed in one place below.
    while (ok) {
        while (p < n && isTagBlank(text[p])) ++p;
        if (p >= n) break;
        // Names consist of letters only: in "a-b=c" the name ends at '-', which is not '=', and
        // the tag fails.
        const size_t nameStart = p;
        while (p < n && isalpha(static_cast<unsigned char>(text[p]))) ++p;
        const std::string name = text.substr(nameStart, p - nameStart);
        while (p < n && isTagBlank(text[p])) ++p;
        if (p >= n || text[p] != '=') {
            ESI_Esc e;
            esiError("ESI: esiResponseAddEsiTag: no value for '%s'", e(text.c_str() + nameStart));
            ok = false;
            break;
        }
        ++p;
        while (p < n && isTagBlank(text[p])) ++p;
        std::string value;
        if (p >= n) {
            ESI_Esc e;
            esiError("ESI: esiResponseAddEsiTag: no value found for '%s'", e(text.c_str() + nameStart));
            ok = false;
            break;
        }
        if (text[p] == '"') {
            const size_t q = closingQuote(text, p + 1);
            if (q == std::string::npos) {
                ESI_Esc e;
                esiError("ESI: esiResponseAddEsiTag: no closing \" for value '%s'", e(text.c_str() + p));
                ok = false;
                break;
            }
            value = text.substr(p + 1, q - p - 1);
            p = q + 1;
        } else {
            const size_t v = p;
            while (p < n && !isTagBlank(text[p]) && text[p] != ',') ++p;
            value = text.substr(v, p - v);
            // Pairs are separated by blanks, not commas, so a comma in an unquoted value fails the
            // whole tag; a value containing one has to be quoted.
            if (p < n && text[p] == ',') {
                ESI_Esc e;
                esiError("ESI: esiResponseAddEsiTag: no value for '%s'", e(text.c_str() + nameStart));
                ok = false;
                break;
            }
        }
        {
            ESI_Esc en, ev;
            esiDebug("ESI: responseAddEsiTag: name='%s'; value='%s'", en(name.c_str()), ev(value.c_str()));
        }
        if (name == "src" || name == "alt") {
            ESI_Url* url = esiUrlCreate(value.c_str(), nullptr, nullptr);
            if (!url) {
                ok = false;
                break;
            }
            // The new URL exists before the old one is destroyed, so a failed creation leaves the
            // element intact for cleanup. A repeated src or alt replaces the earlier one.
            ESI_Url** slot = name == "src" ? &ele->include.src : &ele->include.alt;
            esiUrlDestroy(*slot);
            *slot = url;
        } else if (name == "onerror") {
            if (value != "continue") {
                ESI_Esc e;
                esiError("ESI: responseAddEsiTag: unknown 'onerror' value: '%s'", e(value.c_str()));
                ok = false;
                break;
            }
            ele->include.cont = 1;
        } else {
            ESI_Esc e;
            esiWarn("ESI: responseAddEsiTag: unknown tag name, '%s'; ignoring ...", e(name.c_str()));
        }
    }
    // src may stand anywhere in the tag, so its absence is known only after the last pair. alt and
    // onerror are optional.
    if (ok && !ele->include.src) {
        esiError("ESI: responseAddEsiTag: 'src' was not found in include tag: %s", et(text.c_str()));
        ok = false;
    }
    if (!ok) {
        // The element is not in the list yet and still belongs to this function, which must free
        // it along with any URL already set.
        esiResponseEleDestroy(ele);
        return false;
    }
    if (!esiListAddTail(eles, ele)) return false;  // the list destroyed the element
    *hasInclude = 1;
    esiDebug("ESI: responseAddEsiTag: success");
    return true;
}

}  // namespace

namespace {

// Declared ahead for the two wrappers below and defined after them in the same unnamed namespace.
ESI_Control* controlCreate(ESI_Response* response, const char* hdrVal);
int markupScan(const char* body, int64_t len, ESI_boolean parse, ESI_List* eles, int64_t* size,
               ESI_boolean* hasInclude);

}  // namespace

// The parsers build their pieces with the standard library; running out of
// memory there fails the header or the body, and nothing escapes.
ESI_Control* esiControlCreate(ESI_Response* response, const char* hdrVal)
{
    try {
        return controlCreate(response, hdrVal);
    } catch (...) {
        esiError("ESI: esiControlCreate: malloc failure");
        return nullptr;
    }
}

// On -1 the pieces appended before the error remain in eles and are counted in size, so a caller
// must not take the list for a complete body.
int esiMarkupScan(const char* body, int64_t len, ESI_boolean parse, ESI_List* eles, int64_t* size,
                  ESI_boolean* hasInclude)
{
    try {
        return markupScan(body, len, parse, eles, size, hasInclude);
    } catch (...) {
        esiError("ESI: esiResponseProcessBody: malloc failure");
        return -1;
    }
}

namespace {

ESI_Control* controlCreate(ESI_Response* response, const char* hdrVal)
{
    if (!hdrVal) return nullptr;
    {
        ESI_Esc e;
        esiDebug("ESI: esiControlCreate: response=0x%p, header value = %s", static_cast<void*>(response), e(hdrVal));
    }
    // Zeroed memory matters: without directives, rules stays null and shouldParse stays 0.
    ESI_Control* ctrl = static_cast<ESI_Control*>(calloc(1, sizeof(ESI_Control)));
    if (!ctrl) return nullptr;
    esiUpdateCurTime();
    ctrl->createTime = static_cast<time_t>(esiGetCurTime());
    ctrl->expireTime = ctrl->createTime + kDefaultLifetime;
    ctrl->dependencies = esiListCreate(nullptr, groupRefDestroy);
    bool ok = ctrl->dependencies != nullptr;
    bool noStore = false;
    const std::string_view s(hdrVal);
    size_t pos = 0;
    while (ok) {
        while (pos < s.size() && isBlank(s[pos])) ++pos;
        if (pos >= s.size()) break;
        Directive d;
        if (!readDirective(s, &pos, &d)) {
            ok = false;
            break;
        }
        // A directive for another target is read in full and then dropped. In "max-age=60,
        // max-age=30;edge" a server named edge ends with 30 and others with 60; in the reverse
        // order the general directive comes last and gives 60 to both.
        if (d.hasTarget && d.target != esiStrVal(esiGetMyName())) {
            ESI_Esc en, et;
            esiDebug("ESI: esiControlCreate: skipping '%s'; targetted for '%s'", en(d.name.c_str()),
                     et(d.target.c_str()));
            continue;
        }
        {
            ESI_Esc en, ev;
            esiDebug("ESI: esiControlCreate: name='%s', value='%s'", en(d.name.c_str()),
                     d.hasValue ? ev(d.value.c_str()) : "null");
        }
        ok = applyDirective(ctrl, d, &noStore);
    }
    if (!ok) {
        esiControlDestroy(ctrl);
        return nullptr;
    }
    // Decided after the loop, so no-store wins wherever it stands in the header. Without a cacheid
    // there are no rules, and the response is not cached either.
    ctrl->shouldCache = !noStore && ctrl->rules;
    if (ctrl->shouldCache)
        esiDebug("ESI: esiControlCreate: do cache it");
    else
        esiDebug("ESI: esiControlCreate: don't cache it");
    esiDebug("ESI: esiControlCreate: success");
    return ctrl;
}

}  // namespace

void esiControlDestroy(ESI_Control* ctrl)
{
    if (!ctrl) return;
    free(ctrl->rules);
    // This destroys each dependency reference, which leaves its group if attached. A control with
    // attached references may therefore be destroyed only by the cache under its lock; those of a
    // header that failed to parse were never attached.
    esiListDestroy(ctrl->dependencies);
    free(ctrl);
}

// Without a control the answer is 0, so the body of such a response is passed on as plain data.
ESI_boolean esiControlShouldParse(const ESI_Control* ctrl) { return ctrl ? ctrl->shouldParse : 0; }
ESI_boolean esiControlGetShouldCache(const ESI_Control* ctrl) { return ctrl ? ctrl->shouldCache : 0; }
void esiControlSetShouldCache(ESI_Control* ctrl, ESI_boolean value)
{
    if (ctrl) ctrl->shouldCache = value ? 1 : 0;
}
time_t esiControlGetCreateTime(const ESI_Control* ctrl) { return ctrl ? ctrl->createTime : 0; }
time_t esiControlGetExpireTime(const ESI_Control* ctrl) { return ctrl ? ctrl->expireTime : 0; }
// The string stays owned by the control and dies with it, as does the list returned below.
const char* esiControlGetRules(const ESI_Control* ctrl) { return ctrl ? ctrl->rules : nullptr; }
ESI_List* esiControlGetDependencies(const ESI_Control* ctrl) { return ctrl ? ctrl->dependencies : nullptr; }

void esiResponseEleDestroy(void* p)
{
    ESI_ResponseEle* ele = static_cast<ESI_ResponseEle*>(p);
    if (!ele) return;
    // Only an include element owns anything beyond itself; the bytes of a data element belong to
    // the body.
    if (ele->type == EsiIncludeEle) {
        esiUrlDestroy(ele->include.src);
        esiUrlDestroy(ele->include.alt);
    }
    free(ele);
}

namespace {

int markupScan(const char* body, int64_t len, ESI_boolean parse, ESI_List* eles, int64_t* size, ESI_boolean* hasInclude)
{
    if (len <= 0) return 0;
    if (!parse) return addData(body, len, eles, size) ? 0 : -1;
    const std::string_view s(body, static_cast<size_t>(len));
    constexpr size_t npos = std::string_view::npos;
    // start is where the data not yet emitted begins, and scan is where the search goes on. A
    // comment moves scan alone, so its text, and any tag inside it, goes out as ordinary data with
    // what surrounds it; a tag moves both.
    size_t start = 0;
    size_t scan = 0;
    // The next comment start at or after scan, remembered so that a body
    // with many tags is not searched to its end for each of them.
    size_t comment = s.find(kCommentStart);
    for (;;) {
        const size_t tag = s.find(kTagStart, scan);
        // With no tag left, the rest is data, and comments in it are not examined, not even for a
        // missing end.
        if (tag == npos) break;
        // The remembered position is stale once scan has passed it, as when a comment start lay
        // inside the tag just read.
        if (comment != npos && comment < scan) comment = s.find(kCommentStart, scan);
        if (comment != npos && comment < tag) {
            const size_t end = s.find(kCommentEnd, comment + kCommentStart.size());
            if (end == npos) {
                ESI_Esc e;
                esiError("ESI: esiResponseProcessBody: non-terminated HTML comment: %s",
                         e(std::string(s.substr(comment)).c_str()));
                return -1;
            }
            scan = end + kCommentEnd.size();
            continue;
        }
        const size_t close = s.find(kTagEnd, tag + kTagStart.size());
        if (close == npos) {
            ESI_Esc e;
            esiError("ESI: esiResponseProcessBody: no closing '/>': %s", e(std::string(s.substr(tag)).c_str()));
            return -1;
        }
        // For a body of ab<esi:include src="/x"/>cd, tag is 2 and close is 23: "ab" is added as
        // data, then the include, and start becomes 25, leaving "cd" for the end. Two adjacent
        // tags produce no empty element between them.
        if (tag > start && !addData(body + start, static_cast<int64_t>(tag - start), eles, size)) return -1;
        if (!addEsiTag(s.substr(tag, close - tag), eles, hasInclude)) return -1;
        start = scan = close + kTagEnd.size();
    }
    if (start < s.size() && !addData(body + start, static_cast<int64_t>(s.size() - start), eles, size)) return -1;
    return 0;
}

}  // namespace

int esiResponseProcessBody(ESI_Response* response)
{
    esiDebug("ESI: esiResponseProcessBody");
    if (!response) return -1;
    // A missing body is scanned with length 0, which adds no element and succeeds. Otherwise the
    // data elements point into this body, so it must outlive their use.
    const char* body = response->body ? esiChunkData(response->body) : "";
    const int64_t len = response->body ? response->body->len : 0;
    if (esiMarkupScan(body, len, esiControlShouldParse(response->ctrl), response->eles, &response->size,
                      &response->hasEsiInclude) != 0)
        return -1;
    esiDebug("ESI: esiResponseProcessBody: success");
    return 0;
}
