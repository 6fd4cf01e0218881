// The settings store and the scrambling of stored secrets, on real files in a
// private application folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "common/errors.h"
#include "common/platform.h"
#include "config/secrets.h"
#include "support_files.h"
#include "support_process.h"
#include "support_tmpdir.h"
#include "common/files.h"
#include "common/text.h"

namespace fs = std::filesystem;
using config::Key;
using nlohmann::json;

namespace {

// Start of the message for a configuration file that cannot be read or parsed; the tests append
// the file path and then the reason in parentheses.
const std::string kReadError = "Konfiguration konnte nicht gelesen werden: ";
// Start of the message when the scrambling key cannot be read, checked or created; the reason
// follows directly after it.
const std::string kKeyError = "Konfigurationsverschlüsselung konnte nicht initialisiert werden: ";

// Runs fn and returns the text of the ConfigError it throws ("" when none).
template <class F>
std::string config_error_of(F&& fn) {
    // Only ConfigError is caught; any other exception leaves the lambda and fails the test, so ""
    // means that nothing was thrown at all.
    try {
        fn();
    } catch (const halvorin::ConfigError& e) {
        return e.what();
    }
    return "";
}

// Turns paths into UTF-8 text, for expected messages and JSON values.
std::string s(const fs::path& p) { return halvorin::path_to_utf8(p); }

// Each test gets a fresh application folder. config::startup makes that folder the working
// directory, as the first test checks. SetUp therefore records the old directory and TearDown
// returns to it; without that, later tests would run inside a folder TempDir has already removed.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { old_cwd_ = fs::current_path(); }
    void TearDown() override { fs::current_path(old_cwd_); }
    fs::path file(const std::string& name) const { return app_.path() / name; }
    // Writes config.json with the given text and starts up over it.
    void start_with(std::string_view text) {
        write_file(file("config.json"), text);
        config::startup(app_.path());
    }
    // Returns the key file's text as written, with no trimming, so a test can tell whether the
    // file was rewritten.
    std::string key_file_text() const { return halvorin::read_file(file(".halvorin_config.key")); }

    TempDir app_;
    fs::path old_cwd_;
    // No configuration file named by the environment unless a test sets one.
    const ScopedEnv config_file_env_{"KESTROVANE_CONFIG_FILE", std::nullopt};
};

// Runs twice over the same folder: first with config.json removed, then with it holding "{}". Both
// runs must give the defaults and create nothing, so the folder holds no entries, or only
// config.json on the second run.
TEST_F(ConfigTest, WithoutFileOrWithEmptyObjectDefaultsApplyAndNothingIsWritten) {
    for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>("{}")}) {
        fs::remove(file("config.json"));
        if (content) write_file(file("config.json"), *content);
        config::startup(app_.path());
        EXPECT_EQ(fs::current_path(), app_.path());
        // Without the variable, the configuration file and the key file both sit directly in the
        // application folder.
        EXPECT_EQ(config::config_file(), file("config.json"));
        EXPECT_EQ(config::key_file(), file(".halvorin_config.key"));
        const json expected = {
            {"IMAP_SERVER", ""}, {"IMAP_PORT", 993}, {"IMAP_USER", ""}, {"IMAP_PASSWORD", ""},
            {"IMAP_USE_SSL", true}, {"IMAP_STARTTLS", false}, {"IMAP_FOLDER", "INBOX"},
            {"PROCESSED_FOLDER", "Verarbeitet"}, {"POLL_INTERVAL", 60}, {"DECRYPT_SMIME", false},
            {"SMIME_CERT_FILE", ""}, {"SMIME_KEY_FILE", ""}, {"SMIME_KEY_PASSPHRASE", ""},
            {"DATA_DIR", s(file("data"))}, {"DOWNLOAD_DIR", s(file("data/download"))},
            {"OUTPUT_DIR", s(file("output"))}, {"INPUT_DIR", s(file("input"))},
            {"SAVE_EML", true}, {"SAVE_PDF", true}, {"SAVE_META", true}, {"SAVE_ATTACHMENTS", true},
            {"COPY_OUTPUT_TO_INPUT_DIR", false}, {"SAVE_PASSWORD", false},
            {"IMAP_AUTH", "password"}, {"OAUTH_PROVIDER", "microsoft"}, {"OAUTH_CLIENT_ID", ""},
            {"OAUTH_CLIENT_SECRET", ""}, {"OAUTH_TENANT", "common"}, {"OAUTH_AUTH_URL", ""},
            {"OAUTH_TOKEN_URL", ""}, {"OAUTH_SCOPE", ""}, {"OAUTH_REFRESH_TOKEN", ""}};
        const auto dict = config::to_json();
        // Parsing the dump again into plain json drops member order from this comparison; the
        // order is checked on its own just below, against CONFIG_KEYS.
        EXPECT_EQ(json::parse(dict.dump()), expected);
        std::vector<std::string> order;
        for (const auto& [k, v] : dict.items()) order.push_back(k);
        EXPECT_EQ(order, std::vector<std::string>(config::CONFIG_KEYS.begin(), config::CONFIG_KEYS.end()));
        // Counts every entry in the folder, so a key file or a data folder made during startup
        // would raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()), content ? 1 : 0);
    }
}

