// tundra_service: the host service of TSAPI version 3 that tundra offers
// its filters (wait for a descriptor, run blocking work elsewhere, yield,
// loop index), and the choice between fibers and worker threads.
#pragma once
#include <string>
#include <vector>

#include "tsapi/tsapi.h"
#include "tundra_filters.h"

namespace tundra {

// How requests run.  Fibers only when every loaded filter said it is
// fiber-safe and the operator did not ask for threads.
enum class ExecMode {
    Threads,
    Fibers
};

// The service record handed to every filter; loopCount is set from the
// number of event loops before the first filter is loaded.
const TSHostService* serviceGet();
void serviceSetLoopCount(int loops);

// "threads", "fibers" or "auto" (fibers when the filters allow them); the
// TUNDRA_EXEC environment variable gives the default of the option.
bool serviceParseExec(const char* text, int* wanted);
// wanted: -1 auto, 0 threads, 1 fibers.  false (err set) when fibers are
// demanded and a filter is not fiber-safe.
bool serviceChooseMode(int wanted, const std::vector<Filter>& filters, ExecMode* mode, std::string& err);
const char* serviceModeName(ExecMode m);

}  // namespace tundra
