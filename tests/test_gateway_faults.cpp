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
#include "support_log_capture.h"
#include "support_scripted_peer.h"
#include "support_tmpdir.h"
#include "gateway/log.h"
#include "imap/mail_client.h"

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

// A poll that finds `uids` (tags a{tag} and a{tag+1}), in a folder that
// names its UIDVALIDITY when `validity` is given.
std::vector<std::string> poll_rows(int tag, const std::string& uids, const std::string& validity = "") {
    const std::string t1 = "a" + std::to_string(tag), t2 = "a" + std::to_string(tag + 1);
    std::vector<std::string> rows{"C: " + t1 + " SELECT \"INBOX\"", "S: * 3 EXISTS",
                                  "S: * OK [PERMANENTFLAGS (\\Seen \\*)] ok"};
    if (!validity.empty()) rows.push_back("S: * OK [UIDVALIDITY " + validity + "] UIDs valid");
    for (const std::string& row : {"S: " + t1 + " OK [READ-WRITE] done", "C: " + t2 + " UID SEARCH UNSEEN",
                                   "S: * SEARCH " + uids, "S: " + t2 + " OK done"})
        rows.push_back(row);
    return rows;
}

// UID FETCH of a small message with the subject "Eins".
std::vector<std::string> fetch_rows(int tag, int uid) {
    const std::string t = "a" + std::to_string(tag);
    // Literal: "Subject: Eins\r\n" + "\r\n" + "Text" = 21 bytes, then ")".
    return {"C: " + t + " UID FETCH " + std::to_string(uid) + " BODY.PEEK[]",
            "S: * 1 FETCH (UID " + std::to_string(uid) + " BODY[] {21}", "S: Subject: Eins", "S: ",
            "S: Text)", "S: " + t + " OK done"};
}

// The size query that lets the loop fetch the next message while one is
// handled: `set` as the client writes it, one (uid, size) per message.
std::vector<std::string> size_rows(int tag, const std::string& set,
                                   std::initializer_list<std::pair<int, long>> sizes) {
    const std::string t = "a" + std::to_string(tag);
    std::vector<std::string> rows{"C: " + t + " UID FETCH " + set + " (RFC822.SIZE)"};
    int n = 0;
    for (const auto& [uid, size] : sizes)
        rows.push_back("S: * " + std::to_string(++n) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
                       std::to_string(size) + ")");
    rows.push_back("S: " + t + " OK done");
    return rows;
}

// UID STORE \Seen and UID MOVE of `uid` to "Verarbeitet" (tags a{tag} and
// a{tag+1}), followed by their OKs when `answered`.
std::vector<std::string> move_rows(int tag, int uid, bool answered = true) {
    const std::string t1 = "a" + std::to_string(tag), t2 = "a" + std::to_string(tag + 1);
    std::vector<std::string> rows{"C: " + t1 + " UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Seen)",
                                  "C: " + t2 + " UID MOVE " + std::to_string(uid) + " \"Verarbeitet\""};
    if (answered) rows.insert(rows.end(), {"S: " + t1 + " OK done", "S: " + t2 + " OK done"});
    return rows;
}

// The captured log lines without the trace lines of errors.
std::vector<std::string> first_lines(LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& l : capture.lines()) lines.push_back(l.substr(0, l.find('\n')));
    return lines;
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

TEST_F(GatewayFaults, DroppedConnectionLeavesTheRestUnseenAndStartsOneOutage) {
    // Message 8 is too large to be fetched while 7 is handled: its fetch
    // comes in turn, and the drop hits it.
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7 8 9"),
                              size_rows(4, "7:9", {{7, 21}, {8, 40000000}, {9, 21}}), fetch_rows(5, 7),
                              {"C: a6 UID STORE 7 +FLAGS.SILENT (\\Seen)", "C: a7 UID COPY 7 \"Verarbeitet\"",
                               "S: a6 OK done", "S: a7 OK done", "C: a8 UID STORE 7 +FLAGS.SILENT (\\Deleted)",
                               "C: a9 UID EXPUNGE 7", "S: a8 OK done", "S: a9 OK done",
                               "C: a10 UID FETCH 8 BODY.PEEK[]", "X"}}));
    use_peer(peer);
    LogCapture capture;
    // The peer takes one client only, so every new connection is refused.
    run_until(capture, "ERROR | Verbindung zum IMAP-Server unterbrochen: ", 1);

    const std::vector<std::string> lines = first_lines(capture);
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

