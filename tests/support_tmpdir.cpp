/*
 * Gives each test a private temporary folder and a temporary cap on file size. TempDir makes a
 * unique folder with mkdtemp and keeps its canonical path. FileSizeLimit saves the RLIMIT_FSIZE
 * limits and the SIGXFSZ handler, lowers the soft limit, and puts both back when it is destroyed.
 */
#include "support_tmpdir.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorin-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights are added first so that remove_all can still empty a folder whose rights a test
    // took away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    old_cur_ = old.rlim_cur;
    old_max_ = old.rlim_max;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit lim{old_cur_, old_max_};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
}
