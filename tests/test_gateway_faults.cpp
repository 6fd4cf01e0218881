// Faults a real server cannot show, played by a scripted IMAP peer: a
// connection dropped in the middle of a batch, a NO to UID COPY, a failing
// SELECT.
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
#include "gateway/log.h"

using config::Key;
using gateway_test::LogCapture;

namespace {

const bool gmime_ready = [] {
    g_mime_init();
    return true;
}();

// The greeting and login every script starts with.
std::vector<std::string> session_start() {
    return {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "C: a1 LOGIN \"alice\" \"pw\"",
            "S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] done"};
}

// A poll that finds `uids` (tags a{tag} and a{tag+1}).
std::vector<std::string> poll_rows(int tag, const std::string& uids) {
    const std::string t1 = "a" + std::to_string(tag), t2 = "a" + std::to_string(tag + 1);
    return {"C: " + t1 + " SELECT \"INBOX\"", "S: * 3 EXISTS", "S: " + t1 + " OK [READ-WRITE] done",
            "C: " + t2 + " UID SEARCH UNSEEN", "S: * SEARCH " + uids, "S: " + t2 + " OK done"};
}

// UID FETCH of a small message with the subject "Eins".
std::vector<std::string> fetch_rows(int tag, int uid) {
    const std::string t = "a" + std::to_string(tag);
    // Literal: "Subject: Eins\r\n" + "\r\n" + "Text" = 21 bytes, then ")".
    return {"C: " + t + " UID FETCH " + std::to_string(uid) + " BODY[]",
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
        gateway::keep_running = true;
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

TEST_F(GatewayFaults, DroppedConnectionFailsEachRemainingMessageThenEveryPoll) {
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7 8 9"), fetch_rows(4, 7),
                              {"C: a5 UID COPY 7 \"Verarbeitet\"", "S: a5 OK done",
                               "C: a6 UID STORE 7 +FLAGS (\\Deleted)", "S: a6 OK done",
                               "C: a7 UID EXPUNGE 7", "S: a7 OK done", "C: a8 UID FETCH 8 BODY[]", "X"}}));
    use_peer(peer);
    LogCapture capture;
    run_until(capture, "ERROR | IMAP Fehler: ", 2);

    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) lines.push_back(l.substr(0, l.find('\n')));
    const auto done = std::find(lines.begin(), lines.end(), "INFO | Mail erfolgreich verarbeitet: 7_Eins");
    ASSERT_NE(done, lines.end());
    ASSERT_GE(lines.end() - done, 8);
    EXPECT_EQ(done[1], "INFO | Verarbeite Mail UID: 8");
    EXPECT_TRUE(done[2].starts_with("ERROR | Fehler bei Mail 8: ")) << done[2];
    EXPECT_EQ(done[3], "INFO | Verarbeite Mail UID: 9");
    EXPECT_TRUE(done[4].starts_with("ERROR | Fehler bei Mail 9: ")) << done[4];
    EXPECT_EQ(done[5], "INFO | Prüfe neue Mails...");
    EXPECT_TRUE(done[6].starts_with("ERROR | IMAP Fehler: ")) << done[6];
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    // The trace follows the message's error line.
    const auto all = capture.lines();
    const auto failed8 = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.starts_with("ERROR | Fehler bei Mail 8: ");
    });
    EXPECT_NE(failed8->find("\nImapError: "), std::string::npos) << *failed8;
    EXPECT_TRUE(peer.mismatches().empty());
}

TEST_F(GatewayFaults, RefusedCopyIsLoggedAndTheMessageCountsAsHandled) {
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7"), fetch_rows(4, 7),
                              {"C: a5 UID COPY 7 \"Verarbeitet\"",
                               "S: a5 NO [TRYCREATE] Mailbox doesn't exist: Verarbeitet",
                               "C: a6 LOGOUT", "S: * BYE Logging out", "S: a6 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    gateway::process_loop_once();

    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("ERROR | Fehler beim Verschieben: ")) << lines[lines.size() - 3];
    EXPECT_NE(lines[lines.size() - 3].find("Mailbox doesn't exist: Verarbeitet"), std::string::npos);
    EXPECT_EQ(lines[lines.size() - 2], "INFO | Mail erfolgreich verarbeitet: 7_Eins");
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_TRUE(peer.mismatches().empty());  // no STORE or EXPUNGE after the refused copy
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
