#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_pattern.h"

namespace {

struct Compiled {
    DVPattern* p = nullptr;
    int score = 0;
    int exact = 0;
    explicit Compiled(const char* text) { p = patternCreate(text, &score, &exact); }
    ~Compiled() { patternDestroy(p); }
};

std::string segments(const DVPattern* p)
{
    std::string s;
    for (; p; p = p->next) {
        EXPECT_EQ(p->textLength, static_cast<int>(std::strlen(p->text)));
        s += "(" + std::to_string(p->wild) + "," + p->text + ")";
    }
    return s;
}

// The plain recursive matcher, written straight from the matching rules,
// to check the library's matcher against.  Gives up (returns -1) after
// `budget` occurrence searches.
int reference(const DVPattern* seg, const std::string& t, size_t pos, long& budget)
{
    if (!seg) return pos == t.size() ? 1 : 0;
    if (!seg->wild) {
        if (t.size() - pos < size_t(seg->textLength) || t.compare(pos, seg->textLength, seg->text) != 0) return 0;
        return reference(seg->next, t, pos + seg->textLength, budget);
    }
    if (seg->textLength == 0) return 1;
    for (size_t from = pos;;) {
        if (--budget < 0) return -1;
        size_t at = t.find(seg->text, from);
        if (at == std::string::npos) return 0;
        int r = reference(seg->next, t, at + seg->textLength, budget);
        if (r != 0) return r;
        from = at + seg->textLength;
    }
}

}  // namespace

TEST(LibPattern, CompileScoresAndSegments)
{
    struct Case {
        const char* text;
        int score;
        int exact;
        const char* segs;
    } cases[] = {
        {"/app/*", 5, 5, "(0,/app/)(1,)"},
        {"*.jsp", 4, 0, "(1,.jsp)"},
        {"*", 0, 0, "(1,)"},
        {"***", 0, 0, "(1,)"},
        {"a*b*", 2, 1, "(0,a)(1,b)(1,)"},
        {"*x", 1, 0, "(1,x)"},
        {"a**b", 2, 1, "(0,a)(1,b)"},
        {"/app/index.jsp", 14, 14, "(0,/app/index.jsp)"},
        // An escaped star is literal: in the score, not in the exact count.
        {"a\\*b", 3, 2, "(0,a*b)"},
        {"\\**", 1, 0, "(0,*)(1,)"},
        // A final backslash stands for a line feed counted nowhere.
        {"ab\\", 2, 2, "(0,ab\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Compiled p(c.text);
        ASSERT_NE(p.p, nullptr);
        EXPECT_EQ(p.score, c.score);
        EXPECT_EQ(p.exact, c.exact);
        EXPECT_EQ(segments(p.p), c.segs);
    }
}

TEST(LibPattern, CompileRejectsAndAccumulates)
{
    int score = 7, exact = 3;
    EXPECT_EQ(patternCreate("", &score, &exact), nullptr);
    EXPECT_EQ(patternCreate(nullptr, &score, &exact), nullptr);
    EXPECT_EQ(score, 7);
    EXPECT_EQ(exact, 3);
    // Counters add up over several patterns (host and URI of one route).
    DVPattern* a = patternCreate("ab*", &score, &exact);
    DVPattern* b = patternCreate("*cd", &score, &exact);
    EXPECT_EQ(score, 11);
    EXPECT_EQ(exact, 5);
    DVPattern* c = patternCreate("x*", nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    patternDestroy(c);
    patternDestroy(a);
    patternDestroy(b);
    EXPECT_EQ(patternDestroy(nullptr), 1);
}

TEST(LibPattern, Match)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool sensitive;    // patternMatch
        bool insensitive;  // patternCaseMatch
    } cases[] = {
        {"/app/*", "/app/x", true, true},
        {"/app/*", "/app/", true, true},
        {"/app/*", "/app", false, false},
        {"/app/*", "/APP/x", false, true},
        {"APP.TEST", "app.test", false, true},
        {"app.test", "app.test", true, true},
        {"app.test", "app.test.x", false, false},
        {"*.jsp", "/a/b.jsp", true, true},
        {"*.jsp", "/a/b.jsp/c", false, false},
        {"*.jsp", "/a.jsp/b.jsp", true, true},
        {"*.jsp", "/a/b.JSP", false, true},
        {"*aa", "aaa", false, false},  // overlapping occurrences are not tried
        {"*a", "aaa", true, true},
        {"*aa", "aaaa", true, true},
        {"a**b", "axxb", true, true},
        {"a*b*", "ab", true, true},
        {"a*b*", "axbyz", true, true},
        {"a*b*", "axyz", false, false},
        {"*", "", true, true},
        {"*", "anything", true, true},
        {"a\\*b", "a*b", true, true},
        {"a\\*b", "axb", false, false},
        {"*/x/*", "/a/x/b", true, true},
        {"*x*y", "xxy", true, true},
        {"*ab*ab", "abab", true, true},
        {"*ab*ab", "aab", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        Compiled p(c.pattern);
        ASSERT_NE(p.p, nullptr);
        EXPECT_EQ(patternMatch(p.p, c.text) != nullptr, c.sensitive);
        EXPECT_EQ(patternCaseMatch(p.p, c.text) != nullptr, c.insensitive);
    }
    Compiled p("*");
    const char* text = "abc";
    EXPECT_EQ(patternMatch(p.p, text), text);
    EXPECT_EQ(patternMatch(p.p, nullptr), nullptr);
    EXPECT_EQ(patternMatch(nullptr, text), nullptr);
    EXPECT_EQ(patternCaseMatch(nullptr, text), nullptr);
}

// The matcher must give exactly the answers of the plain recursion, also
// once it starts remembering failed states on inputs with many stars.
TEST(LibPattern, AgreesWithPlainRecursion)
{
    std::mt19937 rng(12345);
    const char* pieces[] = {"a", "aa", "ab", "b", "ba", "*", "*", "*"};
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string pat;
        int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) pat += pieces[rng() % 8];
        // Half of the texts are built from the pattern (each star replaced
        // by random filler) so that many of them match.
        std::string text;
        if (round % 2) {
            for (char ch : pat) {
                if (ch != '*') {
                    text.push_back(ch);
                    continue;
                }
                int fill = static_cast<int>(rng() % 12);
                for (int i = 0; i < fill; ++i) text.push_back((rng() % 8) ? 'a' : 'b');
            }
        } else {
            int len = static_cast<int>(rng() % 120);
            for (int i = 0; i < len; ++i) text.push_back((rng() % 8) ? 'a' : 'b');
        }
        Compiled p(pat.c_str());
        ASSERT_NE(p.p, nullptr);
        long budget = 2000000;
        int want = reference(p.p, text, 0, budget);
        if (want < 0) continue;
        ++compared;
        ASSERT_EQ(patternMatch(p.p, text.c_str()) != nullptr, want == 1) << pat << " ~ " << text;
        std::string upper = text;
        for (auto& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
        ASSERT_EQ(patternCaseMatch(p.p, upper.c_str()) != nullptr, want == 1) << pat << " ~ " << upper;
    }
    EXPECT_GT(compared, 2500);
}

