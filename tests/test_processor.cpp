// parse_email on whole messages: which text becomes the body, which parts
// become files, how they are named and what they hold, and how failures and
// hostile input end.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <iterator>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/gobj.h"
#include "processor_fixture.h"
#include "common/files.h"
#include "mime/mime_rules.h"
#include "mime/smime.h"
#include "support_log_capture.h"

namespace fs = std::filesystem;

namespace {

struct Shape {
    const char* fixture;
    const char* subject;
    const char* from;
    const char* body;
    std::vector<std::string> stored;  // file names in DOWNLOAD_DIR, in list order
};

const Shape kShapes[] = {
    {"alternative.eml", "Grüße aus Köln", "Doe, John <john@example.org>", "\nHallo Welt €\n ", {}},
    {"html_only.eml", "Newsletter", "a@example.org, B, Bee <b@example.org>", "Grüße & mehr\n\n", {}},
    // alternative (plain, related (html, image)), a nameless part, three named files
    {"mixed_files.eml", "Rechnung", "sender@example.org", "Siehe Anhang.",
     {"Rechnung März__2.pdf", "notiz_3.txt", "notiz_4.txt"}},
    {"related_start.eml", "Related", "a@example.org", "Root€", {"first_1.gif", "third_2.png"}},
    // the content part takes number 1 and is skipped: it has no name; the
    // file inside the content part follows the listed ones
    {"signed.eml", "Signiert", "a@example.org", "Signierter Text", {"smime_2.p7s", "inner_3.zip"}},
    {"forwarded.eml", "Weiterleitung", "a@example.org", "Siehe unten", {"Original ü_1.eml"}},
    // only enclosed messages: the walk reads them, joined and trimmed
    {"only_enclosed.eml", "Nur Anlage", "a@example.org", "Innen ä  \nGlobal text", {"global_2.eml"}},
    {"digest.eml", "Digest", "", "Erster\nZweiter", {"zwei_2.eml"}},
    {"invalid_type.eml", "ohne_betreff", "", "Ungültiger Typ\n", {}},
    {"unknown_charset.eml", "Zeichensatz", "", "Größe \nzweite Zeile", {}},
    // a body without charset parameter is read as UTF-8
    {"raw8bit.eml", "Gr\uFFFD\uFFFDe ä", "Undisclosed recipients:;", "Preis: 5€\n", {}},
    // the message's only part is a file
    {"attachment_only.eml", "Nur Datei", "", "", {"a_1.txt"}},
    // declared multipart without a boundary: the walk finds the named part
    {"no_boundary.eml", "Ohne Grenze", "", "", {"kaputt_1.bin"}},
};

}  // namespace

TEST_F(ParserTest, MessageShapesGiveBodyAndStoredFiles) {
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.fixture);
        const auto data = message_parser::parse_email(fixture(shape.fixture));
        EXPECT_EQ(data.subject, shape.subject);
        EXPECT_EQ(data.from, shape.from);
        EXPECT_EQ(data.body, shape.body);
        std::vector<std::string> expected;
        for (const auto& name : shape.stored) expected.push_back(halvorin::path_to_utf8(download_dir() / name));
        EXPECT_EQ(data.attachments, expected);
        for (const auto& path : data.attachments) EXPECT_TRUE(fs::is_regular_file(path)) << path;
    }
}

TEST_F(ParserTest, StoredFilesHoldTheDecodedBytes) {
    const auto data = message_parser::parse_email(fixture("mixed_files.eml"), 4711);
    ASSERT_EQ(data.attachments.size(), 3u);
    EXPECT_EQ(data.attachments[0], halvorin::path_to_utf8(download_dir() / "4711_Rechnung März__2.pdf"));
    EXPECT_EQ(file_bytes(data.attachments[0]), "%PDF-1.4\n");                 // base64
    EXPECT_EQ(file_bytes(data.attachments[1]), "Notiz \xC3\xBC");             // quoted-printable
    EXPECT_EQ(file_bytes(data.attachments[2]), "zweite");                     // no encoding
}

TEST_F(ParserTest, EnclosedMessagesAreStoredWrittenOutAgain) {
    auto data = message_parser::parse_email(fixture("forwarded.eml"));
    ASSERT_EQ(data.attachments.size(), 1u);
    EXPECT_EQ(file_bytes(data.attachments[0]),
              "From: b@example.org\r\nSubject: Original\r\nContent-Type: text/plain\r\n\r\nInnen");
    // a base64 message/global part is decoded and parsed as a message
    data = message_parser::parse_email(fixture("only_enclosed.eml"));
    ASSERT_EQ(data.attachments.size(), 1u);
    EXPECT_EQ(file_bytes(data.attachments[0]),
              "Subject: Global\r\nContent-Type: text/plain\r\n\r\nGlobal text\r\n");
}

