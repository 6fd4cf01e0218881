// Text helpers every subsystem uses: UTF-8 checks and repair, trimming,
// code-point lengths and the line end of the files the program writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorin {

// The line end of the text files the program writes (config, meta file, log):
// "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

// Replaces every "\n" in text by line_end().
std::string with_line_ends(std::string_view text);

// Valid UTF-8 with one U+FFFD for every byte that is not part of a valid
// sequence; NUL bytes stay. is_valid_utf8 is GLib's check, which rejects NUL.
std::string make_valid_utf8(std::string_view bytes);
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

// Number of code points in valid UTF-8, and its first n code points.
std::size_t utf8_length(std::string_view s);
std::string utf8_prefix(std::string_view s, std::size_t code_points);

}  // namespace halvorin
