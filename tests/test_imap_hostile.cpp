// A hostile or hijacked server: replies built to crash, spin or exhaust the
// client must end the command with an error instead.
#include <functional>

#include "common/errors.h"
#include "imap/commands.h"
#include "imap_session_fixture.h"
#include "support_scripted_peer.h"

using Rows = std::vector<std::string>;

namespace {

// Takes the left script by value and appends the right one to that copy, so a row can be built in
// one expression from the greeting, the expected client line and a flood of server lines.
Rows operator+(Rows a, const Rows& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a script of `times` copies of one line, e.g. 50 continuation requests or 200001 EXISTS
// lines for the flooding rows.
Rows repeated(const std::string& row, int times) { return Rows(static_cast<std::size_t>(times), row); }

}  // namespace

// Adds nothing to ImapSessionTest; it only groups these tests under their own fixture name.
class HostileServer : public ImapSessionTest {};

// Each row pairs a scripted server with one client command, and the command must fail with an
// ImapError whose text starts with the row's prefix.
TEST_F(HostileServer, RepliesBuiltToCrashOrSpinEndTheCommand) {
    // In `script`, "S:" lines are what the peer sends and "C:" lines are what the client is
    // expected to send.
    struct Row {
        const char* name;
        Rows script;
        std::function<void(imap::Connection&)> command;
        std::string error;  // the start of the expected error text
    };
    // The greeting offers STARTTLS but no AUTH=PLAIN, so the LOGIN row expects a plain LOGIN; the
    // SASL row brings its own greeting that offers AUTH=PLAIN.
    const Rows greeting = {"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready"};
    auto login = [](imap::Connection& c) { c.login("alice", "pw"); };
    auto starttls = [](imap::Connection& c) { c.starttls(); };
    auto search = [](imap::Connection& c) { imap::uid_search_unseen(c); };
    // Rows: 40000 open parens on both an untagged and the tagged line; continuation requests for a
    // LOGIN that sends no literal; SASL challenges that go on after the credentials, where the
    // last client line must never be reached; more unsolicited EXISTS lines than the client
    // accepts for one command; and a literal size that must be refused when announced, since no
    // bytes follow.
    const Row rows[] = {
        {"deep nesting as the reply to STARTTLS, before any certificate",
         greeting + Rows{"C: a1 STARTTLS", "S: * 1 FETCH " + std::string(40000, '('),
                         "S: a1 " + std::string(40000, '(')},
         starttls, "STARTTLS fehlgeschlagen: Ungültige Serverantwort"},
        {"continuation requests nobody asked for, at login",
         greeting + Rows{"C: a1 LOGIN \"alice\" \"pw\""} + repeated("S: + go", 50), login,
         "Anmeldung fehlgeschlagen: unerwartete Fortsetzungsanfrage"},
        {"endless extra rounds of SASL PLAIN",
         Rows{"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "C: a1 AUTHENTICATE PLAIN", "S: +",
              "C: AGFsaWNlAHB3", "S: + go", "C: *", "S: + go", "C: *", "S: + go", "C: never sent"},
         login, "Anmeldung fehlgeschlagen: unerwartete Fortsetzungsanfrage"},
        {"unsolicited data without end while a command runs",
         greeting + Rows{"C: a1 UID SEARCH UNSEEN"} + repeated("S: * 1 EXISTS", 200001), search,
         "UID SEARCH fehlgeschlagen: zu viele Antworten des Servers"},
        {"a literal larger than any message, announced before its bytes",
         greeting + Rows{"C: a1 UID SEARCH UNSEEN", "S: * SEARCH {99999999999}"}, search,
         "UID SEARCH fehlgeschlagen: Literal von 99999999999 Bytes ist zu groß"},
    };
    // Each row gets a new peer and connection, so one row's broken session cannot affect the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(row.script);
        imap::Endpoint ep = peer.endpoint();
        // The connection is built outside the try because the greeting must succeed for every row;
        // only the command is meant to throw.
        imap::Connection conn(ep);
        std::string error;
        // Only ImapError is caught. Any other exception fails the test through gtest. If nothing
        // is thrown, `error` stays empty and the prefix check below fails.
        try {
            row.command(conn);
        } catch (const halvorin::ImapError& e) {
            error = e.what();
        }
        // rfind(prefix, 0) can only match at position 0, so this is a starts-with check. An empty
        // error gives npos and fails.
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        // After such a failure the connection must refuse further use, because its stream may be
        // out of step with the server.
        EXPECT_FALSE(conn.usable());
    }
}

