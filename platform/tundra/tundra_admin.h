// tundra_admin: the read-only admin listener (--admin-listen).  One thread
// answers, one connection at a time, GET or HEAD of /status (an HTML page
// that refreshes itself, no script) and /metrics (Prometheus text format),
// both made of what the filters hand over through FilterControl
// (TS_CONTROL_STATUS).  Every other method gets 405, every other path 404.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tundra_filters.h"
#include "tundra_options.h"

namespace tundra {

struct AdminListener {
    int fd = -1;
    std::string addr;  // numeric, as bound
    int port = 0;
    std::vector<Filter>* filters = nullptr;  // loaded before the thread starts, unchanged after
    std::thread thread;
    std::atomic<bool> stop {false};
};

// Binds and listens; false with a message in err ("cannot listen on ...").
bool adminBind(AdminListener& admin, const ListenAddress& where, std::string& err);
// Starts the thread answering on the bound socket.
void adminStart(AdminListener& admin, std::vector<Filter>& filters);
// Stops the thread (bounded by its poll interval and a connection's time-out)
// and closes the socket.
void adminStop(AdminListener& admin);

// The answer to one request head (for tests): status line, headers and,
// unless the method is HEAD, the body.
std::string adminAnswer(const std::string& head, std::vector<Filter>& filters);

}  // namespace tundra
