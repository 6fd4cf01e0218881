// Faults a real server cannot show, played by a scripted IMAP peer: a
// connection dropped in the middle of a batch, a NO to UID COPY, a failing
// SELECT, a refused IDLE.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "config/config.h"
#include "gateway_test_support.h"
#include "gateway/gateway.h"
#include "support_scripted_peer.h"
#include "support_tmpdir.h"

using config::Key;
using gateway_test::LogCapture;

namespace {

const bool gmime_ready = [] {
    g_mime_init();
    return true;
}();

// The greeting and login every script starts with.
std::vector<std::string> session_start(const std::string& caps = "IMAP4rev1 UIDPLUS") {
    return {"S: * OK [CAPABILITY " + caps + "] ready", "C: a1 LOGIN \"alice\" \"pw\"",
            "S: a1 OK [CAPABILITY " + caps + "] done"};
}

// A poll that finds `uids` (tags a{tag} and a{tag+1}).
std::vector<std::string> poll_rows(int tag, const std::string& uids) {
    const std::string t1 = "a" + std::to_string(tag), t2 = "a" + std::to_string(tag + 1);
    return {"C: " + t1 + " SELECT \"INBOX\"", "S: * 3 EXISTS", "S: * OK [PERMANENTFLAGS (\\Seen \\*)] ok",
            "S: " + t1 + " OK [READ-WRITE] done",
            "C: " + t2 + " UID SEARCH UNSEEN", "S: * SEARCH " + uids, "S: " + t2 + " OK done"};
}

// UID FETCH of a small message with the subject "Eins".
std::vector<std::string> fetch_rows(int tag, int uid) {
    const std::string t = "a" + std::to_string(tag);
    // Literal: "Subject: Eins\r\n" + "\r\n" + "Text" = 21 bytes, then ")".
    return {"C: " + t + " UID FETCH " + std::to_string(uid) + " BODY.PEEK[]",
            "S: * 1 FETCH (UID " + std::to_string(uid) + " BODY[] {21}", "S: Subject: Eins", "S: ",
            "S: Text)", "S: " + t + " OK done"};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class GatewayFaults : public ::testing::Test {
protected:
    void use_peer(const ScriptedPeer& peer) {
        gateway_test::use_folders_in(app.path());
        gateway::setup_logging();
        config::set(Key::IMAP_SERVER, std::string("127.0.0.1"));
        config::set(Key::IMAP_PORT, std::int64_t{peer.port()});
        config::set(Key::IMAP_USE_SSL, false);
        config::set(Key::IMAP_STARTTLS, false);
        config::set(Key::IMAP_USER, std::string("alice"));
        config::set(Key::IMAP_PASSWORD, std::string("pw"));
        config::set(Key::PROCESSED_FOLDER, std::string("Verarbeitet"));
        config::set(Key::POLL_INTERVAL, std::int64_t{1});
        config::set(Key::SAVE_PDF, false);
        gateway::running = true;
    }
    // Runs the loop until `count` lines start with `prefix`, then stops it.
    void run_until(LogCapture& capture, const std::string& prefix, int count) {
        run_loop_until(capture, [&](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(prefix); }) >= count;
        });
    }
    TempDir app;
};

