// An encrypted message in a real Dovecot goes through one poll of the
// gateway and becomes the decrypted message's files.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "gateway_test_support.h"
#include "gateway/gateway.h"
#include "support_dovecot.h"
#include "support_poppler.h"
#include "support_process.h"
#include "support_smime.h"
#include "support_tmpdir.h"
#include "common/files.h"

namespace fs = std::filesystem;
using config::Key;

namespace {

// The enclosed entity carries headers of its own, which the received
// message's outer headers must not override.
const std::string kInner =
    "Subject: Geheimer Bericht\r\n"
    "From: Erika Muster <erika@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"grenze\"\r\n\r\n"
    "--grenze\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    "Der Tresor steht im Keller.\r\n"
    "--grenze\r\n"
    "Content-Type: text/plain; name=\"zahlen.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"zahlen.txt\"\r\n\r\n"
    "4 8 15 16 23 42\r\n"
    "--grenze--\r\n";

// Runs pdftotext with UTF-8 output and "-" as the output file, so the PDF's text comes back on
// standard output and the test can search it for body and header lines.
std::string pdf_text(const fs::path& pdf) { return run_tool({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}); }

// A missing folder gives an empty list rather than an exception, which lets the failure test
// expect an empty output folder. The names are sorted so printed failure lists come out in a
// stable order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets fresh folders for the gateway's tree, for the S/MIME material and for TMPDIR,
// plus its own Dovecot server and an encrypted message built in SetUp.
class SmimeEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_mime_init(); }

    // The order matters: the folders and key material must exist before the message is encrypted,
    // and the "Verarbeitet" folder must exist before a successful poll moves mail into it.
    void SetUp() override {
        gateway_test::use_folders_in(root_.path());
        m_ = make_smime_material(material_.path());
        encrypted_ = material_.path() / "verschluesselt.eml";
        // The extra options give the envelope its own Subject, From and To, which differ from the
        // inner entity's, so the assertions can tell which headers reached the output.
        encrypt_for_both(m_, kInner, encrypted_, true,
                         {"-subject", "Aussen sichtbar", "-from", "aussen@example.org", "-to",
                          "alice@example.org"});
        server_.create_folder("Verarbeitet");
        server_.use_in_config(Transport::ImplicitTls);
        config::set(Key::DECRYPT_SMIME, true);
        config::set(Key::SMIME_CERT_FILE, m_.cert_protected.string());
        config::set(Key::SMIME_KEY_FILE, m_.key_protected.string());
        config::set(Key::SMIME_KEY_PASSPHRASE, m_.passphrase);
        // The system's temporary folder points into this test while it runs.
        tmpdir_env_.emplace("TMPDIR", tmp_.path().string());
    }

    // tmp_ serves as TMPDIR, so each test can check that no decrypted temporary file is left
    // behind.
    TempDir root_, material_, tmp_;
    DovecotServer server_;
    SmimeMaterial m_;
    fs::path encrypted_;
    // It is optional so the override can be made in SetUp, once tmp_'s path is known.
    std::optional<ScopedEnv> tmpdir_env_;
};

TEST_F(SmimeEndToEnd, EncryptedMessageBecomesTheDecryptedMessagesFiles) {
    // AES-GCM, as current clients send it: the "smime" run fails, "cms" opens it.
    const std::uint32_t uid = server_.append("INBOX", halvorin::read_file(encrypted_));
    // The capture is created before the poll, so every line the poll logs is recorded.
    gateway_test::LogCapture log;
    gateway::process_loop_once();

    const fs::path out = root_.path() / "output";
    // Output names start with the UID and the inner subject with its space turned into an
    // underscore; a UID of 7 would give "7_Geheimer_Bericht".
    const std::string base = std::to_string(uid) + "_Geheimer_Bericht";
    const auto names = names_in(out);
    // The count must be exactly 1, not just non-zero.
    const auto has = [&](const std::string& n) { return std::count(names.begin(), names.end(), n) == 1; };
    // ASSERT stops the test here because the later reads need these files; the printed list shows
    // what was actually produced.
    ASSERT_TRUE(has(base + ".pdf")) << ::testing::PrintToString(names);
    EXPECT_TRUE(has(base + ".eml"));
    EXPECT_TRUE(has(base + ".meta.json"));
    ASSERT_TRUE(has(base + "_Anlage1.txt")) << ::testing::PrintToString(names);

    // Under MIME, the CRLF before the closing boundary belongs to the delimiter, so the
    // attachment's content has no line break at its end.
    EXPECT_EQ(halvorin::read_file(out / (base + "_Anlage1.txt")), "4 8 15 16 23 42");
    const std::string pdf = pdf_text(out / (base + ".pdf"));
    EXPECT_NE(pdf.find("Der Tresor steht im Keller."), std::string::npos) << pdf;
    EXPECT_NE(pdf.find("Erika Muster <erika@example.org>"), std::string::npos) << pdf;
    EXPECT_NE(halvorin::read_file(out / (base + ".meta.json")).find("\"Geheimer Bericht\""), std::string::npos);
    // The EML copy is the message as received, still encrypted.
    EXPECT_EQ(halvorin::read_file(out / (base + ".eml")).find("Tresor"), std::string::npos);

    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO | S/MIME-Nachricht erfolgreich entschl\xC3\xBCsselt"),
              lines.end()) << ::testing::PrintToString(lines);
    // Each log line is checked so the key's passphrase never shows up in the log.
    for (const auto& l : lines) EXPECT_EQ(l.find(m_.passphrase), std::string::npos) << l;
    // On success the message leaves INBOX and is filed in "Verarbeitet".
    EXPECT_TRUE(server_.messages("INBOX").empty());
    EXPECT_EQ(server_.messages("Verarbeitet").size(), 1u);
    EXPECT_TRUE(names_in(tmp_.path()).empty()) << "the decrypted file must be gone";
}

