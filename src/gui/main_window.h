// The window program's main window: MailGUI (the settings fields, the S/MIME
// dialog, the choosers, worker control and the status line) and the value
// holders its widgets are bound to.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/health.h"
#include "gui/log_pane_sink.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;
class QEvent;

namespace gui {

class LogPaneSink;
class SignInFlow;
class WindowActions;

// A boolean value that widgets are bound to: every bound check box shows it
// and writes each change into it at once.
class BoolValue : public QObject {
    Q_OBJECT
public:
    explicit BoolValue(bool value, QObject* parent = nullptr);
    bool get() const { return value_; }
    void set(bool value);
Q_SIGNALS:
    void changed(bool value);

private:
    bool value_;
};

// A text value that widgets are bound to, like BoolValue.
class TextValue : public QObject {
    Q_OBJECT
public:
    explicit TextValue(QString value, QObject* parent = nullptr);
    const QString& get() const { return value_; }
    void set(const QString& value);
Q_SIGNALS:
    void changed(const QString& value);

private:
    QString value_;
};

// Binds a widget to a holder in both directions; the binding ends with the widget.
void bind(QCheckBox* box, BoolValue* value);
void bind(QLineEdit* field, TextValue* value);

// Where the worker posts its status changes; cleared when the window goes,
// so a worker that outlives it posts nothing.
struct PostTarget {
    std::mutex mutex;
    QObject* target = nullptr;
};

enum class MessageKind { Information, Error };

// The answers to "close while the worker runs?".
enum class CloseChoice { AfterCurrentMessage, Now, Cancel };

class MailGUI : public QObject {
    Q_OBJECT
public:
    // Builds the whole window into root (title, size, icon, widgets, status
    // line) and attaches the pane's sink last. root must outlive this object.
    explicit MailGUI(QMainWindow* root);
    ~MailGUI() override;

    // Replaceable standard dialogs, so tests can watch them without blocking.
    std::function<void(MessageKind, const QString& title, const QString& text)> show_message;
    std::function<QString(const QString& title, const QString& start)> ask_folder;
    std::function<QString(const QString& title, const QString& start)> ask_file;
    // Opens the system browser at a sign-in URL; must not block.
    std::function<void(const QString& url)> open_browser;
    // Asked when the window is closed while the worker runs.
    std::function<CloseChoice()> ask_close;

    // Posts the whole status text to the UI thread; callable from any thread.
    void set_status(const QString& text);
    static QString build_status_text(const QString& state);
    // The state text for what the running loop reports: "Läuft – zuletzt
    // geprüft 14:32:05", "Läuft (Push)", "Verbindung unterbrochen – neuer
    // Versuch um 14:35:00".
    static QString loop_state_text(const gateway::LoopStatus& status);
    // The same with another configuration path in place of CONFIG_FILE.
    static QString build_status_text(const QString& state, const QString& config_file);

    QLineEdit* add_folder_row(QGroupBox* parent, int row, const QString& label, const char* name,
                              const QString& initial);
    void choose_folder(QLineEdit* field);
    void choose_file(TextValue* value, const QString& title);
    // Opens one more S/MIME dialog and returns it (it deletes itself on close).
    QDialog* open_smime_settings();
    // Validates the fields and writes them into Config; throws ValidationError
    // (nothing changed) or another error (Config may hold new values).
    void apply_config();
    void save_config();
    void start();
    void stop();
    // The worker's body: runs the gateway loop once, to its end. Touches
    // nothing of the window; it reaches the window only through `post`.
    static void run_worker(std::shared_ptr<PostTarget> post);
    // Applies the fields on the UI thread, then tests them on a thread of its
    // own; the window stays usable and shows that a test is under way.
    void test_connection();
    void clear_log();
    // "Anmelden…": the OAuth2 sign-in in the browser, on a thread of its own;
    // pressed again while it runs, it cancels. Ends by itself after 5 minutes.
    void sign_in();
    // Shows the password field or the sign-in row for the chosen login.
    void show_login_fields();
    // Writes the login choice into Config (IMAP_AUTH, OAUTH_PROVIDER).
    void apply_login_choice();
    // Hands the messages marked as failed back to the next poll (own
    // connection, on the UI thread like the connection test); the count goes
    // to the log, a failure to the log and an error box.
    void requeue_failed();
    bool is_running() const { return running; }
    bool is_testing() const;

    QMainWindow* root;
    bool running = false;

    QLineEdit *server = nullptr, *port = nullptr, *user = nullptr, *password = nullptr,
              *imap_folder = nullptr, *processed_folder = nullptr, *poll = nullptr;
    BoolValue *use_ssl = nullptr, *use_starttls = nullptr;
    QLineEdit *data_dir = nullptr, *download_dir = nullptr, *output_dir = nullptr, *input_dir = nullptr;
    BoolValue *save_eml = nullptr, *save_pdf = nullptr, *save_meta = nullptr,
              *save_attachments = nullptr, *copy_to_input = nullptr, *save_password = nullptr;
    BoolValue* decrypt_smime = nullptr;
    TextValue *smime_cert_file = nullptr, *smime_key_file = nullptr, *smime_key_passphrase = nullptr;
    QPushButton *start_btn = nullptr, *stop_btn = nullptr, *save_btn = nullptr, *test_btn = nullptr,
                *clear_btn = nullptr, *smime_btn = nullptr,
                *requeue_btn = nullptr;
    // The login choice ("Anmeldung") and, with OAuth2, the sign-in row in
    // place of the password.
    QComboBox* auth_choice = nullptr;
    QLabel *password_label = nullptr, *sign_in_state = nullptr;
    QPushButton* sign_in_btn = nullptr;
    QPlainTextEdit* log_text = nullptr;
    TextValue* status_text = nullptr;
    QLabel* status = nullptr;
    std::shared_ptr<LogPaneSink> log_pane_sink;

private:
    void build_config_group(QWidget* central, QLayout* band);
    void build_folder_group(QWidget* central, QLayout* band);
    void build_options_group(QWidget* central, QVBoxLayout* column);
    void build_action_row(QWidget* central, QVBoxLayout* column);
    void attach_log_pane_sink();
    void open_smime_dialog() { open_smime_settings(); }
    bool eventFilter(QObject* watched, QEvent* event) override;

    // What the buttons do and the sign-in live in files of their own; they
    // reach the window's state and post to it as the window itself would.
    friend class WindowActions;
    friend class SignInFlow;

    std::shared_ptr<PostTarget> post_;
    bool handler_attached_ = false;
    std::unique_ptr<WindowActions> actions_;
    std::unique_ptr<SignInFlow> sign_in_flow_;
};

}  // namespace gui
