// lib_htheader: HTTP header pairs and value helpers.
#include "lib_htheader.h"

#include <cstring>
#include <strings.h>

#include "cv_log.h"

namespace {

// A pool copy of len bytes of text and a terminator; null on no memory.
char* poolCopy(DVMemPool* pool, const char* text, size_t len)
{
    // The pool takes a 32-bit signed size, so len + 1 must not exceed INT32_MAX.
    if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
    char* copy = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(len + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// Folds only A to Z, independent of locale; other bytes must match exactly, so '[' and '{' differ
// although they are 32 apart like a letter pair. Both texts must hold at least len bytes.
bool sameLettersIgnoringCase(const char* a, const char* b, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca == cb) continue;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
        if (ca != cb) return false;
    }
    return true;
}

}  // namespace

uint64_t htheaderNameKey(const char* name) { return htheaderNameKey(name, strlen(name)); }

int htheaderNameMatches(const HTHeader* header, const char* name, uint64_t key)
{
    if (header == nullptr || header->name == nullptr || name == nullptr) return 0;
    // A header filled in by other means carries key 0, so its key is worked out for this
    // comparison. It is not stored, as the header is const.
    const uint64_t have = header->nameKey != 0 ? header->nameKey : htheaderNameKey(header->name);
    if (have != key) return 0;
    // Equal keys mean equal lengths; the terminators check that for names
    // too long for the key's length field.
    const size_t len = static_cast<size_t>((key >> 32) & 0x7fffffffu);
    return sameLettersIgnoringCase(header->name, name, len) && header->name[len] == '\0' && name[len] == '\0' ? 1 : 0;
}

HTHeader* htheaderCreateKeyed(const char* name, size_t nameLen, uint64_t key, const char* value, DVMemPool* pool)
{
    return htheaderCreateKeyedLen(name, nameLen, key, value, value != nullptr ? strlen(value) : 0, pool);
}

// The key is stored as given, so it must be htheaderNameKey of the same name and length, or later
// lookups will miss this header. The texts need no terminator of their own, since the lengths
// decide what is copied.
HTHeader* htheaderCreateKeyedLen(const char* name, size_t nameLen, uint64_t key, const char* value, size_t valueLen,
                                 DVMemPool* pool)
{
    // The record and both texts in one piece of the pool: the texts follow
    // the record, each with its terminator.
    const size_t nameBytes = name != nullptr ? nameLen + 1 : 0;
    // A null text takes no bytes, while an empty one takes its terminator, so the two stay
    // distinct in the header. For Host and a value of three characters the texts take 5 + 4 bytes
    // after the record.
    const size_t valueBytes = value != nullptr ? valueLen + 1 : 0;
    const size_t total = sizeof(HTHeader) + nameBytes + valueBytes;
    if (nameLen >= static_cast<size_t>(INT32_MAX) || valueLen >= static_cast<size_t>(INT32_MAX) ||
        total > static_cast<size_t>(INT32_MAX))
        return nullptr;
    unsigned char* mem = static_cast<unsigned char*>(mpoolAlloc(pool, static_cast<int32_t>(total)));
    if (mem == nullptr) return nullptr;
    HTHeader* header = reinterpret_cast<HTHeader*>(mem);
    char* text = reinterpret_cast<char*>(mem + sizeof(HTHeader));
    header->name = nullptr;
    header->value = nullptr;
    // No constructor runs on pool memory, so the fields are set by hand. Key 0 stays in place when
    // there is no name.
    header->nameKey = 0;
    if (name != nullptr) {
        htheaderCopyText(text, name, nameLen);
        text[nameLen] = '\0';
        header->name = text;
        header->nameKey = key;
        text += nameBytes;
    }
    if (value != nullptr) {
        htheaderCopyText(text, value, valueLen);
        text[valueLen] = '\0';
        header->value = text;
    }
    return header;
}

HTHeader* htheaderCreate(const char* name, const char* value, DVMemPool* pool)
{
    const size_t len = name != nullptr ? strlen(name) : 0;
    return htheaderCreateKeyed(name, len, name != nullptr ? htheaderNameKey(name, len) : 0, value, pool);
}

const char* htheaderGetName(const HTHeader* header) { return header ? header->name : nullptr; }
const char* htheaderGetValue(const HTHeader* header) { return header ? header->value : nullptr; }

// The name and its key must change together: htheaderNameIs rejects on a differing key before it
// looks at the text, so a stale key would hide the new name. When the copy fails, both keep their
// old values.
int htheaderSetName(HTHeader* header, const char* name, DVMemPool* pool)
{
    if (header == nullptr || name == nullptr) return 0;
    const size_t len = strlen(name);
    char* copy = poolCopy(pool, name, len);
    if (copy == nullptr) return 0;
    header->name = copy;
    header->nameKey = htheaderNameKey(copy, len);
    return 1;
}

