// lib_string: the owned-string setter shared by the objects that keep
// private heap copies of their strings.
#pragma once
#include <cstdlib>
#include <cstring>

// Replaces *slot with a heap copy of text; a null text clears the slot.
// Returns 1, or 0 when the copy cannot be made (the old string is kept).
inline int stringReplaceCopy(char** slot, const char* text)
{
    char* copy = nullptr;
    if (text) {
        copy = strdup(text);
        if (!copy) return 0;
    }
    free(*slot);
    *slot = copy;
    return 1;
}

// As stringReplaceCopy, but a null text is refused with 0 and the old
// string kept.
inline int stringReplaceCopyNonNull(char** slot, const char* text) { return text ? stringReplaceCopy(slot, text) : 0; }
