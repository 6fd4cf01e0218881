// OAuth 2.0 sign-in and bearer-token logins, end to end: our own
// authorization server on loopback (HTTPS with the test CA), Dovecot checking
// the tokens through its introspection endpoint, and a scripted peer for a
// refusal with a JSON challenge.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "config/config.h"
#include "imap/connection.h"
#include "imap/mail_client.h"
#include "imap_session_fixture.h"
#include "oauth/access_token.h"
#include "oauth/device_flow.h"
#include "oauth/loopback_redirect.h"
#include "oauth/pkce.h"
#include "oauth/providers.h"
#include "support_dovecot.h"
#include "support_oauth_server.h"
#include "support_files.h"
#include "support_process.h"
#include "support_scripted_peer.h"
#include "config/secrets.h"

namespace fs = std::filesystem;
using config::Key;
using mail_client::MailClient;

namespace {

// Exact text of the SignInRequiredError raised when the refresh grant is expired or revoked; the
// revocation test also looks for it in the log, prefixed by "ERROR | ", to count how often it was
// reported.
const std::string kExpired =
    "OAuth2-Anmeldung abgelaufen oder widerrufen \u2013 bitte in den Einstellungen neu anmelden";

std::string b64(const std::string& bytes) {
    // GLib allocates the encoded string, so it is copied into a std::string and then freed; the
    // result is ordinary padded base64 with no line breaks, used below to build the SASL lines a
    // client is expected to send.
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = e;
    g_free(e);
    return out;
}

// Every process's command line on this machine, as one text.
std::string all_command_lines() {
    std::string out;
    std::error_code ec;
    // Walks every entry under /proc, including ones that are not processes; the error_code
    // overload makes a failing iterator end the loop instead of throwing, so the text may be
    // incomplete but the test still runs.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) out += read_file_if_any(entry.path() / "cmdline") + "\n";
    return out;
}

class OAuthTest : public ImapSessionTest {
protected:
    void SetUp() override {
        // The base fixture's SetUp runs first so the session settings exist before the test
        // authorization server writes its endpoints into them.
        ImapSessionTest::SetUp();
        auth_.use_in_config();
    }

    // A sign-in as the window and the console do it; the test's "browser"
    // follows the authorization URL on a thread of its own.
    oauth::TokenSet sign_in_through_browser(unsigned* page_status = nullptr) {
        std::thread browser;
        unsigned status = 0;
        // The thread is joinable only if the opener callback actually ran; a sign-in that fails
        // before handing out a URL leaves it default-constructed.
        auto join = [&] { if (browser.joinable()) browser.join(); };
        // Both paths join before reading status or leaving, because status is written on the
        // browser thread and destroying a joinable std::thread calls std::terminate; for example,
        // a refused state still reports the page's 400 through page_status before rethrowing.
        try {
            auto tokens = oauth::sign_in_with_browser(
                oauth::endpoints_from_config(),
                [&](const std::string& url) { browser = std::thread([url, &status] { status = OAuthServer::browse(url); }); },
                nullptr, std::chrono::seconds(30));
            join();
            if (page_status) *page_status = status;
            return tokens;
        } catch (...) {
            join();
            if (page_status) *page_status = status;
            throw;
        }
    }

    std::string saved_refresh_token() {
        // Parses the settings file on disk rather than asking config::get_string, so the check
        // covers what was persisted; the stored value is encrypted and must be decrypted before
        // comparing.
        const auto saved = nlohmann::json::parse(halvorin::read_file(config::config_file()));
        return config::decrypt_value(saved["OAUTH_REFRESH_TOKEN"]).get<std::string>();
    }

