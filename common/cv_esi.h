// cv_esi: the bridge between the request pipeline and the ESI processor:
// the static callback table over CVRequest, the HTTP client and the log,
// and the initialisation run each time a configuration is installed.
#pragma once
#include "cv_config_generation.h"
#include "cv_log.h"

struct CVConfig;
struct ESI_CallBacks;

// ESI settings of the configuration's properties (names and "true" /
// "false" compared without case; the last occurrence in the file wins):
//   esiEnable (true), esiInvalidationMonitor (false), esiDeviceName
//   ("CV-ESI"), esiMaxIncludeDepth (10), esiMaxCacheSize (1024 KB; a value
//   whose bytes do not fit an int is clamped, with an error),
//   esiEnableToPassCookies (false), esiCacheidFull (false), and
//   esiMaxRulesCacheEntries (10000): the number of URL paths whose
//   cache-ID rules are remembered; the oldest learned are forgotten first;
//   esiMaxBodySize (10240 KB): the largest back-end body ESI holds in
//   memory to parse, cache or assemble; a page known to be larger that
//   asks for no parsing is passed through, any other larger body fails its
//   response (an include then falls back to its alt or onerror).
// The handler to install (null: the core's own) after initialising ESI
// for the new configuration, or null when ESI is disabled or failed.
CVRequestHandler esiInitialize(CVConfig* config, CVLogLevel logLevel);

// The ESI level (0..6) for a core log level; `valid` (when given) is set
// to false for a value outside the levels.
int esiLogLevelFor(int coreLevel, bool* valid);

// The callback table handed to the ESI processor.
ESI_CallBacks* esiGetCallBacks();

// Exposed for the tests: copies routing state, private headers and
// affinity from src to dst (0 or -1); copy and dup as the callbacks do.
int copyReq(CVRequest* src, CVRequest* dst);
CVRequest* myRequestCopy(CVRequest* src);
CVRequest* myRequestDup(CVRequest* src);
