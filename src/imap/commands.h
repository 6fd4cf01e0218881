// The mailbox commands the gateway uses, each one tagged command on an open,
// logged-in Connection. Folder names are UTF-8 here and modified UTF-7 on the
// wire. Failures are halvorin::ImapError whose text names the command and
// ends with the server's own words ("UID COPY fehlgeschlagen: [TRYCREATE] ...");
// a cancel gives halvorin::InterruptedError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/connection.h"

namespace imap {

// What SELECT reported about the folder's flags (RFC 3501 7.1, 7.2.6).
struct SelectInfo {
    std::vector<std::string> flags;            // FLAGS
    std::vector<std::string> permanent_flags;  // PERMANENTFLAGS code; may hold "\\*"
    bool permanent_flags_known = false;
    std::optional<std::uint32_t> uid_validity;  // UIDVALIDITY code (RFC 3501 2.3.1.1)
    // True when `keyword` can be stored permanently in the folder.
    bool keeps_keyword(std::string_view keyword) const;
};

// A folder name as a command argument: modified UTF-7, quoted or a literal.
// A name with control characters throws ImapError naming `label`.
Arg folder_arg(std::string_view label, const std::string& folder);

// RFC 3501 6.3.8 LIST "" "*": every folder's UTF-8 name in server order.
std::vector<std::string> list(Connection& connection);
// RFC 3501 6.3.1 SELECT (read-write) / 6.3.2 EXAMINE (read-only).
SelectInfo select(Connection& connection, const std::string& folder);
void examine(Connection& connection, const std::string& folder);
// UID SEARCH UNSEEN: UIDs in the server's order, each once.
std::vector<std::uint32_t> uid_search_unseen(Connection& connection);
// UID SEARCH with raw criteria, e.g. "KEYWORD $Foo": UIDs in the server's
// order, each once.
std::vector<std::uint32_t> uid_search(Connection& connection, const std::string& criteria);
// UID FETCH uid BODY.PEEK[]: the raw message bytes; a reply without BODY[]
// for that UID is an ImapError. Changes no flag on the server.
std::string uid_fetch_body(Connection& connection, std::uint32_t uid);
// The same fetch sent now and read later with take_fetch_body(): the
// transfer runs while the caller works. Returns the command's ticket.
std::string send_fetch_body(Connection& connection, std::uint32_t uid);
// The raw bytes of a fetch sent with send_fetch_body(); a refusal or a reply
// without that UID throws ImapError as uid_fetch_body() does.
std::string take_fetch_body(Connection& connection, const std::string& ticket, std::uint32_t uid);
// UID FETCH set RFC822.SIZE: the size in bytes of each of `uids` the server
// reported (a UID that is gone is missing from the map).
std::map<std::uint32_t, std::uint64_t> uid_fetch_sizes(Connection& connection,
                                                       const std::vector<std::uint32_t>& uids);
void uid_copy(Connection& connection, std::uint32_t uid, const std::string& folder);
// UID STORE uid +FLAGS (flags), e.g. flags = "\\Deleted".
void uid_store_add_flags(Connection& connection, std::uint32_t uid, const std::string& flags);
void expunge(Connection& connection);
// RFC 4315 UID EXPUNGE: removes only that message; needs UIDPLUS.
void uid_expunge(Connection& connection, std::uint32_t uid);

}  // namespace imap
