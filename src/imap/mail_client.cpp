#include "imap/mail_client.h"

#include <glib.h>
#include <spdlog/spdlog.h>

#include "config/config.h"
#include "common/errors.h"
#include "common/gobj.h"
#include "imap/connection.h"
#include "oauth/access_token.h"

namespace mail_client {

using config::Key;

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Full Unicode lower-casing, as the folder match needs ("Verarbeitet" in
// "INBOX/UNVERARBEITET").
std::string lower(std::string_view s) {
    halvorin::GCharPtr out(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())));
    return out ? std::string(out.get()) : std::string(s);
}

// Opens the connection by the rules both the loop and the window's test use:
// implicit TLS when IMAP_USE_SSL, else plain and, with IMAP_STARTTLS,
// upgraded. `rewrap_starttls` decides how a STARTTLS failure is reported.
std::unique_ptr<imap::Connection> open_connection(GCancellable* cancellable, bool rewrap_starttls) {
    const bool use_ssl = config::get_bool(Key::IMAP_USE_SSL);
    const bool use_starttls = config::get_bool(Key::IMAP_STARTTLS);
    imap::Endpoint ep;
    ep.host = config::get_string(Key::IMAP_SERVER);
    ep.port = static_cast<int>(config::get_int(Key::IMAP_PORT));
    ep.implicit_tls = use_ssl;
    ep.cancellable = cancellable;
    auto conn = std::make_unique<imap::Connection>(ep);
    if (use_starttls && !use_ssl) {
        try {
            conn->starttls();
        } catch (const halvorin::InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            if (!rewrap_starttls) throw;
            throw halvorin::ImapError(std::string("STARTTLS konnte nicht initialisiert werden: ") + e.what(),
                                      std::current_exception());
        }
    }
    if (config::get_string(Key::IMAP_AUTH) == "oauth2") {
        try {
            conn->authenticate_bearer(config::get_string(Key::IMAP_USER), oauth::access_token(cancellable));
        } catch (const halvorin::ImapError&) {
            // A refused token is not used again: the next connection asks for a new one.
            oauth::forget_access_token();
            throw;
        }
    } else {
        conn->login(config::get_string(Key::IMAP_USER), config::get_string(Key::IMAP_PASSWORD));
    }
    return conn;
}

}  // namespace

MailClient::MailClient(GCancellable* cancellable) {
    const bool use_ssl = config::get_bool(Key::IMAP_USE_SSL);
    const bool use_starttls = config::get_bool(Key::IMAP_STARTTLS);
    if (use_ssl && use_starttls)
        spdlog::warn("{}", "IMAP_USE_SSL und IMAP_STARTTLS gleichzeitig aktiviert; STARTTLS wird ignoriert");
    spdlog::info("Verbinde zu {}:{} (ssl={}, starttls={})", config::get_string(Key::IMAP_SERVER),
                 config::get_int(Key::IMAP_PORT), py_bool(use_ssl), py_bool(use_starttls));
    server = open_connection(cancellable, true);

    processed_folder = config::get_string(Key::PROCESSED_FOLDER);
    if (processed_folder.empty()) processed_folder = find_folder("Verarbeitet").value_or("");
    if (!processed_folder.empty())
        spdlog::info("Verarbeitungsordner: {}", processed_folder);
    else
        spdlog::warn("{}", "Kein Verarbeitet-Ordner gefunden/konfiguriert");
}

MailClient::~MailClient() = default;

std::vector<std::uint32_t> MailClient::fetch_unseen() {
    server->select(config::get_string(Key::IMAP_FOLDER));
    return server->uid_search_unseen();
}

std::string MailClient::fetch_message(std::uint32_t uid) { return server->uid_fetch_body(uid); }

std::optional<std::string> MailClient::find_folder(std::string_view target_name) {
    const std::string target = lower(target_name);
    for (const auto& name : server->list())
        if (lower(name).find(target) != std::string::npos) return name;
    return std::nullopt;
}

void MailClient::move_processed(std::uint32_t uid) {
    if (processed_folder.empty()) {
        spdlog::warn("{}", "Kein Zielordner definiert \u2013 Mail bleibt im Posteingang");
        return;
    }
    try {
        server->uid_copy(uid, processed_folder);
        server->uid_store_add_flags(uid, "\\Deleted");
        // A plain EXPUNGE would also remove what other clients have only
        // flagged as deleted; with UIDPLUS only this message goes.
        if (server->has_capability("UIDPLUS"))
            server->uid_expunge(uid);
        else
            server->expunge();
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        spdlog::error("Fehler beim Verschieben: {}", e.what());
    }
}

void MailClient::close() {
    if (!server) return;
    try {
        server->logout();
    } catch (...) {
        // Logging out is best effort: the run ends either way.
    }
}

void test_connection() {
    auto conn = open_connection(nullptr, false);
    conn->select(config::get_string(Key::IMAP_FOLDER));
    try {
        conn->logout();
    } catch (...) {
        // The test has passed once the folder was selected.
    }
}

}  // namespace mail_client
