#include "mime/mime_rules.h"

#include <cerrno>
#include <functional>
#include <unordered_set>

#include "common/c_ptr.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "mime/base64.h"
#include "mime/encoded_words.h"
#include "mime/structure_repair.h"

namespace mime_rules {

namespace {

using halvorin::GObjPtr;

// Containers nested deeper than this are kept without their children, so
// hostile nesting cannot exhaust the stack or the memory.
constexpr int kMaxDepth = 64;

// The first header of that name as received, with the folding breaks
// removed and trimmed; nullopt when missing. Bytes stay as they are: encoded
// words may hold raw 8-bit bytes of their own charset.
std::optional<std::string> raw_header(GMimeObject* object, std::string_view name) {
    if (!object) return std::nullopt;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return std::nullopt;
    const std::string wanted(name);
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* header_name = g_mime_header_get_name(header);
        if (!header_name || !halvorin::equals_ascii_nocase(header_name, wanted)) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        if (!raw) raw = g_mime_header_get_value(header);
        std::string unfolded;
        for (const char* p = raw ? raw : ""; *p; ++p) {
            if (*p != '\r' && *p != '\n') unfolded += *p;
        }
        return std::string(halvorin::trim_ascii(unfolded));
    }
    return std::nullopt;
}

bool contains_ascii_nocase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (g_ascii_strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
    }
    return false;
}

// A parameter of the first header of that name (RFC 2231 and encoded words
// decoded); nullopt when the header or the parameter is missing.
std::optional<std::string> header_parameter(GMimeObject* object, std::string_view header,
                                            const char* parameter) {
    const auto raw = raw_header(object, header);
    if (!raw) return std::nullopt;
    // Most lookups ask for a parameter the header does not have; GMime's
    // parameter parser is costly, so a value that never names it is passed by.
    if (!contains_ascii_nocase(*raw, parameter)) return std::nullopt;
    const std::string value = halvorin::make_valid_utf8(*raw);
    const auto semicolon = value.find(';');
    if (semicolon == std::string::npos) return std::nullopt;
    GObjPtr<GMimeParamList> params(g_mime_param_list_parse(nullptr, value.c_str() + semicolon + 1));
    GMimeParam* param = params ? g_mime_param_list_get_parameter(params.get(), parameter) : nullptr;
    const char* text = param ? g_mime_param_get_value(param) : nullptr;
    if (!text) return std::nullopt;
    // GMime 3.2.13 loses the text after a padded base64 word; a value that
    // it read as encoded words is decoded again from what was written.
    if (g_mime_param_get_encoding_method(param) == GMIME_PARAM_ENCODING_METHOD_RFC2047) {
        if (const auto written = structure_repair::written_parameter(*raw, parameter)) {
            return encoded_words::decode(*written);
        }
    }
    return halvorin::make_valid_utf8(text);
}

// The header text of the first header called name in the list ("" when none).
std::string header_text(GMimeObject* object, std::string_view name) {
    const auto raw = raw_header(object, name);
    return raw ? encoded_words::decode(*raw) : std::string();
}

// The declared type of a part from its first Content-Type header; nullopt
// when the header is missing or its value is not "type/subtype".
std::optional<std::pair<std::string, std::string>> declared_type(GMimeObject* object) {
    if (!object) return std::nullopt;
    const std::string value = header_text(object, "Content-Type");
    const std::string type = halvorin::ascii_lower(halvorin::trim_ascii(value.substr(0, value.find(';'))));
    const auto slash = type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() ||
        type.find('/', slash + 1) != std::string::npos ||
        type.find_first_of(" \t") != std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(type.substr(0, slash), type.substr(slash + 1));
}

void set_type_from_gmime(Part& part) {
    GMimeContentType* ct = g_mime_object_get_content_type(part.object);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (type && *type) part.type = halvorin::ascii_lower(type);
    if (subtype && *subtype) part.subtype = halvorin::ascii_lower(subtype);
}

