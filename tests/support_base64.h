// Our base64 decoder and GMime's on the same bytes, both the way attachments
// are written: through a data wrapper from a memory stream into another.
// Header only: the fuzz target and the benchmarks link no test library.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <string>

#include "common/gobj.h"
#include "mime/base64.h"

// Lines of base64 for bytes, 76 characters each, CRLF line ends: the body of
// a base64 part as mailers write it.
inline std::string base64_lines(const std::string& bytes) {
    halvorin::GCharPtr all(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    const std::string text(all.get());
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
}

struct Base64Decodings {
    std::string gmime, ours;
    bool gmime_ok = false, ours_ok = false;  // each side wrote without an error
};

// GMime must be initialised.
inline Base64Decodings decode_with_gmime_and_ours(const char* encoded, std::size_t size) {
    using halvorin::GObjPtr;
    GObjPtr<GMimeStream> source(g_mime_stream_mem_new_with_buffer(encoded, size));
    GObjPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(source.get(), GMIME_CONTENT_ENCODING_BASE64));
    // The sinks own their arrays.
    GByteArray* theirs = g_byte_array_new();
    GObjPtr<GMimeStream> their_sink(g_mime_stream_mem_new_with_byte_array(theirs));
    GByteArray* ours = g_byte_array_new();
    GObjPtr<GMimeStream> our_sink(g_mime_stream_mem_new_with_byte_array(ours));
    Base64Decodings d;
    d.gmime_ok = g_mime_data_wrapper_write_to_stream(wrapper.get(), their_sink.get()) >= 0;
    d.ours_ok = mime_base64::decode_stream(source.get(), our_sink.get());
    // An empty GByteArray may have no data pointer at all.
    if (theirs->len > 0) d.gmime.assign(reinterpret_cast<const char*>(theirs->data), theirs->len);
    if (ours->len > 0) d.ours.assign(reinterpret_cast<const char*>(ours->data), ours->len);
    return d;
}
