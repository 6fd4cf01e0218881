// Tables for the single rules: header text, the sender line, charsets,
// file name cleaning and the stored names.
#include <gtest/gtest.h>
#include <glib.h>

#include "mime/charset.h"
#include "processor_fixture.h"
#include "common/files.h"
#include "common/text.h"

namespace {

// A header or name, and the single text the rule under test must turn it into.
struct TextCase {
    std::string input;
    std::string expected;
};

}  // namespace

// Absent, empty or blank subjects give "ohne_betreff", and encoded words join across the white
// space between them. Raw bytes are read as UTF-8, with U+FFFD in place of invalid ones. A fold
// drops only the line break, so "zwei\n Zeilen" gives "zwei Zeilen". The first Subject wins, and
// the header name matches in any letter case.
TEST_F(ParserTest, SubjectText) {
    const TextCase cases[] = {
        {"", "ohne_betreff"},
        {"Subject:\n", "ohne_betreff"},
        {"Subject:   \t \n", "ohne_betreff"},
        {"Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= \t =?iso-8859-1?q?_K=F6ln?=\n", "Grüße Köln"},
        {"Subject: Gr\xFC\xDF \xC3\xA4\xE2\x82\n", "Gr\uFFFD\uFFFD ä\uFFFD\uFFFD"},
        {"Subject: zwei\n Zeilen\n\tgefaltet\n", "zwei Zeilen\tgefaltet"},
        {"Subject: erster\nSubject: zweiter\n", "erster"},
        {"SUBJECT: =?utf-8?b?4oKsIDEw?=\n", "€ 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The extra "\nbody" ends the header block with a blank line, so even the empty input is a
        // message with an empty header.
        EXPECT_EQ(parse_text(c.input + "\nbody").subject, c.expected);
    }
}

// The sender keeps its display name without quotes and lists a group's members without the group
// name. An empty group, and any text that is no address, is kept as written, and only the first
// From header counts.
TEST_F(ParserTest, SenderLine) {
    const TextCase cases[] = {
        {"", ""},
        {"From: Undisclosed recipients:;\n", "Undisclosed recipients:;"},
        {"From: \"Doe, John\" <john@example.org>\n", "Doe, John <john@example.org>"},
        {"From: a@example.org, Bee <b@example.org>\n", "a@example.org, Bee <b@example.org>"},
        {"From: Team: a@example.org, \"B\" <b@example.org>;, c@example.org\n",
         "a@example.org, B <b@example.org>, c@example.org"},
        {"From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\n", "Jörg <j@example.org>"},
        {"From: kein Postfach\n", "kein Postfach"},
        {"From: first@example.org\nFrom: second@example.org\n", "first@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_text(c.input + "\nbody").from, c.expected);
    }
}

// Each input is a part's own header and body; "Subject: s\n" is put in front so the message header
// always holds at least one line.
TEST_F(ParserTest, BodyCharsets) {
    const TextCase cases[] = {
        // a part without charset is read as UTF-8, invalid bytes as U+FFFD
        {"Content-Type: text/plain\n\nsch\xC3\xB6n", "schön"},
        {"Content-Type: text/plain\n\nsch\xF6n\x01", "sch\uFFFDn\x01"},
        {"Content-Type: text/plain; charset=ISO-8859-1\n\nsch\xF6n", "schön"},
        {"Content-Type: text/plain; charset=\"latin1\"\n\nsch\xF6n", "schön"},
        {"Content-Type: text/plain; charset=windows-1252\n\n\x80 5", "€ 5"},
        {"Content-Type: text/plain; charset=utf-8\n\na\xFF" "b\xC3", "a\uFFFDb\uFFFD"},
        {"Content-Type: text/html; charset=iso-8859-15\n\n<p>\xA4</p>", "€"},
        // an unknown charset sends the body to the walk, which reads UTF-8 and trims
        {"Content-Type: text/plain; charset=x-unbekannt\n\n\n sch\xC3\xB6n\xA0\n", "sch\xC3\xB6n\uFFFD"},
        // the walk reads a part without charset as UTF-8
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
         "Content-Type: text/plain\n\n sch\xC3\xB6n\xC2\xA0\n--b--\n",
         "schön"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_text("Subject: s\n" + c.input).body, c.expected);
    }
}

// charset::to_utf8 gives nullopt for a name it does not know, including the empty name. Otherwise
// it converts, accepting aliases such as LATIN1 and utf8, and puts U+FFFD where bytes are invalid
// or a sequence is cut, as with the lone "\x82" in shift_jis.
TEST(CharsetConversion, ConvertsOrReportsUnknownNames) {
    struct Case {
        std::string bytes, charset;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"caf\xE9", "iso-8859-1", "café"},
        {"caf\xE9", "LATIN1", "café"},
        {"\x93x\x94", "cp1252", "“x”"},
        {"\x82\xA0", "shift_jis", "あ"},
        {"\x82", "shift_jis", "\uFFFD"},                  // cut inside a sequence
        {"a\x80\x81" "b", "utf-8", "a\uFFFD\uFFFDb"},
        {"a\x80" "b", "us-ascii", "a\uFFFDb"},
        {"\xFF\xFE" "a", "utf8", "\uFFFD\uFFFD" "a"},
        {"abc", "x-no-such-set", std::nullopt},
        {"abc", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset + ": " + c.bytes);
        EXPECT_EQ(charset::to_utf8(c.bytes, c.charset), c.expected);
    }
}

