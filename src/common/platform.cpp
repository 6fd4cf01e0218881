/*
 * Wraps the operating-system calls the program needs behind one interface, choosing between POSIX
 * and Windows branches at compile time. It covers files opened, read, written, synced and copied
 * through plain descriptors, process hardening and heap tuning, child processes, a lock file,
 * environment variables, random bytes and console stop signals. Where a file call fails and its
 * error is not ignored, a FileError is thrown, most often through fail_file with the system's
 * text. Shared state is a mutex-guarded registry of helper-child guards, emptied by
 * end_helper_children at exit, plus the keyboard-interrupt flag and events. Those need
 * block_keyboard_interrupts before wait_for_keyboard_interrupt, and
 * release_keyboard_interrupt_waiter wakes the waiter.
 */
#include "common/platform.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utime.h>
#ifdef _MSC_VER
#pragma comment(lib, "bcrypt")
#endif
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#endif

#include "common/errors.h"
#include "common/files.h"

namespace halvorin::platform {

// On Windows a failed canonical returns the module name as given; a zero length from
// GetModuleFileNameW leaves it empty. Elsewhere the /proc/self/exe link is read, and only a failed
// read throws; a failed canonical returns the link's target unresolved.
std::filesystem::path executable_path() {
#ifdef _WIN32
    // 32768 wide characters holds the longest extended-length Windows path; buf is then cut to the
    // count the call returned.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    std::error_code ec;
    auto p = std::filesystem::canonical(std::filesystem::path(buf), ec);
    return ec ? std::filesystem::path(buf) : p;
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto c = std::filesystem::canonical(p, ec);
        if (!ec) return c;
        return p;
    }
    throw Error("Programmpfad konnte nicht ermittelt werden: " + ec.message());
#endif
}

// A core-file limit of zero stops core dumps. On Linux, PR_SET_DUMPABLE 0 also bars other
// processes of the same user from attaching. Both results are ignored, so a failure leaves the
// process running unhardened.
void harden_process() {
#ifndef _WIN32
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
#endif
}

// With glibc, blocks of 8 MiB or more are mapped on their own and returned to the system on free,
// and the heap top is trimmed once 16 MiB lies free there. Limiting to one arena makes all threads
// share a single pool. On other C libraries this does nothing.
void return_large_blocks_to_system() {
#ifdef __GLIBC__
    // Setting it at all also turns off glibc's raising of the threshold.
    (void)::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {
// Turns an errno of 0 into EIO, so every thrown error carries a system text.
[[noreturn]] void fail_file(int err, const std::filesystem::path& path) {
    throw file_error(system_error_text(err ? err : EIO), path);
}
}  // namespace

// O_EXCL makes creation fail when the name exists, and O_NOFOLLOW refuses a planted link. The
// caller owns the returned descriptor. With exists_out given, an existing name returns -1 and sets
// *exists_out to true instead of throwing; it is never set to false here, so the caller must
// initialise it.
int create_file_exclusively(const std::filesystem::path& path, bool owner_only, bool* exists_out) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    (void)owner_only;  // a new file inherits the ACL of its folder
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          owner_only ? 0600 : 0666);
#endif
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST && exists_out) {
            *exists_out = true;
            return -1;
        }
        fail_file(err, path);
    }
#ifndef _WIN32
    // The umask can only remove bits; an owner-only file is exactly 0600.
    if (owner_only) (void)::fchmod(fd, 0600);
#endif
    return fd;
}

// Creates the file if it is absent, returns a descriptor the caller owns, and reports the file's
// current length in size_out.
int open_for_append(const std::filesystem::path& path, std::uint64_t& size_out) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) fail_file(errno, path);
    const __int64 end = ::_lseeki64(fd, 0, SEEK_END);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail_file(errno, path);
    const off_t end = ::lseek(fd, 0, SEEK_END);
#endif
    // lseek gives -1 on failure. That result and an empty file both yield a size of 0, while an
    // 800-byte file yields 800.
    size_out = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    return fd;
}

// Adds a second name only on Linux, and only for a regular file whose permission bits equal mode
// when mode is given. Each refusal or failure returns false rather than throwing.
bool link_open_file(int fd, const std::filesystem::path& new_name, std::optional<unsigned> mode) {
#ifdef __linux__
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mode && (st.st_mode & 07777) != *mode) return false;
    // Through the descriptor: a name in a shared folder may have been
    // swapped for a link since the file was opened.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW on the /proc/self/fd entry links the file the descriptor refers to. linkat
    // fails if new_name already exists.
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, new_name.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
    (void)fd;
    (void)new_name;
    (void)mode;
    return false;
