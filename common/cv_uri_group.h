// cv_uri_group: a named list of URIs kept sorted by ascending score, so
// that matching can stop once a URI needs more literal characters than
// the request URI has.
#pragma once
#include "cv_list.h"

struct CVUri;
struct CVUriGroupOrder;

struct CVUriGroup {
    char* name;    // owned
    CVList* uris;  // CVUri, owned; ascending score, equal scores in order of addition
    // Owned; the last node of each score in `uris`, so that an insert
    // finds its place without walking the list.  Null until the first
    // insert, or when it could not be made (inserts then walk the list).
    CVUriGroupOrder* order;
    int uriCount;  // members of `uris`
};

CVUriGroup* uriGroupCreate();
int uriGroupSetName(CVUriGroup* group, const char* name);
// Sorted insert: after every URI of lower or equal score.
int uriGroupAddUri(CVUriGroup* group, CVUri* uri);
const char* uriGroupGetName(const CVUriGroup* group);
int uriGroupGetUriCount(const CVUriGroup* group);
CVUri* uriGroupGetFirstUri(CVUriGroup* group, void** iterator);
CVUri* uriGroupGetNextUri(CVUriGroup* group, void** iterator);
int uriGroupDestroy(CVUriGroup* group);
