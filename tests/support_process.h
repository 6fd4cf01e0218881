// Other programs in a test: one that runs to its end with its output
// captured, one that runs beside the test until it ends or is stopped, and
// environment variables set for a scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildOptions {
    // Set in the child's environment on top of the test's own.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working folder; empty: the test's.
    std::filesystem::path cwd;
    // run_program: after this the child and all it started are killed.
    std::chrono::seconds timeout{60};
    // > 0: a write that would make a file larger fails with EFBIG, as on a
    // nearly full disk (SIGXFSZ ignored).
    unsigned long file_size_limit = 0;
};

struct ProgramRun {
    int exit_code = -1;  // its exit status; 128 + the signal that ended it
    bool timed_out = false;
    std::string out, err;
};

// Runs argv[0] (looked up on PATH unless it names a path) with argv, without
// a shell, standard input the null device, in a session of its own (no
// terminal), until it ends or options.timeout passes. Throws
// std::runtime_error when the program is not found.
ProgramRun run_program(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Runs this build's console program (or `program`, a copy of it) with args
// and the configuration file config_file (KESTROVANE_CONFIG_FILE), from the
// folder cwd when one is given.
ProgramRun run_gateway(const std::vector<std::string>& args, const std::filesystem::path& config_file,
                       const std::filesystem::path& cwd = {},
                       const std::filesystem::path& program = HALVORIN_BINARY_DIR "/mail-gateway");

// A program started like run_program that runs beside the test, its standard
// output and error appended to output_file (the null device when empty).
// When the object goes, the program and all it started are killed.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                   const ChildOptions& options = {});
    ~RunningProgram() { kill(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Sends sig to the program itself.
    void signal(int sig) const;
    // Its exit code (as ProgramRun's) once it has ended, waiting at most
    // `limit`; nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Kills the program and its whole process group and collects it; for a
    // program that has already ended, nothing.
    void kill();

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Sets (or with nullopt removes) an environment variable of the test process
// while it lives, and puts the old value back when it goes, also when an
// assertion leaves the test early.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    // Another value (nullopt: removed) for the rest of the scope.
    void set(const std::optional<std::string>& value) const;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};
