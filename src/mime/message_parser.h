// The message parser: one stored message file becomes a MailData record and
// its attachment files; S/MIME-encrypted mail can be decrypted first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mime_rules {
struct Part;
class Message;
}  // namespace mime_rules

namespace processor {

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

// The body of a parsed message: the body search's part as it is, else the
// plain (else html) leaves of the walk, joined and trimmed.
std::string extract_body(const mime_rules::Message& message);

// The sender line: "Name <address>" entries joined by ", ", or the From text
// itself when it holds no mailbox.
std::string extract_from_header(const mime_rules::Message& message);

// The text of a leaf part: its decoded bytes converted from its charset
// (UTF-8 when it has none or an unknown one), U+FFFD for what does not convert.
std::string decode_part_payload(const mime_rules::Part& part);

// The text of an HTML document: text runs in source order, one per line.
std::string html_to_text(std::string_view html);

// Cleans an attachment's file name for storing; never empty ("anhang").
std::string clean_filename(std::string_view name);

// True when the message's own top-level Content-Type (its first one, within
// the first 8192 bytes) is application/pkcs7-mime or x-pkcs7-mime with an
// smime-type of enveloped-data, authEnveloped-data or none. Text elsewhere
// never counts. Never fails; an unreadable file answers false.
bool is_smime_encrypted(const std::filesystem::path& eml_path);

// Decrypts the message with the openssl command line into a new owner-only
// temporary ".eml" file and returns its path (the caller deletes it).
// Throws SmimeError; after a failure no decrypted file is left.
std::filesystem::path decrypt_smime_message(const std::filesystem::path& eml_path);

}  // namespace processor
