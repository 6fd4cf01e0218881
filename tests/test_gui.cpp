// The real window, offscreen: layout, validation, the worker's states, the
// connection test against a real Dovecot, the S/MIME dialogs, the choosers,
// the log pane and the icon search.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "config.h"
#include "errors.h"
#include "gateway_log.h"
#include "gui.h"
#include "main.h"
#include "support_dovecot.h"
#include "support_tmpdir.h"
#include "util.h"

namespace fs = std::filesystem;
using config::Key;
using gui::MailGUI;
using gui::MessageKind;

namespace {

// The one QApplication and the one process log (with its file) of this binary.
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        log_home_ = std::make_unique<TempDir>();
        config::startup(log_home_->path());
        gateway::initialize();
        g_mime_init();
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }
    static fs::path log_file() { return log_home_->path() / "data" / "mail_gateway.log"; }

private:
    static inline std::unique_ptr<TempDir> log_home_;
    std::unique_ptr<QApplication> app_;
    int argc_ = 1;
    char arg0_[9] = "test_gui";
    char* argv_[2] = {arg0_, nullptr};
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Records every log line as "LEVEL|message".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
        lines_.push_back(std::string(names[msg.level]) + "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Processes the UI thread's events until `done` holds; false after `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A loopback port on which nothing listens.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

fs::path good_icon() { return fs::path(HALVORIN_SOURCE_DIR) / "assets" / "app.ico"; }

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

    MailGUI& window() {
        if (!gui) {
            root = std::make_unique<QMainWindow>();
            gui = std::make_unique<MailGUI>(root.get());
            standard_message = gui->show_message;
            gui->show_message = [this](MessageKind k, const QString& t, const QString& x) {
                boxes.push_back({k, t, x});
            };
            QObject::connect(gui->status_var, &gui::TextValue::changed,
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
    void point_at_closed_port() {
        window().server->setText("127.0.0.1");
        gui->port->setText(QString::number(closed_port()));
        gui->use_ssl->set(false);
    }

    TempDir dir;
    std::shared_ptr<CaptureSink> capture;
    std::unique_ptr<QMainWindow> root;
    std::unique_ptr<MailGUI> gui;
    std::vector<Box> boxes;
    std::vector<QString> statuses;
    std::function<void(MessageKind, const QString&, const QString&)> standard_message;
};

// --- layout ---

TEST_F(GuiTest, WindowHasItsTitleSizesAndRows) {
    MailGUI& w = window();
    EXPECT_EQ(root->windowTitle(), "Halvorin Mail Connector 1.1");
    EXPECT_EQ(root->size(), QSize(940, 820));
    EXPECT_EQ(root->minimumSize(), QSize(860, 680));
    EXPECT_EQ(w.status->text(), QString("Status: Idle | Polling: 60 Sek. | Config: ") +
                                    QString::fromStdString((dir.path() / "config.json").string()));

    // Row 1: the two groups side by side, 10 px apart, 8 px from the edges.
    auto* konf = w.server->parentWidget();
    auto* ordner = w.data_dir->parentWidget();
    EXPECT_EQ(static_cast<QGroupBox*>(konf)->title(), "Konfiguration");
    EXPECT_EQ(static_cast<QGroupBox*>(ordner)->title(), "Ordner");
    EXPECT_EQ(konf->geometry().left(), 8);
    EXPECT_EQ(ordner->geometry().left(), konf->geometry().right() + 1 + 10);
    EXPECT_EQ(ordner->geometry().right(), root->centralWidget()->width() - 1 - 8);
    EXPECT_EQ(konf->geometry().top(), 8);
    // Spare width is shared equally: each group is wider than it needs by the same amount.
    EXPECT_NEAR(konf->width() - konf->sizeHint().width(), ordner->width() - ordner->sizeHint().width(), 1);

    // The action row from the left edge, in column order, 12 px apart.
    const QPushButton* row[] = {w.start_btn, w.stop_btn, w.save_btn, w.test_btn, w.clear_btn, w.smime_btn};
    const char* texts[] = {"Start", "Stop", "Konfiguration speichern", "Test Verbindung", "Log löschen",
                           "S/MIME Einstellungen"};
    EXPECT_EQ(row[0]->geometry().left(), 8);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(row[i]->text(), QString::fromUtf8(texts[i]));
        EXPECT_TRUE(row[i]->isEnabled());
        if (i > 0) {
            EXPECT_EQ(row[i]->geometry().left(), row[i - 1]->geometry().right() + 1 + 12) << i;
        }
    }

    // Field widths in characters; port and poll keep theirs, the others stretch.
    const int avg = QFontMetrics(w.server->font()).averageCharWidth();
    EXPECT_GE(w.server->sizeHint().width(), 38 * avg);
    EXPECT_LT(w.server->sizeHint().width(), 38 * avg + 40);
    EXPECT_EQ(w.port->width(), w.port->sizeHint().width());
    EXPECT_GE(w.port->width(), 10 * avg);
    EXPECT_GT(w.server->width(), w.port->width());
    EXPECT_EQ(w.password->displayText(), QString());
    w.password->setText("geheim");
    EXPECT_EQ(w.password->displayText(), "******");

    // The log pane: editable, wrapping, with a scroll bar, and it takes the spare height.
    EXPECT_FALSE(w.log_text->isReadOnly());
    EXPECT_EQ(w.log_text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(w.log_text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    const int log_height = w.log_text->height(), band_height = konf->height();
    root->resize(940, 1000);
    settle();
    EXPECT_EQ(w.log_text->height(), log_height + 180);
    EXPECT_EQ(konf->height(), band_height);
    EXPECT_EQ(w.status->geometry().bottom(), root->centralWidget()->height() - 1 - 8);
}

// --- applying the fields ---

TEST_F(GuiTest, ValidationRefusesBeforeAnyWrite) {
    struct Row {
        const char* port;
        const char* poll;
        const char* error;  // empty: accepted
        std::int64_t want_port, want_poll;
    };
    const Row rows[] = {
        {"abc", "0", "Port muss eine Zahl sein.", 0, 0},
        {"12a", "5", "Port muss eine Zahl sein.", 0, 0},
        {"993", "0", "Polling-Intervall muss mindestens 1 Sekunde sein.", 0, 0},
        {"993", "-5", "Polling-Intervall muss mindestens 1 Sekunde sein.", 0, 0},
        {"993", "1.5", "Polling-Intervall muss eine Zahl sein.", 0, 0},
        {"993", "", "Polling-Intervall muss eine Zahl sein.", 0, 0},
        {"  1143 ", "5", "", 1143, 5},
        {"0", "1", "", 0, 1},
        {"70000", " +30 ", "", 70000, 30},
        {"-7", "1", "", -7, 1},
    };
    MailGUI& w = window();
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("port '") + r.port + "', poll '" + r.poll + "'");
        config::set(Key::IMAP_SERVER, std::string("vorher"));
        config::set(Key::IMAP_PORT, std::int64_t{1});
        config::set(Key::POLL_INTERVAL, std::int64_t{2});
        w.server->setText("nachher");
        w.port->setText(r.port);
        w.poll->setText(r.poll);
        if (*r.error) {
            try {
                w.apply_config();
                ADD_FAILURE() << "accepted";
            } catch (const halvorin::ValidationError& e) {
                EXPECT_STREQ(e.what(), r.error);
            }
            EXPECT_EQ(config::get_string(Key::IMAP_SERVER), "vorher");
            EXPECT_EQ(config::get_int(Key::IMAP_PORT), 1);
            EXPECT_EQ(config::get_int(Key::POLL_INTERVAL), 2);
        } else {
            w.apply_config();
            EXPECT_EQ(config::get_string(Key::IMAP_SERVER), "nachher");
            EXPECT_EQ(config::get_int(Key::IMAP_PORT), r.want_port);
            EXPECT_EQ(config::get_int(Key::POLL_INTERVAL), r.want_poll);
        }
    }
}

TEST_F(GuiTest, StartWithInvalidInputShowsOnlyTheFirstMessage) {
    MailGUI& w = window();
    w.port->setText("abc");
    w.poll->setText("0");
    const QString before = w.status->text();
    const auto lines_before = capture->lines().size();
    w.start_btn->click();
    settle();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::Error);
    EXPECT_EQ(boxes[0].title, "Ungültige Eingabe");
    EXPECT_EQ(boxes[0].text, "Port muss eine Zahl sein.");
    EXPECT_EQ(w.status->text(), before);
    EXPECT_FALSE(w.running);
    EXPECT_EQ(capture->lines().size(), lines_before) << "nothing is logged";
}

TEST_F(GuiTest, StandardErrorBoxLetsLogLinesThroughWhileItIsOpen) {
    MailGUI& w = window();
    w.show_message = standard_message;
    w.port->setText("abc");
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool line_seen = false;
    std::thread logger;
    int rounds = 0;
    QTimer poller;
    // Runs inside the box's own event loop; gives up after a bounded number of rounds.
    QObject::connect(&poller, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && !logger.joinable()) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            logger = std::thread([] { spdlog::info("Zeile hinter der Box"); });
        }
        line_seen = line_seen || w.log_text->toPlainText().contains("Zeile hinter der Box");
        if (box && (line_seen || ++rounds > 20000)) box->done(QMessageBox::Ok);
    });
    poller.start(0);
    w.start_btn->click();  // returns once the box is closed
    poller.stop();
    if (logger.joinable()) logger.join();
    EXPECT_EQ(title, "Ungültige Eingabe");
    EXPECT_EQ(text, "Port muss eine Zahl sein.");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(line_seen) << "the pane stayed still while the box was open";
}

