/*
 * Appends each formatted log line to a file descriptor and rotates the file by size. The
 * constructor opens the file and hands size_ to the platform helper. sink_it_ runs under
 * base_sink's mutex: it rotates first when the line would take a non-empty file past max_bytes_,
 * then writes the line and adds its length to size_.
 */
#include "gateway/log_file.h"

#include <string_view>

#include "common/platform.h"
#include "common/util.h"

namespace gateway {

namespace fs = std::filesystem;

namespace {
fs::path numbered(const fs::path& path, int n) {
    fs::path p = path;
    p += "." + std::to_string(n);
    return p;
}
}  // namespace

LogFileSink::LogFileSink(fs::path path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {
    fd_ = halvorin::platform::open_for_append(path_, size_);
}

LogFileSink::~LogFileSink() { halvorin::platform::close_file(fd_); }

// Renames go from the oldest down, so none lands on a file not yet moved. With keep_ 3: path.3 is
// removed, path.2 becomes path.3, path.1 becomes path.2, then path becomes path.1. Missing
// numbered files are passed over.
void LogFileSink::rotate() {
    halvorin::platform::close_file(fd_);
    fd_ = -1;
    std::error_code ignored;
    fs::remove(numbered(path_, keep_), ignored);
    for (int n = keep_ - 1; n >= 1; --n) fs::rename(numbered(path_, n), numbered(path_, n + 1), ignored);
    fs::rename(path_, numbered(path_, 1), ignored);
    fd_ = halvorin::platform::open_for_append(path_, size_);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // The size_ > 0 test means a line longer than max_bytes_ goes into an empty file as it is,
    // instead of rotating that empty file away.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    halvorin::platform::write_all(fd_, std::string_view(line.data(), line.size()), path_);
    size_ += line.size();
}

}  // namespace gateway
