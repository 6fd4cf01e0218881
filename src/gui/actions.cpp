// What the window's buttons do: applying the fields to Config, Start, Stop,
// Save, the connection test, the worker, the choosers and the status line.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>

#include <spdlog/spdlog.h>

#include <iostream>
#include <system_error>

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
QString qpath(const std::filesystem::path& p) { return qtext(halvorin::path_to_utf8(p)); }

// Posts the status text to the window behind `post`, if it still exists.
void post_status(const std::shared_ptr<PostTarget>& post, const QString& text) {
    std::lock_guard lock(post->mutex);
    auto* self = static_cast<MailGUI*>(post->target);
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, text]() { self->status_text->set(text); }, Qt::QueuedConnection);
}

}  // namespace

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

QString MailGUI::build_status_text(const QString& state) {
    return build_status_text(state, qpath(config::config_file()));
}

QString MailGUI::build_status_text(const QString& state, const QString& config_file) {
    return QStringLiteral("Status: %1 | Polling: %2 Sek. | Config: %3")
        .arg(state, QString::number(config::get_int(Key::POLL_INTERVAL)), config_file);
}

QString MailGUI::loop_state_text(const gateway::LoopStatus& status) {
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

void MailGUI::set_status(const QString& text) { post_status(post_, text); }

void MailGUI::apply_config() {
    // Every check comes before the first write: a refused input changes nothing.
    const auto port_value = halvorin::parse_integer(utf8(port->text()));
    if (!port_value) throw halvorin::ValidationError("Port muss eine Zahl sein.");
    const auto poll_value = halvorin::parse_integer(utf8(poll->text()));
    if (!poll_value) throw halvorin::ValidationError("Polling-Intervall muss eine Zahl sein.");
    if (*poll_value < 1) throw halvorin::ValidationError("Polling-Intervall muss mindestens 1 Sekunde sein.");

    const QString folder = imap_folder->text().trimmed();
    config::set(Key::IMAP_SERVER, utf8(server->text().trimmed()));
    config::set(Key::IMAP_PORT, *port_value);
    config::set(Key::IMAP_USER, utf8(user->text().trimmed()));
    config::set(Key::IMAP_PASSWORD, utf8(password->text()));
    config::set(Key::IMAP_USE_SSL, use_ssl->get());
    config::set(Key::IMAP_STARTTLS, use_starttls->get());
    config::set(Key::IMAP_FOLDER, folder.isEmpty() ? std::string("INBOX") : utf8(folder));
    config::set(Key::PROCESSED_FOLDER, utf8(processed_folder->text().trimmed()));
    config::set(Key::POLL_INTERVAL, *poll_value);
    config::set(Key::DECRYPT_SMIME, decrypt_smime->get());
    config::set(Key::SMIME_CERT_FILE, config::normalize_path(utf8(smime_cert_file->get())));
    config::set(Key::SMIME_KEY_FILE, config::normalize_path(utf8(smime_key_file->get())));
    config::set(Key::SMIME_KEY_PASSPHRASE, utf8(smime_key_passphrase->get()));
    const std::pair<Key, QLineEdit*> folders[] = {
        {Key::DATA_DIR, data_dir}, {Key::DOWNLOAD_DIR, download_dir},
        {Key::OUTPUT_DIR, output_dir}, {Key::INPUT_DIR, input_dir}};
    for (const auto& [key, field] : folders) config::set(key, config::normalize_path(utf8(field->text())));
    config::set(Key::SAVE_EML, save_eml->get());
    config::set(Key::SAVE_PDF, save_pdf->get());
    config::set(Key::SAVE_META, save_meta->get());
    config::set(Key::SAVE_ATTACHMENTS, save_attachments->get());
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, copy_to_input->get());
    config::set(Key::SAVE_PASSWORD, save_password->get());
    apply_login_choice();

    for (const auto& entry : folders) {
        const auto dir = config::get_path(entry.first);
        if (!dir.empty()) halvorin::create_directories(dir);
    }
}