    // One authorization server per test, created with the fixture, so token and poll counters
    // start fresh for each test.
    OAuthServer auth_;
};

TEST_F(OAuthTest, FirstSignInThroughTheBrowserThenMailIsReadWithoutAnyTokenShowing) {
    DovecotServer imap({}, {auth_.introspection_url()});
    imap.use_in_config(Transport::ImplicitTls);
    // Applied again after imap.use_in_config, so the authorization settings are the last ones
    // written before the login.
    auth_.use_in_config();
    config::set(Key::IMAP_PASSWORD, std::string());  // the password plays no part
    config::set(Key::SAVE_PASSWORD, true);
    // The appended message is the only unseen one, so fetch_unseen must return exactly its uid.
    const auto uid = imap.append("INBOX", "Subject: Hallo\n\nText\n");

    unsigned page = 0;
    const auto tokens = sign_in_through_browser(&page);
    EXPECT_EQ(page, 200u);
    // keep_sign_in stores the tokens; saved_refresh_token then checks that the rotated refresh
    // token reached the file right away, before any mail session.
    oauth::keep_sign_in(tokens);
    // The refresh token is kept at once, scrambled.
    EXPECT_EQ(saved_refresh_token(), auth_.current_refresh_token());
    EXPECT_TRUE(oauth::signed_in());

    std::unique_ptr<MailClient> client_ptr;
    // A failed login during construction prints Dovecot's log as a test failure and then rethrows,
    // which makes the cause of a refusal visible.
    try {
        client_ptr = std::make_unique<MailClient>();
    } catch (...) {
        ADD_FAILURE() << imap.log();
        throw;
    }
    MailClient& client = *client_ptr;
    EXPECT_EQ(client.fetch_unseen(), std::vector<std::uint32_t>{uid});
    // Dovecot logs the mechanism it accepted, which proves the login used the bearer token and not
    // the empty password.
    EXPECT_NE(imap.log().find("method=XOAUTH2"), std::string::npos) << imap.log();

    // While the session is open: no token or code in a log line, the
    // settings file's text or any process's command line.
    const std::string cmdlines = all_command_lines();
    // The three texts are captured once while the client is still connected, then every secret the
    // server issued is searched for in each of them.
    const std::string file_text = halvorin::read_file(config::config_file());
    std::string log_text;
    for (const auto& l : log_lines()) log_text += l + "\n";
    // Without this guard an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(auth_.secrets_handed_out().empty());
    for (const auto& secret : auth_.secrets_handed_out()) {
        EXPECT_EQ(log_text.find(secret), std::string::npos);
        EXPECT_EQ(file_text.find(secret), std::string::npos);
        EXPECT_EQ(cmdlines.find(secret), std::string::npos);
    }
    // Closed only after the scan, so the checks ran while the session was open.
    client.close();
}

TEST_F(OAuthTest, LoginWorksWithXoauth2AndWithOauthbearerAlone) {
    // Each pass starts its own Dovecot with a different offered mechanism list and issues a fresh
    // refresh token, so the passes share no session state.
    for (const std::string mechanisms : {"xoauth2 oauthbearer", "oauthbearer"}) {
        SCOPED_TRACE(mechanisms);
        DovecotServer imap({}, {auth_.introspection_url(), mechanisms});
        imap.use_in_config(Transport::Starttls);
        auth_.use_in_config();
        config::set(Key::OAUTH_REFRESH_TOKEN, auth_.issue_refresh_token());
        MailClient client;
        EXPECT_EQ(client.fetch_unseen(), std::vector<std::uint32_t>{});
        client.close();
        // When XOAUTH2 is offered together with OAUTHBEARER the client is expected to use XOAUTH2;
        // with "oauthbearer" alone, OAUTHBEARER.
        const std::string expected = mechanisms.starts_with("xoauth2") ? "XOAUTH2" : "OAUTHBEARER";
        EXPECT_NE(imap.log().find("method=" + expected), std::string::npos) << imap.log();
    }
}

TEST_F(OAuthTest, TokenCloseToExpiryIsRefreshedAndTheRotatedTokenSavedAtOnce) {
    DovecotServer imap({}, {auth_.introspection_url()});
    imap.use_in_config(Transport::ImplicitTls);
    auth_.use_in_config();
    config::set(Key::SAVE_PASSWORD, true);
    struct Row { int lifetime; int requests_for_second_login; };
    // Within five minutes of its end a token counts as spent; a fresh one is reused.
    for (const Row row : {Row{60, 1}, Row{3600, 0}}) {
        SCOPED_TRACE(row.lifetime);
        auth_.set_access_lifetime(row.lifetime);
        config::set(Key::OAUTH_REFRESH_TOKEN, auth_.issue_refresh_token());
        // Clearing the cached access token makes the first login of each row ask the token
        // endpoint, which is what the request count relies on.
        oauth::forget_access_token();
        const int before = auth_.token_requests();
        MailClient(nullptr).close();
        // Each refresh rotates the refresh token; it must appear in the settings file after the
        // very first login, not only when the program ends.
        const std::string first_rotation = auth_.current_refresh_token();
        EXPECT_EQ(saved_refresh_token(), first_rotation);
        MailClient(nullptr).close();
        EXPECT_EQ(auth_.token_requests() - before, 1 + row.requests_for_second_login);
        EXPECT_EQ(saved_refresh_token(), auth_.current_refresh_token());
        // The in-memory setting must match the server's latest token as well as the file.
        EXPECT_EQ(config::get_string(Key::OAUTH_REFRESH_TOKEN), auth_.current_refresh_token());
    }
}

TEST_F(OAuthTest, RevokedGrantIsReportedOnceAndNotAskedForAgainUntilANewSignIn) {
    DovecotServer imap({}, {auth_.introspection_url()});
    imap.use_in_config(Transport::ImplicitTls);
    auth_.use_in_config();
    config::set(Key::OAUTH_REFRESH_TOKEN, auth_.issue_refresh_token());
    oauth::forget_access_token();
    auth_.revoke_refresh_tokens();
    // Three login attempts against a revoked grant: each must fail with the expiry message, but
    // only the first may reach the token endpoint and only the first may be logged.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            MailClient client;
            ADD_FAILURE() << "login without a grant";
        } catch (const halvorin::SignInRequiredError& e) {
            EXPECT_EQ(std::string(e.what()), kExpired);
        }
    }
    EXPECT_EQ(auth_.token_requests(), 1);
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR | " + kExpired), 1);
    // After the refusal the sign-in counts as gone, and only a new browser sign-in restores it.
    EXPECT_FALSE(oauth::signed_in());

    oauth::keep_sign_in(sign_in_through_browser());
    EXPECT_TRUE(oauth::signed_in());
    MailClient client;
    client.close();
}

