// A private key that wants its passphrase typed must not stall an unattended
// gateway that happens to run in a terminal: the tool gets no terminal to ask
// on, so it fails at once and the message is reported.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/gobj.h"
#include "support_tmpdir.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& data, bool executable = false) {
    std::ofstream(p, std::ios::binary) << data;
    if (executable) fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(SmimeTerminal, ToolThatWouldPromptOnTheTerminalFailsInsteadOfWaiting) {
    if (!halvorin::GCharPtr(g_find_program_in_path("script"))) GTEST_SKIP() << "script(1) is needed to provide a terminal";
    TempDir dir;
    const fs::path tools = dir.path() / "tools";
    fs::create_directories(tools);
    // Stands in for openssl asking for a passphrase: reads the terminal when
    // it has one, which would wait forever for someone to type.
    write(tools / "openssl",
          "#!/bin/sh\n"
          "if (exec 3</dev/tty) 2>/dev/null; then read -r x </dev/tty; echo \"vom Terminal gelesen\" >&2; exit 1; fi\n"
          "echo \"kein Terminal\" >&2\nexit 1\n",
          true);
    write(dir.path() / "cert.pem", "x");
    write(dir.path() / "key.pem", "x");
    write(dir.path() / "enc.eml",
          "Subject: x\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nAAAA\r\n");
    write(dir.path() / "config.json",
          "{\"DECRYPT_SMIME\": true, \"SMIME_CERT_FILE\": \"" + (dir.path() / "cert.pem").string() +
              "\", \"SMIME_KEY_FILE\": \"" + (dir.path() / "key.pem").string() +
              "\", \"DOWNLOAD_DIR\": \"" + (dir.path() / "dl").string() + "\"}");

    // script(1) runs the program on a terminal of its own; timeout(1) bounds
    // the run should the tool ever get to wait on it.
    const std::string command = "env PATH=" + tools.string() + ":/usr/bin:/bin KESTROVANE_CONFIG_FILE=" +
                                (dir.path() / "config.json").string() + " " HALVORIN_BINARY_DIR "/mail-gateway --parse " +
                                (dir.path() / "enc.eml").string();
    gchar* argv[] = {const_cast<gchar*>("timeout"), const_cast<gchar*>("30"), const_cast<gchar*>("script"),
                     const_cast<gchar*>("-qec"),    const_cast<gchar*>(command.c_str()),
                     const_cast<gchar*>("/dev/null"), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                             &status, &error))
        << (error ? error->message : "");
    const std::string printed = out ? out : "";
    g_free(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << printed;
    EXPECT_NE(printed.find("S/MIME-Entschl\xC3\xBCsselung fehlgeschlagen: kein Terminal"), std::string::npos)
        << printed;
}
