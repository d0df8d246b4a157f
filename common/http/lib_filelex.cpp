// lib_filelex: the file lexer under the configuration reader.
#include "lib_filelex.h"

#include <cstdlib>
#include <cstring>

namespace {

// Digits and ':' may open a name, so a number such as 8080 comes out as an ordinary name token;
// there is no numeric token kind.
bool isNameStart(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
}

// '.' and '_' continue a name but cannot open one. '-' is in neither set, so a-b is read as three
// tokens: a, -, b.
bool isNameChar(int c) { return isNameStart(c) || c == '.' || c == '_'; }

bool isSingleCharToken(int c)
{
    return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

// Ends the cut token and records the error. Callers pass len no greater than maxTokenLength, so
// the terminator still fits a buffer of maxTokenLength + 1 bytes.
char* tokenTooLong(SXLex* lex, char* token, int len)
{
    token[len] = '\0';
    lexSetError(lex, SX_LEX_ERR_TOKEN_TOO_LONG);
    lexSetErrorString(lex, "token exceeded maximum token length");
    return nullptr;
}

}  // namespace

SXLex* lexCreate(FILE* file)
{
    if (!file) return nullptr;
    SXLex* lex = static_cast<SXLex*>(calloc(1, sizeof(SXLex)));
    if (!lex) return nullptr;
    lex->inputFile = file;
    lex->lineNumber = 1;
    lex->errorNumber = 0;
    lex->errorString = nullptr;
    return lex;
}

// Null means either the end of input or an error, and lexGetError tells them apart. The error
// number is not reset here, so it stays set across later calls.
char* lexFile(SXLex* lex, char* token, int maxTokenLength)
{
    if (!lex || !token || maxTokenLength < 0) return nullptr;
    FILE* f = lex->inputFile;
    token[0] = '\0';
    for (;;) {
        int c = getc(f);
        if (c == EOF || c == '\0') return nullptr;
        if (c == '\n') {
            lex->lineNumber++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;

        // The quotes themselves are dropped. An empty pair of quotes returns a non-null token with
        // no text, so callers must test the pointer and not the first character.
        if (c == '"') {
            int len = 0;
            for (;;) {
                c = getc(f);
                // A zero byte ends the input here too: a value must not be
                // cut short silently.
                if (c == EOF || c == '\0') {
                    token[len] = '\0';
                    return nullptr;
                }
                if (c == '"') break;
                if (c == '\n') lex->lineNumber++;
                // Checked before the store: with a limit of 3, abc fits because the closing quote
                // leaves the loop first, while a fourth character is refused.
                if (len >= maxTokenLength) return tokenTooLong(lex, token, len);
                token[len++] = static_cast<char>(c);
            }
            token[len] = '\0';
            return token;
        }

        if (isSingleCharToken(c)) {
            token[0] = static_cast<char>(c);
            token[1] = '\0';
            return token;
        }

        if (isNameStart(c)) {
            int len = 0;
            do {
                if (len >= maxTokenLength) return tokenTooLong(lex, token, len);
                token[len++] = static_cast<char>(c);
                c = getc(f);
            } while (c != EOF && isNameChar(c));
            // The byte that ended the name belongs to the next call: without this, the '>' right
            // after a name would be lost, and a line feed would go uncounted.
            if (c != EOF) ungetc(c, f);
            token[len] = '\0';
            return token;
        }
        // Anything else outside a quoted string is skipped.
    }
}

int lexGetLineNumber(const SXLex* lex) { return lex ? lex->lineNumber : 0; }

int lexGetError(const SXLex* lex) { return lex ? lex->errorNumber : 0; }

int lexSetError(SXLex* lex, int code)
{
    if (!lex) return 0;
    lex->errorNumber = code;
    return 1;
}

const char* lexGetErrorString(const SXLex* lex) { return lex ? lex->errorString : nullptr; }

int lexSetErrorString(SXLex* lex, const char* text)
{
    if (!lex) return 0;
    char* copy = nullptr;
    if (text) {
        // Copied before the old text is freed, so a failed copy keeps the old one and passing the
        // stored string itself also works.
        copy = strdup(text);
        if (!copy) return 0;
    }
    free(lex->errorString);
    lex->errorString = copy;
    return 1;
}

int lexDestroy(SXLex* lex)
{
    if (!lex) return 0;
    free(lex->errorString);
    free(lex);
    return 1;
}
