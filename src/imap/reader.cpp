/*
 * Turns one complete IMAP response, CRLF included, into a Response. parse_response first checks
 * for a continuation, then reads the tag, an optional untagged number and a word. That word
 * decides between a status line, whose remaining text is kept with controls escaped, and untagged
 * data, which read_values and read_value_at read recursively into Value trees. Atoms, quoted
 * strings and literals each have a reader that advances a shared position and throws ParseError
 * with the offset where it stopped. Literal bytes come either from the text after their
 * announcement or, in order, from a caller's vector through a Literals cursor.
 */
#include "imap/reader.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace imap {

// The message carries the byte offset as text, and the same offset is kept for offset().
ParseError::ParseError(const std::string& what, std::size_t offset, std::source_location where)
    : halvorin::ImapError("Ungültige Serverantwort: " + what + " (Byte " + std::to_string(offset) + ")",
                          where),
      offset_(offset) {}

namespace {

// IMAP data nests a few levels deep (a body structure of nested multiparts
// goes furthest); a list deeper than this is refused rather than followed
// down the stack.
constexpr int kMaxNesting = 64;

// True only when both CR and LF stand at pos; a lone CR as the last byte yields a one-byte
// substring and does not count.
bool at_line_end(std::string_view raw, std::size_t pos) {
    return pos < raw.size() && raw.substr(pos, 2) == "\r\n";
}

// Atom characters as servers really send them: anything but space, parens,
// quote, brace start and controls. Brackets are taken with their contents so
// "BODY[]" or "BODY[HEADER.FIELDS (A B)]" stays one atom.
std::string read_atom(std::string_view raw, std::size_t& pos) {
    const std::size_t start = pos;
    // Depth of open '[' brackets, so spaces, parens and quotes inside brackets stay part of the
    // atom; control bytes end it even there.
    int depth = 0;
    while (pos < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[pos]);
        if (c < 0x20 || c == 0x7f) break;
        if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')) break;
        if (c == '[') ++depth;
        if (c == ']') {
            // An unmatched ']' ends the atom without being taken.
            if (depth == 0) break;
            --depth;
        }
        ++pos;
    }
    // An empty atom, as at ')' or at a space, is an error reported at its start.
    if (pos == start) throw ParseError("Atom erwartet", start);
    return std::string(raw.substr(start, pos - start));
}

void expect_space(std::string_view raw, std::size_t& pos) {
    // Exactly one space is consumed; a second space is left for the next reader, which then fails
    // on it.
    if (pos >= raw.size() || raw[pos] != ' ') throw ParseError("Leerzeichen erwartet", pos);
    ++pos;
}

std::optional<std::uint32_t> to_number(std::string_view s) {
    // At most ten digits summed in 64 bits, so the range check cannot be fooled by overflow:
    // "4294967296" is rejected, "007" gives 7, and a sign or an empty string gives nullopt.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::string read_quoted(std::string_view raw, std::size_t& pos);
// The bytes of literals that the connection kept apart from the response's
// text, in order; without them each literal's bytes follow its "{n}\r\n".
struct Literals {
    // Null when literal bytes stand inline in the response text.
    std::vector<std::string>* apart = nullptr;
    // Index of the next literal in apart; each literal found in the text takes the next one.
    std::size_t next = 0;
};

std::string read_literal(std::string_view raw, std::size_t& pos, Literals& literals);
Value read_value_at(std::string_view raw, std::size_t& pos, int depth, Literals& literals);

// Reads values separated by single spaces until `stop` (')' or line end).
std::vector<Value> read_values(std::string_view raw, std::size_t& pos, bool in_list, int depth,
                               Literals& literals) {
    std::vector<Value> out;
    for (;;) {
        // Running out of bytes before ')' or CRLF means an unfinished list or line.
        if (pos >= raw.size()) throw ParseError("unerwartetes Ende der Antwort", pos);
        // The ')' is left in place; read_value_at consumes it after the list returns.
        if (in_list && raw[pos] == ')') return out;
        if (!in_list && at_line_end(raw, pos)) return out;
        // Values after the first need a separating space, so "()" gives an empty list and "(a b)"
        // two atoms.
        if (!out.empty()) {
            expect_space(raw, pos);
            // Only at the line's end; inside a list, "(a )" leaves ')' after the blank, which
            // read_atom rejects.
            if (!in_list && at_line_end(raw, pos)) return out;  // a trailing blank
        }
        out.push_back(read_value_at(raw, pos, depth, literals));
    }
}

Value read_value_at(std::string_view raw, std::size_t& pos, int depth, Literals& literals) {
    if (pos >= raw.size()) throw ParseError("Wert erwartet", pos);
    Value v;
    // The first byte chooses the reader: a quote for a quoted string, '{' for a literal, '(' for a
    // list, anything else an atom.
    switch (raw[pos]) {
    case '"':
        v.kind = Value::Kind::String;
        v.text = read_quoted(raw, pos);
        return v;
    case '{':
        v.kind = Value::Kind::String;
        v.text = read_literal(raw, pos, literals);
        return v;
    case '(':
        // depth counts the lists already open around this value, so at most 64 nested lists are
        // read before this throws.
        if (depth >= kMaxNesting) throw ParseError("Listen zu tief verschachtelt", pos);
        ++pos;
        v.kind = Value::Kind::List;
        v.items = read_values(raw, pos, true, depth + 1, literals);
        // Safe because read_values in list mode only returns while raw[pos] is ')'.
        ++pos;  // ')'
        return v;
    default:
        v.text = read_atom(raw, pos);
        // NIL is recognised in any case and only as an atom; a quoted "NIL" stays a String. Nil
        // values keep empty text.
        v.kind = halvorin::equals_ascii_nocase(v.text, "NIL") ? Value::Kind::Nil : Value::Kind::Atom;
        if (v.kind == Value::Kind::Nil) v.text.clear();
        return v;
    }
}

}  // namespace

