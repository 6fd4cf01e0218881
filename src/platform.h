// The few things that differ between Windows and the rest. Nothing else in
// the program knows the platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::platform {

// Absolute path of the running executable, links resolved.
std::filesystem::path executable_path();

// Creates a new file exclusively (fails when anything exists at path) that
// only its owner may read and write from its first byte on, writes data and
// closes it. Throws FileError with the system's text.
void create_owner_only_file(const std::filesystem::path& path, std::string_view data);

// Sets the Windows application identity; does nothing elsewhere. Never fails.
void set_app_user_model_id(const wchar_t* id);

// True when two paths name the same file by the platform's rules for
// comparing names (without regard to case on Windows).
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b);

// The user's home folder, or empty when unknown.
std::string home_dir();

// Keyboard interrupts (Ctrl+C) of a console program. Call
// block_keyboard_interrupts() on the main thread before any other thread
// starts; from then on an interrupt reaches only wait_for_keyboard_interrupt().
void block_keyboard_interrupts();
// Blocks until a keyboard interrupt arrives (true) or
// release_keyboard_interrupt_waiter() is called (false).
bool wait_for_keyboard_interrupt();
void release_keyboard_interrupt_waiter();

// The value of an environment variable as UTF-8 text; nullopt when it is not
// set (a variable set to empty text gives "").
std::optional<std::string> env_var(const std::string& name);

// n bytes from the system's secure random source (getrandom/urandom,
// BCryptGenRandom on Windows). Throws Error with the system's text.
std::string secure_random_bytes(std::size_t n);

}  // namespace halvorin::platform
