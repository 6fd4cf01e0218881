// The window tests' shared parts: one QApplication and one process log for
// the test binary, a sink that records log lines, bounded waits on the UI
// thread, and a fixture that builds the real window in a fresh APP_DIR with
// its message boxes recorded instead of shown.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support_files.h"
#include "support_log_capture.h"
#include "gateway/log.h"
#include "gui/main_window.h"
#include "support_tmpdir.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace gui_test {

namespace fs = std::filesystem;
using gui::MailGUI;
using gui::MessageKind;

// The process log's file (its place is fixed once per process).
fs::path log_file();

using CaptureSink = LogLines;

// Processes the UI thread's events until `done` holds; false after `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs what is posted now, deferred deletions included.
void settle();
// Calls open(), which returns once the modal message box it shows is closed,
// and meanwhile, from inside the box's own event loop, hands the box to
// `handle` again and again until handle closes it. A box still open after
// 20 s is closed with QMessageBox::Cancel. True when a box was seen.
bool answer_message_box(const std::function<void()>& open, const std::function<void(QMessageBox&)>& handle);
// A loopback port on which nothing listens.
int closed_port();
// A loopback listener that takes connections but never says a word, so a
// client waits for the greeting until close() resets the connection.
class SilentServer {
public:
    SilentServer();
    ~SilentServer() { close(); }
    int port() const { return port_; }
    void close();

private:
    int fd_ = -1;
    int port_ = 0;
};
// The program's own icon from the source tree.
fs::path good_icon();


struct Box {
    MessageKind kind;
    QString title, text;
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::startup(dir.path());
        capture = std::make_shared<CaptureSink>();
        gateway::process_log()->sinks().push_back(capture);
    }
    void TearDown() override {
        // A worker of this test must be over before its window goes.
        if (gui) {
            EXPECT_TRUE(wait_for([&] { return !gui->running; })) << "worker still running";
        }
        gui.reset();
        root.reset();
        // config::startup made the test's folder the working directory; it is about to go.
        fs::current_path(fs::temp_directory_path());
        auto& sinks = gateway::process_log()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
    }

    // The window, built on first use; on `screen` when one is given.
    MailGUI& window(QScreen* screen = nullptr) {
        if (!gui) {
            root = std::make_unique<QMainWindow>();
            if (screen) root->setScreen(screen);
            gui = std::make_unique<MailGUI>(root.get());
            standard_message = gui->show_message;
            gui->show_message = [this](MessageKind k, const QString& t, const QString& x) {
                boxes.push_back({k, t, x});
            };
            QObject::connect(gui->status_text, &gui::TextValue::changed,
                             [this](const QString& s) { statuses.push_back(s); });
            root->show();
            settle();
        }
        return *gui;
    }
    QString status(const char* state) { return MailGUI::build_status_text(QString::fromUtf8(state)); }
    QString pane() { return gui->log_text->toPlainText(); }
    int count_in_pane(const QString& what) { return static_cast<int>(pane().count(what)); }
    bool captured(const std::string& line) {
        const auto all = capture->lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool wait_idle() { return wait_for([&] { return !gui->running; }); }
    // Plain IMAP on 127.0.0.1:port.
    void point_at(int port) {
        window().server->setText("127.0.0.1");
        gui->port->setText(QString::number(port));
        gui->use_ssl->set(false);
    }
    void point_at_closed_port() { point_at(closed_port()); }

    TempDir dir;
    std::shared_ptr<CaptureSink> capture;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<MailGUI> gui;
    std::vector<Box> boxes;
    std::vector<QString> statuses;
    std::function<void(MessageKind, const QString&, const QString&)> standard_message;
};


}  // namespace gui_test
