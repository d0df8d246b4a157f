// lib_security_config: the settings of one TLS environment (key database,
// stash file or password, client certificate label) and its toolkit
// handle.  An environment shared through the configuration's list of
// environments is marked common and owned by that list.
#pragma once

struct HTSecurityConfig {
    void* env_handle;      // the toolkit environment; null until set up
    char* keyring;         // owned
    char* stashfile;       // owned
    char* password;        // owned; never logged, wiped when freed
    char* certLabel;       // owned; for a PKCS#11 token "token:label"
    int SSLenv_in_common;  // 1: owned by the configuration's environment list
};

HTSecurityConfig* htsecurityConfigCreate();
int htsecurityConfigDestroy(HTSecurityConfig* config);

// Keyring and stash file setters return whether the directory part of
// the path can be entered (lib_checkDirExists); the value is kept either way.
int htsecurityConfigSetKeyring(HTSecurityConfig* config, const char* keyring);
int htsecurityConfigSetStashfile(HTSecurityConfig* config, const char* stashfile);
int htsecurityConfigSetPassword(HTSecurityConfig* config, const char* password);
int htsecurityConfigSetCertLabel(HTSecurityConfig* config, const char* certLabel);
const char* htsecurityConfigGetKeyring(const HTSecurityConfig* config);
const char* htsecurityConfigGetStashfile(const HTSecurityConfig* config);
const char* htsecurityConfigGetPassword(const HTSecurityConfig* config);
const char* htsecurityConfigGetCertLabel(const HTSecurityConfig* config);
int htsecurityConfigSetEnvHandle(HTSecurityConfig* config, void* env_handle);
void* htsecurityConfigGetEnvHandle(const HTSecurityConfig* config);
int htsecurityConfigSetCommon(HTSecurityConfig* config);
// The common flag, or -1 for a null configuration.
int htsecurityConfigGetCommon(const HTSecurityConfig* config);

// 0 when the two describe the same environment (same keyring, same or no
// certificate label), else 1.
int SSLenv_compare(const HTSecurityConfig* newsslconf, const HTSecurityConfig* oldsslconf);

// 1 when the directory part of path can be entered (or the path is too
// long to check), 0 when it cannot.  The working directory is unchanged.
int lib_checkDirExists(const char* path);
