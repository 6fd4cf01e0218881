// The loop keeps going unattended against a real Dovecot: a server restart
// in the middle of a run, push by IDLE, failed messages marked on the server
// and handed back by a requeue.
#include "gateway_loop_fixture.h"

#include <ctime>
#include <mutex>

#include "gateway/health.h"
#include "support_files.h"
#include "imap/mail_client.h"
#include "gateway/interrupts.h"

using namespace gateway_test;

namespace {

// The tests treat this exact line as the sign that the loop has finished its first poll and is now
// waiting in IDLE.
const std::string kPush = "INFO | Push aktiv: neue Mails werden sofort verarbeitet (IDLE)";

// Matches whole lines only, not substrings, so a line with extra text after it does not count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts lines by prefix, for messages whose tail varies, such as a UID or an error cause.
// Example: two lines starting "ERROR | " give 2.
std::ptrdiff_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Waits (at most `limit`) until the captured lines hold `line`.
bool wait_for_line(LogCapture& capture, const std::string& line, std::chrono::milliseconds limit) {
    // The deadline is fixed once before the loop. The presence check runs before each 50 ms sleep,
    // so a line that is already captured returns true at once, even with a zero limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has(capture.lines(), line)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The predicate restarts the server only after the first message is handled and IDLE is active,
// then appends a second message while the loop is reconnecting. The test checks that this whole
// outage yields one error, one recovery and one handling per UID.
TEST_F(GatewayLoop, ServerRestartIsOneOutageAndNoMessageIsHandledTwice) {
    const auto before = server.append("INBOX", "Subject: Vorher\n\nText\n");
    LogCapture capture;
    std::uint32_t after = 0;
    run_loop_until(capture, [&](const std::vector<std::string>& lines) {
        // "after == 0" keeps the restart to a single pass. IMAP UIDs are never 0, so after the
        // append the guard stays closed.
        if (after == 0 && has(lines, "INFO | Mail erfolgreich verarbeitet: " + std::to_string(before) + "_Vorher") &&
            has(lines, kPush)) {
            server.stop_server();
            // The server stays down for two seconds, and the second message is appended only after
            // the restart, so it can only be seen over the new connection.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            server.start_server_again();
            after = server.append("INBOX", "Subject: Nachher\n\nText\n");
        }
        // The run ends once the message appended after the restart has been handled.
        return after != 0 && has(lines, "INFO | Mail erfolgreich verarbeitet: " + std::to_string(after) + "_Nachher");
    });
    const auto lines = first_lines(capture.lines());
    ASSERT_NE(after, 0u);
    // Exactly one ERROR line in total: the outage is reported once, not once for each retry while
    // the server was down.
    EXPECT_EQ(count_starting(lines, "ERROR | "), 1) << testing::PrintToString(lines);
    // The cause depends on how far the server got in shutting down when the
    // loop tried again (refused connect or a handshake cut off): any one.
    EXPECT_EQ(count_starting(lines, "ERROR | Verbindung zum IMAP-Server unterbrochen: "), 1);
    EXPECT_EQ(count_starting(lines, "INFO | Verbindung wiederhergestellt"), 1);
    // One handling line per UID proves that reconnecting did not fetch the first message again.
    EXPECT_EQ(count_starting(lines, "INFO | Verarbeite Mail UID: " + std::to_string(before)), 1);
    EXPECT_EQ(count_starting(lines, "INFO | Verarbeite Mail UID: " + std::to_string(after)), 1);
    // Both messages end up moved, and none is left behind in INBOX.
    EXPECT_TRUE(server.messages("INBOX").empty());
    EXPECT_EQ(server.messages("Verarbeitet").size(), 2u);
}

// The server's password is changed under a running loop. The test expects one refusal, no further
// attempt in the run, and a Disconnected status whose time lies about 15 minutes ahead.
TEST_F(GatewayLoop, RefusedLoginDuringARunIsNotRetriedForAQuarterHour) {
    std::mutex mutex;
    std::vector<gateway::LoopStatus> reported;
    // The listener records every reported status. A mutex guards the vector because the test reads
    // it after the run, while the listener may be called from the loop's thread.
    gateway::set_status_listener([&](const gateway::LoopStatus& s) {
        std::lock_guard lock(mutex);
        reported.push_back(s);
    });
    const std::string refused = "ERROR | Anmeldung am IMAP-Server abgelehnt, nächster Versuch frühestens in 15 Minuten: ";
    LogCapture capture;
    bool changed = false;
    run_loop_until(capture, [&](const std::vector<std::string>& lines) {
        if (!changed && has(lines, kPush)) {
            // The password changed on the server while the gateway runs.
            server.stop_server();
            // Rewrites the server's user file with a different password, so the gateway's
            // configured password no longer logs in after the restart.
            write_file(server.folder() / "users", server.user() + ":{PLAIN}anders::::::\n");
            server.start_server_again();
            changed = true;
        }
        // The run ends at the first refusal line.
        return count_starting(lines, refused) > 0;
    });
    // The listener captures locals by reference, so it is cleared before they go out of scope.
    gateway::set_status_listener({});
    const auto lines = first_lines(capture.lines());
    EXPECT_EQ(count_starting(lines, refused), 1) << testing::PrintToString(lines);
    // The refusal sits directly before the closing line, so nothing else was logged after it in
    // this run.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(refused)) << lines[lines.size() - 2];
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back().state, gateway::LoopState::Disconnected);
    // "at" is a time_t for the next attempt. 15 minutes is 900 s, and requiring at least 890
    // leaves 10 s for the time between the report and this check.
    EXPECT_GE(reported.back().at - std::time(nullptr), 890);
}

TEST_F(GatewayLoop, MessageArrivingDuringIdleIsHandledAtOnce) {
    // With an hour between polls, handling within 5 s can only come from the IDLE push, not from a
    // poll.
    config::set(Key::POLL_INTERVAL, std::int64_t{3600});
    LogCapture capture;
    // The loop runs on its own thread so the test can append and watch the log meanwhile.
    auto loop = std::async(std::launch::async, [] { gateway::process_loop(); });
    const bool idling = wait_for_line(capture, kPush, std::chrono::seconds(20));
    std::uint32_t uid = 0;
    // If IDLE never started, nothing is appended, and "handled" stays false because of the
    // short-circuit on the next line.
    if (idling) uid = server.append("INBOX", "Subject: Sofort\n\nText\n");
    const bool handled = idling && wait_for_line(capture, "INFO | Mail erfolgreich verarbeitet: " +
                                                              std::to_string(uid) + "_Sofort",
                                                 std::chrono::seconds(5));
    // If the stop does not end the loop within 20 s, cancelling the loop's cancellable breaks it
    // out of blocking I/O. get() then returns, and it rethrows anything the loop threw.
    gateway::stop_processing();
    if (loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        g_cancellable_cancel(gateway::interrupt_cancellable());
    loop.get();
    EXPECT_TRUE(idling);
    EXPECT_TRUE(handled) << testing::PrintToString(capture.lines());
    EXPECT_EQ(server.messages("Verarbeitet").size(), 1u);
}

TEST_F(GatewayLoop, FailedMessageIsMarkedNotRetriedAndComesBackAfterARequeue) {
    server.create_folder("Archiv");
    const auto failing = server.append("INBOX", message_with_attachments("Kaputt"));
    // A read message that must keep its \Seen flag and stay untouched in INBOX throughout.
    const auto read = server.append("INBOX", "Subject: Gelesen\n\nText\n", true);
    const auto elsewhere = server.append("Archiv", "Subject: Fremd\n\nText\n", true);
    // A marked message in a folder the loop does not watch; the requeue must leave its mark alone.
    server.set_flags("Archiv", elsewhere, "$MailConnectorError");
    // Folders where the parser must store the attachments make it fail.
    std::vector<fs::path> blockers;
    // The names use "<uid>_" as a prefix, the same naming the download folder uses for a message's
    // attachments.
    for (const char* name : {"_report_1.pdf", "_report_2.pdf", "_noext_2", "_noext_3"})
        blockers.push_back(app.path() / "download" / (std::to_string(failing) + name));
    for (const auto& b : blockers) fs::create_directories(b);
    const std::string handling = "INFO | Verarbeite Mail UID: " + std::to_string(failing);

    LogCapture capture;
    // false reports that this run had a failing message. The failure leaves the message in INBOX,
    // marked \Seen and with the error flag.
    EXPECT_FALSE(gateway::process_loop_once());
    auto inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    EXPECT_TRUE(inbox[0].has_flag("$MailConnectorError"));

    // Not fetched again by the next poll.
    EXPECT_TRUE(gateway::process_loop_once());
    const auto after_second = capture.lines();
    EXPECT_EQ(std::count(after_second.begin(), after_second.end(), handling), 1);

    // With the blocking folders gone, the retry can store the attachments. The count of 1 shows
    // the requeue touched only the INBOX message, not the one in Archiv.
    for (const auto& b : blockers) fs::remove_all(b);
    EXPECT_EQ(gateway::requeue_failed(), 1u);
    EXPECT_TRUE(has(capture.lines(), "INFO | 1 fehlgeschlagene Mail(s) zur erneuten Verarbeitung freigegeben"));
    EXPECT_TRUE(gateway::process_loop_once());
    EXPECT_TRUE(has(capture.lines(), "INFO | Mail erfolgreich verarbeitet: " + std::to_string(failing) + "_Kaputt"));

    // Only the failed message moved, read and without the mark.
    inbox = server.messages("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].uid, read);
    EXPECT_TRUE(inbox[0].has_flag("\\Seen"));
    // The retried message is moved \Seen, and its error mark has been removed.
    const auto moved = server.messages("Verarbeitet");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].has_flag("\\Seen"));
    EXPECT_FALSE(moved[0].has_flag("$MailConnectorError"));
    // The message in Archiv still has both flags, so the requeue stayed within the watched folder.
    const auto archive = server.messages("Archiv");
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_TRUE(archive[0].has_flag("\\Seen"));
    EXPECT_TRUE(archive[0].has_flag("$MailConnectorError"));
}

}  // namespace
