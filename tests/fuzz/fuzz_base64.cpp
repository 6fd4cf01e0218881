// Our base64 decoder against GMime's, on any input: cut into the same
// pieces for both step decoders, and whole through a data wrapper, the way
// attachments are written. Any difference aborts.
#include <glib.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mime/base64.h"
#include "support_base64.h"

namespace {

void compare_in_pieces(const std::uint8_t* data, std::size_t size, unsigned seed) {
    std::vector<unsigned char> theirs(size + 8), ours(mime_base64::Decoder::max_output(size) + 8);
    std::size_t n_theirs = 0, n_ours = 0;
    int state = 0;
    guint32 save = 0;
    mime_base64::Decoder decoder;
    for (std::size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 97);
        n_theirs += g_mime_encoding_base64_decode_step(data + at, piece, theirs.data() + n_theirs, &state, &save);
        n_ours += decoder.step(data + at, piece, ours.data() + n_ours);
        at += piece;
    }
    if (n_theirs != n_ours || std::memcmp(theirs.data(), ours.data(), n_ours) != 0) std::abort();
}

void compare_through_streams(const std::uint8_t* data, std::size_t size) {
    const Base64Decodings d = decode_with_gmime_and_ours(reinterpret_cast<const char*>(data), size);
    if (!d.gmime_ok || !d.ours_ok || d.gmime != d.ours) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    if (size == 0) return 0;
    compare_in_pieces(data + 1, size - 1, data[0]);
    compare_through_streams(data, size);
    return 0;
}
