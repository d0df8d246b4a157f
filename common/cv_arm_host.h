// cv_arm_host: the process's ARM registration as a host adapter keeps it:
// created once, by whichever thread first needs it (the adapter at
// start-up, or the first request after a configuration switched ARM on),
// with the web server's name as the application group and the process id
// as the instance; unregistered and destroyed when the process ends.
#pragma once
#include "cv_arm.h"

// The registration, created on first use; null when it cannot be made.
// Several first callers at once get the one record.
armInitArgs_t* armHostInitArgs(const char* instanceName);
// The registration if one was made, else null (never creates).
armInitArgs_t* armHostCurrentInitArgs();
// Unregisters and destroys the registration, if any.
void armHostTerminate();
