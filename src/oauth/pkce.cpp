/*
 * Turns secure random bytes and SHA-256 digests into base64url text without padding, as PKCE
 * verifiers, S256 challenges and `state` values need; both public functions pass their bytes
 * through the same local encoder.
 */
#include "oauth/pkce.h"

#include <glib.h>

#include "common/gobj.h"
#include "common/platform.h"
#include "common/text.h"

namespace oauth {

namespace {

// base64url without padding, as RFC 7636 appendix A describes.
std::string base64url(std::string_view bytes) {
    // Standard base64 first, then '+' and '/' become '-' and '_'; 32 bytes give 44 characters
    // ending in one '=', which the loop below strips to 43.
    std::string out = halvorin::base64_encode(bytes);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

}  // namespace

std::string random_urlsafe(std::size_t bytes) {
    return base64url(halvorin::platform::secure_random_bytes(bytes));
}

std::string s256_challenge(std::string_view verifier) {
    // A SHA-256 digest is 32 bytes; len gives g_checksum_get_digest the buffer's room and receives
    // the count written.
    std::string digest(32, '\0');
    gsize len = digest.size();
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(verifier.data()), static_cast<gssize>(verifier.size()));
    g_checksum_get_digest(sum, reinterpret_cast<guint8*>(digest.data()), &len);
    g_checksum_free(sum);
    return base64url(digest);
}

}  // namespace oauth
