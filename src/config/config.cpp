/*
 * Keeps every setting as one Value per Key in a mutex-guarded array and fills it from a JSON
 * settings file. startup fixes the app folder, makes it the working directory, resolves the
 * settings file (an environment variable may name another one), resets every setting to its
 * default and then runs load_config. load_config lays the file's members over the current values
 * and converts each one by its Kind; secrets go through decrypt_value and paths through
 * normalize_path, and all values are replaced together at the end. save_config holds its own lock
 * for the whole save, takes a snapshot through to_json, scrambles non-empty secrets when
 * SAVE_PASSWORD is on, normalises the paths again and writes the file.
 */
#include "config/config.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/errors.h"
#include "config/paths.h"
#include "common/platform.h"
#include "config/secrets.h"
#include "common/files.h"
#include "common/text.h"

namespace config {

namespace fs = std::filesystem;
using nlohmann::json;

// key_name, to_json and load_config all index this by a Key's integer value, so its order has to
// follow the enum's order.
const std::array<std::string_view, KEY_COUNT> CONFIG_KEYS = {
    "IMAP_SERVER", "IMAP_PORT", "IMAP_USER", "IMAP_PASSWORD", "IMAP_USE_SSL", "IMAP_STARTTLS",
    "IMAP_FOLDER", "PROCESSED_FOLDER", "POLL_INTERVAL", "DECRYPT_SMIME", "SMIME_CERT_FILE",
    "SMIME_KEY_FILE", "SMIME_KEY_PASSPHRASE", "DATA_DIR", "DOWNLOAD_DIR", "OUTPUT_DIR", "INPUT_DIR",
    "SAVE_EML", "SAVE_PDF", "SAVE_META", "SAVE_ATTACHMENTS", "COPY_OUTPUT_TO_INPUT_DIR", "SAVE_PASSWORD",
    "IMAP_AUTH", "OAUTH_PROVIDER", "OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_TENANT", "OAUTH_AUTH_URL",
    "OAUTH_TOKEN_URL", "OAUTH_SCOPE", "OAUTH_REFRESH_TOKEN",
};
const std::array<Key, 6> PATH_KEYS = {Key::DATA_DIR, Key::DOWNLOAD_DIR, Key::OUTPUT_DIR,
                                      Key::INPUT_DIR, Key::SMIME_CERT_FILE, Key::SMIME_KEY_FILE};
// Each of these has Kind::Secret; load_config decrypts them in this order, and save_config
// scrambles them.
const std::array<Key, 4> SECRET_KEYS = {Key::IMAP_PASSWORD, Key::SMIME_KEY_PASSPHRASE,
                                        Key::OAUTH_CLIENT_SECRET, Key::OAUTH_REFRESH_TOKEN};

namespace {

// Held only while a value is read or written or the array is copied, never while a file is read or
// written.
std::mutex g_mutex;
// Held for a whole save, from snapshot to rename.
std::mutex g_save_mutex;
std::array<Value, KEY_COUNT> g_values;
// Written by startup alone; the accessors below read them without a lock.
fs::path g_app_dir, g_config_file, g_key_file;

constexpr std::size_t index(Key k) { return static_cast<std::size_t>(k); }

// Selects how load_config converts a raw JSON member into a setting.
enum class Kind { Text, Number, NormalizedSwitch, PlainSwitch, Path, Secret };

// Every key not listed here is Text: the server, user, folders, IMAP_AUTH and the OAuth settings
// that are not secrets.
Kind kind_of(Key k) {
    switch (k) {
    case Key::IMAP_PORT: case Key::POLL_INTERVAL: return Kind::Number;
    case Key::IMAP_USE_SSL: case Key::IMAP_STARTTLS: case Key::DECRYPT_SMIME: return Kind::NormalizedSwitch;
    case Key::SAVE_EML: case Key::SAVE_PDF: case Key::SAVE_META: case Key::SAVE_ATTACHMENTS:
    case Key::COPY_OUTPUT_TO_INPUT_DIR: case Key::SAVE_PASSWORD: return Kind::PlainSwitch;
    case Key::DATA_DIR: case Key::DOWNLOAD_DIR: case Key::OUTPUT_DIR: case Key::INPUT_DIR:
    case Key::SMIME_CERT_FILE: case Key::SMIME_KEY_FILE: return Kind::Path;
    case Key::IMAP_PASSWORD: case Key::SMIME_KEY_PASSPHRASE: case Key::OAUTH_CLIENT_SECRET:
    case Key::OAUTH_REFRESH_TOKEN: return Kind::Secret;
    default: return Kind::Text;
    }
}

// Every slot starts as empty text, so a key not set later, such as IMAP_USER or OAUTH_CLIENT_ID,
// defaults to "". The path defaults are built from g_app_dir, so this must run after g_app_dir is
// set.
std::array<Value, KEY_COUNT> defaults() {
    std::array<Value, KEY_COUNT> d;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) d[i] = std::string();
    d[index(Key::IMAP_PORT)] = std::int64_t{993};
    d[index(Key::IMAP_USE_SSL)] = true;
    d[index(Key::IMAP_STARTTLS)] = false;
    d[index(Key::IMAP_FOLDER)] = std::string("INBOX");
    d[index(Key::PROCESSED_FOLDER)] = std::string("Verarbeitet");
    d[index(Key::POLL_INTERVAL)] = std::int64_t{60};
    d[index(Key::DECRYPT_SMIME)] = false;
    d[index(Key::DATA_DIR)] = halvorin::path_to_utf8(g_app_dir / "data");
    d[index(Key::DOWNLOAD_DIR)] = halvorin::path_to_utf8(g_app_dir / "data" / "download");
    d[index(Key::OUTPUT_DIR)] = halvorin::path_to_utf8(g_app_dir / "output");
    d[index(Key::INPUT_DIR)] = halvorin::path_to_utf8(g_app_dir / "input");
    for (Key k : {Key::SAVE_EML, Key::SAVE_PDF, Key::SAVE_META, Key::SAVE_ATTACHMENTS})
        d[index(k)] = true;
    d[index(Key::COPY_OUTPUT_TO_INPUT_DIR)] = false;
    d[index(Key::SAVE_PASSWORD)] = false;
    d[index(Key::IMAP_AUTH)] = std::string("password");
    d[index(Key::OAUTH_PROVIDER)] = std::string("microsoft");
    d[index(Key::OAUTH_TENANT)] = std::string("common");
    return d;
}

// Turns whichever alternative is held into JSON; J lets to_json build ordered_json while
// load_config uses json.
template <class J = json>
J value_json(const Value& v) {
    return std::visit([](const auto& x) { return J(x); }, v);
}

// The truth of a JSON value: false, null, zero, the empty text, the empty
// list and the empty object are false; every other value is true.
bool truth(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array: case json::value_t::object: return !v.empty();
    default: return false;
    }
}

