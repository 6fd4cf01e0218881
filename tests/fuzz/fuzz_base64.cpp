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

#include "common/gobj.h"
#include "mime/base64.h"

namespace {

using halvorin::GObjPtr;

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
    GObjPtr<GMimeStream> source(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data), size));
    GObjPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(source.get(), GMIME_CONTENT_ENCODING_BASE64));
    GByteArray* theirs = g_byte_array_new();
    GObjPtr<GMimeStream> their_sink(g_mime_stream_mem_new_with_byte_array(theirs));
    GByteArray* ours = g_byte_array_new();
    GObjPtr<GMimeStream> our_sink(g_mime_stream_mem_new_with_byte_array(ours));
    if (g_mime_data_wrapper_write_to_stream(wrapper.get(), their_sink.get()) < 0) std::abort();
    if (!mime_base64::decode_stream(source.get(), our_sink.get())) std::abort();
    // An empty GByteArray has no data pointer at all.
    if (theirs->len != ours->len || (ours->len > 0 && std::memcmp(theirs->data, ours->data, ours->len) != 0))
        std::abort();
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