bool Value::is_atom(std::string_view name) const { return kind == Kind::Atom && halvorin::equals_ascii_nocase(text, name); }

std::optional<std::string> Value::as_text() const {
    if (kind == Kind::Atom || kind == Kind::String) return text;
    return std::nullopt;
}

std::optional<std::uint32_t> Value::as_number() const {
    // Only atoms are numbers; a quoted "5" gives nullopt.
    if (kind != Kind::Atom) return std::nullopt;
    return to_number(text);
}

std::vector<std::string> Response::capability_code() const {
    std::vector<std::string> words;
    std::string_view c = code;
    // The first ten bytes must spell CAPABILITY in any case; a shorter code yields no words.
    if (c.size() < 10 || !halvorin::equals_ascii_nocase(c.substr(0, 10), "CAPABILITY")) return words;
    c.remove_prefix(10);
    // Splits on single spaces and skips the empty words repeated spaces leave: " IMAP4rev1 IDLE"
    // first drops the leading space, then yields IMAP4rev1, then IDLE taken whole when no space
    // remains.
    while (!c.empty()) {
        const auto sp = c.find(' ');
        if (sp != 0) words.emplace_back(c.substr(0, sp));
        if (sp == std::string_view::npos) break;
        c.remove_prefix(sp + 1);
    }
    return words;
}

