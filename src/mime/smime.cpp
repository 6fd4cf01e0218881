#include "mime/smime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "config/config.h"
#include "common/errors.h"
#include "common/platform.h"
#include "common/files.h"
#include "common/text.h"

namespace smime {
namespace {

namespace fs = std::filesystem;
using halvorin::SmimeError;

constexpr std::size_t kHeaderWindow = 8192;
constexpr std::array<std::string_view, 2> kEncryptedTypes = {"application/pkcs7-mime",
                                                             "application/x-pkcs7-mime"};
// The smime-type values of an encrypted message; none at all counts too.
constexpr std::array<std::string_view, 2> kEncryptedSmimeTypes = {"enveloped-data",
                                                                  "authenveloped-data"};
// AES-GCM mail (Outlook on the web and other current clients) is CMS
// AuthEnvelopedData, which only the tool's "cms" command can open.
constexpr std::string_view kAuthEnvelopedMarker = "smime-type=authenveloped-data";

// The first bytes of a message with ASCII capitals made small.
std::string lower_window(std::string_view message) {
    return halvorin::ascii_lower(message.substr(0, kHeaderWindow));
}

// The first bytes of the file, made small as lower_window(); nothing when
// the file cannot be read.
std::optional<std::string> header_window(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kHeaderWindow, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return lower_window(bytes);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The unfolded value of the message's own first Content-Type header, from
// its header section (up to the first empty line); nothing when it has none.
// Text further down (a subject, a body, an enclosed message) never counts.
std::optional<std::string> top_content_type(std::string_view window) {
    std::optional<std::string> value;
    while (!window.empty()) {
        const auto lf = window.find('\n');
        std::string_view line = window.substr(0, lf);
        window.remove_prefix(lf == std::string_view::npos ? window.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        const bool folded = line.front() == ' ' || line.front() == '\t';
        if (value && folded) {
            *value += ' ';
            *value += trimmed(line);
            continue;
        }
        if (value) break;
        constexpr std::string_view kName = "content-type:";
        if (line.substr(0, kName.size()) == kName) value = std::string(trimmed(line.substr(kName.size())));
    }
    return value;
}

bool declares_auth_enveloped(const fs::path& eml_path) {
    const auto window = header_window(eml_path);
    return window && window->find(kAuthEnvelopedMarker) != std::string::npos;
}

struct DecryptRequest {
    std::string in, cert, key, passphrase;  // paths as UTF-8 text
};

struct DecryptOutcome {
    fs::path decrypted;  // set on success only
    std::string error;   // the tool's trimmed standard error on failure
};

// One run of "openssl <command> -decrypt" into a fresh temporary file. The
// passphrase travels on standard input, never on the command line.
DecryptOutcome run_decrypt(std::string_view command, const DecryptRequest& req) {
    fs::path created;
    try {
        created = halvorin::platform::create_temp_file("halvorin-XXXXXX.eml");
    } catch (const halvorin::Error& e) {
        throw SmimeError(std::string("Temporäre Datei für die Entschlüsselung nicht anlegbar: ") + e.what(),
                         std::current_exception());
    }
    // The file goes again on every way out but success.
    halvorin::RemoveOnExit guard(created);

    std::vector<std::string> argv = {"openssl", std::string(command), "-decrypt", "-in", req.in,
                                     "-recip", req.cert, "-inkey", req.key};
    std::optional<std::string> input;
    if (!req.passphrase.empty()) {
        argv.insert(argv.end(), {"-passin", "stdin"});
        input = req.passphrase + "\n";
    }
    argv.insert(argv.end(), {"-out", halvorin::path_to_utf8(guard.path())});

    halvorin::ChildResult result;
    try {
        result = halvorin::run_child(argv, input, guard.path());
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (const halvorin::Error& e) {
        throw SmimeError(e.what(), std::current_exception());
    }
    DecryptOutcome outcome;
    if (result.exited_ok) {
        outcome.decrypted = guard.release();
    } else {
        outcome.error = halvorin::trim_unicode(halvorin::make_valid_utf8(result.stderr_bytes));
    }
    return outcome;
}

// Whether a window made small holds an encrypted message's Content-Type.
bool names_encryption(const std::string& window) {
    const auto value = top_content_type(window);
    if (!value) return false;
    std::string_view rest = *value;
    const auto semicolon = rest.find(';');
    const std::string_view type = trimmed(rest.substr(0, semicolon));
    if (std::find(kEncryptedTypes.begin(), kEncryptedTypes.end(), type) == kEncryptedTypes.end()) return false;
    // Parameters: the smime-type, when there is one, must name encryption
    // (signed-data and certs-only are no encrypted messages).
    while (semicolon != std::string_view::npos && !rest.empty()) {
        const auto next = rest.find(';');
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
        const std::string_view param = trimmed(rest.substr(0, rest.find(';')));
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || trimmed(param.substr(0, eq)) != "smime-type") continue;
        std::string_view v = trimmed(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::find(kEncryptedSmimeTypes.begin(), kEncryptedSmimeTypes.end(), v) !=
               kEncryptedSmimeTypes.end();
    }
    return true;
}

}  // namespace

bool is_smime_encrypted(const std::filesystem::path& eml_path) {
    const auto window = header_window(eml_path);
    return window && names_encryption(*window);
}

bool is_smime_encrypted_message(std::string_view message) { return names_encryption(lower_window(message)); }

std::filesystem::path decrypt_smime_message(const std::filesystem::path& eml_path) {
    using config::Key;
    DecryptRequest req;
    req.cert = config::get_string(Key::SMIME_CERT_FILE);
    req.key = config::get_string(Key::SMIME_KEY_FILE);
    if (req.cert.empty() || req.key.empty())
        throw SmimeError("S/MIME-Entschlüsselung benötigt Zertifikat und privaten Schlüssel.");
    std::error_code ec;
    if (!fs::exists(halvorin::utf8_to_path(req.cert), ec))
        throw SmimeError("S/MIME-Zertifikat nicht gefunden: " + req.cert);
    if (!fs::exists(halvorin::utf8_to_path(req.key), ec))
        throw SmimeError("S/MIME-Schlüsseldatei nicht gefunden: " + req.key);
    req.passphrase = config::get_string(Key::SMIME_KEY_PASSPHRASE);
    req.in = halvorin::path_to_utf8(eml_path);

    DecryptOutcome outcome = run_decrypt("smime", req);
    // The "smime" command cannot open AuthEnvelopedData; a message that
    // declares it gets one more try with "cms", whose result then counts.
    if (outcome.decrypted.empty() && declares_auth_enveloped(eml_path))
        outcome = run_decrypt("cms", req);
    if (outcome.decrypted.empty())
        throw SmimeError("S/MIME-Entschlüsselung fehlgeschlagen: " +
                         (outcome.error.empty() ? std::string("OpenSSL-Fehler") : outcome.error));

    spdlog::info("{}", "S/MIME-Nachricht erfolgreich entschlüsselt");
    return outcome.decrypted;
}

}  // namespace smime
