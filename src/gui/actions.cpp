// What the window's buttons do: applying the fields to Config, Start, Stop,
// Save, the connection test, the worker, the choosers, the status line and
// the standard dialogs.
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>

#include <spdlog/spdlog.h>

#include <iostream>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "common/errors.h"
#include "gui/main_window.h"
#include "gui/actions.h"
#include "oauth/access_token.h"
#include "imap/mail_client.h"
#include "gateway/gateway.h"
#include "common/files.h"
#include "common/text.h"
#include "gateway/log.h"

using config::Key;

namespace gui {

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }
// Paths go through their UTF-8 form, matching utf8() and qtext(), which convert with UTF-8.
QString qpath(const std::filesystem::path& p) { return qtext(halvorin::path_to_utf8(p)); }

// Posts the status text to the window behind `post`, if it still exists.
void post_status(const std::shared_ptr<PostTarget>& post, const QString& text) {
    // The target is read and the call is queued under post->mutex. A null target posts nothing.
    // The queued lambda runs later on the thread that owns the window.
    std::lock_guard lock(post->mutex);
    auto* self = static_cast<MailGUI*>(post->target);
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, text]() { self->status_text->set(text); }, Qt::QueuedConnection);
}

}  // namespace

// Exceptions from body are written to standard error, with a trace for std::exception, and not
// rethrown, so the action returns normally.
void run_guarded(const char* action, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::cerr << "Unbehandelter Fehler in der Fensteraktion " << action << ": " << e.what() << '\n'
                  << halvorin::render_trace(e) << std::endl;
    } catch (...) {
        std::cerr << "Unbehandelter Fehler in der Fensteraktion " << action << ": unbekannter Fehler"
                  << std::endl;
    }
}

QString build_status_text(const QString& state) {
    return build_status_text(state, qpath(config::config_file()));
}

QString build_status_text(const QString& state, const QString& config_file) {
    // Example: state "Läuft" with POLL_INTERVAL 60 gives "Status: Läuft | Polling: 60 Sek. |
    // Config: " followed by the path.
    return QStringLiteral("Status: %1 | Polling: %2 Sek. | Config: %3")
        .arg(state, QString::number(config::get_int(Key::POLL_INTERVAL)), config_file);
}

QString loop_state_text(const gateway::LoopStatus& status) {
    // status.at is read as seconds since the epoch and shown in local time. Polling, and any value
    // the switch does not return for, ends with the "zuletzt geprüft" text.
    const QString clock = QDateTime::fromSecsSinceEpoch(status.at).toString(QStringLiteral("HH:mm:ss"));
    switch (status.state) {
    case gateway::LoopState::Push:
        return QStringLiteral("Läuft (Push)");
    case gateway::LoopState::Disconnected:
        return QStringLiteral("Verbindung unterbrochen – neuer Versuch um ") + clock;
    case gateway::LoopState::SignInRequired:
        return QStringLiteral("Anmeldung erforderlich");
    case gateway::LoopState::Polling:
        break;
    }
    return QStringLiteral("Läuft – zuletzt geprüft ") + clock;
}

WindowActions::WindowActions(MailGUI& window) : window_(window) {}

void WindowActions::set_status(const QString& text) { post_status(window_.post_, text); }

