// lib_filelex: the file lexer under the configuration reader.  It cuts an
// open file into tokens, one byte at a time:
//   - the seven one-character tokens  < = / ! - > ?
//   - names: an ASCII letter, digit or ':' followed by letters, digits,
//     '.', ':' and '_'
//   - quoted strings: the bytes between two double quotes (no escapes;
//     line feeds inside are kept and counted)
// Blanks, tabs and carriage returns separate tokens; line feeds are
// counted; every other byte outside a quoted string is skipped.
#pragma once
#include <cstdio>

// Error code set when a name or quoted string is longer than allowed.
#define SX_LEX_ERR_TOKEN_TOO_LONG 1

struct SXLex {
    FILE* inputFile;    // not owned: the caller opens and closes it
    int lineNumber;     // starts at 1, +1 per line feed consumed
    int errorNumber;    // 0 until an error
    char* errorString;  // owned copy of the last error text, or null
};

// A lexer over an open file: line 1, no error.  Null when memory runs out
// (or for a null file).
SXLex* lexCreate(FILE* file);

// Reads the next token into `token`, which must hold maxTokenLength + 1
// bytes, and returns `token`.  Returns null at the end of the input (end of
// file or a zero byte, also inside a quoted string) and when a name or a
// quoted string would exceed maxTokenLength characters (error
// SX_LEX_ERR_TOKEN_TOO_LONG, error string "token exceeded maximum token
// length").
char* lexFile(SXLex* lex, char* token, int maxTokenLength);

int lexGetLineNumber(const SXLex* lex);
int lexGetError(const SXLex* lex);
int lexSetError(SXLex* lex, int code);
const char* lexGetErrorString(const SXLex* lex);
// Replaces the stored copy; 0 when the copy fails (the old text is kept).
int lexSetErrorString(SXLex* lex, const char* text);
// Frees the error string and the object; the file is not closed.
int lexDestroy(SXLex* lex);
