#include "mime/structure_repair.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace structure_repair {

namespace {

// Deeper parts are not read by the rules anyway (see mime_rules).
constexpr int kMaxDepth = 64;

struct Line {
    std::size_t begin, end, next;  // end: before the line end; next: the following line
};

Line line_at(std::string_view in, std::size_t pos) {
    const std::size_t nl = in.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? in.size() : nl + 1;
    std::size_t end = nl == std::string_view::npos ? in.size() : nl;
    if (end > pos && in[end - 1] == '\r') --end;
    return {pos, end, next};
}

bool is_header_line(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string lower(std::string_view s) { return halvorin::ascii_lower(halvorin::trim_ascii(s)); }

struct Edit {
    std::size_t at, remove;
    std::string_view insert;
};

// What a header block declares, and where its body starts.
struct Block {
    std::string type = "text", subtype = "plain", boundary, encoding;
    std::size_t body = 0;
};

enum class Delimiter { None, Part, End };

class Scanner {
public:
    Scanner(std::string_view in, std::size_t max_parts) : in_(in), parts_left_(max_parts) {}

    std::vector<Edit> run() {
        entity(0, false, 0);
        return std::move(edits_);
    }

private:
    std::string_view text_of(const Line& l) const { return in_.substr(l.begin, l.end - l.begin); }

    std::string_view line_end_of(const Line& l) const {
        return l.end < in_.size() && in_[l.end] == '\r' ? "\r\n" : "\n";
    }

    // Whether the line is a delimiter of an open multipart, and of which.
    std::pair<Delimiter, std::size_t> delimiter(std::string_view line) const {
        if (line.size() < 2 || line[0] != '-' || line[1] != '-') return {Delimiter::None, 0};
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        for (std::size_t i = bounds_.size(); i-- > 0;) {
            const std::string& b = bounds_[i];
            if (line.size() < 2 + b.size() || line.compare(2, b.size(), b) != 0) continue;
            const std::string_view rest = line.substr(2 + b.size());
            if (rest == "--") return {Delimiter::End, i};
            if (rest.empty()) return {Delimiter::Part, i};
        }
        return {Delimiter::None, 0};
    }

    // The start of the next delimiter line at or after pos (a line start), or
    // the end. Mail text has far fewer hyphens than line ends, so the search
    // jumps from hyphen to hyphen.
    std::size_t next_delimiter(std::size_t pos) const {
        if (bounds_.empty()) return in_.size();
        const char* const data = in_.data();
        std::size_t at = pos;
        while (at < in_.size()) {
            const void* hit = std::memchr(data + at, '-', in_.size() - at);
            if (!hit) break;
            const auto h = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
            if ((h == pos || data[h - 1] == '\n') && h + 1 < in_.size() && data[h + 1] == '-' &&
                delimiter(text_of(line_at(in_, h))).first != Delimiter::None) {
                return h;
            }
            at = h + 1;
        }
        return in_.size();
    }

    bool header_line_follows(std::size_t pos) {
        if (pos < known_header_) return true;
        while (pos < in_.size()) {
            const Line l = line_at(in_, pos);
            const std::string_view text = text_of(l);
            if (text.empty() || delimiter(text).first != Delimiter::None) return false;
            if (is_header_line(text)) {
                known_header_ = pos;
                return true;
            }
            pos = l.next;
        }
        return false;
    }

    // Cuts the line so that the value of the header field it belongs to,
    // `field` bytes so far, stays within kMaxHeaderBytes (at a character's
    // start); the line's first `skip` bytes are no part of the value. Returns
    // how many bytes of the line's text are kept.
    std::size_t cut_field(const Line& l, std::size_t& field, std::size_t skip = 0) {
        const std::size_t from = l.begin + std::min(skip, l.end - l.begin);
        const std::size_t len = l.end - from;
        std::size_t room = kMaxHeaderBytes - std::min(field, kMaxHeaderBytes);
        field += len;
        if (len <= room) return l.end - l.begin;
        while (room > 0 && (static_cast<unsigned char>(in_[from + room]) & 0xC0) == 0x80) --room;
        edits_.push_back({from + room, len - room, {}});
        return from + room - l.begin;
    }

    // A delimiter that ends the file without a line end gets one, so the
    // part before it loses its whole line end.
    void end_delimiter_line(std::size_t at) {
        const Line l = line_at(in_, at);
        if (l.next != in_.size() || (l.next > 0 && in_[l.next - 1] == '\n')) return;
        const bool crlf = at >= 2 && in_[at - 1] == '\n' && in_[at - 2] == '\r';
        edits_.push_back({in_.size(), 0, crlf ? "\r\n" : "\n"});
    }

    Block header_block(std::size_t pos, bool digest_child) {
        Block block;
        std::string type_value, encoding_value;
        std::string* collecting = nullptr;  // the header whose folded lines follow
        bool have_type = false, have_encoding = false, in_header = false, dropping = false;
        std::size_t field = 0;  // bytes of the current header field so far
        known_header_ = 0;
        block.body = in_.size();
        while (pos < in_.size()) {
            const Line l = line_at(in_, pos);
            const std::string_view text = text_of(l);
            if (text.empty()) {
                block.body = l.next;
                break;
            }
            if (in_header && (text[0] == ' ' || text[0] == '\t')) {
                if (dropping || field >= kMaxHeaderBytes) {
                    edits_.push_back({l.begin, l.next - l.begin, {}});
                    field = kMaxHeaderBytes;
                } else if (const auto kept = cut_field(l, field); collecting) {
                    collecting->append(text.substr(0, kept));
                }
                pos = l.next;
                continue;
            }
            if (is_header_line(text)) {
                const std::string_view name = text.substr(0, text.find(':'));
                in_header = true;
                dropping = have_type && halvorin::equals_ascii_nocase(name, "Content-Type");
                collecting = nullptr;
                field = 0;
                if (dropping) {
                    edits_.push_back({l.begin, l.next - l.begin, {}});
                    pos = l.next;
                    continue;
                }
                const std::size_t value_start = text.find_first_not_of(" \t", name.size() + 1);
                const std::size_t kept = cut_field(l, field, std::min(value_start, text.size()));
                const std::string_view value = text.substr(name.size() + 1, kept - (name.size() + 1));
                if (halvorin::equals_ascii_nocase(name, "Content-Type")) {
                    have_type = true;
                    type_value = value;
                    collecting = &type_value;
                } else if (!have_encoding && halvorin::equals_ascii_nocase(name, "Content-Transfer-Encoding")) {
                    have_encoding = true;
                    encoding_value = value;
                    collecting = &encoding_value;
                }
                pos = l.next;
                continue;
            }
            if (delimiter(text).first == Delimiter::None && header_line_follows(l.next)) {
                edits_.push_back({l.begin, l.next - l.begin, {}});  // damage inside the block
                in_header = false;
                pos = l.next;
                continue;
            }
            edits_.push_back({l.begin, 0, line_end_of(l)});  // the body starts here
            block.body = l.begin;
            break;
        }

        const std::string value = lower(type_value.substr(0, type_value.find(';')));
        const auto slash = value.find('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < value.size()) {
            block.type = lower(value.substr(0, slash));
            block.subtype = lower(value.substr(slash + 1));
        } else if (digest_child) {
            block.type = "message";
            block.subtype = "rfc822";
        }
        if (block.type == "multipart") block.boundary = written_parameter(type_value, "boundary").value_or("");
        block.encoding = lower(encoding_value);
        return block;
    }

    // GMime reads these message types in place, as a message inside the part.
    static bool read_in_place(const Block& b) {
        if (b.type != "message") return false;
        if (b.subtype != "rfc822" && b.subtype != "rfc2822" && b.subtype != "news" && b.subtype != "global") {
            return false;
        }
        return b.encoding != "base64" && b.encoding != "quoted-printable" && b.encoding != "x-uuencode" &&
               b.encoding != "uuencode" && b.encoding != "x-uue";
    }

    // Reads the message or part at pos; returns the start of the delimiter
    // line of an enclosing multipart that ends it, or the end of the input.
    std::size_t entity(std::size_t pos, bool digest_child, int depth) {
        if (parts_left_ > 0) --parts_left_;
        const Block block = header_block(pos, digest_child);
        if (depth >= kMaxDepth) return next_delimiter(block.body);
        if (block.type == "multipart" && !block.boundary.empty()) {
            bounds_.push_back(block.boundary);
            const std::size_t level = bounds_.size() - 1;
            std::size_t at = next_delimiter(block.body);
            while (at < in_.size()) {
                const auto [kind, index] = delimiter(text_of(line_at(in_, at)));
                if (index != level) break;  // an outer delimiter ends this part too
                if (kind == Delimiter::Part && parts_left_ == 0) {
                    at = drop_parts(at, level);
                    continue;
                }
                end_delimiter_line(at);
                if (kind == Delimiter::End) {
                    bounds_.pop_back();
                    return next_delimiter(line_at(in_, at).next);
                }
                at = entity(line_at(in_, at).next, block.subtype == "digest", depth + 1);
            }
            bounds_.pop_back();
            return at;
        }
        if (read_in_place(block)) return entity(block.body, false, depth + 1);
        return next_delimiter(block.body);
    }

    // Drops the parts from the delimiter line at `at` on, up to the next
    // delimiter that is not one of this multipart's part delimiters (its
    // closing one, an outer one) or the end; returns where that is.
    std::size_t drop_parts(std::size_t at, std::size_t level) {
        std::size_t end = at;
        do {
            end = next_delimiter(line_at(in_, end).next);
        } while (end < in_.size() && delimiter(text_of(line_at(in_, end))) == std::make_pair(Delimiter::Part, level));
        edits_.push_back({at, end - at, {}});
        return end;
    }

    std::string_view in_;
    std::size_t parts_left_;
    std::vector<Edit> edits_;
    std::vector<std::string> bounds_;
    std::size_t known_header_ = 0;  // a header line known to follow, in the current block
};

}  // namespace

std::optional<std::string> written_parameter(std::string_view value, std::string_view name) {
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        ++pos;  // past the ';'
        const std::size_t eq = value.find_first_of("=;", pos);
        if (eq == std::string_view::npos) break;
        if (value[eq] == ';') {
            pos = eq;
            continue;
        }
        const std::string_view key = halvorin::trim_ascii(value.substr(pos, eq - pos));
        std::size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        std::string text;
        if (v < value.size() && value[v] == '"') {
            for (++v; v < value.size() && value[v] != '"'; ++v) {
                if (value[v] == '\\' && v + 1 < value.size()) ++v;
                text += value[v];
            }
            pos = value.find(';', v);
        } else {
            pos = value.find(';', v);
            const std::size_t len = pos == std::string_view::npos ? std::string_view::npos : pos - v;
            text = std::string(halvorin::trim_ascii(value.substr(v, len)));
        }
        if (key.size() == name.size() && g_ascii_strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> repair(std::string_view message, std::size_t max_parts) {
    std::vector<Edit> edits = Scanner(message, max_parts).run();
    if (edits.empty()) return std::nullopt;
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::string out;
    out.reserve(message.size() + 2 * edits.size());
    std::size_t copied = 0;
    for (const Edit& e : edits) {
        out.append(message.substr(copied, e.at - copied));
        out.append(e.insert);
        copied = e.at + e.remove;
    }
    out.append(message.substr(copied));
    return out;
}

}  // namespace structure_repair
