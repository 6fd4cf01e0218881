// A log sink for tests that keeps "LEVEL | message" for every line it gets
// (level names as the program writes them), so tests compare whole lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

// Runs `action` once, on the logging thread, at the first line that contains
// `marker`: a test can act at an exact point of the loop instead of racing it.
class LogTrigger : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogTrigger(std::string marker, std::function<void()> action)
        : marker_(std::move(marker)), action_(std::move(action)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (fired_ || std::string_view(msg.payload.data(), msg.payload.size()).find(marker_) == std::string_view::npos)
            return;
        fired_ = true;
        action_();
    }
    void flush_() override {}

private:
    std::string marker_;
    std::function<void()> action_;
    bool fired_ = false;
};
