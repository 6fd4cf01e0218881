/*
 * A test OAuth 2.0 authorization server built on libsoup, run on its own thread with a private
 * GLib main context. It serves /authorize, /devicecode and /token over HTTPS only, using the
 * loopback certificate signed by the test CA, and /introspect over both HTTPS and plain HTTP. All
 * codes and tokens live in State under one mutex, which both the request handler and the
 * test-facing setters and getters take. The constructor returns once both listeners are up or
 * throws, and the destructor quits the loop and joins the thread.
 */
#include "support_oauth_server.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.h"
#include "oauth/pkce.h"
#include "support_dovecot.h"

using nlohmann::json;

// Token data here is read and changed only while holding mutex, both by the server thread and by
// test calls.
struct OAuthServer::State {
    mutable std::mutex mutex;
    std::string user = "alice";
    int access_lifetime = 3600;
    // When not empty, /authorize sends this state back instead of the one the client sent.
    std::string state_override;
    // How many matching device-code polls answer authorization_pending before one gets tokens.
    int pending_polls = 0;
    // Counters read back by token_requests() and device_polls().
    int token_requests = 0, device_polls = 0;
    struct Code { std::string challenge, redirect_uri; bool used = false; };
    // Authorization codes by value, each with its PKCE challenge and redirect URI; used makes a
    // code single-use.
    std::map<std::string, Code> codes;
    // Refresh tokens still accepted; redeeming one removes it.
    std::set<std::string> refresh_tokens;
    // Access token to expiry time, checked by /introspect.
    std::map<std::string, std::chrono::steady_clock::time_point> access_tokens;
    std::string current_refresh, last_code;
    // Every secret fresh() made, in order, as returned by secrets_handed_out().
    std::vector<std::string> handed_out;
    // The one outstanding device code; cleared once redeemed.
    std::string device_code;

    // Created, used and released only on the server thread.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;

    // A prefixed random token, recorded in handed_out; the prefix tells its kind apart in that
    // list.
    std::string fresh(const char* prefix) {
        std::string t = std::string(prefix) + oauth::random_urlsafe(24);
        handed_out.push_back(t);
        return t;
    }
    // A token answer: new access token and a new (rotated) refresh token.
    json grant() {
        json out;
        out["access_token"] = fresh("at-");
        // Expiry is now plus access_lifetime at grant time, so after set_access_lifetime(0) new
        // tokens are already inactive at introspection, which needs expiry strictly after now.
        access_tokens[out["access_token"]] = std::chrono::steady_clock::now() + std::chrono::seconds(access_lifetime);
        // The new refresh token joins any others still valid; only a refresh grant removes the one
        // it redeems.
        current_refresh = fresh("rt-");
        refresh_tokens.insert(current_refresh);
        out["refresh_token"] = current_refresh;
        out["token_type"] = "Bearer";
        out["expires_in"] = access_lifetime;
        return out;
    }
};