// A whole number from a port or interval value; nullopt when it has none.
std::optional<std::int64_t> whole_number(const json& v, std::int64_t absent) {
    // Any false value takes the default: 0, "", null or false for IMAP_PORT gives 993. true gives
    // 1, and 3.9 or -3.9 become 3 or -3 by truncation.
    if (!truth(v)) return absent;
    switch (v.type()) {
    case json::value_t::boolean: return 1;  // only true gets here
    case json::value_t::number_integer: return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        // A value above the int64 range, such as 9223372036854775808, has no whole number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
        const double d = std::trunc(v.get<double>());
        // 2^63 is exact as a double; anything outside would overflow the cast.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: return halvorin::parse_integer(v.get_ref<const std::string&>());
    default: return std::nullopt;
    }
}

// Text settings, secrets and paths: a string is taken as it is, a number by
// its JSON text (a numeric user name or password written without quotes);
// null, switches, arrays and objects leave the setting empty.
std::optional<std::string> setting_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // dump gives the JSON text of the number: 1234 becomes "1234", and 1.5 becomes "1.5".
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::string shorten(const json& v) {
    // The replace handler keeps the dump from throwing on invalid UTF-8; the result carries JSON
    // quotes, and text longer than 60 code points is cut to 60 with "…" added.
    std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (halvorin::utf8_length(s) > 60) s = halvorin::utf8_prefix(s, 60) + "…";
    return s;
}

// A German phrase for the type of a non-object top level, used in load_config's message.
const char* type_name(const json& v) {
    switch (v.type()) {
    case json::value_t::array: return "eine Liste";
    case json::value_t::string: return "ein Text";
    case json::value_t::boolean: return "ein Wahrheitswert";
    case json::value_t::null: return "null";
    default: return "eine Zahl";
    }
}

// expand_path_text trims and expands first; with home "/home/u", "~/mail" gives "/home/u/mail",
// and with g_app_dir "/a", "out" gives "/a/out".
std::string normalize_text(const std::string& value) {
    const std::string expanded = expand_path_text(value);
    if (expanded.empty()) return {};
    fs::path p = halvorin::utf8_to_path(expanded);
    if (!p.is_absolute()) p = g_app_dir / p;
    return halvorin::path_to_utf8(halvorin::absolute_resolved(p));
}

[[noreturn]] void fail_read(const std::string& reason) {
    throw halvorin::ConfigError("Konfiguration konnte nicht gelesen werden: " +
                                halvorin::path_to_utf8(g_config_file) + " (" + reason + ")");
}

