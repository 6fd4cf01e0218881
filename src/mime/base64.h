// Base64 transfer decoding without GMime's stream filters: a table-driven
// decoder that writes the bytes straight to the target stream. Its output
// equals GMime's for any input, however it is cut into pieces: characters
// outside the alphabet (line ends, blanks, junk) are skipped; the first '='
// ends the data, keeping the bytes its quartet's digits complete; digits of
// an unfinished quartet at the end are dropped.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>

namespace mime_base64 {

class Decoder {
public:
    // Most bytes one step can produce from length input bytes, with room
    // for the decoder's four-byte stores.
    static constexpr std::size_t max_output(std::size_t length) { return (length + 3) / 4 * 3 + 4; }

    // Decodes the next piece of input, continuing where the last piece
    // ended, into out (at least max_output(length) bytes); returns how many
    // bytes it wrote.
    std::size_t step(const unsigned char* in, std::size_t length, unsigned char* out);

private:
    std::uint32_t saved_ = 0;  // digits of the unfinished quartet
    int digits_ = 0;           // how many, 0..3
    bool finished_ = false;    // after '=': the rest is ignored
};

// Reads the base64 content from encoded (from its start) and writes its
// decoded bytes to out. Returns false when reading or writing fails (errno
// tells why), true otherwise.
bool decode_stream(GMimeStream* encoded, GMimeStream* out);

}  // namespace mime_base64
