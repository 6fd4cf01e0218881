// Proof Key for Code Exchange (RFC 7636) and the request's `state`: random
// texts from the system's secure source.
#pragma once

#include <string>
#include <string_view>

namespace oauth {

// base64url text (no padding) of `bytes` secure random bytes; 32 bytes give
// a 43-character code verifier, the shortest RFC 7636 allows.
std::string random_urlsafe(std::size_t bytes = 32);

// The S256 code challenge: base64url (no padding) of SHA-256(verifier).
std::string s256_challenge(std::string_view verifier);

}  // namespace oauth
