// lib_pattern: wildcard patterns for virtual-host names and URIs.  A name
// is compiled once, when the configuration is read, into a list of literal
// segments; "*" matches any text (several in a row act as one) and a
// backslash makes the next character literal.  Matching allocates nothing
// in ordinary use and may run for every route of every request.
#pragma once

struct DVPattern {
    int wild;         // 1 when any text may precede the segment ("*" before it)
    char* text;       // literal text, stored in the segment's block; empty only in a final segment for a trailing "*"
    int textLength;   // length of text
    DVPattern* next;  // following segment, or null
};

// Compiles text and adds to the caller's counters: *score gets the number
// of literal characters (escaped ones included), *exactMatch the number of
// unescaped literal characters before the first "*".  Either counter may be
// null.  Null for a null or empty text or when memory runs out (the
// counters are then left unchanged).
DVPattern* patternCreate(const char* text, int* score, int* exactMatch);

// text when all of it matches the pattern (case-sensitive), else null (also
// for a null pattern or text).
const char* patternMatch(const DVPattern* pattern, const char* text);
// The same, comparing ASCII letters ignoring case (host names).
const char* patternCaseMatch(const DVPattern* pattern, const char* text);

// Frees every segment; returns 1 (also for null).
int patternDestroy(DVPattern* pattern);