TEST_F(GuiTest, FieldsAreWrittenTrimmedAndFoldersNormalised) {
    MailGUI& w = window();
    w.server->setText("  mail.example.org ");
    w.user->setText(" anna ");
    w.password->setText(" pass wort ");
    w.imap_folder->setText("   ");
    w.processed_folder->setText("");
    w.data_dir->setText("out");
    w.download_dir->setText("  ");
    w.output_dir->setText(QString::fromStdString((dir.path() / "abs" / "o").string()));
    w.input_dir->setText("");
    w.smime_cert_file->set("cert.pem");
    w.apply_config();

    EXPECT_EQ(config::get_string(Key::IMAP_SERVER), "mail.example.org");
    EXPECT_EQ(config::get_string(Key::IMAP_USER), "anna");
    EXPECT_EQ(config::get_string(Key::IMAP_PASSWORD), " pass wort ");
    EXPECT_EQ(config::get_string(Key::IMAP_FOLDER), "INBOX");
    EXPECT_EQ(config::get_string(Key::PROCESSED_FOLDER), "");
    EXPECT_EQ(config::get_path(Key::DATA_DIR), dir.path() / "out");
    EXPECT_TRUE(fs::is_directory(dir.path() / "out"));
    EXPECT_EQ(config::get_string(Key::DOWNLOAD_DIR), "");
    EXPECT_TRUE(fs::is_directory(dir.path() / "abs" / "o"));
    EXPECT_EQ(config::get_string(Key::INPUT_DIR), "");
    EXPECT_FALSE(fs::exists(dir.path() / "input"));
    EXPECT_EQ(config::get_path(Key::SMIME_CERT_FILE), dir.path() / "cert.pem");
    // The fields keep what was typed.
    EXPECT_EQ(w.data_dir->text(), "out");
    EXPECT_EQ(w.imap_folder->text(), "   ");
    EXPECT_EQ(w.server->text(), "  mail.example.org ");
}

