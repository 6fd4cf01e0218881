// The window and its worker: Start, Stop, the window's running state, the
// log pane while the worker runs, and the connection test against Dovecot.
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>

#include "gui_fixture.h"
#include "gateway/gateway.h"
#include "support_dovecot.h"
#include "support_scripted_peer.h"
#include "gateway/log.h"

using namespace gui_test;
using config::Key;

namespace {

// A log sink that runs `action` once, on the logging thread, at the first
// line that contains `marker`.

// --- the worker ---

TEST_F(GuiTest, UnreachableServerEndsTheWorkerAndTheNextStartWorks) {
    point_at_closed_port();
    MailGUI& w = window();
    w.start_btn->click();
    // The click sets the window's running flag at once, before the worker has reached the server.
    EXPECT_TRUE(w.running);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
    // The first status recorded is the running one, even though the run ends with "Gestoppt", so
    // the window showed it as running before the failure came back.
    EXPECT_EQ(statuses.front(), status("Läuft"));
    // Exactly one configuration line per Start shows the settings were taken over once for this
    // run.
    EXPECT_EQ(count_in_pane("| INFO | Konfiguration übernommen. Polling: 60 Sekunden"), 1);
    // The failure is written to the pane once, not once per layer it passes through.
    EXPECT_EQ(count_in_pane("| ERROR | Unerwarteter Fehler im Hintergrundprozess: "), 1) << pane().toStdString();
    // The pane line without the trace; the box says it too.
    EXPECT_FALSE(pane().contains("ImapError")) << pane().toStdString();
    // One box per failed run; the second run below must add exactly one more.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::Error);
    EXPECT_EQ(boxes[0].title, "Verarbeitung gestoppt");
    EXPECT_TRUE(boxes[0].text.startsWith("Die Verarbeitung wurde wegen eines Fehlers beendet:\nVerbindung zu 127.0.0.1:"))
        << boxes[0].text.toStdString();

    // A second Start after the worker has ended by itself is accepted. The pane keeps the first
    // run's lines, which is why the error count rises to 2 rather than staying at 1.
    w.start_btn->click();
    EXPECT_TRUE(w.running);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count_in_pane("| ERROR | Unerwarteter Fehler im Hintergrundprozess: "), 2);
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(GuiTest, StartIsRefusedUntilTheWorkerHasEnded) {
    // The worker waits for a greeting that never comes until the server goes.
    SilentServer silent;
    MailGUI& w = window();
    point_at(silent.port());
    // The second click comes while the worker is blocked waiting for the greeting, so it is
    // refused with "Läuft bereits".
    w.start_btn->click();
    w.start_btn->click();
    // Stop only asks the worker to end. The worker is still blocked in its read, so the Start that
    // follows is refused too.
    w.stop_btn->click();
    w.start_btn->click();
    settle();
    // Still running after the Stop, because the stop request cannot end a read that has not
    // returned.
    EXPECT_TRUE(w.running);
    silent.close();
    ASSERT_TRUE(wait_idle());
    // Every status except "Läuft" is kept, and "Läuft" only when it comes first. For example,
    // Läuft, Läuft bereits, Läuft, Stop angefordert becomes Läuft, Läuft bereits, Stop
    // angefordert.
    std::vector<QString> from_ui;
    for (const auto& s : statuses)
        if (s != status("Läuft") || from_ui.empty()) from_ui.push_back(s);
    const std::vector<QString> want = {status("Läuft"), status("Läuft bereits"), status("Stop angefordert"),
                                       status("Läuft bereits"), status("Gestoppt")};
    EXPECT_EQ(from_ui, want);
    // Only one configuration line, so none of the refused Starts began a run of its own.
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 1);

    // Once the worker has ended, a Start is accepted again; the second configuration line proves
    // it.
    point_at_closed_port();
    w.start_btn->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 2);
}

// With no worker, Stop still clears the shared gateway::keep_running flag and sets the status, but
// leaves the window's running flag false.
TEST_F(GuiTest, StopWithoutWorkerOnlyReports) {
    MailGUI& w = window();
    w.stop_btn->click();
    settle();
    EXPECT_EQ(w.status->text(), status("Stop angefordert"));
    EXPECT_FALSE(gateway::keep_running);
    EXPECT_FALSE(w.running);
}

