// Helpers of the gateway tests: a sink that keeps the log lines, and settings
// that point every folder into one temporary folder.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "gateway/log.h"
#include "gateway/gateway.h"
#include "support_log_capture.h"
#include "gateway/interrupts.h"

namespace gateway_test {

using CaptureSink = LogLines;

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

// Runs the loop on a thread of its own until `done` holds for the captured
// log lines (checked for at most 30 s), then stops it and waits (bounded).
template <typename Pred>
void run_loop_until(LogCapture& capture, Pred done) {
    auto loop = std::async(std::launch::async, [] { gateway::process_loop(); });
    for (int i = 0; i < 300 && !done(capture.lines()); ++i)
        if (loop.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    gateway::stop_processing();
    if (loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end after the stop";
        g_cancellable_cancel(gateway::interrupt_cancellable());
    }
    loop.get();
}

}  // namespace gateway_test