// Long runs of the same letter make the matcher try thousands of
// placements before it finds (or rules out) the one that fits, so these
// cases run with failed states remembered.
TEST(LibPattern, LongSearchesAgreeWithPlainRecursion)
{
    const std::string a120(120, 'a');
    struct Case {
        std::string pattern;
        std::string text;
    } cases[] = {
        // The final "aa" must start at an odd offset of the last run.
        {"*a*aa", a120 + "b" + std::string(25, 'a')},
        {"a*a*aa", a120 + "b" + std::string(25, 'a')},
        {"*a*a*aa", a120 + "b" + std::string(31, 'a')},
        {"*a*a*a*a*aa", a120 + "b" + std::string(27, 'a')},
        {"*a*aa", a120 + "b" + std::string(26, 'a')},
        {"*a*aa", a120 + "b" + "a"},
        {"*a*a*ab", a120 + "b" + a120 + "b"},
        {"*aa*a*aa", std::string(17, 'a') + "b" + std::string(37, 'a') + "b" + std::string(45, 'a')},
    };
    int matches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " ~ " + std::to_string(c.text.size()) + " characters");
        Compiled p(c.pattern.c_str());
        ASSERT_NE(p.p, nullptr);
        long budget = 20000000;
        int want = reference(p.p, c.text, 0, budget);
        ASSERT_GE(want, 0);
        matches += want;
        EXPECT_EQ(patternMatch(p.p, c.text.c_str()) != nullptr, want == 1);
        EXPECT_EQ(patternCaseMatch(p.p, c.text.c_str()) != nullptr, want == 1);
    }
    EXPECT_GE(matches, 3);
}

TEST(LibPattern, ManyStarsAgainstLongTextFinishQuickly)
{
    std::string pat;
    for (int i = 0; i < 40; ++i) pat += "*a";
    pat += "*b";
    std::string miss(4000, 'a');
    std::string hit = miss + "b";
    Compiled p(pat.c_str());
    ASSERT_NE(p.p, nullptr);
    // Without remembering failed states the first call would try about
    // C(4000, 40) ways of placing the "a"s and never return.
    EXPECT_EQ(patternMatch(p.p, miss.c_str()), nullptr);
    EXPECT_NE(patternMatch(p.p, hit.c_str()), nullptr);
    EXPECT_EQ(patternCaseMatch(p.p, miss.c_str()), nullptr);
}
