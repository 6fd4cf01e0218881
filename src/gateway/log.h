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

// Sends every line of the process log to standard error only, for a mode
// whose standard output is data (--parse).
void use_standard_error_log();

// The entry's text for a failure logged with its trace: the message, then the
// trace's lines, each after the platform's line end.
std::string message_with_trace(const std::string& message, const std::exception_ptr& failure);

}  // namespace gateway
