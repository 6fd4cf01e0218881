// The gateway loop: the stop flag, the stop-aware wait and the polling loop
// with the steps for each message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gateway {

// The process-wide stop flag; true from initialisation on.
extern std::atomic<bool> keep_running;

// Clears keep_running: the loop ends after the poll in hand, a wait at once.
void stop_processing();
// Like stop_processing, but a run that is handling the messages of a poll
// ends after the message in hand instead of after all of them; the rest stay
// unseen for the next run. Holds until the next run starts.
void stop_after_current_message();

// Initialises the gateway once per process: keep_running = true, setup_logging().
void initialize();

// Waits up to `seconds` whole seconds (at least one) in one-second steps;
// returns early once `keep_running` is false or interrupt_cancellable() is
// cancelled. Throws WokeFromSleep (gateway/health.h) when the computer slept
// meanwhile.
void wait_with_stop_check(std::int64_t seconds);
// Runs the gateway until `keep_running` is false. Failures while starting, and
// failures that escape its own handling, go to the caller.
void process_loop();
// The same loop, ended after the first poll's messages are handled; true
// when the poll and every message succeeded.
bool process_loop_once();
// Connects, hands every message of IMAP_FOLDER flagged as failed back to the
// next poll (unseen, flag removed), logs the count and logs out. Returns the
// count; connection failures go to the caller.
std::size_t requeue_failed();

}  // namespace gateway