TEST_F(GuiTest, OtherApplyFailureGoesToStandardErrorAndStartsNothing) {
    MailGUI& w = window();
    write_text(dir.path() / "blocker", "a file, not a folder");
    w.output_dir->setText("blocker/sub");
    ::testing::internal::CaptureStderr();
    w.start_btn->click();
    settle();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unbehandelter Fehler"), std::string::npos) << err;
    EXPECT_NE(err.find("FileError"), std::string::npos) << err;
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(w.running);
    EXPECT_FALSE(captured("INFO|Konfiguration übernommen. Polling: 60 Sekunden"));
}

// --- the worker ---

TEST_F(GuiTest, UnreachableServerEndsTheWorkerAndTheNextStartWorks) {
    point_at_closed_port();
    MailGUI& w = window();
    w.start_btn->click();
    EXPECT_TRUE(w.running);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
    EXPECT_EQ(statuses.front(), status("Läuft"));
    EXPECT_EQ(count_in_pane("| INFO | Konfiguration übernommen. Polling: 60 Sekunden"), 1);
    EXPECT_EQ(count_in_pane("| ERROR | Unerwarteter Fehler im Hintergrundprozess: "), 1) << pane().toStdString();
    EXPECT_TRUE(boxes.empty());

    w.start_btn->click();
    EXPECT_TRUE(w.running);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count_in_pane("| ERROR | Unerwarteter Fehler im Hintergrundprozess: "), 2);
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
}

