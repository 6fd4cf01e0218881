// Modified UTF-7 (RFC 3501 section 5.1.3): how IMAP folder names travel on
// the wire. The program keeps folder names as UTF-8 everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace imap {

// UTF-8 folder name to its wire form ("Entwürfe" -> "Entw&APw-rfe",
// "&" -> "&-"). Invalid UTF-8 bytes are encoded as U+FFFD.
std::string mutf7_encode(std::string_view utf8);

// Wire form to UTF-8. A name that is not valid modified UTF-7 (a lone "&",
// bad base64, broken UTF-16) is returned unchanged; throws nothing.
std::string mutf7_decode(std::string_view wire);

}  // namespace imap