// ConfigError from fail_read is rethrown as it is so that it is not wrapped twice; any other
// failure while reading, such as read_file's FileError, becomes a single ConfigError carrying its
// text.
json read_config_file() {
    std::string data;
    try {
        if (fs::is_directory(g_config_file)) fail_read(halvorin::system_error_text(EISDIR));
        data = halvorin::read_file(g_config_file);
    } catch (const halvorin::ConfigError&) {
        throw;
    } catch (const std::exception& e) {
        fail_read(e.what());
    }
    // The JSON reader would skip a byte-order mark silently; the file must not have one.
    if (data.starts_with("\xEF\xBB\xBF")) fail_read("Datei beginnt mit einer Byte-Order-Markierung (BOM)");
    // A NUL byte is valid UTF-8 but never part of a settings file's text.
    if (!halvorin::is_valid_utf8(data) || data.find('\0') != std::string::npos)
        fail_read("Datei ist kein gültiges UTF-8");
    try {
        return json::parse(data);
    } catch (const json::exception& e) {
        std::string what = e.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        if (what.starts_with("[json.exception.")) {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        fail_read(what);
    }
}

[[noreturn]] void fail_invalid(const std::string& reason) {
    throw halvorin::ConfigError("Konfiguration ungültig: " + halvorin::path_to_utf8(g_config_file) +
                                " (" + reason + ")");
}

}  // namespace

const fs::path& app_dir() { return g_app_dir; }
const fs::path& config_file() { return g_config_file; }
const fs::path& key_file() { return g_key_file; }
std::string_view key_name(Key key) { return CONFIG_KEYS[index(key)]; }

// The order matters: the relative config path and the path defaults both need g_app_dir, and
// load_config needs g_config_file.
void startup(std::optional<fs::path> app_dir) {
    if (app_dir) {
        g_app_dir = halvorin::absolute_resolved(*app_dir);
    } else {
        g_app_dir = halvorin::platform::executable_path().parent_path();
    }
    std::error_code ec;
    // The error_code overload does not throw; its failure is turned into a ConfigError instead.
    fs::current_path(g_app_dir, ec);
    if (ec)
        throw halvorin::ConfigError("Programmordner konnte nicht zum Arbeitsverzeichnis werden: " +
                                    halvorin::path_to_utf8(g_app_dir) + " (" + ec.message() + ")");
    // Taken as it is: no trimming and no expansion; set but empty names APP_DIR.
    const auto env = halvorin::platform::env_var("KESTROVANE_CONFIG_FILE");
    fs::path file = env ? halvorin::utf8_to_path(*env) : fs::path("config.json");
    // A relative name such as "cfg/a.json" is taken inside the app folder, not the old working
    // directory.
    if (!file.is_absolute()) file = g_app_dir / file;
    g_config_file = halvorin::absolute_resolved(file);
    g_key_file = g_app_dir / ".halvorin_config.key";
    {
        std::lock_guard lock(g_mutex);
        // Resetting before the load means any member missing from the file keeps its default.
        g_values = defaults();
    }
    // If this throws, g_values still holds the defaults set above.
    load_config();
}

std::string get_string(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<std::string>(g_values[index(key)]);
}
std::int64_t get_int(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<std::int64_t>(g_values[index(key)]);
}
bool get_bool(Key key) {
    std::lock_guard lock(g_mutex);
    return std::get<bool>(g_values[index(key)]);
}
fs::path get_path(Key key) { return halvorin::utf8_to_path(get_string(key)); }
void set(Key key, Value value) {
    std::lock_guard lock(g_mutex);
    g_values[index(key)] = std::move(value);
}

std::string normalize_path(const json& value) {
    const auto text = setting_text(value);
    return text ? normalize_text(*text) : std::string();
}

