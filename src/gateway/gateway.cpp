// The gateway: stop flag, the polling loop with the steps for each message
// and the stop-aware wait.
#include "gateway/gateway.h"

#include <gio/gio.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <memory>

#include "common/errors.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "config/config.h"
#include "gateway/batch.h"
#include "gateway/health.h"
#include "gateway/interrupts.h"
#include "gateway/log.h"
#include "gateway/output_files.h"
#include "imap/mail_client.h"

namespace gateway {

namespace fs = std::filesystem;
using config::Key;

std::atomic<bool> keep_running{true};

void stop_processing() { keep_running = false; }

namespace {
std::atomic<bool> g_stop_between_messages{false};
}  // namespace

void stop_after_current_message() {
    g_stop_between_messages = true;
    keep_running = false;
}

void initialize() {
    keep_running = true;
    setup_logging();
}

namespace {

// Waits exactly `steps` seconds (none when below one), as wait_with_stop_check.
void wait_seconds_or_wake(std::int64_t steps) {
    GCancellable* const cancel = interrupt_cancellable();
    WakeDetector wake;
    for (std::int64_t i = 0; i < steps; ++i) {
        if (!keep_running || g_cancellable_is_cancelled(cancel)) return;
        if (wake.woke()) throw WokeFromSleep{};
        // One second, cut short only by a keyboard interrupt.
        GPollFD fd{};
        if (g_cancellable_make_pollfd(cancel, &fd)) {
            g_poll(&fd, 1, 1000);
            g_cancellable_release_fd(cancel);
        } else {
            g_usleep(G_USEC_PER_SEC);
        }
    }
    if (wake.woke()) throw WokeFromSleep{};
}

}  // namespace

void wait_with_stop_check(std::int64_t seconds) { wait_seconds_or_wake(std::max<std::int64_t>(seconds, 1)); }

namespace {

void close_run(mail_client::MailClient& client) {
    client.close();
    process_log()->info("Mail Gateway gestoppt");
}

std::time_t now() { return std::time(nullptr); }

// One run of the loop on an open client: polls, handles, waits (in IDLE when
// the server offers it), and opens the connection anew when it is lost.
class Run {
public:
    Run(mail_client::MailClient& client, bool once) : client_(client), once_(once) {}

    // Until `keep_running` is false (or after one poll with `once`); true when
    // every poll and every message succeeded.
    bool go() {
        while (keep_running) {
            throw_if_interrupted();
            try {
                if (!client_.connected()) {
                    if (now() < next_attempt_) {
                        if (once_) return false;
                        wait_seconds_or_wake(next_attempt_ - now());
                        continue;
                    }
                    if (!restore_connection()) {
                        if (once_) return false;
                        continue;
                    }
                }
                poll();
                if (once_) break;
                if (client_.connected() && keep_running) wait_for_next_poll();
            } catch (const WokeFromSleep&) {
                // After a sleep the connection is likely dead: a new one at once.
                client_.disconnect();
                failures_ = 0;
                next_attempt_ = 0;
            }
        }
        return all_ok_;
    }

private:
    // One poll: select, search, and every message found. A failed select or
    // search is logged; the caller waits and polls again.
    void poll() {
        const auto log = process_log();
        log->info("Prüfe neue Mails...");
        std::vector<std::uint32_t> uids;
        try {
            uids = client_.fetch_unseen();
            unmoved_.keep_only(uids, client_.uid_validity());
            std::vector<std::uint32_t> to_fetch;
            for (const auto uid : uids)
                if (!unmoved_.base_files.contains(uid)) to_fetch.push_back(uid);
            client_.plan_batch(to_fetch);
        } catch (...) {
            const auto failure = std::current_exception();
            if (interrupt_requested()) rethrow_as_interrupt(failure);
            all_ok_ = false;
            if (client_.connected()) log->error("IMAP Fehler: {}", halvorin::message_of(failure));
            else lost();
            return;
        }
        failures_ = 0;
        // A plain stop takes effect after the whole batch; only a stop after
        // the current message ends it between two messages.
        Batch batch(client_, worker_, uids, unmoved_, [] { return g_stop_between_messages && !keep_running; });
        for (std::size_t i = 0; i < uids.size(); ++i) {
            if (g_stop_between_messages && !keep_running) break;
            const Outcome outcome = batch.handle(i);
            if (outcome != Outcome::Done) all_ok_ = false;
            if (outcome == Outcome::ConnectionLost) {
                // The rest stay unseen and come with the next poll.
                lost();
                return;
            }
        }
        report_status({push_ ? LoopState::Push : LoopState::Polling, now()});
    }

    // The first attempt after a lost connection comes at once, later ones
    // after a growing pause.
    void lost() { schedule_retry(false); }

    void schedule_retry(bool login_refused) {
        ++failures_;
        next_attempt_ = now() + retry_delay(failures_, std::max<std::int64_t>(config::get_int(Key::POLL_INTERVAL), 1),
                                            login_refused);
    }

