// The access token of the running program: kept in memory only, fetched with
// the stored refresh token when it is missing or about to expire. A refresh
// token the server rotates is stored at once.
#pragma once

#include <gio/gio.h>

#include <string>

#include "oauth/token_client.h"

namespace oauth {

// An access token that stays valid for at least five more minutes: the one
// kept from before, or a new one from OAUTH_REFRESH_TOKEN. A new refresh
// token in the answer replaces the setting at once (and is saved with
// SAVE_PASSWORD on). Throws SignInRequiredError when there is no refresh
// token or the server answered `invalid_grant` (that answer is logged once as
// an ERROR; the same refresh token is never sent again), OAuthError for other
// failures, InterruptedError when cancelled. Thread-safe.
std::string access_token(GCancellable* cancellable);

// Takes the tokens of a completed sign-in: the refresh token becomes the
// setting (saved as above) and the access token is kept.
void keep_sign_in(const TokenSet& tokens);

// Drops the kept access token (the server refused it), so the next call
// asks for a new one.
void forget_access_token();

// True when OAUTH_REFRESH_TOKEN holds a sign-in that was not refused.
bool signed_in();

}  // namespace oauth
