// The gateway loop: the stop flag, the stop-aware wait and the polling loop
// with the steps for each message.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace gateway {

// The process-wide stop flag; true from initialisation on.
extern std::atomic<bool> keep_running;

// Clears keep_running: the loop ends after the poll in hand, a wait at once.
void stop_processing();

// Initialises the gateway once per process: keep_running = true, setup_logging().
void initialize();

// Waits up to `seconds` whole seconds in one-second steps; returns early once
// `keep_running` is false or interrupt_cancellable() is cancelled.
void wait_with_stop_check(const nlohmann::json& seconds);
// The length of that wait: a whole number as it is, a fraction cut toward
// zero, a text holding a decimal whole number read as one, else 60; at least 1.
std::int64_t wait_seconds(const nlohmann::json& seconds);
// Runs the gateway until `keep_running` is false. Failures while starting, and
// failures that escape its own handling, go to the caller.
void process_loop();
// The same loop, ended after the first poll's messages are handled.
void process_loop_once();

}  // namespace gateway
