// The window and its worker: Start, Stop, the window's running state, the
// log pane while the worker runs, and the connection test against Dovecot.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>

#include "gui_fixture.h"
#include "gateway/gateway.h"
#include "support_dovecot.h"

using namespace gui_test;
using config::Key;

namespace {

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
            EXPECT_EQ(fresh, std::vector<std::string>{"INFO | IMAP Verbindung erfolgreich getestet"});
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(gui->status->text(), status("Fehler bei Verbindungstest"));
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, MessageKind::Error);
            EXPECT_EQ(boxes[0].title, "Verbindungstest fehlgeschlagen");
            EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(r.box_text))) << boxes[0].text.toStdString();
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0], "ERROR | IMAP Verbindungstest fehlgeschlagen: " + boxes[0].text.toStdString());
        }
    }
}

TEST_F(DovecotGuiTest, StatusLineShowsTheLoopAndFailedMessagesCanBeHandedBack) {
    use_server(Transport::ImplicitTls);
    MailGUI& w = window();
    w.start_btn->click();
    ASSERT_TRUE(wait_for([&] { return w.status->text() == status("Läuft (Push)"); })) << w.status->text().toStdString();
    const auto checked = std::find_if(statuses.begin(), statuses.end(), [&](const QString& s) {
        return s.startsWith(status("Läuft – zuletzt geprüft ").section(QStringLiteral(" | "), 0, 0));
    });
    ASSERT_NE(checked, statuses.end());
    EXPECT_TRUE(QTime::fromString(checked->section(QStringLiteral(" | "), 0, 0).right(8), QStringLiteral("HH:mm:ss"))
                    .isValid())
        << checked->toStdString();
    w.stop_btn->click();
    ASSERT_TRUE(wait_idle());

    const auto uid = server_->append("INBOX", "Subject: Fehlgeschlagen\n\nText\n", true);
    server_->set_flags("INBOX", uid, "$MailConnectorError");
    w.requeue_btn->click();
    settle();
    EXPECT_EQ(count_in_pane("| INFO | 1 fehlgeschlagene Mail(s) zur erneuten Verarbeitung freigegeben"), 1)
        << pane().toStdString();
    EXPECT_TRUE(boxes.empty());
    for (const auto& m : server_->messages("INBOX")) {
        if (m.uid != uid) continue;
        EXPECT_FALSE(m.has_flag("\\Seen"));
        EXPECT_FALSE(m.has_flag("$MailConnectorError"));
    }
    // Leaves the shared server as the other tests expect it: nothing unseen.
    server_->set_flags("INBOX", uid, "\\Seen");
}

}  // namespace
