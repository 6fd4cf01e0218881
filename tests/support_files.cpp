/*
 * write_file makes the parent folders, then truncates and writes the bytes in binary mode,
 * throwing on failure; read_file_if_any returns the whole file, or "" when it cannot open it.
 */
#include "support_files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check means a failed final flush also sets the error state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_if_any(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
