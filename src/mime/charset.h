// Conversion of decoded message bytes to UTF-8 text with iconv, where every
// byte sequence that does not convert becomes U+FFFD instead of being lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace charset {

// The bytes converted from the named charset (aliases such as "latin1" or
// "utf8" are understood) to UTF-8; each byte that does not convert gives one
// U+FFFD. Returns nullopt when the converter does not know the charset name.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name);

// The same, taking over the bytes so that valid UTF-8 needs no copy.
std::optional<std::string> to_utf8_owned(std::string&& bytes, std::string_view charset_name);

}  // namespace charset
