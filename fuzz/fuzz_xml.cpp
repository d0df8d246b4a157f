// Feeds arbitrary bytes to the configuration reader as a file.  The
// callbacks check what they are handed (a name, a well-formed attribute
// list) and, driven by the first input byte, sometimes refuse an element
// so that the failure paths run too.  Any crash, leak or sanitizer report
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cv_list.h"
#include "cv_log.h"
#include "lib_nvpair.h"
#include "lib_sxp.h"

namespace {

struct FuzzState {
    unsigned refuseEvery;  // 0: accept everything
    unsigned count;
    size_t checksum;
};

void discard(CVLog*, CVLogLevel, const char* text)
{
    // Touch the text so that the formatting is not optimised away.
    volatile size_t n = strlen(text);
    (void)n;
}

bool refuse(FuzzState* s) { return s->refuseEvery != 0 && ++s->count % s->refuseEvery == 0; }

int onStart(const char* name, CVList* attrs, void* arg)
{
    FuzzState* s = static_cast<FuzzState*>(arg);
    if (!name) abort();
    s->checksum += strlen(name);
    if (attrs) {
        CVListIterator it;
        for (void* o = listGetHead(attrs, &it); o; o = listGetNext(attrs, &it)) {
            const NVPair* p = static_cast<const NVPair*>(o);
            if (!nvpairGetName(p) || !nvpairGetValue(p)) abort();
            s->checksum += strlen(nvpairGetName(p)) + strlen(nvpairGetValue(p));
        }
    }
    return refuse(s) ? 0 : 1;
}

int onEnd(const char* name, void* arg)
{
    FuzzState* s = static_cast<FuzzState*>(arg);
    if (!name) abort();
    s->checksum += strlen(name);
    return refuse(s) ? 0 : 1;
}

std::string scratchPath;
CVLog* fuzzLog;

void init()
{
    char tmpl[] = "/tmp/corvid-fuzz-xml-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    scratchPath = tmpl;
    atexit([] { unlink(scratchPath.c_str()); });
    fuzzLog = logCreate();
    if (!fuzzLog) abort();
    logSetLogFunc(fuzzLog, discard);
    logSetLevel(fuzzLog, CV_LOG_ERROR);
    cvLog = fuzzLog;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (scratchPath.empty()) init();
    FuzzState state = {0, 0, 0};
    if (size > 0) {
        state.refuseEvery = data[0] % 8;  // 0 (accept all) to 7
        data++;
        size--;
    }
    FILE* f = fopen(scratchPath.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    SXParser* p = sxpCreate(scratchPath.c_str());
    if (!p) abort();
    sxpSetStartFunc(p, onStart);
    sxpSetEndFunc(p, onEnd);
    sxpSetCallbackArg(p, &state);
    int rc = sxpParse(p);
    if (rc != 0 && rc != 1) abort();
    if (sxpGetLineNumber(p) < 1) abort();
    sxpDestroy(p);
    return 0;
}
