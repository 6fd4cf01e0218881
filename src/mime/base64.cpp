#include "mime/base64.h"

#include <array>
#include <cstring>
#include <vector>

namespace mime_base64 {
namespace {

constexpr std::uint32_t kNotDigit = 0x80000000u;

// The value of each byte as a base64 digit, or kNotDigit ('=' too).
constexpr std::array<std::uint32_t, 256> digit_values() {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) v = kNotDigit;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr std::array<std::uint32_t, 256> kDigit = digit_values();

// The same values moved to their place in a quartet's 24 bits, so four
// look-ups and three ORs give three bytes (the flag survives the shifts).
constexpr std::array<std::uint32_t, 256> shifted(int bits) {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = kDigit[i] == kNotDigit ? kNotDigit : kDigit[i] << bits;
    return t;
}
constexpr std::array<std::uint32_t, 256> kDigit0 = shifted(18), kDigit1 = shifted(12), kDigit2 = shifted(6);

constexpr std::size_t kPiece = 4096;
constexpr std::size_t kOutputBatch = 64 * 1024;

}  // namespace

std::size_t Decoder::step(const unsigned char* in, std::size_t length, unsigned char* out) {
    const unsigned char* p = in;
    const unsigned char* const end = in + length;
    unsigned char* o = out;
    while (p < end && !finished_) {
        if (digits_ == 0) {
            // Whole quartets of digits, the common case, four bytes at a time.
            while (end - p >= 4) {
                const std::uint32_t v = kDigit0[p[0]] | kDigit1[p[1]] | kDigit2[p[2]] | kDigit[p[3]];
                if (v & kNotDigit) break;
                const std::uint32_t be = __builtin_bswap32(v << 8);
                std::memcpy(o, &be, 4);  // the fourth byte is overwritten next
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const unsigned char c = *p++;
        if (c == '=') {
            // The end of the data: the bytes its digits complete, no more.
            if (digits_ >= 2) *o++ = static_cast<unsigned char>(saved_ >> (6 * digits_ - 8));
            if (digits_ == 3) *o++ = static_cast<unsigned char>(saved_ >> 2);
            finished_ = true;
            break;
        }
        const std::uint32_t d = kDigit[c];
        if (d == kNotDigit) continue;
        saved_ = (saved_ << 6) | d;
        if (++digits_ == 4) {
            o[0] = static_cast<unsigned char>(saved_ >> 16);
            o[1] = static_cast<unsigned char>(saved_ >> 8);
            o[2] = static_cast<unsigned char>(saved_);
            o += 3;
            digits_ = 0;
            saved_ = 0;
        }
    }
    return static_cast<std::size_t>(o - out);
}

bool decode_stream(GMimeStream* encoded, GMimeStream* out) {
    if (g_mime_stream_reset(encoded) < 0) return false;
    Decoder decoder;
    std::vector<unsigned char> input(kPiece);
    std::vector<unsigned char> output(kOutputBatch + Decoder::max_output(kPiece));
    std::size_t pending = 0;
    auto write_out = [&] {
        if (pending == 0) return true;
        if (g_mime_stream_write(out, reinterpret_cast<const char*>(output.data()), pending) < 0) return false;
        pending = 0;
        return true;
    };
    for (;;) {
        const gssize n = g_mime_stream_read(encoded, reinterpret_cast<char*>(input.data()), kPiece);
        if (n < 0) return false;
        if (n == 0) break;
        pending += decoder.step(input.data(), static_cast<std::size_t>(n), output.data() + pending);
        if (pending >= kOutputBatch && !write_out()) return false;
    }
    return write_out();
}

}  // namespace mime_base64
