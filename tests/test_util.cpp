/*
 * Tests helper routines: error traces with their causes, UTF-8 repair and trimming, atomic writes,
 * copies and second names that replace a link rather than follow it, a durability batch under a
 * low descriptor limit, file-name fitting, process hardening, control-character escaping and
 * integer parsing. Each file test works in its own TempDir, and table-driven tests loop over rows
 * with SCOPED_TRACE naming the row. Process-wide limits are changed inside a scope object or a
 * forked child, so later tests start from the usual state.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/errors.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "common/text.h"
#include "common/platform.h"

using namespace halvorin;
namespace fs = std::filesystem;

// The ConfigError carries the FileError as its cause through current_exception. render_trace must
// print the outer error first, with its type, message and source file, then each cause on its own
// line after "Ursache: ".
TEST(Trace, NamesKindMessagePlaceAndCauses) {
    try {
        try {
            throw FileError("Datei fehlt");
        } catch (...) {
            throw ConfigError("Konfiguration kaputt", std::current_exception());
        }
    } catch (const std::exception& e) {
        const std::string trace = render_trace(e);
        // Only the source file name is matched, not the position written after the colon.
        EXPECT_NE(trace.find("ConfigError: Konfiguration kaputt (test_util.cpp:"), std::string::npos) << trace;
        EXPECT_NE(trace.find("\nUrsache: FileError: Datei fehlt (test_util.cpp:"), std::string::npos) << trace;
    }
}

TEST(Utf8, EachInvalidByteBecomesOneReplacementCharacter) {
    // Two invalid bytes give two replacement characters, not one for the whole run; the next line
    // shows that valid multibyte sequences pass through unchanged.
    EXPECT_EQ(make_valid_utf8("a\xE4\xF6" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(make_valid_utf8("Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e");
    // The count is in characters, not bytes: asking for 2 returns the first two 2-byte characters,
    // 4 bytes in all.
    EXPECT_EQ(utf8_prefix("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(trim_unicode("\xC2\xA0 x y\n\xC2\xA0"), "x y");
    // the White_Space property: NEL and the wide spaces go, the information
    // separators U+001C to U+001F stay
    EXPECT_EQ(trim_unicode("\v\xC2\x85\u3000\u2009x\u205F\u2029"), "x");
    EXPECT_EQ(trim_unicode("\v\x1f x \x1c\t"), "\x1f x \x1c");
    // The explicit length keeps the embedded NUL, which must survive, while the invalid byte after
    // it is replaced.
    EXPECT_EQ(make_valid_utf8(std::string("a\0\xFF", 3)), std::string("a\0\xEF\xBF\xBD", 5));
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "f.json";
    atomic_write_file(target, "eins");
    atomic_write_file(target, "zwei");
    EXPECT_EQ(read_file(target), "zwei");
    // A single entry in the folder means no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedWriteKeepsPreviousFile) {
    TempDir dir;
    const fs::path target = dir.path() / "f.json";
    atomic_write_file(target, "alt");
    {
        // A file-size limit makes the write really fail, also for root.
        FileSizeLimit limit(8);
        // With a limit of 8 bytes, "alt" was already written, but 100 bytes exceed the limit, so
        // this write fails with FileError.
        EXPECT_THROW(atomic_write_file(target, std::string(100, 'x')), FileError);
    }
    EXPECT_EQ(read_file(target), "alt");
    // The failed write leaves the old content and no partial temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, LinkPlantedAtTheNameIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    atomic_write_file(victim, "precious");
    const fs::path source = dir.path() / "source";
    atomic_write_file(source, "copied");
    struct Row { const char* name; std::function<void(const fs::path&)> write; std::string content; };
    const Row rows[] = {
        {"write", [](const fs::path& p) { atomic_write_file(p, "new"); }, "new"},
        {"copy", [&](const fs::path& p) { copy_file_atomically(source, p); }, "copied"},
        {"second name", [&](const fs::path& p) { link_or_copy_atomically(source, p); }, "copied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path target = dir.path() / (std::string("link-") + row.name);
        // A symlink to the victim is placed at each target name before writing. Afterwards the
        // name must be a regular file, and the victim must still hold "precious".
        fs::create_symlink(victim, target);
        row.write(target);
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(read_file(target), row.content);
        EXPECT_EQ(read_file(victim), "precious");
    }
    // No dot-prefixed temporary names may remain after any of the writers.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(AtomicWrite, CopyMatchesItsSourceOnAnyFileSystemAndRefusesALinkedSource) {
    TempDir dir;
    // One MiB plus 7 bytes, so the size is not a whole number of power-of-two blocks. The i / 4096
    // term shifts the pattern every 4096 bytes, so a repeated or misplaced block would not match.
    std::string big((1 << 20) + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    atomic_write_file(dir.path() / "big", big);
    atomic_write_file(dir.path() / "empty", "");
    // Another file system: the kernel may refuse to copy across.
    const fs::path shm = "/dev/shm";
    RemoveOnExit elsewhere;
    if (fs::is_directory(shm)) {
        // Without /dev/shm, elsewhere keeps an empty path, and that row is skipped.
        elsewhere.reset(shm / ("halvorin-copy-" + std::to_string(::getpid())));
        atomic_write_file(elsewhere.path(), big);
    }
    struct Row { const char* name; fs::path source; };
    const Row rows[] = {
        {"big", dir.path() / "big"},
        {"empty", dir.path() / "empty"},
        {"other-file-system", elsewhere.path()},
        // Its size shows as 0, yet it has text.
        {"proc", "/proc/version"},
    };
    for (const auto& row : rows) {
        if (row.source.empty()) continue;
        SCOPED_TRACE(row.name);
        const fs::path target = dir.path() / (std::string("copy-") + row.name);
        copy_file_atomically(row.source, target);
        const std::string copied = read_file(target), original = read_file(row.source);
        EXPECT_EQ(copied.size(), original.size());
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print megabytes of
        // content.
        EXPECT_TRUE(copied == original);
    }
    // /proc/version reports a size of 0, so a copy that relied on the reported size would come out
    // empty.
    EXPECT_FALSE(read_file(dir.path() / "copy-proc").empty());
    fs::create_symlink(dir.path() / "big", dir.path() / "link");
    // A source that is itself a symlink is refused, and no target is created.
    EXPECT_THROW(copy_file_atomically(dir.path() / "link", dir.path() / "copy-link"), FileError);
    EXPECT_FALSE(fs::exists(dir.path() / "copy-link"));
}

// A second name of the same file where that keeps what a copy would give
// (the bits asked for, the same file system), else a copy; never a name for
// what a link at the source leads to.
TEST(AtomicWrite, SecondNameWhereItMayBeElseACopy) {
    TempDir dir;
    atomic_write_file(dir.path() / "plain", "Anhang", 0644u);
    atomic_write_file(dir.path() / "private", "geheim", kOwnerOnly);
    RemoveOnExit elsewhere;
    if (fs::is_directory("/dev/shm")) {
        elsewhere.reset(fs::path("/dev/shm") / ("halvorin-link-" + std::to_string(::getpid())));
        atomic_write_file(elsewhere.path(), "fern");
    }
    struct Row { const char* name; fs::path source; bool owner_only; bool same_file; unsigned mode; };
    // A second name is expected only where it would match a copy. The plain file in the same tree
    // is linked. Asking owner-only of a 0644 file forces a copy with the owner-only mode, because
    // a link would share 0644. A file that is already owner-only is linked. Another file system
    // always gets a copy; its mode of 0 skips the mode check.
    const Row rows[] = {
        {"same folder tree", dir.path() / "plain", false, true, 0644u},
        {"owner-only asked of an open file", dir.path() / "plain", true, false, kOwnerOnly},
        {"owner-only file", dir.path() / "private", true, true, kOwnerOnly},
        {"other file system", elsewhere.path(), false, false, 0},
    };
    for (const auto& row : rows) {
        if (row.source.empty()) continue;
        SCOPED_TRACE(row.name);
        const fs::path target = dir.path() / "out" / row.name;
        fs::create_directories(target.parent_path());
        link_or_copy_atomically(row.source, target, row.owner_only);
        EXPECT_EQ(read_file(target), read_file(row.source));
        EXPECT_EQ(fs::equivalent(row.source, target), row.same_file);
        if (row.mode) {
            EXPECT_EQ(platform::file_mode(target), row.mode);
        }
    }
    // The plain source keeps 0644, so the owner-only row copied it without changing the source's
    // mode.
    EXPECT_EQ(platform::file_mode(dir.path() / "plain"), 0644u);
    fs::create_symlink(dir.path() / "plain", dir.path() / "link");
    EXPECT_THROW(link_or_copy_atomically(dir.path() / "link", dir.path() / "out" / "via-link"), FileError);
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "via-link"));
    for (const auto& e : fs::directory_iterator(dir.path() / "out"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

namespace {
// The directory iterator holds a descriptor of its own, but it is counted both before and after,
// so the counts still compare equal.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// While it lives, the process may have no more than `n` descriptors open.
class DescriptorLimit {
public:
    // Only the soft limit is lowered; the hard limit is kept, so the destructor can raise the soft
    // limit back.
    explicit DescriptorLimit(rlim_t n) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        const rlimit lower{n, old_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};
}  // namespace

TEST(DurabilityBatch, ManyFilesFitTheDescriptorLimitAndAFailureLeavesOnlyCompleteFiles) {
    // More files than the process may hold open, as a message with many
    // attachments has; then a file left unfinished by a failure.
    constexpr int kFiles = 300;
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "abandoned");
        TempDir dir;
        const std::size_t before = open_descriptors();
        try {
            // 128 is below the 300 files written, so keeping one descriptor open per written file
            // would run into the limit.
            DescriptorLimit limit(128);
            DurabilityBatch batch;
            for (int i = 0; i < kFiles; ++i)
                atomic_write_file(dir.path() / ("f" + std::to_string(i)), std::string(i, 'x') + "end");
            if (flushed) batch.flush();
            // The unfinished file is destroyed while the exception unwinds, and it must leave
            // nothing behind.
            NewFile unfinished(dir.path() / "unfinished");
            unfinished.write("half");
            throw std::runtime_error("message failed");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "message failed");
        }
        // Every descriptor has been released, whether or not the batch was flushed.
        EXPECT_EQ(open_descriptors(), before);
        int seen = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            // Only "f" names may remain; the unfinished file or any temporary file would fail
            // here.
            ASSERT_EQ(name[0], 'f') << name;
            EXPECT_EQ(read_file(e.path()), std::string(std::stoul(name.substr(1)), 'x') + "end");
            ++seen;
        }
        EXPECT_EQ(seen, kFiles);
    }
}

TEST(FileNames, LongNamesAreCutToFitKeepingWhatMustStay) {
    std::string umlauts;
    for (int i = 0; i < 118; ++i) umlauts += "\xC3\xA4";
    struct Row { std::string head; std::size_t keep; std::string middle, ext, expected; };
    const Row rows[] = {
        {"12_Bericht", 3, "_Anlage1", ".pdf", "12_Bericht_Anlage1.pdf"},
        {"12_" + std::string(300, 'x'), 3, "_1", ".pdf", "12_" + std::string(255 - 3 - 2 - 4, 'x') + "_1.pdf"},
        // The extension nearly fills the name: the head is cut first...
        {"12_" + std::string(50, 'x'), 3, "_Anlage1", "." + umlauts, "12_xxxxxxx_Anlage1." + umlauts},
        // ...never below what it must keep; then the extension's end goes,
        // between characters.
        {"1234567890_abc", 11, "_Anlage1000", "." + umlauts, "1234567890__Anlage1000." + umlauts.substr(0, 232)},
    };
    for (const auto& row : rows) {
        const std::string name = fit_file_name(row.head, row.keep, row.middle, row.ext);
        EXPECT_EQ(name, row.expected);
        EXPECT_LE(name.size(), kMaxFileNameBytes);
        EXPECT_TRUE(is_valid_utf8(name));
    }
}

TEST(Process, HardeningLeavesNoCoreDumpAndNoDumpableProcess) {
    // In a child of its own, so the test process stays as it was.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::harden_process();
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Text, ControlCharactersFromOutsideBecomeVisibleEscapes) {
    const std::pair<std::string, std::string> rows[] = {
        {"plain Grüße\tmit Tab", "plain Grüße\tmit Tab"},
        {"a\r\nERROR | forged", "a\\r\\nERROR | forged"},
        {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
        {"next line\xC2\x85" "end", "next line\\u0085end"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(escape_controls(in), out);
}

TEST(Text, WholeNumbersTakeOneSignAndAsciiDigitsWithinRange) {
    using Row = std::pair<std::string, std::optional<std::int64_t>>;
    const Row rows[] = {
        {"993", 993},
        {" \t+42\u00a0 ", 42},
        {"-7", -7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"\u0663", std::nullopt},  // a digit, but not an ASCII one
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(parse_integer(in), out) << "'" << in << "'";
}
