// Output folders that others can write into, or that share one directory:
// links planted at the names a message will take, names that meet, and names
// longer than a file system takes.
#include <unistd.h>

#include "common/files.h"
#include "gateway_loop_fixture.h"

using namespace gateway_test;

namespace {

// Builds a multipart message with a short text part and one base64 PDF attachment whose file name
// the caller picks, so each test controls the stored name.
std::string with_attachment(const std::string& subject, const std::string& filename) {
    return "From: Anna <anna@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
           "--b1\nContent-Type: text/plain; charset=utf-8\n\nHallo.\n"
           "--b1\nContent-Type: application/pdf\n"
           "Content-Disposition: attachment; filename=\"" + filename + "\"\n"
           "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQgcHJldGVuZCByZXBvcnQK\n--b1--\n";
}

// Substring match, for log lines whose text is followed by a path or a cause.
bool logged_containing(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Same setup as GatewayLoop, under its own name for these cases.
class SharedFolders : public GatewayLoop {};

TEST_F(SharedFolders, LinksPlantedAtEveryNameAreReplacedNeverWrittenThrough) {
    // Copying into the input folder as well means the names there must also resist planted links.
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    const auto uid = server.append("INBOX", message_with_attachments("Bericht"));
    const std::string u = std::to_string(uid), b = u + "_Bericht";
    const fs::path victim = app.path() / "victim";
    // Every planted link points here, so any write that followed a link would change this content.
    halvorin::atomic_write_file(victim, "precious");
    std::vector<fs::path> names;
    // Lists each name the message will produce (the .eml, the summary PDF, both attachments and
    // the meta file) in both output and input, plus the two stored attachments in download.
    for (const char* dir : {"output", "input"})
        for (const std::string& n : {b + ".eml", b + ".pdf", b + "_Anlage1.pdf", b + "_Anlage2", b + ".meta.json"})
            names.push_back(app.path() / dir / n);
    names.push_back(app.path() / "download" / (u + "_report_1.pdf"));
    names.push_back(app.path() / "download" / (u + "_noext_2"));
    for (const auto& n : names) {
        fs::create_directories(n.parent_path());
        fs::create_symlink(victim, n);
    }

    gateway::process_loop_once();

    EXPECT_EQ(halvorin::read_file(victim), "precious");
    for (const auto& n : names) {
        // symlink_status does not follow links, so a regular file here means the link itself was
        // replaced by the output.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(n))) << n;
    }
    EXPECT_EQ(halvorin::read_file(out(b + "_Anlage1.pdf")), kReport);
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
    // Replacing the links must not leave temporary files behind.
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(SharedFolders, FoldersThatShareADirectoryNeverLoseAFile) {
    struct Row {
        const char* name;
        Key shared;  // set to OUTPUT_DIR
        std::string message;
        std::string error;  // empty: the message succeeds
    };
    // Each row points one folder at the output folder. An empty error means the message must
    // succeed despite the sharing.
    const Row rows[] = {
        {"data folder = output folder, subject \"temp\"", Key::DATA_DIR, with_attachment("temp", "x.pdf"), ""},
        {"download folder = output folder, the summary would replace the stored attachment",
         Key::DOWNLOAD_DIR, with_attachment("Rechnung_1", "Rechnung.pdf"),
         "Datei würde eine andere Datei derselben Mail ersetzen: '"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts again from the fixture's folders, then sets the processed folder and
        // server again before sharing one folder.
        gateway_test::use_folders_in(app.path());
        config::set(Key::PROCESSED_FOLDER, std::string("Verarbeitet"));
        server.use_in_config(Transport::ImplicitTls);
        config::set(row.shared, out().string());
        const auto uid = server.append("INBOX", row.message);
        LogCapture capture;
        gateway::process_loop_once();
        const auto lines = capture.lines();
        const std::string u = std::to_string(uid);
        // On success, the .eml in the output folder equals the body the server holds, and the
        // attachment is intact.
        if (row.error.empty()) {
            const auto moved = server.messages("Verarbeitet");
            ASSERT_FALSE(moved.empty());
            EXPECT_EQ(halvorin::read_file(out(u + "_temp.eml")), moved.back().body);
            EXPECT_EQ(halvorin::read_file(out(u + "_temp_Anlage1.pdf")), kReport);
        } else {
            // Example: attachment "Rechnung.pdf" is stored as "<uid>_Rechnung_1.pdf", which is
            // also the summary name for subject "Rechnung_1". The summary is refused, the stored
            // file keeps the PDF, no Anlage file is written, and the message stays in INBOX.
            EXPECT_TRUE(logged_containing(lines, row.error));
            EXPECT_EQ(halvorin::read_file(out(u + "_Rechnung_1.pdf")), kReport);  // the stored attachment
            EXPECT_FALSE(fs::exists(out(u + "_Rechnung_1_Anlage1.pdf")));
            const auto inbox = server.messages("INBOX");
            EXPECT_TRUE(std::any_of(inbox.begin(), inbox.end(), [&](const auto& m) { return m.uid == uid; }));
        }
        // In either case, no ".incoming" or ".tmp" file may remain in the shared folder.
        for (const auto& n : files_in(out())) EXPECT_FALSE(n.ends_with(".incoming") || n.ends_with(".tmp")) << n;
    }
}

TEST_F(SharedFolders, EveryNameFitsTheFileSystemKeepingTheExtension) {
    std::string umlauts;
    // 118 "ä" are 236 bytes in UTF-8, so "a." plus these and the "<uid>_Lang_Anlage1." prefix
    // exceed 255 bytes and must be shortened.
    for (int i = 0; i < 118; ++i) umlauts += "ä";
    const auto uid = server.append("INBOX", with_attachment("Lang", "a." + umlauts));
    LogCapture capture;
    gateway::process_loop_once();
    ASSERT_EQ(server.messages("Verarbeitet").size(), 1u);
    const std::string prefix = std::to_string(uid) + "_Lang_Anlage1.";
    bool found = false;
    for (const char* dir : {"output", "download"}) {
        for (const auto& n : files_in(app.path() / dir)) {
            // size() counts bytes, which is what the 255 limit applies to. A cut in the middle of
            // a two-byte "ä" would fail the UTF-8 check below.
            EXPECT_LE(n.size(), 255u) << n;
            EXPECT_TRUE(halvorin::is_valid_utf8(n)) << n;
            if (n.starts_with(prefix)) {
                found = true;
                // What follows the prefix must still begin with the umlauts, so the shortening
                // kept part of the extension.
                EXPECT_TRUE(n.substr(prefix.size()).starts_with("ää")) << n;
                EXPECT_EQ(halvorin::read_file(out(n)), kReport);
            }
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
