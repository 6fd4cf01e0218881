// A private key that wants its passphrase typed must not stall an unattended
// gateway that happens to run in a terminal: the tool gets no terminal to ask
// on, so it fails at once and the message is reported.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/gobj.h"
#include "support_files.h"
#include "support_process.h"
#include "support_tmpdir.h"

namespace fs = std::filesystem;

TEST(SmimeTerminal, ToolThatWouldPromptOnTheTerminalFailsInsteadOfWaiting) {
    if (!halvorin::GCharPtr(g_find_program_in_path("script"))) GTEST_SKIP() << "script(1) is needed to provide a terminal";
    TempDir dir;
    const fs::path tools = dir.path() / "tools";
    fs::create_directories(tools);
    // Stands in for openssl asking for a passphrase: reads the terminal when
    // it has one, which would wait forever for someone to type.
    write_file(tools / "openssl",
               "#!/bin/sh\n"
               "if (exec 3</dev/tty) 2>/dev/null; then read -r x </dev/tty; echo \"vom Terminal gelesen\" >&2; exit 1; fi\n"
               "echo \"kein Terminal\" >&2\nexit 1\n");
    fs::permissions(tools / "openssl", fs::perms::owner_all);
    write_file(dir.path() / "cert.pem", "x");
    write_file(dir.path() / "key.pem", "x");
    write_file(dir.path() / "enc.eml",
               "Subject: x\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nAAAA\r\n");
    write_file(dir.path() / "config.json",
               "{\"DECRYPT_SMIME\": true, \"SMIME_CERT_FILE\": \"" + (dir.path() / "cert.pem").string() +
                   "\", \"SMIME_KEY_FILE\": \"" + (dir.path() / "key.pem").string() +
                   "\", \"DOWNLOAD_DIR\": \"" + (dir.path() / "dl").string() + "\"}");

    // script(1) runs the program on a terminal of its own; the time limit
    // ends the run should the tool ever get to wait on it.
    ChildOptions options;
    options.env = {{"PATH", tools.string() + ":/usr/bin:/bin"},
                   {"KESTROVANE_CONFIG_FILE", (dir.path() / "config.json").string()}};
    options.timeout = std::chrono::seconds(30);
    const ProgramRun run = run_program(
        {"script", "-qec", HALVORIN_BINARY_DIR "/mail-gateway --parse " + (dir.path() / "enc.eml").string(), "/dev/null"},
        options);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("S/MIME-Entschl\xC3\xBCsselung fehlgeschlagen: kein Terminal"), std::string::npos)
        << run.out;
}
