// lib_sxp: the small XML reader of the configuration file (a state
// machine over the tokens of lib_filelex).
#include "lib_sxp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cv_log.h"
#include "lib_nvpair.h"

namespace {

// Reads a configuration file token by token and reports its elements to the caller through
// callbacks, checking the nesting of tags on the way. A caller creates the parser, sets the
// callbacks and their argument, runs the parse and destroys the parser. The parse loop takes one
// token a turn from the lexer and lets the current state decide what it may be; names, attributes
// and the stack of open elements live in one local object that frees them on any return. Failures
// pass through the fail helpers, which log each one and keep the first in the parser for the error
// getters.
int destroyPair(void* p) { return nvpairDestroy(static_cast<NVPair*>(p)); }

// Destroy function for the stack of element names: the names come from strdup, so free is the
// matching release.
int destroyName(void* p)
{
    free(p);
    return 1;
}

// Parser states.
enum {
    SXP_OUTSIDE = 1,        // outside markup
    SXP_AFTER_LT = 2,       // after "<"
    SXP_END_TAG = 3,        // after "</" or the "/" that ends a start tag
    SXP_START_TAG = 4,      // inside a start tag
    SXP_ATTR_NAME = 5,      // after an attribute name
    SXP_ATTR_VALUE = 6,     // after "="
    SXP_END_NAME = 7,       // after the name in an end tag
    SXP_COMMENT_DASH1 = 8,  // after "<!"
    SXP_COMMENT_DASH2 = 9,  // after "<!-"
    SXP_COMMENT = 10,       // comment text
    SXP_COMMENT_END1 = 11,  // one dash in a comment
    SXP_COMMENT_END2 = 12,  // two dashes in a comment
    SXP_PI = 13,            // processing instruction
    SXP_PI_END = 14         // after "?" in an instruction
};

// The working state of one parse; whatever is left is freed on return.
struct ParseWork {
    char* current = nullptr;  // name of the current element (owned)
    CVList* stack = nullptr;  // names of the enclosing elements (owned)
    CVList* attrs = nullptr;  // attribute list under construction
    NVPair* pair = nullptr;   // pair under construction, not yet in attrs

    ParseWork() = default;
    // Copying is forbidden because two copies would free the same name, lists and pair.
    ParseWork(const ParseWork&) = delete;
    ParseWork& operator=(const ParseWork&) = delete;
    ~ParseWork()
    {
        free(current);
        if (stack) listDestroy(stack);
        if (attrs) listDestroy(attrs);
        // Non-null only when the parse stopped between an attribute's name and the moment its pair
        // entered the list; a pair already in attrs is freed with that list.
        if (pair) nvpairDestroy(pair);
    }

    // Closes the current element and makes its parent current.
    void popElement()
    {
        free(current);
        // The name popped from the stack is owned by current again. Current is null once no
        // element is open, and the end-tag states test for that.
        current = stack ? static_cast<char*>(listPop(stack)) : nullptr;
    }

    void dropAttributes()
    {
        if (attrs) listDestroy(attrs);
        // The null makes the next start tag begin without a list, so that a tag with no attributes
        // hands null to the callback.
        attrs = nullptr;
    }
};

// Keeps the first failure for sxpGetErrorText: the log line without its
// "lib_sxp: sxpParse: " tag and its ". line N of FILE" end.
void keepError(SXParser* p, const char* line)
{
    // A later failure must not replace the first, which is the one that explains why the parse
    // stopped.
    if (p->errorText[0] != '\0') return;
    static const char kTag[] = "lib_sxp: sxpParse: ";
    if (strncmp(line, kTag, sizeof kTag - 1) == 0) line += sizeof kTag - 1;
    snprintf(p->errorText, sizeof p->errorText, "%s", line);
    char* end = nullptr;
    for (char* at = strstr(p->errorText, ". line "); at; at = strstr(at + 1, ". line ")) end = at;
    if (end) *end = '\0';
    p->errorLine = lexGetLineNumber(p->lex);
}

// Error helpers: the token (outside text) is escaped for the log line.
void failToken(SXParser* p, const char* fmt, const char* token)
{
    char tok[CV_LOG_ESCAPE_MAX];
    char name[1024];
    logEscape(tok, sizeof tok, token);
    logEscape(name, sizeof name, p->parseFilename);
    // Sized for the longest escaped token plus the file name of up to 1023 characters and the
    // fixed words of the message.
    char line[CV_LOG_ESCAPE_MAX + 2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof line, fmt, tok, lexGetLineNumber(p->lex), name);
#pragma GCC diagnostic pop
    // The error is kept before the log level is tested, so sxpGetErrorText works even when error
    // logging is off.
    keepError(p, line);
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", line);
}

void failName(SXParser* p, const char* fmt, const char* element) { failToken(p, fmt, element); }

// Separate from failToken because this message carries two outside texts, the name of the open
// element and the token found; the line buffer is larger by the room for that name.
void failExpectedEnd(SXParser* p, const char* element, const char* token)
{
    char tok[CV_LOG_ESCAPE_MAX];
    char elem[1024];
    char name[1024];
    logEscape(tok, sizeof tok, token);
    logEscape(elem, sizeof elem, element);
    logEscape(name, sizeof name, p->parseFilename);
    char line[CV_LOG_ESCAPE_MAX + 3072];
    snprintf(line, sizeof line, "lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s", elem, tok,
             lexGetLineNumber(p->lex), name);
    keepError(p, line);
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", line);
}

// For failures with no token to show. The format takes an int and a string: line number, then file
// name.
void failPlain(SXParser* p, const char* fmt)
{
    char name[1024];
    logEscape(name, sizeof name, p->parseFilename);
    char line[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof line, fmt, lexGetLineNumber(p->lex), name);
#pragma GCC diagnostic pop
    keepError(p, line);
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "%s", line);
}

}  // namespace