    // Tries a new connection; false (after logging the outage once) when it fails.
    bool restore_connection() {
        std::string text;
        bool refused = false;
        try {
            client_.reconnect();
        } catch (const halvorin::InterruptedError&) {
            throw;
        } catch (const halvorin::SignInRequiredError& e) {
            // Logged where it was found; until the user signs in again, each
            // attempt ends here without asking the authorization server.
            if (interrupt_requested()) throw halvorin::InterruptedError("Programm unterbrochen");
            all_ok_ = false;
            if (failures_ == 0) ++failures_;
            schedule_retry(false);
            outage_ = Outage::SignInRequired;
            report_status({LoopState::SignInRequired, next_attempt_});
            return false;
        } catch (const mail_client::LoginRefusedError& e) {
            text = e.what();
            refused = true;
        } catch (const std::exception& e) {
            text = e.what();
        }
        if (text.empty()) {
            if (outage_ != Outage::None) process_log()->info("Verbindung wiederhergestellt");
            outage_ = Outage::None;
            return true;
        }
        if (interrupt_requested()) throw halvorin::InterruptedError("Programm unterbrochen");
        all_ok_ = false;
        if (failures_ == 0) ++failures_;  // the connection broke before any poll noticed
        schedule_retry(refused);
        const Outage kind = refused ? Outage::LoginRefused : Outage::Connection;
        if (outage_ != kind) {
            if (refused)
                process_log()->error(
                    "Anmeldung am IMAP-Server abgelehnt, nächster Versuch frühestens in 15 Minuten: {}", text);
            else
                process_log()->error("Verbindung zum IMAP-Server unterbrochen: {}", text);
        }
        outage_ = kind;
        report_status({LoopState::Disconnected, next_attempt_});
        return false;
    }

    // The wait between polls: in IDLE when the server offers it, else the
    // poll interval in one-second steps.
    void wait_for_next_poll() {
        const std::int64_t interval = std::max<std::int64_t>(config::get_int(Key::POLL_INTERVAL), 1);
        if (!idle_refused_ && client_.can_idle()) {
            // Many servers end IDLE after 10 minutes or less; and the poll
            // interval stays the longest time between two polls.
            constexpr std::int64_t kIdleRenew = 9 * 60;
            const auto seconds = static_cast<unsigned>(std::min(interval, kIdleRenew));
            WakeDetector wake;
            try {
                client_.idle(seconds, [this, &wake] {
                    // Asked first once the server has accepted IDLE.
                    if (!push_) {
                        push_ = true;
                        process_log()->info("Push aktiv: neue Mails werden sofort verarbeitet (IDLE)");
                        report_status({LoopState::Push, now()});
                    }
                    if (wake.woke()) throw WokeFromSleep{};
                    return !keep_running.load();
                });
                return;
            } catch (const halvorin::InterruptedError&) {
                throw;
            } catch (const halvorin::ImapError& e) {
                if (interrupt_requested()) throw halvorin::InterruptedError("Programm unterbrochen");
                if (!client_.connected()) return lost();
                idle_refused_ = true;
                push_ = false;
                process_log()->warn("IDLE abgelehnt, Abruf alle {} Sekunden: {}", interval, e.what());
                report_status({LoopState::Polling, now()});
            }
        }
        wait_seconds_or_wake(interval);
    }

    enum class Outage { None, Connection, LoginRefused, SignInRequired };

    mail_client::MailClient& client_;
    MessageWorker worker_;
    Unmoved unmoved_;
    const bool once_;
    bool all_ok_ = true;
    bool push_ = false;
    bool idle_refused_ = false;
    int failures_ = 0;
    std::time_t next_attempt_ = 0;
    Outage outage_ = Outage::None;
};

bool run_loop(bool once) {
    ensure_directories();
    // Two gateways on one data folder would handle every message twice.
    const fs::path data_dir = config::get_path(Key::DATA_DIR);
    halvorin::platform::ExclusiveFileLock instance(data_dir / "mail_gateway.lock");
    if (!instance.locked()) {
        const std::string who = instance.holder().empty() ? "" : " (Prozess " + instance.holder() + ")";
        throw halvorin::Error("Ein anderes Mail Gateway" + who + " arbeitet bereits mit dem Datenordner " +
                              halvorin::path_to_utf8(data_dir) + "; es darf nur eines laufen.");
    }
    std::unique_ptr<mail_client::MailClient> client;
    try {
        client = std::make_unique<mail_client::MailClient>(interrupt_cancellable());
    } catch (...) {
        if (interrupt_requested()) rethrow_as_interrupt(std::current_exception());
        throw;
    }
    g_stop_between_messages = false;
    const auto log = process_log();
    log->info("Mail Gateway gestartet");
    log->info("Polling-Intervall: {} Sekunden", config::get_int(Key::POLL_INTERVAL));
    // An interrupt up to here leaves without the clean-up.
    throw_if_interrupted();
    bool ok = false;
    try {
        Run run(*client, once);
        ok = run.go();
        throw_if_interrupted();
    } catch (...) {
        close_run(*client);
        throw;
    }
    close_run(*client);
    return ok;
}

}  // namespace

void process_loop() { run_loop(false); }
bool process_loop_once() { return run_loop(true); }

std::size_t requeue_failed() {
    mail_client::MailClient client(interrupt_cancellable());
    std::size_t n = 0;
    try {
        n = client.requeue_failed();
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    process_log()->info("{} fehlgeschlagene Mail(s) zur erneuten Verarbeitung freigegeben", n);
    return n;
}

}  // namespace gateway
