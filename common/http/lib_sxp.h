// lib_sxp: the small XML reader of the configuration file.  It recognises
// start tags with attributes, end tags, empty elements, comments and
// processing instructions, and calls a start-element and an end-element
// callback in document order.  No tree is kept, character data between
// tags is refused, entities are not expanded.
//
// Callback contract:
//   - `name` is the reader's own copy, valid only during the call.
//   - `attributes` is a CVList of NVPair* (destroy function nvpairDestroy)
//     in the REVERSE of their order in the tag (the last attribute written
//     comes first), or null when the tag has none.  The reader destroys it
//     as soon as the callback returns: copy what you keep.
//   - return 1 to go on, 0 to stop the parse (sxpParse then returns 0).
// An empty element (<X .../>) gives one start and one end call.
#pragma once
#include <cstdio>

#include "cv_list.h"
#include "lib_filelex.h"

// Largest token the reader accepts (its token buffer holds one more byte).
#define SXP_MAX_TOKEN_LENGTH 4095

typedef int (*SXPStartElementFunc)(const char* name, CVList* attributes, void* cbArg);
typedef int (*SXPEndElementFunc)(const char* name, void* cbArg);

struct SXParser {
    char* parseFilename;  // owned copy
    FILE* parseFile;      // opened for reading in text mode
    SXLex* lex;
    SXPStartElementFunc startElement;
    SXPEndElementFunc endElement;
    void* cbArg;  // handed to both callbacks unchanged
    // The first failure of sxpParse in plain words (without the tag, the
    // line and the file name) and the line it was found on; empty and 0
    // while the parse has not failed.
    char errorText[512];
    int errorLine;
};

// The first failure of the parse ("" when none) and its line (0).
const char* sxpGetErrorText(const SXParser* parser);
int sxpGetErrorLine(const SXParser* parser);

// Copies the name, opens the file and creates its lexer.  Null (after the
// error "lib_sxp: sxpCreate: Can't open '%s', OS Err: %d") when the file
// cannot be opened, null when memory runs out.
SXParser* sxpCreate(const char* filename);

// Store the callbacks and their argument; return 1 (0 for a null parser).
// Call them before sxpParse.  A callback left unset accepts every element.
int sxpSetStartFunc(SXParser* parser, SXPStartElementFunc func);
int sxpSetEndFunc(SXParser* parser, SXPEndElementFunc func);
int sxpSetCallbackArg(SXParser* parser, void* arg);

// Reads the document: 1 when the root element was closed, 0 on the first
// error (logged at error level with the line number and the file name).
// What the callbacks built so far is left to the caller.
int sxpParse(SXParser* parser);

const char* sxpGetFilename(const SXParser* parser);
int sxpGetLineNumber(const SXParser* parser);
SXLex* sxpGetLexer(const SXParser* parser);

// Frees the name, closes the file, destroys the lexer and the object; 1.
int sxpDestroy(SXParser* parser);
