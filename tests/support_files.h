// Files a test makes and reads back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Writes bytes to the file at path, replacing what it held, after creating
// its folder. Throws std::runtime_error when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of the file at path; "" when there is none or it cannot be read.
std::string read_file_if_any(const std::filesystem::path& path);
