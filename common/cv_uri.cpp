// cv_uri: URI patterns with their scores and affinity names.
#include "cv_uri.h"

#include <cstdlib>
#include <cstring>

#include "cv_log.h"
#include "lib_pattern.h"
#include "lib_string.h"

// Builds and frees a record that joins one URI pattern to its score and its two affinity names. A
// new record has the default names and no pattern; uriSetName then compiles the pattern and
// overwrites both the score and the exact-match count, so a score set by hand must come after the
// name. The record owns its strings and its pattern, and the getters only lend them: a pointer
// from a getter ends with the next change of that field or with uriDestroy.
CVUri* uriCreate()
{
    if (CV_LOG_ON(CV_LOG_TRACE)) logTrace(cvLog, "cv_uri: uriCreate: Creating uri");
    CVUri* uri = static_cast<CVUri*>(calloc(1, sizeof(CVUri)));
    if (uri) {
        uri->affinityCookie = strdup("JSESSIONID");
        uri->affinityURL = strdup("jsessionid");
    }
    // calloc leaves the fields null and free accepts null, so this one branch undoes whichever of
    // the three allocations failed.
    if (!uri || !uri->affinityCookie || !uri->affinityURL) {
        if (uri) {
            free(uri->affinityCookie);
            free(uri->affinityURL);
            free(uri);
        }
        if (CV_LOG_ON(CV_LOG_ERROR)) logError(cvLog, "cv_uri: uriCreate: Failed to create uri");
        return nullptr;
    }
    return uri;
}

int uriSetName(CVUri* uri, const char* name)
{
    if (!uri) return 0;
    free(uri->name);
    uri->name = nullptr;
    patternDestroy(uri->pattern);
    uri->pattern = nullptr;
    // The scores go with the old pattern, so a null name or a failed copy leaves an unnamed URI
    // with score 0 rather than the numbers of the former pattern.
    uri->score = 0;
    uri->exactMatch = 0;
    if (!name) return 0;
    uri->name = strdup(name);
    if (!uri->name) return 0;
    int score = 0;
    int exact = 0;
    uri->pattern = patternCreate(uri->name, &score, &exact);
    uri->score = score;
    uri->exactMatch = exact;
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_uri: uriSetName: Setting the name %s with score %d, exact match %d", uri->name, uri->score,
                 uri->exactMatch);
    // An empty name compiles to no pattern: the URI then matches nothing.
    return uri->pattern ? 1 : 0;
}

int uriSetAffinityCookie(CVUri* uri, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_uri: uriSetAffinityCookie: Setting the affinity cookie %s", name ? name : "(null)");
    return uri ? stringReplaceCopyNonNull(&uri->affinityCookie, name) : 0;
}

int uriSetAffinityURL(CVUri* uri, const char* name)
{
    if (CV_LOG_ON(CV_LOG_TRACE))
        logTrace(cvLog, "cv_uri: uriSetAffinityURL: Setting the affinity cookie %s", name ? name : "(null)");
    return uri ? stringReplaceCopyNonNull(&uri->affinityURL, name) : 0;
}

int uriSetScore(CVUri* uri, int score)
{
    if (!uri) return 0;
    // A URI group places a URI by the score it has when it is added; a later change here does not
    // move it in the sorted list.
    uri->score = score;
    return 1;
}

const char* uriGetName(const CVUri* uri) { return uri ? uri->name : nullptr; }
const char* uriGetAffinityCookie(const CVUri* uri) { return uri ? uri->affinityCookie : nullptr; }
const char* uriGetAffinityURL(const CVUri* uri) { return uri ? uri->affinityURL : nullptr; }
int uriGetScore(const CVUri* uri) { return uri ? uri->score : 0; }
int uriGetExactMatch(const CVUri* uri) { return uri ? uri->exactMatch : 0; }
DVPattern* uriGetPattern(const CVUri* uri) { return uri ? uri->pattern : nullptr; }

int uriDestroy(CVUri* uri)
{
    if (CV_LOG_ON(CV_LOG_DEBUG)) logDebug(cvLog, "cv_uri: uriDestroy: Destroying uri");
    if (!uri) return 1;
    free(uri->name);
    free(uri->affinityCookie);
    free(uri->affinityURL);
    patternDestroy(uri->pattern);
    free(uri);
    return 1;
}
