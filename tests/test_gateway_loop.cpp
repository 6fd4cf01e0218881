// The gateway loop against a real Dovecot: the road of a message over each
// transport, the output switches, the copies into INPUT_DIR, a missing
// processed folder and a failing message.
#include "gateway_loop_fixture.h"
#include "common/files.h"
#include "gateway/output_files.h"

using namespace gateway_test;

namespace {

// GatewayRoad runs the same road once for each Transport through the test parameter.
class GatewayRoad : public GatewayLoop, public ::testing::WithParamInterface<Transport> {};

TEST_P(GatewayRoad, MessagesBecomeFilesAndMoveToTheProcessedFolder) {
    server.use_in_config(GetParam());
    const auto uid1 = server.append("INBOX", message_with_attachments(kGruesse));
    const auto uid2 = server.append("INBOX", kPlainNoSubject);
    // The stored bodies are read before the pass, so they can be compared with the saved .eml
    // files and with the moved messages.
    const auto stored = server.messages("INBOX");
    ASSERT_EQ(stored.size(), 2u);
    LogCapture capture;
    gateway::process_loop_once();

    // Each base name is the UID, an underscore and the subject's stem. The umlaut subject gives
    // the stem from the naming test, and the missing subject gives "ohne_betreff".
    const std::string b1 = std::to_string(uid1) + "_Gr__e_aus_K_ln";
    const std::string b2 = std::to_string(uid2) + "_ohne_betreff";
    // The expected names are in byte order. Attachments are numbered from 1 in message order, and
    // the one without an extension gets none.
    EXPECT_EQ(files_in(out()),
              (std::vector<std::string>{b1 + ".eml", b1 + ".meta.json", b1 + ".pdf", b1 + "_Anlage1.pdf",
                                        b1 + "_Anlage2", b2 + ".eml", b2 + ".meta.json", b2 + ".pdf"}));
    EXPECT_EQ(halvorin::read_file(out(b1 + ".eml")), stored[0].body);
    EXPECT_EQ(halvorin::read_file(out(b2 + ".eml")), stored[1].body);
    EXPECT_TRUE(halvorin::read_file(out(b1 + ".pdf")).starts_with("%PDF"));
    EXPECT_EQ(halvorin::read_file(out(b1 + "_Anlage1.pdf")), kReport);
    EXPECT_EQ(halvorin::read_file(out(b1 + "_Anlage2")), kNoExt);
    // The meta file keeps the original subject. For the message without a subject, the later
    // expectation shows "ohne_betreff" as its subject.
    EXPECT_EQ(halvorin::read_file(out(b1 + ".meta.json")),
              "{\n  \"id\": \"" + std::to_string(uid1) + "\",\n  \"subject\": \"Grüße aus Köln\",\n"
              "  \"pdf\": \"" + b1 + ".pdf\",\n  \"eml\": \"" + b1 + ".eml\",\n  \"attachments\": [\n"
              "    \"" + b1 + "_Anlage1.pdf\",\n    \"" + b1 + "_Anlage2\"\n  ]\n}");
    EXPECT_EQ(halvorin::read_file(out(b2 + ".meta.json")),
              "{\n  \"id\": \"" + std::to_string(uid2) + "\",\n  \"subject\": \"ohne_betreff\",\n"
              "  \"pdf\": \"" + b2 + ".pdf\",\n  \"eml\": \"" + b2 + ".eml\",\n  \"attachments\": []\n}");

    // After the pass, both messages are in "Verarbeitet", marked \Seen, with unchanged bodies.
    EXPECT_TRUE(server.messages("INBOX").empty());
    const auto moved = server.messages("Verarbeitet");
    ASSERT_EQ(moved.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(moved[i].has_flag("\\Seen"));
        EXPECT_EQ(moved[i].body, stored[i].body);
    }
    EXPECT_TRUE(temp_files().empty());

    const bool ssl = GetParam() == Transport::ImplicitTls;
    const bool starttls = GetParam() == Transport::Starttls;
    // The exact log sequence fixes the order of work for each message: EML, PDF, attachments,
    // meta, then success. Start and stop lines bracket one pass.
    const std::vector<std::string> expected = {
        "INFO | Verbinde zu 127.0.0.1:" + std::to_string(config::get_int(Key::IMAP_PORT)) +
            " (ssl=" + (ssl ? "True" : "False") + ", starttls=" + (starttls ? "True" : "False") + ")",
        "INFO | Verarbeitungsordner: Verarbeitet",
        "INFO | Mail Gateway gestartet",
        "INFO | Polling-Intervall: 1 Sekunden",
        "INFO | Prüfe neue Mails...",
        "INFO | Verarbeite Mail UID: " + std::to_string(uid1),
        "INFO | EML gespeichert: " + b1 + ".eml",
        "INFO | PDF gespeichert: " + b1 + ".pdf",
        "INFO | Anhang gespeichert: " + b1 + "_Anlage1.pdf",
        "INFO | Anhang gespeichert: " + b1 + "_Anlage2",
        "INFO | Meta-Datei gespeichert: " + b1 + ".meta.json",
        "INFO | Mail erfolgreich verarbeitet: " + b1,
        "INFO | Verarbeite Mail UID: " + std::to_string(uid2),
        "INFO | EML gespeichert: " + b2 + ".eml",
        "INFO | PDF gespeichert: " + b2 + ".pdf",
        "INFO | Meta-Datei gespeichert: " + b2 + ".meta.json",
        "INFO | Mail erfolgreich verarbeitet: " + b2,
        "INFO | Mail Gateway gestoppt",
    };
    EXPECT_EQ(capture.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, GatewayRoad,
                         ::testing::Values(Transport::ImplicitTls, Transport::Starttls, Transport::Plain),
                         [](const auto& info) {
                             // The generator gives each instance a readable name instead of a
                             // number.
                             return std::string(info.param == Transport::ImplicitTls ? "ImplicitTls"
                                                : info.param == Transport::Starttls  ? "Starttls"
                                                                                     : "Plain");
                         });

TEST_F(GatewayLoop, OutputSwitchesDecideFilesAndMetaMembers) {
    struct Row {
        bool eml, pdf, attachments, meta;
        std::vector<std::string> suffixes;  // files after "{base_file}"
        std::string meta_tail;              // the meta file from "pdf" on
    };
    const Row rows[] = {
        {false, false, false, false, {}, ""},
        {false, true, true, true, {".meta.json", ".pdf", "_Anlage1.pdf", "_Anlage2"},
         "  \"pdf\": \"@.pdf\",\n  \"eml\": null,\n  \"attachments\": [\n    \"@_Anlage1.pdf\",\n    \"@_Anlage2\"\n  ]\n}"},
        {true, false, false, true, {".eml", ".meta.json"},
         "  \"pdf\": null,\n  \"eml\": \"@.eml\",\n  \"attachments\": []\n}"},
        {true, true, true, false, {".eml", ".pdf", "_Anlage1.pdf", "_Anlage2"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.eml << row.pdf << row.attachments << row.meta);
        // Each row writes into its own folder, named from its index (out0 to out3), so one row's
        // files cannot appear in another's listing.
        const fs::path output = app.path() / ("out" + std::to_string(&row - rows));
        config::set(Key::OUTPUT_DIR, output.string());
        config::set(Key::SAVE_EML, row.eml);
        config::set(Key::SAVE_PDF, row.pdf);
        config::set(Key::SAVE_ATTACHMENTS, row.attachments);
        config::set(Key::SAVE_META, row.meta);
        const auto uid = server.append("INBOX", message_with_attachments("Bericht"));
        const std::string base = std::to_string(uid) + "_Bericht";
        LogCapture capture;
        gateway::process_loop_once();

        std::vector<std::string> expected;
        for (const auto& s : row.suffixes) expected.push_back(base + s);
        EXPECT_EQ(files_in(output), expected);
        if (row.meta) {
            std::string tail = row.meta_tail;
            // Every '@' in the row's text is replaced by this message's base name.
            for (auto p = tail.find('@'); p != std::string::npos; p = tail.find('@')) tail.replace(p, 1, base);
            EXPECT_EQ(halvorin::read_file(output / (base + ".meta.json")),
                      "{\n  \"id\": \"" + std::to_string(uid) + "\",\n  \"subject\": \"Bericht\",\n" + tail);
        }
        const auto lines = capture.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO | Mail erfolgreich verarbeitet: " + base),
                  lines.end());
        EXPECT_TRUE(server.messages("INBOX").empty());
    }
}

TEST_F(GatewayLoop, WrittenFilesAreCopiedIntoTheInputFolder) {
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    const auto uid = server.append("INBOX", message_with_attachments("Kopie"));
    LogCapture capture;
    gateway::process_loop_once();

    const std::string base = std::to_string(uid) + "_Kopie";
    const auto written = files_in(out());
    // Five files: eml, meta, pdf and two attachments.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(files_in(app.path() / "input"), written);
    for (const auto& name : written)
        EXPECT_EQ(halvorin::read_file(app.path() / "input" / name), halvorin::read_file(out(name))) << name;
    const auto lines = capture.lines();
    const auto copied = std::find(lines.begin(), lines.end(), "INFO | 5 Datei(en) zusätzlich nach INPUT_DIR kopiert");
    ASSERT_NE(copied, lines.end());
    // The copy line falls between the meta line and the success line, so copying runs after every
    // output is written and before the message counts as done.
    EXPECT_EQ(*(copied - 1), "INFO | Meta-Datei gespeichert: " + base + ".meta.json");
    EXPECT_EQ(*(copied + 1), "INFO | Mail erfolgreich verarbeitet: " + base);
}

TEST_F(GatewayLoop, InputFolderEqualToOutputFolderFailsTheMessage) {
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    config::set(Key::INPUT_DIR, out().string());
    const auto uid = server.append("INBOX", kPlainNoSubject);
    LogCapture capture;
    gateway::process_loop_once();

    const std::string base = std::to_string(uid) + "_ohne_betreff";
    // Files written before the failed copy stay in the output folder.
    EXPECT_EQ(files_in(out()), (std::vector<std::string>{base + ".eml", base + ".meta.json", base + ".pdf"}));
    const auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // A failed message stays in the inbox marked \Seen and $MailConnectorError, neither deleted
    // nor moved.
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    EXPECT_TRUE(inbox[0].has_flag("$MailConnectorError"));
    EXPECT_FALSE(inbox[0].has_flag("\\Deleted"));
    EXPECT_TRUE(server.messages("Verarbeitet").empty());
    EXPECT_TRUE(temp_files().empty());
    const auto lines = first_lines(capture.lines());
    ASSERT_GE(lines.size(), 3u);
    // The error line is second to last, just before the stop line.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("ERROR | Fehler bei Mail " + std::to_string(uid) + ": "))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
}

TEST_F(GatewayLoop, WithoutProcessedFolderMessagesStaySeenInTheInbox) {
    config::set(Key::PROCESSED_FOLDER, std::string());
    // The fixture's server has "Verarbeitet"; this one has no matching folder.
    DovecotServer bare;
    bare.create_folder("Archiv");
    bare.use_in_config(Transport::ImplicitTls);
    const auto uid = bare.append("INBOX", kPlainNoSubject);
    LogCapture capture;
    gateway::process_loop_once();

    const std::string base = std::to_string(uid) + "_ohne_betreff";
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 4u);
    // The missing folder is reported once at start-up, and each message then warns that it stays
    // in the inbox.
    EXPECT_EQ(lines[1], "WARNING | Kein Verarbeitet-Ordner gefunden/konfiguriert");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"WARNING | Kein Zielordner definiert – Mail bleibt im Posteingang",
                                        "INFO | Mail erfolgreich verarbeitet: " + base,
                                        "INFO | Mail Gateway gestoppt"}));
    const auto inbox = bare.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    // Staying in the inbox here is not an error, so the error flag must be absent.
    EXPECT_FALSE(inbox[0].has_flag("$MailConnectorError"));
}

