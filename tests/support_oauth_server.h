// A small OAuth 2.0 authorization server of our own on loopback, for tests:
//
//   OAuthServer auth;                       // HTTPS with the test CA (DovecotServer::ca_file())
//   DovecotServer imap({}, {auth.introspection_url()});
//   auth.use_in_config();                   // IMAP_AUTH oauth2, provider "custom", our URLs
//
// Endpoints: /authorize (checks client, redirect, PKCE S256 and consents at
// once: 302 to the redirect with code and state), /token (authorization
// code with PKCE, refresh token with rotation: every refresh hands out a new
// refresh token and the old one is dead; device code), /devicecode, and
// /introspect (RFC 7662, plain HTTP, for Dovecot) which knows only access
// tokens that have not expired. Errors are RFC 6749 JSON answers
// (`invalid_grant`, `authorization_pending`, ...).
//
// Runs its own thread and main context; every accessor is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support_process.h"

class OAuthServer {
public:
    OAuthServer();
    ~OAuthServer();
    OAuthServer(const OAuthServer&) = delete;
    OAuthServer& operator=(const OAuthServer&) = delete;

    std::string auth_url() const { return https_ + "/authorize"; }
    std::string token_url() const { return https_ + "/token"; }
    std::string device_url() const { return https_ + "/devicecode"; }
    std::string introspection_url() const { return http_ + "/introspect"; }
    static std::string client_id() { return "halvorin-test-client"; }
    static std::string scope() { return "imap offline_access"; }

    // IMAP_AUTH "oauth2", OAUTH_PROVIDER "custom", client id, our URLs and
    // scope, env SSL_CERT_FILE = the test CA until the server goes. Other
    // settings stay.
    void use_in_config() const;

    // The user whose tokens the server hands out (introspection's username).
    void set_user(const std::string& user);
    // Lifetime of new access tokens (expires_in), in seconds.
    void set_access_lifetime(int seconds);
    // The redirect carries this state instead of the one asked for.
    void set_state_override(const std::string& state);
    // Device-code polls answered with authorization_pending before success.
    void set_pending_polls(int n);
    // Makes every refresh token dead, as a revoked grant.
    void revoke_refresh_tokens();
    // Grants without a browser: a fresh, valid refresh token.
    std::string issue_refresh_token();

    // What was handed out and asked, for checks.
    std::string current_refresh_token() const;
    std::vector<std::string> secrets_handed_out() const;  // every token and code
    int token_requests() const;                            // POSTs to /token
    int device_polls() const;                              // device-code grant requests
    std::string last_code() const;

    // Plays the browser: GETs `url` over HTTPS (trusting the test CA) and
    // follows redirects; returns the final page's status.
    static unsigned browse(const std::string& url);

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
    std::string https_, http_;
    mutable std::optional<ScopedEnv> trust_;
};
