// Any input gives valid UTF-8 text, without crashing or stalling.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "processor.h"

namespace {
// Valid UTF-8; NUL characters count as valid (g_utf8_validate refuses them).
bool valid(const std::string& s) {
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nul = s.find('\0', start);
        if (nul == std::string::npos) nul = s.size();
        if (!g_utf8_validate(s.data() + start, static_cast<gssize>(nul - start), nullptr)) return false;
        start = nul + 1;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = processor::html_to_text(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!valid(text)) std::abort();
    return 0;
}
