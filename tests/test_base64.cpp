// Our base64 decoder gives exactly GMime's bytes, also for damaged input.
// (The fuzz target fuzz_base64 compares the two on any input.)
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <vector>

#include "common/gobj.h"
#include "mime/base64.h"

namespace {

using halvorin::GObjPtr;

struct Decoded {
    std::string gmime, ours;
};

Decoded decode_both(const std::string& encoded) {
    g_mime_init();
    GObjPtr<GMimeStream> source(g_mime_stream_mem_new_with_buffer(encoded.data(), encoded.size()));
    GObjPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(source.get(), GMIME_CONTENT_ENCODING_BASE64));
    GByteArray* theirs = g_byte_array_new();
    GObjPtr<GMimeStream> their_sink(g_mime_stream_mem_new_with_byte_array(theirs));
    GByteArray* ours = g_byte_array_new();
    GObjPtr<GMimeStream> our_sink(g_mime_stream_mem_new_with_byte_array(ours));
    EXPECT_GE(g_mime_data_wrapper_write_to_stream(wrapper.get(), their_sink.get()), 0);
    EXPECT_TRUE(mime_base64::decode_stream(source.get(), our_sink.get()));
    return {std::string(reinterpret_cast<const char*>(theirs->data), theirs->len),
            std::string(reinterpret_cast<const char*>(ours->data), ours->len)};
}

// Lines of base64 for bytes, 76 characters each, CRLF line ends.
std::string base64_lines(const std::string& bytes) {
    halvorin::GCharPtr all(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    std::string out;
    const std::string text(all.get());
    for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
}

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
        const Decoded d = decode_both(c.encoded);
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
