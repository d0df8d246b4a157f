// cv_uri: one URI pattern of a URI group with its session-affinity names.
#pragma once

struct DVPattern;

struct CVUri {
    char* name;            // owned
    char* affinityCookie;  // owned; default "JSESSIONID"
    int score;             // literal characters of the pattern
    int exactMatch;        // literal characters before the first '*'
    DVPattern* pattern;    // owned
    char* affinityURL;     // owned; default "jsessionid"
};

CVUri* uriCreate();
// Stores the name and compiles its pattern; 0 for an empty name or memory.
int uriSetName(CVUri* uri, const char* name);
int uriSetAffinityCookie(CVUri* uri, const char* name);
int uriSetAffinityURL(CVUri* uri, const char* name);
int uriSetScore(CVUri* uri, int score);
const char* uriGetName(const CVUri* uri);
const char* uriGetAffinityCookie(const CVUri* uri);
const char* uriGetAffinityURL(const CVUri* uri);
int uriGetScore(const CVUri* uri);
int uriGetExactMatch(const CVUri* uri);
DVPattern* uriGetPattern(const CVUri* uri);
int uriDestroy(CVUri* uri);
