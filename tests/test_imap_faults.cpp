// Faults a real server cannot be made to show, played by a scripted peer:
// refusals of single commands, STARTTLS failures, drops and cancellation,
// and the exact bytes of the login forms.
#include <glib.h>

#include <chrono>
#include <thread>

#include "common/errors.h"
#include "common/gobj.h"
#include "imap/connection.h"
#include "imap_session_fixture.h"
#include "imap/mail_client.h"
#include "support_scripted_peer.h"

using config::Key;
using mail_client::MailClient;
using Rows = std::vector<std::string>;

namespace {

// Joins two scripts into one; the left one is taken by value and extended.
Rows operator+(Rows a, const Rows& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Greeting, login and one poll that finds the UIDs `search`.
Rows session_start(const std::string& caps, const std::string& search = "5") {
    // Uses tags a1 to a3, so each caller's script goes on at a4.
    return {"S: * OK [CAPABILITY " + caps + "] ready",
            "C: a1 LOGIN \"alice\" \"pw\"",
            "S: a1 OK [CAPABILITY " + caps + "] Logged in",
            "C: a2 SELECT \"INBOX\"",
            "S: * 2 EXISTS",
            "S: * OK [UIDVALIDITY 7] ok",
            "S: a2 OK [READ-WRITE] Select completed",
            "C: a3 UID SEARCH UNSEEN",
            "S: * SEARCH " + search,
            "S: a3 OK Search completed"};
}

// Tag must be the next free tag after the caller's last command.
Rows logout(int tag) {
    const std::string t = "a" + std::to_string(tag);
    return {"C: " + t + " LOGOUT", "S: * BYE Logging out", "S: " + t + " OK Logout completed"};
}

// GLib's encoder; the std::string copies the text before the holder frees the buffer.
std::string base64(const std::string& s) {
    halvorin::GCharPtr b(g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size()));
    return b.get();
}

// Returns what() of any std::exception that the action throws, or an empty string when it
// succeeds. An empty expected error therefore means success.
template <typename F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

class ScriptedSession : public ImapSessionTest {
protected:
    // Points the client at the peer over a plain connection, with STARTTLS optional. The
    // credentials match the LOGIN lines of the scripts.
    void use_peer(const ScriptedPeer& peer, bool starttls = false) {
        config::set(Key::IMAP_SERVER, std::string("127.0.0.1"));
        config::set(Key::IMAP_PORT, static_cast<std::int64_t>(peer.port()));
        config::set(Key::IMAP_USE_SSL, false);
        config::set(Key::IMAP_STARTTLS, starttls);
        config::set(Key::IMAP_USER, std::string("alice"));
        config::set(Key::IMAP_PASSWORD, std::string("pw"));
        config::set(Key::IMAP_FOLDER, std::string("INBOX"));
        config::set(Key::PROCESSED_FOLDER, std::string("Done"));
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : log_lines())
            if (l.rfind("ERROR | ", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(ScriptedSession, MoveSendsSeenAlongAndStopsAtTheFirstRefusal) {
    // Each pair of commands goes out before either reply: the peer reads both
    // lines first, so a client that waited for the first reply would stall.
    const Rows seen_and_copy = {"C: a4 UID STORE 5 +FLAGS.SILENT (\\Seen)", "C: a5 UID COPY 5 \"Done\"",
                                "S: a4 OK Store completed"};
    const Rows deleted = {"C: a6 UID STORE 5 +FLAGS.SILENT (\\Deleted)"};
    // logout_tag is the first tag after the row's tail.
    struct Row { const char* name; std::string caps; Rows tail; int logout_tag; std::string error; };
    // With MOVE, flag and move take one pair of commands. Without MOVE, the client copies, flags
    // the message deleted and expunges: "UID EXPUNGE 5" removes only this UID under UIDPLUS, and a
    // plain EXPUNGE is sent otherwise. The first refusal stops the sequence and becomes the error.
    const Row rows[] = {
        {"MOVE offered: one round trip", "IMAP4rev1 UIDPLUS MOVE",
         {"C: a4 UID STORE 5 +FLAGS.SILENT (\\Seen)", "C: a5 UID MOVE 5 \"Done\"", "S: a4 OK Store completed",
          "S: * OK [COPYUID 7 5 1] Moved", "S: * 1 EXPUNGE", "S: a5 OK Move completed"},
         6, ""},
        {"MOVE refused", "IMAP4rev1 MOVE",
         {"C: a4 UID STORE 5 +FLAGS.SILENT (\\Seen)", "C: a5 UID MOVE 5 \"Done\"", "S: a4 OK Store completed",
          "S: a5 NO [TRYCREATE] Mailbox doesn't exist: Done"},
         6, "Fehler beim Verschieben: UID MOVE fehlgeschlagen: [TRYCREATE] Mailbox doesn't exist: Done"},
        {"UIDPLUS: only this message expunged", "IMAP4rev1 UIDPLUS",
         seen_and_copy + Rows{"S: a5 OK [COPYUID 7 5 1] Copy completed"} + deleted +
             Rows{"C: a7 UID EXPUNGE 5", "S: a6 OK Store completed", "S: * 1 EXPUNGE", "S: a7 OK Expunge completed"},
         8, ""},
        {"no UIDPLUS: plain EXPUNGE", "IMAP4rev1",
         seen_and_copy + Rows{"S: a5 OK Copy completed"} + deleted +
             Rows{"C: a7 EXPUNGE", "S: a6 OK Store completed", "S: a7 OK Expunge completed"},
         8, ""},
        {"copy refused: nothing flagged deleted", "IMAP4rev1 UIDPLUS",
         seen_and_copy + Rows{"S: a5 NO [TRYCREATE] Mailbox doesn't exist: Done"},
         6, "Fehler beim Verschieben: UID COPY fehlgeschlagen: [TRYCREATE] Mailbox doesn't exist: Done"},
        {"deleted flag refused", "IMAP4rev1 UIDPLUS",
         seen_and_copy + Rows{"S: a5 OK Copy completed"} + deleted +
             Rows{"C: a7 UID EXPUNGE 5", "S: a6 NO [CANNOT] Flags are read-only", "S: a7 OK Expunge completed"},
         8, "Fehler beim Verschieben: UID STORE fehlgeschlagen: [CANNOT] Flags are read-only"},
        {"EXPUNGE answered BAD", "IMAP4rev1",
         seen_and_copy + Rows{"S: a5 OK Copy completed"} + deleted +
             Rows{"C: a7 EXPUNGE", "S: a6 OK Store completed", "S: a7 BAD Error in IMAP command"},
         8, "Fehler beim Verschieben: EXPUNGE fehlgeschlagen: Error in IMAP command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row runs a whole session, from greeting to logout, against a new peer.
        ScriptedPeer peer(session_start(row.caps) + row.tail + logout(row.logout_tag));
        use_peer(peer);
        {
            MailClient client;
            EXPECT_EQ(client.fetch_unseen(), std::vector<std::uint32_t>{5});
            EXPECT_EQ(error_of([&] { client.move_processed(5); }), row.error);
            client.close();
        }
        // No mismatches means the client sent exactly the scripted lines, in order.
        EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
    }
}

TEST_F(ScriptedSession, FailedMessageIsMarkedWithTheKeywordWhereTheFolderKeepsIt) {
    struct Row { const char* name; Rows select_flags; std::string store; };
    // The failure keyword is added only when PERMANENTFLAGS allows any keyword (\*) or lists it.
    // Without PERMANENTFLAGS, the FLAGS list decides; when neither is sent, only \Seen is stored.
    const Row rows[] = {
        {"any keyword", {"S: * OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] ok"}, "(\\Seen $MailConnectorError)"},
        {"this keyword", {"S: * OK [PERMANENTFLAGS (\\Seen $MailConnectorError)] ok"}, "(\\Seen $MailConnectorError)"},
        {"no keywords", {"S: * OK [PERMANENTFLAGS (\\Seen \\Deleted)] ok"}, "(\\Seen)"},
        {"no PERMANENTFLAGS, keyword in FLAGS", {"S: * FLAGS (\\Seen $MailConnectorError)"},
         "(\\Seen $MailConnectorError)"},
        {"nothing said", {}, "(\\Seen)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(Rows{"S: * OK [CAPABILITY IMAP4rev1] ready", "C: a1 LOGIN \"alice\" \"pw\"",
                               "S: a1 OK [CAPABILITY IMAP4rev1] Logged in", "C: a2 SELECT \"INBOX\""} +
                          row.select_flags +
                          Rows{"S: a2 OK [READ-WRITE] done", "C: a3 UID SEARCH UNSEEN", "S: * SEARCH 5",
                               "S: a3 OK done", "C: a4 UID STORE 5 +FLAGS.SILENT " + row.store, "S: a4 OK done"} +
                          logout(5));
        use_peer(peer);
        MailClient client;
        client.fetch_unseen();
        // mark_failed reports success even when only \Seen could be stored.
        EXPECT_TRUE(client.mark_failed(5));
        client.close();
        EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
    }
}

TEST_F(ScriptedSession, StarttlsFailuresAreRewrappedForTheLoopOnly) {
    struct Row { const char* name; Rows script; std::string cause; };
    // In the third row, the OK and an EXISTS line arrive together, so plain data comes ahead of
    // the handshake.
    const Row rows[] = {
        {"refused", {"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] hi", "C: a1 STARTTLS", "S: a1 NO TLS not available"},
         "STARTTLS fehlgeschlagen: TLS not available"},
        {"not offered", {"S: * OK [CAPABILITY IMAP4rev1] hi"}, "Der Server bietet kein STARTTLS an"},
        {"plain bytes after the OK", {"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] hi", "C: a1 STARTTLS",
                                      "S: a1 OK Begin TLS\r\n* 1 EXISTS"},
         "Der Server hat vor dem TLS-Handshake weitere Daten gesendet"},
        {"dropped before the handshake", {"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] hi", "C: a1 STARTTLS",
                                          "S: a1 OK Begin TLS", "X"},
         "TLS-Handshake mit 127.0.0.1:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            ScriptedPeer peer(row.script);
            use_peer(peer, true);
            try {
                MailClient client;
                // Reached only if the constructor did not throw.
                ADD_FAILURE() << "connected";
            } catch (const halvorin::ImapError& e) {
                const std::string text = e.what();
                EXPECT_EQ(text.rfind("STARTTLS konnte nicht initialisiert werden: " + row.cause, 0), 0u) << text;
                // The wrapper's text is its prefix plus the message of the cause it holds.
                EXPECT_EQ(halvorin::message_of(e.cause()),
                          text.substr(std::string("STARTTLS konnte nicht initialisiert werden: ").size()));
            }
        }
        // A new peer is needed, because the first one has played its script.
        ScriptedPeer peer(row.script);
        use_peer(peer, true);
        // The connection test reports the cause without the wrapper's prefix.
        const auto text = error_of([] { mail_client::test_connection(); });
        EXPECT_EQ(text.rfind(row.cause, 0), 0u) << text;
    }
}

TEST_F(ScriptedSession, FailedSelectOrSearchReachesTheCaller) {
    // Ends at SELECT; each row supplies the server's answer and what follows it.
    const Rows greet = {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "C: a1 LOGIN \"alice\" \"pw\"",
                        "S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in", "C: a2 SELECT \"INBOX\""};
    const std::pair<Rows, std::string> rows[] = {
        {{"S: a2 NO Mailbox doesn't exist: INBOX"}, "SELECT fehlgeschlagen: Mailbox doesn't exist: INBOX"},
        {{"S: a2 OK done", "C: a3 UID SEARCH UNSEEN", "S: a3 BAD Error in IMAP command"},
         "UID SEARCH fehlgeschlagen: Error in IMAP command"},
        {{"S: a2 OK done", "C: a3 UID SEARCH UNSEEN", "S: * BYE Server shutting down", "X"},
         "UID SEARCH fehlgeschlagen: Verbindung vom Server beendet: Server shutting down"},
    };
    for (const auto& [tail, expected] : rows) {
        SCOPED_TRACE(expected);
        ScriptedPeer peer(greet + tail);
        use_peer(peer);
        MailClient client;
        EXPECT_EQ(error_of([&] { client.fetch_unseen(); }), expected);
        client.close();
        EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
    }
}

TEST_F(ScriptedSession, DroppedConnectionFailsTheCommandInFlightAndEveryLaterOne) {
    // The body literal is 12 bytes: "A\0\tB" and "(C)\"" are 4 bytes each, and each comes with its
    // CRLF. The unsolicited EXISTS and the FETCH for another message must be skipped. The second
    // FETCH announces 100 bytes but gets only part of them.
    ScriptedPeer peer(session_start("IMAP4rev1 UIDPLUS", "5 6") +
                      Rows{"C: a4 UID FETCH 5 BODY.PEEK[]",
                           "S: * 3 EXISTS",
                           "S: * 1 FETCH (FLAGS (\\Seen))",
                           "S: * 2 FETCH (UID 5 BODY[] {12}",
                           std::string("S: A\0\tB", 7),
                           "S: (C)\"",
                           "S:  FLAGS (\\Seen))",
                           "S: a4 OK Fetch completed",
                           "C: a5 UID FETCH 6 BODY.PEEK[]",
                           "S: * 3 FETCH (UID 6 BODY[] {100}",
                           "S: only part of it",
                           "X"});
    use_peer(peer);
    MailClient client;
    EXPECT_EQ(client.fetch_unseen(), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(client.fetch_message(5), std::string("A\0\tB\r\n(C)\"\r\n", 12));
    // The cut-off literal fails the command in flight.
    EXPECT_EQ(error_of([&] { client.fetch_message(6); }), "UID FETCH fehlgeschlagen: Verbindung vom Server getrennt");
    // After the drop, the next call fails at its first command without reaching the server.
    EXPECT_EQ(error_of([&] { client.fetch_unseen(); }), "SELECT fehlgeschlagen: keine Verbindung zum IMAP-Server");
    // Closing a dropped client does not throw.
    EXPECT_NO_THROW(client.close());
    EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
}

TEST_F(ScriptedSession, FetchReplyWithoutABodyForThatUidFails) {
    // A body for another UID, flags only, a NIL body and no FETCH at all each fail the same way.
    const Rows replies[] = {
        {"S: * 1 FETCH (UID 9 BODY[] {1}", "S: x)"},
        {"S: * 1 FETCH (UID 5 FLAGS (\\Seen))"},
        {"S: * 1 FETCH (UID 5 BODY[] NIL)"},
        {},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.empty() ? "nothing" : reply[0]);
        ScriptedPeer peer(session_start("IMAP4rev1 UIDPLUS") + Rows{"C: a4 UID FETCH 5 BODY.PEEK[]"} + reply +
                          Rows{"S: a4 OK Fetch completed"} + logout(5));
        use_peer(peer);
        MailClient client;
        client.fetch_unseen();
        EXPECT_EQ(error_of([&] { client.fetch_message(5); }),
                  "UID FETCH fehlgeschlagen: keine Nachricht mit UID 5 in der Antwort des Servers");
        client.close();
        EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
    }
}

TEST_F(ScriptedSession, GreetingThatNeverComesEndsWithTheReadTimeOut) {
    ScriptedPeer peer({"C: never sent"});
    imap::Endpoint ep = peer.endpoint();
    ep.timeout_seconds = 1;  // the program's 30 s, shortened so the test is quick
    const auto text = error_of([&] { imap::Connection conn(ep); });
    // Only the prefix is checked, because the text after it comes from the transport's timeout.
    EXPECT_EQ(text.rfind("Begrüßung fehlgeschlagen: ", 0), 0u) << text;
}

TEST_F(ScriptedSession, CancelEndsABlockedReadAtOnce) {
    // The peer never answers the search; only the cancellation can end it.
    ScriptedPeer peer({"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "C: a1 LOGIN \"alice\" \"pw\"",
                       "S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in", "C: a2 SELECT \"INBOX\"", "S: a2 OK done",
                       "C: a3 UID SEARCH UNSEEN", "C: never sent"});
    use_peer(peer);
    // The holder owns the cancellable that is shared with the client and the thread below.
    halvorin::GObjPtr<GCancellable> cancel(g_cancellable_new());
    MailClient client(cancel.get());
    // Cancels after 100 ms from another thread, while fetch_unseen is blocked waiting for the
    // search reply.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_cancellable_cancel(cancel.get());
    });
    EXPECT_THROW(client.fetch_unseen(), halvorin::InterruptedError);
    canceller.join();
    // A cancelled client can still be closed without throwing.
    EXPECT_NO_THROW(client.close());
}

TEST_F(ScriptedSession, LoginSendsCredentialsOnlyAsQuotedStringsLiteralsOrSasl) {
    const std::string umlaut_pw = "p\xC3\xA4\"\\";  // pä"\ : 5 bytes
    struct Row { const char* name; std::string caps, user, password; Rows exchange; std::string error; };
    // Plain ASCII goes as a quoted string with its quotes and backslashes escaped. Non-ASCII bytes
    // force a literal, which waits for "+ Ready" unless LITERAL+ allows "{5+}". The user name
    // "x\r\na2 DELETE INBOX" is 1+2+15 = 18 bytes, sent as literal data rather than as a new
    // command. SASL PLAIN sends "\0user\0password" in base64, on the same line when SASL-IR is
    // offered. LOGINDISABLED fails before anything is sent.
    const Row rows[] = {
        {"quoted", "IMAP4rev1", "alice", "a\"b\\c d", {"C: a1 LOGIN \"alice\" \"a\\\"b\\\\c d\""}, ""},
        {"synchronising literal", "IMAP4rev1", "alice", umlaut_pw,
         {"C: a1 LOGIN \"alice\" {5}", "S: + Ready", "C: " + umlaut_pw}, ""},
        {"non-synchronising literal", "IMAP4rev1 LITERAL+", "alice", umlaut_pw,
         {"C: a1 LOGIN \"alice\" {5+}", "C: " + umlaut_pw}, ""},
        {"line break in the user name stays inside a literal", "IMAP4rev1", "x\r\na2 DELETE INBOX", "pw",
         {"C: a1 LOGIN {18}", "S: + Ready", "C: x", "C: a2 DELETE INBOX \"pw\""}, ""},
        {"SASL PLAIN with initial response", "IMAP4rev1 AUTH=PLAIN SASL-IR", "alice", umlaut_pw,
         {"C: a1 AUTHENTICATE PLAIN " + base64(std::string("\0alice\0", 7) + umlaut_pw)}, ""},
        {"SASL PLAIN after a continuation", "IMAP4rev1 AUTH=PLAIN", "alice", umlaut_pw,
         {"C: a1 AUTHENTICATE PLAIN", "S: +", "C: " + base64(std::string("\0alice\0", 7) + umlaut_pw)}, ""},
        {"refused", "IMAP4rev1", "alice", "secret-word", {"C: a1 LOGIN \"alice\" \"secret-word\"",
                                                          "S: a1 NO [AUTHENTICATIONFAILED] Authentication failed."},
         "Anmeldung fehlgeschlagen: [AUTHENTICATIONFAILED] Authentication failed."},
        {"login disabled", "IMAP4rev1 LOGINDISABLED", "alice", "pw", {},
         "Anmeldung fehlgeschlagen: der Server erlaubt keine Anmeldung ohne TLS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rows script = Rows{"S: * OK [CAPABILITY " + row.caps + "] ready"} + row.exchange;
        // Successful rows end with an OK that announces UIDPLUS, which the greeting did not.
        if (row.error.empty()) script.push_back("S: a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in");
        ScriptedPeer peer(script);
        imap::Endpoint ep = peer.endpoint();
        imap::Connection conn(ep);
        EXPECT_EQ(error_of([&] { conn.login(row.user, row.password); }), row.error);
        if (row.error.empty()) {
            // The capability comes from the login reply's CAPABILITY code, and it is asked for in
            // lower case.
            EXPECT_TRUE(conn.has_capability("uidplus"));
        }
        EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
    }
}
