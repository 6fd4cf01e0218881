// Any server bytes give a response or a parse error that lies inside the
// input, without crashing, overflowing the stack or stalling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imap/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    try {
        const imap::Response r = imap::parse_response(raw);
        for (const auto& v : r.data) (void)v.as_number();
        (void)r.capability_code();
    } catch (const imap::ParseError& e) {
        if (e.offset() > size) std::abort();
    }
    // The connection asks this of every line before it reads a literal.
    if (size >= 2) (void)imap::trailing_literal_size(raw.substr(0, size - 2));
    return 0;
}
