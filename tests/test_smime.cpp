// S/MIME detection and decryption against the real openssl command line;
// stand-in scripts named "openssl" on a private search path only where the
// real tool cannot show the case (its exact argument vector and input, a
// silent failure).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "mime/message_parser.h"
#include "support_files.h"
#include "support_process.h"
#include "support_smime.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "common/text.h"
#include "mime/smime.h"

namespace fs = std::filesystem;
using config::Key;

namespace {

// Prefix of every error where the tool ran and failed; the tool's own error text, or a fallback,
// follows it.
const std::string kFailed = "S/MIME-Entschl\xC3\xBCsselung fehlgeschlagen: ";
// Whole error text when the certificate path or the key path is empty.
const std::string kNeedsBoth = "S/MIME-Entschl\xC3\xBCsselung ben\xC3\xB6tigt Zertifikat und privaten Schl\xC3\xBCssel.";
// The inner entity the suite encrypts and signs. Decrypted output must begin with its Content-Type
// line and contain its greeting line.
const std::string kInner =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n\r\n"
    "Geheimer Inhalt: Gr\xC3\xBC\xC3\x9F" "e aus dem Tresor\r\n";

// Counts the entries directly inside a folder; used to prove that the temporary folder holds no
// leftover file.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// --- Detection -------------------------------------------------------------

TEST(SmimeDetection, OnlyTheMessagesOwnContentTypeWithinTheFirst8192BytesCounts) {
    TempDir dir;
    const std::string type = "Content-Type: application/pkcs7-mime";
    // A padding header so that the Content-Type line ends exactly at byte n.
    auto ending_at = [&](std::size_t n) {
        // "X-Pad: " takes 7 bytes and "\r\n" takes 2, hence the 9. For n = 8192 and a 36-byte type
        // line, the text is 7 + 8147 + 2 + 36 = 8192 bytes, ending with the type.
        return "X-Pad: " + std::string(n - type.size() - 9, 'x') + "\r\n" + type;
    };
    struct Case {
        const char* name;
        std::string content;
        bool expected;
    } cases[] = {
        {"pkcs7 lower", "Content-Type: application/pkcs7-mime; name=smime.p7m\r\n\r\n", true},
        {"x-pkcs7 mixed case", "CONTENT-TYPE: Application/X-PKCS7-MIME\r\n\r\n", true},
        {"enveloped-data", "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n", true},
        {"authEnveloped-data, quoted", "Content-Type: application/x-pkcs7-mime;\r\n smime-type=\"authEnveloped-data\"; name=a.p7m\r\n\r\n", true},
        {"folded before the type", "Content-Type:\r\n\tapplication/pkcs7-mime\r\n\r\n", true},
        {"signed-data is no encryption", "Content-Type: application/pkcs7-mime; smime-type=signed-data\r\n\r\n", false},
        {"smime-type on another type", "Content-Type: multipart/mixed; SMIME-Type=Enveloped-Data\r\n", false},
        {"subject that mentions it", "Subject: Frage zu application/pkcs7-mime\r\nContent-Type: text/plain\r\n\r\n", false},
        {"marker in the body", "Subject: x\r\n\r\nContent-Type: application/pkcs7-mime\r\n", false},
        {"the first Content-Type counts", "Content-Type: text/plain\r\n" + type + "\r\n\r\n", false},
        {"plain message", "Subject: Hallo\r\nContent-Type: text/plain\r\n\r\nHallo\r\n", false},
        {"authEnveloped alone is no marker", "X: smime-type=authEnveloped-data\r\n", false},
        {"empty file", "", false},
        {"type ends at byte 8192", ending_at(8192), true},
        {"type crosses byte 8192", ending_at(8193), false},
    };
    // Every case overwrites the same file, so detection only ever sees that case's content.
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "m.eml";
        write_file(file, c.content);
        EXPECT_EQ(smime::is_smime_encrypted(file), c.expected) << c.name;
    }
}

