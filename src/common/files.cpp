#include "common/files.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "common/errors.h"

namespace halvorin {

void create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // create_directories reports an existing non-folder as an error too.
        throw FileError(ec.message() + ": '" + path_to_utf8(dir) + "'");
    }
}

void atomic_write_file(const std::filesystem::path& target, std::string_view data) {
    namespace fs = std::filesystem;
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::random_device rd;
    fs::path tmp;
    std::ofstream out;
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = dir / ("." + path_to_utf8(target.filename()) + "." + std::to_string(rd()) + ".tmp");
        if (fs::exists(tmp)) continue;
        out.open(tmp, std::ios::binary | std::ios::trunc);
        break;
    }
    if (!out.is_open()) {
        const int err = errno;
        throw FileError(system_error_text(err) + ": '" + path_to_utf8(target) + "'");
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    const bool ok = static_cast<bool>(out);
    const int err = errno;
    out.close();
    if (!ok || out.fail()) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw FileError(system_error_text(err ? err : EIO) + ": '" + path_to_utf8(target) + "'");
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw FileError(ec.message() + ": '" + path_to_utf8(target) + "'");
    }
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw FileError(system_error_text(err) + ": '" + path_to_utf8(file) + "'");
    }
    std::string data;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size > 0) {
        data.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(data.data(), size);
        data.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        // Not seekable or empty: read as a stream.
        in.clear();
        in.seekg(0);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) {
        const int err = errno;
        throw FileError(system_error_text(err ? err : EIO) + ": '" + path_to_utf8(file) + "'");
    }
    return data;
}

std::string path_to_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return p.string();
#endif
}

std::filesystem::path utf8_to_path(std::string_view s) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
#else
    return std::filesystem::path(std::string(s));
#endif
}

std::string system_error_text(int errnum) {
    return std::system_category().message(errnum);
}

}  // namespace halvorin
