// fake_callbacks: see fake_callbacks.h.
#include "fake_callbacks.h"

#include <algorithm>
#include <cstring>

#include "lib_htrequest.h"
#include "lib_htresponse.h"

namespace corvidtest {
namespace {

// Backs a host callback table with memory: each callback finds its FakeHost through cbArg, takes
// its inputs and preset return codes from there and stores what it is given. The FakeHost
// constructor fills the table and points cvCallbacks at it; the destructor puts the saved pointer
// back, so nested instances must end in reverse order. LogCapture swaps cvLog the same way, but
// its text sits in one mutex-guarded buffer shared by the whole process.
FakeHost* hostOf(CVRequestInfo* info) { return info ? static_cast<FakeHost*>(info->cbArg) : nullptr; }

int readBody(CVRequestInfo* info, char* buf, int len, int* bytesRead)
{
    FakeHost* h = hostOf(info);
    if (bytesRead) *bytesRead = 0;
    if (h == nullptr || buf == nullptr || len < 0) return 7;
    ++h->readCalls;
    if (h->onRead) h->onRead();
    // Tested before the end of the body, so a limit equal to the body size gives failRc, not a
    // normal end. A limit of 0 fails the first read.
    if (h->failAfterBytes >= 0 && h->delivered >= static_cast<size_t>(h->failAfterBytes)) return h->failRc;
    // The min keeps the unsigned subtraction from wrapping if delivered exceeds the body size.
    size_t left = h->body.size() - std::min(h->delivered, h->body.size());
    if (left == 0) {
        if (bytesRead) *bytesRead = h->negativeCountAtEnd ? -1 : 0;
        return 0;
    }
    size_t n = std::min(left, static_cast<size_t>(len));
    if (!h->pieces.empty()) {
        // readCalls is already incremented, hence the -1: with pieces {3, 5}, calls 1, 2 and 3 use
        // 3, 5 and 3.
        size_t index = static_cast<size_t>(h->readCalls - 1) % h->pieces.size();
        n = std::min(n, static_cast<size_t>(std::max(1, h->pieces[index])));
    }
    // Ends this read exactly at the limit: with failAfterBytes 10 and 8 delivered, at most 2 bytes
    // go out and the next call fails.
    if (h->failAfterBytes >= 0) n = std::min(n, static_cast<size_t>(h->failAfterBytes) - h->delivered);
    memcpy(buf, h->body.data() + h->delivered, n);
    h->delivered += n;
    if (bytesRead) *bytesRead = static_cast<int>(n);
    return 0;
}

int getHeaders(CVRequestInfo* info, HTRequest* request, int removeSpecialHeaders)
{
    FakeHost* h = hostOf(info);
    if (h == nullptr) return 3;
    for (const auto& [name, value] : h->clientHeaders) {
        if (removeSpecialHeaders && !name.empty() && name[0] == '$') continue;
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return h->getHeadersRc;
}

int getExtendedInfo(CVRequestInfo* info)
{
    FakeHost* h = hostOf(info);
    return h ? h->extendedInfoRc : 3;
}

int writeHeaders(CVRequestInfo* info, HTResponse* response)
{
    FakeHost* h = hostOf(info);
    if (h == nullptr) return 7;
    if (h->writeHeadersRc != 0) return h->writeHeadersRc;
    h->writtenStatus = htresponseGetReturnCode(response);
    h->writtenHeaders.clear();
    for (int i = 0; i < response->numHeaders; ++i) {
        HTHeader* hd = response->headers[i];
        if (hd) h->writtenHeaders.emplace_back(hd->name ? hd->name : "", hd->value ? hd->value : "");
    }
    return 0;
}

int writeBody(CVRequestInfo* info, const char* buf, int len)
{
    FakeHost* h = hostOf(info);
    if (h == nullptr) return 7;
    if (h->writeBodyRc != 0) return h->writeBodyRc;
    if (len <= 0) return 0;
    // A write that would cross the limit is refused whole: with limit 10 and 8 bytes stored, 2
    // more pass but 3 store nothing.
    if (h->failWriteBodyAfter >= 0 &&
        h->writtenBody.size() + static_cast<size_t>(len) > static_cast<size_t>(h->failWriteBodyAfter))
        return 7;
    h->writtenBody.append(buf, static_cast<size_t>(len));
    return 0;
}

int setStatus(CVRequestInfo* info, int state)
{
    FakeHost* h = hostOf(info);
    if (h) h->statuses.push_back(state);
    return 0;
}

}  // namespace

FakeHost::FakeHost() : previous_(cvCallbacks)
{
    requestInfoInit(&info_);
    info_.cbArg = this;
    info_.pool = mpoolCreate();
    memset(&table_, 0, sizeof table_);
    table_.get_headers = getHeaders;
    table_.get_extended_info = getExtendedInfo;
    table_.read_body = readBody;
    table_.write_headers = writeHeaders;
    table_.write_body = writeBody;
    table_.set_status = setStatus;
    cvCallbacks = &table_;
}

FakeHost::~FakeHost()
{
    cvCallbacks = previous_;
    if (info_.pool) mpoolDestroy(info_.pool);
}

namespace {
std::mutex captureMutex;
std::string captured;

void captureLine(CVLog*, CVLogLevel, const char* text)
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured += text;
}
}  // namespace

LogCapture::LogCapture(CVLogLevel level) : saved_(cvLog), log_ {}
{
    log_.level = level;
    log_.logFunc = captureLine;
    // Drops text left by an earlier capture before cvLog starts sending lines here.
    clear();
    cvLog = &log_;
}

LogCapture::~LogCapture() { cvLog = saved_; }

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    return captured;
}

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

size_t LogCapture::count(std::string_view needle) const
{
    std::string all = text();
    size_t n = 0;
    // Resumes after each match, so matches never overlap: "aa" occurs twice in "aaaa".
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}

// The constructor fills the slot unconditionally, so a changed withSetStatus takes effect only
// through this call.
void FakeHost::refreshTable() { table_.set_status = withSetStatus ? setStatus : nullptr; }

}  // namespace corvidtest