int htheaderSetValue(HTHeader* header, const char* value, DVMemPool* pool)
{
    if (header == nullptr || value == nullptr) return 0;
    char* copy = mpoolStrdup(pool, value);
    if (copy == nullptr) return 0;
    header->value = copy;
    return 1;
}

// The whole value must be one number: in "12, 34" the digits stop at the comma, which is neither
// blank nor the end, so the result is 0. Line ends are accepted after the digits but not before
// them.
int htheaderParseContentLength(const char* value, int64_t* out)
{
    if (value == nullptr) return 0;
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return 0;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        // Tests before multiplying, so n * 10 + d cannot overflow. With n at 922337203685477580, a
        // digit 7 gives exactly INT64_MAX and passes, while for 8 the bound drops to
        // 922337203685477579 and the value is refused.
        if (n > (INT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != '\0') return 0;
    if (out != nullptr) *out = n;
    return 1;
}

// The outputs are cleared first, so a field that is not found reads as 0, null or empty text. The
// reason is not copied: it points into line, runs to the end of it including any line end, and is
// valid only as long as line is. Each of proto, code and reason may be null.
int htheaderParseStatusLine(const char* line, char* proto, size_t protoSize, int* code, const char** reason)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    if (code != nullptr) *code = 0;
    if (reason != nullptr) *reason = nullptr;
    if (proto != nullptr && protoSize > 0) proto[0] = '\0';
    if (line == nullptr) return -1;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The usual line, "HTTP/1.1", one blank and three digits ending in a
    // blank or the line's end, read without a walk over every character.
    if (strncmp(line, "HTTP/1.1 ", 9) == 0 && isDigit(line[9]) && isDigit(line[10]) && isDigit(line[11]) &&
        (line[12] == '\0' || isSpace(line[12])) && (proto == nullptr || protoSize > 8)) {
        // Nine bytes include the terminator, which is why this path needs protoSize above 8; a
        // smaller buffer goes to the general path, which cuts the text.
        if (proto != nullptr) memcpy(proto, "HTTP/1.1", 9);
        if (code != nullptr) *code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        const char* p = line + 12;
        while (isSpace(*p)) ++p;
        if (*p == '\0') return 2;
        if (reason != nullptr) *reason = p;
        return 3;
    }
    const char* p = line;
    while (isSpace(*p)) ++p;
    if (*p == '\0') return -1;
    const char* start = p;
    while (*p != '\0' && !isSpace(*p)) ++p;
    if (proto != nullptr && protoSize > 0) {
        size_t n = static_cast<size_t>(p - start);
        if (n > protoSize - 1) n = protoSize - 1;
        memcpy(proto, start, n);
        proto[n] = '\0';
    }
    while (isSpace(*p)) ++p;
    int value = 0;
    int digits = 0;
    // Reads up to four digits so that an overlong code is noticed: 2000 gives digits == 4 and is
    // refused below, where stopping at three would leave a 0 to be judged as the next character.
    while (*p >= '0' && *p <= '9' && digits < 4) {
        value = value * 10 + (*p - '0');
        ++digits;
        ++p;
    }
    // Without a usable code only the protocol counts as found, and *code keeps the 0 set at the
    // start. A code must end at a blank or the line's end, so 20x is refused.
    if (digits == 0 || digits > 3 || (*p != '\0' && !isSpace(*p))) return 1;
    if (code != nullptr) *code = value;
    while (isSpace(*p)) ++p;
    if (*p == '\0') return 2;
    if (reason != nullptr) *reason = p;
    return 3;
}

namespace {

// Case-insensitive comparison of name, without surrounding blanks, to word.
bool nameIs(const char* name, const char* word)
{
    while (*name == ' ' || *name == '\t') ++name;
    size_t n = strlen(name);
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
    // The lengths must agree first, because strncasecmp over n characters alone would also accept
    // a mere beginning of the word, such as Cook for Cookie.
    return n == strlen(word) && strncasecmp(name, word, n) == 0;
}

}  // namespace

// Blanks around the name are ignored, so a sensitive name with a trailing blank is still masked in
// log lines.
int htheaderIsSensitive(const char* name)
{
    if (name == nullptr) return 0;
    return nameIs(name, "Authorization") || nameIs(name, "Proxy-Authorization") || nameIs(name, "Cookie") ||
        nameIs(name, "Set-Cookie");
}

const char* htheaderLogValue(const char* name, const char* value, char* buf, size_t size)
{
    // The mask is a constant string and buf is left untouched, so callers must use the returned
    // pointer and not read buf. A null name is not sensitive, and its value is shown escaped.
    if (htheaderIsSensitive(name)) return HT_MASKED_VALUE;
    return logEscape(buf, size, value);
}