SXParser* sxpCreate(const char* filename)
{
    if (!filename) return nullptr;
    // The zeroed memory is what makes both callbacks unset, errorText empty and errorLine 0 at the
    // start.
    SXParser* p = static_cast<SXParser*>(calloc(1, sizeof(SXParser)));
    if (!p) return nullptr;
    p->parseFilename = strdup(filename);
    if (!p->parseFilename) {
        free(p);
        return nullptr;
    }
    p->parseFile = fopen(filename, "r");
    if (!p->parseFile) {
        // Saved at once, because the logging calls that follow may change errno.
        int err = errno;
        if (CV_LOG_ON(CV_LOG_ERROR)) {
            char name[1024];
            logEscape(name, sizeof name, filename);
            logError(cvLog, "lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", name, err);
        }
        free(p->parseFilename);
        free(p);
        return nullptr;
    }
    p->lex = lexCreate(p->parseFile);
    if (!p->lex) {
        // From here each failure undoes the earlier steps by hand: file, name copy, then the
        // object.
        fclose(p->parseFile);
        free(p->parseFilename);
        free(p);
        return nullptr;
    }
    return p;
}

int sxpSetStartFunc(SXParser* parser, SXPStartElementFunc func)
{
    if (!parser) return 0;
    parser->startElement = func;
    return 1;
}

int sxpSetEndFunc(SXParser* parser, SXPEndElementFunc func)
{
    if (!parser) return 0;
    parser->endElement = func;
    return 1;
}

int sxpSetCallbackArg(SXParser* parser, void* arg)
{
    if (!parser) return 0;
    parser->cbArg = arg;
    return 1;
}

