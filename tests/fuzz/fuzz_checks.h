// Checks shared by the fuzz targets.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>

// Valid UTF-8; NUL characters count as valid (g_utf8_validate refuses them).
inline bool valid_utf8_with_nuls(const std::string& s) {
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nul = s.find('\0', start);
        if (nul == std::string::npos) nul = s.size();
        if (!g_utf8_validate(s.data() + start, static_cast<gssize>(nul - start), nullptr)) return false;
        start = nul + 1;
    }
    return true;
}
