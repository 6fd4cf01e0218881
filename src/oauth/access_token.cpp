#include "oauth/access_token.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>

#include "common/errors.h"
#include "config/config.h"
#include "oauth/pkce.h"

namespace oauth {

using config::Key;

namespace {

constexpr auto kMargin = std::chrono::minutes(5);

struct Kept {
    std::string access_token;
    std::chrono::system_clock::time_point expires_at;
    std::string source;  // the token endpoint and client it came from
};

std::string fingerprint(const std::string& refresh_token) { return s256_challenge(refresh_token); }

// Held across a refresh, so two connections never refresh at once.
std::mutex g_mutex;
Kept g_kept;
// Fingerprint of the refresh token the server refused: never sent again.
// Its own lock, so the window can ask signed_in() while a refresh waits on
// the network.
std::mutex g_refused_mutex;
std::string g_refused;

bool refused(const std::string& refresh_token) {
    std::lock_guard lock(g_refused_mutex);
    return !g_refused.empty() && g_refused == fingerprint(refresh_token);
}

void set_refused(std::string fp) {
    std::lock_guard lock(g_refused_mutex);
    g_refused = std::move(fp);
}

void store_refresh_token(const std::string& token) {
    if (!config::get_bool(Key::SAVE_PASSWORD)) {
        config::set(Key::OAUTH_REFRESH_TOKEN, token);
        return;
    }
    try {
        config::set_and_save(Key::OAUTH_REFRESH_TOKEN, token);
    } catch (const std::exception& e) {
        // The new token still works for this run; only the file is behind.
        spdlog::error("Neues OAuth2-Token konnte nicht in der Konfiguration gespeichert werden: {}", e.what());
    }
}

}  // namespace

std::string access_token(GCancellable* cancellable) {
    std::lock_guard lock(g_mutex);
    const Endpoints ep = endpoints_from_config();
    const std::string source = ep.token_url + '\n' + ep.client_id;
    if (!g_kept.access_token.empty() && g_kept.source == source &&
        g_kept.expires_at - kMargin > std::chrono::system_clock::now())
        return g_kept.access_token;

    const std::string refresh = config::get_string(Key::OAUTH_REFRESH_TOKEN);
    if (refresh.empty())
        throw halvorin::SignInRequiredError(
            "Nicht angemeldet: bitte in den Einstellungen über OAuth2 anmelden (oder mail-gateway --login)");
    if (refused(refresh)) throw halvorin::SignInRequiredError(kSignInExpired);

    TokenSet t;
    try {
        t = refresh_access_token(ep, refresh, cancellable);
    } catch (const halvorin::SignInRequiredError&) {
        set_refused(fingerprint(refresh));
        g_kept = {};
        spdlog::error("{}", kSignInExpired);
        throw;
    }
    if (!t.refresh_token.empty() && t.refresh_token != refresh) store_refresh_token(t.refresh_token);
    g_kept = {t.access_token, t.expires_at, source};
    return g_kept.access_token;
}

void keep_sign_in(const TokenSet& tokens) {
    std::lock_guard lock(g_mutex);
    const Endpoints ep = endpoints_from_config();
    set_refused({});
    g_kept = {tokens.access_token, tokens.expires_at, ep.token_url + '\n' + ep.client_id};
    if (!tokens.refresh_token.empty()) store_refresh_token(tokens.refresh_token);
}

void forget_access_token() {
    std::lock_guard lock(g_mutex);
    g_kept = {};
}

bool signed_in() {
    const std::string refresh = config::get_string(Key::OAUTH_REFRESH_TOKEN);
    return !refresh.empty() && !refused(refresh);
}

}  // namespace oauth
