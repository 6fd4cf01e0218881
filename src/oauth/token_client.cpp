/*
 * Talks to a token endpoint through a fresh libsoup session per call and turns its JSON answers
 * into TokenSet values. redeem_code and refresh_access_token build their forms, add the client
 * credentials with add_client and go through post_form, then token_from_reply, which hands any
 * error answer to throw_error_reply. post_form refuses non-https URLs before a session exists,
 * applies the trust database from the environment, and maps cancellation to InterruptedError and
 * other transport failures to OAuthError with TLS hints. Error texts take only the server's error
 * code and description, cleaned by server_words.
 */
#include "oauth/token_client.h"

#include <libsoup/soup.h>

#include "common/errors.h"
#include "common/gobj.h"
#include "common/text.h"
#include "common/tls_trust.h"

namespace oauth {

using halvorin::GErrorHolder;
using halvorin::GObjPtr;
using halvorin::OAuthError;

namespace {

// Used for both the session's overall timeout and its idle-connection timeout.
constexpr unsigned kTimeoutSeconds = 30;

// g_uri_escape_string with no reserved characters allowed escapes all but unreserved characters,
// so the name "a b&c" becomes "a%20b%26c"; pairs keep their order and are joined with '&'.
std::string form_encode(const Form& form) {
    std::string out;
    for (const auto& [name, value] : form) {
        halvorin::GCharPtr n(g_uri_escape_string(name.c_str(), nullptr, FALSE));
        halvorin::GCharPtr v(g_uri_escape_string(value.c_str(), nullptr, FALSE));
        if (!out.empty()) out += '&';
        out += n.get();
        out += '=';
        out += v.get();
    }
    return out;
}

// A server's words in an error text: printable, valid UTF-8, short.
std::string server_words(const nlohmann::json& v) {
    // A missing or non-string value gives an empty text.
    if (!v.is_string()) return {};
    std::string s = halvorin::make_valid_utf8(v.get<std::string>());
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // The limit counts characters, not bytes: a 400-character description keeps its first 300 plus
    // an ellipsis.
    if (halvorin::utf8_length(s) > 300) s = halvorin::utf8_prefix(s, 300) + "…";
    return s;
}

void use_trust_from_env(SoupSession* session) {
    std::string failure;
    // A database from the environment replaces the session's default; with no database and no
    // failure text the system store stays in use, and a failure text is thrown rather than falling
    // back.
    if (const auto db = halvorin::trust_from_env(failure)) soup_session_set_tls_database(session, db.get());
    else if (!failure.empty()) throw OAuthError(failure);
}

}  // namespace

Reply post_form(const std::string& url, const Form& form, GCancellable* cancellable) {
    // Codes, tokens and secrets travel in this request: never in the clear.
    if (!url.starts_with("https://"))
        throw OAuthError("OAuth2-Adresse muss mit https:// beginnen: " + url);
    // A session per request: nothing from earlier calls, connections or cookies, carries over.
    GObjPtr<SoupSession> session(soup_session_new_with_options("timeout", kTimeoutSeconds, "idle-timeout",
                                                               kTimeoutSeconds, nullptr));
    use_trust_from_env(session.get());
    GObjPtr<SoupMessage> msg(soup_message_new("POST", url.c_str()));
    if (!msg) throw OAuthError("OAuth2-Adresse ist ungültig: " + url);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept", "application/json");
    const std::string body = form_encode(form);
    halvorin::GBytesPtr request(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(msg.get(), "application/x-www-form-urlencoded", request.get());
    GErrorHolder err;
    // Blocks the calling thread until the whole body is read; a null result means the exchange
    // failed and err holds the reason.
    halvorin::GBytesPtr answer(soup_session_send_and_read(session.get(), msg.get(), cancellable, err.out()));
    if (!answer) {
        if (err.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED))
            throw halvorin::InterruptedError("Anfrage an den Anmeldeserver abgebrochen");
        std::string text = "Anmeldeserver nicht erreichbar (" + url + "): " + err.message();
        // The message keeps the TLS verdict even after a failed send, so certificate trouble gets
        // a German hint beside the transport's words.
        const GTlsCertificateFlags flags = soup_message_get_tls_peer_certificate_errors(msg.get());
        if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) text += " (Zertifikat von einer nicht vertrauenswürdigen Stelle)";
        if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) text += " (Zertifikat passt nicht zum Servernamen)";
        throw OAuthError(text);
    }
    Reply reply;
    reply.status = soup_message_get_status(msg.get());
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer.get(), &size));
    // Parsed without exceptions: an empty or broken body becomes a discarded value, which the
    // object check turns into OAuthError naming the HTTP status.
    reply.body = nlohmann::json::parse(std::string_view(data ? data : "", size), nullptr, false);
    if (!reply.body.is_object())
        throw OAuthError("Antwort des Anmeldeservers ist kein JSON-Objekt (HTTP " + std::to_string(reply.status) +
                         ")");
    return reply;
}

