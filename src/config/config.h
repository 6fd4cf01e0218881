// The settings store: the process-wide record Config with its settings,
// the application folder, config.json, and the scrambling of stored secrets.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace config {

// The settings, in CONFIG_KEYS order (the order of config.json's members).
enum class Key {
    IMAP_SERVER, IMAP_PORT, IMAP_USER, IMAP_PASSWORD, IMAP_USE_SSL, IMAP_STARTTLS,
    IMAP_FOLDER, PROCESSED_FOLDER, POLL_INTERVAL, DECRYPT_SMIME, SMIME_CERT_FILE,
    SMIME_KEY_FILE, SMIME_KEY_PASSPHRASE, DATA_DIR, DOWNLOAD_DIR, OUTPUT_DIR, INPUT_DIR,
    SAVE_EML, SAVE_PDF, SAVE_META, SAVE_ATTACHMENTS, COPY_OUTPUT_TO_INPUT_DIR, SAVE_PASSWORD,
    IMAP_AUTH, OAUTH_PROVIDER, OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET, OAUTH_TENANT, OAUTH_AUTH_URL,
    OAUTH_TOKEN_URL, OAUTH_SCOPE, OAUTH_REFRESH_TOKEN,
};
inline constexpr std::size_t KEY_COUNT = 32;

extern const std::array<std::string_view, KEY_COUNT> CONFIG_KEYS;
extern const std::array<Key, 6> PATH_KEYS;
// The settings written only scrambled, and only with SAVE_PASSWORD on.
extern const std::array<Key, 4> SECRET_KEYS;
inline constexpr std::string_view CONFIG_ENCRYPTION_PREFIX = "ENC:";

// A setting's value: text (text, path and secret settings), a whole number
// (port, interval) or a switch.
using Value = std::variant<std::string, std::int64_t, bool>;

// Fixed during start-up; valid after startup().
const std::filesystem::path& APP_DIR();
const std::filesystem::path& CONFIG_FILE();
const std::filesystem::path& CONFIG_KEY_FILE();

std::string_view key_name(Key key);

// Start-up of the settings store: fixes APP_DIR (the executable's folder)
// and makes it the working directory, fixes CONFIG_FILE and CONFIG_KEY_FILE,
// sets the defaults and loads config.json. Throws ConfigError with the
// German message on a fatal start-up error. Tests pass their own app_dir.
void startup(std::optional<std::filesystem::path> app_dir = std::nullopt);

// --- Synchronised access to Config. Every read returns one whole value;
// nothing may keep a copy of a setting. ---
std::string get_string(Key key);   // text, path and secret settings
std::int64_t get_int(Key key);     // IMAP_PORT, POLL_INTERVAL
bool get_bool(Key key);            // the nine switches
std::filesystem::path get_path(Key key);  // path settings (empty path when empty)
void set(Key key, Value value);

std::filesystem::path get_app_dir();

// Trims, expands a leading ~ and %NAME%, $NAME, ${NAME}, joins a relative
// path to APP_DIR and returns the canonical absolute form (links followed as
// far as the path exists), or "" for null/blank input.
// Takes a JSON string or null (a std::string converts implicitly); a JSON
// number counts by its text, any other JSON value gives "".
std::string normalize_path(const nlohmann::json& value);

bool normalize_bool(const nlohmann::json& value, bool default_value = false);

// Every setting by name in CONFIG_KEYS order; with include_password false the
// secrets are empty.
nlohmann::ordered_json as_dict(bool include_password = true);

void load_config();
// Writes Config to CONFIG_FILE (atomically) and returns CONFIG_FILE. Saves
// from several threads are serialised, each writing one whole snapshot.
std::filesystem::path save_config();
// Sets one setting and saves the file under the same lock as save_config, so
// that a value the worker learns (a rotated refresh token) and a save from
// the window never lose each other's changes.
std::filesystem::path set_and_save(Key key, Value value);

// --- Stored-secret scrambling ---
std::string _ensure_config_key();  // raw key bytes
std::string _xor_transform(std::string_view data, std::string_view key);
std::string encrypt_value(std::string_view value);
nlohmann::json decrypt_value(const nlohmann::json& value);

}  // namespace config
