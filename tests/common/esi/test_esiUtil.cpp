// ESI utilities: string joins, word lists, names and capabilities across
// reloads, the clock hook, and the HTTP date parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "esiUtil.h"
#include "fake_esi.h"

using corvidtest::fakeEsiCallBacks;
using corvidtest::fakeEsiInstall;
using corvidtest::fakeEsiLogClear;
using corvidtest::fakeEsiLogContains;

namespace {

std::string joined(const char* a, const char* b)
{
    char* s = esiStrJoin(a, ':', b);
    std::string out = s ? s : "(null)";
    // Also reached with null, the result of joining two null parts.
    esiFree(s);
    return out;
}

TEST(EsiUtil, StrJoinPutsTheSeparatorOnlyBetweenTwoParts)
{
    EXPECT_EQ(joined("a", ""), "a");
    EXPECT_EQ(joined("", "b"), "b");
    EXPECT_EQ(joined("a", "b"), "a:b");
    EXPECT_EQ(joined(nullptr, "b"), "b");
    EXPECT_EQ(joined("a", nullptr), "a");
    EXPECT_EQ(joined(nullptr, nullptr), "(null)");
}

TEST(EsiUtil, NameListHoldsTheWordsAndEndsWithNull)
{
    char** list = esiNameListCreate("  en \t fr  ");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "en");
    EXPECT_STREQ(list[1], "fr");
    EXPECT_EQ(list[2], nullptr);
    esiNameListDestroy(list);
    // Blank text still gives a list, which holds just the end marker; null does not stand for "no
    // words".
    char** empty = esiNameListCreate("   ");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    esiNameListDestroy(empty);
}

TEST(EsiUtil, SkipCutsAtTheFirstOccurrence)
{
    // The text must be a writable array: the cut shortens it in place to "a", and what followed
    // the first '=' is returned.
    char text[] = "a=b=c";
    char* rest = esiSkip(text, '=');
    EXPECT_STREQ(text, "a");
    EXPECT_STREQ(rest, "b=c");
    EXPECT_EQ(esiSkip(text, '#'), nullptr);
}

TEST(EsiUtil, CacheIdEncodingEscapesPercentAndColon)
{
    // Encoding '%' as well as ':' keeps the result unambiguous: ':' turns into %3A, while a %3A
    // already in the text turns into %253A.
    char* s = esiCacheIdEncode("a:b%3Ac");
    EXPECT_STREQ(s, "a%3Ab%253Ac");
    esiFree(s);
}

// A reload that keeps the name keeps the published strings; one that
// changes it publishes new ones and leaves the old ones readable.
TEST(EsiUtil, DeviceNameIsReplacedOnlyWhenItChangesAndOldTextStaysValid)
{
    ASSERT_EQ(esiUtilInit("CV-ESI", 10, 0, fakeEsiCallBacks()), 0);
    const char* name = esiGetMyName();
    const char* caps = esiGetMyCapabilities();
    EXPECT_STREQ(caps, "CV-ESI=\"ESI/1.0+\"");
    ASSERT_EQ(esiUtilInit("CV-ESI", 5, 0, fakeEsiCallBacks()), 0);
    // These two compare addresses, not text: a holder of the old pointers must not notice a reload
    // that changes just the include depth.
    EXPECT_EQ(esiGetMyName(), name);
    EXPECT_EQ(esiGetMyCapabilities(), caps);
    EXPECT_EQ(esiGetMaxIncludeDepth(), 5);
    ASSERT_EQ(esiUtilInit("edge-7", 10, 0, fakeEsiCallBacks()), 0);
    EXPECT_STREQ(esiGetMyCapabilities(), "edge-7=\"ESI/1.0+\"");
    EXPECT_STREQ(name, "CV-ESI");  // superseded, still readable
    EXPECT_STREQ(caps, "CV-ESI=\"ESI/1.0+\"");
    // The name is process-wide, so it is put back for whichever test runs next.
    ASSERT_EQ(esiUtilInit("CV-ESI", 10, 0, fakeEsiCallBacks()), 0);
}

ESI_Time fixedNow() { return 1234567; }

TEST(EsiUtil, ClockHookDrivesTheCurrentTime)
{
    esiSetClock(fixedNow);
    // The hook's value shows after an update. The second update, once the hook is removed, brings
    // back real time, which lies far above 1234567.
    esiUpdateCurTime();
    EXPECT_EQ(esiGetCurTime(), 1234567);
    esiSetClock(nullptr);
    esiUpdateCurTime();
    EXPECT_GT(esiGetCurTime(), 1234567);
}

