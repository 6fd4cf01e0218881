#include "imap/mail_client.h"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "config/config.h"
#include "common/errors.h"
#include "common/gobj.h"
#include "imap/commands.h"
#include "oauth/access_token.h"
#include "common/text.h"

namespace mail_client {

using config::Key;

namespace {

// How the connect line writes a switch.
const char* true_false(bool b) { return b ? "True" : "False"; }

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
    // Without a usable sign-in there is nothing to open a connection for.
    const bool oauth2 = config::get_string(Key::IMAP_AUTH) == "oauth2";
    const std::string access_token = oauth2 ? oauth::access_token(cancellable) : std::string();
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
    try {
        if (oauth2) {
            try {
                conn->authenticate_bearer(config::get_string(Key::IMAP_USER), access_token);
            } catch (const halvorin::ImapError&) {
                // A refused token is not used again: the next connection asks for a new one.
                oauth::forget_access_token();
                throw;
            }
        } else {
            conn->login(config::get_string(Key::IMAP_USER), config::get_string(Key::IMAP_PASSWORD));
        }
    } catch (const halvorin::ImapError& e) {
        // A refusal keeps the connection open; a drop does not.
        if (conn->usable()) throw LoginRefusedError(e.what(), std::current_exception());
        throw;
    }
    return conn;
}

std::string uid_text(std::uint32_t uid) { return std::to_string(uid); }

// The first refusal among pipelined results, as the text of a failure.
void check_all(const std::vector<imap::Result>& results, const std::vector<imap::Command>& commands) {
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].tagged.status != "OK")
            throw halvorin::ImapError(commands[i].label + " fehlgeschlagen: " + results[i].tagged.text);
}

}  // namespace

MailClient::MailClient(GCancellable* cancellable) : cancellable_(cancellable) {
    const bool use_ssl = config::get_bool(Key::IMAP_USE_SSL);
    const bool use_starttls = config::get_bool(Key::IMAP_STARTTLS);
    if (use_ssl && use_starttls)
        spdlog::warn("{}", "IMAP_USE_SSL und IMAP_STARTTLS gleichzeitig aktiviert; STARTTLS wird ignoriert");
    spdlog::info("Verbinde zu {}:{} (ssl={}, starttls={})", config::get_string(Key::IMAP_SERVER),
                 config::get_int(Key::IMAP_PORT), true_false(use_ssl), true_false(use_starttls));
    server = open_connection(cancellable, true);

    processed_folder = config::get_string(Key::PROCESSED_FOLDER);
    if (processed_folder.empty()) processed_folder = find_folder("Verarbeitet").value_or("");
    if (!processed_folder.empty())
        spdlog::info("Verarbeitungsordner: {}", halvorin::escape_controls(processed_folder));
    else
        spdlog::warn("{}", "Kein Verarbeitet-Ordner gefunden/konfiguriert");
}

MailClient::~MailClient() = default;

bool MailClient::connected() const { return server && server->usable(); }

void MailClient::disconnect() {
    forget_batch();
    server.reset();
}

void MailClient::reconnect() {
    forget_batch();
    server.reset();
    server = open_connection(cancellable_, true);
}

std::vector<std::uint32_t> MailClient::fetch_unseen() {
    const auto info = imap::select(*server, config::get_string(Key::IMAP_FOLDER));
    keeps_keyword_ = info.keeps_keyword(kFailedKeyword);
    uid_validity_ = info.uid_validity;
    return imap::uid_search_unseen(*server);
}

void MailClient::forget_batch() {
    batch_.clear();
    sizes_.clear();
    ahead_.reset();
}

void MailClient::drop_ahead() {
    // Read now, so that no reply waits in the connection for nobody.
    if (const auto ahead = std::exchange(ahead_, std::nullopt); ahead && connected())
        server->take_reply(ahead->ticket);
}

