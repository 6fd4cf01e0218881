// What one message becomes on the disk: the attachments the parser stores
// and the output files, in their fixed order, flushed to the disk together.
#pragma once

#include <cstdint>
#include <string>

namespace gateway {

// Everything one message becomes on the disk, from its raw bytes: the
// attachments and the output files (and the file the S/MIME decryption
// reads, for an encrypted message only). Returns the base name of the
// output files. Runs on the worker thread.
std::string make_files(std::uint32_t uid, std::string raw);

}  // namespace gateway
