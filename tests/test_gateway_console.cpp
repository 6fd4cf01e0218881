// The console program mail-gateway as a real process: Ctrl+C during the wait
// and during a fetch, --once, and a failure that ends it with status 1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support_dovecot.h"
#include "support_files.h"
#include "support_holding_proxy.h"
#include "support_process.h"
#include "support_scripted_peer.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "support_sockets.h"

namespace fs = std::filesystem;

namespace {

// The options of a console run: its configuration file, and the test CA
// trusted, on top of `options`.
ChildOptions console_options(const fs::path& config_file, ChildOptions options) {
    // The gateway reads its configuration path from this variable, and SSL_CERT_FILE makes the
    // OpenSSL default verification trust the test CA, so the TLS connection to DovecotServer
    // passes without turning verification off.
    options.env.push_back({"KESTROVANE_CONFIG_FILE", config_file.string()});
    options.env.push_back({"SSL_CERT_FILE", DovecotServer::ca_file().string()});
    return options;
}

// Deletes the file and hands back the same path, so it can run inside the member initializer list
// before RunningProgram opens the output; each Console therefore starts with an empty output file,
// and a Console given another Console's output path would wipe that output.
const fs::path& emptied(const fs::path& file) {
    fs::remove(file);
    return file;
}

// Puts the gateway executable in front as argv[0]; the test's own arguments, such as --once,
// follow it.
std::vector<std::string> console_argv(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(HALVORIN_BINARY_DIR) + "/mail-gateway");
    return args;
}

// The running console program, killed at the end if it is still there, its
// standard output and error in a fresh file `output`.
class Console {
public:
    // options: for example a file size limit, as on a nearly full disk
    // (writes beyond it fail with "File too large").
    Console(const fs::path& config_file, std::vector<std::string> args, const fs::path& output,
            ChildOptions options = {})
        : program_(console_argv(std::move(args)), emptied(output), console_options(config_file, std::move(options))) {}
    // SIGINT by default, the signal a terminal sends on Ctrl+C; tests pass SIGTERM, SIGHUP or
    // SIGKILL to check the other ways a run can end.
    void interrupt(int signal = SIGINT) const { program_.signal(signal); }
    // The exit status, or nullopt if the program has not ended within 20 s.
    std::optional<int> wait() { return program_.wait(std::chrono::seconds(20)); }

private:
    RunningProgram program_;
};

// Every test gets a fresh TempDir, and all configuration, data, output and input folders live
// under it, so runs never share a log, a lock or temp files.
class GatewayConsole : public ::testing::Test {
protected:
    // Builds the defaults and then merges `extra` over them, so a test can replace single keys
    // such as INPUT_DIR or IMAP_PASSWORD. The plain-connection password "pw" matches the LOGIN
    // line the scripted peers expect. POLL_INTERVAL of 3600 s keeps a second timed poll from
    // happening while a test runs.
    void write_config(int port, bool ssl, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json c = {
            {"IMAP_SERVER", "127.0.0.1"}, {"IMAP_PORT", port}, {"IMAP_USER", "alice"},
            {"IMAP_PASSWORD", ssl ? "secret pass" : "pw"}, {"IMAP_USE_SSL", ssl}, {"IMAP_STARTTLS", false},
            {"IMAP_FOLDER", "INBOX"}, {"PROCESSED_FOLDER", "Verarbeitet"}, {"POLL_INTERVAL", 3600},
            {"DATA_DIR", (dir.path() / "data").string()}, {"DOWNLOAD_DIR", (dir.path() / "download").string()},
            {"OUTPUT_DIR", (dir.path() / "output").string()}, {"INPUT_DIR", (dir.path() / "input").string()},
            {"SAVE_PDF", false}};
        // update replaces top-level keys of the same name and adds new ones; it never merges
        // inside a value.
        c.update(extra);
        write_file(config_file(), c.dump(2));
    }
    fs::path config_file() const { return dir.path() / "config.json"; }
    fs::path output_file() const { return dir.path() / "console.txt"; }
    // The log file's lines as "LEVEL | message", without time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::error_code ec;
        // A log that does not exist yet gives an empty list instead of an exception, because
        // wait_for_log_line starts polling before the program has written anything.
        if (!fs::exists(dir.path() / "data" / "mail_gateway.log", ec)) return lines;
        std::istringstream in(halvorin::read_file(dir.path() / "data" / "mail_gateway.log"));
        // A line counts as a log entry only when it is longer than 26 characters and its fifth
        // character is '-'. The first 26 characters, the time stamp and its separator, are cut
        // away, and other lines, such as trace lines that follow an error, are dropped.
        for (std::string line; std::getline(in, line);)
            if (line.size() > 26 && line[4] == '-') lines.push_back(line.substr(26));
        return lines;
    }
    // Rereads the whole log up to 200 times at 100 ms, about 20 s in all. A line must match in
    // full after the stamp is cut; a prefix is not enough.
    bool wait_for_log_line(const std::string& wanted) const {
        for (int i = 0; i < 200; ++i) {
            const auto lines = log_lines();
            if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // With the error_code overload a missing data folder yields an end iterator, so the result is
    // simply empty instead of throwing.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> temps;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path() / "data", ec))
            if (e.path().filename().string().ends_with(".incoming")) temps.push_back(e.path().string());
        return temps;
    }
    // When the log has fewer than n lines, the whole log is returned, so a comparison with n
    // expected lines fails and shows what was there instead of reading out of range.
    std::vector<std::string> last_lines(std::size_t n) const {
        const auto lines = log_lines();
        if (lines.size() < n) return lines;
        return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
    }
    TempDir dir;
};

