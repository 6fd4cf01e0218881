// Shapes that real mail programs send and that a MIME library easily reads
// wrong: split encoded words, damaged header blocks, duplicate headers, files
// outside the attachment search. Each row is checked through parse_email and
// through `mail-gateway --parse`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "mime/encoded_words.h"
#include "mime/structure_repair.h"
#include "processor_fixture.h"
#include "common/files.h"

namespace fs = std::filesystem;

namespace {

// One row of the shared table: a raw message, and the subject, sender, body and stored files that
// both parse_text and `mail-gateway --parse` must produce from it.
struct MailCase {
    // Passed to SCOPED_TRACE, so every failed expectation names the row it came from.
    const char* what;
    std::string message;
    // Expected decoded texts. Rows whose message has no Subject header expect "ohne_betreff", rows
    // without From expect an empty sender, and a message that is only a file expects an empty
    // body.
    std::string subject, from, body;
    // Names are relative to the download folder, and an empty list means the row expects no stored
    // file at all.
    std::vector<std::pair<std::string, std::string>> stored;  // file name and bytes, in list order
};

// Wraps ready-made parts in a multipart/mixed message with subject "s" and boundary "b", then
// appends the closing delimiter, so each part string must itself start with "--b\r\n" and end with
// a line end.
std::string mixed(const std::string& parts) {
    return "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts + "--b--\r\n";
}

// Builds one base64 PDF part for boundary "b", whose stored bytes the rows expect as "%PDF-1.4\n".
// The disposition defaults to attachment; the alternative row passes "inline" to show that an
// inline file is still stored.
std::string pdf_part(const std::string& name, const std::string& disposition = "attachment") {
    return "--b\r\nContent-Type: application/pdf; name=\"" + name + "\"\r\nContent-Disposition: " + disposition +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
}

// The rows live in a function-local static built on the first call, so both tests below walk
// exactly the same messages in the same order.
const std::vector<MailCase>& cases() {
    // Rows with split encoded words expect the pieces joined without the white space between them,
    // and rows with damaged header blocks or delimiters expect the text and files to be recovered.
    // The "NUL is text" row passes an explicit length of 48 because the embedded NUL would
    // otherwise end the literal.
    static const std::vector<MailCase> rows = {
        {"padded base64 word followed by one of the same charset",
         "Subject: =?UTF-8?B?R3LDvA==?=\r\n =?UTF-8?B?w59lIGF1cyBLw7Zsbg==?=\r\n\r\nx", "Grüße aus Köln", "", "x", {}},
        {"split words in the From name",
         "From: =?UTF-8?B?SsO2cmc=?= =?UTF-8?B?IE3DvGxsZXI=?= <j@example.org>\r\n\r\nx", "ohne_betreff",
         "Jörg Müller <j@example.org>", "x", {}},
        {"split words in a file name",
         mixed("--b\r\nContent-Type: text/plain\r\n\r\nAnbei\r\n" +
               pdf_part("=?UTF-8?B?UHLDvGY=?= =?UTF-8?B?YmVyaWNodCBNw6Ryei5wZGY=?=")),
         "s", "", "Anbei", {{"Prüfbericht März_1.pdf", "%PDF-1.4\n"}}},
        {"a character split across two words",
         "Subject: =?UTF-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?= =?iso-8859-1?Q?_K=F6ln?=\r\n\r\nx", "Grüße Köln", "",
         "x", {}},
        {"raw 8-bit byte inside an encoded word",
         "Subject: =?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=\r\n\r\nx", "Die Hasen und die Frösche", "", "x", {}},
        {"enclosed message without a header ends with its part",
         "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: message/delivery-status; name=\"status.txt\"\r\n\r\nNicht zustellbar.\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"rest.bin\"\r\n\r\nREST\r\n--b--\r\n",
         "s", "", "Nicht zustellbar.",
         {{"status_1.txt", "\r\nNicht zustellbar."}, {"rest_2.bin", "REST"}}},
        {"two Content-Type headers: the first counts",
         "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\nContent-Type: text/plain\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo Welt\r\n" + pdf_part("r.pdf") + "--b--\r\n",
         "s", "", "Hallo Welt", {{"r_1.pdf", "%PDF-1.4\n"}}},
        {"closing delimiter without a line end",
         "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "Text\r\n--b\r\nContent-Type: text/plain; name=\"t.txt\"\r\nContent-Disposition: attachment\r\n\r\n"
         "line1\r\nline2\r\n--b--",
         "s", "", "Text", {{"t_1.txt", "line1\r\nline2"}}},
        {"part without a blank line after its headers",
         mixed("--b\r\nContent-Type: text/plain\r\n\r\nAnbei\r\n--b\r\nContent-Disposition: attachment; "
               "filename=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64\r\nJVBERi0xLjQK\r\n"),
         "s", "", "Anbei", {{"scan_1.pdf", "%PDF-1.4\n"}}},
        {"message headers running into the text",
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nHallo Welt\r\nzweite Zeile\r\n",
         "ohne_betreff", "", "Hallo Welt\r\nzweite Zeile\r\n", {}},
        {"enclosed message whose content does not start with a header",
         mixed("--b\r\nContent-Type: message/rfc822\r\n\r\nErste Zeile\r\nZweite Zeile\r\n"), "s", "",
         "Erste Zeile\r\nZweite Zeile", {}},
        {"NUL is text", std::string("Content-Type: text/plain; charset=utf-8\r\n\r\na\0b\r\n", 48), "ohne_betreff", "",
         std::string("a\0b\r\n", 5), {}},
        {"a stray line between header lines is damage",
         "Subject: s\r\nkaputte Zeile\r\nFrom: a@example.org\r\n\r\nText", "s", "a@example.org", "Text", {}},
        {"information separators are not white space",
         mixed("--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: i\r\n\r\n\x1C" "Text\x1F\u3000\u2029\r\n"), "s",
         "", "\x1CText\x1F", {}},
        {"file inside an alternative",
         "Subject: s\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\n"
         "Siehe Rechnung\r\n--a\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<p>Siehe</p>\r\n" + pdf_part("Rechnung.pdf", "inline") +
         "--b\r\nContent-Type: text/html\r\n\r\n<p>Danke</p>\r\n--b--\r\n--a--\r\n",
         "s", "", "Siehe Rechnung", {{"Rechnung_1.pdf", "%PDF-1.4\n"}}},
        {"the message's only part is a file",
         "Subject: Scan\r\nContent-Type: application/pdf; name=scan.pdf\r\nContent-Disposition: attachment\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n",
         "Scan", "", "", {{"scan_1.pdf", "%PDF-1.4\n"}}},
        {"file one multipart deeper and inside a forwarded message",
         mixed("--b\r\nContent-Type: text/plain\r\n\r\nAnbei\r\n--b\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n\r\n"
               "--c\r\nContent-Type: application/pdf; name=\"tief.pdf\"\r\n\r\nT\r\n--c--\r\n"
               "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: alt\r\nContent-Type: multipart/mixed; boundary=\"d\"\r\n\r\n"
               "--d\r\nContent-Type: text/plain\r\n\r\nalt\r\n--d\r\nContent-Type: application/pdf; name=\"innen.pdf\"\r\n\r\nI\r\n--d--\r\n"),
         "s", "", "Anbei", {{"tief_3.pdf", "T"}, {"innen_4.pdf", "I"}}},
        {"an HTML body's images and a named body stay out, an attached image does not",
         "Subject: s\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
         "Content-Type: text/plain; name=\"body.txt\"\r\n\r\nText\r\n--a\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
         "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:l>\r\n--r\r\nContent-Type: image/png; name=\"logo.png\"\r\n\r\nL\r\n"
         "--r\r\nContent-Type: image/png; name=\"foto.png\"\r\nContent-Disposition: attachment\r\n\r\nF\r\n--r--\r\n--a--\r\n",
         "s", "", "Text", {{"foto_1.png", "F"}}},
        {"8-bit text without a charset is UTF-8", "Content-Type: text/plain\r\n\r\nGr\xC3\xBC\xC3\x9F" "e \xFF",
         "ohne_betreff", "", "Grüße \uFFFD", {}},
    };
    // Returns a reference to the static, which stays valid for the rest of the program.
    return rows;
}

}  // namespace