// A container part named like a file has no bytes of its own to store.
const char* const kNamedContainer =
    "Subject: x\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nText\n"
    "--o\nContent-Type: multipart/mixed; boundary=i\nContent-Disposition: attachment; filename=bundle.zip\n\n"
    "--i\nContent-Type: text/plain\n\ninnen\n--i--\n--o--\n";

TEST_F(ParserTest, ContainerWithoutContentGivesEmptyFile) {
    // An older file of that name keeps none of its bytes.
    const std::optional<std::string> older[] = {std::nullopt, "old archive"};
    for (const auto& old : older) {
        SCOPED_TRACE(old.value_or("no older file"));
        if (old) write_file(download_dir() / "bundle_1.zip", *old);
        const auto data = parse_text(kNamedContainer);
        EXPECT_EQ(data.body, "Text");
        ASSERT_EQ(data.attachments.size(), 1u);
        EXPECT_EQ(data.attachments[0], halvorin::path_to_utf8(download_dir() / "bundle_1.zip"));
        EXPECT_EQ(file_bytes(data.attachments[0]), "");
    }
}

TEST_F(ParserTest, ParsingAgainReplacesStoredFiles) {
    const auto target = download_dir() / "first_1.gif";
    write_file(target, "old content that is longer");
    message_parser::parse_email(fixture("related_start.eml"));
    EXPECT_EQ(file_bytes(target), "GIF89a");
}

TEST_F(ParserTest, DownloadDirIsCreatedWithoutAttachments) {
    ASSERT_FALSE(fs::exists(download_dir()));
    const auto data = message_parser::parse_email(fixture("alternative.eml"));
    EXPECT_TRUE(data.attachments.empty());
    EXPECT_TRUE(fs::is_directory(download_dir()));
}