TEST_F(GatewayConsole, CtrlCDuringTheWaitEndsNormally) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    write_config(server.imaps_port(), true);
    Console console(config_file(), {}, output_file());
    // The gateway logs this line once it has entered the IDLE wait for new mail.
    const std::string push = "INFO | Push aktiv: neue Mails werden sofort verarbeitet (IDLE)";
    ASSERT_TRUE(wait_for_log_line(push)) << halvorin::read_file(output_file());
    // The pause lets the program go on from writing the line into the wait itself, so the signal
    // arrives during the wait and not right at the log write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    console.interrupt();
    EXPECT_EQ(console.wait(), 0) << halvorin::read_file(output_file());
    EXPECT_EQ(last_lines(4), (std::vector<std::string>{"INFO | Prüfe neue Mails...", push, "INFO | Mail Gateway gestoppt",
                                                       "INFO | Programm manuell beendet"}));
    // A clean stop leaves no partly received ".incoming" file in the data folder.
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(GatewayConsole, CtrlCWhileConnectingOrFetchingEndsNormally) {
    const std::string login = "C: a1 LOGIN \"alice\" \"pw\"";
    struct Row {
        const char* name;
        std::vector<std::string> script;  // the peer stops answering at the end
        std::string reached;              // the log line after which Ctrl+C comes
        std::vector<std::string> last;    // the log's last lines
    };
    // In the first row the peer never sends a greeting, so the client hangs while connecting. In
    // the second row the peer answers up to the SEARCH that finds UID 7, then takes the FETCH and
    // LOGOUT without ever replying, so the client is stuck in the fetch.
    const Row rows[] = {
        // No greeting: before the loop's first flag test, so no clean-up.
        {"connecting", {login}, "", {"", "INFO | Programm manuell beendet"}},
        {"fetching",
         {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", login, "S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] done", "C: a2 SELECT \"INBOX\"",
          "S: a2 OK done", "C: a3 UID SEARCH UNSEEN", "S: * SEARCH 7", "S: a3 OK done",
          "C: a4 UID FETCH 7 BODY.PEEK[]", "C: a5 LOGOUT"},
         "INFO | Verarbeite Mail UID: 7",
         {"INFO | Verarbeite Mail UID: 7", "INFO | Mail Gateway gestoppt", "INFO | Programm manuell beendet"}},
    };
    // A service stop or shutdown (SIGTERM) and a closed terminal (SIGHUP) end
    // the program as Ctrl+C does; the message in hand is left unseen.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    for (const auto& row : rows) {
        // The connecting row runs only under SIGINT, so there are four runs in all: both rows
        // under SIGINT, then the fetching row under SIGTERM and under SIGHUP.
        if (signal != SIGINT && std::string(row.name) == "connecting") continue;
        SCOPED_TRACE(std::string(row.name) + " signal " + std::to_string(signal));
        // Each run must start without the previous run's log and temp files, because log_lines and
        // temp_files both read this folder.
        fs::remove_all(dir.path() / "data");
        ScriptedPeer peer(row.script);
        write_config(peer.port(), false);
        // The peer's port is different in every run, so the expected connect line has to be built
        // anew each time.
        const std::string connect_line = "INFO | Verbinde zu 127.0.0.1:" + std::to_string(peer.port()) +
                                         " (ssl=False, starttls=False)";
        const std::string reached = row.reached.empty() ? connect_line : row.reached;
        auto last = row.last;
        // An empty first entry in `last` stands for this run's connect line, which is only known
        // once the port is.
        if (last[0].empty()) last[0] = connect_line;
        Console console(config_file(), {}, output_file());
        ASSERT_TRUE(wait_for_log_line(reached)) << halvorin::read_file(output_file());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        console.interrupt(signal);
        EXPECT_EQ(console.wait(), 0) << halvorin::read_file(output_file());
        EXPECT_EQ(last_lines(last.size()), last);
        EXPECT_TRUE(temp_files().empty());
        // No output file for message 7 may exist, because its fetch never completed.
        EXPECT_FALSE(fs::exists(dir.path() / "output" / "7_ohne_betreff.eml"));
        // No STORE command reaches the peer, so no flag of the message is changed on the server.
        for (const auto& line : peer.received()) EXPECT_EQ(line.find("STORE"), std::string::npos) << line;
    }
}