// Runs each row through parse_text in this process and compares the record field by field.
TEST_F(ParserTest, RealWorldShapesKeepTextAndFiles) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        const auto data = parse_text(c.message);
        EXPECT_EQ(data.subject, c.subject);
        EXPECT_EQ(data.from, c.from);
        EXPECT_EQ(data.body, c.body);
        std::vector<std::string> expected;
        // Expected paths are built the same way the record holds them: the fixture's download
        // folder joined with the file name, as a UTF-8 string.
        for (const auto& [name, bytes] : c.stored) expected.push_back(halvorin::path_to_utf8(download_dir() / name));
        EXPECT_EQ(data.attachments, expected);
        // Bounded by both sizes, so a wrong count, already reported by the check above, only skips
        // byte checks instead of reading past the end of either list.
        for (std::size_t i = 0; i < c.stored.size() && i < data.attachments.size(); ++i) {
            EXPECT_EQ(file_bytes(data.attachments[i]), c.stored[i].second) << c.stored[i].first;
        }
        // Clears the folder between rows, so each row starts empty and a file left by an earlier
        // row cannot pass a later row's byte check.
        fs::remove_all(download_dir());
    }
}

// Runs the same rows through the program's --parse command, with a settings file that points
// DOWNLOAD_DIR at a folder under the fixture's app folder.
TEST_F(ParserTest, ParseCommandGivesTheSameRecordForRealWorldShapes) {
    const auto downloads = app_.path() / "downloads";
    const auto config_file = app_.path() / "config.json";
    write_file(config_file, nlohmann::json{{"DOWNLOAD_DIR", halvorin::path_to_utf8(downloads)}}.dump());
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        // The row's message goes into a file named cli.eml, and that file's path is handed to the
        // command.
        const auto file = write_message(c.message, "cli.eml");
        const ProgramRun run = run_gateway({"--parse", halvorin::path_to_utf8(file)}, config_file);
        // ASSERT ends the test at the first failed run, because its output would not be JSON and
        // the parse below would throw.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // Plain json here, because key order is checked once in the CLI test and these rows only
        // compare values.
        const auto json = nlohmann::json::parse(run.out);
        EXPECT_EQ(json["subject"], c.subject);
        EXPECT_EQ(json["from"], c.from);
        EXPECT_EQ(json["body"], c.body);
        auto expected = nlohmann::json::array();
        // Each expected file is checked for its bytes while the expected path list is built, in
        // the order the record must list them.
        for (const auto& [name, bytes] : c.stored) {
            expected.push_back(halvorin::path_to_utf8(downloads / name));
            EXPECT_EQ(file_bytes(downloads / name), bytes) << name;
        }
        EXPECT_EQ(json["attachments"], expected);
        // Removes the downloads between rows, for the same reason as in the in-process test.
        fs::remove_all(downloads);
    }
}

