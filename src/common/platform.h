// The few things that differ between Windows and the rest. Nothing else in
// the program knows the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GSubprocessLauncher GSubprocessLauncher;

namespace halvorin::platform {

// Absolute path of the running executable, links resolved.
std::filesystem::path executable_path();

// Called first thing in main(): the process may not leave a core dump (one
// would hold the IMAP password in clear) and other processes of the same
// user may not attach to it. Never fails; does nothing on Windows.
void harden_process();

// Called early in main(), before other threads start: every block of
// 8 MiB or more (a large message or part) comes from the system and goes
// back to it as soon as it is freed. By default glibc raises that threshold
// to the largest block freed so far and then keeps such blocks in its heap,
// where the holes they leave let the process grow with every unlucky mix of
// large messages. Smaller blocks stay in one heap for all threads, which
// keeps up to 16 MiB free at its top: taking the memory of a typical
// message from the system anew for every message (page faults) cost about a
// quarter of the gateway's CPU time. Does nothing with other C libraries.
void return_large_blocks_to_system();

// Creates a new file at path for writing: exclusively (anything at path,
// a symbolic link included, makes it fail), never through a link, with mode
// 0600 when owner_only, else 0666 less the umask. Returns its descriptor
// (close-on-exec). Throws FileError with the system's text; with
// exists_out given, a name that is taken sets it and returns -1 instead.
int create_file_exclusively(const std::filesystem::path& path, bool owner_only,
                            bool* exists_out = nullptr);
// Opens a file for appending, creating it (0666 less the umask) when it is
// missing, never through a link at its name; its current size goes to
// size_out. Throws FileError with the system's text.
int open_for_append(const std::filesystem::path& path, std::uint64_t& size_out);
// Opens an existing file for reading, never through a link at its name.
// Throws FileError with the system's text.
int open_for_reading(const std::filesystem::path& path);
// Reads up to n bytes from fd; 0 at the end. Throws FileError naming `path`.
std::size_t read_some(int fd, char* buffer, std::size_t n, const std::filesystem::path& path);
// Writes all of data to fd. Throws FileError naming `path`.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);
// Flushes the file's data to the disk. Throws FileError naming `path`.
void sync_file(int fd, const std::filesystem::path& path);
// Starts writing the file's data to the disk without waiting for it, so a
// later sync_file() finds less to do; a hint only (Linux), never fails.
void start_write_back(int fd);
// Whether a file may be renamed while it is still open (not on Windows).
#ifdef _WIN32
inline constexpr bool kRenameWhileOpen = false;
#else
inline constexpr bool kRenameWhileOpen = true;
#endif
// Copies what is left of the file at in_fd, from its current offset to its
// end, to out_fd: in the kernel where the system can (Linux copy_file_range,
// which shares the blocks on file systems that can), through a buffer where
// it cannot. Throws FileError naming `source` or `target`.
void copy_file_data(int in_fd, int out_fd, const std::filesystem::path& source,
                    const std::filesystem::path& target);
// Gives the regular file open at fd a second name, `new_name`, which must be
// free: a hard link to exactly that file, never to what its old name may
// lead to by now. Only when its permission bits are `mode`, where given.
// False when that cannot be (not a regular file, other bits, another file
// system, no links there, the name taken, Windows): the caller copies then.
bool link_open_file(int fd, const std::filesystem::path& new_name, std::optional<unsigned> mode);
// Flushes a folder's entries (new names, renames) to the disk; a no-op where
// folders cannot be synced (Windows). Throws FileError.
void sync_folder(const std::filesystem::path& dir);
// Gives the file at dst_fd the permission bits and the access and
// modification times of the file at src_fd. Throws FileError naming `path`.
void copy_mode_and_times(int src_fd, int dst_fd, const std::filesystem::path& path);
// The permission bits of an existing file, or nullopt when there is none.
std::optional<unsigned> file_mode(const std::filesystem::path& path);
// Sets the permission bits of the file open at fd. Throws FileError naming `path`.
void set_file_mode(int fd, unsigned mode, const std::filesystem::path& path);
// Closes a descriptor of the functions above; errors are ignored.
void close_file(int fd);

// Creates a new file exclusively (fails when anything exists at path) that
// only its owner may read and write from its first byte on, writes data and
// closes it. Throws FileError with the system's text.
void create_owner_only_file(const std::filesystem::path& path, std::string_view data);

// Creates a new, empty file in the system's temporary folder (looked up at
// each call, so TMPDIR/TMP set later count) with a unique name made from
// name_template, whose last "XXXXXX" is replaced. The file is created
// exclusively, readable and writable by its owner only, and closed again.
// Returns its path. Throws FileError with the system's text.
std::filesystem::path create_temp_file(std::string_view name_template);

// While it lives, a write from this thread to a pipe whose reader has gone
// fails with an error instead of ending the process by a signal (SIGPIPE).
// A signal raised meanwhile is taken back before the old mask returns.
// Does nothing on Windows, which has no such signal.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    bool was_blocked_ = true;
};

