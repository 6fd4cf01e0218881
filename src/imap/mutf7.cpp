/*
 * Converts folder names between UTF-8 and IMAP's modified UTF-7. Printable ASCII passes through,
 * with '&' written as "&-", and every other run of characters becomes UTF-16BE units,
 * base64-encoded between '&' and '-'. mutf7_encode gathers such units in a pending run and flushes
 * it through flush_units at the next printable character or at the end. mutf7_decode copies plain
 * characters and hands each shifted run to decode_run; on any invalid input it returns the whole
 * wire text unchanged, never a partial result.
 */
#include "imap/mutf7.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace imap {

namespace {

// Base64 with ',' in place of '/'; a character's position here is its six-bit value.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_index(char c) {
    // -1 marks a character that cannot appear inside a shifted run.
    const auto i = kAlphabet.find(c);
    return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

void append_utf8(std::string& out, char32_t cp) {
    // Six bytes hold the longest sequence g_unichar_to_utf8 writes.
    char buf[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
    out.append(buf, static_cast<std::size_t>(n));
}

// Base64 (modified alphabet, no padding) of UTF-16BE units.
void flush_units(std::string& out, const std::vector<std::uint16_t>& units) {
    std::string bytes;
    for (auto u : units) {
        bytes.push_back(static_cast<char>(u >> 8));
        bytes.push_back(static_cast<char>(u & 0xFF));
    }
    out.push_back('&');
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters; the remaining one or two bytes
    // become two or three characters, with no '=' padding.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    // Example: "ü" is the unit 0x00FC, so the bytes are 00 FC and rest is 2. v = 0x00FC00 gives
    // the indices 0, 15 and 48, that is "APw", and the output is "&APw-".
    if (rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    }
    out.push_back('-');
}

// Decodes one shifted run (between '&' and '-'); nullopt when it is not valid.
std::optional<std::string> decode_run(std::string_view run) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::vector<std::uint16_t> units;
    std::string bytes;
    for (char c : run) {
        const int v = alphabet_index(c);
        if (v < 0) return std::nullopt;
        // Older bits are pushed out of the top of acc; only the low bits still to be read matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Every 16 bits gathered give one UTF-16 unit, taken from just below the bits still
        // pending.
        if (bits >= 16) {
            bits -= 16;
            units.push_back(static_cast<std::uint16_t>((acc >> bits) & 0xFFFF));
        }
    }
    // What is left must be the zero padding of the last base64 character.
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0 || units.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // A high surrogate must be followed by a low one. Example: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600, and i skips the low unit.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        } else if (cp >= 0x20 && cp <= 0x7E) {
            return std::nullopt;  // printable ASCII must not be shifted
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string mutf7_encode(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> pending;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar cp = g_utf8_get_char_validated(p, end - p);
        std::size_t len = 1;
        // -1 (invalid) and -2 (cut short at the end) advance a single byte and become U+FFFD, so
        // decoding always moves on.
        if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
            cp = 0xFFFD;
        } else {
            len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
        }
        p += len;
        if (cp >= 0x20 && cp <= 0x7E) {
            if (!pending.empty()) {
                flush_units(out, pending);
                pending.clear();
            }
            if (cp == '&') out += "&-";
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        // Characters above U+FFFF become a surrogate pair. Example: 0x1F600 gives D83D then DE00.
        if (cp >= 0x10000) {
            const gunichar v = cp - 0x10000;
            pending.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            pending.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            pending.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    if (!pending.empty()) flush_units(out, pending);
    return out;
}

std::string mutf7_decode(std::string_view wire) {
    std::string out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        if (c != '&') {
            // A raw control or 8-bit byte means the text is not modified UTF-7.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                return std::string(wire);
            out.push_back(c);
            continue;
        }
        // A '&' with no closing '-' makes the whole name invalid.
        const auto dash = wire.find('-', i + 1);
        if (dash == std::string_view::npos) return std::string(wire);
        // "&-" is the escaped '&' itself.
        if (dash == i + 1) {
            out.push_back('&');
        } else {
            auto run = decode_run(wire.substr(i + 1, dash - i - 1));
            if (!run) return std::string(wire);
            out += *run;
        }
        // The loop's ++i then continues just after the '-'.
        i = dash;
    }
    return out;
}

}  // namespace imap