TEST_F(ConfigTest, PortAndIntervalConvertToWholeNumbers) {
    struct Case { std::string json; std::optional<std::int64_t> port, interval; };
    // Read off the cases: falsy JSON (0, null, false, "", [], {}, 0.0) keeps the defaults 993 and
    // 60. Text is trimmed and must be an optional sign followed by digits, so "0" gives 0 and
    // "+-5" fails. Numbers are cut toward zero, 993.9 to 993 and -5.7 to -5. true gives 1.
    // Anything outside int64, such as 9223372036854775808, fails.
    const std::vector<Case> cases = {
        {"0", 993, 60}, {"null", 993, 60}, {"false", 993, 60}, {"\"\"", 993, 60}, {"[]", 993, 60},
        {"{}", 993, 60}, {"0.0", 993, 60}, {"\"0\"", 0, 0}, {"\" 995 \"", 995, 995},
        {"\"\\t+7\\n\"", 7, 7}, {"\"-5\"", -5, -5}, {"-5", -5, -5}, {"993.9", 993, 993},
        {"-5.7", -5, -5}, {"true", 1, 1}, {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"\"-9223372036854775808\"", INT64_MIN, INT64_MIN},
        {"\"993.0\"", {}, {}}, {"\"abc\"", {}, {}}, {"\" \"", {}, {}}, {"\"+-5\"", {}, {}},
        {"\"1 2\"", {}, {}}, {"[1]", {}, {}}, {"{\"a\": 1}", {}, {}}, {"\"9223372036854775808\"", {}, {}},
        {"18446744073709551615", {}, {}}, {"1e300", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each value is written first under IMAP_PORT and then under POLL_INTERVAL; key_name gives
        // the exact member name to put in the file.
        for (const Key key : {Key::IMAP_PORT, Key::POLL_INTERVAL}) {
            const std::string name(config::key_name(key));
            const std::string error = config_error_of([&] { start_with("{\"" + name + "\": " + c.json + "}"); });
            const auto expected = key == Key::IMAP_PORT ? c.port : c.interval;
            if (expected) {
                EXPECT_EQ(error, "");
                EXPECT_EQ(config::get_int(key), *expected);
            } else {
                // The message shows the rejected value as the parsed JSON dumped again, not as the
                // file spelled it.
                EXPECT_EQ(error, "Konfiguration ungültig: " + s(file("config.json")) + " (" + name +
                                     " ist keine ganze Zahl: " + json::parse(c.json).dump() + ")");
            }
        }
    }
}

// Text is trimmed, including the UTF-8 no-break space, and matched without regard to case against
// yes, on, 1 and true. Any other text is false, even empty text. null gives the default. Other
// values follow JSON truth: nonzero numbers and non-empty arrays or objects are true.
TEST(ConfigNormalizeBool, FollowsTheFourTrueWordsAndJsonTruth) {
    struct Case { json value; bool default_value; bool expected; };
    const std::vector<Case> cases = {
        {true, false, true}, {false, true, false}, {nullptr, true, true}, {nullptr, false, false},
        {"", true, false}, {"  YES ", false, true}, {"On", false, true}, {"1", false, true},
        {"\tTrue\n", false, true}, {"\xC2\xA0yes", false, true}, {"no", true, false},
        {"2", true, false}, {"y", true, false}, {2, false, true}, {0, true, false}, {0.0, true, false},
        {-0.5, false, true}, {json::array(), true, false}, {json::array({0}), false, true},
        {json::object(), true, false}, {json::object({{"a", 1}}), false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::normalize_bool(c.value, c.default_value), c.expected)
            << c.value.dump() << " default " << c.default_value;
}

// Members count only under their exact names, so "imap_port" and "IMAP_PORT " (with a trailing
// space) are ignored, and so is "EXTRA". IMAP_SERVER appears twice, and the second value is the
// one kept.
TEST_F(ConfigTest, MembersAreTakenByExactNameAndTheLaterDuplicateCounts) {
    start_with(R"({
        "IMAP_SERVER": "erst", "imap_port": 1, "IMAP_PORT ": 2, "EXTRA": {"x": 1},
        "IMAP_USE_SSL": null, "IMAP_STARTTLS": " YES ", "DECRYPT_SMIME": 2,
        "SAVE_EML": "false", "SAVE_PDF": 0, "SAVE_META": null, "SAVE_ATTACHMENTS": "",
        "COPY_OUTPUT_TO_INPUT_DIR": [0], "SAVE_PASSWORD": {},
        "IMAP_USER": 12345, "IMAP_FOLDER": null, "PROCESSED_FOLDER": true,
        "IMAP_PASSWORD": 4711, "SMIME_KEY_PASSPHRASE": ["x"],
        "IMAP_SERVER": "später"
    })");
    EXPECT_EQ(config::get_string(Key::IMAP_SERVER), "später");
    // 993 is the default, since neither near-miss member name matched.
    EXPECT_EQ(config::get_int(Key::IMAP_PORT), 993);
    const std::vector<std::pair<Key, bool>> switches = {
        {Key::IMAP_USE_SSL, true}, {Key::IMAP_STARTTLS, true}, {Key::DECRYPT_SMIME, true},
        {Key::SAVE_EML, true}, {Key::SAVE_PDF, false}, {Key::SAVE_META, false},
        {Key::SAVE_ATTACHMENTS, false}, {Key::COPY_OUTPUT_TO_INPUT_DIR, true}, {Key::SAVE_PASSWORD, false}};
    for (const auto& [key, on] : switches) EXPECT_EQ(config::get_bool(key), on) << config::key_name(key);
    // Numbers written without quotes are taken by their text; other non-text values leave the setting empty.
    EXPECT_EQ(config::get_string(Key::IMAP_USER), "12345");
    EXPECT_EQ(config::get_string(Key::IMAP_FOLDER), "");
    EXPECT_EQ(config::get_string(Key::PROCESSED_FOLDER), "");
    EXPECT_EQ(config::get_string(Key::IMAP_PASSWORD), "4711");
    EXPECT_EQ(config::get_string(Key::SMIME_KEY_PASSPHRASE), "");
    // An empty string in IMAP_USE_SSL is false, not the default.
    start_with(R"({"IMAP_USE_SSL": ""})");
    EXPECT_FALSE(config::get_bool(Key::IMAP_USE_SSL));
}

// Rules of normalize_path, read off the cases. Values other than text or numbers give "", and so
// does blank text; text is trimmed. "~" and "~/" expand to the home folder, but "~name" does not.
// $VAR, ${VAR} and %VAR% are expanded once, so a value that names another variable stays literal,
// and unset variables stay as written. A relative result is joined to the application folder, "."
// and ".." are removed, and an existing link is resolved while missing parts are kept.
TEST_F(ConfigTest, NormalizePathExpandsAndJoinsToTheApplicationFolder) {
    config::startup(app_.path());
    fs::create_directories(file("echt"));
    // A link inside the application folder, so "verweis/neu/x" must come back through the real
    // folder "echt".
    fs::create_symlink(file("echt"), file("verweis"));
    TempDir elsewhere;
    fs::current_path(elsewhere.path());  // the working directory must play no part
    // Variables for the expansion cases; the nullopt one leaves HALVORIN_TEST_FEHLT without a
    // value, so the unset-variable cases hold.
    const ScopedEnv ort("HALVORIN_TEST_ORT", "/ort/x"), rel("HALVORIN_TEST_REL", "rel"),
        nest("HALVORIN_TEST_NEST", "$HALVORIN_TEST_ORT"), missing("HALVORIN_TEST_FEHLT", std::nullopt);
    const std::string home = halvorin::platform::home_dir();
    const std::string app = s(app_.path());
    struct Case { json value; std::string expected; };
    const std::vector<Case> cases = {
        {nullptr, ""}, {"", ""}, {" \t\n", ""}, {true, ""}, {json::array({"a"}), ""},
        {"ordner/unter", app + "/ordner/unter"}, {"  ordner  ", app + "/ordner"},
        {"a/./b/../c/", app + "/a/c"}, {"verweis/neu/x", app + "/echt/neu/x"},
        {"/halvorin-fehlt/x/../y", "/halvorin-fehlt/y"}, {2024, app + "/2024"},
        {"~", home}, {"~/sub", home + "/sub"}, {"~name/x", app + "/~name/x"},
        {"$HALVORIN_TEST_ORT/a", "/ort/x/a"}, {"${HALVORIN_TEST_ORT}/a", "/ort/x/a"},
        {"%HALVORIN_TEST_ORT%/a", "/ort/x/a"}, {"$HALVORIN_TEST_REL/a", app + "/rel/a"},
        {"pre${HALVORIN_TEST_REL}post", app + "/prerelpost"},
        {"$HALVORIN_TEST_NEST", app + "/$HALVORIN_TEST_ORT"},
        {"$HALVORIN_TEST_FEHLT/a", app + "/$HALVORIN_TEST_FEHLT/a"},
        {"${HALVORIN_TEST_FEHLT}/a", app + "/${HALVORIN_TEST_FEHLT}/a"},
        {"%HALVORIN_TEST_FEHLT%/a", app + "/%HALVORIN_TEST_FEHLT%/a"},
        {"100%/$/${}", app + "/100%/$/${}"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::normalize_path(c.value), c.expected) << c.value.dump();
}

// Path settings go through the same normalisation on load: empty, null and false give "", a
// relative path is joined to the application folder, and an absolute one stays as it is.
TEST_F(ConfigTest, PathSettingsAreNormalisedWhenLoaded) {
    start_with(R"({"DATA_DIR": "", "DOWNLOAD_DIR": null, "OUTPUT_DIR": " aus/../ausgabe ",
                   "INPUT_DIR": "/abs/ein", "SMIME_CERT_FILE": false, "SMIME_KEY_FILE": "k.pem"})");
    EXPECT_EQ(config::get_string(Key::DATA_DIR), "");
    EXPECT_EQ(config::get_string(Key::DOWNLOAD_DIR), "");
    // " aus/../ausgabe " is trimmed, "aus/.." collapses, and what remains is joined to the folder,
    // giving app/ausgabe.
    EXPECT_EQ(config::get_path(Key::OUTPUT_DIR), file("ausgabe"));
    EXPECT_EQ(config::get_string(Key::INPUT_DIR), "/abs/ein");
    EXPECT_EQ(config::get_string(Key::SMIME_CERT_FILE), "");
    EXPECT_EQ(config::get_path(Key::SMIME_KEY_FILE), file("k.pem"));
}

// Text that cannot be read or parsed gives kReadError; a byte-order mark and invalid UTF-8 are
// each named with their own reason rather than the parser's. Parsed content of the wrong shape
// gives "Konfiguration ungültig". Scrambled secrets are checked as Base64 when loaded: "QUJDQ" is
// one whole group of four plus one leftover character, and "QUJDQQ" ends in a group of two with no
// "=" padding.
TEST_F(ConfigTest, UnreadableOrInvalidFilesStopStartUpWithTheirReason) {
    const std::string where = s(file("config.json"));
    struct Case { std::string content; std::string message; };
    const std::vector<Case> cases = {
        {"", kReadError + where + " (parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                                  "expected '[', '{', or a literal)"},
        {"\xEF\xBB\xBF{}", kReadError + where + " (Datei beginnt mit einer Byte-Order-Markierung (BOM))"},
        {"{\"IMAP_USER\": \"m\xFC ller\"}", kReadError + where + " (Datei ist kein gültiges UTF-8)"},
        {"{\"IMAP_PORT\": 993,}", kReadError + where + " (parse error at line 1, column 19: syntax error while parsing object key - "
                                                        "unexpected '}'; expected string literal)"},
        {"{} {}", kReadError + where + " (parse error at line 1, column 4: syntax error while parsing value - "
                                   "unexpected '{'; expected end of input)"},
        {"[1, 2]", "Konfiguration ungültig: " + where + " (oberste Ebene ist eine Liste, kein JSON-Objekt)"},
        {"\"text\"", "Konfiguration ungültig: " + where + " (oberste Ebene ist ein Text, kein JSON-Objekt)"},
        {"{\"IMAP_PASSWORD\": \"ENC:QUJDQ\"}",
         "Konfiguration ungültig: " + where +
             " (IMAP_PASSWORD: verschlüsselter Wert ist kein gültiges Base64 (letzte Gruppe hat nur ein Zeichen))"},
        {"{\"SMIME_KEY_PASSPHRASE\": \"ENC:QUJDQQ\"}",
         "Konfiguration ungültig: " + where +
             " (SMIME_KEY_PASSPHRASE: verschlüsselter Wert ist kein gültiges Base64 (letzte Gruppe ohne "
             "Auffüllung mit \"=\"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_error_of([&] { start_with(c.content); }), c.message) << c.content;
    }
    // startup fails on a missing folder when making it the working directory, and the message
    // carries the system's reason text.
    EXPECT_EQ(config_error_of([&] { config::startup(app_.path() / "fehlt"); }),
              "Programmordner konnte nicht zum Arbeitsverzeichnis werden: " + s(file("fehlt")) +
                  " (No such file or directory)");
}


// Settings whose saved form does not depend on the temporary folder.
void set_layout_values() {
    config::set(Key::IMAP_SERVER, std::string("imap.example.org"));
    config::set(Key::IMAP_PORT, std::int64_t{143});
    config::set(Key::IMAP_USER, std::string("jürgen \"chef\"\x01\t\x1f\n\b\f\r"));
    config::set(Key::IMAP_PASSWORD, std::string("geheim"));
    config::set(Key::IMAP_USE_SSL, false);
    config::set(Key::IMAP_STARTTLS, true);
    config::set(Key::IMAP_FOLDER, std::string("INBOX/Übergabe"));
    config::set(Key::POLL_INTERVAL, std::int64_t{-5});
    config::set(Key::SMIME_CERT_FILE, std::string("/halvorin-fehlt/zert\\ordner\\c.pem"));
    config::set(Key::SMIME_KEY_PASSPHRASE, std::string("pass"));
    config::set(Key::DATA_DIR, std::string("/halvorin-fehlt/daten/./x/.."));
    config::set(Key::DOWNLOAD_DIR, std::string("/halvorin-fehlt/anlagen"));
    config::set(Key::OUTPUT_DIR, std::string("/halvorin-fehlt/ausgabe"));
    config::set(Key::INPUT_DIR, std::string(""));
    config::set(Key::SAVE_PDF, false);
    config::set(Key::COPY_OUTPUT_TO_INPUT_DIR, true);
    config::set(Key::IMAP_AUTH, std::string("oauth2"));
    config::set(Key::OAUTH_PROVIDER, std::string("custom"));
    config::set(Key::OAUTH_CLIENT_ID, std::string("0f1e-büro"));
    config::set(Key::OAUTH_CLIENT_SECRET, std::string("client-geheim"));
    config::set(Key::OAUTH_AUTH_URL, std::string("https://login.example.org/authorize"));
    config::set(Key::OAUTH_TOKEN_URL, std::string("https://login.example.org/token"));
    config::set(Key::OAUTH_SCOPE, std::string("imap offline_access"));
    config::set(Key::OAUTH_REFRESH_TOKEN, std::string("rt-geheim"));
}

// The saved file is compared byte by byte with the stored sample, after with_line_ends has been
// applied to the sample.
TEST_F(ConfigTest, SavedFileHasTheExactLayout) {
    config::startup(app_.path());
    set_layout_values();
    EXPECT_EQ(config::save_config(), file("config.json"));
    const std::string expected =
        halvorin::with_line_ends(halvorin::read_file(fs::path(HALVORIN_TEST_DATA) / "config" / "saved.json"));
    EXPECT_EQ(halvorin::read_file(file("config.json")), expected);
    // The record keeps its own values; only the file holds the normalised paths.
    EXPECT_EQ(config::get_string(Key::DATA_DIR), "/halvorin-fehlt/daten/./x/..");
    // SAVE_PASSWORD keeps its default false here, so secrets are written empty and no key is
    // needed.
    EXPECT_FALSE(fs::exists(file(".halvorin_config.key")));
}

// The loaded file holds an unknown member and a wrongly cased one, and neither may be written
// back. The loop runs once with secrets stored and once without, each time saving, reloading and
// comparing with the values held before the save.
TEST_F(ConfigTest, SaveAndLoadGiveTheSameValues) {
    start_with(R"({"EXTRA": 1, "IMAP_PASSWORD": "alt", "imap_port": 7})");
    for (const bool save_password : {true, false}) {
        SCOPED_TRACE(save_password);
        set_layout_values();
        // Longer than a new 32-byte key and full of multi-byte characters, so the key repeats over
        // it and the UTF-8 must survive the round trip.
        config::set(Key::IMAP_PASSWORD, std::string("Pässwort mit € und 𝄞, länger als der Schlüssel selbst"));
        config::set(Key::DATA_DIR, std::string("daten"));
        config::set(Key::SAVE_PASSWORD, save_password);
        const auto before = config::to_json();
        config::save_config();
        const json saved = json::parse(halvorin::read_file(file("config.json")));
        EXPECT_FALSE(saved.contains("EXTRA"));
        EXPECT_FALSE(saved.contains("imap_port"));
        // Every secret must be saved as text, since get_ref throws on any other JSON type. With
        // SAVE_PASSWORD on, each one starts with "ENC:"; otherwise it is saved empty.
        for (const Key secret : config::SECRET_KEYS) {
            const auto& v = saved[std::string(config::key_name(secret))].get_ref<const std::string&>();
            if (save_password)
                EXPECT_TRUE(v.starts_with("ENC:")) << v;
            else
                EXPECT_EQ(v, "");
        }
        config::startup(app_.path());
        auto expected = json::parse(before.dump());
        // On reload, the relative DATA_DIR comes back joined to the application folder.
        expected["DATA_DIR"] = s(file("daten"));
        expected["SMIME_CERT_FILE"] = "/halvorin-fehlt/zert\\ordner\\c.pem";
        // Secrets that were saved empty load back empty.
        if (!save_password)
            for (const Key secret : config::SECRET_KEYS) expected[std::string(config::key_name(secret))] = "";
        EXPECT_EQ(json::parse(config::to_json().dump()), expected);
        // to_json(false) gives IMAP_PASSWORD as empty text even though a password is set.
        EXPECT_EQ(json::parse(config::to_json(false).dump())["IMAP_PASSWORD"], "");
    }
}

TEST_F(ConfigTest, SecretsAreScrambledOnlyWhenNonEmptyAndWanted) {
    // An empty secret needs no key: no key file comes into being.
    config::startup(app_.path());
    config::set(Key::SAVE_PASSWORD, true);
    config::save_config();
    const json saved = json::parse(halvorin::read_file(file("config.json")));
    EXPECT_EQ(saved["IMAP_PASSWORD"], "");
    EXPECT_EQ(saved["SMIME_KEY_PASSPHRASE"], "");
    EXPECT_FALSE(fs::exists(file(".halvorin_config.key")));

    config::set(Key::IMAP_PASSWORD, std::string("geheim"));
    config::save_config();
    const std::string text = halvorin::read_file(file("config.json"));
    EXPECT_EQ(text.find("geheim"), std::string::npos);
    EXPECT_EQ(json::parse(text)["SMIME_KEY_PASSPHRASE"], "");
    // The key file comes into being with the first non-empty secret, and it is owner-only.
    struct stat st {};
    ASSERT_EQ(::stat(file(".halvorin_config.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string key_text = key_file_text();
    // 44 characters ending in "=" is Base64 of 32 bytes: 32 = 3 × 10 + 2, so ten full groups plus
    // one group of two bytes, padded with a single "=".
    EXPECT_EQ(key_text.size(), 44u);
    EXPECT_EQ(key_text.back(), '=');
    EXPECT_EQ(config::base64_decode(key_text).size(), 32u);
    // The same secret under the same, unchanged key gives the same text.
    config::save_config();
    // Identical output shows that scrambling uses nothing that changes from one save to the next.
    EXPECT_EQ(halvorin::read_file(file("config.json")), text);
    EXPECT_EQ(key_file_text(), key_text);
}

// Each row starts over, saves once to create the file, sets its mode, then saves again with or
// without a stored secret and checks the mode left behind.
TEST_F(ConfigTest, SaveKeepsTheFileModeAndIsOwnerOnlyWithASecret) {
    struct Row { const char* name; unsigned before; bool secret; unsigned after; };
    const Row rows[] = {
        {"owner-only file stays so", 0600, false, 0600},
        {"a looser file keeps its bits without a secret", 0644, false, 0644},
        {"a stored secret makes it owner-only", 0644, true, 0600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        config::startup(app_.path());
        config::save_config();
        // The mode set here after the first save is the one the second save starts from.
        ASSERT_EQ(::chmod(file("config.json").c_str(), row.before), 0);
        config::set(Key::SAVE_PASSWORD, row.secret);
        config::set(Key::IMAP_PASSWORD, std::string(row.secret ? "geheim" : ""));
        config::save_config();
        struct stat st {};
        ASSERT_EQ(::stat(file("config.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after);
    }
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFile) {
    config::startup(app_.path());
    config::save_config();
    const std::string before = halvorin::read_file(file("config.json"));
    // The cap below sits 16 bytes above the old file's size; this 4096-character server name makes
    // the new text longer, so the write fails.
    config::set(Key::IMAP_SERVER, std::string(4096, 'x'));
    {
        FileSizeLimit limit(before.size() + 16);
        EXPECT_THROW(config::save_config(), halvorin::FileError);
    }
    // The old file must be unchanged and the folder must hold nothing else, not even a partly
    // written file.
    EXPECT_EQ(halvorin::read_file(file("config.json")), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()), 1);
}

// The configuration-file variable is read relative to the application folder. It is not trimmed ("
// leer.json"), variables in it are not expanded, ".." is collapsed, an existing link is resolved,
// and missing folders are allowed. The key file stays in the application folder in every case.
TEST_F(ConfigTest, ConfigFileVariableIsTakenInsideTheApplicationFolder) {
    fs::create_directories(file("ziel"));
    fs::create_symlink(file("ziel"), file("link"));
    struct Case { std::string value; fs::path expected; };
    const std::vector<Case> cases = {
        {"sub/../eigen.json", file("eigen.json")},
        {" leer.json", file(" leer.json")},
        {"$HOME/x.json", file("$HOME/x.json")},
        {"link/c.json", file("ziel/c.json")},
        {"neu/ordner/c.json", file("neu/ordner/c.json")},
    };
    for (const auto& c : cases) {
        config_file_env_.set(c.value);
        config::startup(app_.path());
        EXPECT_EQ(config::config_file(), c.expected) << c.value;
        EXPECT_EQ(config::key_file(), file(".halvorin_config.key"));
    }
    // A file in a folder that does not exist yet: defaults, and the first save makes the folder.
    EXPECT_EQ(config::get_int(Key::IMAP_PORT), 993);
    config::set(Key::IMAP_PORT, std::int64_t{1993});
    EXPECT_EQ(config::save_config(), file("neu/ordner/c.json"));
    config::startup(app_.path());
    EXPECT_EQ(config::get_int(Key::IMAP_PORT), 1993);
    // The save went only to the named file; config.json in the folder was never made.
    EXPECT_FALSE(fs::exists(file("config.json")));

    // Set but empty names the application folder itself, which is no file.
    config_file_env_.set("");
    // With the variable set but empty, the path is the application folder itself, and reading it
    // fails with the system's reason.
    EXPECT_EQ(config_error_of([&] { config::startup(app_.path()); }),
              kReadError + s(app_.path()) + " (Is a directory)");
}

// Encoding pads to whole groups of four. Decoding skips characters outside the alphabet, and data
// after a padded group is dropped ("Zm9vYg==Zm9v" gives "foob"). A last group of one character, or
// of two or three without full padding, throws ConfigError.
TEST(ConfigBase64, EncodesPaddedAndDecodesLeniently) {
    const std::vector<std::pair<std::string, std::string>> encode = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\xFF\x00\xFE", 3), "/wD+"}};
    for (const auto& [bytes, text] : encode) {
        EXPECT_EQ(halvorin::base64_encode(bytes), text);
        EXPECT_EQ(config::base64_decode(text), bytes);
    }
    const std::vector<std::pair<std::string, std::string>> lenient = {
        {" Zm9v\r\nYg== ", "foob"}, {"Zm*9v.Yg!==", "foob"}, {"Zm9vYg==Zm9v", "foob"},
        {"=Zm9vYg==", "foob"}, {"Zm8=", "fo"}, {"Zm=9v", "foo"}};
    for (const auto& [text, bytes] : lenient) EXPECT_EQ(config::base64_decode(text), bytes) << text;
    for (const std::string cut : {"Zm9vY", "Zm9vYg", "Zm9vYmE", "Zm9vYg=", "Zg=Zm8="})
        EXPECT_THROW(config::base64_decode(cut), halvorin::ConfigError) << cut;
}

// Only text that starts with exactly "ENC:" is descrambled; a different case, a leading space or a
// value that is not text comes back unchanged.
TEST_F(ConfigTest, DecryptTakesOnlyTheExactPrefix) {
    config::startup(app_.path());
    for (const json& plain : {json(nullptr), json(""), json(42), json("enc:abc"), json("Enc:YWJj"),
                              json(" ENC:YWJj"), json("geheim"), json::array({"ENC:"})})
        EXPECT_EQ(config::decrypt_value(plain), plain) << plain.dump();
    // Empty text is not scrambled and needs no key, so no key file exists yet.
    EXPECT_EQ(config::encrypt_value(""), "");
    EXPECT_FALSE(fs::exists(file(".halvorin_config.key")));
    // The bare prefix is empty text, and still brings the key file into being.
    EXPECT_EQ(config::decrypt_value("ENC:"), "");
    EXPECT_TRUE(fs::exists(file(".halvorin_config.key")));
    const std::string secret = "Grüße, 秘密 & \"quotes\"";
    const std::string scrambled = config::encrypt_value(secret);
    EXPECT_TRUE(scrambled.starts_with("ENC:"));
    EXPECT_EQ(config::decrypt_value(scrambled), secret);
}

// Key texts accepted and rejected. Surrounding whitespace is trimmed. A 16-byte key is accepted
// and a 15-byte one is not. The first 22 characters of the 24-character encoding of 16 bytes lose
// their "==" and fail as Base64. A leading 0xFF byte fails as UTF-8.
TEST_F(ConfigTest, KeyFileTextIsCheckedWhenRead) {
    config::startup(app_.path());
    const std::string key16 = halvorin::base64_encode(std::string(16, '\x5a'));
    struct Case { std::string text; std::string error; };
    const std::vector<Case> cases = {
        {key16, ""},
        {"\n  " + key16 + " \r\n\t", ""},
        {halvorin::base64_encode(std::string(15, '\x5a')), kKeyError + "Ungültiger Config-Key"},
        {"", kKeyError + "Ungültiger Config-Key"},
        {key16.substr(0, 22), kKeyError + "Config-Key ist kein gültiges Base64 (letzte Gruppe ohne Auffüllung mit \"=\")"},
        {"\xFF" + key16, kKeyError + "Config-Key-Datei ist kein gültiges UTF-8: " + s(file(".halvorin_config.key"))},
    };
    for (const auto& c : cases) {
        // Removed first, so that write_file creates the file anew with only this case's text.
        fs::remove(file(".halvorin_config.key"));
        write_file(file(".halvorin_config.key"), c.text);
        EXPECT_EQ(config_error_of([] { config::ensure_config_key(); }), c.error) << c.text;
        // Loading a scrambled value fails the same way, and the file is never replaced.
        EXPECT_EQ(config_error_of([&] { start_with(R"({"IMAP_PASSWORD": "ENC:AAAA"})"); }), c.error);
        // The key file is only read: its text is unchanged after both calls, whether they failed
        // or not.
        EXPECT_EQ(key_file_text(), c.text);
    }
    fs::remove(file(".halvorin_config.key"));
    // A folder in place of the key file cannot serve as a key, so scrambling fails with kKeyError.
    fs::create_directory(file(".halvorin_config.key"));
    EXPECT_TRUE(config_error_of([] { config::encrypt_value("x"); }).starts_with(kKeyError));
}

// A hand-made key of 64 bytes, twice a new one, is used whole and repeats
// over a longer secret; what is stored is "ENC:" and the scrambled bytes in Base64.
TEST_F(ConfigTest, LongHandMadeKeyScramblesToTheKnownStoredText) {
    // The key is written before startup, so it is loaded instead of a new one being made.
    write_file(file(".halvorin_config.key"),
          "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09rh6O/2/QQLEhkgJy41PENKUVhfZm10e4KJkJeepayzug==");
    config::startup(app_.path());
    const std::string secret = "Passwort für das Postfach, so lang, dass sich der Schlüssel wiederholt";
    const std::string stored =
        "ENC:UWl8ZWpLWUYZJoTyJ3wHCwJYL+n+4P3Dytibnraj87aAhoja3WBqYWoAVEdWVGMuNCp/NQ4cF0E14+T7yYzE02RsamR1S0dG";
    // The stored text is fixed, because scrambling with a given key gives the same output every
    // time.
    EXPECT_EQ(config::encrypt_value(secret), stored);
    EXPECT_EQ(config::decrypt_value(stored), secret);
    // Descrambled bytes that are no UTF-8 ("a\xFF\xC3b" here) become one U+FFFD each.
    EXPECT_EQ(config::decrypt_value("ENC:YPfMdA=="), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// Removing the key does not stop startup: a new key is made, the old secrets descramble to
// different text, and that text is still valid UTF-8.
TEST_F(ConfigTest, LostKeyGivesGarbledSecretsAndANewKey) {
    config::startup(app_.path());
    config::set(Key::SAVE_PASSWORD, true);
    config::set(Key::IMAP_PASSWORD, std::string("Passwort-Ä"));
    config::set(Key::SMIME_KEY_PASSPHRASE, std::string("Phrase"));
    config::save_config();
    const std::string old_key = key_file_text();
    fs::remove(file(".halvorin_config.key"));
    EXPECT_NO_THROW(config::startup(app_.path()));
    EXPECT_NE(key_file_text(), old_key);
    EXPECT_NE(config::get_string(Key::IMAP_PASSWORD), "Passwort-Ä");
    EXPECT_NE(config::get_string(Key::SMIME_KEY_PASSPHRASE), "Phrase");
    EXPECT_TRUE(halvorin::is_valid_utf8(config::get_string(Key::IMAP_PASSWORD)));
}

// The two values differ in length, so a reader that caught a half-written value would see neither
// of them; empty text can only come before the first write.
TEST_F(ConfigTest, ReadersSeeWholeValuesWhileAWriterChangesThem) {
    config::startup(app_.path());
    const std::string a(1000, 'a'), b(3000, 'b');
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) config::set(Key::IMAP_SERVER, i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string v = config::get_string(Key::IMAP_SERVER);
        ASSERT_TRUE(v.empty() || v == a || v == b);
    }
    writer.join();
}

// A worker saves the refresh token through set_and_save while the main thread sets the server and
// saves. Neither save may drop the other side's latest value.
TEST_F(ConfigTest, WorkerSaveAndWindowSaveKeepEachOthersChanges) {
    config::startup(app_.path());
    config::set(Key::SAVE_PASSWORD, true);
    std::thread worker([] {
        for (int i = 0; i < 40; ++i) config::set_and_save(Key::OAUTH_REFRESH_TOKEN, "rt-" + std::to_string(i));
    });
    for (int i = 0; i < 40; ++i) {
        config::set(Key::IMAP_SERVER, "host-" + std::to_string(i));
        config::save_config();
    }
    worker.join();
    // Whatever the interleaving, the file ends with both sides' last values.
    config::startup(app_.path());
    EXPECT_EQ(config::get_string(Key::IMAP_SERVER), "host-39");
    EXPECT_EQ(config::get_string(Key::OAUTH_REFRESH_TOKEN), "rt-39");
    const std::string text = halvorin::read_file(file("config.json"));
    // With SAVE_PASSWORD on, the refresh token is stored scrambled, so its plain text is absent
    // from the file.
    EXPECT_EQ(text.find("rt-39"), std::string::npos);
}

// The console program starts up the settings store before anything else.

// A copy of the console program in a folder of its own: the key file lives
// beside the program, and other tests run the build's copy at the same time.
fs::path private_gateway(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / "mail-gateway";
    // Overwrites a copy left from an earlier run in the same folder.
    fs::copy_file(HALVORIN_BINARY_DIR "/mail-gateway", copy, fs::copy_options::overwrite_existing);
    return copy;
}

// A configuration file that ends mid-value makes the program exit with code 2 and print the read
// error, with a newline, to standard error. A configuration path in a folder that does not exist
// starts with defaults and exits 0, making neither the folder nor a key file beside the private
// copy.
TEST(ConfigConsoleStartUp, BrokenConfigEndsWithTheMessageAndNoConfigStartsClean) {
    TempDir dir;
    const fs::path broken = dir.path() / "broken.json";
    write_file(broken, "{\"IMAP_PORT\": ");
    const ProgramRun bad = run_gateway({"--check-config"}, broken);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err, kReadError + s(broken) +
                           " (parse error at line 1, column 15: syntax error while parsing value - "
                           "unexpected end of input; expected '[', '{', or a literal)\n");

    const fs::path missing = dir.path() / "sub" / "config.json";
    const fs::path program = private_gateway(dir.path() / "prog");
    const ProgramRun ok = run_gateway({"--check-config"}, missing, {}, program);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_FALSE(fs::exists(dir.path() / "sub"));
    EXPECT_FALSE(fs::exists(program.parent_path() / ".halvorin_config.key"));
}
}  // namespace

// The file holds a password typed in plain text and has a looser mode; --save-config must rewrite
// all settings with the password scrambled and the file owner-only.
TEST(ConfigConsoleStartUp, SaveConfigStoresATypedPasswordScrambledAndOwnerOnly) {
    TempDir dir;
    const fs::path config_file = dir.path() / "config.json";
    write_file(config_file, "{\"SAVE_PASSWORD\": true, \"IMAP_PASSWORD\": \"im Klartext getippt\"}");
    ASSERT_EQ(::chmod(config_file.c_str(), 0644), 0);
    const ProgramRun r = run_gateway({"--save-config"}, config_file, {}, private_gateway(dir.path() / "prog"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Konfiguration gespeichert: " + s(config_file) + "\n");
    const std::string text = halvorin::read_file(config_file);
    EXPECT_EQ(text.find("im Klartext getippt"), std::string::npos) << text;
    EXPECT_NE(text.find("\"IMAP_PORT\""), std::string::npos);  // the whole settings, as the window saves them
    struct stat st {};
    ASSERT_EQ(::stat(config_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