TEST_F(OAuthTest, RedirectWithAnotherStateAndAReplayedCodeAreRefused) {
    // The server now redirects with a state the client did not send, so the listener must refuse
    // the redirect, answer the page with 400, and never redeem the code.
    auth_.set_state_override("fremd");
    unsigned page = 0;
    try {
        sign_in_through_browser(&page);
        ADD_FAILURE() << "a foreign state was taken";
    } catch (const halvorin::OAuthError& e) {
        EXPECT_NE(std::string(e.what()).find("state"), std::string::npos) << e.what();
    }
    EXPECT_EQ(page, 400u);
    EXPECT_EQ(auth_.token_requests(), 0);
    auth_.set_state_override("");

    // The code of a completed sign-in cannot be redeemed a second time.
    const auto ep = oauth::endpoints_from_config();
    oauth::LoopbackRedirect listener;
    const std::string verifier = oauth::random_urlsafe(), state = oauth::random_urlsafe(16);
    const std::string url = oauth::authorization_url(ep, listener.redirect_uri(), state, oauth::s256_challenge(verifier));
    std::thread browser([url] { OAuthServer::browse(url); });
    // wait_for_code checks the state, and the browser thread is joined before the code is used.
    const std::string code = listener.wait_for_code(state, nullptr, std::chrono::seconds(30));
    browser.join();
    // The first redemption returns an access token; the second, with identical arguments, must be
    // rejected by the server.
    EXPECT_FALSE(oauth::redeem_code(ep, code, verifier, listener.redirect_uri(), nullptr).access_token.empty());
    try {
        oauth::redeem_code(ep, code, verifier, listener.redirect_uri(), nullptr);
        ADD_FAILURE() << "a used code was taken again";
    } catch (const halvorin::OAuthError& e) {
        EXPECT_EQ(std::string(e.what()), "Anmeldung abgelehnt: der Anmeldecode ist ungültig oder wurde schon benutzt");
    }
}