std::optional<std::size_t> trailing_literal_size(std::string_view line) {
    // The line must end in '}', and the last '{' opens the count, so "A1 APPEND x {12}" gives 12.
    if (line.empty() || line.back() != '}') return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    // A trailing '+' is dropped, so "{5+}" gives 5.
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // An empty count such as "{}" or one of more than twelve digits gives nullopt.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

namespace {

std::string read_quoted(std::string_view raw, std::size_t& pos) {
    if (pos >= raw.size() || raw[pos] != '"') throw ParseError("Anführungszeichen erwartet", pos);
    std::string out;
    for (std::size_t i = pos + 1; i < raw.size(); ++i) {
        const char c = raw[i];
        // pos moves only on success, to just past the closing quote.
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        // Quoted strings may not span lines.
        if (c == '\r' || c == '\n') throw ParseError("Zeilenende in Zeichenkette", i);
        // Only a backslash followed by a quote or another backslash is an escape; the backslash is
        // dropped and the following byte copied.
        if (c == '\\') {
            if (i + 1 >= raw.size() || (raw[i + 1] != '"' && raw[i + 1] != '\\'))
                throw ParseError("ungültiges Escape in Zeichenkette", i);
            ++i;
        }
        out.push_back(raw[i]);
    }
    // No closing quote before the end of the response.
    throw ParseError("Zeichenkette nicht abgeschlossen", raw.size());
}

std::string read_literal(std::string_view raw, std::size_t& pos, Literals& literals) {
    if (pos >= raw.size() || raw[pos] != '{') throw ParseError("Literal erwartet", pos);
    // The first '}' after the brace closes the count; the slice from '{' to it is checked by
    // trailing_literal_size, which also accepts the '+' form.
    const auto close = raw.find('}', pos);
    if (close == std::string_view::npos) throw ParseError("Literal ohne '}'", pos);
    const auto n = trailing_literal_size(raw.substr(pos, close - pos + 1));
    if (!n) throw ParseError("ungültige Literal-Länge", pos + 1);
    // The count must be followed directly by CRLF; start then points just past it.
    if (!at_line_end(raw, close + 1)) throw ParseError("CRLF nach Literal-Länge erwartet", close + 1);
    const std::size_t start = close + 3;
    // With literals kept apart, the next stored literal must have exactly n bytes; it is moved out
    // and pos stays at start, where the rest of the response follows the announcement.
    if (literals.apart) {
        if (literals.next >= literals.apart->size() || (*literals.apart)[literals.next].size() != *n)
            throw ParseError("Literal kürzer als angekündigt", start);
        pos = start;
        return std::move((*literals.apart)[literals.next++]);
    }
    // Inline, n bytes must remain after the CRLF: with "{3}" at offset 0, then CRLF and "abc)",
    // start is 5 and pos ends at 8, on the ')'.
    if (raw.size() - start < *n) throw ParseError("Literal kürzer als angekündigt", raw.size());
    pos = start + *n;
    return std::string(raw.substr(start, *n));
}

}  // namespace

Response parse_response(std::string_view raw) { return parse_response(raw, nullptr); }

Response parse_response(std::string_view raw, std::vector<std::string>* literals) {
    // Cursor over the caller's literals; null means literal bytes are read inline.
    Literals source{literals};
    // Checked first, because later substrings end at raw.size() - 2 and rely on the CRLF being
    // there.
    if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n")
        throw ParseError("Antwort endet nicht mit CRLF", raw.size());
    Response r;
    std::size_t pos = 0;
    // A continuation has no status or data; its text starts after "+ ", and for a bare "+" with
    // CRLF it is empty.
    if (raw[0] == '+') {
        r.tag = "+";
        pos = raw.size() > 3 && raw[1] == ' ' ? 2 : 1;
        r.text = halvorin::escape_controls(raw.substr(pos, raw.size() - 2 - pos));
        return r;
    }
    r.tag = read_atom(raw, pos);
    expect_space(raw, pos);
    // Kept so that a non-status word in a tagged response is reported at its own offset.
    const std::size_t word_pos = pos;
    std::string word = read_atom(raw, pos);
    // In "* 3 EXISTS" the number is stored and the word after it read; in "* OK" the first word is
    // used as it is.
    if (r.tag == "*") {
        if (auto n = to_number(word)) {
            r.number = n;
            expect_space(raw, pos);
            word = read_atom(raw, pos);
        }
    }
    const std::string up = halvorin::ascii_upper(word);
    const bool status = up == "OK" || up == "NO" || up == "BAD" || up == "BYE" || up == "PREAUTH";
    // A numbered response is never a status, so "* 3 OK" ends up as data named OK.
    if (status && !r.number) {
        r.status = up;
        // One optional space after the status; text then runs to just before the CRLF, so "A1 OK
        // [READ-WRITE] done" gives code READ-WRITE and text "[READ-WRITE] done".
        if (pos < raw.size() && raw[pos] == ' ') ++pos;
        r.text = halvorin::escape_controls(raw.substr(pos, raw.size() - 2 - pos));
        if (!r.text.empty() && r.text[0] == '[') {
            const auto close = r.text.find(']');
            // A '[' without ']' fails, reported at the offset where the text starts.
            if (close == std::string::npos) throw ParseError("Antwortcode ohne ']'", pos);
            r.code = r.text.substr(1, close - 1);
        }
        return r;
    }
    // A tagged response must carry a status.
    if (r.tag != "*") throw ParseError("Statusantwort erwartet", word_pos);
    r.name = up;
    // Data without values, such as "* 3 EXISTS", ends here.
    if (at_line_end(raw, pos)) return r;
    expect_space(raw, pos);
    // Line mode: values are read until the CRLF.
    r.data = read_values(raw, pos, false, 0, source);
    return r;
}

}  // namespace imap
