/*
 * Reads HTML in one forward pass. extract jumps from '<' to '<'. read_markup decides whether each
 * one opens a tag, comment, declaration or processing instruction, and where that construct ends.
 * The text between constructs goes through emit and append_resolved, and append_resolved hands
 * each '&' to resolve_reference. Script and style contents are skipped up to their end tag. Title
 * and textarea contents count as one text piece. template_depth, text_start and the first flag are
 * shared by the loop and emit.
 */
#include "mime/html_text.h"

#include <glib.h>
#include <libxml/HTMLparser.h>

#include <cstring>

#include "common/text.h"

namespace html_text {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void append_code_point(std::string& out, unsigned cp) {
    // g_unichar_to_utf8 writes at most 6 bytes, so this buffer always fits one character.
    char buf[6];
    const int len = g_unichar_to_utf8(cp, buf);
    out.append(buf, static_cast<std::size_t>(len));
}

// Numeric references to the C1 range mean the Windows-1252 characters, as
// browsers read them.
unsigned numeric_reference_value(unsigned long value) {
    static const unsigned kWindows1252[32] = {
        0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};
    // Zero, values above the Unicode range and surrogates all become U+FFFD, so "&#xD800;" yields
    // U+FFFD.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    // Values 0x80 to 0x9F index the 32-entry table at value - 0x80, so 0x85 takes entry 5.
    if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
    return static_cast<unsigned>(value);
}

// Looks up a named reference; the most frequent names skip libxml2's table scan.
int named_reference_value(std::string_view name) {
    if (name == "nbsp") return 0xA0;
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    char buf[40];
    // The buffer needs room for the terminating NUL that htmlEntityLookup expects.
    // resolve_reference already limits names to 31 characters, so this check is a bound on the
    // copy.
    if (name.size() >= sizeof buf) return -1;
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    const htmlEntityDesc* desc = htmlEntityLookup(reinterpret_cast<const xmlChar*>(buf));
    return desc ? static_cast<int>(desc->value) : -1;
}

// Resolves the reference that starts at text[i] == '&'. Returns the number of
// bytes consumed, or 0 when it is no reference (the '&' is then literal).
std::size_t resolve_reference(std::string& out, std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    std::size_t j = i + 1;
    if (j < n && text[j] == '#') {
        ++j;
        const bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
        if (hex) ++j;
        const std::size_t digits_start = j;
        unsigned long value = 0;
        while (j < n && (hex ? is_hex(text[j]) : is_digit(text[j]))) {
            const int d = is_digit(text[j]) ? text[j] - '0' : (lower(text[j]) - 'a' + 10);
            // Accumulation stops once the value passes 0x10FFFF, so an endless digit run cannot
            // overflow and still maps to U+FFFD.
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
            ++j;
        }
        // "&#" or "&#x" with no digits after it is no reference, so the '&' stays literal.
        if (j == digits_start) return 0;
        // The semicolon is optional for numeric references and is consumed when present.
        if (j < n && text[j] == ';') ++j;
        append_code_point(out, numeric_reference_value(value));
        return j - i;
    }
    while (j < n && j - i <= 32 && (is_alpha(text[j]) || is_digit(text[j]))) ++j;
    // j - i counts the '&', so names of 32 or more characters, or no name at all, are rejected.
    if (j == i + 1 || j - i > 32) return 0;
    const int value = named_reference_value(text.substr(i + 1, j - i - 1));
    if (value < 0) return 0;
    if (j < n && text[j] == ';') {
        append_code_point(out, static_cast<unsigned>(value));
        return j + 1 - i;
    }
    // Without the semicolon only the old Latin-1 names count, as in browsers.
    if (value >= 256) return 0;
    append_code_point(out, static_cast<unsigned>(value));
    return j - i;
}

// Where a tag that starts at s[i] == '<' (start or end tag) ends: after its
// '>', or the end of the input. A '>' inside a quoted attribute value does not end it.
std::size_t tag_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    std::size_t k = i + 1;
    while (k < n) {
        const char c = s[k];
        if (c == '>') return k + 1;
        if (c == '=') {
            ++k;
            while (k < n && is_space(s[k])) ++k;
            if (k < n && (s[k] == '"' || s[k] == '\'')) {
                const std::size_t close = s.find(s[k], k + 1);
                if (close == std::string_view::npos) return n;
                k = close + 1;
            }
            continue;
        }
        ++k;
    }
    return n;
}

std::size_t find_gt_or_end(std::string_view s, std::size_t from) {
    const std::size_t gt = s.find('>', from);
    return gt == std::string_view::npos ? s.size() : gt + 1;
}

std::size_t comment_end(std::string_view s, std::size_t i) {
    // s[i..] is "<!--"
    const std::size_t n = s.size();
    std::size_t k = i + 4;
    // "<!-->" and "<!--->" close immediately.
    if (k < n && s[k] == '>') return k + 1;
    if (k + 1 < n && s[k] == '-' && s[k + 1] == '>') return k + 2;
    for (; k + 2 < n; ++k) {
        if (s[k] != '-' || s[k + 1] != '-') continue;
        if (s[k + 2] == '>') return k + 3;
        // "--!>" also closes a comment.
        if (s[k + 2] == '!' && k + 3 < n && s[k + 3] == '>') return k + 4;
    }
    // An unterminated comment swallows the rest of the input.
    return n;
}