// Detection returns false rather than throwing when the file is missing, is a folder, or cannot be
// read.
TEST(SmimeDetection, UnreadableOrMissingFileIsNotEncrypted) {
    TempDir dir;
    EXPECT_FALSE(smime::is_smime_encrypted(dir.path() / "fehlt.eml"));
    EXPECT_FALSE(smime::is_smime_encrypted(dir.path()));  // a folder
    if (::geteuid() != 0) {  // root reads files whatever their mode
        const fs::path file = dir.path() / "gesperrt.eml";
        write_file(file, "Content-Type: application/pkcs7-mime\r\n");
        // With no permission bits the open fails for any user but root.
        fs::permissions(file, fs::perms::none);
        EXPECT_FALSE(smime::is_smime_encrypted(file));
    }
}

// --- Decryption --------------------------------------------------------------

class SmimeDecrypt : public ::testing::Test {
protected:
    // Key material and the three messages are made once for the whole suite with real openssl
    // runs. The folder is created with new here and deleted in TearDownTestSuite, so it lives
    // exactly as long as the suite.
    static void SetUpTestSuite() {
        material_dir_ = new TempDir;
        const fs::path d = material_dir_->path();
        m_ = make_smime_material(d);
        cbc_ = d / "cbc.eml";
        gcm_ = d / "gcm.eml";
        signed_ = d / "signed.eml";
        // cbc_ and gcm_ hold kInner encrypted with the subject "Verschluesselt" and differ only in
        // the flag; gcm_ is the message the AES-GCM test opens. signed_ holds kInner
        // opaque-signed, not encrypted.
        encrypt_for_both(m_, kInner, cbc_, false, {"-subject", "Verschluesselt"});
        encrypt_for_both(m_, kInner, gcm_, true, {"-subject", "Verschluesselt"});
        sign_opaque(m_, kInner, signed_);
    }
    static void TearDownTestSuite() {
        delete material_dir_;
        material_dir_ = nullptr;
    }

    // Each test starts from fresh settings in its own app folder, with the unprotected key pair
    // and no passphrase as the default.
    void SetUp() override {
        config::startup(app_dir_.path());
        use(m_.cert_plain, m_.key_plain, "");
    }

    // Sets the three settings the decryption reads; an empty path or passphrase is stored as an
    // empty string.
    static void use(const fs::path& cert, const fs::path& key, const std::string& passphrase) {
        config::set(Key::SMIME_CERT_FILE, cert.string());
        config::set(Key::SMIME_KEY_FILE, key.string());
        config::set(Key::SMIME_KEY_PASSPHRASE, passphrase);
    }

    // Decrypts and expects a failure; afterwards no decrypted file may remain.
    std::string failure_of(const fs::path& message) {
        // Stays "<no failure>" when decryption succeeds, so the caller's comparisons fail with a
        // readable text.
        std::string text = "<no failure>";
        try {
            const fs::path out = smime::decrypt_smime_message(message);
            // An unexpected output is removed at once, so the folder check below judges only what
            // the failure path leaves.
            fs::remove(out);
        } catch (const halvorin::SmimeError& e) {
            text = e.what();
        }
        // tmp_ is this test's TMPDIR, so any decrypted file left by the failure path is counted
        // here.
        EXPECT_EQ(entries(tmp_.path()), 0u) << "decrypted file left behind after: " << text;
        return text;
    }

    // A stand-in "openssl" on a private search path.
    void install_tool(const std::string& script_body) {
        // Each call rewrites the same script. Its own PATH line gives it the system tools, while
        // path_ replaces the process's PATH with bin_ alone, so the code under test finds this
        // openssl.
        const fs::path tool = bin_.path() / "openssl";
        write_file(tool, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script_body);
        // owner_all adds the execute bit the shell needs to run the script.
        fs::permissions(tool, fs::perms::owner_all);
        path_.emplace("PATH", bin_.path().string());
    }

    // Statics shared by every test of the suite, filled in SetUpTestSuite.
    static inline TempDir* material_dir_ = nullptr;
    static inline SmimeMaterial m_;
    static inline fs::path cbc_, gcm_, signed_;

    TempDir app_dir_, bin_, tmp_;
    // Declared after tmp_, so tmp_ already exists when its path is put into TMPDIR, because
    // members are built in declaration order.
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};  // the system's temporary folder here
    // Empty until a test installs a tool or replaces the search path, so PATH is otherwise left as
    // it was.
    std::optional<ScopedEnv> path_;
};

