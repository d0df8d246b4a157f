// cv_transport_security: the TLS set-up of secure transports: their
// settings from the transport's properties, the sharing of environments
// between transports that name the same key database and label, and the
// release of a transport's environment.
#include <strings.h>

#include "cv_list.h"
#include "cv_log.h"
#include "cv_property.h"
#include "cv_transport.h"
#include "lib_security.h"
#include "lib_security_config.h"

// Turns the TLS properties of one transport into an environment attached to that transport. The
// properties are first collected into a fresh configuration, which must name a key database and a
// password source before anything is initialized. With consolidation on, that configuration is
// compared with the environments already in SSLenvirons, and a match is used in its place;
// otherwise it is initialized and added to the list for later transports. Until it is attached or
// listed, the configuration belongs to this call, so each failing path destroys it.
int transportInitializeSecurity(CVTransport* transport, CVList* SSLenvirons, int ssl_consolidate,
                                const char* ssl_pkcsdriver, const char* ssl_pkcspassword, int strict_security,
                                int autoSecurity, int CertValidate)
{
    // Runs before the null check, which is fine because the transport is only printed as a
    // pointer.
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportInitializeSecurity: transport=%p; ZELTRA Library %s loaded",
                 static_cast<void*>(transport), securityLibraryIsLoaded() ? "already" : "not yet");
    if (transport == nullptr) return 0;
    if (!loadSecurityLibrary()) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_transport: transportInitializeSecurity: Unable to load security library");
        return 0;
    }

    // Clearing the old configuration first means that each failure below leaves the transport with
    // none instead of a stale one.
    transportSetSecurityConfig(transport, nullptr);
    HTSecurityConfig* config = htsecurityConfigCreate();
    if (config == nullptr) return 0;

    bool keyring = false, password = false, unknown = false;
    void* it = nullptr;
    for (CVProperty* p = transportGetFirstProperty(transport, &it); p != nullptr;
         p = transportGetNextProperty(transport, &it)) {
        const char* name = propertyGetName(p);
        const char* value = propertyGetValue(p);
        // A property without a name is skipped and does not count as unknown.
        if (name == nullptr) continue;
        if (strcasecmp(name, "Keyring") == 0) {
            if (value != nullptr) check_file(value);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_transport: transportInitializeSecurity: Setting keyring: %s", value ? value : "");
            htsecurityConfigSetKeyring(config, value);
            keyring = true;
        } else if (strcasecmp(name, "Stashfile") == 0) {
            if (value != nullptr) check_file(value);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_transport: transportInitializeSecurity: Setting stashfile: %s", value ? value : "");
            htsecurityConfigSetStashfile(config, value);
            // A stash file and a password satisfy the same requirement, so one of them is enough;
            // when both are present, both are stored.
            password = true;
        } else if (strcasecmp(name, "Password") == 0) {
            // Unlike the other settings, the value is kept out of the log.
            if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_transport: transportInitializeSecurity: Setting password");
            htsecurityConfigSetPassword(config, value);
            password = true;
        } else if (strcasecmp(name, "certLabel") == 0 || strcasecmp(name, "SSLServerCert") == 0) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_transport: transportInitializeSecurity: Setting certificate label: %s",
                         value ? value : "");
            // The label is optional, so no flag records it. Both property names fill the same
            // setting.
            htsecurityConfigSetCertLabel(config, value);
        } else {
            if (CV_LOG_ON(CV_LOG_ERROR))
                logError(cvLog, "cv_transport: transportInitializeSecurity: unknown property: %s", name);
            // The loop goes on after an unknown name, so one pass logs all of them; the set-up is
            // refused afterwards.
            unknown = true;
        }
    }

    // The three checks all run before the return, so a transport lacking both keyring and password
    // gets both messages at once.
    bool bad = false;
    if (!keyring) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_transport: transportInitializeSecurity: Keyring was not set");
        bad = true;
    }
    if (!password) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog, "cv_transport: transportInitializeSecurity: No stashfile or keyring password given");
        bad = true;
    }
    if (unknown) {
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_transport: transportInitializeSecurity: Unknown property");
        bad = true;
    }
    if (bad) {
        htsecurityConfigDestroy(config);
        return 0;
    }

    // The comparison comes before initializeSecurity, so a duplicate never initializes an
    // environment of its own. For two transports with matching settings, the first finds an empty
    // list, `different` stays 1 and its environment is added; the second gets 0 and takes that
    // one.
    if (ssl_consolidate && SSLenvirons != nullptr) {
        HTSecurityConfig* shared = nullptr;
        int different = 1;
        CVListIterator li = nullptr;
        for (void* o = listGetHead(SSLenvirons, &li); o != nullptr; o = listGetNext(SSLenvirons, &li)) {
            different = SSLenv_compare(config, static_cast<HTSecurityConfig*>(o));
            if (different == 0) {
                shared = static_cast<HTSecurityConfig*>(o);
                break;
            }
        }
        if (CV_LOG_ON(CV_LOG_DEBUG))
            logDebug(cvLog, "cv_transport: transportInitializeSecurity %d: different_sslenv=%d\n", __LINE__, different);
        if (shared != nullptr) {
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_transport: transportInitializeSecurity %d: duplicate; destroying %p; using %p\n",
                         __LINE__, static_cast<void*>(config), static_cast<void*>(shared));
            // This configuration was never listed or attached, so nothing else refers to it.
            htsecurityConfigDestroy(config);
            transportSetSecurityConfig(transport, shared);
            if (CV_LOG_ON(CV_LOG_DEBUG))
                logDebug(cvLog, "cv_transport: transportInitializeSecurity: Using initted SSL env @ %p",
                         static_cast<void*>(shared));
            return 1;
        }
    }

    if (!initializeSecurity(config, ssl_consolidate, ssl_pkcsdriver, ssl_pkcspassword, strict_security, autoSecurity,
                            CertValidate)) {
        if (CV_LOG_ON(CV_LOG_ERROR))
            logError(cvLog,
                     "cv_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are "
                     "not possible.");
        htsecurityConfigDestroy(config);
        return 0;
    }
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportInitializeSecurity: Initialized SSLconfig @ %p",
                 static_cast<void*>(config));
    // Only an initialized environment is listed, so a later match can be used without further
    // set-up.
    if (ssl_consolidate && SSLenvirons != nullptr) {
        const int rc = listAdd(SSLenvirons, config);
        // Marked as common only when the list took it. If listAdd returns 0, the transport stays
        // the sole owner and the release below destroys the configuration.
        if (rc) htsecurityConfigSetCommon(config);
        if (CV_LOG_ON(CV_LOG_DEBUG)) {
            CVListIterator li = nullptr;
            logDebug(cvLog, "cv_transport: transportInitializeSecurity %d: listAdd rc=%d\n", __LINE__, rc);
            logDebug(cvLog, "cv_transport: transportInitializeSecurity %d: SSLenvirons=%p; listhead=%p\n", __LINE__,
                     static_cast<void*>(SSLenvirons), listGetHead(SSLenvirons, &li));
        }
    }
    transportSetSecurityConfig(transport, config);
    return 1;
}

// Destroys a transport's security configuration unless it is shared
// through the configuration's list of environments (that list owns it).
void transportReleaseSecurityConfig(HTSecurityConfig* config)
{
    // Several transports may point at one common environment, so destroying it with the first of
    // them would leave the others with a dangling pointer. Null is accepted.
    if (config != nullptr && config->SSLenv_in_common != 1) htsecurityConfigDestroy(config);
}
