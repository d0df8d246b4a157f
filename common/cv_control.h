// cv_control: what the operator asks of the running filter, on a thread of
// the host that runs no request: check the configuration now, reopen the
// log after rotation.
#pragma once

// Checks the configuration file now, the same reload as a request makes
// once the refresh interval has passed: a changed file becomes the new
// generation; requests in flight finish with theirs.  A result code.
int corvidControlReload();

// Opens the process log's file again by name (after log rotation moved it
// away).  1 on success (also when the log has no file), else 0.
int corvidControlReopenLogs();