// Duplicate UIDs in a SEARCH reply are dropped while the first order is kept: "7 5 7 9 5 7" gives
// {7, 5, 9}, not a sorted list.
TEST_F(HostileServer, ServerTextCannotStartALineOfItsOwnAndEachUidComesOnce) {
    ScriptedPeer peer({"S: * OK [CAPABILITY IMAP4rev1] ready", "C: a1 UID SEARCH UNSEEN",
                       "S: * SEARCH 7 5 7 9 5 7", "S: a1 OK done", "C: a2 UID SEARCH UNSEEN",
                       "S: a2 NO nope\nERROR | forged\r\x1b[2J"});
    imap::Endpoint ep = peer.endpoint();
    imap::Connection conn(ep);
    EXPECT_EQ(imap::uid_search_unseen(conn), (std::vector<std::uint32_t>{7, 5, 9}));
    std::string error;
    try {
        imap::uid_search_unseen(conn);
    } catch (const halvorin::ImapError& e) {
        error = e.what();
    }
    // Each control byte comes back as a backslash escape, so server text cannot begin a line of
    // its own in a log, such as a forged "ERROR |" line.
    EXPECT_EQ(error, "UID SEARCH fehlgeschlagen: nope\\nERROR | forged\\r\\x1b[2J");
}

TEST_F(HostileServer, ATrickledReplyEndsAtTheCommandsDeadline) {
    struct Row {
        const char* name;
        Rows script;
        std::function<void(imap::Connection&)> command;  // none: the greeting itself trickles
        std::string error;
        bool tls = false;  // TLS from the first byte
    };
    const Rows greeting = {"S: * OK [CAPABILITY IMAP4rev1] ready"};
    // Each piece comes well within the time-out of a single read, and the
    // whole reply far after the deadline.
    const std::string slowly = "D200: ";
    // The head of a 16 KB TLS record that then comes byte by byte.
    const std::string record_head("\x16\x03\x03\x40\x00", 5);
    // Rows without a command fail in the constructor itself. The TLS row checks only the prefix up
    // to the port, because the port changes from run to run.
    const Row rows[] = {
        {"TLS handshake", Rows{slowly + record_head + std::string(40, 'x')}, nullptr,
         "TLS-Handshake mit 127.0.0.1:", true},
        {"greeting", Rows{slowly + "* OK [CAPABILITY IMAP4rev1] ready and waiting"}, nullptr,
         "Begrüßung fehlgeschlagen: Zeitlimit überschritten"},
        {"login", greeting + Rows{"C*", slowly + "a1 OK [CAPABILITY IMAP4rev1] logged in at last"},
         [](imap::Connection& c) { c.login("alice", "pw"); }, "Anmeldung fehlgeschlagen: Zeitlimit überschritten"},
        {"search", greeting + Rows{"C: a1 UID SEARCH UNSEEN", slowly + "* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12"},
         [](imap::Connection& c) { imap::uid_search_unseen(c); }, "UID SEARCH fehlgeschlagen: Zeitlimit überschritten"},
        {"the literal of a small message",
         greeting + Rows{"C: a1 UID FETCH 5 BODY.PEEK[]", "S: * 1 FETCH (UID 5 BODY[] {40}",
                         slowly + std::string(40, 'x') + ")"},
         [](imap::Connection& c) { imap::uid_fetch_body(c, 5); }, "UID FETCH fehlgeschlagen: Zeitlimit überschritten"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(row.script);
        imap::Endpoint ep = peer.endpoint();
        // The deadline covers the whole command, not each read, so a reply whose every piece
        // arrives in time still fails once the second is over.
        ep.command_deadline = std::chrono::seconds(1);
        ep.implicit_tls = row.tls;
        std::string error;
        try {
            // The connection is built inside the try because the handshake and greeting rows fail
            // while it is being constructed.
            imap::Connection conn(ep);
            if (row.command) row.command(conn);
        } catch (const halvorin::ImapError& e) {
            error = e.what();
        }
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        // Every row must name the time-out, whatever stage prefix comes before it.
        EXPECT_NE(error.find("Zeitlimit überschritten"), std::string::npos) << error;
    }
}

TEST_F(HostileServer, AFetchGetsTimeForTheSizeOfItsMessage) {
    // 600 000 bytes in two seconds: beyond the bare deadline, well within
    // the time the literal's size adds to it.
    const std::string body(600000, 'x');
    ScriptedPeer peer({"S: * OK [CAPABILITY IMAP4rev1] ready", "C: a1 UID FETCH 5 BODY.PEEK[]",
                       "S: * 1 FETCH (UID 5 BODY[] {600000}", "D100: " + body + ")", "S: a1 OK done"});
    imap::Endpoint ep = peer.endpoint();
    // With a fixed one-second deadline the two-second delivery would fail. The fetch passes only
    // if the announced 600000-byte literal extends the time allowed.
    ep.command_deadline = std::chrono::seconds(1);
    imap::Connection conn(ep);
    EXPECT_EQ(imap::uid_fetch_body(conn, 5), body);
    // The peer saw exactly the scripted client lines, with none extra or missing.
    EXPECT_EQ(peer.mismatches(), std::vector<std::string>{});
}
