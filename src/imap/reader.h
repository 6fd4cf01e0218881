// Byte-exact reader of IMAP server responses (RFC 3501 section 7 and 9):
// status lines, untagged data, {n} literals, quoted strings, atoms, NIL and
// parenthesised lists. It works on one whole response as the connection
// assembled it: the lines with each literal's bytes in place after its
// "{n}\r\n" (or kept apart), ending in CRLF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace imap {

// A response that does not follow the grammar; `offset` is the byte position
// in the response where reading stopped.
class ParseError : public halvorin::ImapError {
public:
    ParseError(const std::string& what, std::size_t offset,
               std::source_location where = std::source_location::current());
    const char* kind() const noexcept override { return "ImapParseError"; }
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_;
};

// One value of response data.
struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Nil;
    std::string text;           // atom or string bytes (quoting and escapes removed)
    std::vector<Value> items;   // list members

    // True for an atom equal to `name`, ignoring ASCII case.
    bool is_atom(std::string_view name) const;
    // Atom or string text; nullopt for NIL and lists.
    std::optional<std::string> as_text() const;
    // An atom holding a whole number that fits 32 bits without sign.
    std::optional<std::uint32_t> as_number() const;
};

// One response: tagged status, untagged status or data, or continuation.
struct Response {
    std::string tag;       // "*" untagged, "+" continuation, else the command's tag
    std::string status;    // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case) or ""
    std::string code;      // inside "[...]" of a status response, e.g. "TRYCREATE"
    std::string text;      // a status's text as the server wrote it, "[code]" included,
                           // control characters escaped (it ends up in log lines)
    std::optional<std::uint32_t> number;  // "* 3 EXISTS", "* 1 FETCH (...)"
    std::string name;      // untagged data name in upper case: "LIST", "SEARCH", "FETCH", ...
    std::vector<Value> data;              // the values after the name

    // The words of a "[CAPABILITY ...]" code, or empty.
    std::vector<std::string> capability_code() const;
};

// Parses one response. Lists nest at most 64 levels deep. Throws ParseError
// with the offset of the fault.
Response parse_response(std::string_view raw);
// The same for a response whose literals' bytes were kept apart, in order:
// in `raw` each "{n}\r\n" is followed by the rest of the response, and
// the n bytes are moved out of `literals`, so a message is never copied.
Response parse_response(std::string_view raw, std::vector<std::string>* literals);

// If `line` (without its CRLF) ends with a literal announcement "{n}" or
// "{n+}", the byte count n; else nullopt.
std::optional<std::size_t> trailing_literal_size(std::string_view line);

}  // namespace imap
