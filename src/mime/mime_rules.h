// The MIME rules of the message parser, built on GMime's tree: header text,
// content type, disposition, file name, charset, decoded bytes, the body
// search, the attachment search, the walk and the content of containers.
// GMime's own defaults differ from these rules in several places (it keeps
// the last Subject, reads raw 8-bit headers as Latin-1, only encloses
// message/rfc822, maps an invalid Content-Type to application/octet-stream),
// so every answer here is derived from the headers as the rules say.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gobj.h"

namespace mime_rules {

enum class Kind { Leaf, Multipart, Message };

// One part of the tree. A Message part (any message/* type) has the enclosed
// message's top part as its only child, or no child when the enclosed
// message could not be read.
struct Part {
    GMimeObject* object = nullptr;  // borrowed from the tree; null for an empty message
    std::string type = "text";      // lower case
    std::string subtype = "plain";  // lower case
    Kind kind = Kind::Leaf;
    GMimeMessage* message = nullptr;  // the enclosed message of a Message part
    std::vector<std::unique_ptr<Part>> children;

    bool is(std::string_view t, std::string_view s) const { return type == t && subtype == s; }
    bool is_container() const { return kind != Kind::Leaf; }
    // The header's text: first header of that name, unfolded, encoded words
    // decoded, invalid 8-bit bytes as U+FFFD; "" when missing.
    std::string header(std::string_view name) const;
    // The Content-Disposition value without parameters, lower case; "" when none.
    std::string disposition() const;
    bool is_attachment() const { return disposition() == "attachment"; }
    // The file name (filename of the disposition, else name of the type),
    // decoded and trimmed; nullopt when neither parameter is present.
    std::optional<std::string> filename() const;
    // The charset parameter in lower case; nullopt when missing.
    std::optional<std::string> charset() const;
    // A Content-Type parameter, decoded; nullopt when missing.
    std::optional<std::string> type_parameter(const char* name) const;
};

// A parsed message file with the parts tree built by the rules. Owns every
// GMime object the tree borrows.
class Message {
public:
    // Parses the bytes leniently: damaged structure gives a best-effort
    // tree, never an error. Header fields are cut at
    // structure_repair::kMaxHeaderBytes, and no more than kMaxParts parts
    // (enclosed messages' included) are entered: the rest are not in the tree.
    // The bytes are read where they are, not copied: they must outlive the
    // Message.
    static Message parse(std::string_view bytes);

    const Part& root() const { return *root_; }
    // A header of the message itself, by the rules of Part::header.
    std::string header(std::string_view name) const;

private:
    struct Build;
    struct LentBytes {
        void operator()(GByteArray* a) const noexcept;
    };
    // Declared first so that it goes last, after every GMime object.
    std::unique_ptr<std::string> repaired_;
    std::unique_ptr<GByteArray, LentBytes> bytes_;
    halvorin::GObjPtr<GMimeMessage> message_;
    std::vector<halvorin::GObjPtr<GMimeMessage>> enclosed_;  // messages parsed from decoded bytes
    std::unique_ptr<Part> root_;
};

// Writes the decoded bytes of a leaf (transfer encoding undone) to stream.
// A container has none: returns false and writes nothing. Throws FileError
// when writing to the stream fails.
bool write_decoded(const Part& part, GMimeStream* stream);
std::string decoded_bytes(const Part& part);

// Writes the content of a container to stream: an enclosed message written
// out again with CRLF line ends. False (nothing written) when there is none.
bool write_container_content(const Part& part, GMimeStream* stream);

// The body search: the first text/plain candidate, else the first text/html
// one, else null.
const Part* find_body(const Part& message_root);

// The attachment search over the message's own children.
std::vector<const Part*> attachment_search(const Part& message_root);

// The named leaves that the attachment search left out, in walk order:
// every leaf with a non-empty file name that is not in listed, except the
// body search's part and the non-attachment children other than the root
// of a multipart/related below the message's top (an HTML body's images).
std::vector<const Part*> files_beyond(const Part& message_root, const std::vector<const Part*>& listed);

// The walk: every part depth-first in document order, the message first.
std::vector<const Part*> walk(const Part& message_root);

}  // namespace mime_rules
