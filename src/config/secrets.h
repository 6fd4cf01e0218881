// Stored secrets: the key file beside the program, the XOR scrambling of
// secrets in config.json ("ENC:" and Base64) and the Base64 they use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace config {

inline constexpr std::string_view CONFIG_ENCRYPTION_PREFIX = "ENC:";

// The raw key bytes from the key file, creating the file (owner-only, 32
// random bytes in Base64) when there is none. Throws ConfigError.
std::string ensure_config_key();

// "ENC:" and the Base64 of the value scrambled with the key; "" for "".
// Throws ConfigError when the key cannot be had.
std::string encrypt_value(std::string_view value);

// The plain text of a scrambled value (invalid UTF-8 repaired); any other
// value unchanged. Throws ScrambledValueError when the text after "ENC:" is
// not Base64, ConfigError when the key cannot be had.
nlohmann::json decrypt_value(const nlohmann::json& value);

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
