// The login choice of the Konfiguration group and the OAuth2 sign-in in the
// system browser: the sign-in runs on a thread of its own and reaches the
// window only by posting to it, so the window never waits for the browser.
#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <thread>

#include "common/errors.h"
#include "common/gobj.h"
#include "config/config.h"
#include "gui/main_window.h"
#include "gui/widgets.h"
#include "oauth/access_token.h"
#include "oauth/loopback_redirect.h"

namespace gui {

using config::Key;

struct MailGUI::SignIn {
    halvorin::GObjPtr<GCancellable> cancel{g_cancellable_new()};
};

namespace {

struct Choice {
    const char* label;
    const char* auth;
    const char* provider;
};
const Choice kChoices[] = {
    {"Passwort", "password", ""},
    {"OAuth2 (Microsoft 365 / Outlook.com)", "oauth2", "microsoft"},
    {"OAuth2 (Google)", "oauth2", "google"},
};
// Endpoints of the user's own, set in config.json only; offered when set.
const Choice kCustom = {"OAuth2 (eigener Anbieter)", "oauth2", "custom"};

QString item_data(const Choice& c) {
    return QString::fromLatin1(c.auth) + QLatin1Char(':') + QString::fromLatin1(c.provider);
}

// Writes the chosen login into Config: IMAP_AUTH, and with OAuth2 the provider.
void apply_choice(const QComboBox* choice) {
    const QStringList parts = choice->currentData().toString().split(QLatin1Char(':'));
    config::set(Key::IMAP_AUTH, parts.value(0).toStdString());
    if (parts.value(0) == QLatin1String("oauth2")) config::set(Key::OAUTH_PROVIDER, parts.value(1).toStdString());
}

bool oauth_chosen(const QComboBox* choice) {
    return choice->currentData().toString().startsWith(QLatin1String("oauth2"));
}

}  // namespace

void MailGUI::build_login_row(QGridLayout* grid, int choice_row, int password_row) {
    auto* group = grid->parentWidget();
    auth_choice = new QComboBox(group);
    auth_choice->setObjectName(QStringLiteral("auth_choice"));
    for (const auto& c : kChoices) auth_choice->addItem(QString::fromUtf8(c.label), item_data(c));
    const std::string auth = config::get_string(Key::IMAP_AUTH);
    const std::string provider = config::get_string(Key::OAUTH_PROVIDER);
    if (provider == kCustom.provider) auth_choice->addItem(QString::fromUtf8(kCustom.label), item_data(kCustom));
    if (auth == "oauth2") {
        const int at = auth_choice->findData(QString::fromStdString("oauth2:" + provider));
        if (at >= 0) auth_choice->setCurrentIndex(at);
    }
    grid->addWidget(make_buddy_label(QStringLiteral("Anmeldung"), auth_choice, group), choice_row, 0);
    grid->addWidget(auth_choice, choice_row, 1, Qt::AlignLeft);

    password_label = qobject_cast<QLabel*>(grid->itemAtPosition(password_row, 0)->widget());
    auto* row = new QWidget(group);
    row->setObjectName(QStringLiteral("sign_in_row"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    sign_in_btn = new QPushButton(QStringLiteral("&Anmelden…"), row);
    sign_in_btn->setObjectName(QStringLiteral("sign_in_btn"));
    sign_in_btn->setAutoDefault(false);
    sign_in_state = new QLabel(row);
    sign_in_state->setObjectName(QStringLiteral("sign_in_state"));
    line->addWidget(sign_in_btn);
    line->addWidget(sign_in_state, 1);
    grid->addWidget(row, password_row, 1);

    open_browser = [](const QString& url) { QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)); };
    connect(auth_choice, &QComboBox::currentIndexChanged, this, [this] { show_login_fields(); });
    connect(user, &QLineEdit::textChanged, this, [this] { update_sign_in_state(); });
    connect(sign_in_btn, &QPushButton::clicked, this, [this] { run_guarded("sign_in", [this] { sign_in(); }); });
    show_login_fields();
}

void MailGUI::apply_login_choice() { apply_choice(auth_choice); }

void MailGUI::show_login_fields() {
    const bool oauth = oauth_chosen(auth_choice);
    password->setVisible(!oauth);
    if (password_label) password_label->setVisible(!oauth);
    sign_in_btn->parentWidget()->setVisible(oauth);
    update_sign_in_state();
}

void MailGUI::update_sign_in_state() {
    if (sign_in_) return;  // the running sign-in shows its own line
    const QString who = user->text().trimmed();
    sign_in_state->setText(oauth::signed_in() && !who.isEmpty() ? QStringLiteral("Angemeldet als ") + who
                                                                 : QStringLiteral("Nicht angemeldet"));
}

void MailGUI::cancel_sign_in() {
    if (sign_in_) g_cancellable_cancel(sign_in_->cancel.get());
}

void MailGUI::sign_in() {
    if (sign_in_) {
        cancel_sign_in();
        return;
    }
    config::set(Key::IMAP_USER, user->text().trimmed().toStdString());
    apply_choice(auth_choice);
    oauth::Endpoints ep;
    try {
        ep = oauth::endpoints_from_config();
    } catch (const halvorin::ConfigError& e) {
        show_message(MessageKind::Error, QStringLiteral("Anmeldung nicht möglich"), QString::fromUtf8(e.what()));
        return;
    }
    auto state = std::make_shared<SignIn>();
    sign_in_ = state;
    sign_in_btn->setText(QStringLiteral("&Abbrechen"));
    sign_in_state->setText(QStringLiteral("Anmeldung im Browser läuft …"));
    spdlog::info("{}", "OAuth2-Anmeldung im Browser gestartet");

    auto post = post_;
    // Runs `body` on the UI thread while the window still exists.
    auto to_window = [post](std::function<void(MailGUI*)> body) {
        std::lock_guard lock(post->mutex);
        auto* self = static_cast<MailGUI*>(post->target);
        if (!self) return;
        QMetaObject::invokeMethod(self, [self, body] { body(self); }, Qt::QueuedConnection);
    };
    std::thread([state, ep, to_window] {
        bool ok = false, cancelled = false;
        std::string error;
        try {
            const auto tokens = oauth::sign_in_with_browser(
                ep,
                [to_window](const std::string& url) {
                    to_window([url](MailGUI* self) { self->open_browser(QString::fromStdString(url)); });
                },
                state->cancel.get());
            if (tokens.refresh_token.empty())
                throw halvorin::OAuthError("Der Anmeldeserver hat kein Aktualisierungstoken ausgegeben");
            oauth::keep_sign_in(tokens);
            ok = true;
        } catch (const halvorin::InterruptedError&) {
            cancelled = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        to_window([state, ok, cancelled, error](MailGUI* self) {
            if (self->sign_in_ != state) return;
            self->sign_in_.reset();
            self->sign_in_btn->setText(QStringLiteral("&Anmelden…"));
            self->update_sign_in_state();
            if (ok) {
                spdlog::info("OAuth2-Anmeldung erfolgreich: angemeldet als {}", config::get_string(Key::IMAP_USER));
            } else if (cancelled) {
                spdlog::info("{}", "OAuth2-Anmeldung abgebrochen");
            } else {
                spdlog::error("OAuth2-Anmeldung fehlgeschlagen: {}", error);
                self->show_message(MessageKind::Error, QStringLiteral("Anmeldung fehlgeschlagen"),
                                   QString::fromStdString(error));
            }
        });
    }).detach();
}

}  // namespace gui
