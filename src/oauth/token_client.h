// The token endpoint of an OAuth 2.0 authorization server (RFC 6749), over
// libsoup: HTTPS only, the system's trust store or SSL_CERT_FILE as the IMAP
// layer uses it, the system's proxy settings, cancellable.
//
// No token, code or secret ever appears in an error text: errors carry the
// server's `error` code and its description only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "oauth/providers.h"

namespace oauth {

using Form = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    unsigned status = 0;
    nlohmann::json body;  // the parsed JSON object (empty object when none)
};

struct TokenSet {
    std::string access_token;
    std::string refresh_token;  // empty when the server kept the old one
    std::chrono::system_clock::time_point expires_at;
};

// POSTs `form` (application/x-www-form-urlencoded) to an https:// URL and
// returns the status and the JSON object of the answer. Throws OAuthError
// (German, with the transport's words) for a refused URL, a transport or TLS
// failure or an answer that is not a JSON object; InterruptedError when
// `cancellable` is cancelled.
Reply post_form(const std::string& url, const Form& form, GCancellable* cancellable);

// Turns a token endpoint's answer into tokens. An error answer throws:
// `invalid_grant` as SignInRequiredError (the grant expired or was revoked),
// anything else as OAuthError naming the server's error code.
TokenSet token_from_reply(const Reply& reply);

// The server's error code of an answer ("" when it holds none).
std::string error_code(const Reply& reply);
// Throws the error of an error answer as token_from_reply does.
[[noreturn]] void throw_error_reply(const Reply& reply);

// The authorization-code grant with its PKCE verifier (RFC 6749 4.1.3).
TokenSet redeem_code(const Endpoints& ep, const std::string& code, const std::string& verifier,
                     const std::string& redirect_uri, GCancellable* cancellable);

// The refresh-token grant (RFC 6749 6). The answer may carry a new refresh
// token, which then replaces the old one.
TokenSet refresh_access_token(const Endpoints& ep, const std::string& refresh_token,
                              GCancellable* cancellable);

// The German text logged and shown when the grant is gone.
inline constexpr const char* kSignInExpired =
    "OAuth2-Anmeldung abgelaufen oder widerrufen \u2013 bitte in den Einstellungen neu anmelden";

}  // namespace oauth
