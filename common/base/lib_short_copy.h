// lib_short_copy: memcpy for the short pieces of HTTP text (header names
// and values, line ends), which are mostly a few bytes long: up to 32
// bytes go as a few word moves instead of a call.
#pragma once
#include <cstddef>
#include <cstring>

// Copies n bytes between buffers that do not overlap.  The two moves of a
// size class may overlap each other inside `to`.
inline void shortCopy(char* to, const char* from, size_t n)
{
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n > 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}
