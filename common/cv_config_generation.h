// cv_config_generation: locating the configuration file, loading it,
// noticing changes and swapping generations.  Each request holds a
// counted reference to the generation it started with; a replaced
// generation is destroyed at its last release.
#pragma once
#include <atomic>
#include <ctime>

#include "lib_mutex.h"

struct CVConfig;
struct CVRequest;
struct CVRequestInfo;

typedef int (*CVRequestHandler)(CVRequest* request);

// Process-wide state.  configMutex guards a reload's publication of a new
// generation (and what comes with it: statistics, the ESI processor, the
// process log); cvConfig is written only by a reload, which also holds its
// own reload lock for its whole run, and read atomically by requests
// without a lock.
extern DVMutex* configMutex;      // created by corvidInit
extern CVConfig* cvConfig;        // current generation; null until the first load
extern char* configFilename;      // heap copy, fixed at initialisation
extern time_t configLastModTime;  // mtime of the file last parsed (or attempted)
// The function that serves matched requests.  Null until the first
// successful load, which sets it to corvidRequestHandler (or the handler
// the ESI processor returns).  Written by a reload under configMutex and
// read by every request without a lock, hence atomic.
extern std::atomic<CVRequestHandler> requestHandler;
// The current generation's ARM flag (request metrics' armEnabled), stored
// with cvConfig under configMutex and read by every request without a lock.
extern std::atomic<int> currentArmEnabled;

// Default installation root, used when neither environment variable is set.
#define CV_DEFAULT_INSTALL_ROOT "/opt/Tessel/Corvid/Plugins"
#define CV_CONFIG_FILE_SUFFIX "/config/cells/plugin-cfg.xml"

// 1 when `buffer` holds the path of an existing file, else 0 with the
// buffer emptied.  From CAS_PLUGIN_CONFIG_FILE, then CAS_HOME, then the
// default installation root.
int corvidGetConfigFilename(char* buffer, int size);

// Loads configFilename when it changed or nothing is loaded yet; a result
// code.  A failed load keeps the current generation serving.
int corvidUpdateConfig() CV_EXCLUDES(configMutex);
// The same from a request: the reload runs where it may block (the host's
// helper thread when the request runs on a fiber).
int corvidReloadConfig() CV_EXCLUDES(configMutex);

// 1 when the file changed since it was last parsed and the refresh
// interval of `config` (the generation the request holds) has passed.
int corvidCheckConfig(CVRequestInfo* reqInfo, CVConfig* config);

// The current generation with one more reference (null when none).
CVConfig* corvidGetConfig() CV_EXCLUDES(configMutex);
// Drops one reference; a dead generation is destroyed at its last one.
int corvidReleaseConfig(CVConfig* config) CV_EXCLUDES(configMutex);

// Test hook: when set, called with each generation just before it is
// destroyed by a swap or a release.
extern void (*corvidConfigDestroyHook)(CVConfig* config);
