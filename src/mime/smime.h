// S/MIME: telling an encrypted message from its first bytes, and decrypting
// it with the openssl command line into a temporary file for the parser.
#pragma once

#include <filesystem>
#include <string_view>

namespace smime {

// True when the message's own top-level Content-Type (its first one, within
// the first 8192 bytes) is application/pkcs7-mime or x-pkcs7-mime with an
// smime-type of enveloped-data, authEnveloped-data or none. Text elsewhere
// never counts. Never fails; an unreadable file answers false.
bool is_smime_encrypted(const std::filesystem::path& eml_path);
// The same for a message in memory.
bool is_smime_encrypted_message(std::string_view message);

// Decrypts the message with the openssl command line into a new owner-only
// temporary ".eml" file and returns its path (the caller deletes it).
// Throws SmimeError; after a failure no decrypted file is left.
std::filesystem::path decrypt_smime_message(const std::filesystem::path& eml_path);

}  // namespace smime