TEST_F(ParserTest, FailuresAreRaisedWithTheUnderlyingText) {
    try {
        message_parser::parse_email(app_.path() / "missing.eml");
        FAIL() << "no error";
    } catch (const halvorin::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    // a file where the download folder should be
    write_file(download_dir(), "x");
    EXPECT_THROW(message_parser::parse_email(fixture("alternative.eml")), halvorin::FileError);
}

TEST_F(ParserTest, FailedWriteIsRaisedAndKeepsEarlierFiles) {
    std::string message = "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n"
                          "--b\nContent-Disposition: attachment; filename=small.txt\n\nklein\n"
                          "--b\nContent-Disposition: attachment; filename=big.txt\n\n";
    message += std::string(64 * 1024, 'x');
    message += "\n--b--\n";
    const auto path = write_message(message);
    try {
        FileSizeLimit limit(16 * 1024);
        message_parser::parse_email(path);
        FAIL() << "no error";
    } catch (const halvorin::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("big_2.txt"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(file_bytes(download_dir() / "small_1.txt"), "klein");
    EXPECT_FALSE(fs::exists(download_dir() / "big_2.txt"));  // no half file under its name
}

TEST_F(ParserTest, MessageFileBeyondTheLargestMessageIsRefusedUnread) {
    // Sparse files: nothing is written to the disk, and nothing may be read.
    for (const std::uintmax_t size : {(std::uintmax_t{2} << 30) + 1, std::uintmax_t{4} << 30}) {
        const fs::path path = app_.path() / "huge.eml";
        write_file(path, "Subject: x\n\n");
        fs::resize_file(path, size);
        try {
            message_parser::parse_email(path);
            ADD_FAILURE() << "no error for " << size;
        } catch (const halvorin::FileError& e) {
            EXPECT_NE(std::string(e.what()).find("Nachricht zu groß"), std::string::npos) << e.what();
        }
    }
}

const char* const kEncrypted =
    "From: a@example.org\nSubject: Geheim\nMIME-Version: 1.0\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
    "Content-Disposition: attachment; filename=smime.p7m\nContent-Transfer-Encoding: base64\n\nAAAA\n";

TEST_F(ParserTest, EncryptedMessageIsParsedAsReceivedWhenDecryptionIsOff) {
    const auto data = parse_text(kEncrypted);
    EXPECT_EQ(data.subject, "Geheim");
    EXPECT_EQ(data.body, "");
    // the encrypted data is the message's only part, stored as it came
    ASSERT_EQ(data.attachments.size(), 1u);
    EXPECT_EQ(data.attachments[0], halvorin::path_to_utf8(download_dir() / "smime_1.p7m"));
    EXPECT_EQ(file_bytes(data.attachments[0]), std::string(3, '\0'));
}

TEST_F(ParserTest, FailedDecryptionEndsTheCallBeforeAnythingIsWritten) {
    const auto path = write_message(kEncrypted);
    if (!smime::is_smime_encrypted(path)) GTEST_SKIP() << "S/MIME detection not built yet";
    config::set(config::Key::DECRYPT_SMIME, true);  // without certificate and key settings
    EXPECT_THROW(message_parser::parse_email(path), halvorin::SmimeError);
    EXPECT_FALSE(fs::exists(download_dir()));
}

TEST_F(ParserTest, HostileMessagesEndWithBestEffortResults) {
    // nesting far beyond any real message: the parts below the cap are not read
    std::string deep = "Subject: tief\n";
    const int levels = 5000;
    for (int i = 0; i < levels; ++i) {
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    }
    deep += "Content-Type: text/plain\n\nganz unten\n";
    auto data = parse_text(deep);
    EXPECT_EQ(data.subject, "tief");
    EXPECT_EQ(data.body, "");

    // a 1 MB header line
    const std::string long_subject(1 << 20, 's');
    data = parse_text("Subject: " + long_subject + "\nFrom: " + std::string(1 << 20, 'f') + "\n\nText");
    EXPECT_EQ(data.subject, long_subject);
    EXPECT_EQ(data.body, "Text");

    // a boundary that never ends
    std::string open = "Subject: offen\nContent-Type: multipart/mixed; boundary=never\n\n--never\n\n";
    for (int i = 0; i < 20000; ++i) open += "Zeile ohne Ende --neve\n";
    data = parse_text(open);
    EXPECT_EQ(data.body.size(), 20000 * 23u);

    // enclosed messages nested beyond the cap, and base64 ones within it
    std::string nested = "Subject: aussen\n";
    for (int i = 0; i < 2000; ++i) nested += "Content-Type: message/global\n\n";
    data = parse_text(nested + "\nText");
    EXPECT_EQ(data.subject, "aussen");
    EXPECT_EQ(data.body, "");
    std::string inner = "Subject: innen\n\nText";
    for (int i = 0; i < 12; ++i) {
        halvorin::GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar*>(inner.data()), inner.size()));
        inner = "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + std::string(b64.get());
    }
    EXPECT_EQ(parse_text("Subject: aussen\n" + inner).body, "Text");
}

TEST_F(ParserTest, WhatOneMessageMayCostIsBounded) {
    auto multipart = [](int parts, const std::string& part_headers) {
        std::string m = "Subject: viele\nContent-Type: multipart/mixed; boundary=b\n\n";
        for (int i = 0; i < parts; ++i)
            m += "--b\n" + part_headers + "\nTeil " + std::to_string(i) + "\n";
        return m + "--b--\n";
    };
    // Parts beyond the limit are not entered: the message and 9 999 of its
    // parts make the 10 000.
    {
        const std::string bytes = multipart(10050, "Content-Type: text/plain\n");
        const auto message = mime_rules::Message::parse(bytes);
        const auto parts = mime_rules::walk(message.root());
        ASSERT_EQ(parts.size(), 10000u);
        EXPECT_EQ(mime_rules::decoded_bytes(*parts.back()), "Teil 9998");
        EXPECT_EQ(parse_text(bytes).body, "Teil 0");
    }
    // Attachment files stop at a thousand, with a warning that says how many were left out.
    {
        auto capture = std::make_shared<LogLines>();
        spdlog::default_logger()->sinks().push_back(capture);
        const auto data = parse_text(multipart(1002, "Content-Type: text/plain\nContent-Disposition: attachment; filename=\"a.txt\"\n"));
        spdlog::default_logger()->sinks().pop_back();
        EXPECT_EQ(data.attachments.size(), 1000u);
        EXPECT_EQ(std::distance(fs::directory_iterator(download_dir()), fs::directory_iterator()), 1000);
        EXPECT_EQ(data.attachments.back(), halvorin::path_to_utf8(download_dir() / "a_1000.txt"));
        EXPECT_EQ(capture->lines(), std::vector<std::string>{"WARNING | Nicht alle Anhänge gespeichert: 2 von 1002 "
                                                             "ausgelassen (höchstens 1000 Dateien pro Nachricht)"});
    }
}

TEST_F(ParserTest, HeaderTextIsCutAtOneMegabyte) {
    const std::size_t limit = std::size_t{1} << 20;
    auto umlauts = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\u00e4";
        return s;
    };
    struct Row {
        const char* name;
        std::string header;
        std::string subject;  // expected
    };
    const Row rows[] = {
        {"one line", "Subject:  " + std::string(limit + 100, 's') + "\n", std::string(limit, 's')},
        {"folded lines", "Subject: " + std::string(limit - 10, 'f') + "\n " + std::string(100, 'g') + "\n zu viel\n",
         std::string(limit - 10, 'f') + " " + std::string(9, 'g')},
        // never inside a character: "ä" is two bytes, and the limit falls between them
        {"at a character", "Subject: a" + umlauts(limit / 2 + 10) + "\n", "a" + umlauts(limit / 2 - 1)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto data = parse_text(r.header + "From: a@example.org\n\nText");
        EXPECT_EQ(data.subject.size(), r.subject.size());
        EXPECT_TRUE(data.subject == r.subject);
        EXPECT_EQ(data.from, "a@example.org");
        EXPECT_EQ(data.body, "Text");
    }
}
