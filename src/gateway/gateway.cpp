// The gateway: stop flag, the polling loop with the steps for each message
// and the stop-aware wait.
#include "gateway/gateway.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include "config/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "gateway/health.h"
#include "gateway/log.h"
#include "gateway/interrupts.h"
#include "gateway/message_worker.h"
#include "imap/connection.h"
#include "imap/mail_client.h"
#include "gateway/output_files.h"
#include "pdf/pdf_builder.h"
#include "mime/message_parser.h"
#include "common/files.h"
#include "common/text.h"
#include "common/platform.h"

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

[[noreturn]] void rethrow_as_interrupt(const std::exception_ptr& failure) {
    throw halvorin::InterruptedError("Programm unterbrochen", failure);
}

// The output steps of one message, in their fixed order: EML copy, PDF,
// attachment copies, meta file, then the copies into INPUT_DIR. Every file
// is complete under its final name, claimed in `files` before it is written
// and, like every file committed in `durable` before (the parser's stored
// attachments), on the disk, its folder included, when this returns.
void write_outputs(std::uint32_t uid, const std::string& subject, const std::string& base_file,
                   const std::string& raw, const message_parser::MailData& data, MessageFiles& files,
                   halvorin::DurabilityBatch& durable) {
    const auto log = process_log();
    std::vector<fs::path> generated_files;
    std::vector<std::string> attachment_names;
    std::optional<std::string> eml_name, pdf_name;
    // What came out of an encrypted message is for its owner's eyes only.
    const std::optional<unsigned> mode =
        data.decrypted ? std::optional<unsigned>(halvorin::kOwnerOnly) : std::nullopt;
    const fs::path output_dir = config::get_path(Key::OUTPUT_DIR);

    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_EML)) {
        const std::string name = base_file + ".eml";
        const fs::path target = output_dir / halvorin::utf8_to_path(name);
        files.claim(target);
        halvorin::write_file(target, raw, mode);
        generated_files.push_back(target);
        eml_name = name;
        log->info("EML gespeichert: {}", name);
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_PDF)) {
        const std::string name = base_file + ".pdf";
        files.claim(output_dir / halvorin::utf8_to_path(name));
        const std::string written =
            pdf_builder::create_pdf(data, name, halvorin::path_to_utf8(output_dir), mode);
        generated_files.push_back(halvorin::utf8_to_path(written));
        pdf_name = name;
        log->info("PDF gespeichert: {}", name);
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_ATTACHMENTS)) {
        std::size_t i = 0;
        for (const auto& stored : data.attachments) {
            throw_if_interrupted();
            const std::string name =
                halvorin::fit_file_name(base_file, std::to_string(uid).size() + 1,
                                        "_Anlage" + std::to_string(++i), attachment_extension(stored));
            halvorin::create_directories(output_dir);
            const fs::path target = output_dir / halvorin::utf8_to_path(name);
            files.claim(target);
            // The stored attachment is only ever replaced, never changed in
            // place: both folders may name one file.
            halvorin::link_or_copy_atomically(halvorin::utf8_to_path(stored), target, data.decrypted);
            generated_files.push_back(target);
            attachment_names.push_back(name);
            log->info("Anhang gespeichert: {}", name);
        }
    }
    throw_if_interrupted();
    if (config::get_bool(Key::SAVE_META)) {
        const std::string name = base_file + ".meta.json";
        const fs::path target = output_dir / halvorin::utf8_to_path(name);
        files.claim(target);
        halvorin::write_file(target, render_meta(build_meta(uid, subject, pdf_name, eml_name, attachment_names)),
                             mode);
        generated_files.push_back(target);
        log->info("Meta-Datei gespeichert: {}", name);
    }
    throw_if_interrupted();
    const auto copies = copy_to_input_if_enabled(generated_files, &files, data.decrypted);
    if (!copies.empty()) log->info("{} Datei(en) zusätzlich nach INPUT_DIR kopiert", copies.size());
    // The server lets go of the message once it is moved: its files must
    // survive a power cut from then on.
    durable.flush();
}

// How the handling of one message ended.
enum class Outcome { Done, Failed, ConnectionLost };

// A message as read from the server: its bytes, or why they could not be had.
struct Fetched {
    std::uint32_t uid = 0;
    std::string raw;
    std::exception_ptr failure;
};

Fetched fetch(mail_client::MailClient& client, std::uint32_t uid) {
    Fetched f{uid, {}, nullptr};
    try {
        f.raw = client.fetch_message(uid);
    } catch (...) {
        f.failure = std::current_exception();
    }
    return f;
}

