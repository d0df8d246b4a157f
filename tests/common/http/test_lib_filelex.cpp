/*
 * Checks how a lexer cuts a stream into names, single marks and quoted strings, how it counts
 * lines, and how it refuses a token over the limit. A text is opened as an in-memory file, read
 * token by token until null, and recorded with the line number and error found at the end. Null
 * ends both normal and failed input, so the error code has to be read to tell them apart.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib_filelex.h"

namespace {

// All tokens of `text`, and the lexer's line and error after the last one.
struct LexResult {
    std::vector<std::string> tokens;
    int line;
    int error;
    std::string errorString;
};

LexResult lexAll(const std::string& text, int maxLen)
{
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(nullptr, f);
    SXLex* lex = lexCreate(f);
    EXPECT_NE(nullptr, lex);
    LexResult r;
    // One byte more than the limit, for the terminator. Tokens are copied out because the buffer
    // is used again for the next one.
    std::vector<char> buf(maxLen + 1);
    // The bound keeps a lexer that makes no progress from hanging the test.
    for (int i = 0; i < 1000; i++) {
        char* t = lexFile(lex, buf.data(), maxLen);
        if (!t) break;
        r.tokens.push_back(t);
    }
    r.line = lexGetLineNumber(lex);
    r.error = lexGetError(lex);
    r.errorString = lexGetErrorString(lex) ? lexGetErrorString(lex) : "";
    lexDestroy(lex);
    fclose(f);
    return r;
}

using Tokens = std::vector<std::string>;

TEST(LibFilelex, CutsTheInputIntoTokens)
{
    struct Case {
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"<=/!->?", {"<", "=", "/", "!", "-", ">", "?"}},
        {"a1:b.c_d-e", {"a1:b.c_d", "-", "e"}},
        {"_x .y 9z", {"x", "y", "9z"}},          // '_' and '.' cannot begin a name
        {"\"a b\t<c>\"\"\"", {"a b\t<c>", ""}},  // quotes keep everything, "" is empty
        {"a&b;c,d'e#f*g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"\xc3\xa9t\xe9\"\xc3\xa9\"", {"t", "\xc3\xa9"}},  // high bytes only inside strings
        {"ab\0cd", {"ab"}},                                // a zero byte ends the input
        {"\"open", {}},                                    // end of file inside a string
    };
    for (const Case& c : cases) {
        LexResult r = lexAll(c.text, 64);
        EXPECT_EQ(c.tokens, r.tokens) << c.text;
        EXPECT_EQ(0, r.error);
    }
}

TEST(LibFilelex, CountsLineFeedsInsideAndOutsideStrings)
{
    LexResult r = lexAll("a\r\n\"b\nc\"\n\n", 64);
    EXPECT_EQ((Tokens {"a", "b\nc"}), r.tokens);
    // Counting starts at 1 and the carriage return adds nothing: the line feed after a, the one
    // inside the string and the two at the end make 1 + 4 = 5.
    EXPECT_EQ(5, r.line);
}

TEST(LibFilelex, RefusesTokensOverTheLimit)
{
    // The limit applies to the text without its quotes, so the quoted form, six characters long,
    // still fits a limit of 4.
    for (const std::string& text : {std::string("abcd"), std::string("\"abcd\"")}) {
        LexResult ok = lexAll(text, 4);
        EXPECT_EQ(Tokens {"abcd"}, ok.tokens);
        EXPECT_EQ(0, ok.error);

        LexResult bad = lexAll(text, 3);
        EXPECT_TRUE(bad.tokens.empty());
        EXPECT_EQ(SX_LEX_ERR_TOKEN_TOO_LONG, bad.error);
        EXPECT_EQ("token exceeded maximum token length", bad.errorString);
    }
}

}  // namespace