std::string strip_angle_brackets(std::string_view id) {
    id = halvorin::trim_ascii(id);
    if (!id.empty() && id.front() == '<') id.remove_prefix(1);
    if (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return std::string(halvorin::trim_ascii(id));
}

// The root of a multipart/related part: the child whose Content-ID is the
// start parameter, else the first child.
const Part* related_root(const Part& related) {
    if (related.children.empty()) return nullptr;
    if (const auto start = related.type_parameter("start"); start && !start->empty()) {
        const std::string wanted = strip_angle_brackets(*start);
        for (const auto& child : related.children) {
            if (strip_angle_brackets(child->header("Content-ID")) == wanted) return child.get();
        }
    }
    return related.children.front().get();
}

GObjPtr<GMimeMessage> construct_message(GMimeStream* stream) {
    GObjPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GObjPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Parses a message leniently. GMime gives up on input that does not begin
// with a header; that input is read as a message without headers whose body
// is all of it, and empty input as an empty message.
GObjPtr<GMimeMessage> parse_repaired_stream(GMimeStream* stream) {
    const gint64 start = g_mime_stream_tell(stream);
    if (auto message = construct_message(stream)) return message;
    GObjPtr<GMimeStream> cat(g_mime_stream_cat_new());
    GObjPtr<GMimeStream> separator(g_mime_stream_mem_new_with_buffer("\n", 1));
    // Bounded by the stream's own end: an enclosed message ends with its part.
    GObjPtr<GMimeStream> rest(g_mime_stream_substream(stream, start, stream->bound_end));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), separator.get());
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), rest.get());
    if (auto message = construct_message(cat.get())) return message;
    return GObjPtr<GMimeMessage>(g_mime_message_new(FALSE));
}

// Parses a message from the stream's position to its end, with damage that
// GMime reads wrongly mended first and no more than max_parts parts entered
// (see structure_repair).
GObjPtr<GMimeMessage> parse_stream(GMimeStream* stream, std::size_t max_parts) {
    if (GMIME_IS_STREAM_MEM(stream)) {
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
        const gint64 size = bytes ? static_cast<gint64>(bytes->len) : 0;
        const gint64 begin = g_mime_stream_tell(stream);
        const gint64 end = stream->bound_end < 0 ? size : stream->bound_end;
        if (bytes && begin >= 0 && begin <= end && end <= size) {
            const std::string_view view(reinterpret_cast<const char*>(bytes->data) + begin,
                                        static_cast<std::size_t>(end - begin));
            if (auto repaired = structure_repair::repair(view, max_parts)) {
                GByteArray* copy = g_byte_array_sized_new(static_cast<guint>(repaired->size()));
                g_byte_array_append(copy, reinterpret_cast<const guint8*>(repaired->data()),
                                    static_cast<guint>(repaired->size()));
                GObjPtr<GMimeStream> fixed(g_mime_stream_mem_new_with_byte_array(copy));
                return parse_repaired_stream(fixed.get());
            }
        }
    }
    return parse_repaired_stream(stream);
}

[[noreturn]] void throw_write_error() {
    const int err = errno;
    throw halvorin::FileError(halvorin::system_error_text(err ? err : EIO));
}

}  // namespace

std::string Part::header(std::string_view name) const { return header_text(object, name); }

std::string Part::disposition() const {
    const std::string value = header("Content-Disposition");
    return halvorin::ascii_lower(halvorin::trim_ascii(value.substr(0, value.find(';'))));
}

std::optional<std::string> Part::type_parameter(const char* name) const {
    return header_parameter(object, "Content-Type", name);
}

std::optional<std::string> Part::filename() const {
    auto name = header_parameter(object, "Content-Disposition", "filename");
    if (!name) name = type_parameter("name");
    if (!name) return std::nullopt;
    return halvorin::trim_unicode(*name);
}

std::optional<std::string> Part::charset() const {
    auto value = type_parameter("charset");
    if (!value) return std::nullopt;
    return halvorin::ascii_lower(*value);
}

struct Message::Build {
    Message& owner;
    // Parts still to be entered, across enclosed messages too: a message of
    // many tiny parts costs far more than its size.
    std::size_t parts_left = structure_repair::kMaxParts;

    std::unique_ptr<Part> top_part(GMimeMessage* message, int depth) {
        GMimeObject* object = g_mime_message_get_mime_part(message);
        if (!object) return std::make_unique<Part>();  // an empty message reads as empty text
        return part(object, false, depth);
    }

