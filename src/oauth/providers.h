// Where the sign-in goes: the authorization server's endpoints and the scope
// for the provider chosen in the settings (Microsoft 365 / Outlook.com,
// Google, or endpoints of the user's own).
#pragma once

#include <string>
#include <vector>
#include <utility>

namespace oauth {

struct Endpoints {
    std::string provider;       // "microsoft", "google" or "custom"
    std::string auth_url;       // authorization endpoint (browser)
    std::string token_url;      // token endpoint
    std::string device_url;     // device authorization endpoint; empty when the provider has none we use
    std::string scope;
    std::string client_id;
    std::string client_secret;  // empty for public clients
    // Extra parameters of the authorization request (Google needs them to
    // hand out a refresh token at all).
    std::vector<std::pair<std::string, std::string>> auth_extras;
    // The loopback host the redirect names: Microsoft accepts any port on a
    // registered "http://localhost"; Google and others take the address.
    std::string redirect_host;
};

// The endpoints for the current settings (OAUTH_PROVIDER, OAUTH_TENANT,
// OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET and, for "custom", OAUTH_AUTH_URL,
// OAUTH_TOKEN_URL, OAUTH_SCOPE). Throws halvorin::ConfigError with a German
// message when the provider is unknown or a needed value is empty.
Endpoints endpoints_from_config();

}  // namespace oauth
