// cv_property: a named setting.  A few names (PluginInstallRoot, SSLRoot,
// Keyfile, Stashfile) are recognised when the name is set after the value.
#pragma once

struct CVProperty {
    char* name;   // owned
    char* value;  // owned
};

CVProperty* propertyCreate();
int propertySetName(CVProperty* property, const char* name);
int propertySetValue(CVProperty* property, const char* value);
const char* propertyGetName(const CVProperty* property);
const char* propertyGetValue(const CVProperty* property);
int propertyDestroy(CVProperty* property);