TEST_F(GuiTest, ConnectionTestRunsOffTheUiThread) {
    // A server that takes the connection but never greets: the test hangs
    // until the listener goes away, and the window must not hang with it.
    SilentServer silent;
    MailGUI& w = window();
    point_at(silent.port());
    // An old status is planted, so the next check proves the test replaced it when it began.
    w.status_text->set(status("Verbindung OK"));  // an old result
    w.test_btn->click();
    settle();
    // While the test is pending, its button is disabled and the wait cursor is pushed; both must
    // be undone when the test ends.
    EXPECT_TRUE(w.is_testing());
    EXPECT_FALSE(w.test_btn->isEnabled());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(w.status->text(), status("Teste Verbindung…"));
    // The window goes on meanwhile: another action runs at once.
    w.stop_btn->click();
    settle();
    EXPECT_EQ(w.status->text(), status("Stop angefordert"));
    EXPECT_TRUE(boxes.empty());

    // Closing the listener ends the pending test with a failure.
    silent.close();
    ASSERT_TRUE(wait_for([&] { return !w.is_testing(); }));
    settle();
    EXPECT_TRUE(w.test_btn->isEnabled());
    // No override cursor is left, so the wait cursor was removed as often as it was set.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(w.status->text(), status("Fehler bei Verbindungstest"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Verbindungstest fehlgeschlagen");
    // The log line is the fixed prefix plus the box's text, so the log and the box carry the same
    // message.
    EXPECT_TRUE(captured("ERROR | IMAP Verbindungstest fehlgeschlagen: " + boxes[0].text.toStdString()));
}

TEST_F(GuiTest, ServerTextInABoxIsShownAsTypedNotAsMarkup) {
    const std::string server_text = "<b>fett</b><img src=x>";
    // The peer greets and then answers the client's command with NO, followed by text that looks
    // like HTML.
    ScriptedPeer peer({"S: * OK [CAPABILITY IMAP4rev1] ready", "C*", "S: a1 NO " + server_text});
    MailGUI& w = window();
    // A real box is wanted here, so the poller below can find it as the active modal widget.
    w.show_message = standard_message;
    point_at(peer.port());
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    bool closed = false;
    // With interval 0 the timer fires on every pass of any event loop, including the box's own
    // modal loop.
    QTimer poller;
    // Runs inside the box's own event loop.
    QObject::connect(&poller, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        text = box->text();
        format = box->textFormat();
        // Closing the box ends its modal loop, so the click on the test button can return.
        box->done(QMessageBox::Ok);
        closed = true;
    });
    poller.start(0);
    w.test_btn->click();
    ASSERT_TRUE(wait_for([&] { return closed; })) << "no box";
    poller.stop();
    // Plain text means the tags are shown as typed. With automatic detection, the leading "<b>"
    // could be taken as rich text.
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(text.endsWith(QString::fromStdString(": " + server_text))) << text.toStdString();
    // The failure log line carries the same text as the box, tags included.
    EXPECT_TRUE(captured("ERROR | IMAP Verbindungstest fehlgeschlagen: " + text.toStdString()));
}

TEST_F(GuiTest, TheCloseQuestionOffersThreeAnswers) {
    SilentServer silent;  // keeps the worker waiting
    MailGUI& w = window();
    point_at(silent.port());
    w.start_btn->click();
    settle();
    ASSERT_TRUE(w.running);

    QString title, text, default_button;
    QStringList buttons;
    // Answers "Abbrechen".
    answer_message_box([&] { root->close(); }, [&](QMessageBox& box) {
        title = box.windowTitle();
        text = box.text();
        // The ampersand marks a keyboard shortcut in the button label and is removed before
        // comparing.
        for (auto* b : box.buttons()) buttons << QString(b->text()).remove('&');
        if (box.defaultButton()) default_button = QString(box.defaultButton()->text()).remove('&');
        // Only the reject-role button, "Abbrechen", is clicked, so the close is cancelled.
        for (auto* b : box.buttons())
            if (box.buttonRole(b) == QMessageBox::RejectRole) b->click();
    });
    EXPECT_EQ(title, "Verarbeitung läuft");
    EXPECT_EQ(text, "Die Verarbeitung läuft noch. Jetzt beenden?");
    // Sorted, because the order of the buttons in the box is left to the platform's style.
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Abbrechen", "Nach der aktuellen Mail beenden", "Sofort beenden"}));
    EXPECT_EQ(default_button, "Nach der aktuellen Mail beenden");
    // After "Abbrechen", the window stays open, the worker keeps running and its keep_running flag
    // is untouched.
    EXPECT_TRUE(root->isVisible());
    EXPECT_TRUE(w.running);
    EXPECT_TRUE(gateway::keep_running);

    // The stop request alone cannot end the blocked read. Closing the server does, and only then
    // can wait_idle succeed.
    w.stop();
    silent.close();
    ASSERT_TRUE(wait_idle());
}

// One Dovecot server is shared by every test of this suite. It is created before the first test
// and deleted after the last.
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
    // Null outside the suite's lifetime.
    static inline DovecotServer* server_ = nullptr;
};

