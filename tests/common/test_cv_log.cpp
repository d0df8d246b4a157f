/*
 * Checks the plugin's logging: line layout, levels, splitting of long lines, file logs, the system
 * information block and helpers for escaping, formatting and file errors. The fixture puts a log
 * with its own write function in place of the global cvLog, so lines are collected in the shared
 * vector pieces instead of a file. One log line may arrive as several pieces, so tests join them
 * before splitting into lines. Tests that reuse the vector clear it between cases.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cv_log.h"

namespace {

struct Piece {
    CVLogLevel level;
    std::string text;
};
// Shared by the tests of the fixture and emptied in SetUp.
std::vector<Piece> pieces;

// Installed as the log's write function. The text is copied into a string, so a piece stays valid
// after the logger reuses its buffer.
void capture(CVLog* /*log*/, CVLogLevel level, const char* text) { pieces.push_back({level, text}); }

// Captured pieces joined and split into lines (without their newlines).
std::vector<std::string> capturedLines()
{
    std::string all;
    // Pieces are joined first because a piece can end in the middle of a line.
    for (const Piece& p : pieces) all += p.text;
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The message part of a line: what follows "LEVEL: ".
std::string messageOf(const std::string& line)
{
    // The colons in the time stamp have no space after them, so the first ": " is the one behind
    // the level name. A message with its own ": " therefore stays whole.
    size_t at = line.find(": ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Matches text against a shape: '9' a digit, 'x' a lower-case hex digit,
// 'A' a letter, anything else itself.
bool hasShape(const std::string& text, const std::string& shape)
{
    // Equal lengths are required first, which also keeps text[i] within range in the loop.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        switch (shape[i]) {
        case '9':
            if (c < '0' || c > '9') return false;
            break;
        case 'x':
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            break;
        case 'A':
            // isalpha is undefined for negative values, which a plain char may hold, hence the
            // cast.
            if (!isalpha(static_cast<unsigned char>(c))) return false;
            break;
        default:
            if (c != shape[i]) return false;
        }
    }
    return true;
}

// "INFINITE" or a decimal number.
bool isLimitValue(const std::string& v)
{
    // The check for an empty value is needed because a search in an empty string finds no wrong
    // character and would accept it.
    return v == "INFINITE" || (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos);
}

std::string hex8(unsigned v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Installs a capturing log as cvLog for the test and restores the old one.
class CvLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global log is replaced as well, because functions such as check_file and
        // logsAreEquivalent take no log argument and write to cvLog.
        saved_ = cvLog;
        log_ = logCreate();
        ASSERT_NE(log_, nullptr);
        logSetLogFunc(log_, capture);
        logSetLevel(log_, CV_LOG_TRACE);
        cvLog = log_;
        pieces.clear();
    }
    void TearDown() override
    {
        // The old log is put back before the captured one is freed, so cvLog does not point at
        // released memory.
        cvLog = saved_;
        free(log_);  // has a logFunc: logClose would keep it
    }
    CVLog* saved_ = nullptr;
    CVLog* log_ = nullptr;
};

std::string tempDir()
{
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/cv_log_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

}  // namespace

TEST_F(CvLogTest, ConsoleLogIsTheStartingLog)
{
    // saved_ is the log that was current before SetUp put its own in place, so these checks look
    // at the process's starting log.
    ASSERT_NE(saved_, nullptr);
    EXPECT_EQ(saved_->filename, nullptr);
    EXPECT_EQ(saved_->level, CV_LOG_ERROR);
    EXPECT_EQ(saved_->logFile, nullptr);
    EXPECT_NE(saved_->logFunc, nullptr);
}

