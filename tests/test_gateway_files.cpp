// Naming, extensions, the meta file's exact text, raw writes and the copies
// into the input folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "common/errors.h"
#include "gateway_test_support.h"
#include "gateway/gateway.h"
#include "gateway/health.h"
#include "gateway/output_files.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "gateway/interrupts.h"

namespace fs = std::filesystem;
using config::Key;

namespace {

// Case pairs an input with the exact string the function under test must return; both naming
// tables below are built from it.
struct Case {
    std::string input, expected;
};

// The rows fix the stem rules. An empty subject becomes "ohne_betreff". Letters A-Z and a-z,
// digits, '-', '_' and '.' pass through, and every other character becomes exactly one underscore.
// The result is cut to 80 characters, so 90 two-byte umlauts give 80 underscores, not 160 or 180.
// Slashes are replaced but dots are not, so "../../etc/passwd" keeps its dots and can no longer
// climb folders.
TEST(GatewayNaming, CleanFilenameReplacesEachForeignCodePointByOneUnderscore) {
    const Case cases[] = {
        {"", "ohne_betreff"},
        {"Re: Angebot", "Re__Angebot"},
        {"Grüße aus Köln", "Gr__e_aus_K_ln"},
        {"Rechnung Nr. 17/B (März)", "Rechnung_Nr._17_B__M_rz_"},
        {"a\xF0\x9F\x98\x80" "b", "a_b"},         // outside the BMP: still one "_"
        {"  x  ", "__x__"},                        // nothing trimmed
        {"keep-these_chars.0-9AZaz", "keep-these_chars.0-9AZaz"},
        {"tab\there\r\nnul", "tab_here__nul"},
        {"\xFF\xFEok", "__ok"},                    // stray bytes count one each
        {std::string(100, 'x'), std::string(80, 'x')},
        {[] { std::string s; for (int i = 0; i < 90; ++i) s += "ä"; return s; }(),
         std::string(80, '_')},
        {"../../etc/passwd", ".._.._etc_passwd"},
    };
    // The input is streamed into the failure message so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(gateway::subject_file_stem(c.input), c.expected) << c.input;
}

// The extension comes from the last dot of the final path component, and only when that dot has a
// non-dot character before it. So ".profile" and "..x" give nothing, "a..b" gives ".b", and
// "name." gives a lone ".". A dot in a folder name ("/d.ir/noext") does not count, and case is
// kept (".TXT").
TEST(GatewayNaming, AttachmentExtensionNeedsSomethingBeforeTheLastDot) {
    const Case cases[] = {
        {"/dl/report.pdf", ".pdf"}, {"/dl/archive.tar.gz", ".gz"}, {"/dl/.profile", ""},
        {"/dl/..x", ""},            {"/dl/noext", ""},            {"/dl/name.", "."},
        {"/d.ir/noext", ""},        {"a..b", ".b"},               {"/dl/Grüße.TXT", ".TXT"},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway::attachment_extension(c.input), c.expected) << c.input;
}

// render_meta's whole text is compared. Indentation, member order (id, subject, pdf, eml,
// attachments) and the missing newline after the closing brace are all part of the contract.
TEST(GatewayMeta, ExactLayoutWithAndWithoutAttachments) {
    struct Row {
        std::uint32_t uid;
        std::string subject;
        std::optional<std::string> pdf, eml;
        std::vector<std::string> attachments;
        std::string expected;
    };
    const Row rows[] = {
        {42, "Grüße \"zitiert\" \\ /\t\x01\x7f", std::string("42_x.pdf"), std::nullopt,
         {"42_x_Anlage1.pdf", "42_x_Anlage2"},
         "{\n"
         "  \"id\": \"42\",\n"
         "  \"subject\": \"Grüße \\\"zitiert\\\" \\\\ /\\t\\u0001\x7f\",\n"
         "  \"pdf\": \"42_x.pdf\",\n"
         "  \"eml\": null,\n"
         "  \"attachments\": [\n"
         "    \"42_x_Anlage1.pdf\",\n"
         "    \"42_x_Anlage2\"\n"
         "  ]\n"
         "}"},
        {7, "a\b\f\n\r\x1f", std::nullopt, std::string("7_a.eml"), {},
         "{\n"
         "  \"id\": \"7\",\n"
         "  \"subject\": \"a\\b\\f\\n\\r\\u001f\",\n"
         "  \"pdf\": null,\n"
         "  \"eml\": \"7_a.eml\",\n"
         "  \"attachments\": []\n"
         "}"},
    };
    for (const auto& r : rows) {
        const auto meta = gateway::build_meta(r.uid, r.subject, r.pdf, r.eml, r.attachments);
        EXPECT_EQ(gateway::render_meta(meta), r.expected) << r.uid;
    }
}

// Each test gets a fresh TempDir, and SetUp points the configured folders into it, so the data,
// download, output and input folders all resolve below dir.path().
class GatewayFiles : public ::testing::Test {
protected:
    void SetUp() override { gateway_test::use_folders_in(dir.path()); }
    // make_file sets an exact mode and backdates the file, so the copy tests can detect a copy
    // that lost the mode or got a fresh time.
    fs::path make_file(const fs::path& p, const std::string& content, fs::perms mode) {
        halvorin::write_file(p, content);
        fs::permissions(p, mode);
        // A backdate of 400 days makes any reset modification or access time differ by far more
        // than clock noise.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        return p;
    }
    TempDir dir;
};

TEST_F(GatewayFiles, WriteFileCreatesFoldersAndReplacesByteForByte) {
    const fs::path target = dir.path() / "a" / "b" / "raw.eml";
    // The explicit length 10 keeps the embedded NUL and the bytes after it, which the pointer-only
    // constructor would drop. CRLF and a 0xff byte check that nothing is translated.
    const std::string first("one\r\n\0two\xff", 10);
    halvorin::write_file(target, first);
    EXPECT_EQ(halvorin::read_file(target), first);
    // A shorter second write must leave exactly "x", so the old tail may not survive.
    halvorin::write_file(target, "x");
    EXPECT_EQ(halvorin::read_file(target), "x");
}

TEST_F(GatewayFiles, WriteFileFailsWhenTheFolderCannotExist) {
    halvorin::write_file(dir.path() / "plainfile", "x");
    // The folder "plainfile" cannot be created because a regular file holds its name, so the write
    // must throw rather than fail silently.
    EXPECT_THROW(halvorin::write_file(dir.path() / "plainfile" / "inner.eml", "y"), halvorin::FileError);
}

TEST_F(GatewayFiles, EnsureDirectoriesCreatesAllFourAndRefusesAnEmptySetting) {
    // A three-level OUTPUT_DIR checks that missing parent folders are created too.
    config::set(Key::OUTPUT_DIR, (dir.path() / "deep" / "er" / "out").string());
    gateway::ensure_directories();
    for (const char* sub : {"data", "download", "deep/er/out", "input"})
        EXPECT_TRUE(fs::is_directory(dir.path() / sub)) << sub;
    gateway::ensure_directories();  // existing folders are fine

    // An empty INPUT_DIR must throw instead of falling back to some default folder.
    config::set(Key::INPUT_DIR, std::string());
    EXPECT_THROW(gateway::ensure_directories(), halvorin::FileError);
    config::set(Key::INPUT_DIR, (dir.path() / "data" / "x").string());
    // With a regular file at the INPUT_DIR path, the folder cannot exist, which is the second way
    // ensure_directories must fail.
    halvorin::write_file(dir.path() / "data" / "x", "a file in the way");
    EXPECT_THROW(gateway::ensure_directories(), halvorin::FileError);
}

TEST_F(GatewayFiles, CopyIsSkippedWhenSwitchedOff) {
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, false);
    const auto src = make_file(dir.path() / "output" / "1_a.eml", "x", fs::perms::owner_read);
    EXPECT_TRUE(gateway::copy_to_input_if_enabled({src}).empty());
    // ensure_directories is never called in this test, so a missing input folder proves the
    // switched-off path created nothing.
    EXPECT_FALSE(fs::exists(dir.path() / "input"));
}

