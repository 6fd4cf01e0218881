/*
 * Implements the text helpers declared in text.h, mostly on top of GLib, with no state kept
 * between calls. is_valid_utf8 is a strict validator of its own with an ASCII fast path.
 * make_valid_utf8 calls it first, so valid input is copied straight back, and only uses GLib's
 * validator to find the bad runs. trim_unicode is also the first step of parse_integer, which then
 * accepts one sign and ASCII digits only. The rest are thin wrappers over GLib's ASCII case,
 * base64 and UTF-8 stepping functions.
 */
#include "common/text.h"

#include <glib.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/gobj.h"


namespace halvorin {

std::string_view line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

// The reserve guesses one added CR per sixteen bytes: 160 bytes reserve 170. Where the line end is
// "\n", the text comes back unchanged.
std::string with_line_ends(std::string_view text) {
    const auto le = line_end();
    if (le == "\n") return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += le;
        else out += c;
    }
    return out;
}

// Skips runs of ASCII eight bytes at a time: most mail text is ASCII.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        // The fast path runs only while at least eight bytes remain. memcpy avoids an unaligned
        // load, and the mask tests the top bit of each of the eight bytes at once.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (!(word & 0x8080808080808080ULL)) {
                p += 8;
                continue;
            }
        }
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned min, cp;
        // Lead bytes C0 and C1 can only start overlong two-byte forms, so they are refused. So are
        // F5 to FF and stray continuation bytes 80 to BF. `min` rejects overlong longer forms: E0
        // 80 80 decodes to 0, which is below 0x800.
        if (c >= 0xC2 && c <= 0xDF) extra = 1, min = 0x80, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2, min = 0x800, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3, min = 0x10000, cp = c & 0x07;
        else return false;
        // This fails when fewer than `extra` bytes follow the lead. A lone E2 followed by one byte
        // gives end - p = 2 with extra = 2, so the result is false.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        // F4 90 80 80 decodes past 0x10FFFF. ED A0 80 decodes to 0xD800, a surrogate. Both are
        // refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

std::string make_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // GLib's validator finds where each invalid run starts; it also stops at
    // a NUL, which is valid UTF-8 text (U+0000): that is kept, and every other
    // invalid byte becomes one U+FFFD, as g_utf8_make_valid does.
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const char* stop = nullptr;
        // GLib stops at the first byte of an invalid sequence or at a NUL and sets `stop` there.
        // `ok` is true only when the whole rest is valid.
        const bool ok = g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop);
        out.append(p, stop);
        if (ok) break;
        // Each failure consumes one byte only. A cut-off sequence E2 82 therefore becomes two
        // U+FFFD, because the next pass fails again on the stray 82.
        out += *stop == '\0' ? std::string_view("\0", 1) : std::string_view("\xEF\xBF\xBD");
        p = stop + 1;
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // Empty or all-blank input gives an empty view.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

namespace {
// Unicode's White_Space property, no more: the information separators
// U+001C to U+001F are not white space and stay.
bool is_trim_space(gunichar c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}
}  // namespace

std::string trim_unicode(std::string_view s) {
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end) {
        // An invalid or cut-off sequence (-1 or -2) ends the trimming, so bytes that are not valid
        // UTF-8 are never dropped.
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_trim_space(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        // This steps back to the lead byte of the last character; it is null when no character
        // starts after `begin`.
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_trim_space(c)) break;
        end = prev;
    }
    return std::string(begin, end);
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    const std::string trimmed = trim_unicode(text);
    std::string_view s = trimmed;
    bool negative = false;
    // Only one sign is taken off, so "+-5" reaches the digit check with "-5" left and fails there,
    // as "5x" does.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars alone would take a second sign or stop early at a non-digit.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The magnitude is unsigned, so the digits of -9223372036854775808 still fit. Twenty or more
    // digits beyond the range give result_out_of_range, and so nullopt.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    // kMax + 1 cannot be negated inside std::int64_t, so that one magnitude maps to the minimum
    // directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = g_ascii_toupper(c);
    return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) {
    // The encoded text is copied into the returned std::string while `text` still holds the GLib
    // buffer.
    GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return text.get();
}

std::size_t utf8_length(std::string_view s) {
    // Counts the characters that start within the given bytes; the input is assumed to be valid
    // UTF-8.
    return static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())));
}

std::string utf8_prefix(std::string_view s, std::size_t code_points) {
    const char* p = s.data();
    const char* end = s.data() + s.size();
    // Each step advances by the length that the lead byte announces, so a cut-off last sequence
    // can carry p past end. The next line clamps it. Asking for more code points than there are
    // returns the whole string.
    for (std::size_t i = 0; i < code_points && p < end; ++i) p = g_utf8_next_char(p);
    if (p > end) p = end;
    return std::string(s.data(), p);
}

}  // namespace halvorin