TEST_F(SmimeDecrypt, DecryptsIntoOwnerOnlyTemporaryFileWithAndWithoutPassphrase) {
    std::ostringstream log;
    // A sink writing into the string stream is added to the default logger, so the success message
    // and the absence of the passphrase can be checked afterwards.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    spdlog::default_logger()->sinks().push_back(sink);
    struct Case {
        const char* name;
        fs::path cert, key;
        std::string passphrase;
    } cases[] = {
        {"key without passphrase", m_.cert_plain, m_.key_plain, ""},
        {"key with passphrase", m_.cert_protected, m_.key_protected, m_.passphrase},
    };
    for (const auto& c : cases) {
        use(c.cert, c.key, c.passphrase);
        const fs::path out = smime::decrypt_smime_message(cbc_);
        // The output must land in TMPDIR under a .eml name.
        EXPECT_EQ(out.parent_path(), tmp_.path()) << c.name;
        EXPECT_EQ(out.extension(), ".eml") << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0) << c.name;
        // The mask keeps all permission bits, including setuid, setgid and sticky, so exactly 0600
        // means owner read and write only.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        // The file holds the enclosed entity itself, ready for the parser.
        const std::string text = halvorin::read_file(out);
        // rfind at position 0 checks that the text starts with this line, so the file holds the
        // inner entity with no outer header.
        EXPECT_EQ(text.rfind("Content-Type: text/plain; charset=utf-8", 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find("Geheimer Inhalt: Gr\xC3\xBC\xC3\x9F" "e aus dem Tresor"), std::string::npos) << c.name;
        fs::remove(out);
    }
    // The sink is removed before the log is read, so no later logging writes into a stream owned
    // by this test.
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_NE(log.str().find("S/MIME-Nachricht erfolgreich entschl\xC3\xBCsselt"), std::string::npos);
    // The passphrase of the protected key must never reach the log.
    EXPECT_EQ(log.str().find(m_.passphrase), std::string::npos);
}

TEST_F(SmimeDecrypt, AesGcmMessageIsDetectedAndOpenedWithTheCmsCommand) {
    // Such mail says "smime-type=authEnveloped-data", which is no marker, but
    // it also says application/pkcs7-mime.
    EXPECT_TRUE(smime::is_smime_encrypted(gcm_));
    // The first round uses the unprotected key from SetUp; the second uses the protected one with
    // its passphrase.
    for (const bool with_passphrase : {false, true}) {
        if (with_passphrase) use(m_.cert_protected, m_.key_protected, m_.passphrase);
        const fs::path out = smime::decrypt_smime_message(gcm_);
        EXPECT_NE(halvorin::read_file(out).find("Geheimer Inhalt"), std::string::npos) << with_passphrase;
        fs::remove(out);
    }
}

