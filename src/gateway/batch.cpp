/*
 * Takes each message of a poll from the server, through the worker that makes its files, into the
 * processed folder, overlapping the work on neighbouring messages. State passes between calls of
 * handle through begun_ (the message on the worker), next_ (message i + 1, already read) and
 * unmoved_ (records kept across polls), so handle must be called with i in ascending order. The
 * destructor waits for a message begun early and records it so the next poll only moves it.
 */
#include "gateway/batch.h"

#include <utility>

#include "common/errors.h"
#include "gateway/interrupts.h"
#include "gateway/log.h"
#include "gateway/message_files.h"

namespace gateway {

namespace {

Fetched fetch_message(mail_client::MailClient& client, std::uint32_t uid) {
    // A read failure is kept rather than thrown, so a failed read-ahead becomes the next message's
    // failure and is rethrown only on its turn.
    Fetched f{uid, {}, nullptr};
    try {
        f.raw = client.fetch_message(uid);
    } catch (...) {
        f.failure = std::current_exception();
    }
    return f;
}

}  // namespace

Batch::~Batch() {
    if (!begun_) return;
    try {
        worker_.finish();
        unmoved_.remember(begun_->uid, *begun_->base_file);
    } catch (...) {
        // Unwinding already: an interrupt, or a connection that is gone.
    }
    release_lines();
}

Outcome Batch::handle(std::size_t i) {
    const auto log = process_log();
    const std::uint32_t uid = uids_[i];
    // Files from an earlier poll are complete: no fetch and no worker, only the move.
    if (const auto known = unmoved_.base_files.find(uid); known != unmoved_.base_files.end())
        return move_only(uid, known->second);
    std::shared_ptr<std::string> files_done;
    try {
        // begun_ already holds this uid when begin_next_early started it during the previous
        // message's move.
        if (!begun_ || begun_->uid != uid) {
            log->info("Verarbeite Mail UID: {}", uid);
            Fetched message =
                next_ && next_->uid == uid ? *std::exchange(next_, std::nullopt) : fetch_message(client_, uid);
            if (message.failure) std::rethrow_exception(message.failure);
            begin(uid, std::move(message.raw), false);
        }
        fetch_next_meanwhile(i);
        // The server has the next fetch to work on while the files are
        // finished, rather than waiting for the move.
        send_fetch_of_first_unread(i);
        // The base name is copied out before begun_ is cleared, and files_done is set only once
        // finish returns, so a failure while making the files is not recorded as complete.
        const auto base_file = begun_->base_file;
        begun_.reset();
        worker_.finish();
        files_done = base_file;
        throw_if_interrupted();
        // Begun before the move so the worker makes the next files while the server moves this
        // message.
        begin_next_early();
        // Only now, with every file in place, does the server learn of it.
        client_.move_processed(uid, [this, i] { send_fetch_of_first_unread(i); });
        throw_if_interrupted();
        log->info("Mail erfolgreich verarbeitet: {}", *base_file);
        release_lines();
        return Outcome::Done;
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (...) {
        return failed(uid, std::current_exception(), files_done.get());
    }
}

Outcome Batch::move_only(std::uint32_t uid, const std::string& base_file) {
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
        return failed(uid, std::current_exception(), &base_file);
    }
}

Outcome Batch::failed(std::uint32_t uid, const std::exception_ptr& failure, const std::string* files_done) {
    if (interrupt_requested()) rethrow_as_interrupt(failure);
    log_error_with_trace("Fehler bei Mail " + std::to_string(uid) + ": " + halvorin::message_of(failure), failure);
    if (!client_.connected()) {
        // Only complete files are remembered; without them the message stays unseen and is made
        // anew after the reconnect.
        if (files_done) unmoved_.remember(uid, *files_done);
        return Outcome::ConnectionLost;
    }
    // Once the message is marked failed on the server, any record of complete files is dropped.
    unmoved_.base_files.erase(uid);
    client_.mark_failed(uid);
    release_lines();
    return Outcome::Failed;
}

void Batch::begin(std::uint32_t uid, std::string raw, bool early) {
    auto base_file = std::make_shared<std::string>();
    // The size is recorded before raw moves into the task, for the fit checks of later fetches.
    begun_ = Begun{uid, raw.size(), base_file};
    worker_.start([base_file, uid, early, raw = std::move(raw)]() mutable {
        if (early) process_log()->info("Verarbeite Mail UID: {}", uid);
        *base_file = make_files(uid, std::move(raw));
    });
}

void Batch::fetch_next_meanwhile(std::size_t i) noexcept {
    // At most one message is read ahead, and the last message has none.
    if (i + 1 >= uids_.size() || next_) return;
    const std::uint32_t uid = uids_[i + 1];
    try {
        if (client_.fetch_ahead(uid, begun_->size)) next_ = fetch_message(client_, uid);
    } catch (...) {
        next_ = Fetched{uid, {}, std::current_exception()};
    }
}

void Batch::begin_next_early() {
    if (!next_ || next_->failure || stop_after_current_()) return;
    hold_lines();
    Fetched message = *std::exchange(next_, std::nullopt);
    begin(message.uid, std::move(message.raw), true);
}

void Batch::send_fetch_of_first_unread(std::size_t i) noexcept {
    std::size_t first_unread = i + 1;
    std::uint64_t held = 0;
    if (begun_) {
        held += begun_->size;
        // Example: during the move of message 0, begun_ holds message 1, so first_unread is 2 and
        // held is message 1's size.
        if (begun_->uid != uids_[i]) first_unread = i + 2;
    }
    if (next_) {
        held += next_->raw.size();
        first_unread = i + 2;
    }
    if (first_unread >= uids_.size()) return;
    try {
        client_.fetch_ahead(uids_[first_unread], held);
    } catch (...) {
        // A broken connection shows in the replies read next.
    }
}

}  // namespace gateway
