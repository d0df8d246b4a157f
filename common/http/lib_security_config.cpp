// lib_security_config: TLS environment settings.
#include "lib_security_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cv_log.h"
#include "lib_security.h"

namespace {

// Replaces *slot with a copy of value (null clears it); 0 when out of memory.
int replaceText(char** slot, const char* value, bool secret = false)
{
    // The copy is made before the old text is touched, so running out of memory leaves *slot as it
    // was, and value may even point into the text being replaced.
    char* copy = nullptr;
    if (value != nullptr) {
        copy = strdup(value);
        if (copy == nullptr) return 0;
    }
    if (*slot != nullptr) {
        // explicit_bzero is used because a plain memset just before free may be optimised away.
        // The length comes from strlen, so the wipe covers the text up to its terminator.
        if (secret) explicit_bzero(*slot, strlen(*slot));
        free(*slot);
    }
    *slot = copy;
    return 1;
}

}  // namespace

HTSecurityConfig* htsecurityConfigCreate()
{
    // Zeroed memory matters here: replaceText frees whatever non-null pointer it finds in a slot,
    // and htsecurityConfigDestroy closes any non-null env_handle, so a half-filled object can be
    // destroyed at any point.
    auto* config = static_cast<HTSecurityConfig*>(calloc(1, sizeof(HTSecurityConfig)));
    if (config == nullptr && CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "lib_security_config: htsecurityConfigCreate: Failed to create security config object");
    return config;
}

// Releases the four texts, then the toolkit environment, then the object itself. A failed
// environment close is only logged; the memory is freed regardless and the result is 1, also for
// null.
int htsecurityConfigDestroy(HTSecurityConfig* config)
{
    if (config == nullptr) return 1;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigDestroy: freeing SSLconfig=%p; env_handle=%p",
                 static_cast<void*>(config), config->env_handle);
    replaceText(&config->keyring, nullptr);
    replaceText(&config->stashfile, nullptr);
    replaceText(&config->password, nullptr, true);
    replaceText(&config->certLabel, nullptr);
    if (config->env_handle != nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security_config: htsecurityConfigDestroy: close env_handle=%p", config->env_handle);
        const int rc = securityCloseEnvironment(&config->env_handle);
        if (rc != 0 && CV_LOG_ON(CV_LOG_ERROR))
            logError(
                cvLog,
                "lib_security_config: htsecurityConfigDestroy: Failed in r_zsl_environment_close: %s (zsl rc = %d)",
                securityErrorText(rc), rc);
        config->env_handle = nullptr;
    }
    free(config);
    return 1;
}

// A result of 0 has three causes: null config, no memory for the copy (the old keyring stays), or
// a directory that cannot be entered (the new keyring is already stored). A null keyring clears
// the field and then checks the working directory.
int htsecurityConfigSetKeyring(HTSecurityConfig* config, const char* keyring)
{
    if (config == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetKeyring: Setting the keyring: %s",
                 keyring ? keyring : "(null)");
    if (!replaceText(&config->keyring, keyring)) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetKeyring: Verfiying keyring path from: %s",
                 keyring ? keyring : "(null)");
    return lib_checkDirExists(keyring);
}

// Works like htsecurityConfigSetKeyring, including the three meanings of 0 and the handling of
// null.
int htsecurityConfigSetStashfile(HTSecurityConfig* config, const char* stashfile)
{
    if (config == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetStashfile: Setting the stashfile: %s",
                 stashfile ? stashfile : "(null)");
    if (!replaceText(&config->stashfile, stashfile)) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetStashfile: Verfiying stashfile path from: %s",
                 stashfile ? stashfile : "(null)");
    return lib_checkDirExists(stashfile);
}

int htsecurityConfigSetPassword(HTSecurityConfig* config, const char* password)
{
    if (config == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetPassword: Setting the password.");
    // The secret flag makes replaceText wipe the previous password before freeing it.
    return replaceText(&config->password, password, true);
}

int htsecurityConfigSetCertLabel(HTSecurityConfig* config, const char* certLabel)
{
    if (config == nullptr) return 0;
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigSetCertLabel: Setting the certificate label: %s",
                 certLabel ? certLabel : "(null)");
    return replaceText(&config->certLabel, certLabel);
}

