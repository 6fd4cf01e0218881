// The message parser: one stored message file becomes a MailData record and
// its attachment files; S/MIME-encrypted mail is decrypted first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace message_parser {

struct MailData {
    std::string subject;                   // never empty ("ohne_betreff")
    std::string from;                      // sender line, may be empty
    std::string body;                      // plain text, lines split by "\n"
    std::vector<std::string> attachments;  // full paths of the stored files (UTF-8)
    bool decrypted = false;                // came out of an S/MIME-encrypted message
};

// Parses the message file at eml_path (decrypting it first when DECRYPT_SMIME
// is on and it looks encrypted) and stores its named attachments in
// DOWNLOAD_DIR (owner-only when the message was decrypted). A file larger
// than the largest message taken (2 GiB) is refused unread. Throws a
// halvorin::Error on failure.
MailData parse_email(const std::filesystem::path& eml_path,
                     std::optional<std::uint32_t> uid = std::nullopt);

// The same for a message in memory, exactly as received: only a message
// that is to be decrypted is written to a file first, by `as_file`, which
// returns its path (the caller removes it). A message larger than the
// largest taken is refused.
MailData parse_email_bytes(std::string_view raw, std::optional<std::uint32_t> uid,
                           const std::function<std::filesystem::path()>& as_file);

// The text of an HTML document: text runs in source order, one per line.
std::string html_to_text(std::string_view html);

// Cleans an attachment's file name for storing; never empty ("anhang").
std::string attachment_file_name(std::string_view name);

}  // namespace message_parser
