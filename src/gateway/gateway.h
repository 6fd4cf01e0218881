// The gateway: stop flag, log set-up, the polling loop and the file steps
// for each message, and the console entry.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// The process-wide stop flag; true from initialisation on.
extern std::atomic<bool> running;

void stop_processing();
// Like stop_processing, but a run that is handling the messages of a poll
// ends after the message in hand instead of after all of them; the rest stay
// unseen for the next run. Holds until the next run starts.
void stop_after_current_message();

// Initialises the gateway once per process: running = true, setup_logging().
void initialize();

// Log set-up: creates DATA_DIR, appends to DATA_DIR/mail_gateway.log and
// writes to standard error; sinks are added only once.
void setup_logging();

// Logs an ERROR line whose message is followed by the failure's trace.
void log_error_with_trace(const std::string& message, const std::exception_ptr& failure);

// The cancellable that a keyboard interrupt cancels; the IMAP connection and
// the waits of the loop watch it. Never null.
GCancellable* interrupt_cancellable();

void ensure_directories();
std::string clean_filename(std::string_view name);
class MessageFiles;
// Writes data as the file at path (creating its folder) through a temporary
// file renamed into place; `mode` as for halvorin::NewFile. Returns path.
std::filesystem::path write_bytes(const std::filesystem::path& path, std::string_view data,
                                  std::optional<unsigned> mode = std::nullopt);
// Copies each existing file into INPUT_DIR when that is switched on, keeping
// times and mode (owner-only when asked); each target name is claimed in
// `files` when given. A file is never copied onto itself. Throws FileError.
std::vector<std::filesystem::path> copy_to_input_if_enabled(
    const std::vector<std::filesystem::path>& paths, MessageFiles* files = nullptr,
    bool owner_only = false);
nlohmann::ordered_json build_meta(std::uint32_t uid, const std::string& subject,
                                  const std::optional<std::string>& pdf_name,
                                  const std::optional<std::string>& eml_name,
                                  const std::vector<std::string>& attachment_names);
// The meta file's exact text (two-space layout, platform line ends).
std::string render_meta(const nlohmann::ordered_json& meta);
// Waits up to `seconds` whole seconds in one-second steps; returns early once
// `running` is false or interrupt_cancellable() is cancelled.
// Throws WokeFromSleep (gateway/health.h) when the computer slept meanwhile.
void wait_with_stop_check(const nlohmann::json& seconds);
// The same for a number of seconds already taken as a whole number.
void wait_seconds_or_wake(std::int64_t steps);
// The length of that wait: a whole number as it is, a fraction cut toward
// zero, a text holding a decimal whole number read as one, else 60; at least 1.
std::int64_t wait_seconds(const nlohmann::json& seconds);
// Runs the gateway until `running` is false. Failures while starting, and
// failures that escape its own handling, go to the caller.
void process_loop();
// The same loop, ended after the first poll's messages are handled; true
// when the poll and every message succeeded.
bool process_loop_once();
// Connects, hands every message of IMAP_FOLDER flagged as failed back to the
// next poll (unseen, flag removed), logs the count and logs out. Returns the
// count; connection failures go to the caller.
std::size_t requeue_failed();

// The console program: returns the process exit status.
int console_main(int argc, char** argv);

}  // namespace gateway