TEST_F(OAuthTest, SignInEndsCleanlyWhenCancelledOrTimedOut) {
    const auto ep = oauth::endpoints_from_config();
    // A token that is already cancelled makes the sign-in end with InterruptedError before it
    // waits for any redirect.
    GCancellable* cancel = g_cancellable_new();
    g_cancellable_cancel(cancel);
    EXPECT_THROW(oauth::sign_in_with_browser(ep, [](const std::string&) {}, cancel, std::chrono::seconds(30)),
                 halvorin::InterruptedError);
    g_object_unref(cancel);
    try {
        // The opener ignores the URL, so no redirect ever arrives; after the 1 s limit the error
        // names that duration.
        oauth::sign_in_with_browser(ep, [](const std::string&) {}, nullptr, std::chrono::seconds(1));
        ADD_FAILURE() << "no time-out";
    } catch (const halvorin::OAuthError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Anmeldung abgebrochen: keine Antwort aus dem Browser innerhalb von 1 Sekunde");
    }
}

TEST_F(OAuthTest, DeviceCodeFlowWaitsThroughPendingAnswers) {
    auto ep = oauth::endpoints_from_config();
    // The endpoints taken from the settings get the test server's device endpoint set directly
    // before the flow starts.
    ep.device_url = auth_.device_url();
    // Two pending answers followed by success means three polls in all, as checked at the end; the
    // server reports an interval of 1.
    auth_.set_pending_polls(2);
    const auto device = oauth::start_device_authorization(ep, nullptr);
    EXPECT_EQ(device.user_code, "HALV-0RIN");
    EXPECT_EQ(device.interval, 1);
    const auto tokens = oauth::wait_for_device_token(ep, device, nullptr);
    EXPECT_EQ(tokens.refresh_token, auth_.current_refresh_token());
    EXPECT_EQ(auth_.device_polls(), 3);
}

TEST_F(OAuthTest, PasswordRefusedByAnOAuthServerPointsToTheSetting) {
    DovecotServer imap({}, {auth_.introspection_url()});
    imap.use_in_config(Transport::ImplicitTls);
    // Password login against a server that checks OAuth tokens is refused; the client adds a hint
    // pointing to the sign-in setting after the server's own text.
    config::set(Key::IMAP_AUTH, std::string("password"));
    config::set(Key::IMAP_PASSWORD, std::string("falsch"));
    try {
        MailClient client;
        ADD_FAILURE() << "wrong password taken";
    } catch (const halvorin::ImapError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Anmeldung fehlgeschlagen: [AUTHENTICATIONFAILED] Authentication failed. Dieses Konto verlangt "
                  "wahrscheinlich die Anmeldung über OAuth2 (Einstellung Anmeldung).");
    }
}

