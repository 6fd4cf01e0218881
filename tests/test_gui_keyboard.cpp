// The window as the keyboard and the eye meet it: Qt's own texts in German,
// accelerators, Enter and Tab, the log pane's lines and colours, and the
// window's size on small screens.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <map>

#include "common/errors.h"
#include "gateway/gateway.h"
#include "gui/application.h"
#include "gui/widgets.h"
#include "gui_fixture.h"
#include "gateway/log.h"

using namespace gui_test;

namespace {

// The window's own widgets, not those of its dialogs.
template <typename T>
QList<T*> own_widgets(QWidget* window) {
    // findChildren also returns the widgets of dialogs parented to this window; the comparison
    // with w->window() keeps only the widgets whose top level is the window itself.
    QList<T*> result;
    for (auto* w : window->findChildren<T*>())
        if (w->window() == window) result.append(w);
    return result;
}

// Removes the accelerator marker, so "&Kopieren" compares as "Kopieren".
QString plain(QString text) { return text.remove(QLatin1Char('&')); }

// Makes `window` the active one, as a click on it would.
bool activate(QWidget* window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    // Activation can arrive after the call returns, so the function waits up to five seconds for
    // it.
    return wait_for([&] { return QApplication::activeWindow() == window; }, std::chrono::seconds(5));
}

// Every accelerator of one window: each push button (the "..." ones aside)
// and each labelled field has one, and no letter is used twice among what
// is shown (the password field and the sign-in button take turns).
void expect_unique_accelerators(QWidget* window) {
    // Maps each accelerator's combined key code to the first text that claimed it, so that a
    // duplicate can name both owners.
    std::map<int, QString> used;
    auto take = [&](const QString& text) {
        const QKeySequence key = QKeySequence::mnemonic(text);
        EXPECT_FALSE(key.isEmpty()) << "no accelerator: " << text.toStdString();
        // A text without an accelerator is already reported and is not entered, so missing keys
        // are not also reported as duplicates.
        if (key.isEmpty()) return;
        // emplace leaves the map unchanged on a duplicate key, and at then points at the earlier
        // owner.
        const auto [at, fresh] = used.emplace(key[0].toCombined(), text);
        EXPECT_TRUE(fresh) << text.toStdString() << " and " << at->second.toStdString() << " share "
                           << key.toString().toStdString();
    };
    for (auto* button : own_widgets<QAbstractButton>(window)) {
        // isVisibleTo also skips buttons inside a hidden parent, such as the row of the login
        // choice that is not shown.
        if (button->text() == "..." || button->isHidden() || !button->isVisibleTo(window)) continue;
        // Every push button must have an accelerator; other buttons, such as check boxes, are
        // checked only when their text has one.
        if (qobject_cast<QPushButton*>(button) || !QKeySequence::mnemonic(button->text()).isEmpty())
            take(button->text());
    }
    // A line edit is reached through the label whose buddy it is; a visible field without such a
    // label fails the ASSERT, which ends this check.
    for (auto* field : own_widgets<QLineEdit>(window)) {
        if (!field->isVisibleTo(window)) continue;
        const QLabel* label = nullptr;
        for (auto* l : own_widgets<QLabel>(window))
            if (l->buddy() == field) label = l;
        ASSERT_NE(label, nullptr) << "no label leads to " << field->objectName().toStdString();
        take(label->text());
    }
}

TEST_F(GuiTest, QtsOwnTextsAreGerman) {
    ASSERT_TRUE(gui::install_german_translations(*QCoreApplication::instance()));
    gui::prepare_application(*QCoreApplication::instance());
    // The installed desktop entry, which Wayland matches the window with.
    EXPECT_EQ(QGuiApplication::desktopFileName(), "halvorin-mail-connector");
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "Abbrechen");
    // The context menu of every field, the log pane's included.
    std::unique_ptr<QMenu> menu(window().log_text->createStandardContextMenu());
    QStringList texts;
    for (auto* action : menu->actions())
        if (!action->isSeparator()) texts << plain(action->text()).section(QLatin1Char('\t'), 0, 0);
    EXPECT_TRUE(texts.contains("Kopieren")) << texts.join(", ").toStdString();
    EXPECT_TRUE(texts.contains("Alles auswählen")) << texts.join(", ").toStdString();
}