void WindowActions::apply_config() {
    // Every check comes before the first write: a refused input changes nothing.
    const auto port_value = halvorin::parse_integer(utf8(window_.port->text()));
    if (!port_value) throw halvorin::ValidationError("Port muss eine Zahl sein.");
    const auto poll_value = halvorin::parse_integer(utf8(window_.poll->text()));
    if (!poll_value) throw halvorin::ValidationError("Polling-Intervall muss eine Zahl sein.");
    // Zero and negative intervals are refused here, before any setting is written.
    if (*poll_value < 1) throw halvorin::ValidationError("Polling-Intervall muss mindestens 1 Sekunde sein.");

    const QString folder = window_.imap_folder->text().trimmed();
    config::set(Key::IMAP_SERVER, utf8(window_.server->text().trimmed()));
    config::set(Key::IMAP_PORT, *port_value);
    config::set(Key::IMAP_USER, utf8(window_.user->text().trimmed()));
    // Unlike the other text fields, the password is stored untrimmed.
    config::set(Key::IMAP_PASSWORD, utf8(window_.password->text()));
    config::set(Key::IMAP_USE_SSL, window_.use_ssl->get());
    config::set(Key::IMAP_STARTTLS, window_.use_starttls->get());
    // An empty or all-blank folder field is stored as INBOX.
    config::set(Key::IMAP_FOLDER, folder.isEmpty() ? std::string("INBOX") : utf8(folder));
    config::set(Key::PROCESSED_FOLDER, utf8(window_.processed_folder->text().trimmed()));
    config::set(Key::POLL_INTERVAL, *poll_value);
    config::set(Key::DECRYPT_SMIME, window_.decrypt_smime->get());
    config::set(Key::SMIME_CERT_FILE, config::normalize_path(utf8(window_.smime_cert_file->get())));
    config::set(Key::SMIME_KEY_FILE, config::normalize_path(utf8(window_.smime_key_file->get())));
    config::set(Key::SMIME_KEY_PASSPHRASE, utf8(window_.smime_key_passphrase->get()));
    const std::pair<Key, QLineEdit*> folders[] = {
        {Key::DATA_DIR, window_.data_dir}, {Key::DOWNLOAD_DIR, window_.download_dir},
        {Key::OUTPUT_DIR, window_.output_dir}, {Key::INPUT_DIR, window_.input_dir}};
    for (const auto& [key, field] : folders) config::set(key, config::normalize_path(utf8(field->text())));
    config::set(Key::SAVE_EML, window_.save_eml->get());
    config::set(Key::SAVE_PDF, window_.save_pdf->get());
    config::set(Key::SAVE_META, window_.save_meta->get());
    config::set(Key::SAVE_ATTACHMENTS, window_.save_attachments->get());
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, window_.copy_to_input->get());
    config::set(Key::SAVE_PASSWORD, window_.save_password->get());
    // This comes after every field has been written, so the login choice sees the new settings.
    window_.apply_login_choice();

    // Only non-empty folder settings are created here.
    for (const auto& entry : folders) {
        const auto dir = config::get_path(entry.first);
        if (!dir.empty()) halvorin::create_directories(dir);
    }
}

// A second Start while running only updates the status. Only ValidationError is handled here, with
// a dialog; any other exception from apply_config leaves before running or keep_running is set.
void WindowActions::start() {
    if (window_.running) {
        set_status(build_status_text(QStringLiteral("Läuft bereits")));
        return;
    }
    try {
        apply_config();
    } catch (const halvorin::ValidationError& e) {
        window_.show_message(MessageKind::Error, QStringLiteral("Ungültige Eingabe"), qtext(e.what()));
        return;
    }
    spdlog::info("Konfiguration übernommen. Polling: {} Sekunden", config::get_int(Key::POLL_INTERVAL));
    gateway::keep_running = true;
    window_.running = true;
    set_status(build_status_text(QStringLiteral("Läuft")));
    try {
        // The thread gets a copy of post_, not the window. It is detached, so it reaches the
        // window only through post, and only while the target is set.
        std::thread worker(&WindowActions::run_worker, window_.post_);
        worker.detach();
    } catch (const std::system_error&) {
        // Without a worker the window must not stay running, or no Start
        // could ever try again.
        window_.running = false;
        gateway::log_error_with_trace("Hintergrundprozess konnte nicht gestartet werden",
                                      std::current_exception());
        set_status(build_status_text(QStringLiteral("Gestoppt")));
    }
}

// This runs on the worker thread. The status listener lives for the loop's run and is removed
// after the loop returns, whether it threw or not. The end is then queued to the UI thread, where
// worker_ended runs.
void WindowActions::run_worker(std::shared_ptr<PostTarget> post) {
    post_status(post, build_status_text(QStringLiteral("Läuft")));
    // What the loop finds out (last poll, push, outage) shows in the status line.
    gateway::set_status_listener([post](const gateway::LoopStatus& status) {
        post_status(post, build_status_text(loop_state_text(status)));
    });
    std::optional<std::string> failure;
    try {
        gateway::process_loop();
    } catch (...) {
        const auto caught = std::current_exception();
        // The message is kept for worker_ended's dialog. The full trace goes only to the log.
        failure = halvorin::message_of(caught);
        gateway::log_error_with_trace("Unerwarteter Fehler im Hintergrundprozess: " + *failure, caught);
    }
    gateway::set_status_listener({});
    // Last step, in every case: back to idle on the UI thread.
    std::lock_guard lock(post->mutex);
    auto* self = static_cast<MailGUI*>(post->target);
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, failure]() { self->actions_->worker_ended(failure); }, Qt::QueuedConnection);
}