TEST_F(GatewayConsole, OnceHandlesOnePollAndEnds) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    // The UID the server assigned is part of every file name the gateway writes, so the test reads
    // it here instead of assuming one.
    const auto uid = server.append("INBOX", "Subject: Einmal\n\nText\n");
    write_config(server.imaps_port(), true);
    Console console(config_file(), {"--once"}, output_file());
    EXPECT_EQ(console.wait(), 0) << halvorin::read_file(output_file());
    // The base name is the UID, an underscore and the subject; UID 1 gives "1_Einmal".
    const std::string base = std::to_string(uid) + "_Einmal";
    EXPECT_EQ(last_lines(3), (std::vector<std::string>{"INFO | Meta-Datei gespeichert: " + base + ".meta.json",
                                                       "INFO | Mail erfolgreich verarbeitet: " + base,
                                                       "INFO | Mail Gateway gestoppt"}));
    EXPECT_TRUE(fs::exists(dir.path() / "output" / (base + ".eml")));
    // After a successful run the message has been moved into the processed folder.
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
}

TEST_F(GatewayConsole, OnceEndsWithStatusOneWhenAMessageFailed) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    const auto failing = server.append("INBOX", "Subject: Kaputt\n\nText\n");
    // Copying the output onto itself fails the message.
    write_config(server.imaps_port(), true,
                 {{"COPY_OUTPUT_TO_INPUT_DIR", true}, {"INPUT_DIR", (dir.path() / "output").string()}});
    Console console(config_file(), {"--once"}, output_file());
    // With --once, a single failed message turns the exit status into 1 even though the run
    // otherwise finished normally.
    EXPECT_EQ(console.wait(), 1) << halvorin::read_file(output_file());
    const auto lines = log_lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                  return l.starts_with("ERROR | Fehler bei Mail " + std::to_string(failing) + ": ");
              }), lines.end());
    // The failure does not cut the shutdown short: the stop line is still the last line of the
    // log.
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
}

