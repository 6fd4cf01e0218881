// The window's login choice and its OAuth2 sign-in against our own
// authorization server, offscreen; the browser is the test's.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <thread>

#include "gui_fixture.h"
#include "oauth/access_token.h"
#include "support_oauth_server.h"

using namespace gui_test;
using config::Key;

namespace {

// Removes the accelerator marker, so the button texts compare without it.
QString plain_text(const QPushButton* b) { return QString(b->text()).remove(QLatin1Char('&')); }

TEST_F(GuiTest, LoginChoiceSwapsThePasswordForTheSignInRow) {
    MailGUI& w = window();
    EXPECT_EQ(w.auth_choice->currentText(), "Passwort");
    QStringList items;
    for (int i = 0; i < w.auth_choice->count(); ++i) items << w.auth_choice->itemText(i);
    // The order of the items matters: index 1, used below, is the Microsoft entry.
    EXPECT_EQ(items, QStringList({"Passwort", "OAuth2 (Microsoft 365 / Outlook.com)", "OAuth2 (Google)"}));
    EXPECT_TRUE(w.password->isVisible());
    EXPECT_FALSE(w.sign_in_btn->isVisible());

    w.auth_choice->setCurrentIndex(1);
    settle();
    EXPECT_FALSE(w.password->isVisible());
    EXPECT_FALSE(w.password_label->isVisible());
    EXPECT_TRUE(w.sign_in_btn->isVisible());
    EXPECT_EQ(plain_text(w.sign_in_btn), "Anmelden…");
    EXPECT_EQ(w.sign_in_state->text(), "Nicht angemeldet");

    // The choice is a setting like the others.
    w.save_config();
    EXPECT_EQ(config::get_string(Key::IMAP_AUTH), "oauth2");
    EXPECT_EQ(config::get_string(Key::OAUTH_PROVIDER), "microsoft");
    w.auth_choice->setCurrentIndex(0);
    settle();
    EXPECT_TRUE(w.password->isVisible());
    // apply_config with index 0 selected writes "password" back to the config.
    w.apply_config();
    EXPECT_EQ(config::get_string(Key::IMAP_AUTH), "password");
}

TEST_F(GuiTest, SignInCompletesInTheBrowserWithoutTokensInThePane) {
    OAuthServer auth;
    // With the config pointed at the local authorization server, the choice starts on the custom
    // provider entry.
    auth.use_in_config();
    config::set(Key::IMAP_USER, std::string("alice"));
    config::set(Key::SAVE_PASSWORD, true);
    MailGUI& w = window();
    EXPECT_EQ(w.auth_choice->currentText(), "OAuth2 (eigener Anbieter)");
    ASSERT_TRUE(w.sign_in_btn->isVisible());

    std::vector<std::thread> browsers;
    // Each URL is browsed on its own thread, so the GUI event loop keeps running while wait_for
    // polls; the threads are joined once the sign-in ends.
    w.open_browser = [&](const QString& url) {
        browsers.emplace_back([u = url.toStdString()] { OAuthServer::browse(u); });
    };
    w.sign_in_btn->click();
    EXPECT_EQ(plain_text(w.sign_in_btn), "Abbrechen");
    EXPECT_TRUE(wait_for([&] { return w.sign_in_state->text() == "Angemeldet als alice"; }))
        << w.sign_in_state->text().toStdString() << "\n" << pane().toStdString();
    for (auto& b : browsers) b.join();
    EXPECT_EQ(plain_text(w.sign_in_btn), "Anmelden…");
    EXPECT_EQ(config::get_string(Key::OAUTH_REFRESH_TOKEN), auth.current_refresh_token());
    const std::string saved = read_file_if_any(config::config_file());
    // The refresh token is stored in the file only with the ENC: prefix.
    EXPECT_NE(saved.find("\"OAUTH_REFRESH_TOKEN\": \"ENC:"), std::string::npos);
    EXPECT_TRUE(captured("INFO | OAuth2-Anmeldung erfolgreich: angemeldet als alice"));
    // No secret handed out by the server may appear in the pane or in the raw config file.
    for (const auto& secret : auth.secrets_handed_out()) {
        EXPECT_FALSE(pane().contains(QString::fromStdString(secret)));
        EXPECT_EQ(saved.find(secret), std::string::npos);
    }
    EXPECT_TRUE(boxes.empty());

    // Pressed again while it waits, the button cancels the sign-in.
    w.open_browser = [](const QString&) {};
    w.sign_in_btn->click();
    w.sign_in_btn->click();
    EXPECT_TRUE(wait_for([&] { return plain_text(w.sign_in_btn) == "Anmelden…"; }));
    EXPECT_TRUE(captured("INFO | OAuth2-Anmeldung abgebrochen"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(GuiTest, WorkerStoppedByAnExpiredSignInSaysSoInTheStatusLine) {
    OAuthServer auth;
    auth.use_in_config();
    config::set(Key::IMAP_USER, std::string("alice"));
    // The token is issued and then revoked, so the stored refresh token is refused at the first
    // token request.
    config::set(Key::OAUTH_REFRESH_TOKEN, auth.issue_refresh_token());
    auth.revoke_refresh_tokens();
    MailGUI& w = window();
    // No server is needed: without a sign-in no connection is opened.
    point_at_closed_port();
    w.start_btn->click();
    ASSERT_TRUE(wait_idle());
    settle();
    EXPECT_EQ(w.status->text(), status("Anmeldung erforderlich"));
    EXPECT_TRUE(captured("ERROR | OAuth2-Anmeldung abgelaufen oder widerrufen \u2013 bitte in den Einstellungen "
                         "neu anmelden"));
    EXPECT_EQ(w.sign_in_state->text(), "Nicht angemeldet");
    // The worker stops after exactly one token request.
    EXPECT_EQ(auth.token_requests(), 1);
}

}  // namespace
