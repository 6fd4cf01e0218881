/*
 * Implements general helpers: line ends, folder creation, whole-file reading, UTF-8 checks and
 * repair, escaping, trimming, code-point helpers and conversion between paths and UTF-8 text. File
 * problems raise FileError, whose text is the system's message followed by the path in quotes;
 * system_error_text and path_to_utf8 build it. On Windows paths pass through their UTF-8 form,
 * elsewhere their native bytes are used unchanged. is_valid_utf8 here is GLib's g_utf8_validate,
 * and make_valid_utf8 rebuilds only the input it rejects.
 */
#include "common/util.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/errors.h"
#include "common/gobj.h"

namespace halvorin {

std::string_view line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

// The reserve guesses one added CR per sixteen bytes: 160 bytes reserve 170.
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

void create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error_code overload reports failure in `ec` instead of throwing, so the message can
    // carry the path as UTF-8. An existing folder is not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // create_directories reports an existing non-folder as an error too.
        throw FileError(ec.message() + ": '" + path_to_utf8(dir) + "'");
    }
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // errno is read at once, before any other call can change it.
        const int err = errno;
        throw FileError(system_error_text(err) + ": '" + path_to_utf8(file) + "'");
    }
    std::string data;
    in.seekg(0, std::ios::end);
    // tellg gives -1 when the stream cannot seek and 0 for an empty file; both take the stream
    // branch below.
    const auto size = in.tellg();
    if (size > 0) {
        data.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(data.data(), size);
        // The string shrinks to what was actually read, in case the file got shorter after its
        // size was taken.
        data.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        // Not seekable or empty: read as a stream.
        in.clear();
        in.seekg(0);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Only bad() counts: reaching the end sets eofbit and failbit, which are expected here. When
    // errno holds nothing, EIO stands in for the cause.
    if (in.bad()) {
        const int err = errno;
        throw FileError(system_error_text(err ? err : EIO) + ": '" + path_to_utf8(file) + "'");
    }
    return data;
}

bool is_valid_utf8(std::string_view bytes) {
    // With an explicit length, g_utf8_validate returns false for text that holds a NUL. Such text
    // then takes the slower path of make_valid_utf8, which keeps the NUL.
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string make_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // GLib's validator stops at a NUL, which is valid UTF-8 text (U+0000):
    // it is kept, and every other invalid byte becomes one U+FFFD, as
    // g_utf8_make_valid does.
    std::string out;
    out.reserve(bytes.size() + 16);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const char* stop = nullptr;
        const bool ok = g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop);
        out.append(p, stop);
        if (ok) break;
        // Each failure consumes one byte only, so a cut-off sequence E2 82 becomes two U+FFFD.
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
        // An invalid or cut-off sequence ends the trimming, so non-UTF-8 bytes are never dropped.
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_trim_space(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        // This steps back to the last character's lead byte; it is null when none starts after
        // `begin`.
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
    // A cut-off final sequence can carry p past end; the next line clamps it.
    for (std::size_t i = 0; i < code_points && p < end; ++i) p = g_utf8_next_char(p);
    if (p > end) p = end;
    return std::string(s.data(), p);
}

std::string path_to_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
    // The native form here is UTF-16. u8string gives UTF-8 as char8_t, and its bytes are copied
    // into a plain string.
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
#else
    // The path's bytes come back exactly as stored, whether or not they are valid UTF-8.
    return p.string();
#endif
}

std::filesystem::path utf8_to_path(std::string_view s) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
#else
    return std::filesystem::path(std::string(s));
#endif
}

std::string system_error_text(int errnum) {
    // This is the message the system gives for the code, e.g. the text for ENOENT.
    return std::system_category().message(errnum);
}

}  // namespace halvorin
