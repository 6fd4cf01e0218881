// Running a helper program as a child process: an argument vector without a
// shell, bytes for its standard input, its standard error captured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

struct ChildResult {
    bool exited_ok = false;   // ended by itself with status 0
    std::string stderr_bytes; // everything it wrote to standard error
};

// Starts argv[0] (looked up on the search path) with argv, writes stdin_bytes
// to its standard input and closes it (with no bytes given, the child's
// standard input is the null device), and reads standard output (discarded)
// and standard error while it runs, until it ends. A child that ends without
// reading its input is no error: its exit status decides. Throws Error with
// the system's description when the program cannot be started. The child
// ends with the program (see platform::HelperChildGuard), and `output`, a
// file it writes, goes with it; a child ended so throws InterruptedError.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::optional<std::string>& stdin_bytes,
                      const std::filesystem::path& output = {});

}  // namespace halvorin