// Converters are reused between conversions: one that stopped inside a
// shifted or cut sequence must not colour the next text of that charset.
TEST(CharsetConversion, LaterConversionsStartClean) {
    const struct {
        std::string charset, first, first_expected;
    } cases[] = {
        {"iso-2022-jp", "\x1B$B$\"$", "\u3042\uFFFD"},  // stops in the double-byte set, cut
        {"iso-2022-jp", "\x1B$B$\"", "\u3042"},          // never shifts back
        {"shift_jis", "\x82", "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset + ": " + c.first);
        // Three rounds, so the converter left by a cut or shifted first text is met again, and
        // every "abc" after it must still come out unchanged.
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(charset::to_utf8(c.first, c.charset), c.first_expected);
            EXPECT_EQ(charset::to_utf8("abc", c.charset), "abc");
        }
    }
}

// Valid UTF-8 passes unchanged and everything else is repaired exactly as
// GLib repairs it, at any position relative to the eight-byte ASCII skipping.
TEST(CharsetConversion, Utf8AgreesWithGlibOnEdgeSequences) {
    // Each sequence is embedded in ASCII runs below. The last two entries hold a NUL alone and a
    // NUL after a valid character, built with explicit lengths.
    const std::string sequences[] = {
        "\xC3\xA4",          "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // valid
        "\xC0\xAF",          "\xC1\xBF",          "\xE0\x80\xAF",      "\xF0\x80\x80\xAF",  // overlong
        "\xED\xA0\x80",      "\xED\xBF\xBF",      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",  // surrogate, too big
        "\xC3",              "\xE2\x82",          "\xF0\x9F\x98",      "\x80",               // cut, stray
        "\xC3\x28",          "\xFE",              std::string(1, '\0'),  std::string("\xC3\xA4\0x", 4),
    };
    // GLib's own check, with NUL taken as the valid character it is.
    auto glib_valid = [](const std::string& s) {
        // g_utf8_validate_len treats NUL as the end of valid text, so this loop restarts after
        // every NUL and counts as invalid only a stop at a non-NUL byte.
        const char* p = s.data();
        const char* const end = p + s.size();
        while (p < end) {
            const char* stop = nullptr;
            if (g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop)) return true;
            if (*stop != '\0') return false;
            p = stop + 1;
        }
        return true;
    };
    for (const auto& seq : sequences) {
        // The before lengths put the sequence at offsets 0, 3, 7, 8 and 13, so it starts on,
        // inside and just before an eight-byte boundary. The after lengths add nothing, one byte,
        // or more than eight trailing bytes.
        for (const std::size_t before : {0u, 3u, 7u, 8u, 13u}) {
            for (const std::size_t after : {0u, 1u, 9u}) {
                const std::string bytes = std::string(before, 'a') + seq + std::string(after, 'z');
                SCOPED_TRACE(testing::PrintToString(bytes));
                EXPECT_EQ(halvorin::is_valid_utf8(bytes), glib_valid(bytes));
                // Both the copying and the owning form of the conversion must match
                // halvorin::make_valid_utf8, and "UTF8" must be read as the same charset as
                // "utf-8".
                EXPECT_EQ(charset::to_utf8(bytes, "utf-8"), halvorin::make_valid_utf8(bytes));
                EXPECT_EQ(charset::to_utf8_owned(std::string(bytes), "UTF8"), halvorin::make_valid_utf8(bytes));
            }
        }
    }
}