TEST_F(GatewayConsole, KilledBeforeTheMoveLeavesTheMessageForTheNextRun) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    const auto uid = server.append("INBOX",
                                   "Subject: Absturz\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                                   "--b\nContent-Type: text/plain\n\nText\n--b\nContent-Type: application/octet-stream\n"
                                   "Content-Disposition: attachment; filename=\"daten.bin\"\n\nInhalt\n--b--\n");
    // The proxy lets everything through up to the command that marks the
    // message seen, which is sent only once every file is in place.
    HoldingProxy proxy(server.imap_port(), "+FLAGS.SILENT (\\Seen)");
    // The proxy speaks plain IMAP to the gateway, so the default "pw" is replaced with the
    // server's own password.
    write_config(proxy.port(), false, {{"IMAP_PASSWORD", server.password()}});
    {
        // The inner scope destroys the first Console before the second run starts.
        Console first(config_file(), {"--once"}, output_file());
        ASSERT_TRUE(proxy.wait_until_holding(std::chrono::seconds(20))) << halvorin::read_file(output_file());
        // SIGKILL cannot be caught, so none of the gateway's shutdown or clean-up code runs.
        first.interrupt(SIGKILL);
        // wait reports a death by signal as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
    }
    // Maps each file name in the output folder to its full contents, so the two runs can be
    // compared byte for byte.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(dir.path() / "output"))
            files[e.path().filename().string()] = halvorin::read_file(e.path());
        return files;
    };
    const auto written = snapshot();
    const std::string base = std::to_string(uid) + "_Absturz";
    // The three files are the message copy, its meta file and the attachment.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written.count(base + ".eml") + written.count(base + ".meta.json") + written.count(base + "_Anlage1.bin"), 3u);
    auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    // The held STORE never reached the server, so the message is still unseen and will be found by
    // the next poll.
    EXPECT_FALSE(inbox[0].has_flag("\\Seen"));

    // The second run connects directly over TLS, without the proxy.
    write_config(server.imaps_port(), true);
    Console second(config_file(), {"--once"}, output_file());
    EXPECT_EQ(second.wait(), 0) << halvorin::read_file(output_file());
    // The second run rewrites nothing: the output folder is the same set of files with the same
    // contents.
    EXPECT_EQ(snapshot(), written);
    EXPECT_EQ(written.at(base + ".eml"), inbox[0].body);
    EXPECT_TRUE(server.messages("INBOX").empty());
    const auto moved = server.messages("Verarbeitet");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].has_flag("\\Seen"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(GatewayConsole, SecondGatewayOnTheSameDataFolderRefusesToStart) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    write_config(server.imaps_port(), true);
    Console first(config_file(), {}, output_file());
    ASSERT_TRUE(wait_for_log_line("INFO | Push aktiv: neue Mails werden sofort verarbeitet (IDLE)"))
        << halvorin::read_file(output_file());
    // The second run needs its own output file, because Console deletes its output path on
    // construction and would otherwise wipe the first run's output.
    const fs::path second_output = dir.path() / "second.txt";
    Console second(config_file(), {"--once"}, second_output);
    EXPECT_EQ(second.wait(), 1);
    const std::string said = halvorin::read_file(second_output);
    EXPECT_NE(said.find("arbeitet bereits mit dem Datenordner " + (dir.path() / "data").string()), std::string::npos)
        << said;
    // The refusal happens before any connection attempt.
    EXPECT_EQ(said.find("Verbinde zu"), std::string::npos) << said;  // refused before connecting
    first.interrupt();
    EXPECT_EQ(first.wait(), 0);
    // The lock file stays behind; the next gateway takes it over.
    Console third(config_file(), {"--once"}, second_output);
    EXPECT_EQ(third.wait(), 0) << halvorin::read_file(second_output);
}

TEST_F(GatewayConsole, FullDiskFailsTheMessageWithoutHalfFilesOrAMove) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    // Many distinct letters: the fonts the PDF embeds grow with them.
    std::string text = "Subject: Voll\nContent-Type: text/plain; charset=utf-8\n\n";
    // Starts at code point 0xC0 and jumps from 0x250 to 0x391 and from 0x3D0 to 0x410, going back
    // to 0xC0 at 0x500, until the text holds at least 6000 bytes. g_unichar_to_utf8 writes one to
    // six bytes and returns how many it wrote. A newline goes after every code point divisible by
    // 32; 0xC0 (192) is the first.
    for (gunichar c = 0xC0; text.size() < 6000; ++c) {
        if (c == 0x250) c = 0x391;
        if (c == 0x3D0) c = 0x410;
        if (c == 0x500) c = 0xC0;
        char utf8[8];
        text.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
        if (c % 32 == 0) text += '\n';
    }
    const auto uid = server.append("INBOX", text);
    write_config(server.imaps_port(), true, {{"SAVE_PDF", true}});
    // Room for the message and its copy, not for its PDF (fonts included).
    ChildOptions nearly_full_disk;
    // Each file the program writes is capped at 12 KiB.
    nearly_full_disk.file_size_limit = 12 * 1024;
    Console console(config_file(), {"--once"}, output_file(), nearly_full_disk);
    EXPECT_EQ(console.wait(), 1) << halvorin::read_file(output_file());

    const std::string base = std::to_string(uid) + "_Voll";
    const auto stored = server.messages("INBOX");
    ASSERT_EQ(stored.size(), 1u);
    // The failed message stays in INBOX, flagged both seen and with the error flag, so it is not
    // fetched again until it is requeued.
    EXPECT_TRUE(stored[0].has_flag("\\Seen"));
    EXPECT_TRUE(stored[0].has_flag("$MailConnectorError"));
    EXPECT_TRUE(server.messages("Verarbeitet").empty());
    // The copy fitted, the PDF did not; every file under its final name is whole.
    EXPECT_TRUE(fs::exists(dir.path() / "output" / (base + ".eml")));
    // Every file in the output folder must be the .eml copy and must equal the stored message,
    // which together prove it is the only file there.
    for (const auto& e : fs::directory_iterator(dir.path() / "output")) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name, base + ".eml");
        EXPECT_EQ(halvorin::read_file(e.path()), stored[0].body) << name;
    }
    const auto lines = log_lines();
    const auto failed = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with("ERROR | Fehler bei Mail " + std::to_string(uid) + ": ");
    });
    ASSERT_NE(failed, lines.end());
    // The error line comes directly after the line reporting the saved .eml.
    EXPECT_EQ(*(failed - 1), "INFO | EML gespeichert: " + base + ".eml");
}