TEST_F(GuiTest, StartIsRefusedUntilTheWorkerHasEnded) {
    point_at_closed_port();
    MailGUI& w = window();
    // The window leaves its running state only when the worker's last posted
    // action runs, so these clicks all come before the worker's end.
    w.start_btn->click();
    w.start_btn->click();
    w.stop_btn->click();
    w.start_btn->click();
    ASSERT_TRUE(wait_idle());
    std::vector<QString> from_ui;
    for (const auto& s : statuses)
        if (s != status("Läuft") || from_ui.empty()) from_ui.push_back(s);
    const std::vector<QString> want = {status("Läuft"), status("Läuft bereits"), status("Stop angefordert"),
                                       status("Läuft bereits"), status("Gestoppt")};
    EXPECT_EQ(from_ui, want);
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 1);

    w.start_btn->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 2);
}

TEST_F(GuiTest, StopWithoutWorkerOnlyReports) {
    MailGUI& w = window();
    w.stop_btn->click();
    settle();
    EXPECT_EQ(w.status->text(), status("Stop angefordert"));
    EXPECT_FALSE(gateway::running);
    EXPECT_FALSE(w.running);
}

class DovecotGuiTest : public GuiTest {
protected:
    static void SetUpTestSuite() { server_ = new DovecotServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Shows the server's settings in the window's fields.
    void use_server(Transport t) {
        server_->use_in_config(t);
        gui.reset();
        root.reset();
        window();
    }
    static inline DovecotServer* server_ = nullptr;
};

TEST_F(DovecotGuiTest, ClearingThePaneWhileTheWorkerRuns) {
    use_server(Transport::ImplicitTls);
    MailGUI& w = window();
    w.poll->setText("1");
    w.start_btn->click();
    ASSERT_TRUE(wait_for([&] { return count_in_pane("Prüfe neue Mails") >= 1; })) << pane().toStdString();
    w.start_btn->click();
    settle();
    EXPECT_EQ(w.status->text(), status("Läuft bereits"));

    w.clear_btn->click();
    EXPECT_EQ(pane(), "");
    ASSERT_TRUE(wait_for([&] { return !pane().isEmpty(); }));
    // The next line of the worker starts the pane afresh.
    EXPECT_TRUE(pane().startsWith(QString::fromUtf8("20"))) << pane().toStdString();
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 0);

    w.stop_btn->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
    EXPECT_EQ(count_in_pane("ERROR"), 0) << pane().toStdString();
}

TEST_F(DovecotGuiTest, ConnectionTestReportsEachOutcome) {
    struct Row {
        const char* name;
        std::function<void(MailGUI&)> change;
        bool ok;
        const char* box_text;  // part of the box's text on failure
    };
    const Row rows[] = {
        {"implicit TLS", [](MailGUI&) {}, true, ""},
        {"both TLS switches", [](MailGUI& w) { w.use_starttls->set(true); }, true, ""},
        {"wrong password", [](MailGUI& w) { w.password->setText("falsch"); }, false, "Authentication failed"},
        {"port x", [](MailGUI& w) { w.port->setText("x"); }, false, "Port muss eine Zahl sein."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        use_server(Transport::ImplicitTls);
        boxes.clear();
        const auto lines_before = capture->lines().size();
        r.change(*gui);
        gui->test_btn->click();
        settle();
        const auto lines = capture->lines();
        const std::vector<std::string> fresh(lines.begin() + static_cast<long>(lines_before), lines.end());
        if (r.ok) {
            EXPECT_EQ(gui->status->text(), status("Verbindung OK"));
            EXPECT_EQ(fresh, std::vector<std::string>{"INFO|IMAP Verbindung erfolgreich getestet"});
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(gui->status->text(), status("Fehler bei Verbindungstest"));
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, MessageKind::Error);
            EXPECT_EQ(boxes[0].title, "Verbindungstest fehlgeschlagen");
            EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(r.box_text))) << boxes[0].text.toStdString();
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0], "ERROR|IMAP Verbindungstest fehlgeschlagen: " + boxes[0].text.toStdString());
        }
    }
}