// The expected value is in seconds since 1970, or -1 for a refused text; 0 is a proper result, the
// epoch itself.
struct DateCase {
    const char* text;
    ESI_Time expected;
};

TEST(EsiUtil, ParseDateAcceptsTheThreeFormsAndRejectsBadDates)
{
    fakeEsiInstall(6);
    // The first five texts name the same second in different forms. Seconds 60 and 61 are accepted
    // and run on into the next minute: 784111777 - 37 + 60 = 784111800.
    const DateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 784111800},
        {"Sun, 06 Nov 1994 08:49:61 GMT", 784111801},
        {"Sat, 06-Nov-04 08:49:37 GMT", 1099730977},  // two-digit years below 70 are 20xx
        {"Sun, 06 nov 1994 08:49:37 GMT", -1},        // month in lower case
        {"Thu, 29 Feb 1900 00:00:00 GMT", -1},        // 1900 is no leap year
        {"Sat, 01 Jan 2038 00:00:00 GMT", -1},        // past the year range
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},        // hour 24
        {"Sun, 31 Apr 1994 08:49:37 GMT", -1},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1894 08:49:37 GMT", -1},  // year before 1900
        {"Sun, 06 Nov 1994", -1},
        {"Sunday", -1},
        {"", -1},
        {"    ", -1},
    };
    for (const DateCase& c : cases) EXPECT_EQ(esiParseDate(c.text), c.expected) << c.text;
    // Null gives 0 and not the -1 of an unreadable text. Since 0 is also the epoch, a caller that
    // must tell them apart has to test the pointer.
    EXPECT_EQ(esiParseDate(nullptr), 0);
}

TEST(EsiUtil, ParseDateWarnsWithItsMessages)
{
    fakeEsiInstall(6);
    fakeEsiLogClear();
    EXPECT_EQ(esiParseDate("Sun, 06 nov 1994 08:49:37 GMT"), -1);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiParseDate: unrecognized date format: 'Sun, 06 nov 1994 08:49:37 GMT'"));
    // "Nox" has the shape of a month and gets as far as the name check, while "nov" above already
    // fails as a format; the two messages tell which step refused the date.
    EXPECT_EQ(esiParseDate("Sun, 06 Nox 1994 08:49:37 GMT"), -1);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiParseDate: invalid month: 'Sun, 06 Nox 1994 08:49:37 GMT'"));
    EXPECT_EQ(esiParseDate("Thu, 29 Feb 1900 00:00:00 GMT"), -1);
    EXPECT_TRUE(fakeEsiLogContains("ESI: esiParseDate: leapyear check failure"));
    // Control characters of the outside text are escaped in the line.
    EXPECT_EQ(esiParseDate("x\r\nforged"), -1);
    EXPECT_FALSE(fakeEsiLogContains("\r\nforged"));
}

TEST(EsiUtil, CheckMaskCharacters)
{
    fakeEsiInstall(0);
    // Character by character: '@' takes A, '$' takes b, '#' takes 9, '&' takes f, the space takes
    // itself and '~' takes 7. Below, '?' may take a digit or nothing, which is why "1 x" and "12
    // x" both fit "#? x", and '*' takes the rest.
    EXPECT_TRUE(esiCheckMask("Ab9f 7", "@$#& ~"));
    EXPECT_TRUE(esiCheckMask("A  ", "@~ "));
    EXPECT_TRUE(esiCheckMask("1 x", "#? x"));
    EXPECT_TRUE(esiCheckMask("12 x", "#? x"));
    EXPECT_TRUE(esiCheckMask("abc anything", "$$$*"));
    EXPECT_FALSE(esiCheckMask("abc", "$$"));  // data left over
    EXPECT_FALSE(esiCheckMask("ab", "$$$"));  // data ends first
    EXPECT_FALSE(esiCheckMask("1x", "#?"));
    EXPECT_FALSE(esiCheckMask("g", "&"));
    std::string longMask(300, 'a');
    // Data and mask are equal here, so it is the length of 300 that is refused.
    EXPECT_FALSE(esiCheckMask(longMask.c_str(), longMask.c_str()));
}

TEST(EsiUtil, NothingIsLoggedAtLevelZero)
{
    fakeEsiInstall(0);
    fakeEsiLogClear();
    // The date is still refused; level 0 silences the warning, not the result.
    EXPECT_EQ(esiParseDate("bad"), -1);
    EXPECT_TRUE(corvidtest::fakeEsiLogLines().empty());
}

}  // namespace