    std::unique_ptr<Part> part(GMimeObject* object, bool digest_child, int depth) {
        auto p = std::make_unique<Part>();
        p->object = object;
        if (parts_left > 0) --parts_left;
        if (GMIME_IS_MULTIPART(object)) {
            p->type = "multipart";
            p->subtype = "mixed";
            set_type_from_gmime(*p);
            // Without a boundary there are no parts, only text: a leaf.
            if (!g_mime_object_get_content_type_parameter(object, "boundary")) return p;
            p->kind = Kind::Multipart;
            if (depth >= kMaxDepth) return p;
            const bool digest = p->subtype == "digest";
            auto* multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count && parts_left > 0; ++i) {
                p->children.push_back(part(g_mime_multipart_get_part(multipart, i), digest, depth + 1));
            }
            return p;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            p->kind = Kind::Message;
            set_type_from_gmime(*p);
            if (p->type != "message") p->type = "message", p->subtype = "rfc822";
            GMimeMessage* enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (enclosed && depth < kMaxDepth && parts_left > 0) {
                p->message = enclosed;
                p->children.push_back(top_part(enclosed, depth + 1));
            }
            return p;
        }
        if (const auto declared = declared_type(object)) {
            p->type = declared->first;
            p->subtype = declared->second;
        } else if (digest_child) {
            p->type = "message";
            p->subtype = "rfc822";
        }
        // GMime encloses only message/rfc822 without a transfer encoding;
        // every other message/* part is read as a message here.
        if (p->type == "message" && GMIME_IS_PART(object)) {
            p->kind = Kind::Message;
            if (depth < kMaxDepth && parts_left > 0) {
                auto enclosed = parse_enclosed(*p);
                p->message = enclosed.get();
                owner.enclosed_.push_back(std::move(enclosed));
                p->children.push_back(top_part(p->message, depth + 1));
            }
        }
        return p;
    }

    // The enclosed message of a message/* leaf of GMime. Without a transfer
    // encoding it is parsed straight from the original bytes.
    GObjPtr<GMimeMessage> parse_enclosed(const Part& p) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(p.object));
        GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
        if (!raw) return GObjPtr<GMimeMessage>(g_mime_message_new(FALSE));
        const auto encoding = g_mime_data_wrapper_get_encoding(content);
        if (encoding != GMIME_CONTENT_ENCODING_BASE64 &&
            encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
            encoding != GMIME_CONTENT_ENCODING_UUENCODE) {
            GObjPtr<GMimeStream> sub(g_mime_stream_substream(raw, raw->bound_start, raw->bound_end));
            return parse_stream(sub.get(), parts_left);
        }
        GObjPtr<GMimeStream> decoded(g_mime_stream_mem_new());
        if (g_mime_data_wrapper_write_to_stream(content, decoded.get()) < 0) {
            return GObjPtr<GMimeMessage>(g_mime_message_new(FALSE));
        }
        g_mime_stream_reset(decoded.get());
        return parse_stream(decoded.get(), parts_left);
    }
};

void Message::LentBytes::operator()(GByteArray* a) const noexcept {
    // Only the array's own record goes: the bytes belong to the caller.
    g_byte_array_free(a, FALSE);
}

Message Message::parse(std::string_view bytes) {
    Message m;
    // The mended copy takes the place of the bytes before GMime reads it, so
    // a message whose parts or headers were cut is read cut.
    if (auto repaired = structure_repair::repair(bytes, structure_repair::kMaxParts)) {
        m.repaired_ = std::make_unique<std::string>(std::move(*repaired));
        bytes = *m.repaired_;
    }
    // GMime reads the bytes where they are: a stream that does not own its
    // array frees nothing, and the parts' streams are windows onto it that
    // keep it referenced, all of them gone before this Message's array.
    m.bytes_.reset(g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(bytes.data())), bytes.size()));
    GObjPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), m.bytes_.get());
    m.message_ = parse_repaired_stream(stream.get());
    Build build{m};
    m.root_ = build.top_part(m.message_.get(), 0);
    return m;
}

std::string Message::header(std::string_view name) const {
    return header_text(GMIME_OBJECT(message_.get()), name);
}

