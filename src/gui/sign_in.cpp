// The login choice of the Konfiguration group and the OAuth2 sign-in in the
// system browser: the sign-in runs on a thread of its own and reaches the
// window only by posting to it, so the window never waits for the browser.
#include "gui/sign_in.h"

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
#include "gui/actions.h"
#include "oauth/access_token.h"
#include "oauth/loopback_redirect.h"

namespace gui {

using config::Key;

// Shared by the UI thread and the sign-in thread. Its identity marks which sign-in is current. Its
// cancellable is what cancel() triggers and what sign_in_with_browser watches.
struct SignInFlow::Running {
    halvorin::GObjPtr<GCancellable> cancel{g_cancellable_new()};
};

namespace {

// One login entry: the label shown, the IMAP_AUTH value and, for OAuth2, the provider. The last
// two travel as the combo item's data.
struct Choice {
    const char* label;
    const char* auth;
    const char* provider;
};
// Listed in this order. With the password entry first, it stays selected whenever the start
// selection below finds nothing.
const Choice kChoices[] = {
    {"Passwort", "password", ""},
    {"OAuth2 (Microsoft 365 / Outlook.com)", "oauth2", "microsoft"},
    {"OAuth2 (Google)", "oauth2", "google"},
};
// Endpoints of the user's own, set in config.json only; offered when set.
const Choice kCustom = {"OAuth2 (eigener Anbieter)", "oauth2", "custom"};

// Gives "auth:provider", e.g. "oauth2:google", or "password:" for the password entry; apply_choice
// splits this string and oauth_chosen tests its prefix.
QString item_data(const Choice& c) {
    return QString::fromLatin1(c.auth) + QLatin1Char(':') + QString::fromLatin1(c.provider);
}

// Writes the chosen login into Config: IMAP_AUTH, and with OAuth2 the provider.
void apply_choice(const QComboBox* choice) {
    // "password:" splits into "password" and an empty part. value() yields an empty string for a
    // missing part instead of failing.
    const QStringList parts = choice->currentData().toString().split(QLatin1Char(':'));
    config::set(Key::IMAP_AUTH, parts.value(0).toStdString());
    // With the password login, OAUTH_PROVIDER is left untouched and keeps the provider last
    // written.
    if (parts.value(0) == QLatin1String("oauth2")) config::set(Key::OAUTH_PROVIDER, parts.value(1).toStdString());
}

// Only the prefix is tested, so every OAuth2 entry, the custom one included, counts.
bool oauth_chosen(const QComboBox* choice) {
    return choice->currentData().toString().startsWith(QLatin1String("oauth2"));
}

}  // namespace

SignInFlow::SignInFlow(MailGUI& window) : window_(window) {}

SignInFlow::~SignInFlow() = default;

void SignInFlow::build_login_row(QGridLayout* grid, int choice_row, int password_row) {
    auto* group = grid->parentWidget();
    // Stored on the window at once, because apply_login_choice, show_login_fields and sign_in all
    // read it from there.
    auto* choice = window_.auth_choice = new QComboBox(group);
    choice->setObjectName(QStringLiteral("auth_choice"));
    for (const auto& c : kChoices) choice->addItem(QString::fromUtf8(c.label), item_data(c));
    const std::string auth = config::get_string(Key::IMAP_AUTH);
    const std::string provider = config::get_string(Key::OAUTH_PROVIDER);
    // Added before the start selection below, so findData can find it.
    if (provider == kCustom.provider) choice->addItem(QString::fromUtf8(kCustom.label), item_data(kCustom));
    // With IMAP_AUTH "oauth2" and provider "google", findData looks for "oauth2:google" and
    // selects index 2. An unknown provider gives -1, and any other IMAP_AUTH skips this; both
    // leave index 0, the password.
    if (auth == "oauth2") {
        const int at = choice->findData(QString::fromStdString("oauth2:" + provider));
        if (at >= 0) choice->setCurrentIndex(at);
    }
    grid->addWidget(make_buddy_label(QStringLiteral("Anmeldung"), choice, group), choice_row, 0);
    grid->addWidget(choice, choice_row, 1, Qt::AlignLeft);

    // Reuses the label already placed in column 0 of the password row. If that widget is no QLabel
    // the cast gives nullptr, which show_login_fields checks.
    window_.password_label = qobject_cast<QLabel*>(grid->itemAtPosition(password_row, 0)->widget());
    // Button and state line share one container in the password's cell; show_login_fields toggles
    // it as the button's parent.
    auto* row = new QWidget(group);
    row->setObjectName(QStringLiteral("sign_in_row"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    window_.sign_in_btn = new QPushButton(QStringLiteral("&Anmelden…"), row);
    window_.sign_in_btn->setObjectName(QStringLiteral("sign_in_btn"));
    window_.sign_in_btn->setAutoDefault(false);
    window_.sign_in_state = new QLabel(row);
    window_.sign_in_state->setObjectName(QStringLiteral("sign_in_state"));
    line->addWidget(window_.sign_in_btn);
    line->addWidget(window_.sign_in_state, 1);
    grid->addWidget(row, password_row, 1);

    window_.open_browser = [](const QString& url) { QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)); };
    // Each connection uses the window as context, so it ends with the window.
    QObject::connect(choice, &QComboBox::currentIndexChanged, &window_, [this] { show_login_fields(); });
    // Editing the user name updates the "Angemeldet als" line at once.
    QObject::connect(window_.user, &QLineEdit::textChanged, &window_, [this] { update_state(); });
    QObject::connect(window_.sign_in_btn, &QPushButton::clicked, &window_,
                     [this] { run_guarded("sign_in", [this] { sign_in(); }); });
    // setCurrentIndex above ran before this signal was connected, so the visibility is set here
    // once for the start selection.
    show_login_fields();
}

void SignInFlow::apply_login_choice() { apply_choice(window_.auth_choice); }

void SignInFlow::show_login_fields() {
    const bool oauth = oauth_chosen(window_.auth_choice);
    window_.password->setVisible(!oauth);
    if (window_.password_label) window_.password_label->setVisible(!oauth);
    window_.sign_in_btn->parentWidget()->setVisible(oauth);
    update_state();
}

void SignInFlow::update_state() {
    if (running_) return;  // the running sign-in shows its own line
    const QString who = window_.user->text().trimmed();
    // "Angemeldet als" needs both a kept sign-in and a user name that is not empty after trimming.
    window_.sign_in_state->setText(oauth::signed_in() && !who.isEmpty() ? QStringLiteral("Angemeldet als ") + who
                                                                         : QStringLiteral("Nicht angemeldet"));
}

void SignInFlow::cancel() {
    // Only signals the cancellable. running_ stays set until the thread posts its result, so the
    // button shows "Abbrechen" until then.
    if (running_) g_cancellable_cancel(running_->cancel.get());
}

void SignInFlow::sign_in() {
    if (running_) {
        cancel();
        return;
    }
    // Writes the user name and login choice into Config first, so the sign-in uses what the fields
    // show now rather than what was last applied.
    config::set(Key::IMAP_USER, window_.user->text().trimmed().toStdString());
    apply_choice(window_.auth_choice);
    oauth::Endpoints ep;
    try {
        ep = oauth::endpoints_from_config();
    } catch (const halvorin::ConfigError& e) {
        window_.show_message(MessageKind::Error, QStringLiteral("Anmeldung nicht möglich"),
                             QString::fromUtf8(e.what()));
        return;
    }
    auto state = std::make_shared<Running>();
    // Set before the thread starts, so a second press during the sign-in reaches cancel().
    running_ = state;
    window_.sign_in_btn->setText(QStringLiteral("&Abbrechen"));
    window_.sign_in_state->setText(QStringLiteral("Anmeldung im Browser läuft …"));
    spdlog::info("{}", "OAuth2-Anmeldung im Browser gestartet");

    // The thread holds the shared PostTarget, not the window. Once the window clears target,
    // to_window drops every post.
    auto post = window_.post_;
    // Runs `body` on the UI thread while the window still exists.
    auto to_window = [post](std::function<void(MailGUI*)> body) {
        // Holding the mutex across the check and the queuing keeps target from being cleared in
        // between.
        std::lock_guard lock(post->mutex);
        auto* self = static_cast<MailGUI*>(post->target);
        if (!self) return;
        QMetaObject::invokeMethod(self, [self, body] { body(self); }, Qt::QueuedConnection);
    };
    // Captures everything by value and is detached, so nothing joins it. It may end after the
    // window is gone, and to_window covers that.
    std::thread([state, ep, to_window] {
        bool ok = false, cancelled = false;
        std::string error;
        try {
            const auto tokens = oauth::sign_in_with_browser(
                ep,
                [to_window](const std::string& url) {
                    // The URL callback runs on this thread, so it posts open_browser to the UI
                    // thread instead of calling it here.
                    to_window([url](MailGUI* self) { self->open_browser(QString::fromStdString(url)); });
                },
                state->cancel.get());
            // A sign-in without a refresh token counts as failed and takes the error branch below.
            if (tokens.refresh_token.empty())
                throw halvorin::OAuthError("Der Anmeldeserver hat kein Aktualisierungstoken ausgegeben");
            oauth::keep_sign_in(tokens);
            ok = true;
        } catch (const halvorin::InterruptedError&) {
            // A cancelled sign-in is only logged below, with no error box.
            cancelled = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        to_window([state, ok, cancelled, error](MailGUI* self) {
            SignInFlow& flow = *self->sign_in_flow_;
            // Only the sign-in that is still current may end; a result for any other state is
            // dropped.
            if (flow.running_ != state) return;
            // Reset before update_state, which does nothing while running_ is set.
            flow.running_.reset();
            self->sign_in_btn->setText(QStringLiteral("&Anmelden…"));
            flow.update_state();
            if (ok) {
                // The user named is the one written into Config when the sign-in started.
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
