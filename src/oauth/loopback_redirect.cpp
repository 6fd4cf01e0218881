/*
 * Receives the authorization-code redirect of a browser sign-in on a local HTTP server.
 * LoopbackRedirect owns a libsoup server bound to a private main context on a system-chosen
 * loopback port. wait_for_code iterates that context until the handler records a code or an error,
 * the timeout fires, or the cancellable triggers. Impl holds the state that the handler, the
 * callbacks and the waiting loop share. sign_in_with_browser ties the steps together: listener,
 * authorization URL with PKCE challenge and state, browser, wait, then redeem_code with the same
 * redirect URI and verifier.
 */
#include "oauth/loopback_redirect.h"

#include <libsoup/soup.h>

#include <optional>

#include "common/c_ptr.h"
#include "common/errors.h"
#include "common/gobj.h"
#include "oauth/pkce.h"

namespace oauth {

using halvorin::GErrorHolder;
using halvorin::OAuthError;

namespace {

// Both pages are static strings, which is why they can be handed to libsoup with
// SOUP_MEMORY_STATIC.
constexpr const char* kDonePage =
    "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anmeldung</title></head>"
    "<body><p>Anmeldung abgeschlossen. Sie können dieses Fenster schließen.</p></body></html>";
constexpr const char* kFailedPage =
    "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anmeldung</title></head>"
    "<body><p>Anmeldung fehlgeschlagen. Bitte schließen Sie dieses Fenster und versuchen Sie es im "
    "Programm erneut.</p></body></html>";

// A missing parameter gives an empty string, so an absent parameter and an empty one compare
// alike.
std::string param(GHashTable* params, const char* name) {
    const auto* v = static_cast<const char*>(g_hash_table_lookup(params, name));
    return v ? v : "";
}

// No reserved characters are allowed through, so every reserved character is percent-escaped, as a
// query value needs.
std::string escape(const std::string& s) {
    halvorin::GCharPtr e(g_uri_escape_string(s.c_str(), nullptr, FALSE));
    return e.get();
}

// Removes a source from its context however the wait ends.
class SourceGuard {
public:
    // Takes over the caller's reference to the source. The destructor both detaches the source and
    // drops that reference.
    explicit SourceGuard(GSource* s) : source(s) {}
    SourceGuard(const SourceGuard&) = delete;
    SourceGuard& operator=(const SourceGuard&) = delete;
    ~SourceGuard() {
        g_source_destroy(source);
        g_source_unref(source);
    }
    GSource* const source;
};

// Whole minutes are written as minutes: 120 s gives "2 Minuten", while 90 s gives "90 Sekunden".
std::string duration_text(std::chrono::seconds t) {
    if (t.count() >= 60 && t.count() % 60 == 0)
        return std::to_string(t.count() / 60) + (t.count() == 60 ? " Minute" : " Minuten");
    return std::to_string(t.count()) + (t.count() == 1 ? " Sekunde" : " Sekunden");
}

}  // namespace

struct LoopbackRedirect::Impl {
    // A context of its own, so the server's sources run only while this code iterates it, not on
    // the thread's default loop.
    GMainContext* context = g_main_context_new();
    halvorin::GObjPtr<SoupServer> server;
    // What the redirect brought; set by the handler.
    std::optional<std::string> code, error;
    std::string state;
    // Set by the timer and cancellable callbacks in wait_for_code; the handler sets code or error.
    bool cancelled = false, timed_out = false;

    // The server is disconnected and released first. The context's pending sources then run
    // without blocking before the context is dropped.
    ~Impl() {
        if (server) soup_server_disconnect(server.get());
        server.reset();
        // Let the server's sources finish on their own context.
        while (g_main_context_iteration(context, FALSE)) {}
        g_main_context_unref(context);
    }

    static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GUri* uri = soup_server_message_get_uri(msg);
        const char* query = g_uri_get_query(uri);
        halvorin::CPtr<GHashTable, g_hash_table_unref> params(
            query ? g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr) : nullptr);
        // Only requests carrying code or error count. Once a result is recorded, later requests
        // get 404, so the first result stands.
        const bool is_redirect = params && (g_hash_table_contains(params.get(), "code") ||
                                            g_hash_table_contains(params.get(), "error"));
        // A browser also asks for /favicon.ico and the like: not ours.
        if (!is_redirect || self->code || self->error) {
            soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        const std::string state = param(params.get(), "state");
        const std::string code = param(params.get(), "code");
        bool ok = false;
        // The state is checked first, so a request with a wrong state is recorded as a mismatch
        // even if it carries an error or a code.
        if (state != self->state) {
            self->error = "die Antwort gehört nicht zu dieser Anmeldung (state stimmt nicht)";
        } else if (!param(params.get(), "error").empty()) {
            std::string text = "Anmeldeserver meldet " + param(params.get(), "error");
            const std::string desc = param(params.get(), "error_description");
            // The description is cut to 300 bytes.
            if (!desc.empty()) text += " \u2013 " + desc.substr(0, 300);
            self->error = text;
        } else if (code.empty()) {
            self->error = "die Antwort enthält keinen Code";
        } else {
            self->code = code;
            ok = true;
        }
        const char* page = ok ? kDonePage : kFailedPage;
        soup_server_message_set_status(msg, ok ? SOUP_STATUS_OK : SOUP_STATUS_BAD_REQUEST, nullptr);
        soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, page,
                                         std::char_traits<char>::length(page));
    }
};