TEST_F(DovecotGuiTest, ClearingThePaneWhileTheWorkerRuns) {
    use_server(Transport::ImplicitTls);
    MailGUI& w = window();
    // A one-second poll makes the worker keep logging, so a fresh line appears soon after the pane
    // is cleared.
    w.poll->setText("1");
    w.start_btn->click();
    ASSERT_TRUE(wait_for([&] { return count_in_pane("Prüfe neue Mails") >= 1; })) << pane().toStdString();
    // While the first run is active, a second Start is refused.
    w.start_btn->click();
    settle();
    EXPECT_EQ(w.status->text(), status("Läuft bereits"));

    // Clearing empties the pane at once, without waiting for the worker.
    w.clear_btn->click();
    EXPECT_EQ(pane(), "");
    ASSERT_TRUE(wait_for([&] { return !pane().isEmpty(); }));
    // The next line of the worker starts the pane afresh.
    EXPECT_TRUE(pane().startsWith(QString::fromUtf8("20"))) << pane().toStdString();
    // The configuration line from the start of the run does not come back, so the pane holds only
    // lines logged after the clear.
    EXPECT_EQ(count_in_pane("Konfiguration übernommen"), 0);

    w.stop_btn->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(w.status->text(), status("Gestoppt"));
    // Clearing the pane while the worker runs causes no error in the run.
    EXPECT_EQ(count_in_pane("ERROR"), 0) << pane().toStdString();
}

TEST_F(DovecotGuiTest, ConnectionTestReportsEachOutcome) {
    struct Row {
        const char* name;
        std::function<void(MailGUI&)> change;
        bool ok;
        const char* box_text;  // part of the box's text on failure
    };
    // Each row changes one field of a freshly built window. Turning on STARTTLS on top of implicit
    // TLS must still succeed.
    const Row rows[] = {
        {"implicit TLS", [](MailGUI&) {}, true, ""},
        {"both TLS switches", [](MailGUI& w) { w.use_starttls->set(true); }, true, ""},
        {"wrong password", [](MailGUI& w) { w.password->setText("falsch"); }, false, "Authentication failed"},
        {"port x", [](MailGUI& w) { w.port->setText("x"); }, false, "Port muss eine Zahl sein."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a new window, so one row's change cannot leak into the next.
        use_server(Transport::ImplicitTls);
        boxes.clear();
        // The capture is shared across rows, so only the lines logged after this point belong to
        // this row.
        const auto lines_before = capture->lines().size();
        r.change(*gui);
        gui->test_btn->click();
        // The button is enabled again only when the test has finished, which marks the row's end.
        ASSERT_TRUE(wait_for([&] { return gui->test_btn->isEnabled(); }));
        settle();
        const auto lines = capture->lines();
        // The cast turns the size into a signed count for the iterator offset.
        const std::vector<std::string> fresh(lines.begin() + static_cast<long>(lines_before), lines.end());
        if (r.ok) {
            EXPECT_EQ(gui->status->text(), status("Verbindung OK"));
            // Success logs exactly one INFO line and shows no box.
            EXPECT_EQ(fresh, std::vector<std::string>{"INFO | IMAP Verbindung erfolgreich getestet"});
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(gui->status->text(), status("Fehler bei Verbindungstest"));
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, MessageKind::Error);
            EXPECT_EQ(boxes[0].title, "Verbindungstest fehlgeschlagen");
            EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(r.box_text))) << boxes[0].text.toStdString();
            // Failure logs exactly one ERROR line, whose text after the prefix is the box's text.
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0], "ERROR | IMAP Verbindungstest fehlgeschlagen: " + boxes[0].text.toStdString());
        }
    }
}

TEST_F(DovecotGuiTest, StatusLineShowsTheLoopAndFailedMessagesCanBeHandedBack) {
    use_server(Transport::ImplicitTls);
    MailGUI& w = window();
    w.start_btn->click();
    // The push status appears once the worker waits for the server, after at least one check has
    // been made.
    ASSERT_TRUE(wait_for([&] { return w.status->text() == status("Läuft (Push)"); })) << w.status->text().toStdString();
    // The prefix is the part of the formatted status before the first " | ". The recorded status
    // that begins with it is the "last checked" status.
    const auto checked = std::find_if(statuses.begin(), statuses.end(), [&](const QString& s) {
        return s.startsWith(status("Läuft – zuletzt geprüft ").section(QStringLiteral(" | "), 0, 0));
    });
    ASSERT_NE(checked, statuses.end());
    // The last eight characters of that prefix must parse as a time, such as "14:03:07".
    EXPECT_TRUE(QTime::fromString(checked->section(QStringLiteral(" | "), 0, 0).right(8), QStringLiteral("HH:mm:ss"))
                    .isValid())
        << checked->toStdString();
    w.stop_btn->click();
    ASSERT_TRUE(wait_idle());

    // A folder of its own, so the shared server's inbox stays as it was.
    server_->create_folder("Eingang2");
    // The returned UID is used to flag this one message.
    const auto uid = server_->append("Eingang2", "Subject: Fehlgeschlagen\n\nText\n", true);
    // This keyword marks the message as failed, which the requeue button is meant to undo.
    server_->set_flags("Eingang2", uid, "$MailConnectorError");
    w.imap_folder->setText("Eingang2");
    // Requeue works on the folder named in the window's field, so the field is set first.
    w.requeue_btn->click();
    settle();
    EXPECT_EQ(count_in_pane("| INFO | 1 fehlgeschlagene Mail(s) zur erneuten Verarbeitung freigegeben"), 1)
        << pane().toStdString();
    EXPECT_TRUE(boxes.empty());
    const auto folder = server_->messages("Eingang2");
    ASSERT_EQ(folder.size(), 1u);
    // Both the seen flag and the failure keyword are gone, so the message counts as unseen again.
    EXPECT_FALSE(folder[0].has_flag("\\Seen"));
    EXPECT_FALSE(folder[0].has_flag("$MailConnectorError"));
}

