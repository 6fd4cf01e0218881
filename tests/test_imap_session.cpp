// MailClient against a real Dovecot on loopback: every transport, trust and
// host-name checks, login, the processed folder and the move.
#include <algorithm>
#include <filesystem>

#include "common/errors.h"
#include "imap/commands.h"
#include "imap/connection.h"
#include "imap_session_fixture.h"
#include "imap/mail_client.h"
#include "support_dovecot.h"

using config::Key;
using mail_client::MailClient;

namespace {

// The hex escape is split from the following "e" because \x would otherwise take "e" as a further
// hex digit.
const std::string kMessage = "From: a@example.org\nSubject: Gr\xC3\xBC\xC3\x9F" "e\n\nZeile 1\nZeile 2\n";

// The failure text of `action`, or "" when it did not throw ImapError.
template <typename F>
std::string imap_error_of(F&& action) {
    // Only ImapError is turned into text; any other exception reaches gtest and fails the test.
    try {
        action();
    } catch (const halvorin::ImapError& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How many sockets this process holds open.
int open_sockets() {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

}  // namespace

// gtest builds a new fixture per test, so each test gets its own server.
class DovecotSession : public ImapSessionTest {
protected:
    DovecotServer server;
};

TEST_F(DovecotSession, EachTransportFetchesAndMovesTheUnseenMessage) {
    struct Row { const char* name; Transport transport; bool both_switches; };
    // The both_switches row turns STARTTLS on in addition to implicit TLS. The client must connect
    // with TLS, skip STARTTLS and warn.
    const Row rows[] = {
        {"implicit TLS", Transport::ImplicitTls, false},
        {"STARTTLS", Transport::Starttls, false},
        {"plain", Transport::Plain, false},
        {"both switches: implicit TLS, no STARTTLS", Transport::ImplicitTls, true},
    };
    // Every row appends its own messages. Earlier rows leave only seen messages in the inbox, so
    // fetch_unseen must return just the new UID.
    server.create_folder("Verarbeitet");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This message is appended as seen. It must be left out of fetch_unseen and not be touched
        // by the move.
        const auto seen_uid = server.append("INBOX", "Subject: alt\n\nschon gelesen\n", true);
        const auto uid = server.append("INBOX", kMessage);
        server.use_in_config(row.transport);
        if (row.both_switches) config::set(Key::IMAP_STARTTLS, true);
        // Only log lines written after this index are compared, so earlier rows do not count.
        const auto first_line = log_lines().size();

        MailClient client;
        EXPECT_EQ(client.processed_folder, "Verarbeitet");
        EXPECT_EQ(client.fetch_unseen(), std::vector<std::uint32_t>{uid});
        const std::string raw = client.fetch_message(uid);
        const auto inbox_before = server.messages("INBOX");
        ASSERT_EQ(inbox_before.back().uid, uid);
        EXPECT_EQ(raw, inbox_before.back().body);
        EXPECT_FALSE(inbox_before.back().has_flag("\\Seen"));  // fetched without marking it
        client.move_processed(uid);
        // Closing must release exactly one socket; the count is taken just before it.
        const int sockets = open_sockets();
        client.close();
        // Logged out is let go of: the server sees the end now, not once the client is gone.
        EXPECT_EQ(open_sockets(), sockets - 1);

        const auto lines = log_lines();
        std::vector<std::string> expected;
        if (row.both_switches)
            expected.push_back("WARNING | IMAP_USE_SSL und IMAP_STARTTLS gleichzeitig aktiviert; STARTTLS wird ignoriert");
        // The line reports the settings as configured, so starttls shows "True" in the
        // both_switches row even though STARTTLS is ignored there.
        expected.push_back("INFO | Verbinde zu 127.0.0.1:" + std::to_string(config::get_int(Key::IMAP_PORT)) +
                           " (ssl=" + (row.transport == Transport::ImplicitTls ? "True" : "False") +
                           ", starttls=" + (row.transport == Transport::Starttls || row.both_switches ? "True" : "False") + ")");
        expected.push_back("INFO | Verarbeitungsordner: Verarbeitet");
        // The row's log must equal this list exactly, so any extra line fails.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(first_line), lines.end()), expected);

        // Only the handled message left the inbox; the seen one stays untouched.
        const auto inbox = server.messages("INBOX");
        EXPECT_TRUE(std::none_of(inbox.begin(), inbox.end(), [&](const auto& m) { return m.uid == uid; }));
        const auto kept = std::find_if(inbox.begin(), inbox.end(), [&](const auto& m) { return m.uid == seen_uid; });
        ASSERT_NE(kept, inbox.end());
        EXPECT_FALSE(kept->has_flag("\\Deleted"));
        const auto done = server.messages("Verarbeitet");
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.back().body, raw);
        EXPECT_TRUE(done.back().has_flag("\\Seen"));
    }
}

TEST_F(DovecotSession, WrongPasswordFailsWithoutShowingCredentials) {
    server.use_in_config(Transport::ImplicitTls);
    config::set(Key::IMAP_PASSWORD, std::string("falsch-Geheim-42"));
    // Constructing MailClient logs in, so the failure comes from the constructor.
    const auto text = imap_error_of([] { MailClient client; });
    // The server's response code must reach the error text, but neither the password nor the user
    // name may appear in it.
    EXPECT_TRUE(contains(text, "AUTHENTICATIONFAILED")) << text;
    EXPECT_FALSE(contains(text, "falsch-Geheim-42")) << text;
    EXPECT_FALSE(contains(text, "alice")) << text;
    for (const auto& line : log_lines()) EXPECT_FALSE(contains(line, "falsch-Geheim-42")) << line;
}

TEST_F(DovecotSession, UntrustedOrMisnamedCertificatesAreRefused) {
    struct Row { const char* name; Transport transport; const char* host; int port; std::string ca; const char* expected; };
    const Row rows[] = {
        {"certificate for another host", Transport::ImplicitTls, "127.0.0.2", server.wrong_host_port(),
         DovecotServer::ca_file().string(), "passt nicht zum Servernamen 127.0.0.2"},
        {"system store only", Transport::ImplicitTls, "127.0.0.1", server.imaps_port(), "",
         "nicht vertrauenswürdigen Stelle"},
        {"another CA", Transport::ImplicitTls, "127.0.0.1", server.imaps_port(),
         DovecotServer::other_ca_file().string(), "nicht vertrauenswürdigen Stelle"},
        {"another CA after STARTTLS", Transport::Starttls, "127.0.0.1", server.imap_port(),
         DovecotServer::other_ca_file().string(),
         "STARTTLS konnte nicht initialisiert werden: TLS-Handshake mit 127.0.0.1:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.use_in_config(row.transport);
        config::set(Key::IMAP_SERVER, std::string(row.host));
        config::set(Key::IMAP_PORT, static_cast<std::int64_t>(row.port));
        // The trust store is given through SSL_CERT_FILE. An empty `ca` leaves it unset, so only
        // the system store is consulted.
        const ScopedEnv trust("SSL_CERT_FILE", row.ca.empty() ? std::nullopt : std::optional<std::string>(row.ca));
        const auto text = imap_error_of([] { MailClient client; });
        // Each row checks only a substring, because the rest of the text depends on the port and
        // the TLS library.
        EXPECT_TRUE(contains(text, row.expected)) << text;
    }
}

// This test uses the base fixture because it needs a server built with its own users.
TEST_F(ImapSessionTest, PasswordsAndNamesWithQuotesBackslashesAndUmlautsLogIn) {
    const std::pair<std::string, std::string> users[] = {
        {"bob", "Pa\"ss\\w\xC3\xB6rt mit Blank"},
        {"j\xC3\xB6rg", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\\\""},
    };
    DovecotServer server({std::begin(users), std::end(users)});
    for (const auto& [name, password] : users) {
        SCOPED_TRACE(name);
        server.use_in_config(Transport::ImplicitTls);
        config::set(Key::IMAP_USER, name);
        config::set(Key::IMAP_PASSWORD, password);
        config::set(Key::IMAP_FOLDER, std::string("INBOX"));
        // On failure the server's log is printed to help find why the login was refused.
        EXPECT_NO_THROW(mail_client::test_connection()) << server.log();
        MailClient client;
        EXPECT_TRUE(client.fetch_unseen().empty());
        client.close();
    }
}

// An empty setting makes the client search the folder list for one whose lower-cased name contains
// "verarbeitet".
TEST_F(DovecotSession, ProcessedFolderIsSetOrFoundByCaseInsensitiveSubstring) {
    server.use_in_config();
    config::set(Key::PROCESSED_FOLDER, std::string());
    // Nothing matches yet: warning, messages stay.
    server.create_folder("Archiv");
    {
        MailClient client;
        // "Archiv" does not match, so no folder is chosen.
        EXPECT_EQ(client.processed_folder, "");
        const auto uid = server.append("INBOX", kMessage);
        client.fetch_unseen();
        // With no target, the move leaves the message in the inbox and only warns.
        client.move_processed(uid);
        const int sockets = open_sockets();
        client.close();
        // Logged out is let go of: the server sees the end now, not once the client is gone.
        EXPECT_EQ(open_sockets(), sockets - 1);
        EXPECT_EQ(server.messages("INBOX").size(), 1u);
    }
    EXPECT_TRUE(logged("WARNING | Kein Verarbeitet-Ordner gefunden/konfiguriert"));
    EXPECT_TRUE(logged("WARNING | Kein Zielordner definiert \u2013 Mail bleibt im Posteingang"));

    // A folder whose lower-cased name contains it. Only one name matches:
    // Dovecot lists in its directory's order, which differs between file systems.
    server.create_folder("Erledigt/Verarbeitung");
    // "Erledigt/Verarbeitung" lower-cases to "...verarbeitung", which does not contain
    // "verarbeitet". So only this folder can match, whatever order the server lists them in.
    server.create_folder("INBOX/UNVERARBEITET");
    {
        MailClient client;
        EXPECT_EQ(client.processed_folder, "INBOX/UNVERARBEITET");
        // Full Unicode lower-casing on both sides, names decoded from the wire.
        server.create_folder("Archiv/ENTW\xC3\x9C" "RFE");
        // An upper-case umlaut name matches a lower-case one, so the matching cannot be
        // ASCII-only.
        EXPECT_EQ(client.find_folder("entw\xC3\xBC" "rfe"), "Archiv/ENTW\xC3\x9C" "RFE");
        EXPECT_EQ(client.find_folder("gibt es nicht"), std::nullopt);
        client.close();
    }
    EXPECT_TRUE(logged("INFO | Verarbeitungsordner: INBOX/UNVERARBEITET"));

    // A configured folder is taken as it is, never looked up or created.
    config::set(Key::PROCESSED_FOLDER, std::string("Nicht/Vorhanden"));
    MailClient client;
    // The configured name is used even though no such folder exists.
    EXPECT_EQ(client.processed_folder, "Nicht/Vorhanden");
    client.close();
    EXPECT_TRUE(logged("INFO | Verarbeitungsordner: Nicht/Vorhanden"));
}

TEST_F(DovecotSession, UmlautFolderNamesFromListOrSettingsReceiveTheMessage) {
    // The " & " in this name takes the "&-" form on the wire.
    const std::string listed = "Posteingang/Verarbeitete Entw\xC3\xBC" "rfe & Co";
    const std::string typed = "Gepr\xC3\xBC" "ft \xE5\x8F\xB0\xE5\x8C\x97";
    server.create_folder(listed);
    server.create_folder(typed);
    server.use_in_config();
    // The empty setting finds `listed` by search, because its lower-cased form contains
    // "verarbeitet". The typed setting is taken as it stands.
    for (const std::string& setting : {std::string(), typed}) {
        config::set(Key::PROCESSED_FOLDER, setting);
        const std::string target = setting.empty() ? listed : setting;
        SCOPED_TRACE(target);
        const auto uid = server.append("INBOX", kMessage);
        MailClient client;
        ASSERT_EQ(client.processed_folder, target);
        client.fetch_unseen();
        client.move_processed(uid);
        const int sockets = open_sockets();
        client.close();
        // Logged out is let go of: the server sees the end now, not once the client is gone.
        EXPECT_EQ(open_sockets(), sockets - 1);
        EXPECT_TRUE(server.messages("INBOX").empty());
        EXPECT_EQ(server.messages(target).size(), 1u);
    }
}

// A message flagged \Deleted by someone else must still be in the inbox after this client's move.
TEST_F(DovecotSession, MessageOnlyFlaggedDeletedByAnotherClientSurvivesTheMove) {
    server.create_folder("Verarbeitet");
    const auto other = server.append("INBOX", "Subject: fremd\n\nnoch da\n", true);
    const auto uid = server.append("INBOX", kMessage);
    server.set_flags("INBOX", other, "\\Deleted");
    server.use_in_config();
    MailClient client;
    // This assertion makes sure the test runs against a server that offers UIDPLUS.
    ASSERT_TRUE(client.server->has_capability("UIDPLUS"));
    client.fetch_unseen();
    client.fetch_message(uid);
    client.move_processed(uid);
    client.close();
    const auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].uid, other);
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
}