// The getters hand out the stored pointers, not copies. A pointer is good only until the same
// field is set again or the configuration is destroyed.
const char* htsecurityConfigGetKeyring(const HTSecurityConfig* c) { return c ? c->keyring : nullptr; }
const char* htsecurityConfigGetStashfile(const HTSecurityConfig* c) { return c ? c->stashfile : nullptr; }
const char* htsecurityConfigGetPassword(const HTSecurityConfig* c) { return c ? c->password : nullptr; }
const char* htsecurityConfigGetCertLabel(const HTSecurityConfig* c) { return c ? c->certLabel : nullptr; }

int htsecurityConfigSetEnvHandle(HTSecurityConfig* config, void* env_handle)
{
    if (config == nullptr) return 0;
    // From here on htsecurityConfigDestroy closes this handle, unless the field is set back to
    // null first.
    config->env_handle = env_handle;
    return 1;
}

void* htsecurityConfigGetEnvHandle(const HTSecurityConfig* config) { return config ? config->env_handle : nullptr; }

// htsecurityConfigDestroy does not look at this flag and frees a common configuration like any
// other, so whoever holds one must check ownership before destroying it.
int htsecurityConfigSetCommon(HTSecurityConfig* config)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security_config: htsecurityConfigSetCommon: Setting Common flag");
    if (config == nullptr) return 0;
    config->SSLenv_in_common = 1;
    return 1;
}

int htsecurityConfigGetCommon(const HTSecurityConfig* config)
{
    // The -1 for null is non-zero, so a plain truth test would take a null configuration for a
    // common one.
    if (config == nullptr) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security_config: htsecurityConfigGetCommon: NULL");
        return -1;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "lib_security_config: htsecurityConfigGetCommon: Common flag=%d", config->SSLenv_in_common);
    return config->SSLenv_in_common;
}

int SSLenv_compare(const HTSecurityConfig* n, const HTSecurityConfig* o)
{
    // A missing configuration or keyring never matches, not even another missing one. Stash file
    // and password take no part in the comparison.
    if (n == nullptr || o == nullptr || n->keyring == nullptr || o->keyring == nullptr) return 1;
    if (strcmp(n->keyring, o->keyring) != 0) return 1;
    const bool nl = n->certLabel != nullptr, ol = o->certLabel != nullptr;
    // With equal keyrings, a label on one side only means different environments; no label on
    // either side means the same one.
    if (nl != ol) return 1;
    if (!nl) return 0;
    return strcmp(n->certLabel, o->certLabel) != 0 ? 1 : 0;
}

int lib_checkDirExists(const char* path)
{
    if (path == nullptr) path = "";
    const size_t len = strlen(path);
    // This limit also keeps the copy below in bounds: a path of at most 1023 characters has its
    // last separator at index 1022 or lower, so the directory part and its terminator fit in dir.
    if (len >= 1024) {
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security_config: lib_checkDirExists: path longer than 1024 : %s", path);
        return 1;
    }
    char dir[1024];
    const char* slash = nullptr;
    // Finds the last separator, with slash and backslash both counting.
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') slash = p;
    if (slash == nullptr) {
        dir[0] = '.';
        dir[1] = '\0';
    } else if (slash == path) {
        // A separator in first place would leave an empty directory name, so "/key.kdb" is checked
        // as "/".
        dir[0] = '/';
        dir[1] = '\0';
    } else {
        // For "/opt/keys/a.kdb" the last separator is at index 9, so nine characters are copied
        // and dir becomes "/opt/keys".
        memcpy(dir, path, static_cast<size_t>(slash - path));
        dir[slash - path] = '\0';
    }
    struct stat st;
    // On a directory, X_OK asks for search permission, which is what opening a file inside it
    // needs. The file itself is not checked, so a missing key database still passes.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, X_OK) != 0) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "lib_security_config: lib_checkDirExists: %s path was not found.", dir);
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "lib_security_config: lib_checkDirExists: Original string %s", path);
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "lib_security_config: lib_checkDirExists: %s path is valid.", dir);
    return 1;
}
