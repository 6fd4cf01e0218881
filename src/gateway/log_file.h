// The log file sink: appends to DATA_DIR/mail_gateway.log, never through a
// link planted at its name, and rotates it so that a flood of lines cannot
// fill the disk.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace gateway {

class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creates) the file at path for appending. When a line would take
    // it past max_bytes, the file becomes path.1 (path.1 becomes path.2, and
    // so on; the oldest beyond `keep` is dropped) and a new one is begun.
    // Throws halvorin::FileError.
    LogFileSink(std::filesystem::path path, std::uint64_t max_bytes, int keep);
    ~LogFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // every line is written through at once

private:
    void rotate();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int keep_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace gateway