// --- save ---

TEST_F(GuiTest, SaveWritesTheFieldsAndShowsWhere) {
    MailGUI& w = window();
    w.server->setText(" imap.example.org ");
    w.poll->setText("42");
    w.save_btn->click();
    settle();
    const fs::path file = dir.path() / "config.json";
    const QString path = QString::fromStdString(file.string());
    EXPECT_EQ(w.status->text(), "Status: Konfiguration gespeichert | Polling: 42 Sek. | Config: " + path);
    EXPECT_TRUE(captured("INFO|Konfiguration gespeichert: " + file.string()));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::Information);
    EXPECT_EQ(boxes[0].title, "Konfiguration gespeichert");
    EXPECT_EQ(boxes[0].text, "Gespeichert unter:\n" + path);
    const auto saved = nlohmann::json::parse(read_text(file));
    EXPECT_EQ(saved["IMAP_SERVER"], "imap.example.org");
    EXPECT_EQ(saved["POLL_INTERVAL"], 42);
}

TEST_F(GuiTest, SaveFailuresAreLoggedAndShownAndKeepTheStatus) {
    struct Row {
        const char* name;
        std::function<void(MailGUI&)> spoil;
        const char* message;  // empty: whatever the failure says
    };
    const Row rows[] = {
        {"port x", [](MailGUI& w) { w.port->setText("x"); }, "Port muss eine Zahl sein."},
        {"config.json is a folder",
         [this](MailGUI&) { fs::create_directories(dir.path() / "config.json"); }, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MailGUI& w = window();
        boxes.clear();
        r.spoil(w);
        const QString before = w.status->text();
        w.save_btn->click();
        settle();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, MessageKind::Error);
        EXPECT_EQ(boxes[0].title, "Speichern fehlgeschlagen");
        if (*r.message) {
            EXPECT_EQ(boxes[0].text, QString::fromUtf8(r.message));
        }
        EXPECT_FALSE(boxes[0].text.isEmpty());
        EXPECT_TRUE(captured("ERROR|Konfiguration konnte nicht gespeichert werden: " + boxes[0].text.toStdString()));
        EXPECT_EQ(w.status->text(), before);
        w.port->setText("993");
    }
}

TEST(StartUp, BrokenConfigurationEndsTheProgramWithItsMessage) {
    TempDir t;
    const fs::path file = t.path() / "config.json";
    write_text(file, "{ kaputt");
    // Headless, so no box can wait for a click; `timeout` bounds a window that opens by mistake.
    const std::string command = "KESTROVANE_CONFIG_FILE='" + file.string() +
                                "' QT_QPA_PLATFORM=offscreen timeout 30 '" HALVORIN_CONNECTOR_EXE "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(WEXITSTATUS(status), 124) << "the window opened";
    EXPECT_NE(out.find("Konfiguration konnte nicht gelesen werden: " + file.string()), std::string::npos) << out;
}

// --- S/MIME dialog and choosers ---