LoopbackRedirect::LoopbackRedirect(const std::string& host) : impl_(std::make_unique<Impl>()) {
    // Pushed while listening, so the server's listening sources attach to the private context.
    g_main_context_push_thread_default(impl_->context);
    impl_->server.reset(soup_server_new("server-header", "mail-gateway", nullptr));
    soup_server_add_handler(impl_->server.get(), nullptr, &Impl::handle, impl_.get(), nullptr);
    GErrorHolder err;
    bool listening = false;
    // For "localhost" the browser may pick either address family.
    if (host == "localhost") listening = soup_server_listen_local(impl_->server.get(), 0, SoupServerListenOptions(0), err.out());
    if (!listening) {
        // Clears the first failure so err can be reused; a thrown message then reports the IPv4
        // attempt.
        err.clear();
        listening = soup_server_listen_local(impl_->server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, err.out());
    }
    g_main_context_pop_thread_default(impl_->context);
    if (!listening) throw OAuthError("Empfang der Anmeldung nicht möglich: " + err.message());
    GSList* uris = soup_server_get_uris(impl_->server.get());
    // The port is read back from the first URI the server reports, or 0 if it reports none.
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    redirect_uri_ = "http://" + host + ":" + std::to_string(port) + "/";
}

LoopbackRedirect::~LoopbackRedirect() = default;

std::string LoopbackRedirect::wait_for_code(const std::string& state, GCancellable* cancellable,
                                            std::chrono::seconds timeout) {
    Impl& s = *impl_;
    // Set before any iteration, so the handler compares against this state.
    s.state = state;
    GMainContext* ctx = s.context;
    // Timer and cancellable sources go on the private context. Their guards remove them on every
    // exit, throws included.
    SourceGuard timer{g_timeout_source_new_seconds(static_cast<guint>(timeout.count()))};
    g_source_set_callback(
        timer.source, [](gpointer d) { static_cast<Impl*>(d)->timed_out = true; return G_SOURCE_REMOVE; },
        &s, nullptr);
    g_source_attach(timer.source, ctx);
    std::optional<SourceGuard> cancel;
    if (cancellable) {
        cancel.emplace(g_cancellable_source_new(cancellable));
        // A cancellable source calls back with the cancellable first.
        auto on_cancel = +[](GCancellable*, gpointer d) -> gboolean {
            static_cast<Impl*>(d)->cancelled = true;
            return G_SOURCE_REMOVE;
        };
        g_source_set_callback(cancel->source, G_SOURCE_FUNC(on_cancel), &s, nullptr);
        g_source_attach(cancel->source, ctx);
    }
    g_main_context_push_thread_default(ctx);
    while (!s.code && !s.error && !s.cancelled && !s.timed_out) g_main_context_iteration(ctx, TRUE);
    // The browser's page is written by the server's own sources.
    for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {}
    g_main_context_pop_thread_default(ctx);
    // When several flags are set in one iteration, a code wins over an error, an error over
    // cancellation, and cancellation over the timeout.
    if (s.code) return *s.code;
    if (s.error) throw OAuthError("Anmeldung abgelehnt: " + *s.error);
    if (s.cancelled) throw halvorin::InterruptedError("Anmeldung abgebrochen");
    throw OAuthError("Anmeldung abgebrochen: keine Antwort aus dem Browser innerhalb von " +
                     duration_text(timeout));
}

std::string authorization_url(const Endpoints& ep, const std::string& redirect_uri, const std::string& state,
                              const std::string& code_challenge) {
    // Joins with & when auth_url already carries a query.
    std::string url = ep.auth_url + (ep.auth_url.find('?') == std::string::npos ? "?" : "&");
    url += "response_type=code&client_id=" + escape(ep.client_id) + "&redirect_uri=" + escape(redirect_uri);
    if (!ep.scope.empty()) url += "&scope=" + escape(ep.scope);
    url += "&state=" + escape(state) + "&code_challenge=" + escape(code_challenge) + "&code_challenge_method=S256";
    // Extra parameters come after the standard ones, each name and value escaped.
    for (const auto& [name, value] : ep.auth_extras) url += "&" + escape(name) + "=" + escape(value);
    return url;
}

TokenSet sign_in_with_browser(const Endpoints& ep, const std::function<void(const std::string&)>& open_browser,
                              GCancellable* cancellable, std::chrono::seconds timeout) {
    // Only https authorization addresses are accepted.
    if (!ep.auth_url.starts_with("https://"))
        throw OAuthError("OAuth2-Adresse muss mit https:// beginnen: " + ep.auth_url);
    // The listener starts first, because its redirect URI, with the chosen port, goes into the
    // URL.
    LoopbackRedirect listener(ep.redirect_host);
    const std::string verifier = random_urlsafe();
    const std::string state = random_urlsafe(16);
    open_browser(authorization_url(ep, listener.redirect_uri(), state, s256_challenge(verifier)));
    const std::string code = listener.wait_for_code(state, cancellable, timeout);
    // Uses the same redirect URI and verifier whose challenge the browser's URL carried.
    return redeem_code(ep, code, verifier, listener.redirect_uri(), cancellable);
}

}  // namespace oauth
