// Helpers of the gateway tests: a sink that keeps the log lines, and settings
// that point every folder into one temporary folder.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "gateway_log.h"
#include "main.h"

namespace gateway_test {

// Keeps "LEVEL | message" for every line logged while it is attached.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* level = msg.level == spdlog::level::info   ? "INFO"
                            : msg.level == spdlog::level::warn ? "WARNING"
                            : msg.level == spdlog::level::err  ? "ERROR"
                                                               : "OTHER";
        lines_.push_back(std::string(level) + " | " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Attaches a CaptureSink to the process log for its lifetime.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        gateway::process_log()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = gateway::process_log()->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() { return sink_->lines(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

// Starts the settings store in root and puts the four folders below it.
inline void use_folders_in(const std::filesystem::path& root) {
    config::startup(root);
    config::set(config::Key::DATA_DIR, (root / "data").string());
    config::set(config::Key::DOWNLOAD_DIR, (root / "download").string());
    config::set(config::Key::OUTPUT_DIR, (root / "output").string());
    config::set(config::Key::INPUT_DIR, (root / "input").string());
}

}  // namespace gateway_test