#endif
}

// O_NOFOLLOW makes a link at the last path component fail instead of being read through; any
// failure throws.
int open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#endif
    if (fd < 0) fail_file(errno, path);
    return fd;
}

// Returns what a single read delivered, possibly less than n; 0 means end of file. EINTR retries,
// and on Windows each request is capped at 1 GiB because _read takes an unsigned count.
std::size_t read_some(int fd, char* buffer, std::size_t n, const std::filesystem::path& path) {
    for (;;) {
#ifdef _WIN32
        const int got = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
#else
        const ssize_t got = ::read(fd, buffer, n);
#endif
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail_file(errno, path);
    }
}

// One write may take only part of the data, so the loop continues until every byte is out. Windows
// steps are at most 1 GiB, so 3 GiB needs at least three calls.
void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
#ifdef _WIN32
        const unsigned step = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1u << 30));
        const int n = ::_write(fd, data.data() + done, step);
#else
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_file(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns only once the file's data is on the disk. An fsync interrupted by a signal is repeated.
void sync_file(int fd, const std::filesystem::path& path) {
#ifdef _WIN32
    if (::_commit(fd) != 0) fail_file(errno, path);
#else
    while (::fsync(fd) != 0) {
        if (errno != EINTR) fail_file(errno, path);
    }
#endif
}

// On Linux this only starts write-out of the whole file (offset 0 with length 0) and waits for
// nothing; a failure is ignored. Elsewhere it does nothing. It gives no durability by itself.
void start_write_back(int fd) {
#ifdef __linux__
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

// Copies from the current positions of both descriptors. On Linux the kernel first copies in
// chunks of up to 1 GiB until a call returns 0. Then a 64 KiB buffer copies until a read returns
// 0.
void copy_file_data(int in_fd, int out_fd, const std::filesystem::path& source,
                    const std::filesystem::path& target) {
#ifdef __linux__
    for (;;) {
        // Null offset pointers make the copy use and advance both descriptors' own file positions.
        const ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Folders on file systems that cannot copy between them, or an older
        // kernel: the buffer below goes on from where this stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
            errno == EPERM || errno == ETXTBSY)
            break;
        // Any other error, such as a full disk, throws naming the target, even when it arose on
        // the source side.
        fail_file(errno, target);
    }
#endif
    // Also after a kernel copy: some file systems (proc and the like) report
    // their files as empty to it, and only reading finds the end for sure.
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const std::size_t n = read_some(in_fd, buffer.data(), buffer.size(), source);
        if (n == 0) break;
        write_all(out_fd, std::string_view(buffer.data(), n), target);
    }
}

// Makes entries in the folder, such as a file just renamed into it, durable by fsync on the folder
// itself; on Windows this does nothing. The descriptor is closed before any throw.
void sync_folder(const std::filesystem::path& dir) {
#ifdef _WIN32
    (void)dir;
#else
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_file(errno, dir);
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some file systems cannot sync a folder; their entries are as safe
        // as they get.
        if (errno != EINVAL && errno != EROFS) err = errno;
        // Any result other than EINTR ends the loop after one attempt; for EINVAL and EROFS, err
        // stays 0.
        break;
    }
    ::close(fd);
    if (err) fail_file(err, dir);
#endif
}

// On POSIX this copies the permission bits, with 07777 keeping setuid, setgid and sticky, and both
// times to the nanosecond. On Windows only the two times are copied, in whole seconds. path serves
// only to name the error.
void copy_mode_and_times(int src_fd, int dst_fd, const std::filesystem::path& path) {
#ifdef _WIN32
    struct _stat64 st {};
    if (::_fstat64(src_fd, &st) != 0) fail_file(errno, path);
    struct __utimbuf64 times {st.st_atime, st.st_mtime};
    if (::_futime64(dst_fd, &times) != 0) fail_file(errno, path);
#else
    struct stat st {};
    if (::fstat(src_fd, &st) != 0) fail_file(errno, path);
    if (::fchmod(dst_fd, st.st_mode & 07777) != 0) fail_file(errno, path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst_fd, times) != 0) fail_file(errno, path);