// This runs on the UI thread. A sign-in is judged needed only when there was a failure, IMAP_AUTH
// is "oauth2" and oauth::signed_in() is false. The status then reads "Anmeldung erforderlich" and
// the login fields are shown.
void WindowActions::worker_ended(const std::optional<std::string>& failure) {
    window_.running = false;
    // An expired or missing OAuth2 sign-in is the user's to mend, not a fault.
    const bool sign_in_needed =
        failure && config::get_string(Key::IMAP_AUTH) == "oauth2" && !oauth::signed_in();
    window_.status_text->set(build_status_text(sign_in_needed ? QStringLiteral("Anmeldung erforderlich")
                                                              : QStringLiteral("Gestoppt")));
    if (sign_in_needed) window_.show_login_fields();
    // running is already false here, and refuse_close answers false whenever running is false.
    if (quit_after_worker_) {
        // The user asked to quit once the message in hand was done.
        quit_after_worker_ = false;
        window_.root->close();
        return;
    }
    // A wrong password or an unreachable server ends the worker at once; a
    // log line alone is easily missed.
    if (failure) {
        window_.show_message(MessageKind::Error, QStringLiteral("Verarbeitung gestoppt"),
                             QStringLiteral("Die Verarbeitung wurde wegen eines Fehlers beendet:\n") + qtext(*failure));
    }
}

// True keeps the window open. AfterCurrentMessage asks the loop to stop after its message, keeps
// the window and leaves the closing to worker_ended. Now lets the close go ahead. Cancel, like
// anything else, keeps the window.
bool WindowActions::refuse_close() {
    if (!window_.running) return false;
    switch (window_.ask_close()) {
        case CloseChoice::AfterCurrentMessage:
            gateway::stop_after_current_message();
            quit_after_worker_ = true;
            set_status(build_status_text(QStringLiteral("Beende nach der aktuellen Mail…")));
            return true;
        case CloseChoice::Now:
            // The worker is not waited for; the process ends under it.
            return false;
        case CloseChoice::Cancel:
            break;
    }
    return true;
}

// This only asks the loop to stop. running stays true until worker_ended clears it.
void WindowActions::stop() {
    gateway::stop_processing();
    set_status(build_status_text(QStringLiteral("Stop angefordert")));
}

// Any failure from applying or saving is logged, shown in a dialog and ends the action with the
// status unchanged. The status then shows the path that save_config returned.
void WindowActions::save_config() {
    std::filesystem::path saved;
    try {
        apply_config();
        saved = config::save_config();
    } catch (const std::exception& e) {
        spdlog::error("Konfiguration konnte nicht gespeichert werden: {}", e.what());
        window_.show_message(MessageKind::Error, QStringLiteral("Speichern fehlgeschlagen"), qtext(e.what()));
        return;
    }
    const QString path = qpath(saved);
    set_status(build_status_text(QStringLiteral("Konfiguration gespeichert"), path));
    spdlog::info("Konfiguration gespeichert: {}", utf8(path));
    window_.show_message(MessageKind::Information, QStringLiteral("Konfiguration gespeichert"),
                         QStringLiteral("Gespeichert unter:\n") + path);
}

// testing_ stops a second test while one runs. A failure in applying the fields is reported as a
// failed test, before the button, the cursor or testing_ are touched.
void WindowActions::test_connection() {
    if (testing_) return;
    try {
        apply_config();
    } catch (const std::exception& e) {
        report_test_failure(qtext(e.what()));
        return;
    }
    testing_ = true;
    window_.test_btn->setEnabled(false);
    // Each override cursor set here is taken back by the one restoreOverrideCursor in finish_test.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    set_status(build_status_text(QStringLiteral("Teste Verbindung…")));
    // The test runs on its own thread with only a copy of post_. Its result reaches finish_test on
    // the UI thread through the queued call, and only if the window is still there.
    auto test = [post = window_.post_]() {
        std::optional<std::string> failure;
        try {
            mail_client::test_connection();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unbekannter Fehler";
        }
        std::lock_guard lock(post->mutex);
        auto* self = static_cast<MailGUI*>(post->target);
        if (!self) return;
        QMetaObject::invokeMethod(
            self, [self, failure]() { self->actions_->finish_test(failure); }, Qt::QueuedConnection);
    };
    try {
        std::thread(test).detach();
    } catch (const std::system_error& e) {
        // Calling finish_test directly re-enables the button and restores the cursor when no
        // thread could be started.
        finish_test(std::string("Verbindungstest konnte nicht gestartet werden: ") + e.what());
    }
}

