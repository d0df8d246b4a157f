// cv_property: named settings, and the process-wide settings that a few
// special names make.
#include "cv_property.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib_security.h"
#include "cv_log.h"

namespace {

// Whether path names a directory the process can enter; the working
// directory is not changed.
int checkDirExists(const char* path)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: checkDirExists: Validating path of %s", path);
    struct stat st;
    bool ok = path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, X_OK) == 0;
    if (ok) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: checkDirExists: %s path is valid. ", path);
        return 1;
    }
    if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_property: checkDirExists: %s path is not valid. ", path);
    return 0;
}

}  // namespace

CVProperty* propertyCreate()
{
    CVProperty* property = static_cast<CVProperty*>(calloc(1, sizeof(CVProperty)));
    if (!property) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_property: propertyCreate: Failed to create property");
        return nullptr;
    }
    return property;
}

int propertySetName(CVProperty* property, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_property: propertySetName: Setting the property name %s", name ? name : "(null)");
    if (!property || !name) return 0;
    char* copy = strdup(name);
    if (!copy) return 0;
    free(property->name);
    property->name = copy;

    // Special names are recognised only when the value is already known.
    const char* value = property->value;
    if (!value) return 1;
    if (strcmp(copy, "PluginInstallRoot") == 0) {
        pluginInstallRoot = property->value;
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: propertySetValue: PluginInstallRoot : %s", value);
        if (!checkDirExists(value) && CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_property: propertySetValue: PluginInstallRoot has been set to a non existent location");
    } else if (strcmp(copy, "SSLRoot") == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: propertySetValue: SSLRoot: %s", value);
    } else if (strcasecmp(copy, "Keyfile") == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: propertySetValue: KeyFile: %s", value);
    } else if (strcasecmp(copy, "Stashfile") == 0) {
        if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: propertySetValue: StashFile: %s", value);
    }
    return 1;
}

namespace {
// Names whose values are secrets and never go into the log.
bool isSecretName(const char* name)
{
    if (!name) return false;
    for (const char* p = name; *p; ++p)
        if (strncasecmp(p, "password", 8) == 0) return true;
    return false;
}
}  // namespace

int propertySetValue(CVProperty* property, const char* value)
{
    if (CV_LOG_ON(CV_LOG_TRACE)) {
        const char* shown = value ? value : "(null)";
        // The name is often set after the value (attributes arrive in
        // reverse order), so a value whose name is not known yet may be a
        // password too: show it only under a known, non-secret name.
        if (value && (!property || !property->name || isSecretName(property->name))) shown = "********";
        logTrace(cvLog, "cv_property: propertySetValue: Setting the property value %s", shown);
    }
    if (!property || !value) return 0;
    char* copy = strdup(value);
    if (!copy) return 0;
    // A value that the process-wide install root points at must stay valid.
    if (property->value != pluginInstallRoot) free(property->value);
    property->value = copy;
    return 1;
}

const char* propertyGetName(const CVProperty* property) { return property ? property->name : nullptr; }
const char* propertyGetValue(const CVProperty* property) { return property ? property->value : nullptr; }

int propertyDestroy(CVProperty* property)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_property: propertyDestroy: Destroying the property");
    if (!property) return 1;
    free(property->name);
    if (property->value != pluginInstallRoot) free(property->value);
    free(property);
    return 1;
}