void MailClient::plan_batch(const std::vector<std::uint32_t>& uids) {
    drop_ahead();
    forget_batch();
    if (uids.size() < 2) return;
    try {
        sizes_ = imap::uid_fetch_sizes(*server, uids);
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (const halvorin::ImapError&) {
        // Without the sizes each message is fetched in turn, as it is handled.
        if (!connected()) throw;
        return;
    }
    batch_ = uids;
}

bool MailClient::fetch_ahead(std::uint32_t uid, std::uint64_t held) {
    if (ahead_) return ahead_->uid == uid;
    const auto size = sizes_.find(uid);
    // A message too large to be held next to what the caller holds is
    // fetched in turn.
    if (size == sizes_.end() || held + size->second > kFetchAheadBytes) return false;
    ahead_ = Ahead{uid, imap::send_fetch_body(*server, uid)};
    return true;
}

std::string MailClient::fetch_message(std::uint32_t uid) {
    if (ahead_ && ahead_->uid == uid) {
        const Ahead ahead = *std::exchange(ahead_, std::nullopt);
        return imap::take_fetch_body(*server, ahead.ticket, uid);
    }
    drop_ahead();
    return imap::uid_fetch_body(*server, uid);
}

std::optional<std::string> MailClient::find_folder(std::string_view target_name) {
    const std::string target = lower(target_name);
    for (const auto& name : imap::list(*server))
        if (lower(name).find(target) != std::string::npos) return name;
    return std::nullopt;
}

void MailClient::move_processed(std::uint32_t uid, const std::function<void()>& once_sent) {
    using imap::Arg;
    const std::string id = uid_text(uid);
    const imap::Command seen{"UID STORE", {Arg::raw("UID STORE " + id + " +FLAGS.SILENT (\\Seen)")}};
    // Every command of a step goes out before any reply is read.
    auto send = [&](const std::vector<imap::Command>& step) {
        return server->send_early(step);
    };
    auto settle = [&](const std::vector<std::string>& tickets, const std::vector<imap::Command>& step) {
        std::vector<imap::Result> results;
        for (const auto& t : tickets) results.push_back(server->take_reply(t));
        check_all(results, step);
    };
    auto last_step = [&](const std::vector<imap::Command>& step) {
        const auto tickets = send(step);
        if (once_sent) once_sent();
        settle(tickets, step);
    };
    try {
        if (processed_folder.empty()) {
            spdlog::warn("{}", "Kein Zielordner definiert \u2013 Mail bleibt im Posteingang");
            last_step({seen});
            return;
        }
        const bool can_move = server->has_capability("MOVE");
        const Arg folder = imap::folder_arg(can_move ? "UID MOVE" : "UID COPY", processed_folder);
        // \Seen first: servers keep the flags in the copy, so the message
        // arrives in the processed folder read.
        if (can_move) {
            last_step({seen, {"UID MOVE", {Arg::raw("UID MOVE " + id), folder}}});
            return;
        }
        const std::vector<imap::Command> copy{seen, {"UID COPY", {Arg::raw("UID COPY " + id), folder}}};
        settle(send(copy), copy);
        // A plain EXPUNGE would also remove what other clients have only
        // flagged as deleted; with UIDPLUS only this message goes.
        last_step({{"UID STORE", {Arg::raw("UID STORE " + id + " +FLAGS.SILENT (\\Deleted)")}},
                   server->has_capability("UIDPLUS") ? imap::Command{"UID EXPUNGE", {Arg::raw("UID EXPUNGE " + id)}}
                                                     : imap::Command{"EXPUNGE", {Arg::raw("EXPUNGE")}}});
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        throw halvorin::ImapError(std::string("Fehler beim Verschieben: ") + e.what(), std::current_exception());
    }
}

bool MailClient::mark_failed(std::uint32_t uid) {
    if (!connected()) return false;
    const std::string flags = keeps_keyword_ ? std::string("\\Seen ") + kFailedKeyword : "\\Seen";
    try {
        server->run("UID STORE", {imap::Arg::raw("UID STORE " + uid_text(uid) + " +FLAGS.SILENT (" + flags + ")")});
        return true;
    } catch (const halvorin::InterruptedError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t MailClient::requeue_failed() {
    imap::select(*server, config::get_string(Key::IMAP_FOLDER));
    const auto uids = imap::uid_search(*server, std::string("KEYWORD ") + kFailedKeyword);
    if (uids.empty()) return 0;
    std::string set;
    for (const auto uid : uids) set += (set.empty() ? "" : ",") + uid_text(uid);
    server->run("UID STORE",
                {imap::Arg::raw("UID STORE " + set + " -FLAGS.SILENT (\\Seen " + kFailedKeyword + ")")});
    return uids.size();
}

bool MailClient::can_idle() const { return connected() && server->has_capability("IDLE"); }

imap::IdleEnd MailClient::idle(unsigned seconds, const std::function<bool()>& stop) {
    return server->idle(seconds, stop);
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
    imap::select(*conn, config::get_string(Key::IMAP_FOLDER));
    try {
        conn->logout();
    } catch (...) {
        // The test has passed once the folder was selected.
    }
}

}  // namespace mail_client
