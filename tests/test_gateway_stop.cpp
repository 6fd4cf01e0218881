// Starting and stopping the gateway loop against a real Dovecot: a stop
// while waiting in IDLE, during a batch and before the first poll, and
// failures while starting.
#include "gateway_loop_fixture.h"
#include "gateway/interrupts.h"

using namespace gateway_test;

namespace {

TEST_F(GatewayLoop, StopDuringIdleEndsTheRunWithinASecond) {
    config::set(Key::POLL_INTERVAL, std::int64_t{3600});
    const std::string push = "INFO | Push aktiv: neue Mails werden sofort verarbeitet (IDLE)";
    LogCapture capture;
    auto loop = std::async(std::launch::async, [] { gateway::process_loop(); });
    // Waits up to 300 × 100 ms = 30 s for IDLE. The stop is sent even if IDLE never showed up, and
    // the tail check below then fails.
    for (int i = 0; i < 300; ++i) {
        const auto l = capture.lines();
        if (std::find(l.begin(), l.end(), push) != l.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    gateway::stop_processing();
    // 1.5 s leaves half a second of slack over the one second the test name promises.
    const bool ended = loop.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the loop did not leave IDLE within a second";
    // If the loop hangs, cancelling its cancellable ends it, so get() cannot block the suite.
    if (!ended && loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        g_cancellable_cancel(gateway::interrupt_cancellable());
    loop.get();
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 3u);
    // The last four lines must be exactly these, so no error and no second poll came after the
    // stop.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"INFO | Polling-Intervall: 3600 Sekunden", "INFO | Prüfe neue Mails...",
                                        push, "INFO | Mail Gateway gestoppt"}));
}

TEST_F(GatewayLoop, StopDuringABatchStillHandlesEveryMessageOfThePoll) {
    config::set(Key::POLL_INTERVAL, std::int64_t{3600});
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 3; ++i) uids.push_back(server.append("INBOX", kPlainNoSubject));
    LogCapture capture;
    // The stop arrives while the first message is in hand, however fast the
    // batch runs.
    auto trigger = std::make_shared<LogTrigger>("Verarbeite Mail UID: " + std::to_string(uids[0]),
                                                [] { gateway::stop_processing(); });
    gateway::process_log()->sinks().push_back(trigger);
    // The predicate never ends the run; only the stop does.
    run_loop_until(capture, [](const std::vector<std::string>&) { return false; });
    // Removes the trigger so it cannot fire in later tests. The cast matches the element type that
    // sinks() holds, so erase can compare the pointers.
    std::erase(gateway::process_log()->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(trigger));
    EXPECT_TRUE(server.messages("INBOX").empty());
    EXPECT_EQ(server.messages("Verarbeitet").size(), 3u);
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    // The third message is the last one handled and a single poll line appears, so the stop let
    // the batch finish but prevented the next poll.
    EXPECT_EQ(lines[lines.size() - 2], "INFO | Mail erfolgreich verarbeitet: " + std::to_string(uids[2]) + "_ohne_betreff");
    EXPECT_EQ(lines.back(), "INFO | Mail Gateway gestoppt");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO | Prüfe neue Mails..."), 1);
}

TEST_F(GatewayLoop, StopBeforeTheFirstPollEndsWithoutPolling) {
    // The flag is cleared before the loop starts. It logs its interval (the fixture's 1 s) and
    // stops without checking for mail.
    gateway::keep_running = false;
    LogCapture capture;
    gateway::process_loop();
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"INFO | Polling-Intervall: 1 Sekunden", "INFO | Mail Gateway gestoppt"}));
}

TEST_F(GatewayLoop, StartFailuresGoToTheCaller) {
    LogCapture capture;
    // An empty output folder fails with FileError before anything is logged.
    config::set(Key::OUTPUT_DIR, std::string());
    EXPECT_THROW(gateway::process_loop(), halvorin::FileError);
    EXPECT_TRUE(capture.lines().empty());

    config::set(Key::OUTPUT_DIR, out().string());
    // A wrong password fails with ImapError, which reaches the caller. No "gestoppt" line is
    // logged, so a failed start is not reported as a normal stop.
    config::set(Key::IMAP_PASSWORD, std::string("falsch"));
    EXPECT_THROW(gateway::process_loop(), halvorin::ImapError);
    const auto lines = capture.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "INFO | Mail Gateway gestoppt"), lines.end());
}

}  // namespace
