// cv_config_parser_listing: after a successful parse the file is written
// to the debug log line by line ("Config: %s"), with every secret masked:
// the value of any attribute whose name contains "password" (such as
// SSLPKCSpassword) and the Value of any Property whose Name contains
// "password" (such as the Password of a key store).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cv_config_parser_internal.h"
#include "cv_log.h"

namespace cvparser {

namespace {

const char kMask[] = "*****";
const size_t kMaskLength = sizeof kMask - 1;
// Longest piece of a line written at once.
const size_t kListingPiece = 1023;
// Files larger than this are not listed (a configuration is far smaller).
const long kListingMaxBytes = 64L * 1024 * 1024;

bool containsPassword(const char* text, size_t length)
{
    static const char word[] = "password";
    const size_t wordLength = sizeof word - 1;
    for (size_t i = 0; i + wordLength <= length; i++)
        if (strncasecmp(text + i, word, wordLength) == 0) return true;
    return false;
}

bool isNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
}

struct Span {
    size_t begin;
    size_t end;  // one past the last byte
};

struct Attribute {
    Span name;
    Span value;
};

struct SpanList {
    Span* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;

    void add(Span s)
    {
        if (failed) return;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 16;
            Span* p = static_cast<Span*>(realloc(items, grown * sizeof(Span)));
            if (p == nullptr) {
                failed = true;
                return;
            }
            items = p;
            capacity = grown;
        }
        items[count++] = s;
    }
    ~SpanList() { free(items); }
};

// Scans the tag that starts at text[pos] == '<' and records the value
// spans to mask.  Returns the position after the tag.
size_t scanTag(const char* text, size_t length, size_t pos, SpanList& masks)
{
    size_t i = pos + 1;
    // Comment and declaration openers are stepped over so that tags
    // written inside a comment are masked as well.
    if (i < length && (text[i] == '!' || text[i] == '?')) return i;
    while (i < length && isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i < length && text[i] == '/') return i + 1;
    size_t elementBegin = i;
    while (i < length && isNameChar(text[i])) i++;
    Span element {elementBegin, i};

    Attribute attrs[64];
    size_t nattrs = 0;
    bool propertyNameIsSecret = false;
    while (i < length && text[i] != '>' && text[i] != '<') {
        if (!isNameChar(text[i])) {
            i++;
            continue;
        }
        size_t nameBegin = i;
        while (i < length && isNameChar(text[i])) i++;
        Span name {nameBegin, i};
        size_t j = i;
        while (j < length && isspace(static_cast<unsigned char>(text[j]))) j++;
        if (j >= length || text[j] != '=') continue;
        j++;
        while (j < length && isspace(static_cast<unsigned char>(text[j]))) j++;
        Span value;
        if (j < length && text[j] == '"') {
            size_t close = j + 1;
            while (close < length && text[close] != '"') close++;
            value = Span {j + 1, close};
            i = close < length ? close + 1 : close;
        } else {
            size_t end = j;
            while (end < length && !isspace(static_cast<unsigned char>(text[end])) && text[end] != '>' &&
                   text[end] != '/' && text[end] != '<')
                end++;
            // A value that is not a name token (such as "/x") is a syntax
            // error for the reader; whatever follows is masked with it.
            if (end == j && j < length && text[j] == '/') end = j + 1;
            value = Span {j, end};
            i = end;
        }
        if (containsPassword(text + name.begin, name.end - name.begin)) masks.add(value);
        if (element.end - element.begin == 8 && strncasecmp(text + element.begin, "Property", 8) == 0 &&
            name.end - name.begin == 4 && strncasecmp(text + name.begin, "Name", 4) == 0 &&
            containsPassword(text + value.begin, value.end - value.begin))
            propertyNameIsSecret = true;
        if (nattrs < sizeof attrs / sizeof attrs[0])
            attrs[nattrs++] = Attribute {name, value};
        else
            masks.add(value);  // more attributes than remembered: mask to be safe
    }
    if (propertyNameIsSecret) {
        for (size_t k = 0; k < nattrs; k++) {
            const Span& n = attrs[k].name;
            if (n.end - n.begin == 5 && strncasecmp(text + n.begin, "Value", 5) == 0) masks.add(attrs[k].value);
        }
    }
    return i;
}

int compareSpans(const void* a, const void* b)
{
    const Span* x = static_cast<const Span*>(a);
    const Span* y = static_cast<const Span*>(b);
    return x->begin < y->begin ? -1 : (x->begin > y->begin ? 1 : 0);
}

void logLine(const char* line, size_t length)
{
    char piece[kListingPiece + 1];
    do {
        size_t n = length < kListingPiece ? length : kListingPiece;
        memcpy(piece, line, n);
        piece[n] = '\0';
        logDebug(cvLog, "Config: %s", piece);
        line += n;
        length -= n;
    } while (length > 0);
}

}  // namespace

char* maskConfigSecrets(const char* text, size_t length, size_t* maskedLength)
{
    SpanList masks;
    size_t i = 0;
    while (i < length) {
        if (text[i] == '<')
            i = scanTag(text, length, i, masks);
        else
            i++;
    }
    if (masks.failed) return nullptr;
    if (masks.count > 1) qsort(masks.items, masks.count, sizeof(Span), compareSpans);

    char* out = static_cast<char*>(malloc(length + masks.count * kMaskLength + 1));
    if (out == nullptr) return nullptr;
    size_t o = 0, pos = 0;
    for (size_t k = 0; k < masks.count; k++) {
        const Span& s = masks.items[k];
        if (s.begin < pos) continue;  // overlaps one already masked
        memcpy(out + o, text + pos, s.begin - pos);
        o += s.begin - pos;
        memcpy(out + o, kMask, kMaskLength);
        o += kMaskLength;
        pos = s.end;
    }
    memcpy(out + o, text + pos, length - pos);
    o += length - pos;
    out[o] = '\0';
    if (maskedLength != nullptr) *maskedLength = o;
    return out;
}

void logConfigListing(const char* filename)
{
    if (filename == nullptr) return;
    FILE* f = fopen(filename, "r");
    if (f == nullptr) return;
    char* text = nullptr;
    size_t length = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        if (size >= 0 && size <= kListingMaxBytes && fseek(f, 0, SEEK_SET) == 0) {
            text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
            if (text != nullptr) length = fread(text, 1, static_cast<size_t>(size), f);
        }
    }
    fclose(f);
    if (text == nullptr) return;

    size_t maskedLength = 0;
    char* masked = maskConfigSecrets(text, length, &maskedLength);
    free(text);
    if (masked == nullptr) return;  // never list the file unmasked

    size_t start = 0;
    for (size_t i = 0; i <= maskedLength; i++) {
        if (i < maskedLength && masked[i] != '\n' && masked[i] != '\r') continue;
        if (i == maskedLength && start == i) break;  // no empty line after a final line end
        logLine(masked + start, i - start);
        if (i + 1 < maskedLength && masked[i] == '\r' && masked[i + 1] == '\n') i++;
        start = i + 1;
    }
    free(masked);
}

}  // namespace cvparser