// The next message's files are begun while the server moves the one
// before; when that move is refused, its failure still comes before every
// line of the next message, which then ends as usual.
TEST_F(GatewayFaults, AMessageBegunEarlyLogsAfterTheOneBeforeItEnded) {
    ScriptedPeer peer(concat({session_start(), poll_rows(2, "7 8"), size_rows(4, "7:8", {{7, 21}, {8, 21}}),
                              fetch_rows(5, 7), fetch_rows(6, 8),
                              {"C: a7 UID STORE 7 +FLAGS.SILENT (\\Seen)", "C: a8 UID COPY 7 \"Verarbeitet\"",
                               "S: a7 OK done", "S: a8 NO [TRYCREATE] Mailbox doesn't exist: Verarbeitet",
                               "C: a9 UID STORE 7 +FLAGS.SILENT (\\Seen $MailConnectorError)", "S: a9 OK done",
                               "C: a10 UID STORE 8 +FLAGS.SILENT (\\Seen)", "C: a11 UID COPY 8 \"Verarbeitet\"",
                               "S: a10 OK done", "S: a11 OK done", "C: a12 UID STORE 8 +FLAGS.SILENT (\\Deleted)",
                               "C: a13 UID EXPUNGE 8", "S: a12 OK done", "S: a13 OK done",
                               "C: a14 LOGOUT", "S: * BYE Logging out", "S: a14 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    EXPECT_FALSE(gateway::process_loop_once());

    const std::vector<std::string> lines = first_lines(capture);
    const auto first = std::find(lines.begin(), lines.end(), "INFO | Verarbeite Mail UID: 7");
    ASSERT_NE(first, lines.end());
    EXPECT_EQ(std::vector<std::string>(first, lines.end()),
              (std::vector<std::string>{
                  "INFO | Verarbeite Mail UID: 7", "INFO | EML gespeichert: 7_Eins.eml",
                  "INFO | Meta-Datei gespeichert: 7_Eins.meta.json",
                  "ERROR | Fehler bei Mail 7: Fehler beim Verschieben: UID COPY fehlgeschlagen: [TRYCREATE] Mailbox "
                  "doesn't exist: Verarbeitet",
                  "INFO | Verarbeite Mail UID: 8", "INFO | EML gespeichert: 8_Eins.eml",
                  "INFO | Meta-Datei gespeichert: 8_Eins.meta.json", "INFO | Mail erfolgreich verarbeitet: 8_Eins",
                  "INFO | Mail Gateway gestoppt"}));
    EXPECT_TRUE(peer.mismatches().empty()) << testing::PrintToString(peer.mismatches());
}

// A connection that ends while a message is moved leaves that message, and
// the next one already begun, with complete files but unmoved. The next
// poll over a new connection only moves them: nothing is fetched or written
// twice, while the folder's UIDVALIDITY stays the same.
TEST_F(GatewayFaults, MessagesWhoseMoveWasCutOffAreOnlyMovedAfterTheReconnect) {
    const std::string caps = "IMAP4rev1 UIDPLUS MOVE";
    ScriptedPeer peer(concat({session_start(caps), poll_rows(2, "7 8", "42"),
                              size_rows(4, "7:8", {{7, 21}, {8, 21}}), fetch_rows(5, 7), fetch_rows(6, 8),
                              move_rows(7, 7, false), {"X+"},
                              session_start(caps), poll_rows(2, "7 8", "42"), move_rows(4, 7), move_rows(6, 8),
                              {"C: a8 LOGOUT", "S: * BYE Logging out", "S: a8 OK done"}}));
    use_peer(peer);
    LogCapture capture;
    run_until(capture, "INFO | Mail erfolgreich verarbeitet: 8_Eins", 1);

    const std::vector<std::string> lines = first_lines(capture);
    const auto cut = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("ERROR | Fehler bei Mail 7: "); });
    ASSERT_NE(cut, lines.end());
    EXPECT_EQ(std::vector<std::string>(cut + 1, lines.end()),
              (std::vector<std::string>{
                  "INFO | Verarbeite Mail UID: 8", "INFO | EML gespeichert: 8_Eins.eml",
                  "INFO | Meta-Datei gespeichert: 8_Eins.meta.json", "INFO | Prüfe neue Mails...",
                  "INFO | Verarbeite Mail UID: 7", "INFO | Mail erfolgreich verarbeitet: 7_Eins",
                  "INFO | Verarbeite Mail UID: 8", "INFO | Mail erfolgreich verarbeitet: 8_Eins",
                  "INFO | Mail Gateway gestoppt"}));
    EXPECT_TRUE(peer.mismatches().empty()) << testing::PrintToString(peer.mismatches());
}

// The next message's fetch goes out while one is handled. Its reply comes
// before that of the move, yet a refusal of it is the next message's
// failure, logged when that one is handled; a drop while it is on its way
// leaves the message in hand unmoved and unseen; a stop after the message in
// hand leaves the next one unseen though its bytes had arrived.
TEST_F(GatewayFaults, FetchAheadKeepsEachMessagesOutcomeAndOrder) {
    const std::string caps = "IMAP4rev1 UIDPLUS MOVE";
    const std::vector<std::string> move7 = move_rows(7, 7);
    const std::vector<std::string> logout{"S: * BYE Logging out", "S: a9 OK done"};
    struct Row {
        const char* name;
        std::vector<std::string> script;  // after the fetch of message 7
        bool stop_after_first;
        bool all_ok;
        std::vector<std::string> last;    // the log's last lines (first line of each)
        const char* never_sent;           // no command of the client holds it
    };
    const Row rows[] = {
        {"refused",
         concat({{"C: a6 UID FETCH 8 BODY.PEEK[]", "S: a6 NO [UNAVAILABLE] Message is gone"}, move7,
                 {"C: a9 UID STORE 8 +FLAGS.SILENT (\\Seen $MailConnectorError)", "S: a9 OK done",
                  "C: a10 LOGOUT", "S: * BYE Logging out", "S: a10 OK done"}}),
         false, false,
         {"INFO | Meta-Datei gespeichert: 7_Eins.meta.json", "INFO | Mail erfolgreich verarbeitet: 7_Eins",
          "INFO | Verarbeite Mail UID: 8",
          "ERROR | Fehler bei Mail 8: UID FETCH fehlgeschlagen: [UNAVAILABLE] Message is gone",
          "INFO | Mail Gateway gestoppt"},
         "UID MOVE 8"},
        {"dropped",
         {"C: a6 UID FETCH 8 BODY.PEEK[]", "X"},
         false, false,
         {"INFO | Meta-Datei gespeichert: 7_Eins.meta.json",
          // The fetch that runs while 7 is handled meets the drop; the move finds the connection gone.
          "ERROR | Fehler bei Mail 7: Fehler beim Verschieben: UID STORE fehlgeschlagen: keine Verbindung zum "
          "IMAP-Server",
          "INFO | Mail Gateway gestoppt"},
         "UID STORE"},
        {"stopped",
         concat({fetch_rows(6, 8), move7, {"C: a9 LOGOUT"}, logout}),
         true, true,
         {"INFO | Meta-Datei gespeichert: 7_Eins.meta.json", "INFO | Mail erfolgreich verarbeitet: 7_Eins",
          "INFO | Mail Gateway gestoppt"},
         "UID STORE 8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(concat({session_start(caps), poll_rows(2, "7 8"), size_rows(4, "7:8", {{7, 21}, {8, 21}}),
                                  fetch_rows(5, 7), row.script}));
        use_peer(peer);
        LogCapture capture;
        auto trigger = std::make_shared<LogTrigger>("Verarbeite Mail UID: 7",
                                                    [] { gateway::stop_after_current_message(); });
        if (row.stop_after_first) gateway::process_log()->sinks().push_back(trigger);
        const bool ok = gateway::process_loop_once();
        std::erase(gateway::process_log()->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(trigger));
        EXPECT_EQ(ok, row.all_ok);

        const std::vector<std::string> lines = first_lines(capture);
        ASSERT_GE(lines.size(), row.last.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(row.last.size()), lines.end()),
                  row.last);
        EXPECT_TRUE(peer.mismatches().empty()) << testing::PrintToString(peer.mismatches());
        for (const auto& line : peer.received()) EXPECT_EQ(line.find(row.never_sent), std::string::npos) << line;
    }
}

