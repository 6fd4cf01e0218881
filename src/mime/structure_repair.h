// Damage in a message's structure that GMime's parser reads wrongly, mended in
// the bytes before GMime sees them: a header block that no blank line ends,
// a second Content-Type header (GMime builds the tree from the last one, the
// first must count) and a delimiter at the very end of the file without a
// line end (GMime then leaves a CR on the part before it). The same pass
// bounds what a message can make GMime build: header fields are cut, and the
// parts beyond a budget are dropped before GMime ever sees them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace structure_repair {

// What one message may cost: header text and parts entered.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxParts = 10000;

// The message bytes with that damage mended, or nullopt when there is none
// (the common case, so the bytes need no copy). In a header block, a line
// that cannot be a header line (no colon, or white space or a control
// character before the first colon) starts the body when no header line
// follows it before the next blank line; otherwise it is dropped as damage
// inside the block. A delimiter line of an open multipart always ends a
// header block. Later Content-Type headers of one block are dropped.
//
// A header field longer than kMaxHeaderBytes (its folded lines together) is
// cut there. Once max_parts parts (the message itself, every part of a
// multipart, every message read in place) have been read, the rest of each
// open multipart is dropped up to its closing delimiter: those parts are
// never entered.
std::optional<std::string> repair(std::string_view message, std::size_t max_parts = kMaxParts);

// The value of the first plain parameter called name in a header value
// ("type/subtype; name=value; ..."), as written: quotes and escapes removed,
// nothing decoded; nullopt when there is none.
std::optional<std::string> written_parameter(std::string_view value, std::string_view name);

}  // namespace structure_repair