bool write_decoded(const Part& part, GMimeStream* stream) {
    if (part.is_container()) return false;
    if (!part.object) return true;  // the empty body of an empty message
    errno = 0;
    if (GMIME_IS_MULTIPART(part.object)) {
        // A multipart leaf (no boundary): GMime keeps its body as the prologue.
        const char* text = g_mime_multipart_get_prologue(GMIME_MULTIPART(part.object));
        if (text && g_mime_stream_write_string(stream, text) < 0) throw_write_error();
        return true;
    }
    if (!GMIME_IS_PART(part.object)) return false;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part.object));
    if (!content) return true;
    errno = 0;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    if (raw && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
        // Most of an attachment's bytes: decoded by our own table-driven
        // decoder, several times faster than GMime's filter and equal to it.
        if (!mime_base64::decode_stream(raw, stream)) throw_write_error();
        return true;
    }
    if (g_mime_data_wrapper_write_to_stream(content, stream) < 0) throw_write_error();
    return true;
}

std::string decoded_bytes(const Part& part) {
    GByteArray* array = g_byte_array_new();
    GObjPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    write_decoded(part, stream.get());
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

bool write_container_content(const Part& part, GMimeStream* stream) {
    if (part.kind != Kind::Message || !part.message) return false;
    halvorin::CPtr<GMimeFormatOptions, g_mime_format_options_free> options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    errno = 0;
    if (g_mime_object_write_to_stream(GMIME_OBJECT(part.message), options.get(), stream) < 0) {
        throw_write_error();
    }
    return true;
}

const Part* find_body(const Part& message_root) {
    const Part* html = nullptr;
    std::function<const Part*(const Part&)> visit = [&](const Part& p) -> const Part* {
        if (p.is_attachment()) return nullptr;
        if (p.type == "text") {
            if (p.subtype == "plain") return &p;
            if (p.subtype == "html" && !html) html = &p;
            return nullptr;
        }
        if (p.kind != Kind::Multipart) return nullptr;
        if (p.subtype == "related") {
            const Part* root = related_root(p);
            return root ? visit(*root) : nullptr;
        }
        for (const auto& child : p.children) {
            if (const Part* found = visit(*child)) return found;
        }
        return nullptr;
    };
    if (const Part* plain = visit(message_root)) return plain;
    return html;
}

std::vector<const Part*> attachment_search(const Part& message_root) {
    std::vector<const Part*> list;
    if (message_root.type != "multipart") return list;
    // A part declared multipart that has no part structure (no boundary)
    // cannot be searched; the caller then walks the message instead.
    if (message_root.kind != Kind::Multipart) {
        throw halvorin::ParseError("Multipart-Teil ohne Teile");
    }
    if (message_root.subtype == "alternative") return list;
    if (message_root.subtype == "related") {
        const Part* root = related_root(message_root);
        for (const auto& child : message_root.children) {
            if (child.get() != root) list.push_back(child.get());
        }
        return list;
    }
    bool seen[4] = {false, false, false, false};
    for (const auto& child : message_root.children) {
        int body_type = -1;
        if (child->is("text", "plain")) body_type = 0;
        else if (child->is("text", "html")) body_type = 1;
        else if (child->is("multipart", "related")) body_type = 2;
        else if (child->is("multipart", "alternative")) body_type = 3;
        if (body_type >= 0 && !seen[body_type] && !child->is_attachment()) {
            seen[body_type] = true;
            continue;
        }
        list.push_back(child.get());
    }
    return list;
}

std::vector<const Part*> files_beyond(const Part& message_root, const std::vector<const Part*>& listed) {
    std::unordered_set<const Part*> skip(listed.begin(), listed.end());
    if (const Part* body = find_body(message_root)) skip.insert(body);
    std::vector<const Part*> files;
    // The walk meets a multipart/related before its children, so its inline
    // resources are known to be skipped by the time they are met.
    for (const Part* part : walk(message_root)) {
        if (part->kind == Kind::Multipart && part->subtype == "related" && part != &message_root) {
            const Part* root = related_root(*part);
            for (const auto& child : part->children) {
                if (child.get() != root && !child->is_attachment()) skip.insert(child.get());
            }
        }
        if (part->is_container() || skip.count(part)) continue;
        const auto name = part->filename();
        if (name && !name->empty()) files.push_back(part);
    }
    return files;
}

std::vector<const Part*> walk(const Part& message_root) {
    std::vector<const Part*> order;
    std::vector<const Part*> stack{&message_root};
    while (!stack.empty()) {
        const Part* p = stack.back();
        stack.pop_back();
        order.push_back(p);
        for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) stack.push_back(it->get());
    }
    return order;
}

}  // namespace mime_rules
