// MailClient: the one IMAP session of a run of the gateway loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace imap { class Connection; enum class IdleEnd; }

namespace mail_client {

// The keyword that marks a message whose handling failed, so that it is not
// tried on every poll and the user sees it in any mail program.
inline constexpr const char* kFailedKeyword = "$MailConnectorError";

// The most bytes of the messages in hand and the one fetched ahead together.
inline constexpr std::uint64_t kFetchAheadBytes = 32u << 20;

// The server refused the login (a NO to LOGIN or AUTHENTICATE); the account
// may lock after repeated attempts.
class LoginRefusedError : public halvorin::ImapError {
public:
    using halvorin::ImapError::ImapError;
    const char* kind() const noexcept override { return "LoginRefusedError"; }
};

class MailClient {
public:
    // Applies the connection rules (logging the connect lines), logs in and
    // resolves the processed folder. Reads the connection settings from
    // Config now. A cancelled `cancellable` ends any blocking step at once.
    // Throws halvorin::ImapError (STARTTLS failures rewrapped).
    // A refused login throws LoginRefusedError.
    explicit MailClient(GCancellable* cancellable = nullptr);
    ~MailClient();
    MailClient(const MailClient&) = delete;
    MailClient& operator=(const MailClient&) = delete;

    // False once the connection broke; reconnect() opens a new one.
    bool connected() const;
    // Opens a new connection by the same rules and logs in again, quietly
    // (no connect lines); the processed folder stays as it was fixed.
    // Throws like the construction; the old connection is dropped first.
    void reconnect();
    // Drops the connection without a word to the server (it may be gone).
    void disconnect();

    // Selects IMAP_FOLDER and returns the UIDs of its unseen messages.
    std::vector<std::uint32_t> fetch_unseen();
    // The folder's UIDVALIDITY as the last fetch_unseen() found it: while it
    // stays the same, a UID names the same message. Nothing when the
    // server did not say.
    std::optional<std::uint32_t> uid_validity() const { return uid_validity_; }
    // Makes `uids` (a poll's messages, in the order they will be fetched)
    // the batch that fetch_ahead() may send fetches for: the server reports
    // their sizes, so that the bytes held or on their way stay bounded. A
    // batch of one asks nothing; a refused question only means nothing is
    // fetched ahead. Throws when the connection breaks.
    void plan_batch(const std::vector<std::uint32_t>& uids);
    // Sends the fetch of `uid` (of the planned batch) now, so that its reply
    // comes while the caller works, when its size is known and it fits next
    // to the `held` bytes the caller still holds within kFetchAheadBytes.
    // True when that fetch is on its way (also from an earlier call); its
    // reply is read before any later command's, and a refusal of it is
    // thrown by the fetch_message() of its own message.
    bool fetch_ahead(std::uint32_t uid, std::uint64_t held);
    // The complete raw message (UID FETCH BODY.PEEK[]): the message stays
    // unseen until move_processed() or mark_failed(). Takes the reply of a
    // fetch sent ahead for it, else fetches now.
    std::string fetch_message(std::uint32_t uid);
    // First folder whose full-Unicode-lower-cased name contains the target.
    std::optional<std::string> find_folder(std::string_view target_name);
    // Marks the handled message \Seen and moves it to processed_folder (one
    // round trip with MOVE, RFC 6851; else STORE and COPY sent together,
    // then \Deleted and EXPUNGE). Without a processed folder it logs the
    // warning and only marks it seen. Throws ImapError "Fehler beim
    // Verschieben: ..." when a step fails. `once_sent` runs when the last
    // commands are on their way, before their replies are read: a fetch sent
    // there overlaps the server's work on the move.
    void move_processed(std::uint32_t uid, const std::function<void()>& once_sent = {});
    // Marks a message whose handling failed: \Seen and kFailedKeyword (when
    // the folder keeps keywords; else \Seen alone). False when the server
    // could not be told; never throws but for an interrupt.
    bool mark_failed(std::uint32_t uid);
    // Clears \Seen and kFailedKeyword from every flagged message of
    // IMAP_FOLDER and returns how many there were.
    std::size_t requeue_failed();
    // True when the server offers IDLE (RFC 2177).
    bool can_idle() const;
    // Waits in IDLE on the selected folder (see imap::Connection::idle).
    imap::IdleEnd idle(unsigned seconds, const std::function<bool()>& stop);
    // Logs out; never throws.
    void close();

    std::unique_ptr<imap::Connection> server;
    std::string processed_folder;

private:
    // Forgets the batch and the fetch sent ahead (with their connection).
    void forget_batch();
    // Reads and drops the reply of a fetch sent ahead that is not wanted.
    void drop_ahead();

    GCancellable* cancellable_;
    bool keeps_keyword_ = false;
    std::optional<std::uint32_t> uid_validity_;
    std::vector<std::uint32_t> batch_;
    std::map<std::uint32_t, std::uint64_t> sizes_;
    struct Ahead {
        std::uint32_t uid;
        std::string ticket;
    };
    std::optional<Ahead> ahead_;
};

// The window's connection test: connect by the same rules (without log
// lines or the two-switch warning), log in, select IMAP_FOLDER, log out.
// Throws halvorin::ImapError with the underlying message.
void test_connection();

}  // namespace mail_client