// Text is compared after Unicode trimming and ASCII lower-casing: " Yes " gives true, while "no",
// "0" or "enabled" give false. null gives default_value, and any other value goes by truth.
bool normalize_bool(const json& value, bool default_value) {
    if (value.is_string()) {
        std::string s = halvorin::trim_unicode(value.get_ref<const std::string&>());
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    if (value.is_null()) return default_value;
    return truth(value);
}

// The copy is made under the lock, so the conversion runs without holding it; secrets become ""
// unless include_password is set.
nlohmann::ordered_json to_json(bool include_password) {
    std::array<Value, KEY_COUNT> snapshot;
    {
        std::lock_guard lock(g_mutex);
        snapshot = g_values;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        const bool secret = kind_of(static_cast<Key>(i)) == Kind::Secret;
        out[std::string(CONFIG_KEYS[i])] =
            secret && !include_password ? nlohmann::ordered_json("") : value_json<nlohmann::ordered_json>(snapshot[i]);
    }
    return out;
}

void load_config() {
    std::error_code ec;
    const auto status = fs::status(g_config_file, ec);
    // A missing file, or a path part that is not a folder, means no file; any other status error
    // stops the load.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        fail_read(ec.message());
    if (!fs::exists(status)) return;

    const json doc = read_config_file();
    if (!doc.is_object()) fail_invalid(std::string("oberste Ebene ist ") + type_name(doc) + ", kein JSON-Objekt");

    // Each slot starts as the current value in JSON form, so a member missing from the file gets
    // converted back to the value it already has.
    std::array<json, KEY_COUNT> raw;
    {
        std::lock_guard lock(g_mutex);
        for (std::size_t i = 0; i < KEY_COUNT; ++i) raw[i] = value_json(g_values[i]);
    }
    // The parsed object already holds the later of two members with one name.
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        const auto it = doc.find(std::string(CONFIG_KEYS[i]));
        if (it != doc.end()) raw[i] = *it;
    }

    std::array<Value, KEY_COUNT> values;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        const Key key = static_cast<Key>(i);
        const json& v = raw[i];
        switch (kind_of(key)) {
        case Kind::Number: {
            // A false value falls back to 993 for the port and 60 for the interval.
            const auto n = whole_number(v, key == Key::IMAP_PORT ? 993 : 60);
            if (!n) fail_invalid(std::string(key_name(key)) + " ist keine ganze Zahl: " + shorten(v));
            values[i] = *n;
            break;
        }
        // Only IMAP_USE_SSL defaults to true; IMAP_STARTTLS and DECRYPT_SMIME default to false.
        case Kind::NormalizedSwitch: values[i] = normalize_bool(v, key == Key::IMAP_USE_SSL); break;
        // By truth, so any non-empty text, "false" included, switches these on.
        case Kind::PlainSwitch: values[i] = truth(v); break;
        case Kind::Text: values[i] = setting_text(v).value_or(std::string()); break;
        case Kind::Secret: case Kind::Path: break;  // below, in their own order
        }
    }
    // A ScrambledValueError becomes a ConfigError naming the key; a ConfigError from key handling
    // passes through as it is.
    for (Key key : SECRET_KEYS) {
        json plain;
        try {
            plain = decrypt_value(raw[index(key)]);
        } catch (const ScrambledValueError& e) {
            fail_invalid(std::string(key_name(key)) + ": " + e.what());
        }
        values[index(key)] = setting_text(plain).value_or(std::string());
    }
    for (Key key : PATH_KEYS) values[index(key)] = normalize_path(raw[index(key)]);

    // Reached only when every conversion has worked; a failure above throws before this, leaving
    // g_values unchanged.
    std::lock_guard lock(g_mutex);
    g_values = std::move(values);
}

// get_bool and to_json run inside g_save_mutex, so the switch and the snapshot come from the same
// save.
fs::path save_config() {
    std::lock_guard save_lock(g_save_mutex);
    const bool include_password = get_bool(Key::SAVE_PASSWORD);
    nlohmann::ordered_json snapshot = to_json(include_password);
    // The new file keeps the old one's permission bits; one that holds a
    // secret, even scrambled, is for its owner only.
    std::optional<unsigned> mode = halvorin::platform::file_mode(g_config_file);
    if (include_password) {
        for (Key key : SECRET_KEYS) {
            auto& v = snapshot[std::string(key_name(key))];
            if (!v.get_ref<const std::string&>().empty()) mode = halvorin::kOwnerOnly;
            // encrypt_value returns "" for empty text, so an empty secret is written as "".
            v = encrypt_value(v.get<std::string>());
        }
    }
    // Path values are normalised again before writing, so what goes into the file is the absolute,
    // resolved form.
    for (Key key : PATH_KEYS) {
        auto& v = snapshot[std::string(key_name(key))];
        v = normalize_path(json(v.get<std::string>()));
    }
    // dump(2) gives the layout exactly: two-space members, ": ", the short
    // escapes and lower-case \u00XX, UTF-8 kept, no line end after "}".
    const std::string text = snapshot.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // with_line_ends turns each "\n" of the dump into the platform's line end.
    halvorin::write_file(g_config_file, halvorin::with_line_ends(text), mode);
    return g_config_file;
}

fs::path set_and_save(Key key, Value value) {
    // Saves run one after another and each takes its snapshot inside the
    // lock: whichever save runs last sees this value and every value set
    // before it, so neither side's change is lost.
    set(key, std::move(value));
    return save_config();
}

}  // namespace config
