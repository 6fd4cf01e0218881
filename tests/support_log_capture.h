// A log sink for tests that keeps "LEVEL | message" for every line it gets
// (level names as the program writes them), so tests compare whole lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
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
        lines_.push_back(std::string(level) + " | " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};
