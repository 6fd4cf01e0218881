// One poll's messages on their way from the server to the disk and into
// the processed folder, and what the loop remembers between polls of
// messages whose move a dropped connection cut off.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/message_worker.h"
#include "imap/mail_client.h"

namespace gateway {

// How the handling of one message ended.
enum class Outcome { Done, Failed, ConnectionLost };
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

// A message as read from the server: its bytes, or why they could not be had.
struct Fetched {
    std::uint32_t uid = 0;
    std::string raw;
    std::exception_ptr failure;
};

// One poll's messages, handled in order, with the server and both cores
// busy: while the worker makes the files of one message the loop reads the
// next from the server; the fetch after that goes out as soon as that one
// is read, so the server has work while the files are finished; and the
// next message's files are begun while the server moves this one.
// What is seen from outside stays as if one message followed the other:
// each message's log lines come after those of the one before (a message
// begun early has its lines held until then), a message is moved only once
// its files are complete, every message not begun is left unseen (a fetch
// only peeks), and a stop after the current message begins none. At most
// three messages are held, together within mail_client::kFetchAheadBytes.
class Batch {
public:
    // `stop_after_current` tells whether a stop after the current message
    // was asked for: no message is begun early then.
    Batch(mail_client::MailClient& client, MessageWorker& worker, const std::vector<std::uint32_t>& uids,
          Unmoved& unmoved, std::function<bool()> stop_after_current)
        : client_(client), worker_(worker), uids_(uids), unmoved_(unmoved),
          stop_after_current_(std::move(stop_after_current)) {}

    // A message begun early still ends before the loop goes on: its files
    // complete or its failure known, its lines in the log.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The handling of message i; a failure is logged with its trace, the
    // message is marked failed on the server and the loop goes on. A message
    // whose connection broke stays unseen for the next poll. Only an
    // interrupt leaves it.
    Outcome handle(std::size_t i);

private:
    // A message whose files an earlier poll made: it is only moved now.
    Outcome move_only(std::uint32_t uid, const std::string& base_file);
    // Logs the failure of message `uid` with its trace and marks the message
    // failed on the server; when the connection is gone instead, a message
    // whose files were complete (`files_done`, their base name) is kept to
    // be moved after the reconnect. An interrupt is thrown on.
    Outcome failed(std::uint32_t uid, const std::exception_ptr& failure, const std::string* files_done);

    struct Begun {
        std::uint32_t uid;
        std::uint64_t size;
        std::shared_ptr<std::string> base_file;
    };

    // Starts making the files of `uid` on the worker; it lets go of the
    // message when they are done, so a large one is never held twice. A
    // message begun early says so itself, in its held lines.
    void begin(std::uint32_t uid, std::string raw, bool early);

    // Reads message i + 1 while message i is worked on, when both fit
    // together. Never throws: a failure is the next message's.
    void fetch_next_meanwhile(std::size_t i) noexcept;

    // Begins the next message, when it is here, while the server moves this
    // one; its lines wait until this one has ended.
    void begin_next_early();

    // While message i is handled: the fetch of the first message not yet
    // read, when it fits next to those already held. Sent once the message
    // after i is read, and again with the move in case it did not fit then.
    void send_fetch_of_first_unread(std::size_t i) noexcept;

    mail_client::MailClient& client_;
    MessageWorker& worker_;
    const std::vector<std::uint32_t>& uids_;
    std::optional<Fetched> next_;   // message i + 1, read while i was handled
    std::optional<Begun> begun_;    // the message whose files the worker makes
    Unmoved& unmoved_;
    std::function<bool()> stop_after_current_;
};

}  // namespace gateway
