// Log set-up and the logging of failures with their trace.
#include "gateway/log.h"

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "common/log_format.h"
#include "common/files.h"
#include "common/text.h"
#include "gateway/log_file.h"

namespace gateway {

namespace {

constexpr const char* kLoggerName = "halvorin";
// A hostile server can make the gateway log fast; the files stay bounded.
constexpr std::uint64_t kLogFileBytes = 10 * 1024 * 1024;
constexpr int kOldLogFiles = 5;
std::mutex g_setup_mutex;

thread_local bool t_lines_may_wait = false;

// The process logger, able to hold back the lines of marked threads.
class HoldingLogger : public spdlog::logger {
public:
    using spdlog::logger::logger;

    void hold() {
        std::lock_guard lock(gate_);
        holding_ = true;
    }

    void release() {
        // Under the lock: a line logged meanwhile waits and comes after these.
        std::lock_guard lock(gate_);
        // They enter the log now, after lines logged later than they were:
        // stamped now, so that the log's times never run backwards.
        const auto now = spdlog::log_clock::now();
        for (auto& msg : held_) {
            msg.time = now;
            spdlog::logger::sink_it_(msg);
        }
        held_.clear();
        holding_ = false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (t_lines_may_wait) {
            std::lock_guard lock(gate_);
            if (holding_) {
                held_.emplace_back(msg);
                return;
            }
        }
        spdlog::logger::sink_it_(msg);
    }

private:
    std::mutex gate_;
    bool holding_ = false;
    std::vector<spdlog::details::log_msg_buffer> held_;
};

std::shared_ptr<HoldingLogger> g_process_log;

}  // namespace

void mark_thread_whose_lines_may_wait() { t_lines_may_wait = true; }

void hold_lines() {
    process_log();
    g_process_log->hold();
}

void release_lines() {
    process_log();
    g_process_log->release();
}

std::shared_ptr<spdlog::logger> process_log() {
    std::lock_guard lock(g_setup_mutex);
    auto log = spdlog::get(kLoggerName);
    if (!log) {
        // spdlog's own default logger comes with a console sink of its own;
        // the process log starts empty so that the first set-up decides.
        g_process_log = std::make_shared<HoldingLogger>(kLoggerName);
        log = g_process_log;
        log->set_level(spdlog::level::info);
        spdlog::register_logger(log);
        spdlog::set_default_logger(log);
    }
    return log;
}

void setup_logging() {
    const auto data_dir = config::get_path(config::Key::DATA_DIR);
    halvorin::create_directories(data_dir);
    const auto log = process_log();
    log->set_level(spdlog::level::info);
    std::lock_guard lock(g_setup_mutex);
    if (!log->sinks().empty()) return;
    try {
        // Appends; the file stays open for the life of the process, so a later
        // change of DATA_DIR does not move the log.
        auto file = std::make_shared<LogFileSink>(data_dir / "mail_gateway.log", kLogFileBytes,
                                                  kOldLogFiles);
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        file->set_formatter(halvorin::make_log_formatter());
        console->set_formatter(halvorin::make_log_formatter());
        log->sinks().push_back(std::move(file));
        log->sinks().push_back(std::move(console));
    } catch (const spdlog::spdlog_ex& e) {
        throw halvorin::FileError(e.what());
    }
    // Every line reaches the file at once: the log is read while the gateway runs.
    log->flush_on(spdlog::level::info);
}

namespace {

// The entry's text for a failure logged with its trace: the message, then
// the trace's lines, each after the platform's line end.
std::string message_with_trace(const std::string& message, const std::exception_ptr& failure) {
    const std::string trace = halvorin::render_trace(failure);
    if (trace.empty()) return message;
    return message + std::string(halvorin::line_end()) + halvorin::with_line_ends(trace);
}

}  // namespace

void use_standard_error_log() {
    const auto log = process_log();
    std::lock_guard lock(g_setup_mutex);
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(halvorin::make_log_formatter());
    log->sinks().assign({std::move(console)});
}

void log_error_with_trace(const std::string& message, const std::exception_ptr& failure) {
    process_log()->error("{}", message_with_trace(message, failure));
}

}  // namespace gateway