// `mail-gateway --login` for a provider without a device-code endpoint: it
// prints the authorization URL, takes the redirect and keeps the sign-in.
TEST_F(OAuthTest, ConsoleLoginPrintsTheUrlAndKeepsTheSignIn) {
    const fs::path config_file = app_.path() / "console" / "config.json";
    const fs::path output = app_.path() / "console.out";
    fs::create_directories(config_file.parent_path());
    struct Row { bool save_password; int status; };
    // Without SAVE_PASSWORD the console login ends with status 2 and never prints a URL to follow;
    // with it, the run ends with 0 after the redirect.
    for (const Row row : {Row{false, 2}, Row{true, 0}}) {
        SCOPED_TRACE(row.save_password);
        write_file(config_file,
                   nlohmann::json{{"IMAP_USER", "alice"}, {"IMAP_AUTH", "oauth2"}, {"OAUTH_PROVIDER", "custom"},
                                  {"OAUTH_CLIENT_ID", OAuthServer::client_id()}, {"OAUTH_AUTH_URL", auth_.auth_url()},
                                  {"OAUTH_TOKEN_URL", auth_.token_url()}, {"OAUTH_SCOPE", OAuthServer::scope()},
                                  {"SAVE_PASSWORD", row.save_password}}
                       .dump());
        fs::remove(output);
        ChildOptions options;
        // The child reads this separate settings file through the environment, so the fixture's
        // own configuration stays untouched.
        options.env = {{"KESTROVANE_CONFIG_FILE", config_file.string()}};
        RunningProgram program({HALVORIN_BINARY_DIR "/mail-gateway", "--login"}, output, options);
        std::optional<int> status;
        bool browsed = false;
        // Polls the output every 100 ms, following the first line that starts with the
        // authorization URL exactly once, until the program exits or 300 waits have passed.
        for (int i = 0; i < 300 && !status; ++i) {  // at most about 30 s
            std::istringstream text(read_file_if_any(output));
            for (std::string line; !browsed && std::getline(text, line);)
                if (line.starts_with(auth_.auth_url())) {
                    EXPECT_EQ(OAuthServer::browse(line), 200u);
                    browsed = true;
                }
            status = program.wait(std::chrono::milliseconds(100));
        }
        const std::string printed = halvorin::read_file(output);
        EXPECT_EQ(status, row.status) << printed;
        EXPECT_EQ(browsed, row.save_password) << printed;
        if (row.status != 0) continue;
        const auto saved = nlohmann::json::parse(halvorin::read_file(config_file));
        // The refresh token is stored encrypted, marked by the "ENC:" prefix, never in plain text.
        EXPECT_TRUE(saved["OAUTH_REFRESH_TOKEN"].get<std::string>().starts_with("ENC:"));
        // Read back as the program would: its key file lies beside it.
        {
            // ScopedEnv restores the variable when the block ends; startup reads the child's
            // settings with the key file found in the binary directory.
            const ScopedEnv named("KESTROVANE_CONFIG_FILE", config_file.string());
            config::startup(fs::path(HALVORIN_BINARY_DIR));
        }
        EXPECT_EQ(config::get_string(Key::OAUTH_REFRESH_TOKEN), auth_.current_refresh_token());
        // Nothing the server handed out may appear in the program's printed output.
        for (const auto& secret : auth_.secrets_handed_out()) EXPECT_EQ(printed.find(secret), std::string::npos);
    }
}