TEST_F(GatewayFiles, CopyKeepsTimesAndModeAndSkipsMissingPaths) {
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    const auto a = make_file(dir.path() / "output" / "1_a.eml", "raw",
                             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto b = make_file(dir.path() / "output" / "1_a_Anlage1.pdf", "pdf", fs::perms::owner_all);
    // A file already at the copy's target must be overwritten by the source's content.
    halvorin::write_file(dir.path() / "input" / "1_a.eml", "older file, replaced");

    // The empty path and the missing file are skipped without throwing and leave no entry, so the
    // result holds only the two real copies in source order.
    const auto copies = gateway::copy_to_input_if_enabled(
        {a, fs::path(), dir.path() / "output" / "missing.pdf", b});
    ASSERT_EQ(copies, (std::vector<fs::path>{dir.path() / "input" / "1_a.eml",
                                             dir.path() / "input" / "1_a_Anlage1.pdf"}));
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path& source = i == 0 ? a : b;
        EXPECT_EQ(halvorin::read_file(copies[i]), halvorin::read_file(source));
        EXPECT_EQ(fs::status(copies[i]).permissions(), fs::status(source).permissions());
        // POSIX stat is used for the access time, which std::filesystem does not expose. Only
        // whole seconds are compared.
        struct stat s {}, t {};
        ASSERT_EQ(::stat(source.c_str(), &s), 0);
        ASSERT_EQ(::stat(copies[i].c_str(), &t), 0);
        EXPECT_EQ(t.st_mtim.tv_sec, s.st_mtim.tv_sec);
        EXPECT_EQ(t.st_atim.tv_sec, s.st_atim.tv_sec);
    }
}

