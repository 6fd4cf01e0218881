#include "charset.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util.h"

namespace charset {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct IconvClose {
    void operator()(iconv_t* cd) const noexcept {
        iconv_close(*cd);
        delete cd;
    }
};
using IconvPtr = std::unique_ptr<iconv_t, IconvClose>;

IconvPtr open_converter(std::string_view charset_name) {
    const std::string name(charset_name);
    // GMime knows the aliases that mail software writes (latin1, utf8,
    // x-unknown spellings of the ISO and Windows sets) and maps them to
    // names iconv accepts.
    const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
    iconv_t cd = iconv_open("UTF-8", iconv_name ? iconv_name : name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return IconvPtr(new iconv_t(cd));
}

// Strict UTF-8 check (no overlong forms, surrogates or values past U+10FFFF)
// that skips runs of ASCII eight bytes at a time. It answers exactly as
// g_utf8_validate does, only faster on mostly-ASCII mail text; a NUL byte is
// reported as invalid there too.
bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // No byte with the top bit set and no zero byte.
            const bool has_zero = ((word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL) != 0;
            if (!(word & 0x8080808080808080ULL) && !has_zero) {
                p += 8;
                continue;
            }
        }
        const unsigned c = *p;
        if (c == 0) return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned min, cp;
        if (c >= 0xC2 && c <= 0xDF) extra = 1, min = 0x80, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2, min = 0x800, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3, min = 0x10000, cp = c & 0x07;
        else return false;
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// The bytes as valid UTF-8, taken over without a copy when they already are.
std::string valid_or_repaired(std::string&& bytes) {
    if (valid_utf8(bytes)) return std::move(bytes);
    return halvorin::make_valid_utf8(bytes);
}

bool is_utf8_name(std::string_view name) {
    return g_ascii_strcasecmp(std::string(name).c_str(), "utf-8") == 0 ||
           g_ascii_strcasecmp(std::string(name).c_str(), "utf8") == 0;
}

}  // namespace

std::string ascii_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
        else out += kReplacement;
    }
    return out;
}

std::optional<std::string> to_utf8(std::string&& bytes, std::string_view charset_name) {
    if (is_utf8_name(charset_name)) return valid_or_repaired(std::move(bytes));
    return to_utf8(std::string_view(bytes), charset_name);
}

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name) {
    // The common case needs no converter: valid UTF-8 passes unchanged and
    // each stray byte becomes one U+FFFD.
    if (is_utf8_name(charset_name)) return valid_or_repaired(std::string(bytes));
    if (g_ascii_strcasecmp(std::string(charset_name).c_str(), "us-ascii") == 0) {
        return ascii_to_utf8(bytes);
    }
    if (charset_name.empty()) return std::nullopt;
    IconvPtr cd = open_converter(charset_name);
    if (!cd) return std::nullopt;

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Every round either consumes input, emits output or skips one byte, so
    // the loop ends after at most a few rounds per input byte.
    while (true) {
        char* outp = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t rc = in_left ? iconv(*cd, &in, &in_left, &outp, &out_left)
                                       : iconv(*cd, nullptr, nullptr, &outp, &out_left);
        const int err = errno;
        out.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0) {
                // Flush any shift state; a stateless converter adds nothing.
                char* flushp = buffer;
                std::size_t flush_left = sizeof buffer;
                iconv(*cd, nullptr, nullptr, &flushp, &flush_left);
                out.append(buffer, static_cast<std::size_t>(flushp - buffer));
                break;
            }
            continue;
        }
        if (err == E2BIG) continue;
        if (err == EILSEQ) {
            out += kReplacement;
            ++in;
            --in_left;
            // Reset the converter so a stateful charset starts clean again.
            iconv(*cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        // EINVAL: the input ends inside a sequence.
        if (in_left) out += kReplacement;
        break;
    }
    // iconv output is UTF-8 by construction; guard against converters that
    // pass through odd bytes anyway.
    return valid_or_repaired(std::move(out));
}

}  // namespace charset
