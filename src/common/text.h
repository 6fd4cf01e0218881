// Text helpers every subsystem uses: UTF-8 checks and repair, trimming,
// code-point lengths and the line end of the files the program writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// The line end of the text files the program writes (config, meta file, log):
// "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

// Replaces every "\n" in text by line_end().
std::string with_line_ends(std::string_view text);

// Valid UTF-8 with one U+FFFD for every byte that is not part of a valid
// sequence; NUL bytes stay.
std::string make_valid_utf8(std::string_view bytes);
// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF);
// unlike g_utf8_validate it accepts NUL, which is valid text (U+0000).
bool is_valid_utf8(std::string_view bytes);

// Text from outside (a server's reply, a folder name) made safe for one log
// line or message: control characters other than tab (CR and LF included)
// and the C1 controls become visible escapes such as "\r", "\n", "\x1b",
// "\u0085", so the text can never start a line of its own.
std::string escape_controls(std::string_view text);

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);
// Trims Unicode white space (the White_Space property: no-break space
// included, U+001C to U+001F not) at both ends of UTF-8 text.
std::string trim_unicode(std::string_view s);

// A whole decimal number: an optional "+" or "-", then ASCII digits only,
// Unicode white space around it ignored. Empty for blank text, any other
// character, or a value outside the range of std::int64_t.
std::optional<std::int64_t> parse_integer(std::string_view text);

// ASCII case folding: only A-Z and a-z change, every other byte (UTF-8
// included) stays. For protocol words, header, type and charset names.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Base64 of bytes: standard alphabet, "=" padding, one line.
std::string base64_encode(std::string_view bytes);

// Number of code points in valid UTF-8, and its first n code points.
std::size_t utf8_length(std::string_view s);
std::string utf8_prefix(std::string_view s, std::size_t code_points);

}  // namespace halvorin
