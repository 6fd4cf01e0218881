// The file steps of the gateway for one message: naming, raw writes, copies
// that keep times and permission bits, and the meta file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gateway {

// The extension of a stored attachment's file name: from the last full stop
// to the end, when some character other than a full stop precedes it; else "".
std::string attachment_extension(std::string_view stored_path);

// Copies source to target, replacing target, keeping access and modification
// times and permission bits. A file is never copied onto itself: that fails.
// Throws halvorin::FileError with the system's text.
void copy_keeping_metadata(const std::filesystem::path& source,
                           const std::filesystem::path& target);

// Writes the meta file's text atomically, creating the folder first.
void write_text_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace gateway
