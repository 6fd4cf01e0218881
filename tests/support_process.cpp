/*
 * Starts child programs with fork and execve. A child either has its standard output and error
 * captured through pipes until it ends or a deadline passes, or runs beside the test with its
 * output sent to a file. Launch prepares the program path, argv and environment before the fork,
 * so the child only makes async-signal-safe calls. Its start puts each child in a new session, so
 * the child's pid is also its process group id and kill(-pid) reaches everything it started.
 * Children are collected with waitpid, and exit_code_of turns the status into one number;
 * ScopedEnv swaps one environment variable of the test process for its lifetime.
 */
#include "support_process.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/gobj.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when the holder goes.
struct Fd {
    // -1 means no descriptor; reset and the move constructor leave the field at -1, so each
    // descriptor is closed once.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Both ends are close-on-exec, so a child keeps only the copies dup2 puts on its descriptors 1 and
// 2; otherwise a child would hold the write ends open and the reader would never see end of file.
std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Everything the child needs, made before the fork: after it, in a process
// that has threads, only async-signal-safe calls are allowed.
struct Launch {
    std::string program;
    std::vector<std::string> args, env;
    // argv and envp point into the strings of args and env, so those vectors must not change after
    // construction; each list ends with the null pointer execve needs.
    std::vector<char*> argv, envp;
    std::string cwd;
    unsigned long file_size_limit = 0;

    Launch(const std::vector<std::string>& a, const ChildOptions& options)
        : args(a), cwd(options.cwd.string()), file_size_limit(options.file_size_limit) {
        if (args.empty()) throw std::runtime_error("no program to run");
        // Null when args[0] cannot be found; the found path is copied into program.
        halvorin::GCharPtr found(g_find_program_in_path(args[0].c_str()));
        if (!found) throw std::runtime_error("program not found: " + args[0]);
        program = found.get();
        // Inherited entries whose name is overridden are dropped and the overrides appended, e.g.
        // HOME=/a inherited and {HOME, /b} given leaves only HOME=/b, at the end.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& [name, value] : options.env) replaced = replaced || entry.starts_with(name + "=");
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    // Forks; the child gets out_fd and err_fd as its standard output and error.
    pid_t start(int out_fd, int err_fd) {
        // Opened in the parent before the fork; the copy dup2 makes as descriptor 0 is not
        // close-on-exec, so the program reads from the null device.
        const Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            // A session of its own: no terminal, and one process group to kill.
            ::setsid();
            // The child inherits the forking thread's signal mask and handlers; clearing the mask
            // and setting these signals to default gives the program a plain start.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
            // Soft and hard limit alike; with SIGXFSZ ignored, a write past the limit fails with
            // EFBIG instead of killing the child.
            if (file_size_limit > 0) {
                const rlimit limit{file_size_limit, file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN);
            }
            ::dup2(null_in.fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            // A failed chdir or execve ends the child with 127, which the parent sees as an
            // ordinary exit code.
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }
};

// Reads both pipes until they close or the deadline passes; false on the
// deadline.
bool read_until_closed(Fd& out, Fd& err, std::string& out_text, std::string& err_text, Clock::time_point deadline) {
    // Loops while either pipe is open; a pipe is reset after end of file or a read error, and poll
    // ignores entries whose fd is -1.
    while (out.fd >= 0 || err.fd >= 0) {
        // The time left is recomputed each round, so the deadline bounds the whole read, not each
        // poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        Fd* pipes[2] = {&out, &err};
        std::string* texts[2] = {&out_text, &err_text};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that pipe.
            if (pipes[i]->fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(pipes[i]->fd, buffer, sizeof buffer);
            if (n > 0) texts[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) pipes[i]->reset();
        }
    }
    return true;
}

}  // namespace

// Throws before anything starts when the program is not found; once started, the child is
// collected before this returns.
ProgramRun run_program(const std::vector<std::string>& argv, const ChildOptions& options) {
    Launch launch(argv, options);
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();
    const pid_t pid = launch.start(out_write.fd, err_write.fd);
    // The parent's write ends are closed at once, so end of file arrives when the child and
    // everything it started have closed theirs.
    out_write.reset();
    err_write.reset();
    ProgramRun run;
    // On timeout the negative pid kills the whole process group, which works because start made
    // the child a session leader.
    if (!read_until_closed(out_read, err_read, run.out, run.err, Clock::now() + options.timeout)) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
        // Whatever it had written still counts; a grandchild that left the
        // group must not hold the test up.
        read_until_closed(out_read, err_read, run.out, run.err, Clock::now() + std::chrono::seconds(2));
    }
    // Blocks until the child is collected, retrying on EINTR.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = exit_code_of(status);
    return run;
}

ProgramRun run_gateway(const std::vector<std::string>& args, const fs::path& config_file, const fs::path& cwd,
                       const fs::path& program) {
    // The program path goes first as argv[0], followed by the caller's arguments.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    // The configuration path travels as UTF-8, added to or replacing the inherited environment.
    options.env = {{"KESTROVANE_CONFIG_FILE", halvorin::path_to_utf8(config_file)}};
    options.cwd = cwd;
    return run_program(argv, options);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const fs::path& output_file,
                               const ChildOptions& options) {
    Launch launch(argv, options);
    // Output and error share one descriptor opened for appending, so several runs into one file
    // add to it; the parent's copy closes when out goes, leaving only the child's.
    const std::string target = output_file.empty() ? "/dev/null" : output_file.string();
    const Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (out.fd < 0) throw std::runtime_error("cannot open " + target + ": " + std::strerror(errno));
    pid_ = launch.start(out.fd, out.fd);
}

void RunningProgram::signal(int sig) const {
    // Signals only the program itself, not its group, and only until its exit has been collected,
    // so a reused pid is not hit.
    if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0 && !exit_code_) {
        siginfo_t info{};
        // WNOWAIT checks for an exit without collecting it, so the pid and its group number stay
        // reserved while the rest of the group is killed; waitpid collects it afterwards.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            // What it started may still run in its group; while the ended
            // program is not collected, its group's number cannot be reused.
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_code_ = exit_code_of(status);
        } else if (Clock::now() >= deadline) {
            break;
        } else {
            // Checks every 20 ms until the deadline; a limit of zero checks once.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exit_code_;
}

void RunningProgram::kill() {
    // Does nothing before a successful start or once the exit code is known; otherwise kills the
    // group and blocks until the child is collected.
    if (pid_ <= 0 || exit_code_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // old_ stays nullopt when the variable was unset, so the destructor removes it again.
    if (const char* old = g_getenv(name_.c_str())) old_ = old;
    set(value);
}

ScopedEnv::~ScopedEnv() { set(old_); }

void ScopedEnv::set(const std::optional<std::string>& value) const {
    // TRUE overwrites an existing value.
    if (value) g_setenv(name_.c_str(), value->c_str(), TRUE);
    else g_unsetenv(name_.c_str());
}
