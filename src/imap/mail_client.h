// MailClient: the one IMAP session of a run of the gateway loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap { class Connection; }

namespace mail_client {

class MailClient {
public:
    // Applies the connection rules (logging the connect lines), logs in and
    // resolves the processed folder. Reads the connection settings from
    // Config now. A cancelled `cancellable` ends any blocking step at once.
    // Throws halvorin::ImapError (STARTTLS failures rewrapped).
    explicit MailClient(GCancellable* cancellable = nullptr);
    ~MailClient();
    MailClient(const MailClient&) = delete;
    MailClient& operator=(const MailClient&) = delete;

    // Selects IMAP_FOLDER and returns the UIDs of its unseen messages.
    std::vector<std::uint32_t> fetch_unseen();
    // The complete raw message (UID FETCH BODY[], which marks it seen).
    std::string fetch_message(std::uint32_t uid);
    // First folder whose full-Unicode-lower-cased name contains the target.
    std::optional<std::string> find_folder(std::string_view target_name);
    // Moves the message to processed_folder; logs and swallows failures.
    void move_processed(std::uint32_t uid);
    // Logs out; never throws.
    void close();

    std::unique_ptr<imap::Connection> server;
    std::string processed_folder;
};

// The window's connection test: connect by the same rules (without log
// lines or the two-switch warning), log in, select IMAP_FOLDER, log out.
// Throws halvorin::ImapError with the underlying message.
void test_connection();

}  // namespace mail_client
