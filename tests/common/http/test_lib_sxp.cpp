/*
 * Runs the SXP parser from file to events: a document goes into a scratch file, the parser reads
 * it, and two callbacks turn what it reports into strings that the tests compare. The fixture
 * swaps the process-wide cvLog for one that appends to captured, so a refused document is checked
 * by its message and line number too. captured grows until it is cleared; the fixture does that
 * once per test, and loops that check messages do it again for each case.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cv_list.h"
#include "cv_log.h"
#include "lib_nvpair.h"
#include "lib_sxp.h"

namespace {

std::string captured;

void capture(CVLog*, CVLogLevel, const char* text) { captured += text; }

// Records the callbacks as "S:name(a=1,b=2)" and "E:name"; the callbacks
// fail on the element named by failStartOn / failEndOn.
struct Recorder {
    std::vector<std::string> events;
    std::string failStartOn;
    std::string failEndOn;
};

// The return value steers the parser: nonzero goes on, 0 refuses the element. The event is stored
// before that decision, so a refused element still shows up in events.
int onStart(const char* name, CVList* attrs, void* arg)
{
    Recorder* r = static_cast<Recorder*>(arg);
    std::string e = std::string("S:") + name + "(";
    CVListIterator it;
    bool first = true;
    // An element without attributes comes with a null list; the attrs test then ends the loop at
    // once and the event reads "S:A()".
    for (void* o = listGetHead(attrs, &it); attrs && o; o = listGetNext(attrs, &it)) {
        NVPair* p = static_cast<NVPair*>(o);
        e += (first ? "" : ",") + std::string(nvpairGetName(p)) + "=" + nvpairGetValue(p);
        first = false;
    }
    r->events.push_back(e + ")");
    return r->failStartOn != name;
}

int onEnd(const char* name, void* arg)
{
    Recorder* r = static_cast<Recorder*>(arg);
    r->events.push_back(std::string("E:") + name);
    return r->failEndOn != name;
}

class SxpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // cvLog is global to the process, so the old value is kept for TearDown, which puts it
        // back before freeing log_.
        saved_ = cvLog;
        log_ = logCreate();
        logSetLogFunc(log_, capture);
        cvLog = log_;
        captured.clear();
        char tmpl[] = "/tmp/corvid-sxp-XXXXXX";
        // mkstemp fills in the X's in place, so tmpl must be a writable array. It also creates the
        // file; the descriptor is closed because parse() opens the path afresh for each document.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override
    {
        cvLog = saved_;
        free(log_);
        unlink(path_.c_str());
    }

    // Parses `doc` (written to a scratch file); returns sxpParse's result.
    int parse(const std::string& doc, Recorder& rec)
    {
        FILE* f = fopen(path_.c_str(), "wb");
        // The explicit size keeps NUL bytes in the document; a string write would cut the case
        // with a NUL after its x.
        fwrite(doc.data(), 1, doc.size(), f);
        fclose(f);
        return parseFile(path_, rec);
    }

    int parseFile(const std::string& file, Recorder& rec)
    {
        SXParser* p = sxpCreate(file.c_str());
        // -1 keeps a parser that could not be created apart from sxpParse's own 1 for success and
        // 0 for failure.
        if (!p) return -1;
        sxpSetStartFunc(p, onStart);
        sxpSetEndFunc(p, onEnd);
        sxpSetCallbackArg(p, &rec);
        int rc = sxpParse(p);
        EXPECT_EQ(1, sxpDestroy(p));
        return rc;
    }

    CVLog* saved_ = nullptr;
    CVLog* log_ = nullptr;
    std::string path_;
};

TEST_F(SxpTest, DeliversEventsInDocumentOrderWithAttributesReversed)
{
    Recorder rec;
    ASSERT_EQ(1, parseFile(CORVID_TEST_DATA_DIR "/xml/valid.xml", rec));
    // Attributes reach onStart last first, so they read backwards compared with the file. Elements
    // keep document order, with children between the S and E of their parent.
    std::vector<std::string> expected = {
        "S:Config(ResponseChunkSize=64,RefreshInterval=60,IgnoreDNSFailures=false)",
        "S:Log(Name=/var/log/corvid.log,LogLevel=Error)",
        "E:Log",
        "S:ServerCluster(LoadBalance=Round Robin,Name=app_cluster)",
        "S:Server(Name=node1)",
        "S:Transport(Protocol=http,Port=9080,Hostname=127.0.0.1)",
        "E:Transport",
        "E:Server",
        "E:ServerCluster",
        "S:RequestMetrics(traceLevel=HOPS,rmEnabled=true)",
        "S:filters(enable=true,type=URI)",
        "S:filterValues(enable=true,value=/app/*)",
        "E:filterValues",
        "E:filters",
        "E:RequestMetrics",
        "E:Config",
    };
    EXPECT_EQ(expected, rec.events);
    EXPECT_EQ("", captured);
}

// End tags match without regard to case, and the end event carries the start tag's spelling:
// </ns:A.B_C> closes <ns:a.b_c> and reports E:ns:a.b_c. A root closed with "/>" does not end the
// parse, which is why <A/><A></A> yields two pairs of events.
TEST_F(SxpTest, AcceptsTheSmallSyntaxCorners)
{
    struct Case {
        const char* doc;
        std::vector<std::string> events;
    } cases[] = {
        // No attributes gives a null list; an empty quoted value is a value.
        {"<A><B x=\"\"/></A>", {"S:A()", "S:B(x=)", "E:B", "E:A"}},
        // The parse ends on the token after the root's end-tag name.
        {"<A></a x <<<", {"S:A()", "E:A"}},
        // Instructions may hold '?' and '>' tokens; a double quote in a
        // comment opens a string that may hold dashes.
        {"<?pi a ? b?"
         "?><!-- say \"a -- b\" - x --><A/><A></A>",
         {"S:A()", "E:A", "S:A()", "E:A"}},
        // Names take '.', ':' and '_' after the first character; stray
        // bytes outside strings are skipped.
        {"<ns:a.b_c k='v' & ; #></ns:A.B_C>", {"S:ns:a.b_c(k=v)", "E:ns:a.b_c"}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        EXPECT_EQ(1, parse(c.doc, rec)) << c.doc << "\n" << captured;
        EXPECT_EQ(c.events, rec.events) << c.doc;
    }
}

TEST_F(SxpTest, RefusesBadInputWithOneLineNumberedError)
{
    struct Case {
        std::string doc;
        std::string message;  // expected log text, file name appended
    } cases[] = {
        {"", "File Lexer returned NULL. line 1 of "},
        {"<Config/>\n", "File Lexer returned NULL. line 2 of "},
        {"<A b=\"1\"\n", "File Lexer returned NULL. line 2 of "},        // unterminated tag
        {"<A b=\"1/>\n</A>\n", "File Lexer returned NULL. line 3 of "},  // missing quote
        {"<A>\n</A", "File Lexer returned NULL. line 2 of "},            // end of file in state 7
        {std::string("\x01\x02\xff\xfe\x80", 5), "File Lexer returned NULL. line 1 of "},
        {std::string("<A b=\"x\0y\"/>", 12), "File Lexer returned NULL. line 1 of "},
        {"<Config>\n  word\n</Config>", "Expected '<' token; got 'word'. line 2 of "},
        {"<Config Name=/app/>", "Expected '=' token; got '/'. line 1 of "},
        {"<Config my-name=\"x\"/>", "Expected '=' token; got '-'. line 1 of "},
        {"<A>\n<B>\n</C>", "Expected '>' token or B; got 'C'. line 3 of "},
        {"<A><B></B x", "Expected '>' token; got 'x'. line 1 of "},
        {"</A>", "End tag with no open element; got 'A'. line 1 of "},
        {"<A/></>", "End tag with no open element; got '>'. line 1 of "},
        {"<!x", "Expected first dash of comment start; got 'x'. line 1 of "},
        {"<!-x", "Expected second dash of comment start; got 'x'. line 1 of "},
        {"<!-- a -- b -->", "Expected comment end; got 'b'. line 1 of "},
        {"<A b=\"two\nlines\" c>", "Expected '=' token; got '>'. line 2 of "},
        // Control characters of a token are escaped in the message.
        {"<A b=\"x\" c \"\n\x1b\">", "Expected '=' token; got '\\n\\x1b'. line 2 of "},
    };
    for (const Case& c : cases) {
        Recorder rec;
        captured.clear();
        EXPECT_EQ(0, parse(c.doc, rec)) << c.doc;
        std::string want = "lib_sxp: sxpParse: " + c.message + path_ + "\n";
        EXPECT_NE(std::string::npos, captured.find(want)) << "doc: " << c.doc << "\nlog: " << captured;
        // One line, nothing else.
        EXPECT_EQ(captured.find('\n'), captured.size() - 1) << captured;
    }
}

TEST_F(SxpTest, CallbackRefusalStopsTheParse)
{
    Recorder rec;
    rec.failStartOn = "B";
    EXPECT_EQ(0, parse("<A>\n<B/></A>", rec));
    EXPECT_NE(std::string::npos, captured.find("Start element returned FALSE for B. line 2 of "));
    EXPECT_EQ((std::vector<std::string> {"S:A()", "S:B()"}), rec.events);

    Recorder rec2;
    rec2.failEndOn = "B";
    captured.clear();
    EXPECT_EQ(0, parse("<A><B k=1></B></A>", rec2));
    EXPECT_NE(std::string::npos, captured.find("End element returned FALSE for B. line 1 of "));
}

TEST_F(SxpTest, TokenLengthLimit)
{
    for (size_t len : {size_t(4095), size_t(4096)}) {
        // The two lengths lie on either side of the limit only while SXP_MAX_TOKEN_LENGTH is 4095;
        // if the constant changes, the lengths have to follow.
        bool fits = len <= SXP_MAX_TOKEN_LENGTH;
        for (bool quoted : {true, false}) {
            std::string tok(len, 'v');
            // The trailing <A></A> lets the cases that fit succeed: after a lone <A .../> the
            // parser reads on and fails at the end of the file.
            std::string doc = quoted ? "<A k=\"" + tok + "\"/><A></A>" : "<A k=" + tok + "/><A></A>";
            Recorder rec;
            captured.clear();
            EXPECT_EQ(fits ? 1 : 0, parse(doc, rec)) << len << (quoted ? " quoted" : " name");
            if (fits) {
                ASSERT_FALSE(rec.events.empty());
                EXPECT_EQ("S:A(k=" + tok + ")", rec.events[0]);
            } else {
                EXPECT_NE(std::string::npos, captured.find("File Lexer returned NULL. line 1 of "));
            }
        }
    }
}

TEST_F(SxpTest, CreateReportsAFileThatCannotBeOpened)
{
    EXPECT_EQ(nullptr, sxpCreate("/nonexistent/corvid/plugin-cfg.xml"));
    EXPECT_NE(std::string::npos,
              captured.find("lib_sxp: sxpCreate: Can't open '/nonexistent/corvid/plugin-cfg.xml', OS Err: 2"));

    SXParser* p = sxpCreate(CORVID_TEST_DATA_DIR "/xml/valid.xml");
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(CORVID_TEST_DATA_DIR "/xml/valid.xml", sxpGetFilename(p));
    EXPECT_EQ(1, sxpGetLineNumber(p));
    EXPECT_NE(nullptr, sxpGetLexer(p));
    // Without callbacks every element is accepted.
    EXPECT_EQ(1, sxpParse(p));
    // The counter keeps its value after the parse and tells how far into the file the parser got.
    EXPECT_EQ(17, sxpGetLineNumber(p));
    EXPECT_EQ(1, sxpDestroy(p));
}

}  // namespace