TEST_F(CvLogTest, LineLayout)
{
    logError(log_, "cv_test: func: value=%d", 42);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].level, CV_LOG_ERROR);
    const std::string& t = pieces[0].text;
    // The fields have fixed widths, which makes the offsets below valid: the month starts at 4,
    // the process id at 29 and the thread id at 38.
    const std::string prefixShape = "[99/AAA/9999:99:99:99.99999] xxxxxxxx xxxxxxxx - ERROR: ";
    ASSERT_GT(t.size(), prefixShape.size());
    EXPECT_TRUE(hasShape(t.substr(0, prefixShape.size()), prefixShape)) << t;
    // The shape accepts three letters of whatever kind; this narrows them to the English month
    // abbreviations.
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(t.substr(4, 3)), std::string::npos);
    EXPECT_EQ(t.substr(29, 8), hex8(static_cast<unsigned>(getpid())));
    EXPECT_EQ(t.substr(38, 8), hex8(static_cast<unsigned>(gettid())));
    EXPECT_EQ(t.substr(prefixShape.size()), "cv_test: func: value=42\n");
}

TEST_F(CvLogTest, ChildProcessLinesCarryItsOwnIds)
{
    logError(log_, "parent");  // fills any id caches first
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child inherits a copy of the parent's collected pieces, so they are cleared before
        // its own line is counted.
        pieces.clear();
        logError(log_, "child");
        bool ok = pieces.size() == 1 && pieces[0].text.substr(29, 8) == hex8(static_cast<unsigned>(getpid())) &&
            pieces[0].text.substr(38, 8) == hex8(static_cast<unsigned>(gettid()));
        // _exit ends the child without running exit handlers or flushing inherited buffers. The
        // result travels back as the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to compare, so a normal exit is required
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CvLogTest, LevelNames)
{
    logError(log_, "m");
    logWarn(log_, "m");
    logStats(log_, "m");
    logDetail(log_, "m");
    logDebug(log_, "m");
    logTrace(log_, "m");
    // The unconditional level appears under the label PLUGIN, the last entry in names, which
    // follows the order of the calls.
    logAt(CV_LOG_UNCOND, log_, "m");
    auto lines = capturedLines();
    const char* names[] = {"ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE", "PLUGIN"};
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_NE(lines[i].find(std::string(" - ") + names[i] + ": m"), std::string::npos) << lines[i];
}

TEST_F(CvLogTest, TrailingNewlinesAndEmptyMessages)
{
    // A null in written means that nothing at all may reach the write function; otherwise it is
    // the message as it stands before the line's own newline.
    const struct {
        const char* message;
        const char* written;
    } cases[] = {
        {"abc\r\n", "abc"}, {"abc\n", "abc"}, {"abc\r", "abc\r"},  // a CR alone is kept
        {"a\n\n", "a\n"},                                          // one newline removed
        {"\n", nullptr},    {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        pieces.clear();
        // The message is passed through "%s", as data and not as the format.
        logError(log_, "%s", c.message);
        if (c.written == nullptr) {
            EXPECT_TRUE(pieces.empty());
            continue;
        }
        ASSERT_EQ(pieces.size(), 1u);
        const std::string& t = pieces[0].text;
        std::string expectedTail = std::string("ERROR: ") + c.written + "\n";
        ASSERT_GE(t.size(), expectedTail.size());
        EXPECT_EQ(t.substr(t.size() - expectedTail.size()), expectedTail);
    }
}

TEST_F(CvLogTest, LongLineArrivesInPiecesOf2047)
{
    // Measure the prefix of a line to build a line of exactly 5000 characters.
    logError(log_, "x");
    ASSERT_EQ(pieces.size(), 1u);
    // The text without its one-character message: the prefix and the closing newline. With the
    // layout above this is 56 + 1 = 57.
    size_t overhead = pieces[0].text.size() - 1;
    pieces.clear();

    // Fills the line up to 5000 characters in total, which are split as 2047 + 2047 + 906.
    std::string msg(5000 - overhead, 'q');
    logError(log_, "%s", msg.c_str());
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text.size(), 2047u);
    EXPECT_EQ(pieces[1].text.size(), 2047u);
    EXPECT_EQ(pieces[2].text.size(), 5000u - 2 * 2047u);
    std::string joined = pieces[0].text + pieces[1].text + pieces[2].text;
    EXPECT_EQ(joined.size(), 5000u);
    EXPECT_EQ(joined.back(), '\n');
    EXPECT_EQ(joined.substr(joined.size() - 1 - msg.size(), msg.size()), msg);
}

