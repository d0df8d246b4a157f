// Feeds arbitrary message streams to the invalidation monitor's reader.
// The input is cut into body pieces at every 0xA5 0x5A pair, so that
// values and strings also straddle piece boundaries; the replies go to
// the fake request.  The caches exist and hold nothing, so every message
// type runs its full path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "esi.h"
#include "esiMonitor.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUtil.h"
#include "fake_esi.h"

using corvidtest::FakeEsiRequest;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // ESI level 0: no message is formatted, so only the reader runs.
    corvidtest::fakeEsiInstall(0);
    esiRulesInit();
    esiResponseInit(1 << 20, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* req = new FakeEsiRequest();
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
        if (i + 1 < size && data[i] == 0xA5 && data[i + 1] == 0x5A) {
            if (!piece.empty()) req->bodyPieces.push_back(piece);
            piece.clear();
            ++i;
            continue;
        }
        piece.push_back(static_cast<char>(data[i]));
    }
    if (!piece.empty()) req->bodyPieces.push_back(piece);
    ESI_Monitor* mon = esiMonitorAlloc(req);
    if (!mon) {
        delete req;
        return 0;
    }
    esiMonitorServe(mon);
    esiMonitorFree(mon);  // destroys the request
    return 0;
}