// Checks encoded_words::decode on whole header texts. Words separated only by white space are
// joined, and white space next to plain text is kept. A word with a language suffix or missing
// padding still decodes, and an unknown charset is read as UTF-8. Anything that is not a complete
// word, such as an unknown encoding letter or a blank inside, stays as written.
TEST(EncodedWords, DecodeWordsOnTheirOwnAndJoinOneCharset) {
    const struct {
        std::string input, expected;
    } cases[] = {
        {"plain text", "plain text"},
        {"=?utf-8?b?R3LDvA==?==?utf-8?b?w58=?=", "Grüß"},                   // no space between words
        {"a =?utf-8?q?b?= c", "a b c"},                                      // space next to text stays
        {"=?utf-8?q?x?=\t =?utf-8?q?y?=", "xy"},
        {"=?UTF-8*de?Q?Stra=C3=9Fe?=", "Straße"},                            // language suffix
        {"=?utf-8?q?M=C3=A4rz?=.xlsx", "März.xlsx"},
        {"=?utf-8?x?abc?= =?utf-8?q?no end", "=?utf-8?x?abc?= =?utf-8?q?no end"},  // not words
        {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},                             // blank inside
        {"=?x-unbekannt?q?sch=C3=B6n?=", "schön"},                           // unknown charset: UTF-8
        {"=?utf-8?q?=FF?= \xFF", "\uFFFD \uFFFD"},
        {"=?utf-8?b?w6Q?=", "ä"},                                            // padding missing
        {"=?utf-8?q?a=3?=", "a=3"},                                          // cut escape kept
        {"=?=?utf-8?q?ok?=", "=?ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(encoded_words::decode(c.input), c.expected);
    }
}

// Checks structure_repair::repair, which returns nullopt when the text needs no change and a
// mended copy otherwise. From the rows: a non-header line right after headers gets a blank line
// before it; a stray line and its continuation between header lines are dropped; a second
// Content-Type is removed together with its folded line.
TEST(StructureRepair, MendsOnlyWhatGMimeReadsWrongly) {
    const struct {
        std::string input;
        std::optional<std::string> expected;  // nullopt: nothing to mend, no copy
    } cases[] = {
        {"Subject: s\r\n\r\nText\r\n", std::nullopt},
        {"Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", std::nullopt},
        {"Subject: s\nText: ohne Leerzeile", std::nullopt},  // a header line, not a body line
        {"Subject: s\r\nHallo Welt\r\n", "Subject: s\r\n\r\nHallo Welt\r\n"},
        {"Subject: s\nkaputt\n zweite\nFrom: a\n\nx", "Subject: s\nFrom: a\n\nx"},
        {"Content-Type: text/plain\r\nContent-Type: text/html;\r\n charset=x\r\nX: y\r\n\r\n",
         "Content-Type: text/plain\r\nX: y\r\n\r\n"},
        // a delimiter ends a header block; the closing one gets its line end
        {"Content-Type: multipart/mixed; boundary=\"b c\"\n\n--b c\nX-A: 1\n--b c--",
         "Content-Type: multipart/mixed; boundary=\"b c\"\n\n--b c\nX-A: 1\n\n--b c--\n"},
        // inside an enclosed message, and in a digest whose parts default to messages
        {"Content-Type: multipart/digest; boundary=d\n\n--d\n\nerste Zeile\n--d--\n",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\n\nerste Zeile\n--d--\n"},
        // a boundary only counts inside its multipart
        {"Content-Type: text/plain\n\n--b\nkein Kopf\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // After the table, repair runs with a budget of 2: only the first subpart "eins" survives,
        // everything from the next delimiter up to "--b--" is dropped, and the epilogue stays.
        EXPECT_EQ(structure_repair::repair(c.input), c.expected);
    }
    // Beyond the budget of parts, the rest of each open multipart is dropped
    // up to its closing delimiter.
    EXPECT_EQ(structure_repair::repair("Content-Type: multipart/mixed; boundary=b\n\n--b\n\neins\n--b\n\nzwei\n"
                                       "--b\n\ndrei\n--b--\nEpilog\n",
                                       2),
              "Content-Type: multipart/mixed; boundary=b\n\n--b\n\neins\n--b--\nEpilog\n");
}
