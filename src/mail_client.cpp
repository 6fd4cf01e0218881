// PROVISIONAL stub: the IMAP session follows.
#include "mail_client.h"

#include "errors.h"

namespace imap { class Connection {}; }

namespace mail_client {
// Construction always throws ImapError, as does test_connection; the other members return empty
// results or do nothing.
MailClient::MailClient(GCancellable*) { throw halvorin::ImapError("nicht implementiert"); }
MailClient::~MailClient() = default;
std::vector<std::uint32_t> MailClient::fetch_unseen() { return {}; }
std::string MailClient::fetch_message(std::uint32_t) { throw halvorin::ImapError("nicht implementiert"); }
std::optional<std::string> MailClient::find_folder(std::string_view) { return std::nullopt; }
void MailClient::move_processed(std::uint32_t) {}
void MailClient::close() {}
void test_connection() { throw halvorin::ImapError("nicht implementiert"); }
}  // namespace mail_client
