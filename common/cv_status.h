// cv_status: what the filter shows operators: its clusters, servers and
// transports with their state and counters, and the process's
// configuration, as Prometheus text or as an HTML fragment.  Nothing shown
// is a secret, a session ID or a client address.
#pragma once
#include <string>

enum CVStatusFormat {
    CV_STATUS_PROMETHEUS = 1,
    CV_STATUS_HTML = 2
};

// Appends len bytes for the reader; 0 when it takes no more.
typedef int (*CVStatusWriteFunc)(void* arg, const char* text, unsigned int len);

// Writes the status of the current generation in `format` through `write`;
// 1 when all of it was taken, 0 when the writer refused or the format is
// unknown.  Locks are held only while values are copied, never while
// writing.
int corvidStatusWrite(int format, CVStatusWriteFunc write, void* arg);

// The same, into a string (for tests and tools).
std::string corvidStatusText(int format);
