/*
 * Builds the Endpoints for the provider named in the settings. Microsoft's URLs are formed around
 * a tenant placed in the path, Google's are fixed and carry extra authorization parameters, and
 * custom ones come from three settings. Client id and secret are read for every provider. The
 * redirect host starts as the IPv4 loopback address and only Microsoft switches it to "localhost".
 * An unknown provider or a missing required value ends in a German ConfigError before anything is
 * returned.
 */
#include "oauth/providers.h"

#include "common/errors.h"
#include "config/config.h"

namespace oauth {

using config::Key;

namespace {

// A tenant goes into the URL path: only the characters a tenant id or
// domain name can have, so a setting cannot point the request elsewhere.
bool valid_tenant(const std::string& tenant) {
    if (tenant.empty()) return false;
    for (char c : tenant) {
        // Plain ASCII ranges, so the locale plays no part; '/', '?', '#', '@' and '%' all fall
        // outside, which keeps the tenant inside one path segment.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Endpoints endpoints_from_config() {
    Endpoints e;
    e.provider = config::get_string(Key::OAUTH_PROVIDER);
    e.client_id = config::get_string(Key::OAUTH_CLIENT_ID);
    e.client_secret = config::get_string(Key::OAUTH_CLIENT_SECRET);
    e.redirect_host = "127.0.0.1";
    if (e.provider == "microsoft") {
        std::string tenant = config::get_string(Key::OAUTH_TENANT);
        // An empty setting means "common"; any other value must pass valid_tenant, so "my
        // tenant/x" is refused.
        if (tenant.empty()) tenant = "common";
        if (!valid_tenant(tenant))
            throw halvorin::ConfigError("OAUTH_TENANT ist ungültig: erlaubt sind \"common\", \"organizations\", "
                                        "\"consumers\" oder die Mandanten-ID");
        const std::string base = "https://login.microsoftonline.com/" + tenant + "/oauth2/v2.0/";
        e.auth_url = base + "authorize";
        e.token_url = base + "token";
        e.device_url = base + "devicecode";
        // offline_access asks for a refresh token next to the IMAP scope.
        e.scope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access";
        e.redirect_host = "localhost";
    } else if (e.provider == "google") {
        e.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
        e.token_url = "https://oauth2.googleapis.com/token";
        e.scope = "https://mail.google.com/";
        // Sent with every authorization request; authorization_url is the one that appends these
        // pairs.
        e.auth_extras = {{"access_type", "offline"}, {"prompt", "consent"}};
    } else if (e.provider == "custom") {
        e.auth_url = config::get_string(Key::OAUTH_AUTH_URL);
        e.token_url = config::get_string(Key::OAUTH_TOKEN_URL);
        e.scope = config::get_string(Key::OAUTH_SCOPE);
        // The custom scope may stay empty; only the two URLs are required.
        if (e.auth_url.empty() || e.token_url.empty())
            throw halvorin::ConfigError(
                "OAuth2-Anbieter \"custom\" braucht OAUTH_AUTH_URL und OAUTH_TOKEN_URL");
    } else {
        throw halvorin::ConfigError("Unbekannter OAuth2-Anbieter in OAUTH_PROVIDER: \"" + e.provider +
                                    "\" (erlaubt: microsoft, google, custom)");
    }
    // Checked after the provider, so an unknown provider is reported first even when the client id
    // is empty too.
    if (e.client_id.empty())
        throw halvorin::ConfigError("OAUTH_CLIENT_ID ist leer: die Anwendungs-ID (Client-ID) fehlt");
    return e;
}

}  // namespace oauth