// Everything one message becomes on the disk, from its raw bytes: the
// attachments and the output files (and the file the S/MIME decryption
// reads, for an encrypted message only). Returns the base name of the
// output files. Runs on the worker thread.
std::string make_files(std::uint32_t uid, std::string raw) {
    throw_if_interrupted();
    halvorin::RemoveOnExit temp;
    // A leading "." and a suffix of its own: no output can have this name.
    const std::string prefix = "." + std::to_string(uid) + "_", suffix = ".incoming";
    remove_leftovers(config::get_path(Key::DATA_DIR), prefix, suffix);
    auto as_file = [&] {
        temp.reset(halvorin::write_unique_file(config::get_path(Key::DATA_DIR), prefix, suffix, raw));
        return temp.path();
    };
    // The message's files reach the disk together, in one step at the end.
    halvorin::DurabilityBatch durable;
    const message_parser::MailData data = message_parser::parse_email_bytes(raw, uid, as_file);
    std::vector<fs::path> needed;
    if (!temp.path().empty()) needed.push_back(temp.path());
    for (const auto& stored : data.attachments) needed.push_back(halvorin::utf8_to_path(stored));
    MessageFiles files(std::move(needed));
    const std::string subject = data.subject.empty() ? std::string("ohne_betreff") : data.subject;
    const std::string base_file = std::to_string(uid) + "_" + subject_file_stem(halvorin::utf8_prefix(subject, 50));
    write_outputs(uid, subject, base_file, raw, data, files, durable);
    return base_file;
}

// Messages whose files are complete but whose move the connection's end
// cut off. While the folder's UIDVALIDITY stays the same, the next poll
// only moves them: their files, copies into INPUT_DIR included, are not
// made a second time.
struct Unmoved {
    std::optional<std::uint32_t> uid_validity;
    std::map<std::uint32_t, std::string> base_files;  // by UID

    // After a poll's search: what the folder no longer holds unseen, or
    // every record when the UIDs now name other messages, is forgotten.
    void keep_only(const std::vector<std::uint32_t>& unseen, std::optional<std::uint32_t> validity) {
        if (!validity || validity != uid_validity) base_files.clear();
        uid_validity = validity;
        std::erase_if(base_files, [&](const auto& entry) {
            return std::find(unseen.begin(), unseen.end(), entry.first) == unseen.end();
        });
    }
    void remember(std::uint32_t uid, const std::string& base_file) {
        if (uid_validity) base_files[uid] = base_file;
    }
};

// One poll's messages, handled in order, with the server and both cores
// busy: while the worker makes the files of one message the loop reads the
// next from the server; the fetch after that goes out with the move; and
// the next message's files are begun while the server moves this one.
// What is seen from outside stays as if one message followed the other:
// each message's log lines come after those of the one before (a message
// begun early has its lines held until then), a message is moved only once
// its files are complete, every message not begun is left unseen (a fetch
// only peeks), and a stop after the current message begins none. At most
// two messages are held, together within mail_client::kFetchAheadBytes.
class Batch {
public:
    Batch(mail_client::MailClient& client, MessageWorker& worker, const std::vector<std::uint32_t>& uids,
          Unmoved& unmoved)
        : client_(client), worker_(worker), uids_(uids), unmoved_(unmoved) {}