TEST_F(CvLogTest, OverlongMessageIsCut)
{
    std::string msg(20000, 'z');
    msg += "\n";  // does not fit: not trimmed, and the cut line has no newline
    logError(log_, "%s", msg.c_str());
    std::string joined;
    for (const Piece& p : pieces) joined += p.text;
    // The limit applies to the whole line including its prefix, so fewer than 16383 of the z
    // characters are left.
    EXPECT_EQ(joined.size(), 16383u);
    EXPECT_EQ(joined.back(), 'z');
    EXPECT_EQ(pieces.size(), 9u);  // 8 * 2047 = 16376, then 7
}

TEST_F(CvLogTest, LogAtLevelMapping)
{
    // A null label means the message is not written. Through logAt, DEBUG and STATS come out as
    // TRACE and so need a log at that level. UNCOND passes even a log set to ERROR, while
    // CV_NO_LOG is dropped even at TRACE.
    const struct {
        CVLogLevel logLevel, msgLevel;
        const char* label;
    } cases[] = {
        {CV_LOG_DEBUG, CV_LOG_DEBUG, nullptr},  // DEBUG becomes TRACE
        {CV_LOG_TRACE, CV_LOG_DEBUG, "TRACE"},   {CV_LOG_TRACE, CV_LOG_STATS, "TRACE"},
        {CV_LOG_DETAIL, CV_LOG_DETAIL, nullptr}, {CV_LOG_ERROR, CV_LOG_UNCOND, "PLUGIN"},
        {CV_LOG_ERROR, CV_LOG_ERROR, "ERROR"},   {CV_LOG_ERROR, CV_LOG_WARN, nullptr},
        {CV_LOG_WARN, CV_LOG_WARN, "WARNING"},   {CV_LOG_TRACE, CV_NO_LOG, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.logLevel << " " << c.msgLevel);
        pieces.clear();
        logSetLevel(log_, c.logLevel);
        logAt(c.msgLevel, log_, "at %d", 1);
        if (c.label == nullptr) {
            EXPECT_TRUE(pieces.empty());
        } else {
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_NE(pieces[0].text.find(std::string(" - ") + c.label + ": at 1\n"), std::string::npos);
        }
    }
}

TEST(CvLogRules, LevelFor)
{
    // Code 7 is the one tried here that asks for no logging; the others in the list count as
    // errors.
    EXPECT_EQ(levelFor(7), CV_NO_LOG);
    for (int code : {0, 2, 3, 6, 11, 14, 16}) EXPECT_EQ(levelFor(code), CV_LOG_ERROR) << code;
}