TEST_F(GuiTest, AcceleratorsAreUniqueAndMoveTheFocus) {
    MailGUI& w = window();
    {
        SCOPED_TRACE("main window");
        expect_unique_accelerators(root.get());
    }
    {
        SCOPED_TRACE("main window, OAuth2 login");
        // Index 1 chooses OAuth2, which swaps the password field for the sign-in row; index 0
        // restores the password layout for the key steps below.
        w.auth_choice->setCurrentIndex(1);
        settle();
        expect_unique_accelerators(root.get());
        w.auth_choice->setCurrentIndex(0);
        settle();
    }
    QDialog* dialog = w.open_smime_settings();
    settle();
    {
        SCOPED_TRACE("S/MIME dialog");
        expect_unique_accelerators(dialog);
    }
    // Closing the dialog lets the keys below reach the main window.
    dialog->close();
    settle();

    ASSERT_TRUE(activate(root.get()));
    w.server->setFocus();
    w.server->setText("localhost");
    // A label's accelerator moves to its field; a button's clicks it; one
    // that nothing claims is not typed into the field.
    QTest::keyClick(w.server, Qt::Key_Z, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.user);
    QTest::keyClick(w.user, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.server);
    // Alt+Q is claimed by no widget; Alt+O clicks the button whose result the status line shows
    // below. Neither key may leave a letter in the field.
    QTest::keyClick(w.server, Qt::Key_Q, Qt::AltModifier);
    QTest::keyClick(w.server, Qt::Key_O, Qt::AltModifier);
    EXPECT_EQ(w.server->text(), "localhost");
    // A button's accelerator clicks it (after the short press it shows).
    EXPECT_TRUE(wait_for([&] { return w.status->text() == status("Stop angefordert"); }, std::chrono::seconds(5)));
}

TEST_F(GuiTest, EnterInTheSmimeDialogClosesItWithoutAChooser) {
    MailGUI& w = window();
    int choosers = 0;
    w.ask_file = [&](const QString&, const QString&) {
        ++choosers;
        return QString();
    };
    QDialog* dialog = w.open_smime_settings();
    settle();
    // Only close_button is the default button, and every other push button has autoDefault off, so
    // Enter in a field cannot press a file chooser button.
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        const bool is_close = button->objectName() == "close_button";
        EXPECT_EQ(button->isDefault(), is_close) << button->objectName().toStdString();
        if (!is_close) {
            EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
        }
    }
    ASSERT_TRUE(activate(dialog));
    auto* passphrase = dialog->findChild<QLineEdit*>("smime_key_passphrase");
    passphrase->setFocus();
    QTest::keyClicks(passphrase, "geheim");
    // Enter in the passphrase field presses the default close button, which closes the dialog and
    // keeps the typed passphrase.
    QTest::keyClick(passphrase, Qt::Key_Return);
    settle();
    EXPECT_EQ(choosers, 0);
    EXPECT_TRUE(root->findChildren<QDialog*>("smime_dialog").isEmpty()) << "Enter did not close the dialog";
    EXPECT_EQ(w.smime_key_passphrase->get(), "geheim");
}

TEST_F(GuiTest, FocusReturnsToTheSmimeDialogAfterItsChooser) {
    MailGUI& w = window();
    QDialog* dialog = w.open_smime_settings();
    settle();
    // The chooser is the main window's; when it closes, the main window is active.
    w.ask_file = [&](const QString&, const QString&) {
        // Activating the root window inside the chooser mimics a chooser that hands the focus back
        // to the main window.
        activate(root.get());
        return QString("/tmp/cert.pem");
    };
    dialog->findChild<QPushButton*>("smime_cert_file_button")->click();
    // After the chooser returns, the dialog itself must become active again.
    EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == dialog; }, std::chrono::seconds(5)));
    EXPECT_EQ(w.smime_cert_file->get(), "/tmp/cert.pem");
}

