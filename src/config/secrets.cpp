#include "config/secrets.h"

#include <array>
#include <filesystem>

#include "config/config.h"
#include "common/errors.h"
#include "common/platform.h"
#include "common/files.h"
#include "common/text.h"

namespace config {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kNewKeyBytes = 32;
constexpr std::size_t kMinKeyBytes = 16;

constexpr std::array<signed char, 256> make_decode_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();

// Every byte of data XOR the key byte at the same position, the key repeated;
// data unchanged for an empty key.
std::string xor_transform(std::string_view data, std::string_view key) {
    std::string out(data);
    if (key.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                                   static_cast<unsigned char>(key[i % key.size()]));
    return out;
}

// The key file's text, read and decoded; every failure becomes the one
// German error of key handling. Texts never include key material.
std::string read_key_file(const std::filesystem::path& file) {
    const std::string raw = halvorin::read_file(file);
    // A NUL byte is valid UTF-8 but never part of a key file's text.
    if (!halvorin::is_valid_utf8(raw) || raw.find('\0') != std::string::npos)
        throw halvorin::ConfigError("Config-Key-Datei ist kein gültiges UTF-8: " +
                                    halvorin::path_to_utf8(file));
    std::string key;
    try {
        key = base64_decode(halvorin::trim_unicode(raw));
    } catch (const halvorin::ConfigError& e) {
        throw halvorin::ConfigError(std::string("Config-Key ist kein gültiges Base64 (") + e.what() + ")");
    }
    if (key.size() < kMinKeyBytes) throw halvorin::ConfigError("Ungültiger Config-Key");
    return key;
}

}  // namespace

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad_pos = 0;  // characters of the current group seen so far
    int pads = 0;      // "=" seen since the last alphabet character
    unsigned left = 0;
    for (const char ch : text) {
        if (ch == '=') {
            // Padding ends the data once it completes a group of at least two
            // characters; a stray "=" elsewhere is skipped like any other
            // character outside the alphabet.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = kDecode[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        pads = 0;
        const auto u = static_cast<unsigned>(v);
        switch (quad_pos) {
        case 0: left = u; quad_pos = 1; break;
        case 1: out += static_cast<char>((left << 2) | (u >> 4)); left = u & 0x0f; quad_pos = 2; break;
        case 2: out += static_cast<char>((left << 4) | (u >> 2)); left = u & 0x03; quad_pos = 3; break;
        default: out += static_cast<char>((left << 6) | u); quad_pos = 0; break;
        }
    }
    if (quad_pos == 1)
        throw halvorin::ConfigError("letzte Gruppe hat nur ein Zeichen");
    if (quad_pos != 0)
        throw halvorin::ConfigError("letzte Gruppe ohne Auffüllung mit \"=\"");
    return out;
}

std::string ensure_config_key() {
    const std::filesystem::path& file = key_file();
    try {
        std::error_code ec;
        // symlink_status: a dangling link counts as something that exists, so
        // the exclusive creation below is never pointed elsewhere.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
            const std::string key = halvorin::platform::secure_random_bytes(kNewKeyBytes);
            halvorin::platform::create_owner_only_file(file, halvorin::base64_encode(key));
        }
        return read_key_file(file);
    } catch (const std::exception& e) {
        throw halvorin::ConfigError(
            std::string("Konfigurationsverschlüsselung konnte nicht initialisiert werden: ") + e.what(),
            std::current_exception());
    }
}

std::string encrypt_value(std::string_view value) {
    if (value.empty()) return {};
    const std::string key = ensure_config_key();
    return std::string(CONFIG_ENCRYPTION_PREFIX) + halvorin::base64_encode(xor_transform(value, key));
}

nlohmann::json decrypt_value(const nlohmann::json& value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || !text.starts_with(CONFIG_ENCRYPTION_PREFIX)) return value;
    // The key comes first: a missing key file is created even when the rest
    // of the value turns out to be broken.
    const std::string key = ensure_config_key();
    std::string bytes;
    try {
        bytes = base64_decode(std::string_view(text).substr(CONFIG_ENCRYPTION_PREFIX.size()));
    } catch (const halvorin::ConfigError& e) {
        throw ScrambledValueError(std::string("verschlüsselter Wert ist kein gültiges Base64 (") +
                                  e.what() + ")");
    }
    return halvorin::make_valid_utf8(xor_transform(bytes, key));
}

}  // namespace config
