/*
 * Turns setting text into path text. It trims Unicode white space, replaces a leading tilde with
 * the home folder, and then expands environment-variable references in a single pass from left to
 * right. Variable lookups go through the platform's env_var, and substituted text is never scanned
 * again.
 */
#include "config/paths.h"

#include <optional>

#include "common/platform.h"
#include "common/text.h"

namespace config {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); }

std::string expand_tilde(const std::string& s) {
    // Only a lone "~" or "~" followed by a separator is expanded; "~user/x" stays as written, and
    // so does everything when the home folder is unknown.
    if (s.empty() || s[0] != '~' || (s.size() > 1 && !is_separator(s[1]))) return s;
    std::string home = halvorin::platform::home_dir();
    if (home.empty()) return s;
    while (home.size() > 1 && is_separator(home.back())) home.pop_back();
    // With home "/", "~/x" gives "/x" rather than "//x".
    if (s.size() > 1 && home.size() == 1 && is_separator(home[0])) return s.substr(1);
    return home + s.substr(1);
}

std::optional<std::string> lookup(const std::string& name) {
    // Names that are empty or contain "=" or NUL count as unset and are never looked up.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) return std::nullopt;
    return halvorin::platform::env_var(name);
}

// %NAME%, $NAME and ${NAME}, in one pass from the left; a reference to an
// unset variable stays as written, and substituted text is not expanded again.
std::string expand_variables(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (i < s.size()) {
        std::size_t name_begin = 0, name_end = 0, ref_end = 0;
        if (s[i] == '%') {
            const auto close = s.find('%', i + 1);
            // "%%" has no name between the signs, so the first "%" is copied as it is.
            if (close != std::string::npos && close > i + 1) {
                name_begin = i + 1; name_end = close; ref_end = close + 1;
            }
        } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
            const auto close = s.find('}', i + 2);
            if (close != std::string::npos && close > i + 2) {
                name_begin = i + 2; name_end = close; ref_end = close + 1;
            }
        } else if (s[i] == '$') {
            std::size_t j = i + 1;
            while (j < s.size() && is_word(s[j])) ++j;
            if (j > i + 1) { name_begin = i + 1; name_end = j; ref_end = j; }
        }
        if (ref_end == 0) {
            out += s[i++];
            continue;
        }
        const auto value = lookup(s.substr(name_begin, name_end - name_begin));
        // An unset name keeps the reference's original text, so "$NOPE/x" stays "$NOPE/x".
        out += value ? *value : s.substr(i, ref_end - i);
        i = ref_end;
    }
    return out;
}

}  // namespace

std::string expand_path_text(std::string_view value) {
    return expand_variables(expand_tilde(halvorin::trim_unicode(value)));
}

}  // namespace config