TEST_F(GatewayConsole, RequeueFailedHandsFlaggedMessagesBackAndSaysHowMany) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    const auto failed = server.append("INBOX", "Subject: Nochmal\n\nText\n", true);
    server.set_flags("INBOX", failed, "$MailConnectorError");
    const auto read = server.append("INBOX", "Subject: Gelesen\n\nText\n", true);
    write_config(server.imaps_port(), true);
    Console console(config_file(), {"--requeue-failed"}, output_file());
    EXPECT_EQ(console.wait(), 0) << halvorin::read_file(output_file());
    EXPECT_EQ(log_lines().back(), "INFO | 1 fehlgeschlagene Mail(s) zur erneuten Verarbeitung freigegeben");
    const auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 2u);
    // The flagged message is back to unread and without the error flag; the other message keeps
    // its \Seen flag.
    EXPECT_EQ(inbox[0].uid, failed);
    EXPECT_FALSE(inbox[0].has_flag("\\Seen"));
    EXPECT_FALSE(inbox[0].has_flag("$MailConnectorError"));
    EXPECT_EQ(inbox[1].uid, read);
    EXPECT_TRUE(inbox[1].has_flag("\\Seen"));
}

TEST_F(GatewayConsole, FailureToConnectEndsWithStatusOneAndIsNotLogged) {
    // Nothing listens on a free port, so the connection is refused.
    write_config(test_sockets::free_port(), false);
    Console console(config_file(), {}, output_file());
    EXPECT_EQ(console.wait(), 1);
    const std::string out = halvorin::read_file(output_file());
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // The last log line is the connection attempt; the failure itself never reaches the log file.
    EXPECT_TRUE(lines.back().starts_with("INFO | Verbinde zu 127.0.0.1:")) << lines.back();
    // The failure text is on standard error, after the log lines there.
    const auto last_break = out.rfind('\n', out.size() - 2);
    const std::string last = out.substr(last_break + 1);
    // The last line has no " | " separator, so it is not in log format.
    EXPECT_EQ(last.find(" | "), std::string::npos) << out;
    EXPECT_FALSE(last.empty());
    EXPECT_TRUE(temp_files().empty());
}