TEST_F(GuiTest, SmimeDialogsShareTheirValues) {
    MailGUI& w = window();
    w.smime_btn->click();
    w.smime_btn->click();
    settle();
    auto dialogs = root->findChildren<QDialog*>("smime_dialog");
    ASSERT_EQ(dialogs.size(), 2);
    for (auto* d : dialogs) {
        EXPECT_TRUE(d->isVisible());
        EXPECT_FALSE(d->isModal());
        EXPECT_EQ(d->windowTitle(), "S/MIME Einstellungen");
        EXPECT_EQ(d->minimumSize(), d->maximumSize());
    }
    auto field = [](QDialog* d, const char* name) { return d->findChild<QLineEdit*>(name); };
    field(dialogs[0], "smime_cert_file")->setText("certs/me.pem");
    EXPECT_EQ(field(dialogs[1], "smime_cert_file")->text(), "certs/me.pem");
    dialogs[1]->findChild<QCheckBox*>("decrypt_smime")->setChecked(true);
    EXPECT_TRUE(dialogs[0]->findChild<QCheckBox*>("decrypt_smime")->isChecked());
    field(dialogs[1], "smime_key_passphrase")->setText("pp");
    EXPECT_EQ(field(dialogs[0], "smime_key_passphrase")->displayText(), "**");

    // The file chooser starts at the normalised value and fills every dialog.
    QString asked_title, asked_start;
    w.ask_file = [&](const QString& title, const QString& start) {
        asked_title = title;
        asked_start = start;
        return QString("/tmp/key.pem");
    };
    dialogs[0]->findChild<QPushButton*>("smime_key_file_button")->click();
    EXPECT_EQ(asked_title, "Schlüsseldatei auswählen");
    EXPECT_EQ(asked_start.toStdString(), dir.path().string());
    EXPECT_EQ(field(dialogs[1], "smime_key_file")->text(), "/tmp/key.pem");

    dialogs[0]->findChild<QPushButton*>("close_button")->click();
    dialogs[1]->close();
    settle();
    EXPECT_TRUE(root->findChildren<QDialog*>("smime_dialog").isEmpty());
    w.apply_config();
    EXPECT_EQ(config::get_path(Key::SMIME_CERT_FILE), dir.path() / "certs" / "me.pem");
    EXPECT_EQ(config::get_string(Key::SMIME_KEY_FILE), "/tmp/key.pem");
    EXPECT_EQ(config::get_string(Key::SMIME_KEY_PASSPHRASE), "pp");
    EXPECT_TRUE(config::get_bool(Key::DECRYPT_SMIME));
}

TEST_F(GuiTest, FolderChooserStartsAtTheFieldAndFillsIt) {
    MailGUI& w = window();
    std::vector<QString> starts;
    QString answer = "/srv/ausgabe";
    w.ask_folder = [&](const QString& title, const QString& start) {
        EXPECT_EQ(title, "Ordner auswählen");
        starts.push_back(start);
        return answer;
    };
    // The "..." buttons of the four rows, in row order.
    const auto dots = w.output_dir->parentWidget()->findChildren<QPushButton*>();
    ASSERT_EQ(dots.size(), 4);
    w.output_dir->setText(" out ");
    dots[2]->click();
    EXPECT_EQ(w.output_dir->text(), "/srv/ausgabe");
    w.input_dir->setText("");
    answer = "";  // cancelled
    w.choose_folder(w.input_dir);
    EXPECT_EQ(w.input_dir->text(), "");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].toStdString(), (dir.path() / "out").string());
    EXPECT_EQ(starts[1].toStdString(), dir.path().string());
}

// --- the log pane and the icon at start ---

TEST_F(GuiTest, IconLinesReachTheFileButNotThePane) {
    fs::copy_file(good_icon(), dir.path() / "app.ico");
    MailGUI& w = window();
    const std::string line = "Fenster-Icon geladen: " + (dir.path() / "app.ico").string();
    EXPECT_NE(read_text(GuiEnvironment::log_file()).find("| INFO | " + line), std::string::npos);
    EXPECT_FALSE(pane().contains("Fenster-Icon"));
    // Every window gets the icon, the S/MIME dialog included.
    QDialog* dialog = w.open_smime_settings();
    EXPECT_FALSE(dialog->windowIcon().isNull());
    EXPECT_EQ(dialog->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());

    // Only one pane sink: a second window does not get the lines twice.
    QMainWindow other_root;
    MailGUI other(&other_root);
    spdlog::info("eine Zeile");
    settle();
    EXPECT_EQ(count_in_pane("| INFO | eine Zeile"), 1);
    EXPECT_EQ(other.log_text->toPlainText(), "");
}