TEST_F(OAuthTest, ProvidersGiveTheirEndpointsAndBadSettingsAreRefused) {
    config::set(Key::OAUTH_PROVIDER, std::string("microsoft"));
    config::set(Key::OAUTH_TENANT, std::string("contoso.onmicrosoft.com"));
    // For microsoft, the tenant is inserted into every endpoint path and the redirect host is
    // localhost.
    auto ep = oauth::endpoints_from_config();
    EXPECT_EQ(ep.auth_url, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/authorize");
    EXPECT_EQ(ep.token_url, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
    EXPECT_EQ(ep.device_url, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/devicecode");
    EXPECT_EQ(ep.scope, "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
    EXPECT_EQ(ep.redirect_host, "localhost");

    config::set(Key::OAUTH_PROVIDER, std::string("google"));
    ep = oauth::endpoints_from_config();
    EXPECT_EQ(ep.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_TRUE(ep.device_url.empty());
    // Redirect URI and scope are percent-encoded; google's URL also ends with access_type=offline
    // and prompt=consent.
    const std::string url = oauth::authorization_url(ep, "http://127.0.0.1:4711/", "st", "ch");
    EXPECT_EQ(url, "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=" +
                       OAuthServer::client_id() +
                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2F&scope=https%3A%2F%2Fmail.google.com%2F"
                       "&state=st&code_challenge=ch&code_challenge_method=S256&access_type=offline&prompt=consent");

    struct Row { const char* provider; const char* tenant; const char* client_id; const char* token_url; const char* error; };
    const Row rows[] = {
        {"microsoft", "common/../../evil", "x", "", "OAUTH_TENANT ist ungültig: erlaubt sind \"common\", "
                                                   "\"organizations\", \"consumers\" oder die Mandanten-ID"},
        {"yahoo", "common", "x", "", "Unbekannter OAuth2-Anbieter in OAUTH_PROVIDER: \"yahoo\" (erlaubt: microsoft, google, custom)"},
        {"custom", "common", "x", "", "OAuth2-Anbieter \"custom\" braucht OAUTH_AUTH_URL und OAUTH_TOKEN_URL"},
        {"google", "common", "", "", "OAUTH_CLIENT_ID ist leer: die Anwendungs-ID (Client-ID) fehlt"},
    };
    // Each row overwrites all four settings, so nothing from the previous row carries over; every
    // row must raise a ConfigError with exactly its message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.provider);
        config::set(Key::OAUTH_PROVIDER, std::string(row.provider));
        config::set(Key::OAUTH_TENANT, std::string(row.tenant));
        config::set(Key::OAUTH_CLIENT_ID, std::string(row.client_id));
        config::set(Key::OAUTH_TOKEN_URL, std::string(row.token_url));
        try {
            oauth::endpoints_from_config();
            ADD_FAILURE() << "accepted";
        } catch (const halvorin::ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
    // Tokens travel only over HTTPS.
    config::set(Key::OAUTH_PROVIDER, std::string("custom"));
    config::set(Key::OAUTH_CLIENT_ID, OAuthServer::client_id());
    // A refresh with a plain http token URL must be refused, and the error message names the URL.
    config::set(Key::OAUTH_TOKEN_URL, std::string("http://127.0.0.1:1/token"));
    config::set(Key::OAUTH_REFRESH_TOKEN, std::string("rt-x"));
    oauth::forget_access_token();
    try {
        oauth::access_token(nullptr);
        ADD_FAILURE() << "plain HTTP taken";
    } catch (const halvorin::OAuthError& e) {
        EXPECT_EQ(std::string(e.what()), "OAuth2-Adresse muss mit https:// beginnen: http://127.0.0.1:1/token");
    }
}

TEST(OAuthChallenge, RefusedTokenIsAnsweredAndReportedWithTheChallengeStatus) {
    const std::string token = "ya29.geheimes-token";
    const std::string challenge = b64(R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})");
    struct Row { std::string caps; std::vector<std::string> exchange; std::string mechanism; };
    // Script lines starting with S: are sent by the peer and lines starting with C: are expected
    // from the client; for XOAUTH2 the client sends the token after the bare +, then must answer
    // the error challenge with an empty line.
    const Row rows[] = {
        {"IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER",
         {"C: a1 AUTHENTICATE XOAUTH2", "S: +", "C: " + b64("user=alice\x01" "auth=Bearer " + token + "\x01\x01"),
          "S: + " + challenge, "C: "},
         "XOAUTH2"},
        // The first line names the peer's port, known only once it listens:
        // it is compared below.
        {"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", {"C*", "S: + " + challenge, "C: AQ=="}, "OAUTHBEARER"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mechanism);
        // Every script begins with a greeting that announces the capabilities and ends with the
        // final NO, so both mechanisms end in the same refusal.
        std::vector<std::string> script{"S: * OK [CAPABILITY " + row.caps + "] ready"};
        script.insert(script.end(), row.exchange.begin(), row.exchange.end());
        script.push_back("S: a1 NO [AUTHENTICATIONFAILED] Invalid credentials");
        auto peer = std::make_unique<ScriptedPeer>(script);
        imap::Endpoint ep{"127.0.0.1", peer->port(), false, nullptr, 10};
        std::string error;
        {
            imap::Connection conn(ep);
            try {
                conn.authenticate_bearer("alice", token);
            } catch (const halvorin::ImapError& e) {
                error = e.what();
            }
        }
        // The status from the challenge's JSON, 401, is appended to the server's text, and the
        // mechanism is named in the message.
        EXPECT_EQ(error, "Anmeldung über OAuth2 (" + row.mechanism +
                             ") fehlgeschlagen: [AUTHENTICATIONFAILED] Invalid credentials (Status 401)");
        EXPECT_EQ(error.find(token), std::string::npos);
        EXPECT_EQ(peer->mismatches(), std::vector<std::string>{});
        if (row.mechanism == "OAUTHBEARER") {
            const auto received = peer->received();
            ASSERT_FALSE(received.empty());
            // The SASL-IR initial response carries the GS2 header with the user, then host, the
            // listening port, and the bearer token, each separated by 0x01 and closed by two of
            // them.
            EXPECT_EQ(received[0], "a1 AUTHENTICATE OAUTHBEARER " +
                                       b64("n,a=alice,\x01host=127.0.0.1\x01port=" + std::to_string(peer->port()) +
                                           "\x01" "auth=Bearer " + token + "\x01\x01"));
        }
    }
}

}  // namespace