std::string error_code(const Reply& reply) {
    const auto it = reply.body.find("error");
    // "" both when the key is absent and when its value is not a string.
    return it != reply.body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void throw_error_reply(const Reply& reply) {
    const std::string code = error_code(reply);
    // Checked before anything else, so invalid_grant becomes SignInRequiredError with
    // kSignInExpired whatever the HTTP status.
    if (code == "invalid_grant") throw halvorin::SignInRequiredError(kSignInExpired);
    std::string text = "Anmeldeserver lehnt ab (HTTP " + std::to_string(reply.status) + ")";
    // Only reached with a non-empty code, so the "error" key exists in the body.
    if (!code.empty()) text += ": " + server_words(reply.body["error"]);
    const auto desc = reply.body.find("error_description");
    if (desc != reply.body.end() && desc->is_string()) text += " \u2013 " + server_words(*desc);
    throw OAuthError(text);
}

TokenSet token_from_reply(const Reply& reply) {
    // A 200 answer that still names an error is handled as an error.
    if (reply.status != 200 || !error_code(reply).empty()) throw_error_reply(reply);
    const auto& b = reply.body;
    const auto access = b.find("access_token");
    // An empty access token is refused just like a missing one.
    if (access == b.end() || !access->is_string() || access->get_ref<const std::string&>().empty())
        throw OAuthError("Antwort des Anmeldeservers enthält kein Zugriffstoken");
    TokenSet t;
    t.access_token = access->get<std::string>();
    // A missing or non-string refresh token leaves it empty.
    if (const auto r = b.find("refresh_token"); r != b.end() && r->is_string()) t.refresh_token = r->get<std::string>();
    // Without a lifetime, assume the hour most providers give.
    long long seconds = 3600;
    if (const auto e = b.find("expires_in"); e != b.end()) {
        // expires_in may be a number or a digit string: "3599" gives 3599 seconds, while a string
        // atoll cannot read gives 0, an expiry of now.
        if (e->is_number()) seconds = e->get<long long>();
        else if (e->is_string()) seconds = std::atoll(e->get<std::string>().c_str());
    }
    t.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    return t;
}

namespace {

void add_client(Form& form, const Endpoints& ep) {
    form.emplace_back("client_id", ep.client_id);
    // A public client sends only its id; the secret joins the form only when one is set.
    if (!ep.client_secret.empty()) form.emplace_back("client_secret", ep.client_secret);
}

}  // namespace

TokenSet redeem_code(const Endpoints& ep, const std::string& code, const std::string& verifier,
                     const std::string& redirect_uri, GCancellable* cancellable) {
    // The verifier pairs with the challenge sent in the authorization request, and redirect_uri
    // must equal the one used there.
    Form form{{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri},
              {"code_verifier", verifier}};
    add_client(form, ep);
    // SignInRequiredError is rethrown as OAuthError with the original nested, since a refused code
    // calls for a new sign-in attempt, not a stored grant.
    try {
        return token_from_reply(post_form(ep.token_url, form, cancellable));
    } catch (const halvorin::SignInRequiredError& e) {
        // Here the grant is the code itself: used already, expired or not ours.
        throw OAuthError("Anmeldung abgelehnt: der Anmeldecode ist ungültig oder wurde schon benutzt",
                         std::current_exception());
    }
}

TokenSet refresh_access_token(const Endpoints& ep, const std::string& refresh_token, GCancellable* cancellable) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    // Scope goes into a refresh only when the settings name one.
    if (!ep.scope.empty()) form.emplace_back("scope", ep.scope);
    add_client(form, ep);
    return token_from_reply(post_form(ep.token_url, form, cancellable));
}

}  // namespace oauth