#endif
}

// Follows links through stat. A missing or unreadable file gives nullopt, and so does every call
// on Windows, so nullopt does not prove the file absent.
std::optional<unsigned> file_mode(const std::filesystem::path& path) {
#ifdef _WIN32
    (void)path;
    return std::nullopt;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
#endif
}

// Does nothing on Windows.
void set_file_mode(int fd, unsigned mode, const std::filesystem::path& path) {
#ifdef _WIN32
    (void)fd, (void)mode, (void)path;
#else
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail_file(errno, path);
#endif
}

// Skips negative descriptors, so -1 from an open that failed or never happened may be passed.
// Close errors go unreported.
void close_file(int fd) {
#ifdef _WIN32
    if (fd >= 0) ::_close(fd);
#else
    if (fd >= 0) ::close(fd);
#endif
}

// Fails when the name exists, so an existing key file is never overwritten; with O_EXCL, a link at
// the name also counts as existing. On POSIX a failed write or close removes the half-written file
// before throwing.
void create_owner_only_file(const std::filesystem::path& path, std::string_view data) {
#ifdef _WIN32
    // Windows has no mode bits; a new file in the user's own folder inherits
    // the folder's ACL. Exclusive creation still protects an existing key.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw file_error(std::system_category().message(static_cast<int>(GetLastError())), path);
    DWORD written = 0;
    const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
    if (!ok || written != data.size()) throw file_error("Schreiben fehlgeschlagen", path);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw file_error(system_error_text(err), path);
    }
    // The umask can only remove bits; make sure the mode is exactly 0600.
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw file_error(system_error_text(err), path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        throw file_error(system_error_text(err), path);
    }
#endif
}

// Creates an empty owner-only file in the system's temporary folder and returns its path. The file
// is closed and left for the caller to use and remove. name_template must end in the XXXXXX that
// g_mkstemp_full replaces in place, which is why tmpl is a mutable string.
std::filesystem::path create_temp_file(std::string_view name_template) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) throw FileError("Temporärer Ordner nicht verfügbar: " + ec.message());
    std::string tmpl = path_to_utf8(dir / utf8_to_path(name_template));
#ifdef _WIN32
    const int flags = O_RDWR | O_BINARY;
#else
    const int flags = O_RDWR | O_CLOEXEC;
#endif
    // g_mkstemp_full adds O_CREAT | O_EXCL and retries on name clashes.
    const int fd = g_mkstemp_full(tmpl.data(), flags, 0600);
    if (fd < 0) {
        const int err = errno;
        throw file_error(system_error_text(err), utf8_to_path(tmpl));
    }
#ifndef _WIN32
    // The umask can only remove bits; make sure the mode is exactly 0600.
    (void)::fchmod(fd, 0600);
#endif
    g_close(fd, nullptr);
    return utf8_to_path(tmpl);
}

#ifdef _WIN32
// Windows has no SIGPIPE, so there the guard does nothing.
BrokenPipeGuard::BrokenPipeGuard() = default;
BrokenPipeGuard::~BrokenPipeGuard() = default;
#else
// Blocks SIGPIPE on this thread, so a write to a closed pipe fails with EPIPE instead of ending
// the process. It also records whether SIGPIPE was already blocked.
BrokenPipeGuard::BrokenPipeGuard() {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0) was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