TEST_F(GatewayFaults, DroppedConnectionLeavesTheRestUnseenAndStartsOneOutage) {
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7 8 9"), fetch_rows(4, 7),
                              {"C: a5 UID STORE 7 +FLAGS.SILENT (\\Seen)", "C: a6 UID COPY 7 \"Verarbeitet\"",
                               "S: a5 OK done", "S: a6 OK done", "C: a7 UID STORE 7 +FLAGS.SILENT (\\Deleted)",
                               "C: a8 UID EXPUNGE 7", "S: a7 OK done", "S: a8 OK done",
                               "C: a9 UID FETCH 8 BODY.PEEK[]", "X"}}));
    use_peer(peer);
    LogCapture capture;
    // The peer takes one client only, so every new connection is refused.
    run_until(capture, "ERROR | Verbindung zum IMAP-Server unterbrochen: ", 1);

    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) lines.push_back(l.substr(0, l.find('\n')));
    const auto done = std::find(lines.begin(), lines.end(), "INFO | Mail erfolgreich verarbeitet: 7_Eins");
    ASSERT_NE(done, lines.end());
    ASSERT_EQ(lines.end() - done, 5);
    EXPECT_EQ(done[1], "INFO | Verarbeite Mail UID: 8");
    EXPECT_TRUE(done[2].starts_with("ERROR | Fehler bei Mail 8: ")) << done[2];
    // Message 9 is not tried on the dead connection; it stays for the next poll.
    EXPECT_TRUE(done[3].starts_with("ERROR | Verbindung zum IMAP-Server unterbrochen: Verbindung zu 127.0.0.1:"))
        << done[3];
    EXPECT_EQ(done[4], "INFO | Mail Gateway gestoppt");
    EXPECT_TRUE(peer.mismatches().empty());
}

TEST_F(GatewayFaults, RefusedCopyFailsTheMessageAndMarksIt) {
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7"), fetch_rows(4, 7),
                              {"C: a5 UID STORE 7 +FLAGS.SILENT (\\Seen)", "C: a6 UID COPY 7 \"Verarbeitet\"",
                               "S: a5 OK done", "S: a6 NO [TRYCREATE] Mailbox doesn't exist: Verarbeitet",
                               "C: a7 UID STORE 7 +FLAGS.SILENT (\\Seen $MailConnectorError)", "S: a7 OK done",
                               "C: a8 LOGOUT", "S: * BYE Logging out", "S: a8 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    EXPECT_FALSE(gateway::process_loop_once());

    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "INFO | Meta-Datei gespeichert: 7_Eins.meta.json");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(
        "ERROR | Fehler bei Mail 7: Fehler beim Verschieben: UID COPY fehlgeschlagen: [TRYCREATE] "
        "Mailbox doesn't exist: Verarbeitet\n"))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_TRUE(peer.mismatches().empty());  // no \Deleted after the refused copy
}

TEST_F(GatewayFaults, RefusedIdleFallsBackToPolling) {
    const std::string caps = "IMAP4rev1 UIDPLUS IDLE";
    ScriptedPeer peer(concat({session_start(caps), poll_rows(2, ""),
                              {"C: a4 IDLE", "S: a4 BAD IDLE not allowed now"}, poll_rows(5, ""),
                              {"C: a7 LOGOUT", "S: * BYE Logging out", "S: a7 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    run_until(capture, "INFO | Prüfe neue Mails...", 2);

    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "INFO | Prüfe neue Mails...");
    EXPECT_EQ(lines[lines.size() - 3], "WARNING | IDLE abgelehnt, Abruf alle 1 Sekunden: IDLE fehlgeschlagen: "
                                       "IDLE not allowed now");
    EXPECT_EQ(lines[lines.size() - 2], "INFO | Prüfe neue Mails...");
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_TRUE(peer.mismatches().empty());
}

TEST_F(GatewayFaults, FailedSelectIsLoggedAndTheNextPollUsesTheSameConnection) {
    ScriptedPeer peer(concat({session_start(),
                              {"C: a2 SELECT \"INBOX\"", "S: a2 NO Mailbox doesn't exist: INBOX"},
                              poll_rows(3, ""),
                              {"C: a5 LOGOUT", "S: * BYE Logging out", "S: a5 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    run_until(capture, "INFO | Prüfe neue Mails...", 2);

    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "INFO | Prüfe neue Mails...");
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("ERROR | IMAP Fehler: ")) << lines[lines.size() - 3];
    EXPECT_NE(lines[lines.size() - 3].find("Mailbox doesn't exist: INBOX"), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 2], "INFO | Prüfe neue Mails...");
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_TRUE(peer.mismatches().empty());
}

}  // namespace
