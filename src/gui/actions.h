// What the window's buttons do: applying the fields to Config, Start, Stop,
// Save, the connection test, the worker, the choosers, the status line and
// the standard dialogs; and the guard every button runs its action under.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/health.h"
#include "gui/main_window.h"

class QLineEdit;
class QWidget;

namespace gui {

// Runs one window action; an error that escapes it is written with its trace
// to standard error and swallowed, so the event loop goes on.
void run_guarded(const char* action, const std::function<void()>& body);

// The status line: "Status: <state> | Polling: <n> Sek. | Config: <path>",
// with the configuration file in use or the one given.
QString build_status_text(const QString& state);
QString build_status_text(const QString& state, const QString& config_file);
// The state text for what the running loop reports (see MailGUI).
QString loop_state_text(const gateway::LoopStatus& status);

// The standard dialogs the window uses unless they are replaced; each is
// modal over parent.
void message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text);
CloseChoice close_question(QWidget* parent);
QString folder_dialog(QWidget* parent, const QString& title, const QString& start);
QString file_dialog(QWidget* parent, const QString& title, const QString& start);

// The actions of one window, run on the UI thread. The window owns it and
// outlives it; workers reach the window only through its PostTarget.
class WindowActions {
public:
    explicit WindowActions(MailGUI& window);

    // Posts the whole status text to the UI thread; callable from any thread.
    void set_status(const QString& text);
    // Validates the fields and writes them into Config; throws ValidationError
    // (nothing changed) or another error (Config may hold new values).
    void apply_config();
    void start();
    void stop();
    void save_config();
    // Runs the gateway loop once, to its end, reaching the window only through post.
    static void run_worker(std::shared_ptr<PostTarget> post);
    // Applies the fields, then tests them on a thread of its own.
    void test_connection();
    bool is_testing() const { return testing_; }
    void requeue_failed();
    void choose_folder(QLineEdit* field);
    void choose_file(TextValue* value, const QString& title);
    // Closing while the worker runs: asks, and stops or quits as answered.
    // True when the close is to be refused for now.
    bool refuse_close();

private:
    void worker_ended(const std::optional<std::string>& failure);
    void finish_test(const std::optional<std::string>& failure);
    void report_test_failure(const QString& message);

    MailGUI& window_;
    bool testing_ = false;
    bool quit_after_worker_ = false;
};

}  // namespace gui
