#include "charset.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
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

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name) {
    // The common case needs no converter: valid UTF-8 passes unchanged and
    // each stray byte becomes one U+FFFD.
    if (is_utf8_name(charset_name)) return halvorin::make_valid_utf8(bytes);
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
    return halvorin::make_valid_utf8(out);
}

}  // namespace charset
