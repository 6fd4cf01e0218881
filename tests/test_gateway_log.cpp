// The log set-up: two sinks added once, the line format in the file, and a
// failure's trace on the lines after its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "common/errors.h"
#include "common/log_format.h"
#include "gateway/log.h"
#include "gateway/log_file.h"
#include "gateway/gateway.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "common/util.h"

namespace fs = std::filesystem;

namespace {

// One folder for the whole test process: the log file's place is fixed by
// the first set-up and stays for the life of the process.
const fs::path& app_dir() {
    // The function-local statics make the set-up run once per process, whichever test calls
    // app_dir first.
    static TempDir dir;
    static bool started = [] {
        config::startup(dir.path());
        // A line from an earlier run: the set-up must append after it.
        halvorin::create_directories(dir.path() / "data");
        halvorin::atomic_write_file(dir.path() / "data" / "mail_gateway.log", "earlier line\n");
        return true;
    }();
    (void)started;
    return dir.path();
}

std::vector<std::string> log_file_lines() {
    // getline splits on '\n' and drops it, so lines compare without their endings.
    std::istringstream in(halvorin::read_file(app_dir() / "data" / "mail_gateway.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A later setup_logging or initialize must not add sinks. The same sink pointers, with the file
// sink first, prove both sinks are attached only once.
TEST(GatewayLog, SetUpAddsFileAndConsoleSinksOnlyOnce) {
    app_dir();
    gateway::initialize();
    const auto sinks = gateway::process_log()->sinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<gateway::LogFileSink>(sinks[0]));
    gateway::setup_logging();
    gateway::initialize();
    EXPECT_EQ(gateway::process_log()->sinks(), sinks);
    EXPECT_TRUE(gateway::running);
    EXPECT_EQ(spdlog::default_logger(), gateway::process_log());
    EXPECT_EQ(gateway::process_log()->level(), spdlog::level::info);
}

TEST(GatewayLog, FileLinesHaveTimeLevelAndMessage) {
    app_dir();
    gateway::setup_logging();
    // Other tests in this process write to the same file, so only lines added after this count are
    // checked.
    const auto before = log_file_lines().size();
    const auto log = gateway::process_log();
    log->debug("dropped below INFO");
    log->info("Prüfe neue Mails...");
    log->warn("Kein Zielordner definiert – Mail bleibt im Posteingang");
    log->error("IMAP Fehler: {}", "x");

    const auto lines = log_file_lines();
    EXPECT_EQ(lines.at(0), "earlier line");  // appended, never truncated
    // Three lines, not four, because the debug message is below the INFO level and must be
    // dropped.
    ASSERT_EQ(lines.size(), before + 3);
    // The expected format uses a date, a time with comma-separated milliseconds, and the level
    // name; spdlog's warn level is written as WARNING.
    const std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \| (INFO|WARNING|ERROR) \| (.*)$)");
    const std::pair<const char*, const char*> expected[] = {
        {"INFO", "Prüfe neue Mails..."},
        {"WARNING", "Kein Zielordner definiert – Mail bleibt im Posteingang"},
        {"ERROR", "IMAP Fehler: x"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[before + i], m, format)) << lines[before + i];
        EXPECT_EQ(m[1], expected[i].first);
        EXPECT_EQ(m[2], expected[i].second);
    }
}

TEST(GatewayLog, FailureTraceFollowsOnLinesOfItsOwn) {
    app_dir();
    gateway::setup_logging();
    std::exception_ptr failure;
    // The inner FileError is attached to the ParseError as its cause, giving a two-link chain for
    // the trace.
    try {
        try {
            throw halvorin::FileError("Datei fehlt");
        } catch (...) {
            throw halvorin::ParseError("Nachricht unlesbar", std::current_exception());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The expected output is the message line, then one line per exception from outer to inner.
    // The cause is marked "Ursache: ", and each line carries its throw site as file:line.
    gateway::log_error_with_trace("Fehler bei Mail 3: Nachricht unlesbar", failure);

    const auto lines = log_file_lines();
    ASSERT_GE(lines.size(), 3u);
    const auto n = lines.size();
    EXPECT_TRUE(lines[n - 3].ends_with(" | ERROR | Fehler bei Mail 3: Nachricht unlesbar")) << lines[n - 3];
    EXPECT_TRUE(std::regex_match(lines[n - 2], std::regex(R"(ParseError: Nachricht unlesbar \(test_gateway_log\.cpp:\d+\))")))
        << lines[n - 2];
    EXPECT_TRUE(std::regex_match(lines[n - 1], std::regex(R"(Ursache: FileError: Datei fehlt \(test_gateway_log\.cpp:\d+\))")))
        << lines[n - 1];
}

}  // namespace

namespace {

// The logger is built directly on the sink with the shared formatter, so the file sees the same
// line format as the gateway log.
void log_through(const std::shared_ptr<gateway::LogFileSink>& sink, int lines, std::size_t width) {
    spdlog::logger logger("rotation-test", sink);
    sink->set_formatter(halvorin::make_log_formatter());
    for (int i = 0; i < lines; ++i) logger.info("{}", std::string(width, 'x'));
}

}  // namespace

TEST(GatewayLogFile, RotatesAtItsSizeAndKeepsOnlyTheNewestOldFiles) {
    TempDir dir;
    const fs::path log = dir.path() / "mail_gateway.log";
    // 60 lines of 100 characters plus prefix are several times the 1000-byte limit. With 2 kept
    // files, the oldest rotations must be deleted.
    log_through(std::make_shared<gateway::LogFileSink>(log, 1000, 2), 60, 100);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mail_gateway.log", "mail_gateway.log.1", "mail_gateway.log.2"}));
    // No file may exceed the limit, so a file rotates before a line would push it past 1000 bytes.
    for (const auto& n : names) EXPECT_LE(fs::file_size(dir.path() / n), 1000u) << n;
    // More than 800 bytes in the oldest kept file shows that files fill up close to the limit
    // before rotating.
    EXPECT_GT(fs::file_size(dir.path() / "mail_gateway.log.2"), 800u);
}

TEST(GatewayLogFile, LinkPlantedAtTheLogsNameIsNotFollowed) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    halvorin::atomic_write_file(victim, "precious");
    fs::create_symlink(victim, dir.path() / "mail_gateway.log");
    // The constructor must refuse a symlink at the log's name, and the link target must keep its
    // content.
    EXPECT_THROW(gateway::LogFileSink(dir.path() / "mail_gateway.log", 1000, 2), halvorin::FileError);
    EXPECT_EQ(halvorin::read_file(victim), "precious");
}