TEST_F(DovecotGuiTest, ClosingWhileTheWorkerRunsAsksFirst) {
    struct Row {
        const char* name;
        gui::CloseChoice answer;
        // A row tells whether the window must vanish at once and whether the worker was told to
        // stop.
        bool closes_at_once, worker_stopped;
    };
    const Row rows[] = {
        {"cancel", gui::CloseChoice::Cancel, false, false},
        {"now", gui::CloseChoice::Now, true, false},
        {"after the current message", gui::CloseChoice::AfterCurrentMessage, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        use_server(Transport::ImplicitTls);
        int asked = 0;
        // The question is replaced by a stub that gives the row's answer and counts how often it
        // is asked.
        gui->ask_close = [&]() {
            ++asked;
            return r.answer;
        };
        // Idle, the window closes without a question.
        root->close();
        EXPECT_EQ(asked, 0);
        EXPECT_FALSE(root->isVisible());
        root->show();

        gui->start_btn->click();
        ASSERT_TRUE(wait_for([&] { return count_in_pane("Prüfe neue Mails") >= 1; })) << pane().toStdString();
        // The close comes after the first check was logged, so the worker is surely running.
        root->close();
        settle();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(root->isVisible(), !r.closes_at_once);
        // Only "after the current message" clears keep_running. "Now" hides the window and leaves
        // the worker going.
        EXPECT_EQ(gateway::keep_running.load(), !r.worker_stopped);
        if (r.worker_stopped) {
            // The window goes once the worker has finished.
            ASSERT_TRUE(wait_idle());
            settle();
            EXPECT_FALSE(root->isVisible());
            // The deferred close does not ask a second time.
            EXPECT_EQ(asked, 1);
        } else {
            // For "cancel" and "now", the worker is still running and is stopped here, so the next
            // row starts idle.
            EXPECT_TRUE(gui->running);
            gui->stop();
            ASSERT_TRUE(wait_idle());
        }
        EXPECT_EQ(count_in_pane("ERROR"), 0) << pane().toStdString();
    }
}

TEST_F(DovecotGuiTest, StopAfterTheCurrentMessageLeavesTheRestUnseen) {
    server_->create_folder("Fertig");
    // Three unseen messages are added, so stopping after the first must leave two behind.
    for (int i = 0; i < 3; ++i)
        server_->append("INBOX", "Subject: Nummer " + std::to_string(i) + "\n\nText\n");
    use_server(Transport::ImplicitTls);
    gui->processed_folder->setText("Fertig");
    // Asked while the first message is in hand, on the worker's own thread.
    auto trigger = std::make_shared<LogTrigger>("Verarbeite Mail UID", [] { gateway::stop_after_current_message(); });
    gateway::process_log()->sinks().push_back(trigger);
    gui->start_btn->click();
    const bool ended = wait_idle();
    auto& sinks = gateway::process_log()->sinks();
    // The trigger is removed before any ASSERT, so a failure cannot leave it in the shared sink
    // list for later tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), trigger), sinks.end());
    ASSERT_TRUE(ended);
    // Only one message was started, and it was moved to the processed folder.
    EXPECT_EQ(count_in_pane("Verarbeite Mail UID"), 1) << pane().toStdString();
    EXPECT_EQ(server_->messages("Fertig").size(), 1u);
    const auto left = server_->messages("INBOX");
    ASSERT_EQ(left.size(), 2u);
    // The two messages left in the inbox are not marked seen, so a later run still picks them up.
    for (const auto& m : left) EXPECT_FALSE(m.has_flag("\\Seen")) << m.uid;
}

}  // namespace