TEST(IconCandidates, EachPathOnceInSearchOrder) {
    TempDir base;
    fs::create_directories(base.path() / "real");
    fs::create_directory_symlink(base.path() / "real", base.path() / "link");
    auto candidates = gui::_icon_candidates({base.path() / "real", base.path() / "link", base.path() / "other"});
    std::vector<fs::path> got;
    for (int i = 0; i < 30; ++i) {
        auto next = candidates.next();
        if (!next) break;
        got.push_back(*next);
    }
    const char* names[] = {"app.ico", "halvorin.ico", "Halvorin.ico", "kestrovane.ico", "icon.ico",
                           "assets/app.ico", "assets/icon.ico"};
    ASSERT_EQ(got.size(), 14u);  // the link names the same folder as the first base
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(got[i], base.path() / "real" / names[i]);
        EXPECT_EQ(got[7 + i], base.path() / "other" / names[i]);
    }
}

class IconSearchTest : public GuiTest {};

TEST_F(IconSearchTest, FirstLoadableCandidateWins) {
    const std::string none_found =
        "WARNING|Kein Fenster-Icon gefunden. Lege app.ico neben die EXE oder in den Programmordner.";
    struct Row {
        const char* name;
        std::function<void(const fs::path& b1, const fs::path& b2, const fs::path& b3)> place;
        std::vector<std::string> lines;  // "{1}" etc. stand for the base folders
    };
    auto good = [](const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(good_icon(), to);
    };
    const Row rows[] = {
        {"nothing anywhere", [](auto&, auto&, auto&) {}, {none_found}},
        {"damaged app.ico before a good icon.ico",
         [&](auto& b1, auto&, auto&) {
             write_text(b1 / "app.ico", "kein Bild");
             good(b1 / "icon.ico");
         },
         {"WARNING|Icon konnte nicht geladen werden ({1}/app.ico): ", "INFO|Fenster-Icon geladen: {1}/icon.ico"}},
        {"a folder named app.ico",
         [&](auto& b1, auto&, auto&) {
             fs::create_directories(b1 / "app.ico");
             good(b1 / "assets" / "app.ico");
         },
         {"WARNING|Icon konnte nicht geladen werden ({1}/app.ico): ",
          "INFO|Fenster-Icon geladen: {1}/assets/app.ico"}},
        {"app.ico wins over halvorin.ico",
         [&](auto& b1, auto&, auto&) {
             good(b1 / "halvorin.ico");
             good(b1 / "app.ico");
         },
         {"INFO|Fenster-Icon geladen: {1}/app.ico"}},
        {"the assets folder of the first base before the second base",
         [&](auto& b1, auto& b2, auto&) {
             good(b2 / "app.ico");
             good(b1 / "assets" / "icon.ico");
         },
         {"INFO|Fenster-Icon geladen: {1}/assets/icon.ico"}},
        {"app.ico beside the program wins over the shipped one",
         [&](auto&, auto& b2, auto& b3) {
             good(b3 / "app.ico");
             good(b2 / "app.ico");
         },
         {"INFO|Fenster-Icon geladen: {2}/app.ico"}},
        {"the shipped icon when nothing else is there",
         [&](auto&, auto&, auto& b3) { good(b3 / "app.ico"); },
         {"INFO|Fenster-Icon geladen: {3}/app.ico"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir t;
        const fs::path b[] = {t.path() / "app", t.path() / "exe", t.path() / "share"};
        for (const auto& p : b) fs::create_directories(p);
        r.place(b[0], b[1], b[2]);
        const auto before = capture->lines().size();
        gui::apply_window_icon(nullptr, {b[0], b[1], b[2]});
        const auto all = capture->lines();
        const std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(got.size(), r.lines.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::string want = r.lines[i];
            for (int k = 0; k < 3; ++k) {
                const std::string mark = "{" + std::to_string(k + 1) + "}";
                if (auto at = want.find(mark); at != std::string::npos) want.replace(at, 3, b[k].string());
            }
            EXPECT_EQ(got[i].substr(0, want.size()), want);
            if (want.back() == ' ') {
                EXPECT_GT(got[i].size(), want.size()) << "no reason given: " << got[i];
            } else {
                EXPECT_EQ(got[i], want);
            }
        }
        if (r.lines.back().rfind("INFO", 0) == 0) {
            EXPECT_EQ(QApplication::windowIcon().availableSizes().size(), 4);
        }
    }
}

}  // namespace
