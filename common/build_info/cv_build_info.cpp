// Build identification printed in the log's system-information block.
#include "cv_build_info.h"

const char* cvBuildRelease() { return CORVID_RELEASE; }
const char* cvBuildLevel() { return CORVID_BUILD_LEVEL; }
const char* cvBuildDate() { return __DATE__; }
const char* cvBuildTime() { return __TIME__; }
