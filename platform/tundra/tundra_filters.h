// tundra_filters: loading TSAPI filters and the host operations they call.
#pragma once
#include <string>
#include <vector>

#include "tsapi/tsapi.h"

namespace tundra {

struct Conn;

struct Filter {
    std::string path;
    void* handle = nullptr;
    TSHttpFilterProcFn proc = nullptr;
    TSTerminateFilterFn terminate = nullptr;
    TSFilterControlFn control = nullptr;  // optional
    unsigned int eventFlags = 0;
    std::string desc;
    unsigned int version = 0;  // the filter's appFilterVersion
    bool fiberSafe = false;    // version 3 or later with TS_INIT_FIBER_SAFE
    bool closeNotify = false;  // version 3 or later with TS_INIT_FD_CLOSE_NOTIFY
};

// Loads the filter at path (dlopen) and runs its FilterInit.  false with a
// message in err when it cannot be loaded or refuses to start.
bool filterLoad(const std::string& path, Filter& out, std::string& err);
// TerminateFilter of every filter, last loaded first.
void filtersTerminate(std::vector<Filter>& filters);

// FilterControl(request, data) of every filter that exports it, in load
// order; the number of filters that answered TS_EVENT_HANDLED.
int filtersControl(std::vector<Filter>& filters, unsigned int request, void* data);

// Fills a context for request processing of conn.
void filterContextInit(TSFilterContext& ctx, Conn* conn);

// Event data records; the operations work on the request of the context.
TSFilterRawRequest filterRawRequestData(unsigned int method);
TSFilterParsedRequest filterParsedRequestData(unsigned int method);
TSFilterResponse filterResponseData(unsigned int status);

unsigned int filterMethodCode(std::string_view method);

}  // namespace tundra
