// Our ARM 4.0 agent called directly: bad handles and arguments get
// negative results, correlators chain a child to its parent, blocked time
// counts overlapping blocks once, the JSON lines stay valid whatever the
// texts hold and long texts are cut at their bounds, each line holds only its own transaction, and the file is
// opened again after it was moved away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "arm4.h"
#include "arm4_report.h"

namespace {

// The process ID in the name keeps test processes that run side by side out of each other's file.
// The static is built on the first call, so it is ready even while other globals are still being
// set up.
std::string armFile()
{
    static const std::string f = "/tmp/corvid-test-arm4-" + std::to_string(getpid()) + ".jsonl";
    return f;
}

// The one global instance sets the variable before main runs, so ahead of every agent call the
// tests make. Its constructor calls armFile(), so the static string there is finished first and
// destroyed last, and the destructor can still use it.
struct ArmEnvironment {
    ArmEnvironment() { setenv(ARM4_FILE_ENV, armFile().c_str(), 1); }
    ~ArmEnvironment()
    {
        unlink(armFile().c_str());
        // The last test renames the file to this name.
        unlink((armFile() + ".1").c_str());
    }
} armEnvironment;

// Turns a correlator into the upper-case hex text the records are compared with. The first two
// bytes hold the total length, high byte first and themselves included: 0x00 0x24 is 36 bytes,
// which gives 72 digits. The loop also stops at ARM_CORR_MAX_LENGTH, so a wrong length cannot run
// off the array.
std::string hex(const arm_correlator_t& c)
{
    const size_t n = (static_cast<size_t>(c.opaque[0]) << 8) | c.opaque[1];
    std::string s;
    char b[3];
    for (size_t i = 0; i < n && i < ARM_CORR_MAX_LENGTH; ++i) {
        snprintf(b, sizeof b, "%02X", c.opaque[i]);
        s += b;
    }
    return s;
}

// Waits for a transaction's line to appear, since a stopped transaction need not be in the file
// yet. Lines that do not parse as a transaction or carry another correlator are skipped. After
// five seconds it gives up with false and leaves out and line as they were.
bool findRecord(const std::string& path, const std::string& corrHex, ArmRecord& out, std::string* line = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is opened by name on every round, so it may still be missing at first, and a
        // file newly created under the same name is picked up.
        std::ifstream in(path);
        std::string l;
        while (std::getline(in, l)) {
            ArmRecord r;
            if (armParseLine(l, r, nullptr) == ARM_LINE_TRANSACTION && r.correlator == corrHex) {
                out = r;
                if (line) *line = l;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Arm4Agent : public ::testing::Test {
protected:
    // Runs once for the whole suite. The transaction type gets two context names, and values are
    // matched to them by position: the first value a start passes comes out under A, the second
    // under B.
    static void SetUpTestSuite()
    {
        const char* names[] = {"A", "B"};
        arm_subbuffer_tran_identity_t ti {};
        ti.header.format = ARM_SUBBUFFER_TRAN_IDENTITY;
        ti.context_name_count = 2;
        ti.context_name_array = names;
        arm_subbuffer_t* subs[] = {&ti.header};
        arm_buffer4_t buf = {1, subs};
        ASSERT_EQ(0, arm_register_application("agent test", nullptr, 0, nullptr, &app));
        ASSERT_EQ(0, arm_start_application(&app, "group", "instance", 0, nullptr, &appHandle));
        ASSERT_EQ(0, arm_register_transaction(&app, "T", nullptr, 0, &buf, &tran));
    }

    // Starts a transaction of the shared type on the calling thread and returns its handle,
    // filling corr for the later search in the file. The caller has to stop it, as no line is
    // looked for before that.
    arm_tran_start_handle_t start(const arm_correlator_t* parent, arm_correlator_t* corr, const char* a = "a",
                                  const char* b = "b", const char* uri = "/u")
    {
        const char* values[] = {a, b};
        arm_subbuffer_tran_context_t tc {};
        tc.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
        tc.context_value_count = 2;
        tc.context_value_array = values;
        tc.uri = uri;
        arm_subbuffer_t* subs[] = {&tc.header};
        arm_buffer4_t buf = {1, subs};
        arm_tran_start_handle_t h = 0;
        // Only a negative result fails here. A warning such as ARM_RC_W_TRUNCATED still comes with
        // a running transaction, and a caller passing an overlong value relies on that.
        EXPECT_GE(arm_start_transaction(appHandle, &tran, parent, ARM_FLAG_BIND_THREAD, &buf, &h, corr), 0);
        return h;
    }

    // Shared by all tests of the suite, so no test may destroy this application; the one that
    // tries destruction registers its own.
    static arm_id_t app, tran;
    static arm_app_start_handle_t appHandle;
};

arm_id_t Arm4Agent::app, Arm4Agent::tran;
arm_app_start_handle_t Arm4Agent::appHandle;

TEST_F(Arm4Agent, BadHandlesAndArgumentsGetNegativeResults)
{
    arm_correlator_t corr;
    // A handle that was once good and is now used up, to tell a stale handle from one that never
    // existed.
    const arm_tran_start_handle_t stopped = start(nullptr, &corr);
    ASSERT_EQ(0, arm_stop_transaction(stopped, ARM_STATUS_GOOD, 0, nullptr));
    // Stays open through the whole table, so that the rows with a bad status, bad flags or a
    // missing output pointer are refused for that reason and not for the handle.
    const arm_tran_start_handle_t live = start(nullptr, &corr);
    // An ID that no register call gave out.
    arm_id_t unknown {};
    unknown.id_u.int64[0] = 12345;
    arm_tran_block_handle_t bh = 0;
    arm_tran_start_handle_t th = 0;
    arm_correlator_length_t len = 0;
    arm_boolean_t flag = 0;
    // Two ways to break a buffer that claims one entry: no array at all, and an array whose only
    // entry is null.
    arm_buffer4_t nullArray = {1, nullptr};
    arm_subbuffer_t* nullSub[] = {nullptr};
    arm_buffer4_t nullEntry = {1, nullSub};
    // The length bytes 0x00 0x02 read as 2, which leaves nothing after the length field itself.
    arm_correlator_t shortCorr {};
    shortCorr.opaque[1] = 2;
    arm_correlator_t longCorr {};
    // 0x02 0x01 reads as 2 * 256 + 1 = 513.
    longCorr.opaque[0] = 0x02;
    longCorr.opaque[1] = 0x01;
    arm_message_buffer_t msg;

    // The calls run while the array is being filled, from the first row to the last, and the loop
    // below only compares the stored results. Rows may therefore depend on earlier ones: the
    // empty-name registration is handed &unknown, and the rows after it need that ID to be still
    // unregistered.
    const struct {
        const char* what;
        arm_error_t rc;
        arm_error_t expected;
    } cases[] = {
        {"stop 0", arm_stop_transaction(0, 0, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"stop -1", arm_stop_transaction(-1, 0, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"stop made-up", arm_stop_transaction(0x7FFFFFFF12345678, 0, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"stop twice", arm_stop_transaction(stopped, 0, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"stop status 4", arm_stop_transaction(live, 4, 0, nullptr), ARM_RC_E_BAD_STATUS},
        {"stop flags", arm_stop_transaction(live, 0, 0x100, nullptr), ARM_RC_E_BAD_FLAGS},
        {"block stopped", arm_block_transaction(stopped, 0, nullptr, &bh), ARM_RC_E_BAD_HANDLE},
        {"block no out", arm_block_transaction(live, 0, nullptr, nullptr), ARM_RC_E_NULL_ARG},
        {"unblock never blocked", arm_unblock_transaction(live, 1, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"update stopped", arm_update_transaction(stopped, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"bind stopped", arm_bind_thread(stopped, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"discard stopped", arm_discard_transaction(stopped, 0, nullptr), ARM_RC_E_BAD_HANDLE},
        {"start unknown app", arm_start_transaction(999, &tran, nullptr, 0, nullptr, &th, nullptr),
         ARM_RC_E_BAD_HANDLE},
        {"start unknown type", arm_start_transaction(appHandle, &unknown, nullptr, 0, nullptr, &th, nullptr),
         ARM_RC_E_BAD_ID},
        {"start no handle out", arm_start_transaction(appHandle, &tran, nullptr, 0, nullptr, nullptr, nullptr),
         ARM_RC_E_NULL_ARG},
        {"start null array", arm_start_transaction(appHandle, &tran, nullptr, 0, &nullArray, &th, nullptr),
         ARM_RC_E_BAD_BUFFER},
        {"start null sub-buffer", arm_start_transaction(appHandle, &tran, nullptr, 0, &nullEntry, &th, nullptr),
         ARM_RC_E_BAD_BUFFER},
        {"length null", arm_get_correlator_length(nullptr, &len), ARM_RC_E_NULL_ARG},
        {"length 2", arm_get_correlator_length(&shortCorr, &len), ARM_RC_E_BAD_CORRELATOR},
        {"length 513", arm_get_correlator_length(&longCorr, &len), ARM_RC_E_BAD_CORRELATOR},
        {"flag number 9", arm_get_correlator_flags(&corr, 9, &flag), ARM_RC_E_BAD_FLAGNUM},
        {"register empty name", arm_register_application("", nullptr, 0, nullptr, &unknown), ARM_RC_E_BAD_NAME},
        {"destroy unknown", arm_destroy_application(&unknown, 0, nullptr), ARM_RC_E_BAD_ID},
        {"start app unknown id", arm_start_application(&unknown, "g", "i", 0, nullptr, &th), ARM_RC_E_BAD_ID},
        {"message charset", arm_get_error_message(4711, 0, msg), ARM_RC_E_BAD_CHARSET},
        {"arrival null", arm_get_arrival_time(nullptr), ARM_RC_E_NULL_ARG},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.rc) << c.what;
    // The live transaction survived every refused call.
    EXPECT_EQ(0, arm_stop_transaction(live, ARM_STATUS_GOOD, 0, nullptr));
}

TEST_F(Arm4Agent, ChildCorrelatorContinuesItsParent)
{
    arm_correlator_t parent, child;
    const arm_tran_start_handle_t p = start(nullptr, &parent);
    const arm_tran_start_handle_t c = start(&parent, &child);
    arm_correlator_length_t len = 0;
    ASSERT_EQ(0, arm_get_correlator_length(&child, &len));
    // 36 bytes are 72 hex digits: 4 bytes of header (digits 0 to 7), 16 of trace ID (8 to 39), 8
    // of the transaction's own ID (40 to 55) and 8 of its parent's ID (56 to 71). The offsets
    // below follow from this.
    EXPECT_EQ(36, len);
    const std::string ph = hex(parent), ch = hex(child);
    EXPECT_EQ(ph.substr(8, 32), ch.substr(8, 32));    // trace ID
    EXPECT_EQ(ph.substr(40, 16), ch.substr(56, 16));  // the child names its parent
    // Sharing the trace ID must not mean sharing the transaction's own ID.
    EXPECT_NE(ph.substr(40, 16), ch.substr(40, 16));
    ASSERT_EQ(0, arm_stop_transaction(c, ARM_STATUS_FAILED, 0, nullptr));
    ASSERT_EQ(0, arm_stop_transaction(p, ARM_STATUS_GOOD, 0, nullptr));
    ArmRecord rec;
    ASSERT_TRUE(findRecord(armFile(), ch, rec));
    // The record names the parent by its whole correlator, not just by the 8-byte ID the child
    // carries.
    EXPECT_EQ(ph, rec.parent);
    EXPECT_EQ("FAILED", rec.statusName);

    // Another agent's correlator (a valid length, not our layout) is kept
    // as the parent but starts a new chain.
    arm_correlator_t foreign {}, next;
    // Two length bytes and four bytes of content make 6.
    foreign.opaque[1] = 6;
    memcpy(foreign.opaque + 2, "\x01\x02\x03\x04", 4);
    arm_tran_start_handle_t h = 0;
    // The result is a warning, not a refusal: the transaction runs, so it has a handle to stop and
    // a correlator of its own to look up.
    ASSERT_EQ(ARM_RC_W_PARENT_IGNORED, arm_start_transaction(appHandle, &tran, &foreign, 0, nullptr, &h, &next));
    ASSERT_EQ(0, arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr));
    ASSERT_TRUE(findRecord(armFile(), hex(next), rec));
    EXPECT_EQ("000601020304", rec.parent);
}

// The first block lasts from 0 to 80 ms, the second from 40 to 80 ms, and the transaction ends at
// about 120 ms. The time covered is 80 ms, while adding the two blocks up would give 120 ms.
TEST_F(Arm4Agent, OverlappingBlocksCountOnce)
{
    arm_correlator_t corr;
    const arm_tran_start_handle_t h = start(nullptr, &corr);
    arm_tran_block_handle_t b1 = 0, b2 = 0;
    ASSERT_EQ(0, arm_block_transaction(h, 0, nullptr, &b1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(0, arm_block_transaction(h, 0, nullptr, &b2));
    EXPECT_NE(b1, b2);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(0, arm_unblock_transaction(h, b1, 0, nullptr));
    ASSERT_EQ(0, arm_unblock_transaction(h, b2, 0, nullptr));
    // A block handle is used up by its first unblock.
    EXPECT_EQ(ARM_RC_E_BAD_HANDLE, arm_unblock_transaction(h, b2, 0, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(0, arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr));
    ArmRecord rec;
    ASSERT_TRUE(findRecord(armFile(), hex(corr), rec));
    // Sleeps may last longer than asked but not shorter, so only lower bounds are checked, in
    // microseconds.
    EXPECT_GE(rec.blockedUs, 80000);
    // This is the check that catches double counting: a blocked time of 120000 would ask for a
    // response time of 160000, when the transaction took only about 120000.
    EXPECT_GE(rec.responseUs, rec.blockedUs + 40000);  // the unblocked time after them
}

TEST_F(Arm4Agent, LinesStayValidJsonWhateverTheTextsHold)
{
    // Holds a quote, a backslash, a newline, two control characters, a valid two-byte UTF-8 letter
    // and a lone byte 0xFF. The literal is split before "end" because the e would otherwise be
    // read as one more digit of the hex escape.
    const std::string nasty = std::string("q\"uo\\te\nline\x01\x7F") + "\xC3\xA9" + "\xFF" + "end";
    arm_correlator_t corr;
    // The temporary strings live until the end of this full expression, which is long enough for
    // the call but no longer.
    const arm_tran_start_handle_t h =
        start(nullptr, &corr, nasty.c_str(), std::string(300, 'v').c_str(), ("/p?x=" + nasty).c_str());
    ASSERT_EQ(0, arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr));
    ArmRecord rec;
    std::string line;
    ASSERT_TRUE(findRecord(armFile(), hex(corr), rec, &line));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\"A\":\"q\\\"uo\\\\te\\u000aline\\u0001\\u007f\xC3\xA9\\u00ffend\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"B\":\"" + std::string(ARM_PROPERTY_VALUE_MAX_CHARS, 'v') + "\""), std::string::npos);

    // A URI past its bound is cut there, and the start says so.
    const std::string longUri = "/" + std::string(ARM_URI_MAX_CHARS + 100, 'u');
    // The buffer is filled by hand because start() hides the result code, and here the exact
    // warning matters.
    const char* values[] = {"a", "b"};
    arm_subbuffer_tran_context_t tc {};
    tc.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
    tc.context_value_count = 2;
    tc.context_value_array = values;
    tc.uri = longUri.c_str();
    arm_subbuffer_t* subs[] = {&tc.header};
    arm_buffer4_t buf = {1, subs};
    arm_tran_start_handle_t h2 = 0;
    ASSERT_EQ(ARM_RC_W_TRUNCATED, arm_start_transaction(appHandle, &tran, nullptr, 0, &buf, &h2, &corr));
    ASSERT_EQ(0, arm_stop_transaction(h2, ARM_STATUS_GOOD, 0, nullptr));
    ASSERT_TRUE(findRecord(armFile(), hex(corr), rec, &line));
    // longUri has ARM_URI_MAX_CHARS + 101 characters. The closing quote in the search text proves
    // the cut falls exactly at the bound, not later.
    EXPECT_NE(line.find("\"uri\":\"" + longUri.substr(0, ARM_URI_MAX_CHARS) + "\""), std::string::npos);
}

// Context values of every length around the copy's sixteen-byte steps,
// lying at the very end of a page that no readable page follows, and at
// the start of one: each arrives whole (or cut at its bound), and no read
// strays past its terminator into the page beyond.
TEST_F(Arm4Agent, ValuesAtThePageEdgeArriveWhole)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, mem);
    // With the second page closed to all access, a read of even one byte past the first page ends
    // the test with a fault.
    ASSERT_EQ(0, mprotect(mem + page, page, PROT_NONE));
    const size_t lengths[] = {
        0, 1, 9, 15, 16, 17, 31, 32, 33, ARM_PROPERTY_VALUE_MAX_CHARS, ARM_PROPERTY_VALUE_MAX_CHARS + 1, 600};
    for (const size_t n : lengths) {
        for (const bool atEnd : {true, false}) {
            // The terminator takes the last byte of the open page. With a page of 4096 bytes and n
            // = 15, the text fills offsets 4080 to 4094 and the zero lies at 4095; with n = 0 only
            // the zero is there.
            char* a = atEnd ? mem + page - n - 1 : mem;
            // The pattern repeats every 26 bytes, not every 16, so a sixteen-byte step copied
            // twice or to the wrong place changes the text.
            for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
            a[n] = '\0';
            const char* values[] = {a, "b"};
            arm_subbuffer_tran_context_t tc {};
            tc.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
            tc.context_value_count = 2;
            tc.context_value_array = values;
            tc.uri = "/edge";
            arm_subbuffer_t* subs[] = {&tc.header};
            arm_buffer4_t buf = {1, subs};
            arm_correlator_t corr;
            arm_tran_start_handle_t h = 0;
            const bool cut = n > ARM_PROPERTY_VALUE_MAX_CHARS;
            ASSERT_EQ(cut ? ARM_RC_W_TRUNCATED : ARM_RC_OK,
                      arm_start_transaction(appHandle, &tran, nullptr, 0, &buf, &h, &corr))
                << n;
            ASSERT_EQ(0, arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr));
            ArmRecord rec;
            std::string line;
            ASSERT_TRUE(findRecord(armFile(), hex(corr), rec, &line)) << n;
            const std::string want(a, cut ? ARM_PROPERTY_VALUE_MAX_CHARS : n);
            // Matching through the end of the context object also shows that nothing follows the
            // value before its closing quote and that the next value is undamaged.
            EXPECT_NE(line.find("\"A\":\"" + want + "\",\"B\":\"b\"}"), std::string::npos) << n << " " << line;
        }
    }
    munmap(mem, 2 * page);
}

// One thread stops transactions of two applications in turn, one of them
// started without any context, and one with a URI that grows sixfold when
// escaped: each line carries its own names, values and URI, nothing left
// over from the line or the start before it.
TEST_F(Arm4Agent, EachLineHoldsItsOwnTransactionOnly)
{
    arm_id_t app2, tran2;
    arm_app_start_handle_t app2Handle = 0;
    ASSERT_EQ(0, arm_register_application("second app", nullptr, 0, nullptr, &app2));
    ASSERT_EQ(0, arm_start_application(&app2, "g2", "i2", 0, nullptr, &app2Handle));
    // Registered without an identity buffer, so this type has no context names and its lines show
    // an empty context.
    ASSERT_EQ(0, arm_register_transaction(&app2, "T2", nullptr, 0, nullptr, &tran2));
    // Exactly ARM_URI_MAX_CHARS characters long, so it is not cut. The bound counts characters
    // before escaping: written out, the URI takes 1 + 6 * (ARM_URI_MAX_CHARS - 1) characters.
    const std::string longUri = "/" + std::string(ARM_URI_MAX_CHARS - 1, '\x01');
    std::string longEscaped = "/";
    for (size_t i = 1; i < longUri.size(); ++i) longEscaped += "\\u0001";

    struct Case {
        bool second;  // the second application, started without a buffer
        const char* a;
        const char* uri;
        const char* app;
        const char* tran;
        std::string context;  // the line's context object
        std::string uriJson;  // the line's URI field
    };
    // The order matters: each start without a context follows one that had values and a URI, the
    // second time the very long one, so anything carried over would show up in the empty fields.
    const Case cases[] = {
        {false, "first", "/one", "agent test", "T", R"("context":{"A":"first","B":"b"})", R"("uri":"/one")"},
        {true, nullptr, nullptr, "second app", "T2", R"("context":{})", R"("uri":"")"},
        {false, "again", longUri.c_str(), "agent test", "T", R"("context":{"A":"again","B":"b"})",
         "\"uri\":\"" + longEscaped + "\""},
        {true, nullptr, nullptr, "second app", "T2", R"("context":{})", R"("uri":"")"},
    };
    for (const Case& c : cases) {
        arm_correlator_t corr;
        arm_tran_start_handle_t h = 0;
        if (c.second)
            ASSERT_EQ(0, arm_start_transaction(app2Handle, &tran2, nullptr, 0, nullptr, &h, &corr));
        else
            h = start(nullptr, &corr, c.a, "b", c.uri);
        ASSERT_EQ(0, arm_stop_transaction(h, ARM_STATUS_GOOD, 0, nullptr));
        ArmRecord rec;
        std::string line;
        ASSERT_TRUE(findRecord(armFile(), hex(corr), rec, &line)) << c.app;
        EXPECT_EQ(c.app, rec.app);
        EXPECT_EQ(c.tran, rec.tran);
        EXPECT_NE(line.find(c.context), std::string::npos) << line;
        EXPECT_NE(line.find(c.uriJson), std::string::npos) << line.substr(0, 300);
    }
    // The suite's own application stays registered for the other tests.
    EXPECT_EQ(0, arm_destroy_application(&app2, 0, nullptr));
}

TEST_F(Arm4Agent, WritesToANewFileAfterTheOldOneWasMoved)
{
    arm_correlator_t first, second;
    ASSERT_EQ(0, arm_stop_transaction(start(nullptr, &first), ARM_STATUS_GOOD, 0, nullptr));
    ArmRecord rec;
    // Waiting for the first line makes sure the file exists and is written to before it is
    // renamed.
    ASSERT_TRUE(findRecord(armFile(), hex(first), rec));
    const std::string moved = armFile() + ".1";
    // A rename does not disturb a file that is already open: a writer that kept its descriptor
    // would go on filling the moved file.
    ASSERT_EQ(0, rename(armFile().c_str(), moved.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the writer looks once a second
    ASSERT_EQ(0, arm_stop_transaction(start(nullptr, &second), ARM_STATUS_GOOD, 0, nullptr));
    // The search opens the original name, which the rename left vacant, so it succeeds only if a
    // new file was created there.
    EXPECT_TRUE(findRecord(armFile(), hex(second), rec));
}

}  // namespace