TEST_F(GuiTest, TabLeavesTheLogPaneAndTypingStaysOffTheLogLines) {
    MailGUI& w = window();
    ASSERT_TRUE(activate(root.get()));
    w.log_text->setFocus();
    // Tab must move the focus onward rather than insert a tab character into the pane.
    QTest::keyClick(w.log_text, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), w.log_text);
    EXPECT_FALSE(pane().contains('\t'));

    spdlog::info("erste Zeile");
    settle();
    w.log_text->setFocus();
    // The note is typed at the end of the text; the next log line must start on a fresh line, not
    // be joined to the note.
    w.log_text->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.log_text, "Notiz");
    spdlog::info("zweite Zeile");
    settle();
    const QStringList lines = pane().split('\n');
    ASSERT_GE(lines.size(), 3) << pane().toStdString();
    EXPECT_TRUE(lines[0].endsWith("| INFO | erste Zeile"));
    EXPECT_EQ(lines[1], "Notiz");
    EXPECT_TRUE(lines[2].startsWith("20")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith("| INFO | zweite Zeile"));
}

TEST_F(GuiTest, LogLinesFollowTheEndOnlyWhenTheViewIsThere) {
    MailGUI& w = window();
    // Two hundred lines make the pane scroll, so that the scroll bar has a maximum above zero.
    for (int i = 0; i < 200; ++i) spdlog::info("Zeile {}", i);
    settle();
    QScrollBar* bar = w.log_text->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // When the view is left above the end, a new line must not pull it down.
    bar->setValue(10);  // the user reads further up
    spdlog::info("neue Zeile");
    settle();
    EXPECT_EQ(bar->value(), 10);

    bar->setValue(bar->maximum());
    const int end_before = bar->maximum();
    spdlog::info("noch eine Zeile");
    settle();
    // When the view is at the end, the maximum grows with each new line and the view follows it.
    EXPECT_GT(bar->maximum(), end_before);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(GuiTest, ThePaneKeepsTheNewestLinesOnly) {
    MailGUI& w = window();
    // The lines go straight to append_log_line, not through spdlog, so no settle() is needed
    // before reading the pane.
    for (int i = 0; i < gui::kLogPaneLines + 50; ++i)
        gui::append_log_line(w.log_text, QStringLiteral("Zeile %1").arg(i), spdlog::level::info);
    const QStringList lines = pane().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), gui::kLogPaneLines);
    // The 50 oldest lines are dropped: the pane starts at "Zeile 50" and ends at line
    // kLogPaneLines + 49.
    EXPECT_EQ(lines.front(), "Zeile 50");
    EXPECT_EQ(lines.back(), QStringLiteral("Zeile %1").arg(gui::kLogPaneLines + 49));
}

