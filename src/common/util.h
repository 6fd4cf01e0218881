// Small helpers every component uses: text, line ends, files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvorin {

// The line end of the text files the program writes (config, meta file, log):
// "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

// Replaces every "\n" in text by line_end().
std::string with_line_ends(std::string_view text);

// Creates the folder with its parents; an existing folder is fine.
// Throws FileError with the system's text.
void create_directories(const std::filesystem::path& dir);

// Reads a whole file as bytes. Throws FileError with the system's text.
std::string read_file(const std::filesystem::path& file);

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

// Paths and UTF-8 text: the program keeps text as UTF-8 std::string.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path utf8_to_path(std::string_view s);

// The system's description of errno-style error codes, for messages.
std::string system_error_text(int errnum);

}  // namespace halvorin
