/*
 * Runs the two halves of the device grant. start_device_authorization posts the client id (and
 * scope, if set) to the device endpoint and turns the JSON answer into a DeviceAuthorization.
 * wait_for_device_token then takes that result and polls the token endpoint with its device code
 * until tokens arrive, the user refuses, or the code expires. Sending requests and reading replies
 * goes through post_form, error_code, throw_error_reply and token_from_reply.
 */
#include "oauth/device_flow.h"

#include <glib.h>

#include <chrono>

#include "common/errors.h"

namespace oauth {

using halvorin::OAuthError;

namespace {

// A missing field and a non-string field both give an empty string, so the emptiness checks
// further down catch both.
std::string text_of(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts an integer or a numeric string ("10" gives 10). A non-numeric string gives 0 through
// atoi, not the fallback; the callers' max(1, ...) then lifts it to 1.
int number_of(const nlohmann::json& body, const char* name, int fallback) {
    const auto it = body.find(name);
    if (it == body.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) return std::atoi(it->get<std::string>().c_str());
    return fallback;
}

// Sleeps `seconds`, ended at once by the cancellable.
void pause(int seconds, GCancellable* cancellable) {
    // Without a cancellable, the sleep cannot be cut short.
    if (!cancellable) {
        g_usleep(static_cast<gulong>(seconds) * G_USEC_PER_SEC);
        return;
    }
    GPollFD fd{};
    // The poll fd becomes readable on cancellation, so g_poll returns early. When no fd can be
    // made, the plain sleep below runs, and cancellation is noticed only after it.
    if (g_cancellable_make_pollfd(cancellable, &fd)) {
        g_poll(&fd, 1, seconds * 1000);
        g_cancellable_release_fd(cancellable);
    } else {
        g_usleep(static_cast<gulong>(seconds) * G_USEC_PER_SEC);
    }
    // Checked after either kind of wait, so a cancellation during the pause throws before another
    // request is sent.
    if (g_cancellable_is_cancelled(cancellable)) throw halvorin::InterruptedError("Anmeldung abgebrochen");
}

}  // namespace

DeviceAuthorization start_device_authorization(const Endpoints& ep, GCancellable* cancellable) {
    if (ep.device_url.empty())
        throw OAuthError("Der OAuth2-Anbieter bietet keine Anmeldung mit Gerätecode an");
    Form form{{"client_id", ep.client_id}};
    if (!ep.scope.empty()) form.emplace_back("scope", ep.scope);
    const Reply reply = post_form(ep.device_url, form, cancellable);
    // An error field in the body counts as failure even with status 200.
    if (reply.status != 200 || !error_code(reply).empty()) throw_error_reply(reply);
    DeviceAuthorization a;
    a.device_code = text_of(reply.body, "device_code");
    a.user_code = text_of(reply.body, "user_code");
    a.verification_uri = text_of(reply.body, "verification_uri");
    // Falls back to a verification_url field when verification_uri is absent or not a string.
    if (a.verification_uri.empty()) a.verification_uri = text_of(reply.body, "verification_url");
    a.message = text_of(reply.body, "message");
    // Keeps both values at one second or more, e.g. an interval of 0 becomes 1.
    a.interval = std::max(1, number_of(reply.body, "interval", 5));
    a.expires_in = std::max(1, number_of(reply.body, "expires_in", 900));
    if (a.device_code.empty() || a.user_code.empty() || a.verification_uri.empty())
        throw OAuthError("Antwort des Anmeldeservers enthält keinen Gerätecode");
    return a;
}

TokenSet wait_for_device_token(const Endpoints& ep, const DeviceAuthorization& auth, GCancellable* cancellable) {
    // Uses the steady clock, so changes to the wall clock neither shorten nor extend the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(auth.expires_in);
    int interval = auth.interval;
    Form form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", auth.device_code},
              {"client_id", ep.client_id}};
    if (!ep.client_secret.empty()) form.emplace_back("client_secret", ep.client_secret);
    // The pause comes before each request, including the first, so the first poll happens one
    // interval after the start.
    while (std::chrono::steady_clock::now() < deadline) {
        pause(interval, cancellable);
        const Reply reply = post_form(ep.token_url, form, cancellable);
        const std::string code = error_code(reply);
        if (code == "authorization_pending") continue;
        if (code == "slow_down") {
            // The increase persists for the remaining polls: 5 s becomes 10 s, then 15 s after
            // another slow_down.
            interval += 5;  // RFC 8628 3.5
            continue;
        }
        if (code == "access_denied") throw OAuthError("Anmeldung abgelehnt: der Zugriff wurde nicht erlaubt");
        // Leaves the loop so that the same expiry error is thrown as when the deadline passes.
        if (code == "expired_token") break;
        // Any other reply, with or without another error code, is handed to token_from_reply.
        return token_from_reply(reply);
    }
    throw OAuthError("Anmeldung abgelaufen: der Gerätecode wurde nicht rechtzeitig eingegeben");
}

}  // namespace oauth
