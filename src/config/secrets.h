// Base64 as the key file and scrambled secrets use it. The scrambling itself
// (_ensure_config_key, _xor_transform, encrypt_value, decrypt_value) is
// declared in config.h and lives in secret_scrambling.cpp.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"

namespace config {

// Standard alphabet, "=" padding, one line.
std::string base64_encode(std::string_view bytes);

// Lenient decoding: characters outside the alphabet are skipped, input after a
// complete padding is ignored. A last group cut short without its padding
// throws ConfigError whose text says why (never the input itself).
std::string base64_decode(std::string_view text);

// decrypt_value's failure for a scrambled value whose text is not Base64 (as
// opposed to a key-file failure, which is a plain ConfigError).
class ScrambledValueError : public halvorin::ConfigError {
public:
    using halvorin::ConfigError::ConfigError;
};

}  // namespace config
