// The device authorization grant (RFC 8628) for machines without a browser:
// the user opens a URL elsewhere and types a short code, while the program
// polls the token endpoint.
#pragma once

#include <gio/gio.h>

#include <string>

#include "oauth/providers.h"
#include "oauth/token_client.h"

namespace oauth {

struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string message;  // the provider's own instruction text, may be empty
    int interval = 5;     // seconds between polls
    int expires_in = 900; // seconds the code stays valid
};

// Asks the device authorization endpoint (ep.device_url) for a code. Throws
// OAuthError when the provider has none or refuses.
DeviceAuthorization start_device_authorization(const Endpoints& ep, GCancellable* cancellable);

// Polls the token endpoint at the server's interval (longer after
// `slow_down`) until the user has agreed. Throws OAuthError when the user
// refused or the code expired, InterruptedError when cancelled.
TokenSet wait_for_device_token(const Endpoints& ep, const DeviceAuthorization& auth, GCancellable* cancellable);

}  // namespace oauth