BrokenPipeGuard::~BrokenPipeGuard() {
    // If SIGPIPE was blocked before, its earlier owner keeps it blocked and any pending signal
    // untouched.
    if (was_blocked_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A broken pipe while blocked left the signal pending; unblocking would
    // deliver it. Standard signals do not queue, so one take suffices.
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout lets sigtimedwait take the pending signal without ever sleeping.
        const timespec no_wait{0, 0};
        (void)::sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}
#endif

#ifndef _WIN32
namespace {
// Runs in the child between fork and exec: only async-signal-safe calls.
void detach_from_terminal(void* parent) {
    (void)::setsid();
#ifdef __linux__
    // A session of its own means no signal of ours reaches the child; it
    // goes with the program instead, whatever ends it. A parent that ended
    // before this line leaves the child with a new parent: end at once.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The pid captured in the parent before the fork tells the two cases apart: a different
    // getppid() means the parent is gone and PR_SET_PDEATHSIG would never fire.
    if (::getppid() != static_cast<pid_t>(reinterpret_cast<std::intptr_t>(parent))) ::_exit(127);
#else
    (void)parent;
#endif
}
}  // namespace
#endif

// The setup applies only to subprocesses this launcher spawns afterwards. The parent's pid travels
// as a pointer-sized integer, not as an address. On Windows this does nothing.
void start_children_without_terminal(GSubprocessLauncher* launcher) {
#ifdef _WIN32
    (void)launcher;
#else
    g_subprocess_launcher_set_child_setup(launcher, &detach_from_terminal,
                                          reinterpret_cast<void*>(static_cast<std::intptr_t>(::getpid())),
                                          nullptr);
#endif
}

namespace {
// Registry of live HelperChildGuard objects. The mutex lets guards come and go on any thread while
// end_helper_children walks the list.
struct HelperChildren {
    std::mutex mutex;
    std::vector<HelperChildGuard*> running;
};
HelperChildren& helper_children() {
    static HelperChildren registry;
    return registry;
}
}  // namespace

// Parses pid as a decimal number, so "1234" gives 1234. A null or non-numeric pid gives 0, which
// end_helper_children never signals.
HelperChildGuard::HelperChildGuard(const char* pid, std::filesystem::path output)
    : pid_(pid ? std::strtol(pid, nullptr, 10) : 0), output_(std::move(output)) {
    auto& registry = helper_children();
    // After the registry exists, so that it is still there when this runs.
    static const bool at_exit = std::atexit([] { end_helper_children(); }) == 0;
    (void)at_exit;
    std::lock_guard lock(registry.mutex);
    registry.running.push_back(this);
}

// Only unregisters the guard, so a child that ended normally is not killed later; it kills and
// removes nothing itself.
HelperChildGuard::~HelperChildGuard() {
    auto& registry = helper_children();
    std::lock_guard lock(registry.mutex);
    registry.running.erase(std::remove(registry.running.begin(), registry.running.end(), this),
                           registry.running.end());
}

// Sends SIGKILL to each registered child's process group and to the child, then deletes its output
// file, ignoring every failure. ended_ makes each guard's cleanup run at most once, even when an
// explicit call comes before the atexit one.
void end_helper_children() noexcept {
    auto& registry = helper_children();
    std::lock_guard lock(registry.mutex);
    for (HelperChildGuard* child : registry.running) {
        if (child->ended_.exchange(true)) continue;
#ifndef _WIN32
        // The child leads a group of its own (setsid): the group takes what
        // it started along.
        if (child->pid_ > 0) {
            (void)::kill(static_cast<pid_t>(-child->pid_), SIGKILL);
            (void)::kill(static_cast<pid_t>(child->pid_), SIGKILL);
        }
#endif
        std::error_code ignored;
        if (!child->output_.empty()) std::filesystem::remove(child->output_, ignored);
    }
}

// Sets the Windows taskbar identity of the process; elsewhere it does nothing, and the HRESULT is
// ignored.
void set_app_user_model_id(const wchar_t* id) {
#ifdef _WIN32
    // Looked up at run time: an older shell without the function is ignored.
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell) return;
    using Fn = HRESULT(WINAPI*)(PCWSTR);
    auto fn = reinterpret_cast<Fn>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"));
    if (fn) (void)fn(id);
#else
    (void)id;
#endif
}

// Compares names as text, not as files: case-insensitively on Windows, exactly elsewhere. So
// "a/../b" and "b" differ, and links are not followed.
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
#else
    return a == b;
#endif
}

// Opens or creates the lock file and tries once, without waiting, for an exclusive lock; locked_
// holds the outcome. The winner replaces the file's content with its pid. A loser reads up to 31
// bytes into holder_, which is the winner's pid text once the winner has written it.
ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& file) {
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw file_error(std::system_category().message(static_cast<int>(GetLastError())), file);
    handle_ = reinterpret_cast<std::intptr_t>(h);
    OVERLAPPED at{};
    // Only the first byte is locked. LOCKFILE_FAIL_IMMEDIATELY returns at once when another
    // process holds it.
    locked_ = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
    char buf[32] = {};
    DWORD n = 0;
    if (!locked_) {
        if (ReadFile(h, buf, sizeof buf - 1, &n, nullptr)) holder_.assign(buf, n);
        return;
    }
    const std::string pid = std::to_string(GetCurrentProcessId());
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
#else
    // The file is owner-only when created here, and O_NOFOLLOW refuses a link at its name.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        throw file_error(system_error_text(err), file);
    }
    handle_ = fd;
    // flock() locks belong to the open file and end with the process.
    locked_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked_) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) holder_.assign(buf, static_cast<std::size_t>(n));
        return;
    }
    const std::string pid = std::to_string(::getpid());
    // Write failures are ignored: the lock itself is the flock, and the pid only informs a loser.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
