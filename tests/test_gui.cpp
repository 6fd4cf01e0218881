// The real window, offscreen: its layout, applying the fields, saving, the
// start-up failure, the S/MIME dialogs and the choosers.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <thread>

#include "common/errors.h"
#include "gui_fixture.h"
#include "support_process.h"

using namespace gui_test;
using config::Key;

namespace {

// --- layout ---

TEST_F(GuiTest, WindowHasItsTitleSizesAndRows) {
    MailGUI& w = window();
    EXPECT_EQ(root->windowTitle(), "Halvorin Mail Connector 1.1");
    EXPECT_EQ(root->size(), QSize(940, 820));
    EXPECT_EQ(root->minimumSize(), QSize(860, 680));
    // The status line combines the state, the poll interval and the absolute path of the config
    // file.
    EXPECT_EQ(w.status->text(), QString("Status: Idle | Polling: 60 Sek. | Config: ") +
                                    QString::fromStdString((dir.path() / "config.json").string()));

    // Row 1: the two groups side by side, 10 px apart, 8 px from the edges.
    auto* konf = w.server->parentWidget();
    auto* ordner = w.data_dir->parentWidget();
    EXPECT_EQ(static_cast<QGroupBox*>(konf)->title(), "Konfiguration");
    EXPECT_EQ(static_cast<QGroupBox*>(ordner)->title(), "Ordner");
    EXPECT_EQ(konf->geometry().left(), 8);
    // QRect::right() is left + width − 1. Example: left 8 and width 400 give right 407, so the
    // second group starts at 407 + 1 + 10 = 418.
    EXPECT_EQ(ordner->geometry().left(), konf->geometry().right() + 1 + 10);
    // The second group's right edge sits 8 px inside the central widget, again with right() being
    // one less than the edge.
    EXPECT_EQ(ordner->geometry().right(), root->centralWidget()->width() - 1 - 8);
    EXPECT_EQ(konf->geometry().top(), 8);
    // Spare width is shared equally: each group is wider than it needs by the same amount.
    EXPECT_NEAR(konf->width() - konf->sizeHint().width(), ordner->width() - ordner->sizeHint().width(), 1);

    // The action row from the left edge, in column order, 12 px apart.
    const QPushButton* row[] = {w.start_btn, w.stop_btn,  w.save_btn,   w.test_btn,
                                w.clear_btn, w.smime_btn, w.requeue_btn};
    const char* texts[] = {"Start", "Stop", "Konfiguration speichern", "Test Verbindung", "Log löschen",
                           "S/MIME Einstellungen", "Fehlgeschlagene erneut verarbeiten"};
    EXPECT_EQ(row[0]->geometry().left(), 8);
    for (int i = 0; i < 7; ++i) {
        // remove('&') drops mnemonic markers, so only the visible text is compared.
        EXPECT_EQ(QString(row[i]->text()).remove('&'), QString::fromUtf8(texts[i]));
        EXPECT_TRUE(row[i]->isEnabled());
        if (i > 0) {
            EXPECT_EQ(row[i]->geometry().left(), row[i - 1]->geometry().right() + 1 + 12) << i;
        }
    }

    // Field widths in characters; port and poll keep theirs, the others stretch.
    const int avg = QFontMetrics(w.server->font()).averageCharWidth();
    // The server field's preferred width is 38 average characters, plus less than 40 px for frame
    // and margins.
    EXPECT_GE(w.server->sizeHint().width(), 38 * avg);
    EXPECT_LT(w.server->sizeHint().width(), 38 * avg + 40);
    EXPECT_EQ(w.port->width(), w.port->sizeHint().width());
    EXPECT_GE(w.port->width(), 10 * avg);
    EXPECT_GT(w.server->width(), w.port->width());
    EXPECT_EQ(w.password->displayText(), QString());
    w.password->setText("geheim");
    // Password echo: six typed characters show as six stars, and an empty field shows nothing.
    EXPECT_EQ(w.password->displayText(), "******");

    // The log pane: editable, wrapping, with a scroll bar, and it takes the spare height.
    EXPECT_FALSE(w.log_text->isReadOnly());
    EXPECT_EQ(w.log_text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(w.log_text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    const int log_height = w.log_text->height(), band_height = konf->height();
    root->resize(940, 1000);
    settle();
    // Growing the window by 180 px (820 → 1000) gives all of it to the log pane; the top band
    // keeps its height and the status line stays 8 px from the bottom.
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
    // An empty error marks an accepted row. The accepted rows show that ports are trimmed but not
    // range-checked (0, 70000 and −7 pass), and that a poll value of " +30 " is read as 30.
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
        // The config values are reset before each row, so an unchanged value proves that a refused
        // row wrote nothing.
        if (*r.error) {
            try {
                w.apply_config();
                ADD_FAILURE() << "accepted";
            } catch (const halvorin::ValidationError& e) {
                EXPECT_STREQ(e.what(), r.error);
            }
            // The server field was valid, yet it was not written either: validation of every field
            // happens before any write.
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

// Both port and poll are invalid, but only the port message appears, so validation stops at the
// first failure.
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
    // A refused start changes neither the status nor the running flag, and logs nothing.
    EXPECT_EQ(w.status->text(), before);
    EXPECT_FALSE(w.running);
    EXPECT_EQ(capture->lines().size(), lines_before) << "nothing is logged";
}

TEST_F(GuiTest, StandardErrorBoxLetsLogLinesThroughWhileItIsOpen) {
    MailGUI& w = window();
    // The real QMessageBox replaces the fixture's recording hook for this test.
    w.show_message = standard_message;
    w.port->setText("abc");
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool line_seen = false;
    std::thread logger;
    // On the first call with the open box, the test logs one line from another thread. Every later
    // call checks whether that line reached the pane, and the box is closed once it has. This
    // shows that log lines reach the pane while the box is open.
    answer_message_box([&] { w.start_btn->click(); }, [&](QMessageBox& box) {
        // A thread that was never started marks the first call.
        if (!logger.joinable()) {
            title = box.windowTitle();
            text = box.text();
            icon = box.icon();
            logger = std::thread([] { spdlog::info("Zeile hinter der Box"); });
        }
        line_seen = w.log_text->toPlainText().contains("Zeile hinter der Box");
        if (line_seen) box.done(QMessageBox::Ok);
    });
    // The thread is joined before the locals it touches go out of scope.
    if (logger.joinable()) logger.join();
    EXPECT_EQ(title, "Ungültige Eingabe");
    EXPECT_EQ(text, "Port muss eine Zahl sein.");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(line_seen) << "the pane stayed still while the box was open";
}

TEST_F(GuiTest, StandardBoxIsWideEnoughForItsTitle) {
    MailGUI& w = window();
    w.show_message = standard_message;
    w.port->setText("x");
    int width = 0;
    answer_message_box([&] { w.save_btn->click(); }, [&](QMessageBox& box) {
        width = box.width();
        box.done(QMessageBox::Ok);
    });
    ASSERT_GT(width, 0) << "no box";
    // "Port muss eine Zahl sein." alone would make a box narrower than its title.
    QFont bold = QApplication::font();
    bold.setBold(true);
    // The box must fit its bold title plus at least 100 px, not only its shorter message.
    EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance("Speichern fehlgeschlagen") + 100);
}

TEST_F(GuiTest, FieldsAreWrittenTrimmedAndFoldersNormalised) {
    MailGUI& w = window();
    // Server and user are trimmed and the password is kept exactly as typed. A blank IMAP folder
    // becomes INBOX, while an empty processed folder stays empty.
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
    // Relative folders and files are resolved against the config file's folder, and the output
    // folders are created. Blank or empty ones are stored as "", and no folder is created for
    // them.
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
    // A file where a folder is expected makes creating "blocker/sub" fail.
    write_file(dir.path() / "blocker", "a file, not a folder");
    w.output_dir->setText("blocker/sub");
    ::testing::internal::CaptureStderr();
    w.start_btn->click();
    settle();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failure other than validation is not shown in a box; it is written to standard error with
    // its type, and the gateway is not started.
    EXPECT_NE(err.find("Unbehandelter Fehler"), std::string::npos) << err;
    EXPECT_NE(err.find("FileError"), std::string::npos) << err;
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(w.running);
    EXPECT_FALSE(captured("INFO | Konfiguration übernommen. Polling: 60 Sekunden"));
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
    // The status takes the saved poll value of 42 at once, and the server name is saved trimmed.
    EXPECT_EQ(w.status->text(), "Status: Konfiguration gespeichert | Polling: 42 Sek. | Config: " + path);
    EXPECT_TRUE(captured("INFO | Konfiguration gespeichert: " + file.string()));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::Information);
    EXPECT_EQ(boxes[0].title, "Konfiguration gespeichert");
    EXPECT_EQ(boxes[0].text, "Gespeichert unter:\n" + path);
    const auto saved = nlohmann::json::parse(read_file_if_any(file));
    EXPECT_EQ(saved["IMAP_SERVER"], "imap.example.org");
    // The saved interval is a JSON number, not the string typed into the field.
    EXPECT_EQ(saved["POLL_INTERVAL"], 42);
}

TEST_F(GuiTest, SaveFailuresAreLoggedAndShownAndKeepTheStatus) {
    struct Row {
        const char* name;
        std::function<void(MailGUI&)> spoil;
        const char* message;  // empty: whatever the failure says
    };
    // An empty message means that the text of the file system error is not fixed. Only its
    // presence is checked, and it must match the logged line.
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
        EXPECT_TRUE(captured("ERROR | Konfiguration konnte nicht gespeichert werden: " + boxes[0].text.toStdString()));
        // A failed save leaves the status line as it was.
        EXPECT_EQ(w.status->text(), before);
        // The port is put back to a valid value before the next row.
        w.port->setText("993");
    }
}

// A config file with broken JSON must end the program with a non-zero code and a message naming
// the file, before any window opens.
TEST(StartUp, BrokenConfigurationEndsTheProgramWithItsMessage) {
    TempDir t;
    const fs::path file = t.path() / "config.json";
    write_file(file, "{ kaputt");
    // Headless, so no box can wait for a click; the time limit ends a window that opens by mistake.
    ChildOptions options;
    // The environment variable points the program at the broken file, and the offscreen platform
    // keeps it headless.
    options.env = {{"KESTROVANE_CONFIG_FILE", file.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    options.timeout = std::chrono::seconds(30);
    const ProgramRun run = run_program({HALVORIN_CONNECTOR_EXE}, options);
    EXPECT_FALSE(run.timed_out) << "the window opened";
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("Konfiguration konnte nicht gelesen werden: " + file.string()), std::string::npos) << run.err;
}

// --- S/MIME dialog and choosers ---

TEST_F(GuiTest, SmimeDialogsShareTheirValues) {
    MailGUI& w = window();
    w.smime_btn->click();
    w.smime_btn->click();
    settle();
    // Two clicks open two separate non-modal dialogs of fixed size, not one shared dialog.
    auto dialogs = root->findChildren<QDialog*>("smime_dialog");
    ASSERT_EQ(dialogs.size(), 2);
    for (auto* d : dialogs) {
        EXPECT_TRUE(d->isVisible());
        EXPECT_FALSE(d->isModal());
        EXPECT_EQ(d->windowTitle(), "S/MIME Einstellungen");
        EXPECT_EQ(d->minimumSize(), d->maximumSize());
    }
    auto field = [](QDialog* d, const char* name) { return d->findChild<QLineEdit*>(name); };
    // Edits in either dialog show up at once in the other, including the checkbox and the masked
    // passphrase (two characters show as two stars).
    field(dialogs[0], "smime_cert_file")->setText("certs/me.pem");
    EXPECT_EQ(field(dialogs[1], "smime_cert_file")->text(), "certs/me.pem");
    dialogs[1]->findChild<QCheckBox*>("decrypt_smime")->setChecked(true);
    EXPECT_TRUE(dialogs[0]->findChild<QCheckBox*>("decrypt_smime")->isChecked());
    field(dialogs[1], "smime_key_passphrase")->setText("pp");
    EXPECT_EQ(field(dialogs[0], "smime_key_passphrase")->displayText(), "**");

    // The file chooser starts at the normalised value and fills every dialog.
    QString asked_title, asked_start;
    // The hook replaces the file dialog. With the key field empty, the chooser starts in the
    // config file's folder.
    w.ask_file = [&](const QString& title, const QString& start) {
        asked_title = title;
        asked_start = start;
        return QString("/tmp/key.pem");
    };
    dialogs[0]->findChild<QPushButton*>("smime_key_file_button")->click();
    EXPECT_EQ(asked_title, "Schlüsseldatei auswählen");
    EXPECT_EQ(asked_start.toStdString(), dir.path().string());
    EXPECT_EQ(field(dialogs[1], "smime_key_file")->text(), "/tmp/key.pem");

    // After closing, by button or by close(), no dialog remains as a child of the window, so
    // closing removes them rather than hiding them.
    dialogs[0]->findChild<QPushButton*>("close_button")->click();
    dialogs[1]->close();
    settle();
    EXPECT_TRUE(root->findChildren<QDialog*>("smime_dialog").isEmpty());
    w.apply_config();
    // Values entered in the dialogs survive their closing. The relative certificate path is
    // resolved against the config folder, and the absolute key path is kept as chosen.
    EXPECT_EQ(config::get_path(Key::SMIME_CERT_FILE), dir.path() / "certs" / "me.pem");
    EXPECT_EQ(config::get_string(Key::SMIME_KEY_FILE), "/tmp/key.pem");
    EXPECT_EQ(config::get_string(Key::SMIME_KEY_PASSPHRASE), "pp");
    EXPECT_TRUE(config::get_bool(Key::DECRYPT_SMIME));
}

TEST_F(GuiTest, FolderChooserStartsAtTheFieldAndFillsIt) {
    MailGUI& w = window();
    std::vector<QString> starts;
    QString answer = "/srv/ausgabe";
    // The hook replaces the folder dialog, records where it starts and returns "answer".
    w.ask_folder = [&](const QString& title, const QString& start) {
        EXPECT_EQ(title, "Ordner auswählen");
        starts.push_back(start);
        return answer;
    };
    // The "..." buttons of the four rows, in row order.
    const auto dots = w.output_dir->parentWidget()->findChildren<QPushButton*>();
    ASSERT_EQ(dots.size(), 4);
    w.output_dir->setText(" out ");
    // Index 2 is the output row. Its start is the field's value, trimmed and resolved: " out "
    // becomes "<config folder>/out".
    dots[2]->click();
    EXPECT_EQ(w.output_dir->text(), "/srv/ausgabe");
    w.input_dir->setText("");
    // An empty answer means the chooser was cancelled, and the field keeps its text. With an empty
    // field, the chooser starts in the config folder.
    answer = "";  // cancelled
    w.choose_folder(w.input_dir);
    EXPECT_EQ(w.input_dir->text(), "");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].toStdString(), (dir.path() / "out").string());
    EXPECT_EQ(starts[1].toStdString(), dir.path().string());
}

}  // namespace
