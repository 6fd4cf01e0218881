#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "support_tmpdir.h"
#include "common/util.h"

using namespace halvorin;
namespace fs = std::filesystem;

TEST(Trace, NamesKindMessagePlaceAndCauses) {
    try {
        try {
            throw FileError("Datei fehlt");
        } catch (...) {
            throw ConfigError("Konfiguration kaputt", std::current_exception());
        }
    } catch (const std::exception& e) {
        const std::string trace = render_trace(e);
        EXPECT_NE(trace.find("ConfigError: Konfiguration kaputt (test_util.cpp:"), std::string::npos) << trace;
        EXPECT_NE(trace.find("\nUrsache: FileError: Datei fehlt (test_util.cpp:"), std::string::npos) << trace;
    }
}

TEST(Utf8, EachInvalidByteBecomesOneReplacementCharacter) {
    EXPECT_EQ(make_valid_utf8("a\xE4\xF6" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(make_valid_utf8("Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(utf8_prefix("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(trim_unicode("\xC2\xA0 x y\n\xC2\xA0"), "x y");
    // the White_Space property: NEL and the wide spaces go, the information
    // separators U+001C to U+001F stay
    EXPECT_EQ(trim_unicode("\v\xC2\x85\u3000\u2009x\u205F\u2029"), "x");
    EXPECT_EQ(trim_unicode("\v\x1f x \x1c\t"), "\x1f x \x1c");
    EXPECT_EQ(make_valid_utf8(std::string("a\0\xFF", 3)), std::string("a\0\xEF\xBF\xBD", 5));
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "f.json";
    atomic_write_file(target, "eins");
    atomic_write_file(target, "zwei");
    EXPECT_EQ(read_file(target), "zwei");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedWriteKeepsPreviousFile) {
    TempDir dir;
    const fs::path target = dir.path() / "f.json";
    atomic_write_file(target, "alt");
    {
        // A file-size limit makes the write really fail, also for root.
        FileSizeLimit limit(8);
        EXPECT_THROW(atomic_write_file(target, std::string(100, 'x')), FileError);
    }
    EXPECT_EQ(read_file(target), "alt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