void MailGUI::start() {
    if (running) {
        set_status(build_status_text(QStringLiteral("Läuft bereits")));
        return;
    }
    try {
        apply_config();
    } catch (const halvorin::ValidationError& e) {
        show_message(MessageKind::Error, QStringLiteral("Ungültige Eingabe"), qtext(e.what()));
        return;
    }
    spdlog::info("Konfiguration übernommen. Polling: {} Sekunden", config::get_int(Key::POLL_INTERVAL));
    gateway::keep_running = true;
    running = true;
    set_status(build_status_text(QStringLiteral("Läuft")));
    try {
        std::thread worker(&MailGUI::run_worker, post_);
        worker.detach();
    } catch (const std::system_error&) {
        // Without a worker the window must not stay running, or no Start
        // could ever try again.
        running = false;
        gateway::log_error_with_trace("Hintergrundprozess konnte nicht gestartet werden",
                                      std::current_exception());
        set_status(build_status_text(QStringLiteral("Gestoppt")));
    }
}

void MailGUI::run_worker(std::shared_ptr<PostTarget> post) {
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
        failure = halvorin::message_of(caught);
        gateway::log_error_with_trace("Unerwarteter Fehler im Hintergrundprozess: " + *failure, caught);
    }
    gateway::set_status_listener({});
    // Last step, in every case: back to idle on the UI thread.
    std::lock_guard lock(post->mutex);
    auto* self = static_cast<MailGUI*>(post->target);
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, failure]() { self->worker_ended(failure); }, Qt::QueuedConnection);
}

void MailGUI::worker_ended(const std::optional<std::string>& failure) {
    running = false;
    // An expired or missing OAuth2 sign-in is the user's to mend, not a fault.
    const bool sign_in_needed =
        failure && config::get_string(Key::IMAP_AUTH) == "oauth2" && !oauth::signed_in();
    status_text->set(build_status_text(sign_in_needed ? QStringLiteral("Anmeldung erforderlich")
                                                     : QStringLiteral("Gestoppt")));
    if (sign_in_needed) show_login_fields();
    if (quit_after_worker_) {
        // The user asked to quit once the message in hand was done.
        quit_after_worker_ = false;
        root->close();
        return;
    }
    // A wrong password or an unreachable server ends the worker at once; a
    // log line alone is easily missed.
    if (failure) {
        show_message(MessageKind::Error, QStringLiteral("Verarbeitung gestoppt"),
                     QStringLiteral("Die Verarbeitung wurde wegen eines Fehlers beendet:\n") + qtext(*failure));
    }
}