// This runs on the UI thread. It undoes what test_connection set before reporting the result.
void WindowActions::finish_test(const std::optional<std::string>& failure) {
    testing_ = false;
    window_.test_btn->setEnabled(true);
    QApplication::restoreOverrideCursor();
    if (failure) {
        report_test_failure(qtext(*failure));
        return;
    }
    set_status(build_status_text(QStringLiteral("Verbindung OK")));
    spdlog::info("IMAP Verbindung erfolgreich getestet");
}

void WindowActions::report_test_failure(const QString& message) {
    set_status(build_status_text(QStringLiteral("Fehler bei Verbindungstest")));
    spdlog::error("IMAP Verbindungstest fehlgeschlagen: {}", utf8(message));
    window_.show_message(MessageKind::Error, QStringLiteral("Verbindungstest fehlgeschlagen"), message);
}

void WindowActions::requeue_failed() {
    try {
        // The fields are applied first, so the requeue works on the settings shown in the window.
        apply_config();
        gateway::requeue_failed();
    } catch (const std::exception& e) {
        spdlog::error("Fehlgeschlagene Mails konnten nicht freigegeben werden: {}", e.what());
        window_.show_message(MessageKind::Error, QStringLiteral("Erneute Verarbeitung fehlgeschlagen"),
                             qtext(e.what()));
    }
}

void WindowActions::choose_folder(QLineEdit* field) {
    const QString typed = field->text().trimmed();
    const std::string app_dir = halvorin::path_to_utf8(config::app_dir());
    std::string start;
    try {
        // The typed text is used if there is any, else the application folder. If normalising
        // fails, the dialog starts in the application folder.
        start = config::normalize_path(typed.isEmpty() ? app_dir : utf8(typed));
    } catch (const std::exception&) {
        start = app_dir;
    }
    const QString chosen = window_.ask_folder(QStringLiteral("Ordner auswählen"), qtext(start));
    // An empty answer, which is what a cancelled dialog gives, leaves the field as it was.
    if (!chosen.isEmpty()) field->setText(chosen);
}

void WindowActions::choose_file(TextValue* value, const QString& title) {
    const QString typed = value->get().trimmed();
    // A path that cannot be normalised is the generic handler's, not caught here.
    const std::string start = config::normalize_path(
        typed.isEmpty() ? halvorin::path_to_utf8(config::app_dir()) : utf8(typed));
    const QString chosen = window_.ask_file(title, qtext(start));
    if (!chosen.isEmpty()) value->set(chosen);
}

void message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information, title,
                    text, QMessageBox::Ok, parent);
    // Texts here carry a server's or a tool's words: never read as markup.
    box.setTextFormat(Qt::PlainText);
    // A message box is as wide as its text, and a short text left its title
    // elided in the title bar; room for the title (drawn bold by most window
    // managers) and the title bar's buttons.
    QFont bold = box.font();
    bold.setBold(true);
    // Example: a title 200 pixels wide in bold gives a spacer 340 pixels wide. Placed in a new
    // last row across every column, it makes that the box's least width.
    const int title_room = QFontMetrics(bold).horizontalAdvance(title) + 140;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(title_room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    box.exec();
}

CloseChoice close_question(QWidget* parent) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Verarbeitung läuft"),
                    QStringLiteral("Die Verarbeitung läuft noch. Jetzt beenden?"), QMessageBox::NoButton, parent);
    auto* after = box.addButton(QStringLiteral("&Nach der aktuellen Mail beenden"), QMessageBox::AcceptRole);
    auto* now = box.addButton(QStringLiteral("&Sofort beenden"), QMessageBox::DestructiveRole);
    auto* cancel = box.addButton(QStringLiteral("&Abbrechen"), QMessageBox::RejectRole);
    // Enter picks "after the current message" and Escape picks Cancel. Any other way of closing
    // the box also counts as Cancel.
    box.setDefaultButton(after);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == after) return CloseChoice::AfterCurrentMessage;
    if (box.clickedButton() == now) return CloseChoice::Now;
    return CloseChoice::Cancel;
}

QString folder_dialog(QWidget* parent, const QString& title, const QString& start) {
    // QFileDialog returns an empty string when the user cancels, and callers treat that as "no
    // choice".
    return QFileDialog::getExistingDirectory(parent, title, start);
}

QString file_dialog(QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getOpenFileName(parent, title, start);
}

}  // namespace gui