struct Markup {
    std::size_t end = 0;     // one past the construct; 0 when s[i] starts no markup
    std::string name;        // lower-case tag name for start and end tags
    bool end_tag = false;
};

Markup read_markup(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    Markup m;
    // A '<' as the last byte starts no markup.
    if (i + 1 >= n) return m;
    const char c = s[i + 1];
    if (c == '!') {
        // Other "<!" constructs, such as a doctype, end at the next '>'.
        m.end = s.substr(i, 4) == "<!--" ? comment_end(s, i) : find_gt_or_end(s, i + 2);
    } else if (c == '?') {
        m.end = find_gt_or_end(s, i + 2);
    } else if (c == '/') {
        if (i + 2 >= n) return m;
        if (s[i + 2] == '>') {
            // "</>" is consumed and yields nothing.
            m.end = i + 3;
        } else if (is_alpha(s[i + 2])) {
            m.end_tag = true;
            for (std::size_t k = i + 2; k < n && !is_space(s[k]) && s[k] != '/' && s[k] != '>'; ++k) {
                // Only 16 characters of the name are kept. That is enough to compare with the few
                // names extract checks.
                if (m.name.size() < 16) m.name += lower(s[k]);
            }
            m.end = tag_end(s, i);
        } else {
            // "</" followed by a non-letter runs to the next '>' and gives no text.
            m.end = find_gt_or_end(s, i + 2);
        }
    } else if (is_alpha(c)) {
        for (std::size_t k = i + 1; k < n && !is_space(s[k]) && s[k] != '/' && s[k] != '>'; ++k) {
            if (m.name.size() < 16) m.name += lower(s[k]);
        }
        m.end = tag_end(s, i);
    }
    return m;
}

// Position of the end tag "</name" (any case, followed by a delimiter) at or
// after from, or the end of the input.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
    const std::size_t n = s.size();
    for (std::size_t k = s.find("</", from); k != std::string_view::npos; k = s.find("</", k + 2)) {
        const std::size_t after = k + 2 + name.size();
        // A shorter remainder cannot hold "</name" here or later, so the search ends.
        if (after > n) return n;
        bool match = true;
        // name is already lower-case; only the input side is lowered.
        for (std::size_t t = 0; t < name.size() && match; ++t) match = lower(s[k + 2 + t]) == name[t];
        if (match && (after == n || is_space(s[after]) || s[after] == '/' || s[after] == '>')) return k;
    }
    return n;
}

// Appends text with its character references (named, decimal, hex) resolved.
void append_resolved(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        out.append(text.substr(start, amp - start));
        const std::size_t used = resolve_reference(out, text, amp);
        // An unresolved '&' is kept, and the search resumes just after it.
        if (used == 0) {
            out += '&';
            start = amp + 1;
        } else {
            start = amp + used;
            // Setting amp to start - 1 makes the next find begin exactly where the reference
            // ended.
            amp = start - 1;
        }
    }
    out.append(text.substr(start));
}

}  // namespace

std::string extract(std::string_view input) {
    std::string valid;
    // valid owns the replacement bytes that input then views, so it must live as long as s.
    if (!halvorin::is_valid_utf8(input)) {
        valid = halvorin::make_valid_utf8(input);
        input = valid;
    }
    const std::string_view s = input;
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n / 2);
    bool first = true;
    int template_depth = 0;
    auto emit = [&](std::size_t from, std::size_t to) {
        // Empty runs produce no piece. Neither does any text while inside a template.
        if (to <= from || template_depth > 0) return;
        // Newlines go only between pieces: "<p>a</p><p>b</p>" gives "a\nb".
        if (!first) out += '\n';
        first = false;
        append_resolved(out, s.substr(from, to - from));
    };

    std::size_t text_start = 0;
    std::size_t i = s.find('<');
    while (i != std::string_view::npos && i < n) {
        const Markup m = read_markup(s, i);
        // For example, in "a < b" the '<' followed by a space stays part of the text run.
        if (m.end == 0) {  // a '<' that starts no markup is text
            i = s.find('<', i + 1);
            continue;
        }
        emit(text_start, i);
        std::size_t next = m.end;
        if (!m.end_tag && (m.name == "script" || m.name == "style")) {
            // next lands on the matching "</script" or "</style". The next iteration then reads
            // that as an end tag. Without one, the rest of the input is dropped.
            next = find_end_tag(s, m.end, m.name);  // raw text, never shown
        } else if (!m.end_tag && (m.name == "title" || m.name == "textarea")) {
            next = find_end_tag(s, m.end, m.name);  // text without markup inside
            // Tags inside title or textarea count as text. References in it are still resolved.
            emit(m.end, next);
        } else if (m.name == "template") {
            // A template end tag with no open template is ignored, so the depth never goes
            // negative.
            if (!m.end_tag) ++template_depth;
            else if (template_depth > 0) --template_depth;
        }
        text_start = next;
        // next equals n when a construct ran to the end of the input, and the scan stops.
        i = next < n ? s.find('<', next) : std::string_view::npos;
    }
    // Text after the last construct becomes the final piece.
    emit(text_start, n);
    return out;
}

}  // namespace html_text