TEST_F(DovecotSession, LineBreaksInSettingsCannotInjectCommands) {
    server.use_in_config();
    const auto uid = server.append("INBOX", kMessage);
    // CR LF in the folder name would end the command line and start a forged command.
    config::set(Key::PROCESSED_FOLDER, std::string("X\r\na99 CREATE Injected"));
    {
        MailClient client;
        client.fetch_unseen();
        // The name is refused before anything is sent, with this exact text.
        EXPECT_EQ(imap_error_of([&] { client.move_processed(uid); }),
                  "Fehler beim Verschieben: UID MOVE fehlgeschlagen: Ordnername enthält Steuerzeichen");
        // The session is still in step: the next command works.
        EXPECT_EQ(client.fetch_unseen(), std::vector<std::uint32_t>{uid});
        client.close();
    }
    // The same injection through the folder to select makes SELECT fail.
    config::set(Key::IMAP_FOLDER, std::string("INBOX\r\na98 CREATE Injected2"));
    {
        MailClient client;
        EXPECT_TRUE(contains(imap_error_of([&] { client.fetch_unseen(); }), "SELECT fehlgeschlagen"));
        client.close();
    }
    // No folder named Injected was created by either attempt.
    for (const auto& f : server.folders()) EXPECT_FALSE(contains(f, "Injected")) << f;
    const auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_FALSE(inbox[0].has_flag("\\Deleted"));
}

