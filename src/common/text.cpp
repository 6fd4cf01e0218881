#include "common/text.h"

#include <glib.h>

#include "common/gobj.h"

namespace halvorin {

std::string_view line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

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

bool is_valid_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string make_valid_utf8(std::string_view bytes) {
    // g_utf8_make_valid turns each invalid byte into one U+FFFD, and keeps NULs.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return std::string(valid.get());
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

namespace {
// GLib's notion of space misses a few characters that count as white space
// when text is trimmed: VT, the information separators and NEL.
bool is_trim_space(gunichar c) {
    return g_unichar_isspace(c) || c == 0x0B || (c >= 0x1C && c <= 0x1F) || c == 0x85;
}
}  // namespace

std::string trim_unicode(std::string_view s) {
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end) {
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_trim_space(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_trim_space(c)) break;
        end = prev;
    }
    return std::string(begin, end);
}

std::size_t utf8_length(std::string_view s) {
    return static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())));
}

std::string utf8_prefix(std::string_view s, std::size_t code_points) {
    const char* p = s.data();
    const char* end = s.data() + s.size();
    for (std::size_t i = 0; i < code_points && p < end; ++i) p = g_utf8_next_char(p);
    if (p > end) p = end;
    return std::string(s.data(), p);
}

}  // namespace halvorin
