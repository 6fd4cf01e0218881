// File helpers every subsystem uses: reading, atomic writing, creating
// folders, paths as UTF-8 text and the text of a failed file operation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvorin {

// Writes data to target through a temporary file in the same folder that is
// renamed over the target, so a failed write never leaves a half file and the
// previous file stays intact. The folder must exist. Throws FileError.
void atomic_write_file(const std::filesystem::path& target, std::string_view data);

// Creates the folder with its parents; an existing folder is fine.
// Throws FileError with the system's text.
void create_directories(const std::filesystem::path& dir);

// Reads a whole file as bytes. Throws FileError with the system's text.
std::string read_file(const std::filesystem::path& file);

// Paths and UTF-8 text: the program keeps text as UTF-8 std::string.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path utf8_to_path(std::string_view s);

// The system's description of errno-style error codes, for messages.
std::string system_error_text(int errnum);

}  // namespace halvorin