    // A message begun early still ends before the loop goes on: its files
    // complete or its failure known, its lines in the log.
    ~Batch() {
        if (!begun_) return;
        try {
            worker_.finish();
            unmoved_.remember(begun_->uid, *begun_->base_file);
        } catch (...) {
            // Unwinding already: an interrupt, or a connection that is gone.
        }
        release_lines();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The handling of message i; a failure is logged with its trace, the
    // message is marked failed on the server and the loop goes on. A message
    // whose connection broke stays unseen for the next poll. Only an
    // interrupt leaves it.
    Outcome handle(std::size_t i) {
        const auto log = process_log();
        const std::uint32_t uid = uids_[i];
        if (const auto known = unmoved_.base_files.find(uid); known != unmoved_.base_files.end())
            return move_only(uid, known->second);
        std::shared_ptr<std::string> files_done;
        try {
            if (!begun_ || begun_->uid != uid) {
                log->info("Verarbeite Mail UID: {}", uid);
                Fetched message =
                    next_ && next_->uid == uid ? *std::exchange(next_, std::nullopt) : fetch(client_, uid);
                if (message.failure) std::rethrow_exception(message.failure);
                begin(uid, std::move(message.raw), false);
            }
            fetch_next_meanwhile(i);
            const auto base_file = begun_->base_file;
            begun_.reset();
            worker_.finish();
            files_done = base_file;
            throw_if_interrupted();
            begin_next_early();
            // Only now, with every file in place, does the server learn of it.
            client_.move_processed(uid, [this, i] { send_fetch_after_move(i); });
            throw_if_interrupted();
            log->info("Mail erfolgreich verarbeitet: {}", *base_file);
            release_lines();
            return Outcome::Done;
        } catch (const halvorin::InterruptedError&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            if (interrupt_requested()) rethrow_as_interrupt(failure);
            log_error_with_trace("Fehler bei Mail " + std::to_string(uid) + ": " + halvorin::message_of(failure),
                                 failure);
            if (!client_.connected()) {
                if (files_done) unmoved_.remember(uid, *files_done);
                return Outcome::ConnectionLost;
            }
            client_.mark_failed(uid);
            release_lines();
            return Outcome::Failed;
        }
    }

private:
    // A message whose files an earlier poll made: it is only moved now.
    Outcome move_only(std::uint32_t uid, const std::string& base_file) {
        const auto log = process_log();
        log->info("Verarbeite Mail UID: {}", uid);
        try {
            client_.move_processed(uid);
            throw_if_interrupted();
            log->info("Mail erfolgreich verarbeitet: {}", base_file);
            unmoved_.base_files.erase(uid);
            return Outcome::Done;
        } catch (const halvorin::InterruptedError&) {
            throw;
        } catch (...) {
            const auto failure = std::current_exception();
            if (interrupt_requested()) rethrow_as_interrupt(failure);
            log_error_with_trace("Fehler bei Mail " + std::to_string(uid) + ": " + halvorin::message_of(failure),
                                 failure);
            if (!client_.connected()) return Outcome::ConnectionLost;
            unmoved_.base_files.erase(uid);
            client_.mark_failed(uid);
            return Outcome::Failed;
        }
    }

    struct Begun {
        std::uint32_t uid;
        std::uint64_t size;
        std::shared_ptr<std::string> base_file;
    };

    // Starts making the files of `uid` on the worker; it lets go of the
    // message when they are done, so a large one is never held twice. A
    // message begun early says so itself, in its held lines.
    void begin(std::uint32_t uid, std::string raw, bool early) {
        auto base_file = std::make_shared<std::string>();
        begun_ = Begun{uid, raw.size(), base_file};
        worker_.start([base_file, uid, early, raw = std::move(raw)]() mutable {
            if (early) process_log()->info("Verarbeite Mail UID: {}", uid);
            *base_file = make_files(uid, std::move(raw));
        });
    }

    // Reads message i + 1 while message i is worked on, when both fit
    // together. Never throws: a failure is the next message's.
    void fetch_next_meanwhile(std::size_t i) noexcept {
        if (i + 1 >= uids_.size() || next_) return;
        const std::uint32_t uid = uids_[i + 1];
        try {
            if (client_.fetch_ahead(uid, begun_->size)) next_ = fetch(client_, uid);
        } catch (...) {
            next_ = Fetched{uid, {}, std::current_exception()};
        }
    }

    // Begins the next message, when it is here, while the server moves this
    // one; its lines wait until this one has ended.
    void begin_next_early() {
        if (!next_ || next_->failure || (g_stop_between_messages && !keep_running)) return;
        hold_lines();
        Fetched message = *std::exchange(next_, std::nullopt);
        begin(message.uid, std::move(message.raw), true);
    }

    // Sent with the move of message i: the fetch of the first message not yet
    // read, when it fits next to the one already held.
    void send_fetch_after_move(std::size_t i) noexcept {
        const std::size_t held = begun_ ? begun_->size : next_ ? next_->raw.size() : 0;
        const std::size_t first_unread = i + (begun_ || next_ ? 2 : 1);
        if (first_unread >= uids_.size()) return;
        try {
            client_.fetch_ahead(uids_[first_unread], held);
        } catch (...) {
            // A broken connection shows in the move's own replies.
        }
    }

    mail_client::MailClient& client_;
    MessageWorker& worker_;
    const std::vector<std::uint32_t>& uids_;
    std::optional<Fetched> next_;   // message i + 1, read while i was handled
    std::optional<Begun> begun_;    // the message whose files the worker makes
    Unmoved& unmoved_;
};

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
        Batch batch(client_, worker_, uids, unmoved_);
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