TEST_F(GatewayFiles, CopyOntoItselfFailsAndLeavesTheFile) {
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    // With INPUT_DIR equal to the output folder, each source is copied onto itself.
    config::set(Key::INPUT_DIR, (dir.path() / "output").string());
    const auto a = make_file(dir.path() / "output" / "1_a.eml", "keep me", fs::perms::owner_all);
    EXPECT_THROW(gateway::copy_to_input_if_enabled({a}), halvorin::FileError);
    // The content must survive, so the failure must come before the target is opened for writing.
    EXPECT_EQ(halvorin::read_file(a), "keep me");
}

// The rows show the delay. There is none after the first failure, then 5 seconds doubling per
// failure: failures 4 gives 5·2² = 20. The cap is the poll interval but at least 60: interval 10
// at failure 7 gives 160, capped to 60, and interval 300 caps at 300. A refused login waits at
// least 900 even at failure 1, but never more than a larger cap (3600).
TEST(GatewayWait, ReconnectAttemptsBackOffUpToThePollInterval) {
    struct Row { int failures; std::int64_t poll_interval; bool refused; std::int64_t expected; };
    const Row rows[] = {
        {1, 60, false, 0},  {2, 60, false, 5},   {3, 60, false, 10},   {4, 60, false, 20},
        {5, 60, false, 40}, {6, 60, false, 60},  {40, 60, false, 60},
        // A short interval still allows a minute between attempts; a long one caps later.
        {7, 10, false, 60}, {8, 300, false, 300}, {9, 300, false, 300},
        // A refused login waits at least a quarter of an hour, also the first time.
        {1, 60, true, 900}, {2, 60, true, 900},  {12, 3600, true, 3600},
    };
    for (const auto& r : rows)
        EXPECT_EQ(gateway::retry_delay(r.failures, r.poll_interval, r.refused), r.expected)
            << r.failures << " " << r.poll_interval << " " << r.refused;
}

TEST(GatewayWait, EndsSoonAfterAStop) {
    enum class Stop { before_the_wait, from_another_thread, by_interrupt };
    // Each way of stopping must end a 3600-second wait within 10 seconds. Either keep_running is
    // already false, or another thread stops it after 200 ms through stop_processing or by
    // cancelling the interrupt cancellable.
    for (const Stop how : {Stop::before_the_wait, Stop::from_another_thread, Stop::by_interrupt}) {
        SCOPED_TRACE(static_cast<int>(how));
        gateway::keep_running = how != Stop::before_the_wait;
        std::thread stopper([how] {
            if (how == Stop::before_the_wait) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (how == Stop::by_interrupt) g_cancellable_cancel(gateway::interrupt_cancellable());
            else gateway::stop_processing();
        });
        const auto start = std::chrono::steady_clock::now();
        gateway::wait_with_stop_check(3600);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // Both resets are needed, because a cancellable left cancelled or keep_running left false
        // would end the next round's wait at once and hide a failure.
        g_cancellable_reset(gateway::interrupt_cancellable());
        gateway::keep_running = true;
    }
}

}  // namespace
