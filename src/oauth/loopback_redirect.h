// The authorization-code flow with PKCE (RFC 7636) for a desktop program
// (RFC 8252): the system browser shows the provider's sign-in page and comes
// back to a listener of ours on the loopback interface.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "oauth/providers.h"
#include "oauth/token_client.h"

namespace oauth {

// A one-shot HTTP listener on a free loopback port that receives the
// browser's redirect. It serves only while wait_for_code runs, in the thread
// that calls it.
class LoopbackRedirect {
public:
    // Listens on 127.0.0.1 (and ::1 for "localhost") on a free port. Throws
    // OAuthError when no port can be opened.
    explicit LoopbackRedirect(const std::string& host = "127.0.0.1");
    ~LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    // "http://{host}:{port}/"
    const std::string& redirect_uri() const { return redirect_uri_; }

    // Waits for the redirect and returns its authorization code. The browser
    // gets a short German page either way. Throws OAuthError for an error
    // redirect, a `state` other than `state` (a redirect that belongs to no
    // sign-in of ours) or after `timeout`; InterruptedError when cancelled.
    std::string wait_for_code(const std::string& state, GCancellable* cancellable, std::chrono::seconds timeout);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string redirect_uri_;
};

// The provider's authorization URL for one sign-in.
std::string authorization_url(const Endpoints& ep, const std::string& redirect_uri, const std::string& state,
                              const std::string& code_challenge);

// The whole sign-in: listener, `open_browser(url)` (which must not block),
// the redirect, the code exchange. Throws as wait_for_code and redeem_code.
TokenSet sign_in_with_browser(const Endpoints& ep, const std::function<void(const std::string&)>& open_browser,
                              GCancellable* cancellable,
                              std::chrono::seconds timeout = std::chrono::minutes(5));

}  // namespace oauth
