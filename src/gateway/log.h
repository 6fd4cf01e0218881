// The process-wide log of the gateway: one spdlog logger (the default one)
// with the file and console sinks that setup_logging adds, plus whatever
// sink the window adds later.
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>

namespace gateway {

// The process-wide logger; setup_logging() installs it as spdlog's default
// logger, so spdlog::info() and friends write to it too.
std::shared_ptr<spdlog::logger> process_log();

// The lines of a message whose work starts before the previous message has
// ended (gateway loop) must still come after that message's lines. Lines
// logged on a thread marked here wait while hold_lines() is in force, in
// their order and with the time they were logged, until release_lines()
// passes them on; lines of other threads are never held.
void mark_thread_whose_lines_may_wait();
void hold_lines();
void release_lines();

// Log set-up: creates DATA_DIR, appends to DATA_DIR/mail_gateway.log and
// writes to standard error; sinks are added only once.
void setup_logging();

// Logs an ERROR line whose message is followed by the failure's trace.
void log_error_with_trace(const std::string& message, const std::exception_ptr& failure);

// Sends every line of the process log to standard error only, for a mode
// whose standard output is data (--parse).
void use_standard_error_log();

}  // namespace gateway