TEST_F(GatewayLoop, ParserFailureIsLoggedWithTraceAndTheNextMessageIsHandled) {
    const auto bad = server.append("INBOX", message_with_attachments("Kaputt"));
    const auto good = server.append("INBOX", kPlainNoSubject);
    // A folder where the parser must store the first message's attachments.
    for (const char* name : {"_report_1.pdf", "_report_2.pdf", "_noext_2", "_noext_3"})
        fs::create_directories(app.path() / "download" / (std::to_string(bad) + name));
    LogCapture capture;
    gateway::process_loop_once();

    const auto lines = capture.lines();
    const std::string prefix = "ERROR | Fehler bei Mail " + std::to_string(bad) + ": ";
    const auto error = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(prefix); });
    ASSERT_NE(error, lines.end());
    // The error directly follows the bad message's start line, and the next message starts
    // directly after it, so one failure does not end the pass.
    EXPECT_EQ(*(error - 1), "INFO | Verarbeite Mail UID: " + std::to_string(bad));
    EXPECT_NE(error->find("\nFileError: "), std::string::npos) << *error;  // trace on its own line
    EXPECT_EQ(*(error + 1), "INFO | Verarbeite Mail UID: " + std::to_string(good));
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_EQ(files_in(out()), (std::vector<std::string>{
        std::to_string(good) + "_ohne_betreff.eml", std::to_string(good) + "_ohne_betreff.meta.json",
        std::to_string(good) + "_ohne_betreff.pdf"}));
    const auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // Only the bad message remains in the inbox; the good one was moved.
    EXPECT_EQ(inbox[0].uid, bad);
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    EXPECT_TRUE(inbox[0].has_flag("$MailConnectorError"));
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(GatewayLoop, FileLeftInTheDataFolderIsNeitherUsedNorTouched) {
    // The message file's name comes from no output and from nothing a
    // sender chooses, so an older file (a crash's leftover) is never read.
    const auto uid = server.append("INBOX", kPlainNoSubject);
    const fs::path stale = app.path() / "data" / (std::to_string(uid) + "_temp.eml");
    halvorin::write_file(stale, "stale");
    gateway::process_loop_once();
    // No temporary file remains, and the stale file keeps its content, so the pass wrote its
    // message file under a different name.
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(halvorin::read_file(stale), "stale");
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
}

}  // namespace