// Makes the launcher give each child a session of its own without a
// controlling terminal, so a tool that would prompt on the terminal (openssl
// asking for a passphrase) fails at once instead of waiting for someone to
// type, and that ends with the program (the child is killed when its parent
// dies). Does nothing on Windows.
void start_children_without_terminal(GSubprocessLauncher* launcher);

// A helper child in a session of its own (see above) hears no signal aimed
// at the program, and neither does what it starts. While a guard lives,
// end_helper_children() kills the child's whole process group and removes
// `output`, the file the child writes. The program calls it when a stop is
// requested and at exit, so no helper and none of its output outlive the
// program. `pid` as GSubprocess names it. Ending a child does nothing on
// Windows, where the file is still removed.
class HelperChildGuard {
public:
    HelperChildGuard(const char* pid, std::filesystem::path output);
    ~HelperChildGuard();
    HelperChildGuard(const HelperChildGuard&) = delete;
    HelperChildGuard& operator=(const HelperChildGuard&) = delete;
    // True once end_helper_children() has ended this child.
    bool ended() const noexcept { return ended_; }

private:
    friend void end_helper_children() noexcept;
    long pid_;
    std::filesystem::path output_;
    std::atomic<bool> ended_{false};
};
// Ends every guarded helper child now (see HelperChildGuard); any thread,
// any number of times, also from an exit handler.
void end_helper_children() noexcept;

// An exclusive lock on a file, held while the object lives. The system drops
// it when the process ends in any way (crash and kill included), so a lock
// file left behind is simply taken over. Two locks on one file conflict also
// within one process. The file is created if missing and keeps the holder's
// process id as text.
class ExclusiveFileLock {
public:
    // Tries once, without waiting. Throws FileError when the file cannot be
    // opened or created.
    explicit ExclusiveFileLock(const std::filesystem::path& file);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    bool locked() const noexcept { return locked_; }
    // The text the current holder wrote (its process id); "" if unknown.
    const std::string& holder() const noexcept { return holder_; }

private:
    std::intptr_t handle_ = -1;
    bool locked_ = false;
    std::string holder_;
};

// Sets the Windows application identity; does nothing elsewhere. Never fails.
void set_app_user_model_id(const wchar_t* id);

// True when two paths name the same file by the platform's rules for
// comparing names (without regard to case on Windows).
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b);

// The user's home folder, or empty when unknown.
std::string home_dir();

// The value of an environment variable as UTF-8 text; nullopt when it is not
// set (a variable set to empty text gives "").
std::optional<std::string> env_var(const std::string& name);

// n bytes from the system's secure random source (getrandom/urandom,
// BCryptGenRandom on Windows). Throws Error with the system's text.
std::string secure_random_bytes(std::size_t n);

// Keyboard interrupts (Ctrl+C) of a console program, and the requests to end
// it that count the same: SIGTERM and SIGHUP (Windows: closing the console,
// log-off, shutdown). Call block_keyboard_interrupts() on the main thread
// before any other thread starts; from then on they reach only
// wait_for_keyboard_interrupt().
void block_keyboard_interrupts();
// Blocks until a keyboard interrupt arrives (true) or
// release_keyboard_interrupt_waiter() is called (false).
bool wait_for_keyboard_interrupt();
void release_keyboard_interrupt_waiter();

}  // namespace halvorin::platform