// In a longer batch the fetch of the message after next goes out as soon as
// the next one is read, before the move: the server has work while the files
// are finished, and the loop moves without waiting for that fetch. When it
// does not fit next to both messages in hand, it goes out with the move, once
// only one is held. A server that runs these side by side may send the
// fetched message before the move's replies, and the replies in any order.
// Nothing is fetched twice and every message ends in its turn.
TEST_F(GatewayFaults, TheFetchAfterNextGoesOutOnceTheNextIsRead) {
    // Room for message 9 next to one message in hand (21 bytes), not two.
    const long tight = static_cast<long>(mail_client::kFetchAheadBytes) - 30;
    const auto early9 = fetch_rows(7, 9);
    const auto late9 = fetch_rows(9, 9);
    const auto data = [](const std::vector<std::string>& fetch) {
        return std::vector<std::string>(fetch.begin() + 1, fetch.end() - 1);
    };
    struct Row {
        const char* name;
        long size9;
        std::vector<std::string> script;  // after the fetch of message 8
    };
    const Row rows[] = {
        {"fits next to both", 21,
         // Run side by side, as Dovecot does: the fetch's data comes first,
         // then the replies in an order of the server's choice.
         concat({{early9.front()}, move_rows(8, 7, false), data(early9),
                 {"S: a9 OK done", "S: a8 OK done", early9.back()}})},
        {"fits only next to one", tight,
         concat({move_rows(7, 7, false), {late9.front()}, data(late9),
                 {"S: a8 OK done", "S: a7 OK done", late9.back()}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(concat({session_start("IMAP4rev1 UIDPLUS MOVE"), poll_rows(2, "7 8 9"),
                                  size_rows(4, "7:9", {{7, 21}, {8, 21}, {9, row.size9}}), fetch_rows(5, 7),
                                  fetch_rows(6, 8), row.script, move_rows(10, 8), move_rows(12, 9),
                                  {"C: a14 LOGOUT", "S: * BYE Logging out", "S: a14 OK done"}}));
        use_peer(peer);
        LogCapture capture;
        EXPECT_TRUE(gateway::process_loop_once());

        std::vector<std::string> done;
        for (const auto& l : capture.lines())
            if (l.starts_with("INFO | Verarbeite Mail UID: ") || l.starts_with("INFO | Mail erfolgreich"))
                done.push_back(l);
        EXPECT_EQ(done, (std::vector<std::string>{
                            "INFO | Verarbeite Mail UID: 7", "INFO | Mail erfolgreich verarbeitet: 7_Eins",
                            "INFO | Verarbeite Mail UID: 8", "INFO | Mail erfolgreich verarbeitet: 8_Eins",
                            "INFO | Verarbeite Mail UID: 9", "INFO | Mail erfolgreich verarbeitet: 9_Eins"}));
        EXPECT_TRUE(peer.mismatches().empty()) << testing::PrintToString(peer.mismatches());
    }
}

// A step that fails between two polls is one log line; the loop polls on
// over the same connection.
TEST_F(GatewayFaults, AFailedStepBetweenPollsIsOneLineAndPollingGoesOn) {
    struct Row {
        const char* name;
        std::vector<std::string> script;
        std::string line;  // the failure's log line starts with it
    };
    const Row rows[] = {
        {"refused IDLE falls back to polling",
         concat({session_start("IMAP4rev1 UIDPLUS IDLE"), poll_rows(2, ""),
                 {"C: a4 IDLE", "S: a4 BAD IDLE not allowed now"}, poll_rows(5, ""),
                 {"C: a7 LOGOUT", "S: * BYE Logging out", "S: a7 OK done"}}),
         "WARNING | IDLE abgelehnt, Abruf alle 1 Sekunden: IDLE fehlgeschlagen: IDLE not allowed now"},
        {"failed SELECT",
         concat({session_start(), {"C: a2 SELECT \"INBOX\"", "S: a2 NO Mailbox doesn't exist: INBOX"},
                 poll_rows(3, ""), {"C: a5 LOGOUT", "S: * BYE Logging out", "S: a5 OK done"}}),
         "ERROR | IMAP Fehler: SELECT fehlgeschlagen: Mailbox doesn't exist: INBOX"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(row.script);
        use_peer(peer);
        LogCapture capture;
        run_until(capture, "INFO | Prüfe neue Mails...", 2);

        const auto lines = capture.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 4], "INFO | Prüfe neue Mails...");
        EXPECT_TRUE(lines[lines.size() - 3].starts_with(row.line)) << lines[lines.size() - 3];
        EXPECT_EQ(lines[lines.size() - 2], "INFO | Prüfe neue Mails...");
        EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
        EXPECT_TRUE(peer.mismatches().empty()) << testing::PrintToString(peer.mismatches());
    }
}

}  // namespace
