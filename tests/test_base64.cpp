// Our base64 decoder gives exactly GMime's bytes, also for damaged input.
// (The fuzz target fuzz_base64 compares the two on any input.)
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <vector>

#include "common/gobj.h"
#include "mime/base64.h"
#include "support_base64.h"

namespace {

TEST(Base64, SameBytesAsGMime) {
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::string lines = base64_lines(binary);
    // '=' a few bytes after the 4096-byte read, and in the middle of a quartet
    std::string padded_late = lines.substr(0, 4100) + "QQ==" + lines.substr(4100);
    struct Case {
        const char* name;
        std::string encoded;
        std::optional<std::string> expected;  // none: only compared with GMime
    };
    const std::vector<Case> cases = {
        {"plain", "QUJD", "ABC"},
        {"one pad", "QUI=", "AB"},
        {"two pads", "QQ==", "A"},
        {"junk and line ends skipped", "Q\x80U J\r\nD*-", "ABC"},
        {"unfinished quartet dropped", "QUJDQU", "ABC"},
        {"first '=' ends the data", "QUI=QUJD", "AB"},
        {"'=' after one digit", "QUJDQ=UJD", "ABC"},
        {"'=' after three digits", "QUJDQUJ=D", "ABCAB"},
        {"nothing but junk", "\r\n*** \t", ""},
        {"empty", "", ""},
        {"long binary", lines, binary},
        {"'=' past the first read", padded_late, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_mime_init();
        const Base64Decodings d = decode_with_gmime_and_ours(c.encoded.data(), c.encoded.size());
        EXPECT_TRUE(d.gmime_ok && d.ours_ok);
        EXPECT_EQ(d.ours, d.gmime);
        if (c.expected) {
            EXPECT_EQ(d.ours, *c.expected);
        }
    }
}

// Cut anywhere, the pieces decode to the bytes of the whole.
TEST(Base64, PiecesDecodeAsTheWhole) {
    const std::string encoded = "SGFsbG8s\r\nIFdlbHQh\r\n IQ=";  // "Hallo, Welt!!"
    for (std::size_t cut = 0; cut <= encoded.size(); ++cut) {
        mime_base64::Decoder decoder;
        std::vector<unsigned char> out(mime_base64::Decoder::max_output(encoded.size()) * 2);
        const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
        std::size_t n = decoder.step(in, cut, out.data());
        n += decoder.step(in + cut, encoded.size() - cut, out.data() + n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), "Hallo, Welt!!") << "cut at " << cut;
    }
}

}  // namespace