TEST_F(GuiTest, ErrorsStandOutInThePaneAndTheirTraceStaysInTheFile) {
    MailGUI& w = window();
    EXPECT_TRUE(QFontInfo(w.log_text->font()).fixedPitch());
    const auto failure = std::make_exception_ptr(halvorin::ImapError("Anmeldung fehlgeschlagen: falsch"));
    // The pane gets only the message, while the log file also gets the exception type and message
    // followed by " (".
    gateway::log_error_with_trace("Verbindung gescheitert: Anmeldung fehlgeschlagen: falsch", failure);
    spdlog::warn("eine Warnung");
    spdlog::info("eine Auskunft");
    settle();
    EXPECT_FALSE(pane().contains("ImapError")) << pane().toStdString();
    EXPECT_NE(read_file_if_any(log_file()).find("ImapError: Anmeldung fehlgeschlagen: falsch ("), std::string::npos);

    // Only these two line endings carry a colour; every other line must have no foreground brush.
    const std::map<QString, QColor> want = {
        {"| ERROR | Verbindung gescheitert: Anmeldung fehlgeschlagen: falsch", QColor(0xc0, 0x00, 0x00)},
        {"| WARNING | eine Warnung", QColor(0xb3, 0x59, 0x00)},
    };
    int seen = 0;
    for (QTextBlock b = w.log_text->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty()) continue;
        // The colour is read from the first fragment of each block, so it is the colour of the
        // line's start.
        const QTextCharFormat format = b.begin().fragment().charFormat();
        bool coloured = false;
        for (const auto& [suffix, colour] : want) {
            if (!b.text().endsWith(suffix)) continue;
            ++seen;
            coloured = true;
            EXPECT_EQ(format.foreground().color(), colour) << b.text().toStdString();
        }
        if (!coloured) {
            EXPECT_EQ(format.foreground().style(), Qt::NoBrush) << b.text().toStdString();
        }
    }
    // Exactly two lines matched a colour: the error line and the warning line.
    EXPECT_EQ(seen, 2) << pane().toStdString();
}

TEST_F(GuiTest, WindowFitsTheScreenItOpensOn) {
    struct Row {
        const char* screen;
        bool designed_size;  // whether the window keeps 940 x 820 and its minimum
    };
    // Screens are looked up by name; only "desk" leaves room for the designed size of 940 by 820.
    const Row rows[] = {{"desk", true}, {"1280x800", false}, {"1024x600", false}};
    int designed_log_height = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.screen);
        QScreen* screen = nullptr;
        for (auto* s : QGuiApplication::screens())
            if (s->name() == r.screen) screen = s;
        ASSERT_NE(screen, nullptr);
        // Dropping gui and root makes window(screen) build a fresh window on each screen.
        gui.reset();
        root.reset();
        MailGUI& w = window(screen);
        const QRect area = screen->availableGeometry();
        EXPECT_TRUE(area.contains(root->frameGeometry())) << "frame outside the screen";
        EXPECT_TRUE(area.contains(root->geometry()));
        // Centred on its screen; before its first showing the window system's
        // title bar is estimated, which may move it by half of that.
        EXPECT_NEAR(root->frameGeometry().center().x(), area.center().x(), 2);
        // The allowed error is 2 pixels horizontally but 16 vertically, because the estimated
        // title bar shifts the window only in height.
        EXPECT_NEAR(root->frameGeometry().center().y(), area.center().y(), 16);
        if (r.designed_size) {
            EXPECT_EQ(root->size(), QSize(940, 820));
            EXPECT_EQ(root->minimumSize(), QSize(860, 680));
        } else {
            EXPECT_LT(root->height(), 820);
            EXPECT_LE(root->minimumHeight(), root->height());
        }
        // The status line shows in full, and only the log pane gave height up.
        auto* central = root->centralWidget();
        // The status line must end at least 8 pixels above the bottom of the central widget.
        EXPECT_LE(w.status->geometry().bottom(), central->height() - 1 - 8);
        EXPECT_GE(w.status->height(), w.status->sizeHint().height());
        auto* band_group = w.server->parentWidget();
        // The server's group must be exactly as tall as the larger of its own size hint and that
        // of the data folder's group, so it was not squeezed.
        EXPECT_EQ(band_group->height(), std::max(band_group->sizeHint().height(),
                                                 w.data_dir->parentWidget()->sizeHint().height()));
        EXPECT_EQ(w.start_btn->height(), w.start_btn->sizeHint().height());
        if (r.designed_size) {
            designed_log_height = w.log_text->height();
        } else {
            // The log pane gives up exactly the height the window lost: a window 120 pixels
            // shorter than 820 gives a log pane 120 pixels shorter. This relies on the "desk" row
            // running first.
            EXPECT_EQ(w.log_text->height(), designed_log_height - (820 - root->height()));
        }
        EXPECT_GE(w.log_text->height(), w.log_text->minimumSizeHint().height());
    }
}

}  // namespace