TEST_F(DovecotSession, LargeMessageArrivesByteForByte) {
    std::string big = "Subject: gro\xC3\x9F\nContent-Type: application/octet-stream\n\n";
    // Builds over 3 MB of lines of varying length, with 8-bit and control bytes in each.
    for (int i = 0; big.size() < 3'000'000; ++i)
        big += std::to_string(i) + " \xE4\xF6\xFC\x01\x7F" + std::string(static_cast<std::size_t>(i % 90), 'x') + "\n";
    const auto uid = server.append("INBOX", big);
    server.use_in_config(Transport::ImplicitTls);
    MailClient client;
    client.fetch_unseen();
    const auto raw = client.fetch_message(uid);
    client.close();
    const auto stored = server.messages("INBOX");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GT(raw.size(), 3'000'000u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print 3 MB twice.
    EXPECT_TRUE(raw == stored[0].body);
}

TEST_F(DovecotSession, SizesOfABatchLargerThanOneQuestionComeForEveryUidAsked) {
    // More messages than one question names, asked with gaps, a range
    // across the point where the question is split, and a UID that is gone.
    std::vector<std::uint32_t> asked;
    for (int i = 0; i < 1150; ++i) {
        const auto uid = server.append("INBOX", "Subject: " + std::to_string(i) + "\n\n" + std::string(i % 97, 'x'));
        // Skipping every i with i % 50 == 7 leaves 23 gaps: 1127 of the 1150 UIDs are asked.
        if (i % 50 != 7) asked.push_back(uid);
    }
    // The added UID 999999 has no message behind it.
    asked.push_back(999999);
    // The UIDs are reversed, so they are asked in descending order.
    std::reverse(asked.begin(), asked.end());
    server.use_in_config(Transport::Plain);
    MailClient client;
    client.fetch_unseen();
    const auto sizes = imap::uid_fetch_sizes(*client.server, asked);
    client.close();

    std::map<std::uint32_t, std::uint64_t> expected;
    for (const auto& m : server.messages("INBOX"))
        if (std::find(asked.begin(), asked.end(), m.uid) != asked.end()) expected[m.uid] = m.body.size();
    // Every asked UID except 999999 must have a size: 1128 asked, 1127 expected.
    EXPECT_EQ(expected.size(), asked.size() - 1);
    // operator== is used so a failure does not dump both maps of 1127 entries.
    EXPECT_TRUE(sizes == expected);
}

TEST_F(DovecotSession, FetchOfAnUnknownUidAndTestOfAMissingFolderFail) {
    server.use_in_config(Transport::Starttls);
    MailClient client;
    client.fetch_unseen();
    // An unknown UID makes the fetch fail rather than return an empty body.
    EXPECT_TRUE(contains(imap_error_of([&] { client.fetch_message(4242); }), "UID FETCH fehlgeschlagen"));
    client.close();

    const auto before = log_lines().size();
    config::set(Key::IMAP_FOLDER, std::string("Gibt/Es/Nicht"));
    // test_connection must fail at SELECT for a folder that does not exist.
    const auto text = imap_error_of([] { mail_client::test_connection(); });
    EXPECT_TRUE(contains(text, "SELECT fehlgeschlagen: ")) << text;
    EXPECT_EQ(log_lines().size(), before);  // the window's test logs nothing itself
}