// Given the tokens < a > < b / > < / a >, the calls are start a, start b, end b, end a. While b is
// open, a waits on the stack; after end b it is current again. The last > then finds no current
// element and the parse returns 1.
int sxpParse(SXParser* parser)
{
    if (!parser || !parser->lex) return 0;
    char token[SXP_MAX_TOKEN_LENGTH + 1];
    ParseWork w;
    int state = SXP_OUTSIDE;

    // Runs when the start tag is complete, at ">" or "/". An unset callback counts as success.
    auto callStart = [&]() -> bool {
        int ok = parser->startElement ? parser->startElement(w.current, w.attrs, parser->cbArg) : 1;
        // The list is released before the result is looked at, so it goes away on refusal too.
        w.dropAttributes();
        if (!ok) {
            failName(parser, "lib_sxp: sxpParse: Start element returned FALSE for %s. line %d of %s", w.current);
            return false;
        }
        return true;
    };
    // The name is popped only after the callback has accepted it, because the callback and the
    // error message both still read it.
    auto callEnd = [&]() -> bool {
        int ok = parser->endElement ? parser->endElement(w.current, parser->cbArg) : 1;
        if (!ok) {
            failName(parser, "lib_sxp: sxpParse: End element returned FALSE for %s. line %d of %s", w.current);
            return false;
        }
        w.popElement();
        return true;
    };
    auto outOfMemory = [&]() {
        failPlain(parser, "lib_sxp: sxpParse: Out of memory. line %d of %s");
        return 0;
    };

    for (;;) {
        // The limit passed is one less than the buffer size, which leaves a byte for the
        // terminator.
        const char* tok = lexFile(parser->lex, token, SXP_MAX_TOKEN_LENGTH);
        if (!tok) {
            failPlain(parser, "lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s");
            return 0;
        }
        switch (state) {
        case SXP_OUTSIDE:
            if (strcmp(tok, "<") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s", tok);
                return 0;
            }
            state = SXP_AFTER_LT;
            break;

        case SXP_AFTER_LT:
            if (strcmp(tok, "!") == 0) {
                state = SXP_COMMENT_DASH1;
            } else if (strcmp(tok, "?") == 0) {
                state = SXP_PI;
            } else if (strcmp(tok, "/") == 0) {
                state = SXP_END_TAG;
            } else {
                char* name = strdup(tok);
                if (!name) return outOfMemory();
                // An element opened inside another: the parent's name moves to the stack before
                // the new name becomes current. The root has no parent, so the stack is not
                // created until the first nested element.
                if (w.current) {
                    if (!w.stack) {
                        w.stack = listCreate();
                        if (!w.stack) {
                            free(name);
                            return outOfMemory();
                        }
                        // Without this the names still on the stack after an early return would
                        // leak.
                        listSetDestroyFunc(w.stack, destroyName);
                    }
                    if (!listPush(w.stack, w.current)) {
                        // The failed push leaves the old name in w.current, which still owns it;
                        // only the new name has to be freed here.
                        free(name);
                        return outOfMemory();
                    }
                }
                w.current = name;
                state = SXP_START_TAG;
            }
            break;

        case SXP_END_TAG:
            if (!w.current) {
                // An end tag while no element is open: there is nothing to
                // close and no name to hand to the callback.
                failToken(parser, "lib_sxp: sxpParse: End tag with no open element; got '%s'. line %d of %s", tok);
                return 0;
            }
            // Reached by the ">" of an empty element such as <b/>, whose name is already known, so
            // the element closes without a name.
            if (strcmp(tok, ">") == 0) {
                if (!callEnd()) return 0;
                // The ">" has been consumed already, so the end-name state is skipped.
                state = SXP_OUTSIDE;
            } else if (strcasecmp(tok, w.current) == 0) {
                if (!callEnd()) return 0;
                state = SXP_END_NAME;
            } else {
                failExpectedEnd(parser, w.current, tok);
                return 0;
            }
            break;

        case SXP_START_TAG:
            if (strcmp(tok, "/") == 0) {
                if (!callStart()) return 0;
                state = SXP_END_TAG;
            } else if (strcmp(tok, ">") == 0) {
                if (!callStart()) return 0;
                state = SXP_OUTSIDE;
            } else {
                // The list is made at the first attribute and then shared by the rest of the tag.
                if (!w.attrs) {
                    w.attrs = listCreate();
                    if (!w.attrs) return outOfMemory();
                    listSetDestroyFunc(w.attrs, destroyPair);
                }
                w.pair = nvpairCreate();
                // The pair sits in w.pair before it is named, so it is freed if naming it fails.
                if (!w.pair || !nvpairSetName(w.pair, tok)) return outOfMemory();
                state = SXP_ATTR_NAME;
            }
            break;

        case SXP_ATTR_NAME:
            if (strcmp(tok, "=") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s", tok);
                return 0;
            }
            state = SXP_ATTR_VALUE;
            break;

        case SXP_ATTR_VALUE:
            // Adding at the head is what reverses the order: a tag with x then y gives the
            // callback y first.
            if (!nvpairSetValue(w.pair, tok) || !listAddToHead(w.attrs, w.pair)) return outOfMemory();
            // The list owns the pair now; keeping the pointer would free it a second time in the
            // destructor.
            w.pair = nullptr;
            state = SXP_START_TAG;
            break;

        case SXP_END_NAME:
            // This test comes after the next token was read, so that token is consumed before
            // success is reported.
            if (!w.current) return 1;  // the root element is closed
            if (strcmp(tok, ">") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s", tok);
                return 0;
            }
            state = SXP_OUTSIDE;
            break;

        case SXP_COMMENT_DASH1:
            if (strcmp(tok, "-") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected first dash of comment start; got '%s'. line %d of %s",
                          tok);
                return 0;
            }
            state = SXP_COMMENT_DASH2;
            break;

        case SXP_COMMENT_DASH2:
            if (strcmp(tok, "-") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected second dash of comment start; got '%s'. line %d of %s",
                          tok);
                return 0;
            }
            state = SXP_COMMENT;
            break;

        case SXP_COMMENT:
            if (strcmp(tok, "-") == 0) state = SXP_COMMENT_END1;
            break;

        case SXP_COMMENT_END1:
            // A single dash inside the text is ordinary: any other token after it returns to the
            // comment text.
            state = strcmp(tok, "-") == 0 ? SXP_COMMENT_END2 : SXP_COMMENT;
            break;

        case SXP_COMMENT_END2:
            // Two dashes inside a comment must be followed directly by ">"; anything else ends the
            // parse.
            if (strcmp(tok, ">") != 0) {
                failToken(parser, "lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s", tok);
                return 0;
            }
            state = SXP_OUTSIDE;
            break;

        case SXP_PI:
            if (strcmp(tok, "?") == 0) state = SXP_PI_END;
            break;

        case SXP_PI_END:
            if (strcmp(tok, ">") == 0)
                state = SXP_OUTSIDE;
            else if (strcmp(tok, "?") != 0)
                state = SXP_PI;
            break;

        default:
            return 0;
        }
    }
}

const char* sxpGetFilename(const SXParser* parser) { return parser ? parser->parseFilename : nullptr; }

const char* sxpGetErrorText(const SXParser* parser) { return parser ? parser->errorText : ""; }
int sxpGetErrorLine(const SXParser* parser) { return parser ? parser->errorLine : 0; }

int sxpGetLineNumber(const SXParser* parser) { return parser ? lexGetLineNumber(parser->lex) : 0; }

SXLex* sxpGetLexer(const SXParser* parser) { return parser ? parser->lex : nullptr; }

int sxpDestroy(SXParser* parser)
{
    if (!parser) return 0;
    free(parser->parseFilename);
    if (parser->parseFile) fclose(parser->parseFile);
    lexDestroy(parser->lex);
    free(parser);
    return 1;
}