// The table also fixes the order of checks. An empty path wins over a missing file, and a missing
// certificate is named before a missing key. A folder given as the certificate passes the
// existence check and fails in the tool.
TEST_F(SmimeDecrypt, FailuresGiveTheirMessageAndLeaveNoFile) {
    const fs::path missing = app_dir_.path() / "fehlt.pem";
    const fs::path folder = app_dir_.path();
    // Longer than a pipe holds: the tool ends (bad certificate) before it
    // has read it all, which must not take this process down.
    const std::string huge_passphrase(200 * 1024, 'p');
    struct Case {
        const char* name;
        fs::path message, cert, key;
        std::string passphrase;
        std::string expected;  // whole message, or the prefix kFailed plus the tool's own text
    } cases[] = {
        {"both paths empty", cbc_, "", "", "", kNeedsBoth},
        {"key path empty", cbc_, m_.cert_plain, "", "", kNeedsBoth},
        {"certificate path empty", cbc_, "", m_.key_plain, "", kNeedsBoth},
        {"key empty, certificate missing", cbc_, missing, "", "", kNeedsBoth},
        {"certificate missing", cbc_, missing, m_.key_plain, "",
         "S/MIME-Zertifikat nicht gefunden: " + missing.string()},
        {"both missing", cbc_, missing, missing, "", "S/MIME-Zertifikat nicht gefunden: " + missing.string()},
        {"key missing", cbc_, m_.cert_plain, missing, "",
         "S/MIME-Schl\xC3\xBCsseldatei nicht gefunden: " + missing.string()},
        {"certificate is a folder", cbc_, folder, m_.key_plain, "", kFailed},
        {"certificate is a folder, passphrase unread", cbc_, folder, m_.key_protected, huge_passphrase, kFailed},
        {"wrong passphrase", cbc_, m_.cert_protected, m_.key_protected, "falsch", kFailed},
        {"wrong passphrase, GCM", gcm_, m_.cert_protected, m_.key_protected, "falsch", kFailed},
        {"opaque-signed, not encrypted", signed_, m_.cert_plain, m_.key_plain, "", kFailed},
    };
    for (const auto& c : cases) {
        use(c.cert, c.key, c.passphrase);
        const std::string text = failure_of(c.message);
        // For tool failures, the text after the prefix must be the tool's own words: not empty,
        // not the fallback "OpenSSL-Fehler", already trimmed, and free of the passphrase.
        if (c.expected == kFailed) {
            ASSERT_EQ(text.rfind(kFailed, 0), 0u) << c.name << ": " << text;
            const std::string tool_text = text.substr(kFailed.size());
            EXPECT_FALSE(tool_text.empty()) << c.name;
            EXPECT_NE(tool_text, "OpenSSL-Fehler") << c.name << ": the tool's own words expected";
            EXPECT_EQ(tool_text, halvorin::trim_unicode(tool_text)) << c.name;
            if (!c.passphrase.empty()) {
                EXPECT_EQ(text.find(c.passphrase), std::string::npos) << c.name;
            }
        } else {
            EXPECT_EQ(text, c.expected) << c.name;
        }
    }
}