#endif
}

// Closing the handle or descriptor ends the lock it holds.
ExclusiveFileLock::~ExclusiveFileLock() {
#ifdef _WIN32
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
#endif
}

// An empty string when GLib reports no home folder.
std::string home_dir() {
    const char* h = g_get_home_dir();
    return h ? std::string(h) : std::string();
}

// An unset variable gives nullopt, while one set to nothing gives an empty string. On Windows the
// name and value pass through wide strings, so non-ASCII text survives as UTF-8.
std::optional<std::string> env_var(const std::string& name) {
#ifdef _WIN32
    const std::wstring wname = utf8_to_path(name).wstring();
    const wchar_t* v = _wgetenv(wname.c_str());
    if (!v) return std::nullopt;
    return path_to_utf8(std::filesystem::path(std::wstring(v)));
#else
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
#endif
}

// Fills n bytes from the system's cryptographic generator and throws Error on failure rather than
// returning fewer bytes. getrandom may deliver less than asked, hence the loop; on POSIX, n = 0
// makes no call.
std::string secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
#ifdef _WIN32
    const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                        static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) throw Error("Zufallszahlen nicht verfügbar (BCryptGenRandom)");
#else
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            throw Error("Zufallszahlen nicht verfügbar: " + system_error_text(err));
        }
        done += static_cast<std::size_t>(got);
    }
#endif
    return out;
}

namespace {
// Set when the waiter is woken by release_keyboard_interrupt_waiter rather than by a real stop
// request. It is atomic because different threads write and read it.
std::atomic<bool> g_waiter_released{false};
#ifdef _WIN32
HANDLE g_interrupt_event = nullptr;
HANDLE g_release_event = nullptr;

// Runs on the console's own thread. Each stop event only signals g_interrupt_event and returns
// TRUE, so the default handler does not end the process; other types pass to the next handler.
BOOL WINAPI console_handler(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SetEvent(g_interrupt_event);
        return TRUE;
    default:
        return FALSE;
    }
}
#else
// Ctrl+C, a service stop or shutdown (SIGTERM) and a closed terminal or
// log-off (SIGHUP) all end the console the same way.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
#endif
}  // namespace

// Resets the release flag for a new wait. On POSIX this must run before other threads start: the
// mask covers only the calling thread and those it creates later, and a thread left unblocked
// could receive the stop signal instead of sigwait.
void block_keyboard_interrupts() {
    g_waiter_released = false;
#ifdef _WIN32
    // The console calls the handler on a thread of its own.
    if (!g_interrupt_event) g_interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_release_event) g_release_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(console_handler, TRUE);
#else
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

// Blocks until a stop signal or a release, returning true only for a real stop. On POSIX sigwait
// takes the signal, so no handler runs.
bool wait_for_keyboard_interrupt() {
#ifdef _WIN32
    HANDLE events[2] = {g_interrupt_event, g_release_event};
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    return r == WAIT_OBJECT_0 && !g_waiter_released;
#else
    const sigset_t set = stop_signals();
    for (;;) {
        int sig = 0;
        // A failed sigwait simply waits again.
        if (sigwait(&set, &sig) != 0) continue;
        // A release also sends SIGINT, so the flag, not the signal, tells the two apart: Ctrl+C
        // yields true, a release false.
        return !g_waiter_released;
    }
#endif
}

void release_keyboard_interrupt_waiter() {
    // The flag is set before the wake-up, so the woken waiter already sees it.
    g_waiter_released = true;
#ifdef _WIN32
    SetEvent(g_release_event);
#else
    // The waiter sleeps in sigwait(); the same signal, marked as a release,
    // wakes it.
    ::kill(::getpid(), SIGINT);
#endif
}

}  // namespace halvorin::platform
