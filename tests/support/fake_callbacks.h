// fake_callbacks: an in-process stand-in for the host's callback table.
// A FakeHost owns a CVRequestInfo whose cbArg points back at it; the
// callbacks serve the request body from a buffer (optionally in small
// pieces, ending early or failing), record the status states, and capture
// what is written to the client.  Installing it sets cvCallbacks for the
// life of the object and restores the previous table afterwards.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv_log.h"
#include "cv_request_info.h"
#include "lib_mpool.h"

namespace corvidtest {

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The request information handed to the code under test (its pool is
    // owned by the FakeHost).
    CVRequestInfo* info() { return &info_; }
    DVMemPool* pool() { return info_.pool; }
    CVWebserverCallbacks* callbacks() { return &table_; }

    // --- request body served by read_body ---
    std::string body;          // bytes delivered in order
    std::vector<int> pieces;   // sizes of successive reads (cycled when
                               // exhausted); empty: as much as asked
    long failAfterBytes = -1;  // >= 0: once this many bytes were
                               // delivered, read_body fails with failRc
    int failRc = 7;
    bool negativeCountAtEnd = false;  // report a count of -1 instead of 0 at end
    size_t delivered = 0;             // bytes handed out so far
    int readCalls = 0;
    std::function<void()> onRead;  // called at the start of every read_body

    // --- headers the get_headers callback adds to the outgoing request ---
    std::vector<std::pair<std::string, std::string>> clientHeaders;
    int getHeadersRc = 0;
    int extendedInfoRc = 0;

    // --- recorded progress and client output ---
    std::vector<int> statuses;  // states passed to set_status
    bool withSetStatus = true;  // false leaves the set_status slot null
    int writtenStatus = 0;
    std::vector<std::pair<std::string, std::string>> writtenHeaders;
    std::string writtenBody;
    int writeHeadersRc = 0;
    int writeBodyRc = 0;
    long failWriteBodyAfter = -1;  // >= 0: write_body fails (7) after this many bytes

    // Re-applies withSetStatus to the table.
    void refreshTable();

private:
    CVRequestInfo info_;
    CVWebserverCallbacks table_;
    CVWebserverCallbacks* previous_;
};

// Installs a capturing log (at `level`) as cvLog for its lifetime; the
// lines written meanwhile can be searched.  One capture at a time.
class LogCapture {
public:
    explicit LogCapture(CVLogLevel level = CV_LOG_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(std::string_view needle) const;
    size_t count(std::string_view needle) const;
    void clear();

private:
    CVLog* saved_;
    CVLog log_;
};

}  // namespace corvidtest