// With the search path holding only the empty bin_ folder, the tool cannot start. That error names
// openssl and does not carry the prefix of a failed run.
TEST_F(SmimeDecrypt, MissingToolGivesTheSystemsStartFailure) {
    path_.emplace("PATH", bin_.path().string());  // an empty folder
    const std::string text = failure_of(cbc_);
    EXPECT_NE(text.find("openssl"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(kFailed, 0), std::string::npos) << text;
}

// The scripted tool yields the fallback "OpenSSL-Fehler" when it prints nothing or only white
// space, closes its input before the passphrase is written, or is killed. An invalid byte becomes
// U+FFFD, and surrounding white space is trimmed.
TEST_F(SmimeDecrypt, ToolErrorTextIsTrimmedAndMadeValid) {
    struct Case {
        const char* name;
        std::string script;
        std::string passphrase;
        std::string expected;
    } cases[] = {
        {"silent failure", "exit 1\n", "", kFailed + "OpenSSL-Fehler"},
        {"silent failure, input never read", "exec 0<&-\nexit 1\n", "geheim", kFailed + "OpenSSL-Fehler"},
        {"white space only", "printf ' \\n\\t\\n' >&2\nexit 3\n", "", kFailed + "OpenSSL-Fehler"},
        {"invalid bytes", "printf '  Fehler \\377 hier\\n\\n' >&2\nexit 2\n", "",
         kFailed + "Fehler \xEF\xBF\xBD hier"},
        {"killed by a signal", "kill -9 $$\n", "", kFailed + "OpenSSL-Fehler"},
    };
    for (const auto& c : cases) {
        install_tool(c.script);
        // Set after the script is in place. Only the case that closes its input has a passphrase,
        // so writing it meets an input that is already closed.
        config::set(Key::SMIME_KEY_PASSPHRASE, c.passphrase);
        EXPECT_EQ(failure_of(cbc_), c.expected) << c.name;
    }
}

// The script stores each run's arguments and input under numbered names, then writes a small
// entity to its last argument, which is the output path.
TEST_F(SmimeDecrypt, ToolGetsPathsAsArgumentsAndThePassphraseOnlyOnItsInput) {
    const fs::path record = bin_.path() / "record";
    fs::create_directory(record);
    // Records each run's arguments (one per line) and its input.
    install_tool("n=$(ls '" + record.string() + "' | wc -l)\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'/args$n\n"
                 "cat > '" + record.string() + "'/input$n\n"
                 "for a; do last=$a; done\n"
                 "printf 'Content-Type: text/plain\\r\\n\\r\\nok\\r\\n' > \"$last\"\n");
    // A file name with spaces shows that each path reaches the tool as one argument.
    const fs::path message = app_dir_.path() / "Nachricht mit Leerzeichen.eml";
    fs::copy_file(cbc_, message);
    for (const std::string& passphrase : {std::string(), m_.passphrase}) {
        // Cleared each round, so the single expected run is numbered 0.
        fs::remove_all(record);
        fs::create_directory(record);
        config::set(Key::SMIME_KEY_PASSPHRASE, passphrase);
        const fs::path out = smime::decrypt_smime_message(message);
        std::string expected = "smime\n-decrypt\n-in\n" + message.string() + "\n-recip\n" +
                               m_.cert_plain.string() + "\n-inkey\n" + m_.key_plain.string() + "\n";
        // The passphrase only ever comes with "-passin stdin" and is then written as one line on
        // the tool's input; it never appears among the arguments.
        if (!passphrase.empty()) expected += "-passin\nstdin\n";
        expected += "-out\n" + out.string() + "\n";
        EXPECT_EQ(halvorin::read_file(record / "args0"), expected);
        EXPECT_EQ(halvorin::read_file(record / "input0"), passphrase.empty() ? "" : passphrase + "\n");
        EXPECT_EQ(halvorin::read_file(out), "Content-Type: text/plain\r\n\r\nok\r\n");
        // Only args0 and input0 exist, so the tool ran once.
        EXPECT_EQ(entries(record), 2u) << "one run only";
        fs::remove(out);
    }
}

// The script appends each run's arguments to one file and lets only the cms command succeed.
TEST_F(SmimeDecrypt, CmsIsTriedOnlyForMessagesThatDeclareAuthEnvelopedData) {
    const fs::path record = bin_.path() / "record";
    // "smime" always fails; "cms" succeeds. Each run appends its arguments.
    install_tool("echo \"$*\" >> '" + record.string() + "'\n"
                 "[ \"$1\" = cms ] && exit 0\n"
                 "echo 'smime kann das nicht' >&2\nexit 4\n");
    const fs::path plain_enveloped = app_dir_.path() / "cbc.eml";
    write_file(plain_enveloped, "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nAAAA\r\n");
    const fs::path auth_enveloped = app_dir_.path() / "gcm.eml";
    write_file(auth_enveloped, "Content-Type: application/pkcs7-mime; SMIME-Type=AuthEnveloped-Data\r\n\r\nAAAA\r\n");

    // Plain enveloped-data stops after the failed smime run, and the error carries the script's
    // text after the prefix.
    EXPECT_EQ(failure_of(plain_enveloped), kFailed + "smime kann das nicht");
    EXPECT_EQ(halvorin::read_file(record).rfind("smime -decrypt", 0), 0u);
    const std::string runs_text = halvorin::read_file(record);
    // Exactly one line, so cms was never tried.
    EXPECT_EQ(std::count(runs_text.begin(), runs_text.end(), '\n'), 1) << runs_text;

    // Removed so the next message's runs start on the first line.
    fs::remove(record);
    // With AuthEnveloped-Data declared, in any letter case, the failed smime run is followed by a
    // cms run, which succeeds.
    const fs::path out = smime::decrypt_smime_message(auth_enveloped);
    fs::remove(out);
    std::ifstream runs(record);
    std::string first, second;
    std::getline(runs, first);
    std::getline(runs, second);
    // Same options apart from the command (each run writes a fresh file).
    const auto options = [](const std::string& run) {
        const auto start = run.find(' ');
        return run.substr(start, run.find(" -out ") - start);
    };
    EXPECT_EQ(first.rfind("smime -decrypt -in ", 0), 0u) << first;
    EXPECT_EQ(second.rfind("cms -decrypt -in ", 0), 0u) << second;
    // Both commands got the same input, certificate and key options.
    EXPECT_EQ(options(first), options(second));
}
