// esiMonitor: the invalidation monitors that keep the caches current.
//
// This holds the interface the rest of the processor calls; the monitors
// themselves (their connections, threads and messages) are not built
// yet: until they are, the setting is recorded and no monitor starts.
#pragma once

// Remembers the setting.  0 or -1.
int esiMonitorInit(int enableInvalidationMonitor);
// Makes sure the request's server group has its monitors; 0 or -1.
int esiMonitorStartIfNotStarted(void* cbArg);
// Forgets every monitor.
void esiMonitorClean();
int esiMonitorIsEnabled();