namespace {

using Params = std::map<std::string, std::string>;

// Decodes a form or query string, where WWW_FORM turns + into a space; empty text, or text GLib
// rejects, gives an empty map.
Params parse_params(const char* text, std::size_t len) {
    Params out;
    if (!text || !len) return out;
    GHashTable* t = g_uri_parse_params(text, static_cast<gssize>(len), "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (!t) return out;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, t);
    while (g_hash_table_iter_next(&it, &k, &v)) out[static_cast<char*>(k)] = static_cast<char*>(v);
    g_hash_table_unref(t);
    return out;
}

void reply_json(SoupServerMessage* msg, unsigned status, const json& body) {
    const std::string text = body.dump();
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

// OAuth error replies: status 400 with the error code and a description.
void reply_error(SoupServerMessage* msg, const std::string& error) {
    reply_json(msg, 400, json{{"error", error}, {"error_description", "test server: " + error}});
}

// Percent-encodes all but unreserved characters, for values put into the redirect query.
std::string escape(const std::string& s) {
    char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
    std::string out = e;
    g_free(e);
    return out;
}

Params form_of(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    return parse_params(body->data, static_cast<std::size_t>(body->length));
}

// Each request runs wholly under the state mutex, so test calls never see a request half applied.
void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto& s = *static_cast<OAuthServer::State*>(data);
    std::lock_guard lock(s.mutex);
    const std::string p = path;
    // The scheme tells which of the two listeners the request came in on.
    const bool https = g_strcmp0(g_uri_get_scheme(soup_server_message_get_uri(msg)), "https") == 0;
    // Open on both listeners; a missing, unknown or expired token is just inactive, and an active
    // one reports the user current at query time.
    if (p == "/introspect") {
        const Params f = form_of(msg);
        const auto it = s.access_tokens.find(f.count("token") ? f.at("token") : "");
        const bool active = it != s.access_tokens.end() && it->second > std::chrono::steady_clock::now();
        reply_json(msg, 200, active ? json{{"active", true}, {"username", s.user}} : json{{"active", false}});
        return;
    }
    // Every other path exists only over HTTPS; plain HTTP gets 404.
    if (!https) {
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    if (p == "/authorize") {
        const char* q = g_uri_get_query(soup_server_message_get_uri(msg));
        const Params a = parse_params(q, q ? std::strlen(q) : 0);
        auto get = [&](const char* k) { return a.count(k) ? a.at(k) : std::string(); };
        const std::string redirect = get("redirect_uri");
        // Only loopback redirect URIs with an explicit port are accepted.
        const bool loopback = redirect.starts_with("http://127.0.0.1:") || redirect.starts_with("http://localhost:");
        // Answers 400 unless this is a PKCE S256 code request from the test client with a state;
        // 43 is the unpadded base64url length of a SHA-256 digest.
        if (get("response_type") != "code" || get("client_id") != OAuthServer::client_id() || !loopback ||
            get("code_challenge_method") != "S256" || get("code_challenge").size() != 43 || get("state").empty()) {
            soup_server_message_set_status(msg, 400, nullptr);
            return;
        }
        const std::string code = s.fresh("code-");
        s.codes[code] = {get("code_challenge"), redirect, false};
        s.last_code = code;
        // state_override lets a test send back a state the client did not ask for.
        const std::string state = s.state_override.empty() ? get("state") : s.state_override;
        const std::string location = redirect + "?code=" + escape(code) + "&state=" + escape(state);
        // The browser is sent back to the client's redirect URI with code and state as escaped
        // query values.
        soup_server_message_set_redirect(msg, 302, location.c_str());
        return;
    }
    // The remaining endpoints read form-encoded request bodies.
    const Params f = form_of(msg);
    auto get = [&](const char* k) { return f.count(k) ? f.at(k) : std::string(); };
    if (p == "/devicecode") {
        if (get("client_id") != OAuthServer::client_id()) return reply_error(msg, "invalid_client");
        // A new device code replaces any earlier one; the user code and verification URI are fixed
        // texts, and interval 1 asks for one poll per second.
        s.device_code = s.fresh("dc-");
        reply_json(msg, 200,
                   json{{"device_code", s.device_code}, {"user_code", "HALV-0RIN"},
                        {"verification_uri", "https://127.0.0.1/device"}, {"expires_in", 60}, {"interval", 1}});
        return;
    }
    if (p != "/token") {
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    // Counted before any check, so rejected requests count too.
    ++s.token_requests;
    if (get("client_id") != OAuthServer::client_id()) return reply_error(msg, "invalid_client");
    const std::string grant = get("grant_type");
    if (grant == "authorization_code") {
        const auto it = s.codes.find(get("code"));
        // Refused if the code is unknown or already used, if the redirect URI differs, or if the
        // verifier's S256 hash differs from the stored challenge.
        if (it == s.codes.end() || it->second.used || it->second.redirect_uri != get("redirect_uri") ||
            oauth::s256_challenge(get("code_verifier")) != it->second.challenge)
            return reply_error(msg, "invalid_grant");
        // Marked used rather than removed, so a second exchange of the same code is refused.
        it->second.used = true;
        return reply_json(msg, 200, s.grant());
    }
    if (grant == "refresh_token") {
        // erase returns 0 for an unknown or already redeemed token; with grant() issuing a new
        // one, each refresh token works once.
        if (!s.refresh_tokens.erase(get("refresh_token"))) return reply_error(msg, "invalid_grant");
        return reply_json(msg, 200, s.grant());
    }
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        ++s.device_polls;
        // The empty check refuses polls after redemption, when a poll without device_code would
        // otherwise match the cleared value.
        if (get("device_code") != s.device_code || s.device_code.empty()) return reply_error(msg, "invalid_grant");
        // With pending_polls at 2, the first two matching polls get authorization_pending and the
        // third gets tokens.
        if (s.pending_polls > 0) {
            --s.pending_polls;
            return reply_error(msg, "authorization_pending");
        }
        s.device_code.clear();
        return reply_json(msg, 200, s.grant());
    }
    reply_error(msg, "unsupported_grant_type");
}

// A GLib TLS database of the test CA for clients of this server; the caller owns the reference,
// and a load failure throws with GLib's message.
GTlsDatabase* test_ca_database() {
    GError* err = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(DovecotServer::ca_file().c_str(), &err);
    if (!db) {
        std::string m = err->message;
        g_error_free(err);
        throw std::runtime_error("test CA: " + m);
    }
    return db;
}

}  // namespace

namespace {

// TLS handshakes run on GLib's worker threads, which idle for half a second
// before they end. At the end of the process the leak checker cannot read
// such a thread's TLS-library data and crashes, so the process waits for
// them (once, before the checker runs).
struct IdleWorkersEnd {
    // Keeps no unused pool threads after their tasks end.
    IdleWorkersEnd() { g_thread_pool_set_max_unused_threads(0); }
    ~IdleWorkersEnd() {
        // 800 ms outlasts the workers' idle time; any unused threads left are then stopped and
        // given 100 ms to finish.
        g_usleep(800 * 1000);
        g_thread_pool_stop_unused_threads();
        g_usleep(100 * 1000);
    }
};

}  // namespace

OAuthServer::OAuthServer() : state_(std::make_unique<State>()) {
    // Function-local static: made with the first server, destroyed once at process exit.
    static IdleWorkersEnd idle_workers_end;
    // The thread hands back the HTTPS and HTTP base URLs through this promise; an empty URL means
    // start-up failed.
    std::promise<std::pair<std::string, std::string>> ready;
    auto urls = ready.get_future();
    // ready is used by reference only up to set_value, and the constructor waits on its future
    // until then.
    thread_ = std::thread([this, &ready] {
        State& s = *state_;
        s.context = g_main_context_new();
        // As the thread default, this context receives the server's sockets and sources instead of
        // the global context.
        g_main_context_push_thread_default(s.context);
        GError* err = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_files(DovecotServer::server_cert_file().c_str(),
                                                                 DovecotServer::server_key_file().c_str(), &err);
        // Without a certificate no server is made, and ok below is false.
        if (cert) s.server = soup_server_new("tls-certificate", cert, nullptr);
        if (cert) g_object_unref(cert);
        // Port 0 lets the system choose; first an HTTPS listener, then a plain one, both IPv4 on
        // loopback; the first failure ends the chain with err set.
        bool ok = s.server &&
                  soup_server_listen_local(s.server, 0,
                                           SoupServerListenOptions(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS),
                                           &err) &&
                  soup_server_listen_local(s.server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err);
        std::string https, http;
        if (ok) {
            soup_server_add_handler(s.server, nullptr, handle, &s, nullptr);
            GSList* uris = soup_server_get_uris(s.server);
            for (GSList* u = uris; u; u = u->next) {
                auto* uri = static_cast<GUri*>(u->data);
                const std::string base = "://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
                if (g_strcmp0(g_uri_get_scheme(uri), "https") == 0) https = "https" + base;
                else http = "http" + base;
            }
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
        if (err) g_error_free(err);
        // Set before the loop runs; connections that come earlier wait until the loop serves the
        // context.
        ready.set_value({https, http});
        if (ok) {
            s.loop = g_main_loop_new(s.context, FALSE);
            g_main_loop_run(s.loop);
            g_main_loop_unref(s.loop);
        }
        // Shutdown runs on this thread, which owns the context the server uses.
        if (s.server) {
            soup_server_disconnect(s.server);
            g_object_unref(s.server);
        }
        g_main_context_pop_thread_default(s.context);
        g_main_context_unref(s.context);
    });
    std::tie(https_, http_) = urls.get();
    // The thread skips the loop when start-up failed, so join returns promptly; after this throw
    // no destructor runs.
    if (https_.empty() || http_.empty()) {
        thread_.join();
        throw std::runtime_error("test authorization server did not start");
    }
}

OAuthServer::~OAuthServer() {
    // Quit from inside the loop's own context, so the loop is certain to see it.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer d) { g_main_loop_quit(static_cast<State*>(d)->loop); return G_SOURCE_REMOVE; },
        state_.get(), nullptr);
    // The idle source runs on the server thread at its next loop iteration and quits the loop;
    // join then waits for the cleanup there.
    g_source_attach(quit, state_->context);
    g_source_unref(quit);
    thread_.join();
}

// Points the program's config at this server for OAuth2 IMAP logins and trusts the test CA through
// SSL_CERT_FILE for as long as trust_ holds it.
void OAuthServer::use_in_config() const {
    using config::Key;
    config::set(Key::IMAP_AUTH, std::string("oauth2"));
    config::set(Key::OAUTH_PROVIDER, std::string("custom"));
    config::set(Key::OAUTH_CLIENT_ID, client_id());
    config::set(Key::OAUTH_AUTH_URL, auth_url());
    config::set(Key::OAUTH_TOKEN_URL, token_url());
    config::set(Key::OAUTH_SCOPE, scope());
    trust_.emplace("SSL_CERT_FILE", DovecotServer::ca_file().string());
}

void OAuthServer::set_user(const std::string& user) { std::lock_guard l(state_->mutex); state_->user = user; }
void OAuthServer::set_access_lifetime(int seconds) { std::lock_guard l(state_->mutex); state_->access_lifetime = seconds; }
void OAuthServer::set_state_override(const std::string& st) { std::lock_guard l(state_->mutex); state_->state_override = st; }
void OAuthServer::set_pending_polls(int n) { std::lock_guard l(state_->mutex); state_->pending_polls = n; }
// From now on, any refresh token issued so far gets invalid_grant.
void OAuthServer::revoke_refresh_tokens() { std::lock_guard l(state_->mutex); state_->refresh_tokens.clear(); }
// Adds a valid refresh token outside any grant and makes it the current one.
std::string OAuthServer::issue_refresh_token() {
    std::lock_guard l(state_->mutex);
    state_->current_refresh = state_->fresh("rt-");
    state_->refresh_tokens.insert(state_->current_refresh);
    return state_->current_refresh;
}
std::string OAuthServer::current_refresh_token() const { std::lock_guard l(state_->mutex); return state_->current_refresh; }
std::vector<std::string> OAuthServer::secrets_handed_out() const { std::lock_guard l(state_->mutex); return state_->handed_out; }
int OAuthServer::token_requests() const { std::lock_guard l(state_->mutex); return state_->token_requests; }
int OAuthServer::device_polls() const { std::lock_guard l(state_->mutex); return state_->device_polls; }
std::string OAuthServer::last_code() const { std::lock_guard l(state_->mutex); return state_->last_code; }

// Fetches url with a 20-second timeout, trusting the test CA, and returns the HTTP status, or 0
// when the URL cannot be parsed; the body is dropped.
unsigned OAuthServer::browse(const std::string& url) {
    SoupSession* session = soup_session_new_with_options("timeout", 20, nullptr);
    GTlsDatabase* db = test_ca_database();
    soup_session_set_tls_database(session, db);
    g_object_unref(db);
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    unsigned status = 0;
    if (msg) {
        GBytes* body = soup_session_send_and_read(session, msg, nullptr, nullptr);
        status = soup_message_get_status(msg);
        if (body) g_bytes_unref(body);
        g_object_unref(msg);
    }
    g_object_unref(session);
    return status;
}