// True while `pid` runs (a zombie has ended; only its parent has not looked yet).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// An openssl that has written part of the plain text, started a helper of
// its own, and takes its time; the program finds it on its search path and
// its temporary folder in `temp`.
class SlowDecryption {
public:
    explicit SlowDecryption(const fs::path& dir)
        : tools_(dir / "tools"), temp_(dir / "tmp"), pids_(dir / "pids"), dir_(dir) {
        fs::create_directories(tools_);
        fs::create_directories(temp_);
        // The script takes the path after -out, writes one line of plain text there and starts a
        // 60-second sleep in the background. It writes its own PID and the sleep's PID to a ".new"
        // file and renames it into place, so wait_started never reads a half-written file. The
        // final wait keeps the script running while the sleep lasts.
        write_file(tools_ / "openssl", "#!/bin/sh\n"
                                       "while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done\n"
                                       "echo 'Der Tresor steht im Keller.' > \"$out\"\n"
                                       "sleep 60 &\n"
                                       "echo \"$$ $!\" > '" + pids_.string() + ".new'\n"
                                       "mv '" + pids_.string() + ".new' '" + pids_.string() + "'\n"
                                       "wait\n");
        // owner_all makes the script readable, writable and executable for its owner only, so the
        // shell can run it.
        fs::permissions(tools_ / "openssl", fs::perms::owner_all);
        // The script never reads these files; they only have to exist.
        write_file(dir / "cert.pem", "Zertifikat\n");
        write_file(dir / "key.pem", "Schlüssel\n");
    }
    // A test that fails halfway still leaves no script or sleep process running behind it.
    ~SlowDecryption() {
        if (helper_ > 0 && running(helper_)) ::kill(helper_, SIGKILL);
        if (tool_ > 0 && running(tool_)) ::kill(tool_, SIGKILL);
    }
    nlohmann::json settings() const {
        return {{"DECRYPT_SMIME", true}, {"SMIME_CERT_FILE", (dir_ / "cert.pem").string()},
                {"SMIME_KEY_FILE", (dir_ / "key.pem").string()}};
    }
    ChildOptions options() const {
        // The tools folder goes first on PATH so that "openssl" resolves to the script. When PATH
        // is unset, a fixed default is used.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ChildOptions with_tools;
        with_tools.env = {{"PATH", tools_.string() + ":" + path}, {"TMPDIR", temp_.string()}};
        return with_tools;
    }
    // True once the tool runs and has started its helper.
    bool wait_started() {
        // Waits up to 200 × 100 ms for the renamed PID file to appear.
        for (int i = 0; i < 200 && !fs::exists(pids_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!fs::exists(pids_)) return false;
        // Reads the script's PID first, then the sleep's PID, in the order the script wrote them.
        std::ifstream(pids_) >> tool_ >> helper_;
        return tool_ > 0 && helper_ > 0;
    }
    // True once the tool and its helper have both ended (bounded wait).
    bool both_ended() const {
        // Polls for at most 50 × 100 ms, about 5 s, before giving its answer.
        for (int i = 0; i < 50 && (running(tool_) || running(helper_)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !running(tool_) && !running(helper_);
    }
    const fs::path& temp() const { return temp_; }

private:
    fs::path tools_, temp_, pids_, dir_;
    pid_t tool_ = 0, helper_ = 0;
};

// The headers mark the message as S/MIME enveloped data, so the gateway starts the decryption
// tool. The script ignores its input, so the short body only has to be present.
constexpr const char* kEncryptedMessage =
    "Subject: Verschluesselt\nMIME-Version: 1.0\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
    "Content-Transfer-Encoding: base64\n\nMIAGCSqGSIb3DQEHA6CAMIACAQAx\n";

TEST_F(GatewayConsole, SigtermDuringADecryptionEndsTheHelperWithEverythingItStarted) {
    DovecotServer server;
    server.create_folder("Verarbeitet");
    server.append("INBOX", kEncryptedMessage);
    SlowDecryption slow(dir.path());
    write_config(server.imaps_port(), true, slow.settings());
    Console console(config_file(), {}, output_file(), slow.options());
    ASSERT_TRUE(slow.wait_started()) << halvorin::read_file(output_file());
    console.interrupt(SIGTERM);
    // A SIGTERM during the decryption still ends the run with status 0.
    EXPECT_EQ(console.wait(), 0) << halvorin::read_file(output_file());
    EXPECT_TRUE(slow.both_ended());
    // The plain text the tool wrote into TMPDIR must be gone once the program has ended.
    EXPECT_TRUE(fs::is_empty(slow.temp())) << "the decrypted text must be gone";
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(last_lines(1), std::vector<std::string>{"INFO | Programm manuell beendet"});
}

// Parsing a file is read-only: it ends at once, but not before the helper
// and its plain text are gone.
TEST_F(GatewayConsole, SigtermDuringADecryptingParseEndsAtOnceWithTheHelper) {
    SlowDecryption slow(dir.path());
    write_config(1, false, slow.settings());
    write_file(dir.path() / "secret.eml", kEncryptedMessage);
    Console console(config_file(), {"--parse", (dir.path() / "secret.eml").string()}, output_file(), slow.options());
    ASSERT_TRUE(slow.wait_started()) << halvorin::read_file(output_file());
    console.interrupt(SIGTERM);
    // In --parse mode, SIGTERM ends the program with status 130, not 0.
    EXPECT_EQ(console.wait(), 130) << halvorin::read_file(output_file());
    EXPECT_TRUE(slow.both_ended());
    EXPECT_TRUE(fs::is_empty(slow.temp())) << "the decrypted text must be gone";
}

}  // namespace
