// cv_transport_security: the TLS set-up of secure transports.  This build
// has no TLS layer: every secure transport is refused as if the security
// library could not be loaded, so that the server keeps only its plain
// transports.  The TLS layer replaces this file.
#include "cv_log.h"
#include "cv_transport.h"

int transportInitializeSecurity(CVTransport* transport, CVList* /*SSLenvirons*/, int /*ssl_consolidate*/,
                                const char* /*ssl_pkcsdriver*/, const char* /*ssl_pkcspassword*/,
                                int /*strict_security*/, int /*autoSecurity*/, int /*CertValidate*/)
{
    if (CV_LOG_ON(CV_LOG_DEBUG))
        logDebug(cvLog, "cv_transport: transportInitializeSecurity: transport=%p; ZELTRA Library %s loaded",
                 (void*)transport, "not yet");
    if (CV_LOG_ON(CV_LOG_ERROR))
        logError(cvLog, "cv_transport: transportInitializeSecurity: Unable to load security library");
    return 0;
}

// Destroys a transport's security configuration unless it is shared
// through the configuration's list of environments (that list owns it).
// Nothing in this build creates a security configuration.
void transportReleaseSecurityConfig(HTSecurityConfig* /*config*/)
{
}