// Everything up to the last slash, backslash or drive colon is removed. Characters such as é, €,
// Japanese letters, the signs <>:"|?* and NUL become "_", while ÄÖÜäöüß stay. Runs of "_" shrink
// to one, and space, dot and "_" are trimmed from both ends. The result is cut to 120 characters
// after the trim, so 119 "a" plus " b" keeps its trailing space. An empty result gives "anhang".
TEST(CleanFilename, KeepsTheAllowedCharacters) {
    const TextCase cases[] = {
        {"", "anhang"},
        {"Rechnung 2024.pdf", "Rechnung 2024.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\bericht.docx", "bericht.docx"},
        {"D:bild.png", "bild.png"},
        {"Übergrößenträger ÄÖÜß.txt", "Übergrößenträger ÄÖÜß.txt"},
        {"café résumé.txt", "caf_ r_sum_.txt"},
        {"a<>:\"|?*b.txt", "a_b.txt"},
        {"a___b__.txt", "a_b_.txt"},
        {"€€€", "anhang"},
        {" ._ name ._ ", "name"},
        {".pdf", "pdf"},
        {"日本語.txt", "txt"},
        {"dir/", "anhang"},
        {std::string(130, 'a') + ".pdf", std::string(120, 'a')},
        {std::string(119, 'a') + " b", std::string(119, 'a') + " "},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(message_parser::attachment_file_name(c.input), c.expected);
    }
}

// Each cleaned name gets a running number in part order, inserted before the last dot or appended
// when no dot is left. "archive.tar.gz" becomes "archive.tar_2.gz", and ".htaccess", trimmed to
// "htaccess", becomes "htaccess_4". The 120-character cut comes first, so 118 "n" plus ".pdf"
// keeps only ".p" as its extension.
TEST_F(ParserTest, StoredNamesSplitTheCleanedName) {
    const TextCase cases[] = {
        {"report.pdf", "report_1.pdf"},
        {"archive.tar.gz", "archive.tar_2.gz"},
        {"README", "README_3"},
        {".htaccess", "htaccess_4"},
        {"€€€.€€", "anhang_5"},
        {"  spaced name .txt  ", "spaced name _6.txt"},
        {std::string(118, 'n') + ".pdf", std::string(118, 'n') + "_7.p"},  // cut before the split
        {"=?utf-8?q?M=C3=A4rz?=.xlsx", "März_8.xlsx"},
    };
    // One multipart message with an attachment part per row, each holding "x", so the running
    // number equals the row's position.
    std::string message = "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (const auto& c : cases) {
        message += "--b\nContent-Type: application/octet-stream\n"
                   "Content-Disposition: attachment; filename=\"" + c.input + "\"\n\nx\n";
    }
    message += "--b--\n";
    // With 17 as the second argument, every stored name starts with "17_", as the paths below
    // expect.
    const auto data = parse_text(message, 17);
    // ASSERT so the loop below never indexes past the stored list.
    ASSERT_EQ(data.attachments.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(data.attachments[i], halvorin::path_to_utf8(download_dir() / ("17_" + cases[i].expected)))
            << cases[i].input;
    }
}