TEST(CvLogRules, LargeFileRequested)
{
    // The value has to begin with "true" in whatever case. Text after it is accepted, but a
    // leading space is not, and null stands for an unset variable.
    const struct {
        const char* value;
        bool wanted;
    } cases[] = {
        {"TRUE", true}, {"true", true}, {"tRuE", true}, {"trueish", true}, {"True1", true},
        {"yes", false}, {"tru", false}, {"", false},    {" true", false},  {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(logLargeFileRequested(c.value), c.wanted) << (c.value ? c.value : "(unset)");
}

TEST_F(CvLogTest, LogsAreEquivalent)
{
    CVLog* a = logCreate();
    CVLog* b = logCreate();
    EXPECT_EQ(logsAreEquivalent(a, b), 0);  // no file names
    // Neither a nor b has a file or write function yet, so the notice must come through cvLog,
    // where back() is its newest line.
    EXPECT_NE(capturedLines().back().find("cv_log: logsAreEquivalent: Null file ("), std::string::npos);
    logSetFilename(a, "/var/log/corvid.log");
    logSetFilename(b, "/var/log/corvid.log");
    EXPECT_EQ(logsAreEquivalent(a, b), 1);
    // File names are compared with regard to case, so this single capital letter makes the logs
    // different.
    logSetFilename(b, "/var/log/Corvid.log");
    EXPECT_EQ(logsAreEquivalent(a, b), 0);
    EXPECT_EQ(logsAreEquivalent(a, nullptr), 0);
    EXPECT_NE(capturedLines().back().find("cv_log: logsAreEquivalent:  Null logger ("), std::string::npos);
    EXPECT_EQ(logClose(a), 1);
    EXPECT_EQ(logClose(b), 1);
    EXPECT_EQ(logClose(nullptr), 1);
}

TEST_F(CvLogTest, FileLogAppendsLines)
{
    std::string dir = tempDir();
    std::string path = dir + "/plugin.log";
    {
        // The temporary stream closes the file at the end of this statement, so the line is on
        // disk before the log opens it. It must survive, which shows that logOpen appends.
        std::ofstream(path) << "earlier line\n";
    }
    CVLog* f = logCreate();
    ASSERT_EQ(logSetFilename(f, path.c_str()), 1);
    EXPECT_STREQ(logGetFilename(f), path.c_str());
    logSetLevel(f, CV_LOG_TRACE);
    // The variable is read while the log is opened, and the line about it is written at TRACE, so
    // both the level and the variable must be set before logOpen. It is removed afterwards so that
    // later tests do not inherit it.
    setenv("USEPLUGINLARGEFILE", "TRUE", 1);
    ASSERT_EQ(logOpen(f), 1);
    unsetenv("USEPLUGINLARGEFILE");
    logWarn(f, "to the file %s", "ok");
    EXPECT_EQ(logClose(f), 1);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(messageOf(lines[1]), "cv_log: USEPLUGINLARGEFILE:  TRUE");
    EXPECT_NE(lines[1].find(" - TRACE: "), std::string::npos);
    EXPECT_EQ(messageOf(lines[2]), "to the file ok");
    EXPECT_TRUE(pieces.empty());  // nothing went to the current log
    // The file has to go first, since rmdir removes just an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST_F(CvLogTest, OpenFailures)
{
    EXPECT_EQ(logOpen(nullptr), 0);
    CVLog* l = logCreate();
    EXPECT_EQ(logOpen(l), 0);  // no file name
    logSetFilename(l, "/nonexistent-dir/x/plugin.log");
    EXPECT_EQ(logOpen(l), 0);
    // logOpen must leave errno as the failed open set it, so that a caller can report the reason.
    EXPECT_EQ(errno, ENOENT);
    // Piped logs are not served here: accepted, but nothing is opened.
    logSetFilename(l, "|/usr/bin/logger");
    EXPECT_EQ(logOpen(l), 1);
    EXPECT_EQ(l->logFile, nullptr);
    // Writing to a log without an open file must simply drop the line and not use the null
    // logFile.
    logError(l, "dropped");
    logClose(l);
}

TEST_F(CvLogTest, SystemInformationBlock)
{
    // With the level at ERROR the block must still appear in full, because its lines are written
    // at the unconditional level.
    logSetLevel(log_, CV_LOG_ERROR);
    osLogSysInfo(log_, "Tundra");
    for (const Piece& p : pieces) EXPECT_EQ(p.level, CV_LOG_UNCOND);
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 11u);
    for (const auto& l : lines) EXPECT_NE(l.find(" - PLUGIN: "), std::string::npos) << l;
    std::vector<std::string> m;
    for (const auto& l : lines) m.push_back(messageOf(l));

    EXPECT_EQ(m[0], "Plugins loaded.");
    EXPECT_EQ(m[1], "--------------------System Information-----------------------");
    // rfind with position 0 tests for a prefix: it looks at the start alone and returns 0 on a
    // match. The values behind these two labels depend on the build and are not compared.
    EXPECT_EQ(m[2].rfind("Bld version: ", 0), 0u);
    EXPECT_EQ(m[3].rfind("Bld date: ", 0), 0u);
    EXPECT_EQ(m[4], "Webserver: Tundra");
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    EXPECT_EQ(m[5], std::string("OS : ") + un.sysname + " " + un.machine);
    char host[256] = {};
    // One byte is held back and the array starts zeroed, so the name is terminated even if
    // gethostname cuts it.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(m[6], std::string("Hostname = ") + host);
    const char* tags[] = {"NOFILES", "MAX COREFILE SZ", "DATA"};
    for (int i = 0; i < 3; ++i) {
        const std::string& l = m[7 + i];
        std::string head = std::string(tags[i]) + " = hard: ";
        size_t soft = l.find(", soft: ");
        ASSERT_EQ(l.rfind(head, 0), 0u) << l;
        ASSERT_NE(soft, std::string::npos) << l;
        EXPECT_TRUE(isLimitValue(l.substr(head.size(), soft - head.size()))) << l;
        // The 8 skips ", soft: ", leaving the value up to the end of the line.
        EXPECT_TRUE(isLimitValue(l.substr(soft + 8))) << l;
    }
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // An unlimited value is written as INFINITE, so the number is compared just when there is one.
    if (rl.rlim_cur != RLIM_INFINITY) {
        EXPECT_NE(m[7].find("soft: " + std::to_string(rl.rlim_cur)), std::string::npos);
    }
    EXPECT_EQ(m[10], "--------------------------------------------------------------");
}

TEST(CvLogRules, BuildVersion)
{
    // Behind "cf" up to two digits are used and a leading zero is dropped: "cf051234.01" gives 05
    // and so 1.0.5. With no digits the dot remains, as in "1.0.", and a level without "cf" leaves
    // the release unchanged.
    const struct {
        const char* release;
        const char* level;
        const char* shown;
    } cases[] = {
        {"1.0", "cf05", "1.0.5"},
        {"1.0", "cf12", "1.0.12"},
        {"1.0", "cf10", "1.0.10"},  // the zero is not a leading one
        {"1.0", "cf051234.01", "1.0.5"},
        {"1.0", "cf1", "1.0.1"},
        {"1.0", "cf", "1.0."},
        {"1.0", "r20170101", "1.0"},
        {"1.0", "", "1.0"},
    };
    for (const auto& c : cases) {
        char buf[64];
        osFormatBuildVersion(buf, sizeof buf, c.release, c.level);
        EXPECT_STREQ(buf, c.shown) << c.level;
    }
}

TEST_F(CvLogTest, CheckFileMessages)
{
    std::string dir = tempDir();
    std::string file = dir + "/key.kdb";
    std::ofstream(file) << "k";
    // The two links point at each other, so resolving either one goes round until the system
    // reports ELOOP. A link may be created before its target exists, which allows the first call.
    std::string loopA = dir + "/loopA", loopB = dir + "/loopB";
    ASSERT_EQ(symlink(loopB.c_str(), loopA.c_str()), 0);
    ASSERT_EQ(symlink(loopA.c_str(), loopB.c_str()), 0);
    logSetLevel(log_, CV_LOG_ERROR);

    // An accessible file gives 0 and leaves the log untouched.
    EXPECT_EQ(check_file(file.c_str()), 0);
    EXPECT_TRUE(pieces.empty());

    // The path file + "/sub" treats an ordinary file as a directory, which is how ENOTDIR comes
    // about without special permissions.
    const struct {
        std::string path;
        int err;
        const char* text;
    } cases[] = {
        {dir + "/missing.kdb", ENOENT,
         ". A component of path does not name an existing file or path is an empty string.  Check the filename "
         "and correct the plugin-cfg.xml if necessary."},
        {file + "/sub", ENOTDIR,
         ". A component of path prefix is not a directory. Check the filename and correct the plugin-cfg.xml if "
         "necessary."},
        {loopA, ELOOP,
         ". A loop exists in the symbolic links encountered during resolution of the path. Correct the loop or "
         "specify a new file in plugin-cfg.xml."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        pieces.clear();
        // The return value is the error number itself, and exactly one ERROR line goes with it.
        EXPECT_EQ(check_file(c.path.c_str()), c.err);
        auto lines = capturedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" - ERROR: "), std::string::npos);
        EXPECT_EQ(messageOf(lines[0]), "Error accessing " + c.path + c.text);
    }
    unlink(loopA.c_str());
    unlink(loopB.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(CvLogTest, HandleShortage)
{
    EXPECT_TRUE(osIsOutOfHandles(EMFILE));
    EXPECT_TRUE(osIsOutOfHandles(ENFILE));
    EXPECT_FALSE(osIsOutOfHandles(ENOENT));
    // Other errors must stay silent here; just a shortage of handles, per process or system-wide,
    // is reported.
    logIfHandleShortage(log_, ENOENT, "cv_test: f:");
    EXPECT_TRUE(pieces.empty());
    logIfHandleShortage(log_, EMFILE, "cv_test: f:");
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "cv_test: f: Out of file/socket handles during request.");
}

TEST(CvLogRules, BoundedFormatting)
{
    char buf[8];
    // Goes in as the buffer's capacity and comes back as the length the full text needs without
    // its terminator, so it must be set again before the next call.
    size_t size = sizeof buf;
    EXPECT_EQ(osSnprintf(buf, &size, "%s", "1234567"), 0);
    EXPECT_EQ(size, 7u);
    size = sizeof buf;
    EXPECT_EQ(osSnprintf(buf, &size, "%s", "12345678"), 1);  // needs the terminator's byte too
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(buf, "1234567");
    size = sizeof buf;
    // "1000-20000" needs 10 characters and the buffer has 8 bytes, so 7 characters and the
    // terminator are kept, and 1 reports the cut.
    EXPECT_EQ(osSnprintf(buf, &size, "%d-%d", 1000, 20000), 1);
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(buf, "1000-20");
}

TEST(CvLogRules, Escape)
{
    // The size includes the terminator. The text ab with a \x01 behind it needs 2 + 4 + 1 = 7
    // bytes; with 6 the escape is left out as a whole. Output ends at the first item that does not
    // fit, so "cd" does not follow in the size 4 row.
    const struct {
        const char* text;
        size_t size;
        const char* escaped;
    } cases[] = {
        {"/plain/uri?a=b", 64, "/plain/uri?a=b"},
        {"GET /x\r\n[01/Jan/2026] forged", 64, "GET /x\\r\\n[01/Jan/2026] forged"},
        {"tab\there", 64, "tab\\there"},
        {"back\\slash", 64, "back\\\\slash"},
        {"\x01\x1f\x7f", 64, "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"},  // UTF-8 passes unchanged
        {nullptr, 64, "(null)"},
        {nullptr, 4, "(nu"},
        {"abcdef", 5, "abcd"},
        {"ab\ncd", 4, "ab"},  // no half escapes
        {"ab\x01", 6, "ab"},
        {"ab\x01", 7, "ab\\x01"},
        {"x", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char buf[64];
        // Filling with '#' makes a missing terminator visible, because the comparison would run on
        // into the filler.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(logEscape(buf, c.size, c.text), buf);
        EXPECT_STREQ(buf, c.escaped);
    }
}

TEST_F(CvLogTest, LinesDoNotInterleaveAcrossThreads)
{
    DVMutex* savedMutex = logMutex;
    // The logger serialises its output through this global mutex. capture adds to the shared
    // vector without a lock of its own, so the test relies on logMutex being held around its
    // calls.
    logMutex = mutexCreate();
    ASSERT_NE(logMutex, nullptr);
    constexpr int kThreads = 4, kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            std::string body(5000, static_cast<char>('a' + t));  // three pieces per line
            for (int i = 0; i < kLines; ++i) logError(log_, "%s", body.c_str());
        });
    }
    // The threads must be finished before the mutex they use is destroyed and the old one put
    // back.
    for (auto& th : threads) th.join();
    mutexDestroy(logMutex);
    logMutex = savedMutex;

    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        std::string m = messageOf(l);
        ASSERT_EQ(m.size(), 5000u);
        // A message holds one letter repeated 5000 times, a different one per thread, so a second
        // letter in it means that pieces of two lines were mixed.
        EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos);
    }
}
