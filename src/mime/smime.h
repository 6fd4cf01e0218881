// S/MIME: telling an encrypted message from its first bytes, and decrypting
// it with the openssl command line into a temporary file for the parser.
#pragma once

#include <filesystem>

namespace smime {

// True when the first 8192 bytes of the file name an S/MIME-encrypted
// message. Never fails; an unreadable file answers false.
bool is_smime_encrypted(const std::filesystem::path& eml_path);

// Decrypts the message with the openssl command line into a new owner-only
// temporary ".eml" file and returns its path (the caller deletes it).
// Throws SmimeError; after a failure no decrypted file is left.
std::filesystem::path decrypt_smime_message(const std::filesystem::path& eml_path);

}  // namespace smime