TEST_F(SmimeEndToEnd, UndecryptableMessageIsLoggedAndStaysSeenInTheInbox) {
    // With a wrong passphrase the protected key cannot be opened, so decryption fails.
    config::set(Key::SMIME_KEY_PASSPHRASE, std::string("falsch"));
    const std::uint32_t uid = server_.append("INBOX", halvorin::read_file(encrypted_));
    gateway_test::LogCapture log;
    gateway::process_loop_once();

    // Only the prefix is fixed; the tool's reason follows it. rfind(prefix, 0) == 0 below is a
    // starts-with test.
    const std::string prefix =
        "ERROR | Fehler bei Mail " + std::to_string(uid) + ": S/MIME-Entschl\xC3\xBCsselung fehlgeschlagen: ";
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
        << ::testing::PrintToString(lines);
    const auto inbox = server_.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // The message is neither moved nor deleted, only marked \Seen.
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    EXPECT_TRUE(names_in(root_.path() / "output").empty());
    EXPECT_TRUE(names_in(tmp_.path()).empty()) << "no decrypted file after a failure";
}

}  // namespace

TEST_F(SmimeEndToEnd, WhatCameOutOfAnEncryptedMessageIsForItsOwnerOnly) {
    // With this option the outputs are also copied into the input folder, so there are more files
    // whose modes must be checked.
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    const std::uint32_t uid = server_.append("INBOX", halvorin::read_file(encrypted_));
    ::umask(022);
    gateway::process_loop_once();
    ASSERT_EQ(server_.messages("Verarbeitet").size(), 1u);
    std::size_t checked = 0;
    for (const char* dir : {"output", "input", "download"}) {
        for (const auto& name : names_in(root_.path() / dir)) {
            // Only files belonging to this message, by their UID prefix, are counted.
            if (!name.starts_with(std::to_string(uid) + "_")) continue;
            const auto perms = fs::status(root_.path() / dir / name).permissions();
            EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << dir << "/" << name;
            ++checked;
        }
    }
    EXPECT_GE(checked, 9u);  // four outputs, their four copies, the stored attachment
}

TEST_F(SmimeEndToEnd, ParseCommandPrintsOnlyJsonOnStandardOutput) {
    // The program's own folder holds another scrambling key: use the
    // recipient whose key needs no passphrase.
    config::set(Key::SMIME_CERT_FILE, m_.cert_plain.string());
    config::set(Key::SMIME_KEY_FILE, m_.key_plain.string());
    // The child process reads its settings from the saved config file, so the plain-key settings
    // must be written there first.
    config::save_config();
    const ProgramRun run = run_gateway({"--parse", halvorin::path_to_utf8(encrypted_)}, config::config_file());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // json::parse throws on any extra text, so this shows that standard output holds JSON alone,
    // carrying the inner subject.
    EXPECT_EQ(nlohmann::json::parse(run.out)["subject"], "Geheimer Bericht") << run.out;
    // Log lines go to standard error, leaving standard output for the JSON.
    EXPECT_NE(run.err.find("INFO | S/MIME-Nachricht erfolgreich entschl\xC3\xBCsselt"), std::string::npos) << run.err;
}
