// Any input gives valid UTF-8 text, without crashing or stalling.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "mime/message_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = message_parser::html_to_text(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!valid_utf8_with_nuls(text)) std::abort();
    return 0;
}
