// PROVISIONAL: defaults and synchronised access only; loading, saving and
// scrambling follow.
#include "config.h"

#include <mutex>

#include "errors.h"
#include "platform.h"
#include "util.h"

namespace config {

// Names of the settings, looked up by the integer value of a Key, so their order has to follow the
// enum's order.
const std::array<std::string_view, KEY_COUNT> CONFIG_KEYS = {
    "IMAP_SERVER", "IMAP_PORT", "IMAP_USER", "IMAP_PASSWORD", "IMAP_USE_SSL", "IMAP_STARTTLS",
    "IMAP_FOLDER", "PROCESSED_FOLDER", "POLL_INTERVAL", "DECRYPT_SMIME", "SMIME_CERT_FILE",
    "SMIME_KEY_FILE", "SMIME_KEY_PASSPHRASE", "DATA_DIR", "DOWNLOAD_DIR", "OUTPUT_DIR", "INPUT_DIR",
    "SAVE_EML", "SAVE_PDF", "SAVE_META", "SAVE_ATTACHMENTS", "COPY_OUTPUT_TO_INPUT_DIR", "SAVE_PASSWORD",
};
// The six settings that hold folder or file paths.
const std::array<Key, 6> PATH_KEYS = {Key::DATA_DIR, Key::DOWNLOAD_DIR, Key::OUTPUT_DIR,
                                      Key::INPUT_DIR, Key::SMIME_CERT_FILE, Key::SMIME_KEY_FILE};

namespace {
// Guards g_values only; the three paths below are written by startup outside this lock and read
// unlocked by the accessors.
std::mutex g_mutex;
// One Value per Key, indexed by the Key's integer value; startup gives each slot its alternative,
// and the typed getters read it with std::get, which throws std::bad_variant_access on any other
// alternative.
std::array<Value, KEY_COUNT> g_values;
std::filesystem::path g_app_dir, g_config_file, g_key_file;
}  // namespace

// These return references to the globals, which stay empty until startup has run.
const std::filesystem::path& APP_DIR() { return g_app_dir; }
const std::filesystem::path& CONFIG_FILE() { return g_config_file; }
const std::filesystem::path& CONFIG_KEY_FILE() { return g_key_file; }
std::string_view key_name(Key key) { return CONFIG_KEYS[static_cast<std::size_t>(key)]; }
std::filesystem::path get_app_dir() { return g_app_dir; }

// The app folder is fixed first because the working directory, both file paths and the path
// defaults hang off it; with app_dir "/opt/x", DATA_DIR becomes "/opt/x/data". current_path throws
// std::filesystem::filesystem_error if the folder cannot become the working directory.
void startup(std::optional<std::filesystem::path> app_dir) {
    g_app_dir = app_dir ? *app_dir : halvorin::platform::executable_path().parent_path();
    std::filesystem::current_path(g_app_dir);
    g_config_file = g_app_dir / "config.json";
    g_key_file = g_app_dir / ".halvorin_config.key";
    std::lock_guard lock(g_mutex);
    // Gives a reference to the key's slot, so each line below replaces that slot's whole Value.
    auto d = [](Key k) -> Value& { return g_values[static_cast<std::size_t>(k)]; };
    d(Key::IMAP_SERVER) = std::string();
    d(Key::IMAP_PORT) = std::int64_t{993};
    d(Key::IMAP_USER) = std::string();
    d(Key::IMAP_PASSWORD) = std::string();
    d(Key::IMAP_USE_SSL) = true;
    d(Key::IMAP_STARTTLS) = false;
    d(Key::IMAP_FOLDER) = std::string("INBOX");
    d(Key::PROCESSED_FOLDER) = std::string("Verarbeitet");
    d(Key::POLL_INTERVAL) = std::int64_t{60};
    d(Key::DECRYPT_SMIME) = false;
    d(Key::SMIME_CERT_FILE) = std::string();
    d(Key::SMIME_KEY_FILE) = std::string();
    d(Key::SMIME_KEY_PASSPHRASE) = std::string();
    d(Key::DATA_DIR) = halvorin::path_to_utf8(g_app_dir / "data");
    d(Key::DOWNLOAD_DIR) = halvorin::path_to_utf8(g_app_dir / "data" / "download");
    d(Key::OUTPUT_DIR) = halvorin::path_to_utf8(g_app_dir / "output");
    d(Key::INPUT_DIR) = halvorin::path_to_utf8(g_app_dir / "input");
    d(Key::SAVE_EML) = true;
    d(Key::SAVE_PDF) = true;
    d(Key::SAVE_META) = true;
    d(Key::SAVE_ATTACHMENTS) = true;
    d(Key::COPY_OUTPUT_TO_INPUT_DIR) = false;
    d(Key::SAVE_PASSWORD) = false;
}

std::string get_string(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<std::string>(g_values[static_cast<std::size_t>(key)]);
}
std::int64_t get_int(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<std::int64_t>(g_values[static_cast<std::size_t>(key)]);
}
bool get_bool(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<bool>(g_values[static_cast<std::size_t>(key)]);
}
std::filesystem::path get_path(Key key) { return halvorin::utf8_to_path(get_string(key)); }
// Replaces the slot with any alternative; a later getter of a different type then throws.
void set(Key key, Value value) {
    std::lock_guard lock(g_mutex);
    g_values[static_cast<std::size_t>(key)] = std::move(value);
}

namespace {
// Trims ASCII blanks, gives "" for blank text, joins a relative path to g_app_dir and resolves it
// as far as it exists; " data/../out " with g_app_dir "/a" gives "/a/out".
std::string normalize_text(std::string_view value) {
    auto t = halvorin::trim_ascii(value);
    if (t.empty()) return {};
    std::filesystem::path p = halvorin::utf8_to_path(t);
    if (!p.is_absolute()) p = g_app_dir / p;
    return halvorin::path_to_utf8(std::filesystem::weakly_canonical(p));
}
}  // namespace
// Any JSON value other than a string gives "".
std::string normalize_path(const nlohmann::json& value) {
    return value.is_string() ? normalize_text(value.get<std::string>()) : std::string();
}
// Only a JSON boolean counts; text such as "true" or a number gives default_value.
bool normalize_bool(const nlohmann::json& value, bool default_value) {
    return value.is_boolean() ? value.get<bool>() : default_value;
}
nlohmann::ordered_json as_dict(bool) { throw halvorin::Error("nicht implementiert"); }
void load_config() {}
std::filesystem::path save_config() { throw halvorin::Error("nicht implementiert"); }
std::string _ensure_config_key() { throw halvorin::Error("nicht implementiert"); }
std::string _xor_transform(std::string_view, std::string_view) { throw halvorin::Error("nicht implementiert"); }
std::string encrypt_value(std::string_view) { throw halvorin::Error("nicht implementiert"); }
// Returns its argument as it stands.
nlohmann::json decrypt_value(const nlohmann::json& v) { return v; }

}  // namespace config