bool MailGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root && event->type() == QEvent::Close && refuse_close()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool MailGUI::refuse_close() {
    if (!running) return false;
    switch (ask_close()) {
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

void MailGUI::stop() {
    gateway::stop_processing();
    set_status(build_status_text(QStringLiteral("Stop angefordert")));
}

void MailGUI::save_config() {
    std::filesystem::path saved;
    try {
        apply_config();
        saved = config::save_config();
    } catch (const std::exception& e) {
        spdlog::error("Konfiguration konnte nicht gespeichert werden: {}", e.what());
        show_message(MessageKind::Error, QStringLiteral("Speichern fehlgeschlagen"), qtext(e.what()));
        return;
    }
    const QString path = qpath(saved);
    set_status(build_status_text(QStringLiteral("Konfiguration gespeichert"), path));
    spdlog::info("Konfiguration gespeichert: {}", utf8(path));
    show_message(MessageKind::Information, QStringLiteral("Konfiguration gespeichert"),
                 QStringLiteral("Gespeichert unter:\n") + path);
}

void MailGUI::test_connection() {
    if (testing_) return;
    try {
        apply_config();
    } catch (const std::exception& e) {
        report_test_failure(qtext(e.what()));
        return;
    }
    testing_ = true;
    test_btn->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    set_status(build_status_text(QStringLiteral("Teste Verbindung…")));
    auto test = [post = post_]() {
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
            self, [self, failure]() { self->finish_test(failure); }, Qt::QueuedConnection);
    };
    try {
        std::thread(test).detach();
    } catch (const std::system_error& e) {
        finish_test(std::string("Verbindungstest konnte nicht gestartet werden: ") + e.what());
    }
}

void MailGUI::finish_test(const std::optional<std::string>& failure) {
    testing_ = false;
    test_btn->setEnabled(true);
    QApplication::restoreOverrideCursor();
    if (failure) {
        report_test_failure(qtext(*failure));
        return;
    }
    set_status(build_status_text(QStringLiteral("Verbindung OK")));
    spdlog::info("IMAP Verbindung erfolgreich getestet");
}

void MailGUI::report_test_failure(const QString& message) {
    set_status(build_status_text(QStringLiteral("Fehler bei Verbindungstest")));
    spdlog::error("IMAP Verbindungstest fehlgeschlagen: {}", utf8(message));
    show_message(MessageKind::Error, QStringLiteral("Verbindungstest fehlgeschlagen"), message);
}

void MailGUI::clear_log() { log_text->clear(); }

void MailGUI::requeue_failed() {
    try {
        apply_config();
        gateway::requeue_failed();
    } catch (const std::exception& e) {
        spdlog::error("Fehlgeschlagene Mails konnten nicht freigegeben werden: {}", e.what());
        show_message(MessageKind::Error, QStringLiteral("Erneute Verarbeitung fehlgeschlagen"), qtext(e.what()));
    }
}

void MailGUI::choose_folder(QLineEdit* field) {
    const QString typed = field->text().trimmed();
    const std::string app_dir = halvorin::path_to_utf8(config::app_dir());
    std::string start;
    try {
        start = config::normalize_path(typed.isEmpty() ? app_dir : utf8(typed));
    } catch (const std::exception&) {
        start = app_dir;
    }
    const QString chosen = ask_folder(QStringLiteral("Ordner auswählen"), qtext(start));
    if (!chosen.isEmpty()) field->setText(chosen);
}

void MailGUI::choose_file(TextValue* value, const QString& title) {
    const QString typed = value->get().trimmed();
    // A path that cannot be normalised is the generic handler's, not caught here.
    const std::string start = config::normalize_path(
        typed.isEmpty() ? halvorin::path_to_utf8(config::app_dir()) : utf8(typed));
    const QString chosen = ask_file(title, qtext(start));
    if (!chosen.isEmpty()) value->set(chosen);
}

void MailGUI::default_message(MessageKind kind, const QString& title, const QString& text) {
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information, title,
                    text, QMessageBox::Ok, root);
    // Texts here carry a server's or a tool's words: never read as markup.
    box.setTextFormat(Qt::PlainText);
    // A message box is as wide as its text, and a short text left its title
    // elided in the title bar; room for the title (drawn bold by most window
    // managers) and the title bar's buttons.
    QFont bold = box.font();
    bold.setBold(true);
    const int title_room = QFontMetrics(bold).horizontalAdvance(title) + 140;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(title_room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    box.exec();
}

CloseChoice MailGUI::default_close_question() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Verarbeitung läuft"),
                    QStringLiteral("Die Verarbeitung läuft noch. Jetzt beenden?"), QMessageBox::NoButton, root);
    auto* after = box.addButton(QStringLiteral("&Nach der aktuellen Mail beenden"), QMessageBox::AcceptRole);
    auto* now = box.addButton(QStringLiteral("&Sofort beenden"), QMessageBox::DestructiveRole);
    auto* cancel = box.addButton(QStringLiteral("&Abbrechen"), QMessageBox::RejectRole);
    box.setDefaultButton(after);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == after) return CloseChoice::AfterCurrentMessage;
    if (box.clickedButton() == now) return CloseChoice::Now;
    return CloseChoice::Cancel;
}

QString MailGUI::default_folder(const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(root, title, start);
}

QString MailGUI::default_file(const QString& title, const QString& start) {
    return QFileDialog::getOpenFileName(root, title, start);
}

}  // namespace gui
